// Each misuse of the checked wrappers ends the process with its exact message on standard
// error, exit status 1, and the normal exit (buffered output and exit handlers still run).
// Correct use prints nothing and exits normally.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tools/pthread_grade/wrapper_cases.hpp"

namespace {

using testing_support::describe;
using testing_support::run_program;

struct ProbeCase {
  const char* name;
  const char* message;  // nullptr: every check passes
};

std::ostream& operator<<(std::ostream& out, const ProbeCase& c) {
  return out << c.name;
}

// "cond_wait_free_lock_condition_not_set_up" reads as "cond_wait_free_lock_cond_unset".
std::string short_name(std::string name) {
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"condition", "cond"}, {"not_set_up", "unset"}}) {
    for (auto at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size()))
      name.replace(at, from.size(), to);
  }
  return name;
}

// Records that were never set up are zero-filled (static storage, as a real program has them) or
// filled with a byte pattern; the probe reports any platform call that touched one.
class Zero : public ::testing::TestWithParam<ProbeCase> {};
class Junk : public ::testing::TestWithParam<ProbeCase> {};

void expect_outcome(const ProbeCase& c, const char* fill) {
  const auto result = run_program(CHECKED_SYNC_PROBE_PATH, {"checked_sync_probe", c.name, fill});
  ASSERT_TRUE(result.exited) << describe(result);
  EXPECT_EQ(result.out, pthread_grade::kProbeOutput);
  if (c.message == nullptr) {
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.err, pthread_grade::fatal_error_text(c.message));
  }
}

TEST_P(Zero, Ends) {
  expect_outcome(GetParam(), "zero");
}
TEST_P(Junk, Ends) {
  expect_outcome(GetParam(), "garbage");
}

// The grader's cases (every misuse and correct use), and the fatal check by the kit's own name.
std::vector<ProbeCase> probe_cases() {
  std::vector<ProbeCase> cases;
  for (const auto& c : pthread_grade::kWrapperCases) cases.push_back(ProbeCase{c.name, c.message});
  cases.push_back(ProbeCase{"assert_satisfied", nullptr});
  cases.push_back(ProbeCase{"assert_message_is_text", "100% %s %d %n done"});
  return cases;
}
const auto kProbeCases = ::testing::ValuesIn(probe_cases());
INSTANTIATE_TEST_SUITE_P(Wrappers, Zero, kProbeCases,
                         [](const auto& info) { return short_name(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Wrappers, Junk, kProbeCases,
                         [](const auto& info) { return short_name(info.param.name); });

TEST(CheckedSyncCalls, EachOperationMakesItsOnePlatformCall) {
  const auto result =
      run_program(CHECKED_SYNC_PROBE_PATH, {"checked_sync_probe", "platform_calls"});
  ASSERT_TRUE(result.exited && result.exit_status == 0) << describe(result);
  EXPECT_EQ(result.out, pthread_grade::kProbeOutput);
  EXPECT_EQ(result.err, pthread_grade::kPlatformCallsError);
}

}  // namespace
