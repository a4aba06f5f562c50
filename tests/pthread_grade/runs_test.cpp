// The speed check, by what the controlled scheduler counts on one explored schedule: the kit's
// race_sim against itself passes, and fails once the factor is below 1 (the comparison itself);
// a stand-in that prints nothing fails as a wrong output, one that never ends as a hang, and
// without a kit that runs there is no point. Nothing here is timed but the hang's bound.
#include "tools/pthread_grade/runs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDir;

std::string script(const ScratchDir& scratch, const std::string& name, const std::string& body) {
  const std::string path = scratch.file(name);
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0755);
  return path;
}

struct SpeedCase {
  const char* label;
  const char* learner;  // "" for the kit's race_sim, else a shell script's body
  double run_seconds;
  double speed_factor;
  bool passes;
  const char* reason_part;  // "" for none
  bool kit_runs = true;     // false: the kit's race_sim is a stand-in that prints nothing
};

class Speed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, JudgedOnWhatTheSchedulerCounts) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the preload goes into plain builds only";
  const SpeedCase& c = GetParam();
  const ScratchDir scratch("ptk_grade_speed");
  pthread_grade::GradeTools tools;
  tools.shepherd = SHEPHERD_PATH;
  tools.sync_trace = SYNC_TRACE_PATH;
  tools.race_lint = RACE_LINT_PATH;
  tools.race_sim = c.kit_runs ? RACE_SIM_PATH : script(scratch, "kit_race_sim", "exit 0");
  const std::string build = scratch.file("race");
  fs::create_directories(build);
  std::string program = scratch.file("race/race_sim");
  if (std::string(c.learner).empty()) {
    fs::copy_file(RACE_SIM_PATH, program);
  } else {
    script(scratch, "race/race_sim", c.learner);
  }
  const pthread_grade::BuildResult learner{true, program, build, ""};
  pthread_grade::Rubric rubric;
  rubric.run_seconds = c.run_seconds;
  rubric.speed_factor = c.speed_factor;
  const pthread_grade::LearnerBoxes no_boxes;
  pthread_grade::LearnerRuns runs(rubric, tools, no_boxes, false);
  const pthread_grade::Outcome o = runs.speed(learner);
  EXPECT_EQ(o.passed, c.passes) << o.reason << "\n" << o.output;
  EXPECT_NE(o.reason.find(c.reason_part), std::string::npos) << o.reason;
  EXPECT_EQ(o.reason.empty(), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, Speed,
    ::testing::Values(
        SpeedCase{"TheKitsOwnPasses", "", 60, 10, true, ""},
        // The same counts, held to half of them: the comparison, not a constant, decides.
        SpeedCase{"MoreDecisionsThanTheFactorFail", "", 60, 0.5, false,
                  "scheduling decisions per unit on a 3,000-unit race, more than 0.5x a correct "
                  "program's"},
        SpeedCase{"AWrongOutputFails", "exit 0", 60, 10, false,
                  "speed: race_sim fails on a 3,000-unit race: "},
        SpeedCase{"AHangIsAHang", "while :; do :; done", 1, 10, false,
                  "did not finish a 3,000-unit race in 1 s (the rubric's run_seconds)"},
        // Without the kit's counts to compare with, nothing was seen: no point.
        SpeedCase{"NoYardstickNoPoint", "", 60, 10, false,
                  "speed: not known: the kit's own race_sim did not run under the controlled "
                  "scheduler",
                  false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
