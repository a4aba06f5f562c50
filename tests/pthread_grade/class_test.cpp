// pthread_grade on a class of learners' submissions, each the kit's sources with one typical
// mistake: every mistake loses points in its own Part, with its reason, the correct submission
// gets full marks, and the same command gives the same sheet byte for byte, on any job count.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/pthread_grade/submissions.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/pthread_grade/grade.hpp"

namespace {

using testing_support::describe;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScratchDir;

// A lost check: its points and a piece of its reason.
struct Lost {
  std::string points;
  std::string reason;
};

// Per learner, every check that does not get full marks; every other check must.
const std::map<std::string, std::map<std::string, Lost>>& expected_losses() {
  static const std::map<std::string, std::map<std::string, Lost>> table = {
      {"correct", {}},
      {"barrier_if",
       {{"barrier.spurious", {"0", "went on after an injected wake-up"}},
        {"race.your_barrier", {"0", "fails with your barrier and passes with a correct one"}}}},
      {"barrier_one_phase",
       {{"barrier.counts", {"0", "lost wake-up"}},
        {"barrier.interleavings", {"0", "lost wake-up"}},
        {"barrier.spurious", {"0", "lost wake-up"}}}},
      {"barrier_signal",
       {{"barrier.counts", {"0", "never signalled"}},
        {"barrier.interleavings", {"0", "never signalled"}},
        {"barrier.spurious", {"0", "never signalled"}},
        {"race.your_barrier", {"0", "a broadcast was needed"}}}},
      {"barrier_off_by_one",
       {{"barrier.counts", {"0", "lost wake-up"}},
        {"barrier.interleavings", {"0", "returned before thread"}},
        {"barrier.spurious", {"0", "returned before thread"}},
        {"tree_sum.your_barrier", {"0", "the barrier is at fault"}},
        {"ping_pong.your_barrier", {"0", "the barrier is at fault"}},
        {"race.your_barrier", {"0", "the barrier is at fault"}}}},
      {"wrapper_no_check",
       {{"wrappers.normal_use", {"0", "made other platform calls"}},
        {"wrappers.misuse", {"6.41", "2 of 24 misuses"}}}},
      {"sum_before_barrier",
       {{"tree_sum.exercise", {"0", "printed other bytes"}},
        {"tree_sum.your_barrier", {"0", "the exercise is at fault"}}}},
      {"counters_before_join", {{"counters.output", {"0", "printed other bytes"}}}},
      {"race_if_for_while",
       {{"race.suite",
         {"8.1",
          "25 of 37 race files fail; first: races/both_finish_same_unit.txt: FAIL: failed on "
          "schedule 25 of 30 (seed 25): line 17 is not what a correct race_sim prints there: "
          "\"Hare distance 0 and turtle distance 10 at time unit 0\"; the nearest it may print: "
          "\"Hare distance 10 and turtle distance 10 at time unit 0\"; schedule "
          "suite.schedules/both_finish_same_unit.schedule; replay: race_check --race-sim "
          "./race_sim.kit --compare permitted --replay "
          "suite.schedules/both_finish_same_unit.schedule races/both_finish_same_unit.txt"}},
        {"race.your_barrier", {"0", "fails with a correct barrier too"}}}},
      {"barrier_platform",
       {{"barrier.own", {"0", "2_barrier/barrier.cpp uses pthread_barrier_wait"}}}},
      {"barrier_spin", {{"barrier.blocks", {"0", "no waiter slept on a condition"}}}},
      {"race_no_wrappers",
       {{"wrappers.normal_use", {"0", "3_race/checked_sync.hpp: missing"}},
        {"wrappers.misuse", {"0", "3_race/checked_sync.hpp: missing"}}}},
      {"counters_no_compile",
       {{"counters.output", {"0", "nlocks.cpp:57"}},
        {"counters.terminal", {"0", "does not compile"}},
        {"counters.pipe", {"0", "does not compile"}}}},
  };
  return table;
}

std::string points_of(const nlohmann::json& check) {
  return pthread_grade::points_text(check.at("centi").get<long long>());
}

TEST(PthreadGradeClass, EveryMistakeShowsInItsPartAndTheSheetRepeats) {
  const ScratchDir scratch("ptk_grade_class");
  const std::string class_dir = scratch.file("class");
  std::filesystem::create_directories(class_dir);
  for (const auto& mistake : grade_testing::typical_mistakes())
    grade_testing::make_submission(class_dir, mistake);
  testing_support::RunOptions options;
  options.timeout_seconds = 1500;
  const auto first =
      run_program(PTHREAD_GRADE_PATH,
                  {"pthread_grade", "--class", class_dir, "--csv", scratch.file("first.csv"),
                   "--json", scratch.file("first.json"), "--jobs", "2"},
                  options);
  ASSERT_TRUE(first.exited && first.exit_status == 0) << describe(first);
  const auto grades = nlohmann::json::parse(read_file(scratch.file("first.json")));
  ASSERT_EQ(grades.at("learners").size(), expected_losses().size());
  for (const auto& learner : grades.at("learners")) {
    const std::string name = learner.at("learner");
    SCOPED_TRACE(name);
    ASSERT_EQ(expected_losses().count(name), 1u);
    const auto& losses = expected_losses().at(name);
    std::size_t lost = 0;
    for (const auto& part : learner.at("parts")) {
      for (const auto& check : part.at("checks")) {
        const std::string id = check.at("id");
        const bool full = check.at("centi") == check.at("max_centi");
        const auto expected = losses.find(id);
        if (expected == losses.end()) {
          EXPECT_TRUE(full) << id << ": " << check.at("reason").get<std::string>();
          continue;
        }
        ++lost;
        EXPECT_FALSE(full) << id;
        EXPECT_EQ(points_of(check), expected->second.points) << id;
        EXPECT_NE(check.at("reason").get<std::string>().find(expected->second.reason),
                  std::string::npos)
            << id << ": " << check.at("reason").get<std::string>();
      }
    }
    EXPECT_EQ(lost, losses.size());
  }
  EXPECT_EQ(grades.at("learners")[1].at("learner"), "barrier_off_by_one");  // by name
  // The sheet: a header, then a row per learner by name, the correct one with full marks.
  const std::string sheet = read_file(scratch.file("first.csv"));
  EXPECT_EQ(sheet.substr(0, sheet.find('\n')),
            "learner,barrier.counts,barrier.interleavings,barrier.spurious,barrier.own,"
            "barrier.blocks,wrappers.normal_use,"
            "wrappers.misuse,tree_sum.exercise,tree_sum.your_barrier,ping_pong.exercise,"
            "ping_pong.your_barrier,counters.output,counters.terminal,counters.pipe,race.suite,"
            "race.your_barrier,race.speed,race.edges,total,notes");
  EXPECT_NE(sheet.find("\ncorrect,8,8,6,4,4,3,7,8,2,8,2,6,2,2,25,2,3,0,100,\n"), std::string::npos)
      << sheet;
}

// Correct race_sims that choose otherwise than the kit's where the exercise leaves it open: each
// gets full marks, its race files held to every output a correct race_sim may print.
TEST(PthreadGradeClass, EveryPermittedRaceSimGetsFullMarks) {
  const ScratchDir scratch("ptk_grade_permitted");
  const std::string class_dir = scratch.file("class");
  std::filesystem::create_directories(class_dir);
  for (const auto& variant : grade_testing::permitted_race_sims())
    grade_testing::make_submission(class_dir, variant);
  testing_support::RunOptions options;
  options.timeout_seconds = 1500;
  const auto run = run_program(
      PTHREAD_GRADE_PATH,
      {"pthread_grade", "--class", class_dir, "--json", scratch.file("grades.json"), "--jobs", "2"},
      options);
  ASSERT_TRUE(run.exited && run.exit_status == 0) << describe(run);
  const auto grades = nlohmann::json::parse(read_file(scratch.file("grades.json")));
  ASSERT_EQ(grades.at("learners").size(), grade_testing::permitted_race_sims().size());
  for (const auto& learner : grades.at("learners")) {
    SCOPED_TRACE(learner.at("learner").get<std::string>());
    for (const auto& part : learner.at("parts")) {
      for (const auto& check : part.at("checks")) {
        EXPECT_TRUE(check.at("passed").get<bool>())
            << check.at("id").get<std::string>() << ": " << check.at("reason").get<std::string>();
      }
    }
  }
}

// The same command twice, with one job on every CPU and with two pinned to one CPU, on the
// submissions whose faults only some schedules show: the same sheet, byte for byte.
TEST(PthreadGradeClass, TheSameCommandGivesTheSameSheet) {
  const ScratchDir scratch("ptk_grade_again");
  const std::string class_dir = scratch.file("class");
  std::filesystem::create_directories(class_dir);
  for (const auto& mistake : grade_testing::typical_mistakes()) {
    if (mistake.name == "barrier_if" || mistake.name == "counters_before_join" ||
        mistake.name == "race_if_for_while")
      grade_testing::make_submission(class_dir, mistake);
  }
  testing_support::RunOptions options;
  options.timeout_seconds = 900;
  std::vector<std::string> sheets;
  for (const char* jobs : {"1", "2"}) {
    const std::string csv = scratch.file(std::string("sheet") + jobs + ".csv");
    options.pin_to_one_cpu = std::string(jobs) == "2";
    const auto run =
        run_program(PTHREAD_GRADE_PATH,
                    {"pthread_grade", "--class", class_dir, "--csv", csv, "--jobs", jobs}, options);
    ASSERT_TRUE(run.exited && run.exit_status == 0) << describe(run);
    sheets.push_back(read_file(csv));
  }
  EXPECT_EQ(sheets[0], sheets[1]);
  EXPECT_EQ(std::count(sheets[0].begin(), sheets[0].end(), '\n'), 4);
}

}  // namespace
