// The text summary sync_trace --summary prints on its own standard error when the program has
// ended: per object its acquisitions, the share contended, its waits (those still in progress
// at the end counted, as unfinished), the total and longest wait, its signals with the ones that
// found no waiter, spurious and injected wake-ups (a semaphore: its acquisitions, contended when
// it had to wait for a post, and its posts as signals); per thread the share of its life it spent
// blocked, and on what kind of object. The page's tables are the same rows (summary_rows).
//
// Order: what costs most first. Objects by total wait, then by contended acquisitions, then in
// the order they were first used; threads by the time they spent blocked, then in creation
// order. Past the first kSummaryObjects objects, those with less than 0.1% of all the waiting
// and no contention are one line in the text: "N more objects, each with less than 0.1% of the
// waiting"; past the first kSummaryThreads threads, those with less than 0.1% of all the time
// blocked likewise: "N more threads, each with less than 0.1% of the time blocked". One thread
// count everywhere: the threads the trace saw run.
#ifndef PTHREAD_KIT_SYNC_TRACE_SUMMARY_HPP
#define PTHREAD_KIT_SYNC_TRACE_SUMMARY_HPP

#include <cstddef>
#include <string>
#include <vector>

#include "trace_model.hpp"

namespace sync_trace {

inline constexpr std::size_t kSummaryObjects = 20;
inline constexpr std::size_t kSummaryThreads = 20;

struct ObjectRow {
  const ObjectStats* object = nullptr;
  std::string kind, acquired, contended, waits, total, longest, signals, no_waiter, spurious,
      injected;
};
struct ThreadRow {
  std::size_t thread = 0;
  std::string lifetime, blocked, by_kind[kWaitKinds];  // by WaitKind
};
struct SummaryRows {
  std::vector<ObjectRow> objects;
  std::size_t folded = 0;  // the minor objects after them (with `fold`)
  std::vector<ThreadRow> threads;
  std::size_t folded_threads = 0;  // the minor threads after them (with `fold`)
};

// The rows, in order; with `fold`, the minor objects past the first kSummaryObjects are counted
// in `folded` instead, and the minor threads past the first kSummaryThreads in `folded_threads`.
SummaryRows summary_rows(const Trace& trace, bool fold);

// Whether a thread has a lane and a row: the trace saw it run (it has a kernel thread id), in an
// image that is not folded into the one it exec'd.
bool is_shown(const Trace& trace, const Thread& thread);

// The threads shown.
std::size_t thread_count(const Trace& trace);

std::string summary_text(const Trace& trace);

// What the trace did not see, for the summary and the page: one line per image that had
// threads past the first kMaxImageThreads (how many, not read), and one line of the threads
// that spent at least kOffCpuPercent of their life and 1 ms off the CPU outside every traced
// wait (of processes that dropped no event: the waits of that time may be among the dropped),
// the kOffCpuThreads longest first: "time off the CPU outside traced waits: main 1.204 s
// (40.1%), and 2 more threads; asleep, in input or output, waiting for a child process, or
// waiting where the tracer cannot see (a direct futex call, statically linked code)".
inline constexpr uint64_t kOffCpuPercent = 10;
inline constexpr std::size_t kOffCpuThreads = 3;
std::vector<std::string> not_traced_lines(const Trace& trace);

// What the trace kept: "cap 1000000", or "the last 65536 of each thread kept".
std::string keeping_text(const Trace& trace);

// "1.234 ms", "56 us", "789 ns".
std::string duration_text(uint64_t ns);

}  // namespace sync_trace

#endif
