// lock_counters: ten counters, each guarded by a mutex of its own. Worker k raises counter k
// 1000 times while main makes 1000 passes over all ten, taking each counter's mutex around every
// single increment, so workers contend only with main and only at their own slot. main prints
// the ten counters (2000 each) after joining the workers, then pauses for 10000 seconds.
//
// The lines go through standard output with its default buffering and are not flushed before
// the pause, as the exercise prescribes. On a terminal they show at once; on a pipe or in a file
// they arrive only when the process ends, so during the pause nothing shows, and a Ctrl-C then
// loses them. That is not a hang: run it on a terminal, or as `stdbuf -oL lock_counters | ...`
// to have each line written as it is printed.
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "common/must.hpp"

namespace {

constexpr int kSlots = 10;
constexpr int kIncrements = 1000;

int32_t data[kSlots];
pthread_mutex_t locks[kSlots];  // locks[k] guards data[k] and nothing else

void bump(int slot) {
  pthread_mutex_lock(&locks[slot]);
  data[slot] += 1;
  pthread_mutex_unlock(&locks[slot]);
}

// A worker's slot comes in a heap cell of its own, which lives until the process ends.
void* increment(void* arg) {
  const int slot = *static_cast<const int32_t*>(arg);
  for (int n = 0; n < kIncrements; ++n) bump(slot);
  return nullptr;
}

}  // namespace

int main() {
  for (int slot = 0; slot < kSlots; ++slot) {
    pthread_mutex_init(&locks[slot], nullptr);
    data[slot] = 0;
  }
  pthread_t threads[kSlots];
  for (int k = 0; k < kSlots; ++k) {
    auto* cell = static_cast<int32_t*>(must_allocate(sizeof(int32_t)));
    *cell = k;
    must_start_thread(&threads[k], increment, cell);
  }
  for (int j = kIncrements; j > 0;) {
    --j;
    for (int slot = 0; slot < kSlots; ++slot) bump(slot);
  }
  for (pthread_t thread : threads) pthread_join(thread, nullptr);
  for (int32_t counter : data) std::printf("%d\n", counter);
  sleep(10000);
  return 0;
}
