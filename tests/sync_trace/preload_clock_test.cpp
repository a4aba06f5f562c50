// The tracer's clock, in process: a thread's times never go back, a time read after an acquire
// is not before the time its releaser read before the release, and times stay with
// clock_gettime's, whichever source the machine gives (the counter where it can, and
// clock_gettime when that is asked for), on threads that move between CPUs.
#include "preload_clock.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

using ptk_preload::now;
using ptk_preload::now_before_release;

// Larger than the clock's error bound (at most 2^18 ticks of 500 ppm slew, and the rate's error
// after calibration), far smaller than any order a test could mistake.
constexpr uint64_t kToleranceNs = 1000;

uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Past the calibration's first ticks, so that reads come from the counter where they can.
void run_past_calibration() {
  const uint64_t until = monotonic_ns() + 40'000'000;
  while (monotonic_ns() < until) now();
}

// The thread moves to the next CPU it may run on, now and then, so that reads cross CPUs.
void move_to_another_cpu(int step) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  const int count = CPU_COUNT(&allowed);
  if (count < 2) return;
  int wanted = step % count;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    if (wanted-- == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      return;
    }
  }
}

class Clock : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ptk_preload::start_clock(GetParam());
    run_past_calibration();
  }
  void TearDown() override { ptk_preload::start_clock(true); }
};

TEST_P(Clock, StaysWithClockGettimeAndNeverGoesBack) {
  uint64_t last = 0;
  for (int i = 0; i < 200000; ++i) {
    if (i % 20000 == 0) move_to_another_cpu(i / 20000);
    const uint64_t before = monotonic_ns();
    const uint64_t time = i % 2 == 0 ? now() : now_before_release();
    const uint64_t after = monotonic_ns();
    ASSERT_GE(time, last) << "read " << i;
    ASSERT_GE(time + kToleranceNs, before) << "read " << i;
    ASSERT_LE(time, after + kToleranceNs) << "read " << i;
    last = time;
    if (i % 1000 == 0) sched_yield();
  }
}

// Four threads hand one mutex round; each holder checks that its time after taking it is not
// before the time the previous holder read just before giving it up.
TEST_P(Clock, AnAcquireIsNotBeforeTheReleaseThatAllowedIt) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  uint64_t released_at = 0;
  int crossed = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        if (i % 5000 == 0) move_to_another_cpu(t + i / 5000);
        pthread_mutex_lock(&mutex);
        const uint64_t acquired = now();
        if (acquired + kToleranceNs < released_at) ++crossed;
        released_at = now_before_release();
        pthread_mutex_unlock(&mutex);
        if (i % 7 == 0) sched_yield();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(crossed, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, Clock, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "CounterWhereItCan" : "ClockGettime";
                         });

TEST(ClockSource, ClockGettimeWhenAskedAndTheCounterOnlyWhereTheKernelUsesIt) {
  ptk_preload::start_clock(false);
  EXPECT_FALSE(ptk_preload::clock_from_counter());
  ptk_preload::start_clock(true);
  FILE* source = fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r");
  char name[32] = {};
  const bool tsc = source != nullptr && fgets(name, sizeof name, source) != nullptr &&
                   std::string(name) == "tsc\n";
  if (source != nullptr) fclose(source);
  EXPECT_TRUE(tsc || !ptk_preload::clock_from_counter());
  ptk_preload::start_clock(true);  // as the other tests leave it
}

}  // namespace
