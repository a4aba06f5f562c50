// lock_counters on a terminal: the ten lines show at once (line-buffered standard output), and
// the process is then still alive in its pause. The test ends only the process it started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/terminal.hpp"

namespace {

using testing_support::run_on_terminal;
using testing_support::TerminalRun;

std::string ten_lines_of_2000() {
  std::string lines;
  for (int slot = 0; slot < 10; ++slot) lines += "2000\n";
  return lines;
}

TEST(LockCounters, PrintsTenCountersAtOnceThenStaysInItsPause) {
  for (int run = 0; run < 12; ++run) {
    const TerminalRun result = run_on_terminal(LOCK_COUNTERS_PATH, {"lock_counters"}, 50, run % 2);
    ASSERT_EQ(result.screen, ten_lines_of_2000()) << "run " << run;
    ASSERT_TRUE(result.alive_after_output) << "run " << run;
    ASSERT_TRUE(result.killed_by_test);
  }
}

TEST(LockCounters, ArgumentsChangeNothing) {
  for (const auto& argv :
       std::vector<std::vector<std::string>>{{"lock_counters", "5"},
                                             {"lock_counters", "--help", "x"},
                                             {"lock_counters", std::string(1000, 'z')}}) {
    const TerminalRun result = run_on_terminal(LOCK_COUNTERS_PATH, argv, 50);
    EXPECT_EQ(result.screen, ten_lines_of_2000());
    EXPECT_TRUE(result.alive_after_output);
  }
}

}  // namespace
