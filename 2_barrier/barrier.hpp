// Reusable two-phase barrier for a fixed number of participants.
//
// Contract:
// - barrier_init(b, n) sets up a caller-owned barrier_t for n participants per use. It must run
//   once, before any thread waits on b, and never concurrently with barrier_wait. A count below 1
//   could never complete a use: barrier_init refuses it with a message on standard error and
//   abort() instead of letting the first arrival hang.
// - barrier_wait(b) is one arrival. The barrier counts arrivals, not threads: each phase lets
//   arrivals through NTHREADS at a time, whichever threads make them, and one thread may take part
//   in successive uses with different partners. Whatever threads arrive, and however many:
//   - an arrival leaves a phase only together with NTHREADS - 1 others (its group in that phase),
//     all released by the group's last arrival; so at every moment the returns number at most
//     the arrivals rounded down to a multiple of NTHREADS;
//   - everything an arrival wrote before it arrived is visible, after their return, to every
//     arrival of its group in the arrival phase (both phases pass through the same mutex);
//   - a waiter leaves a phase only when the last arrival of its own group has advanced that
//     phase's generation; a wake-up of the condition wait without it sends it back to waiting.
// - When exactly NTHREADS threads use the barrier, each arriving once per use (a fixed set of
//   participants, as every program of the kit uses it), a return from use k also guarantees that
//   1. every participant of use k has left the arrival phase, so none hurrying into use k+1 can
//      be counted in, or released by, use k; and
//   2. no arrival of use k+1 can complete the arrival phase before every participant has left
//      use k's leaving phase.
//   Hence the two phases' groups are the same NTHREADS threads, one barrier serves uses back to
//   back with no re-initialisation, nobody returns from use k+1 before everybody has returned
//   from use k, and everything a participant wrote before use k is visible to every participant
//   after it returns from use k.
// - With more threads than NTHREADS, those orders are not kept: the arrivals that leave together
//   need not be the ones that arrived together. With NTHREADS 2 and threads A, B, C and D: A and
//   B complete the arrival phase; A waits in the leaving phase while B has not entered it yet; C
//   and D complete the next arrival phase; D enters the leaving phase and completes it with A;
//   D has returned, and B has not. And a thread that arrives again may leave another waiting for
//   ever: with NTHREADS 2, threads A and B passing twice together while C waits for a partner,
//   C's partner never comes (the barrier matches arrivals as they come; it cannot know who else
//   will).
// - No time limit, no cancellation, no tear-down: an arrival whose partners never come waits for
//   ever, and the mutex and condition variables stay initialised until the process ends.
//
// Locking: `lock` guards count, leaving and both generations; it is taken only inside
// barrier_wait and is never held when barrier_wait returns. NTHREADS is written only by
// barrier_init.
//
// The header is C as well as C++ (C headers, C linkage), so C programs include and link it as
// C++ ones do; installed as <pthread-kit/barrier.hpp>.
#ifndef PTHREAD_KIT_BARRIER_HPP
#define PTHREAD_KIT_BARRIER_HPP

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct barrier_t {
  pthread_mutex_t lock;
  pthread_cond_t barrier_reached;  // arrival phase waits here
  pthread_cond_t barrier_leaving;  // leaving phase waits here
  int32_t leaving;                 // arrivals in the leaving phase of the current use
  int32_t count;                   // arrivals in the arrival phase of the current use
  int32_t NTHREADS;                // participants per use
  // Advanced by the last arrival of each phase before it broadcasts. Unsigned so that the
  // wrap-around after 2^32 uses is defined; only equality is ever tested.
  uint32_t reached_generation;
  uint32_t leaving_generation;
} barrier_t;

void barrier_init(barrier_t* barrier, int32_t nthreads);
void barrier_wait(barrier_t* barrier);

#ifdef __cplusplus
}
#endif

#endif
