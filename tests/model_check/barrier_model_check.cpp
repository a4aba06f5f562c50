// Systematic exploration of the barrier's interleavings with the Relacy checker. The real
// barrier source is compiled against Relacy's models of the pthread mutex and condition variable
// (the system <pthread.h> comes first, then Relacy maps the pthread names onto its models), so
// what is checked is the code the programs run.
//
// Each thread passes the barrier several times back to back. Before use k it writes a value of
// its own for use k; after returning from use k it reads every participant's value for use k and
// every participant's note that it returned from use k-1. The values are Relacy variables, so a
// read that the barrier does not order after its write is reported as a data race, and a wrong
// value fails an assertion: together they check that a return means every participant of the use
// has arrived, that nobody returns from a use before everybody has returned from the one before,
// and that writes before an arrival are visible after the return. Relacy also reports deadlock
// and livelock, and its random scheduler injects spurious wake-ups into condition waits.
//
// A single-phase mutant (the arrival phase alone, its waiters testing the counter) must fail.
//
// With more threads than participants per use, the barrier promises only what counting
// arrivals gives: returns come NTHREADS at a time (never more returns than the arrivals rounded
// down to a multiple of NTHREADS). Oversubscribed checks that, and nothing of the fixed set's
// orders, with each thread arriving once: a thread that arrives again may leave another alone
// for ever (threads 0 and 1 pass twice together while thread 2 waits for a partner that never
// comes), which the checker finds as a deadlock of the program, not of the barrier.
// Standard headers come before Relacy, which redefines new and delete for what follows.
// clang-format off
#include <pthread.h>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <relacy/pthread.h>
// clang-format on

#include "2_barrier/barrier.cpp"
#include "relacy_search.hpp"

namespace {

// The mutant: what the barrier would be without its leaving phase. A fast participant may come
// back for the next use and raise the counter before a slow one has seen it return to 0.
struct single_phase_barrier {
  pthread_mutex_t lock;
  pthread_cond_t reached;
  int count;
  int nthreads;
};

void single_phase_init(single_phase_barrier* barrier, int nthreads) {
  pthread_mutex_init(&barrier->lock, nullptr);
  pthread_cond_init(&barrier->reached, nullptr);
  barrier->count = 0;
  barrier->nthreads = nthreads;
}

void single_phase_wait(single_phase_barrier* barrier) {
  pthread_mutex_lock(&barrier->lock);
  barrier->count += 1;
  if (barrier->count == barrier->nthreads) {
    pthread_cond_broadcast(&barrier->reached);
    barrier->count = 0;
  } else {
    while (barrier->count != 0) pthread_cond_wait(&barrier->reached, &barrier->lock);
  }
  pthread_mutex_unlock(&barrier->lock);
}

struct RealBarrier {
  barrier_t barrier;
  void init(int n) { barrier_init(&barrier, n); }
  void wait() { barrier_wait(&barrier); }
  void destroy() {
    pthread_cond_destroy(&barrier.barrier_reached);
    pthread_cond_destroy(&barrier.barrier_leaving);
    pthread_mutex_destroy(&barrier.lock);
  }
};

struct SinglePhaseBarrier {
  single_phase_barrier barrier;
  void init(int n) { single_phase_init(&barrier, n); }
  void wait() { single_phase_wait(&barrier); }
  void destroy() {
    pthread_cond_destroy(&barrier.reached);
    pthread_mutex_destroy(&barrier.lock);
  }
};

template <typename Barrier, int Threads, int Uses>
struct BackToBack : rl::test_suite<BackToBack<Barrier, Threads, Uses>, Threads> {
  Barrier barrier;
  rl::var<int> written[Threads][Uses + 1];
  rl::var<int> returned[Threads][Uses + 1];

  void before() { barrier.init(Threads); }
  void after() { barrier.destroy(); }

  void thread(unsigned me) {
    returned[me][0]($) = 1;
    for (int use = 1; use <= Uses; ++use) {
      written[me][use]($) = use;
      barrier.wait();
      for (int other = 0; other < Threads; ++other) {
        RL_ASSERT(written[other][use]($) == use);
        RL_ASSERT(returned[other][use - 1]($) == 1);
      }
      returned[me][use]($) = 1;
    }
  }
};

template <int Threads, int Participants, int Uses>
struct Oversubscribed : rl::test_suite<Oversubscribed<Threads, Participants, Uses>, Threads> {
  static_assert(Threads * Uses % Participants == 0, "every arrival can be matched");
  RealBarrier barrier;
  rl::atomic<int> arrived;
  rl::atomic<int> returned;

  void before() {
    barrier.init(Participants);
    arrived($) = 0;
    returned($) = 0;
  }
  void after() { barrier.destroy(); }

  void thread(unsigned) {
    for (int use = 1; use <= Uses; ++use) {
      arrived($).fetch_add(1);
      barrier.wait();
      const int returns = returned($).fetch_add(1) + 1;
      RL_ASSERT(returns <= arrived($).load() / Participants * Participants);
    }
  }
};

struct Run {
  const char* what;
  rl::scheduler_type_e scheduler;
  unsigned context_bound;
  rl::iteration_t iterations;
};

template <typename Suite>
bool check(const Run& run, bool expect_pass, rl::iteration_t* explored) {
  const model_check::SearchResult result = model_check::simulate<Suite>(
      {run.scheduler, run.context_bound, run.iterations}, expect_pass ? &std::cout : nullptr);
  *explored += result.iterations;
  std::printf("%-58s %-24s %s after %llu iterations\n", run.what, rl::format(run.scheduler),
              result.passed ? "passed" : "FAILED",
              static_cast<unsigned long long>(result.iterations));
  return result.passed == expect_pass;
}

}  // namespace

int main() {
  bool ok = true;
  rl::iteration_t explored = 0;
  // Context-bounded exhaustive search where it finishes quickly; long random runs (with
  // spurious wake-ups) everywhere.
  ok &= check<BackToBack<RealBarrier, 2, 3>>({"barrier, 2 threads x 3 uses", rl::sched_bound, 4, 0},
                                             true, &explored);
  ok &= check<BackToBack<RealBarrier, 3, 2>>({"barrier, 3 threads x 2 uses", rl::sched_bound, 3, 0},
                                             true, &explored);
  ok &= check<BackToBack<RealBarrier, 2, 5>>(
      {"barrier, 2 threads x 5 uses", rl::sched_random, 0, 500000}, true, &explored);
  ok &= check<BackToBack<RealBarrier, 3, 3>>(
      {"barrier, 3 threads x 3 uses", rl::sched_random, 0, 500000}, true, &explored);
  ok &= check<BackToBack<SinglePhaseBarrier, 2, 3>>(
      {"single-phase mutant, 2 threads x 3 uses (must fail)", rl::sched_bound, 3, 0}, false,
      &explored);
  ok &= check<BackToBack<SinglePhaseBarrier, 3, 2>>(
      {"single-phase mutant, 3 threads x 2 uses (must fail)", rl::sched_random, 0, 200000}, false,
      &explored);
  ok &= check<Oversubscribed<4, 2, 1>>(
      {"barrier of 2, 4 threads x 1 arrival", rl::sched_bound, 2, 0}, true, &explored);
  ok &= check<Oversubscribed<6, 3, 1>>(
      {"barrier of 3, 6 threads x 1 arrival", rl::sched_random, 0, 200000}, true, &explored);
  std::printf("%llu iterations explored in all; %s\n", static_cast<unsigned long long>(explored),
              ok ? "every result as expected" : "UNEXPECTED RESULT");
  return ok ? 0 : 1;
}
