// The controlled scheduler: under it, at most one of the program's threads runs between
// scheduling points (the interposed calls), and every choice POSIX leaves open is a decision
// made by a seeded strategy, written down, and forced again on replay (schedule_format.hpp:
// forced decisions, by thread or by position, and triggers, the few deviations shrinking makes).
// - A signal handler that calls the pthread functions (which POSIX does not allow) while its
//   thread waits in the scheduler may find the scheduler's lock held by that very thread.
//
// - Turn: one thread holds it and runs; every other controlled thread waits on its own futex
//   word at a point. At a point the holder announces what it is about to do, the strategy picks
//   the next thread among those whose step can go on, the model applies that step, and the turn
//   passes. Only one thread edits the model at a time (the scheduler's lock).
// - Model: mutex owners (a lock waits in the scheduler until the mutex is free, and only then
//   calls the real lock, which cannot block); condition waiters (a wait gives the real mutex
//   up, sleeps in the scheduler until a signal, a broadcast, a spurious wake-up or, when nothing
//   else can run, its timeout picks it, and takes the real mutex back; the real condition is not
//   used); barrier arrivals (the count from the barrier's init); joins (go on once the thread
//   ended); sleeps and yields (a sleep returns when nothing else can run, without sleeping).
// - Deadlock: when no thread can go on, none runs outside a point, and some wait in modelled
//   calls, the schedule says so at once (kDeadlock); the threads stay where they are, so the
//   trace's live state describes the hang.
// - Escapes: a thread that holds the turn for kEscapeNs without reaching a point (it blocks or
//   spins outside the modelled calls) is set free: a waiting thread passes the turn on, and the
//   schedule is marked not exactly replayable (kEscaped). The freed thread rejoins at its next
//   point.
// - Only the image whose parent is the tool that asked for the scheduler is scheduled (not the
//   processes it forks); threads beyond the tracer's slots, and calls after a thread's end, go
//   straight to the C library.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_SCHEDULE_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_SCHEDULE_HPP

#include <pthread.h>

#include <climits>
#include <cstdint>

namespace ptk_preload::sched {

inline constexpr uint64_t kEscapeNs = 50000000;  // 50 ms without a point
inline constexpr unsigned kSpuriousPercent = 4;  // of decisions while a waiter could wake
// Not controlled: make the real call as usual. No pthread call answers it (-1 would be
// PTHREAD_BARRIER_SERIAL_THREAD, a scheduled barrier's last arrival).
inline constexpr int kPassThrough = INT_MIN;

// Starts the scheduler for this image if PTK_SCHEDULE asks for it (tracing has started).
void start(const char* trace_dir, const char* image_dir);
// In a fork child: the parent's schedule is not the child's.
void forget_after_fork();
bool on();

// Each waits for the calling thread's turn with its step able to go on, and returns
// kPassThrough when the thread or the object is not under the scheduler's control.
int lock(pthread_mutex_t* mutex, bool timed, void* site);  // 0: lock now; ETIMEDOUT
int trylock(pthread_mutex_t* mutex, void* site);           // 0: try now; EBUSY
int unlock(pthread_mutex_t* mutex, void* site);            // 0: unlock now
// The whole wait: the real mutex is unlocked and locked again here; 0 or ETIMEDOUT, with
// `injected` set when it ended by a spurious wake-up.
int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool timed, void* site, bool& injected);
int wake(pthread_cond_t* cond, bool all, void* site);  // 0: done (no real call is needed)
void barrier_init(pthread_barrier_t* barrier, unsigned count);
int barrier_wait(pthread_barrier_t* barrier, void* site);  // 0 or PTHREAD_BARRIER_SERIAL_THREAD
int join(uint32_t target, void* site);                     // 0: join now
int create(void* site);                                    // 0: create now
void created(uint32_t index, bool ok);  // a thread was (or failed to be) created with `index`
void thread_begins(uint32_t index);     // in the new thread, before its routine
void thread_ends();                     // the calling thread's end
int yield(void* site);                  // 0: yielded
int sleep(void* site);                  // 0: the sleep is over
int destroy(const void* object, void* site);

}  // namespace ptk_preload::sched

#endif
