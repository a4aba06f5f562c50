// race_check --explore on the whole races/ suite, five times for each learner's race_sim
// (tests/learners/), pinned to one CPU and not by turns: the same rows every time, and every
// kept schedule shrunk to the same few preemptions every time.
#include <map>
#include <string>

#include "tests/race_check/explore_fixture.hpp"

namespace {

using namespace explore_testing;

// The preemption count of each kept schedule, by file.
std::map<std::string, int> preemptions_by_file(const fs::path& schedules) {
  std::map<std::string, int> counts;
  for (const auto& entry : fs::directory_iterator(schedules)) {
    const std::string text = testing_support::read_file(entry.path());
    const std::size_t at = text.find("\npreemptions ");
    counts[entry.path().filename().string()] =
        at == std::string::npos ? -1 : std::stoi(text.substr(at + 13));
  }
  return counts;
}

// Heavy: the whole suite, five times for each learner, the same rows every time; each failure
// needs a preemption or two (the inversion: one, or one more that lets the hare ahead; the `if`:
// the early wake-up, and the report let in before the hare moves), and shrinking finds them.
TEST_F(Explore, WholeSuiteFiveTimesTheSameRows) {
  for (const char* learner : {LOCK_ORDER_PATH, IF_FOR_WHILE_PATH}) {
    std::string first;
    std::map<std::string, int> first_counts;
    for (int i = 0; i < 5; ++i) {
      fs::remove_all(scratch_.file("race_check.schedules"));
      const RunResult r =
          check({"--race-sim", learner, "--explore", "100", "--seed", "1", "races"}, i % 2 == 0);
      ASSERT_EQ(r.exit_status, 1) << describe(r);
      if (first.empty()) first = without_time(r.out);
      EXPECT_EQ(without_time(r.out), first) << learner << " run " << i;
      const std::map<std::string, int> counts =
          preemptions_by_file(scratch_.file("race_check.schedules"));
      for (const auto& [name, count] : counts) {
        EXPECT_GE(count, 1) << learner << " " << name;
        EXPECT_LE(count, 2) << learner << " " << name;
      }
      if (first_counts.empty()) first_counts = counts;
      EXPECT_EQ(counts, first_counts) << learner << " run " << i;
    }
    EXPECT_NE(first.find(" FAIL\n"), std::string::npos) << first;
  }
}

}  // namespace
