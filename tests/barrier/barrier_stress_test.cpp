// Stress: a million barrier episodes over participant counts from 1 to 32 (32 oversubscribes a
// small machine), with the property suite's invariants (no one leaves early, nobody overtakes,
// writes are seen) checked by every thread at every use, and a watchdog that fails the run
// instead of letting it hang.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "2_barrier/barrier.hpp"
#include "tools/pthread_grade/barrier_properties.hpp"

namespace {

// Aborts the process with a message when `progress` stops moving for `limit`.
class Watchdog {
 public:
  Watchdog(const std::atomic<long>& progress, std::chrono::seconds limit)
      : thread_([this, &progress, limit] {
          std::unique_lock<std::mutex> hold(mutex_);
          long seen = progress.load();
          while (!done_) {
            if (wake_.wait_for(hold, limit, [this] { return done_; })) return;
            const long now = progress.load();
            if (now == seen) {
              std::fprintf(stderr, "watchdog: no barrier progress for %lld s after %ld uses\n",
                           static_cast<long long>(limit.count()), now);
              std::abort();
            }
            seen = now;
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> hold(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

struct StressCase {
  int participants;
  long episodes;
};

std::ostream& operator<<(std::ostream& out, const StressCase& c) {
  return out << c.participants << " threads x " << c.episodes;
}

class BarrierStress : public ::testing::TestWithParam<StressCase> {};

// The barrier of the case running, and the arrivals made on it (the watchdog's progress).
barrier_t stressed;
std::atomic<long> arrivals{0};

void* make_stressed(int participants) {
  barrier_init(&stressed, participants);
  return &stressed;
}

void wait_stressed(void* barrier) {
  barrier_wait(static_cast<barrier_t*>(barrier));
  arrivals.fetch_add(1, std::memory_order_relaxed);
}

// The property suite pthread_grade runs on a learner's barrier, at a million uses.
TEST_P(BarrierStress, InStepEveryEpisode) {
  Watchdog watchdog(arrivals, std::chrono::seconds(120));
  const pthread_grade::PropertyResult r = pthread_grade::check_in_step(
      {make_stressed, wait_stressed}, GetParam().participants, GetParam().episodes);
  EXPECT_TRUE(r.passed) << r.violation << " (" << r.violations << " in all)";
  EXPECT_EQ(stressed.count, 0);
  EXPECT_EQ(stressed.leaving, 0);
}

// 1,000,000 episodes in all.
INSTANTIATE_TEST_SUITE_P(Counts, BarrierStress,
                         ::testing::Values(StressCase{1, 400000}, StressCase{2, 250000},
                                           StressCase{5, 150000}, StressCase{8, 100000},
                                           StressCase{15, 60000}, StressCase{32, 40000}),
                         [](const auto& info) {
                           return std::to_string(info.param.participants) + "_threads";
                         });

}  // namespace
