// The barrier property suite, in-process: the kit's barrier passes it at every participant count
// pthread_grade uses; the suite's own broken barriers are failed through the program under
// injected wake-ups (chaos_test) and a million uses are the heavy stress test.
#include "tools/pthread_grade/barrier_properties.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "2_barrier/barrier.hpp"

namespace {

std::vector<barrier_t> made(64);
std::size_t next_made = 0;

void* make_kit_barrier(int participants) {
  barrier_t* barrier = &made.at(next_made++);
  barrier_init(barrier, participants);
  return barrier;
}

void wait_kit_barrier(void* barrier) {
  barrier_wait(static_cast<barrier_t*>(barrier));
}

TEST(BarrierProperties, TheKitsBarrierPassesAtEveryCount) {
  for (int participants = 1; participants <= 16; ++participants) {
    std::vector<std::string> heard;
    const pthread_grade::PropertyResult r = pthread_grade::check_in_step(
        {make_kit_barrier, wait_kit_barrier}, participants, 300,
        [&heard](const std::string& violation) { heard.push_back(violation); });
    EXPECT_TRUE(r.passed) << participants << " threads: " << r.violation;
    EXPECT_EQ(r.violations, 0);
    EXPECT_TRUE(heard.empty());
  }
}

}  // namespace
