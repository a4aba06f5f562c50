// The speed check against stand-ins for the two race_sims (scripts that sleep, then end): a run
// that does not finish within its bound fails, whichever bound stopped it (the rubric's
// run_seconds or the speed factor's), and one as fast as the kit's passes. The sleeps only decide
// which bound a run meets; none of them orders two events.
#include "tools/pthread_grade/runs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/scratch_dir.hpp"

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
  double learner_sleep;  // seconds the learner's stand-in takes
  double run_seconds;
  double speed_factor;
  bool passes;
  const char* reason_part;  // "" for none
};

class Speed : public ::testing::TestWithParam<SpeedCase> {};

TEST_P(Speed, ARunThatDoesNotFinishFailsWhicheverBoundStopsIt) {
  const SpeedCase& c = GetParam();
  const ScratchDir scratch("ptk_grade_speed");
  pthread_grade::GradeTools tools;
  tools.shepherd = SHEPHERD_PATH;
  tools.race_sim = script(scratch, "kit_race_sim", "sleep 0.1");
  const std::string build = scratch.file("race");
  fs::create_directories(build);
  const pthread_grade::BuildResult learner{
      true, script(scratch, "race/race_sim", "sleep " + std::to_string(c.learner_sleep)), build,
      ""};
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
        // The factor allows 10.5 s, the rubric's run_seconds stop it at 1 s: it never finished.
        SpeedCase{"StoppedByRunSeconds", 30, 1, 100, false,
                  "did not finish a 3,000-unit race in 1 s (the rubric's run_seconds)"},
        SpeedCase{"StoppedByTheFactor", 30, 20, 2, false, ", more than 2x a correct program's"},
        SpeedCase{"AsFastAsTheKits", 0.1, 20, 10, true, ""}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
