// race_check --explore on the whole races/ suite, five times for each learner's race_sim
// (tests/learners/), pinned to one CPU and not by turns: the same rows every time.
#include "tests/race_check/explore_fixture.hpp"

namespace {

using namespace explore_testing;

// Heavy: the whole suite, five times for each learner, the same rows every time.
TEST_F(Explore, WholeSuiteFiveTimesTheSameRows) {
  for (const char* learner : {LOCK_ORDER_PATH, IF_FOR_WHILE_PATH}) {
    std::string first;
    for (int i = 0; i < 5; ++i) {
      fs::remove_all(scratch_.file("race_check.schedules"));
      const RunResult r =
          check({"--race-sim", learner, "--explore", "100", "--seed", "1", "races"}, i % 2 == 0);
      ASSERT_EQ(r.exit_status, 1) << describe(r);
      if (first.empty()) first = without_time(r.out);
      EXPECT_EQ(without_time(r.out), first) << learner << " run " << i;
    }
    EXPECT_NE(first.find(" FAIL\n"), std::string::npos) << first;
  }
}

}  // namespace
