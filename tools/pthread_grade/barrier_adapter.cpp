/*
 * Hands out a heap-allocated barrier_t as an untyped pointer, which the wait casts back.
 */
#include "tools/pthread_grade/barrier_adapter.hpp"

#include "barrier.hpp"

extern "C" {
void* ptk_make_barrier(int participants) {
  auto* barrier = new barrier_t;
  barrier_init(barrier, participants);
  return barrier;
}

void ptk_wait_barrier(void* barrier) {
  barrier_wait(static_cast<barrier_t*>(barrier));
}
}
