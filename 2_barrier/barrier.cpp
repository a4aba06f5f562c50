#include "barrier.hpp"

#include <cstdio>
#include <cstdlib>

void barrier_init(barrier_t* barrier, int32_t nthreads) {
  if (nthreads < 1) {
    std::fprintf(stderr, "barrier_init: participant count %d is below 1; no use could complete\n",
                 static_cast<int>(nthreads));
    std::abort();
  }
  barrier->count = 0;
  barrier->leaving = 0;
  barrier->NTHREADS = nthreads;
  barrier->reached_generation = 0;
  barrier->leaving_generation = 0;
  pthread_mutex_init(&barrier->lock, nullptr);
  pthread_cond_init(&barrier->barrier_leaving, nullptr);
  pthread_cond_init(&barrier->barrier_reached, nullptr);
}

namespace {

// One phase, entered and left with barrier->lock held. The last arrival resets the counter
// before the lock is given back, so the first arrival of the next use finds it at 0.
void pass_phase(barrier_t* barrier, int32_t* arrivals, uint32_t* generation, pthread_cond_t* cond) {
  *arrivals += 1;
  if (*arrivals == barrier->NTHREADS) {
    *generation += 1;
    pthread_cond_broadcast(cond);
    *arrivals = 0;
    return;
  }
  const uint32_t mine = *generation;
  while (*generation == mine) {
    pthread_cond_wait(cond, &barrier->lock);
  }
}

}  // namespace

void barrier_wait(barrier_t* barrier) {
  pthread_mutex_lock(&barrier->lock);
  pass_phase(barrier, &barrier->count, &barrier->reached_generation, &barrier->barrier_reached);
  pthread_mutex_unlock(&barrier->lock);

  pthread_mutex_lock(&barrier->lock);
  pass_phase(barrier, &barrier->leaving, &barrier->leaving_generation, &barrier->barrier_leaving);
  pthread_mutex_unlock(&barrier->lock);
}
