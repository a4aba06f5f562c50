// Why a program hangs, and what in its history explains it: the report sync_trace --hang prints
// and writes into the trace, --status prints for a running program, and race_check gives for
// a TIMEOUT. It is read from a named trace (trace_model.hpp, naming.hpp) whose calls in
// progress are waits that had not ended when it was read; what is live, blocked and deadlocked
// is live_state.hpp's.
//
// The report, line by line (names as the trace has them; a thread of another process than the
// one its line is about, or every thread when several processes live, is "T of PID program"):
//   hang: every thread blocked for S s (N threads)             (only for a hang)
//   hang: a deadlock of K threads for S s (N threads, R running)    (a hang of some threads)
//   then one line per finding, starting with its kind, the cause first:
//   misuse: T went on after an injected wake-up of C, without waiting again, at SITE
//                                       (an if where a while belongs, which led to the hang)
//   deadlock: A ↔ B on M1 / M2          a cycle of waits: A waits on M1, held by B, which waits
//                                       on M2, held by A; longer cycles as A → B → C → A; a
//                                       join waits on its thread ("join of B"); a thread
//                                       waiting on a mutex it holds: "deadlock: A waits for M,
//                                       which it holds itself"
//   abandoned lock: T waits for M[ to write | to read], held [for reading ]by U, which
//                   returned | called pthread_exit at SITE |
//                   was cancelled at SITE | ended, without unlocking it; it took it at SITE
//                   (also: "held by U of P, whose process ended without unlocking it", and
//                   "held by U of P, which does not exist in this process: the mutex was copied
//                   locked by fork")
//   misuse: T waits on C while holding M, which U waits for: a nested monitor
//   lost wake-up: T waits on C (with M) since D; its last signal, by U at SITE, came D
//                 before the wait began[; U did not hold M when it signalled]
//                 (or "; it was never signalled[; C2 was signalled N times with no waiter]")
//   lost wake-up: the signal by U at SITE found K waiters on C and woke 1; K-1 still wait: a
//                 broadcast was needed
//   lost wake-up: the last signal on C, by U at SITE, woke V, a waiter of the same kind; T
//                 waits on the same condition
//   semaphore: T waits on S (value 0); its last post was by U at SITE, N posts in all
//                                       (or "; it was never posted"; several waiters of one
//                                       semaphore: "T1, T2 wait on S")
//   futex: T waits on F (word 0); its last wake was by U at SITE, N wakes in all
//                                       (or "; no wake of it was traced": a futex wait through
//                                       syscall(), as std::atomic::wait and std::latch make)
//                                       (where the process dropped events: "N posts kept" and
//                                       why the last may be missing)
//   barrier short: B has K of N arrived (T1, T2); U exited, V is blocked on M
//   all asleep: every live thread is blocked (N threads)[, none is left to signal C1, C2]
//   potential deadlock: A took M1 then M2 (SITE, SITE); B took M2 then M1 (SITE, SITE)
//                                       (not when both orders were always taken under one
//                                       other mutex, a gate)
//   misuse: T unlocked M, held by U, at SITE   and likewise: destroying
//                                       a held mutex or a condition with waiters no broadcast
//                                       woke, a condition used with two mutexes, a condition
//                                       wait holding another mutex that the condition's
//                                       signaller takes ("misuse: T waits on C while holding
//                                       M, at SITE")
//   then one line per live thread:
//   thread T: mutex M held by U, for D at SITE
//   thread T: condition C with M, for D at SITE[; it waits for the deadlocked threads A, B]
//   thread T: barrier B with K of N arrived, for D at SITE
//   thread T: join of U, for D at SITE
//   thread T: rwlock L to write, held by U | held for reading by A, B, for D at SITE
//   thread T: semaphore S (value 0), for D at SITE
//   thread T: futex F (word 0), for D at SITE
//   thread T: wait for process P, for D at SITE
//   thread T: running
// (D: a duration as the summary writes it, "502.511 ms"; S: seconds to a tenth.)
// Every finding starts with one of kFindingKinds (report_format.hpp) and ": ", so that a reader
// (race_check) takes the diagnosis as the report's first finding.
#ifndef PTHREAD_KIT_SYNC_TRACE_HANG_REPORT_HPP
#define PTHREAD_KIT_SYNC_TRACE_HANG_REPORT_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "live_state.hpp"
#include "report_format.hpp"
#include "trace_model.hpp"

namespace sync_trace {

// What the trace's live state says at `now`: live, blocked, deadlocked.
LiveAnalysis live_analysis(const Trace& trace, uint64_t now);

// The whole report of a hang found at `now` (the calls in progress end there).
std::vector<std::string> hang_report(const Trace& trace, uint64_t now);

// The findings of the run's history alone: lock-order inversions and misuse, for a run that
// did not hang; empty for a clean run.
std::vector<std::string> history_findings(const Trace& trace);

// What sync_trace --status prints: "status: N live threads, K blocked", then what hang_report
// gives after its first line.
std::vector<std::string> status_report(const Trace& trace, uint64_t now);

// What each live thread is doing, one line each.
std::vector<std::string> thread_lines(const Trace& trace, uint64_t now);

}  // namespace sync_trace

#endif
