// The preload's pseudo-random numbers, the same for the chaos injector and the scheduler: a
// seed spread by splitmix64, then xorshift64 steps. Deterministic for a seed; nothing here is
// shared between threads (each caller keeps its own state).
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_RANDOM_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_RANDOM_HPP

#include <cstdint>

namespace ptk_preload {

inline uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15u;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
  return x ^ (x >> 31);
}

// The next number of a stream whose state is not 0.
inline uint64_t next_in(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

}  // namespace ptk_preload

#endif
