// race_check under the controlled scheduler: learners' race_sim programs (tests/learners/) with
// a lock-order inversion and an `if` for a `while` fail with the same rows on one CPU and on
// all, each row naming its schedule, kept in race_check.schedules/, which replays its failure
// every time; the kit's own race_sim passes and keeps nothing (the whole suite five times for
// each learner is race_check_explore_heavy_test). Every run works in a private copy of races/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/race_check/explore_fixture.hpp"
#include "tests/support/source_lines.hpp"

namespace {

using namespace explore_testing;

struct Learner {
  const char* program;
  std::vector<std::string> rows;    // the rows' first lines
  const char* preemptions;          // every shrunk schedule's count line
  std::vector<std::string> causes;  // and its lines
};

const std::string kDeadlock =
    "no thread can go on: deadlock: Turtle#1 \u2194 Hare#2 on race.haredone_t / race.winner_lock";

// The learners' lines that the shrunk schedules name: where the hare takes its first lock of the
// inversion, and where the turtle waits under `if`.
std::string lock_order_hare_line() {
  return std::to_string(ptk_test::line_containing(std::string(LEARNER_SOURCES) + "/lock_order.cpp",
                                                  "pthread_mutex_lock(&run->haredone_t);"));
}
std::string if_for_while_wait_line() {
  return std::to_string(
      ptk_test::line_containing(std::string(LEARNER_SOURCES) + "/if_for_while.cpp",
                                "if (run->hareDone != 1) pthread_cond_wait"));
}

// A failing row of `program`'s: its replay command names the program, which replays it.
std::string row(const std::string& program, const std::string& name, const std::string& reason) {
  const std::string schedule = "race_check.schedules/" + name + ".schedule";
  return "FAIL    races/" + name + ".txt  " + reason + "; schedule " + schedule +
         "; replay: race_check --race-sim " + program + " --replay " + schedule + " races/" + name +
         ".txt";
}

TEST_F(Explore, LearnersBugsFailTheSameRowsOnOneCpuAndAllAndReplay) {
  const Learner kLearners[] = {
      {LOCK_ORDER_PATH,
       {row(LOCK_ORDER_PATH, "customary_layout",
            "failed on schedule 1 of 100 (seed 1): " + kDeadlock),
        row(LOCK_ORDER_PATH, "readme_example",
            "failed on schedule 1 of 100 (seed 1): " + kDeadlock)},
       "\npreemptions 1\n",
       {"\n# (1) after Hare#2 locks race.haredone_t at lock_order.cpp:" + lock_order_hare_line() +
        " (operator()), Turtle#1 runs and "}},
      {IF_FOR_WHILE_PATH,
       {row(IF_FOR_WHILE_PATH, "customary_layout",
            "failed on schedule 1 of 100 (seed 1): the program printed other bytes than "
            "races/customary_layout.out, from line 28"),
        row(IF_FOR_WHILE_PATH, "readme_example",
            "failed on schedule 25 of 100 (seed 25): the program printed other bytes than "
            "races/readme_example.out, from line 18")},
       "\npreemptions 2\n",
       {"\n# (1) Turtle#1: wakes without a signal from race.hareDoneCond at if_for_while.cpp:" +
            if_for_while_wait_line() + " (operator())\n# (2) after ",
        ", Report#4 runs and "}},
  };
  for (const Learner& learner : kLearners) {
    std::string first;
    for (const bool pinned : {true, false}) {
      fs::remove_all(scratch_.file("race_check.schedules"));
      const RunResult r = check({"--race-sim", learner.program, "--explore", "100", "--seed", "1",
                                 "races/customary_layout.txt", "races/readme_example.txt"},
                                pinned);
      ASSERT_EQ(r.exit_status, 1) << describe(r);
      for (const std::string& expected : learner.rows) {
        EXPECT_NE(r.out.find(expected + "\n"), std::string::npos) << expected << "\n" << r.out;
      }
      if (first.empty()) first = without_time(r.out);
      EXPECT_EQ(without_time(r.out), first) << "pinned and not";
    }
    // Each kept schedule is shrunk to the deviations that matter, in words: for the inversion
    // the preemption that lets the turtle take its first lock while the hare holds its own; for
    // the `if`, the turtle's early wake-up and the preemption that lets the report read before
    // the hare has moved.
    for (const char* name : {"customary_layout", "readme_example"}) {
      const std::string text = testing_support::read_file(
          scratch_.file(std::string("race_check.schedules/") + name + ".schedule"));
      EXPECT_NE(text.find(learner.preemptions), std::string::npos) << name << "\n"
                                                                   << text.substr(0, 900);
      for (const std::string& cause : learner.causes) {
        EXPECT_NE(text.find(cause), std::string::npos) << name << ": " << cause << "\n"
                                                       << text.substr(0, 900);
      }
    }
    // Each kept schedule replays its failure, every time.
    for (const char* name : {"customary_layout", "readme_example"}) {
      const std::string schedule = std::string("race_check.schedules/") + name + ".schedule";
      for (int i = 0; i < 20; ++i) {
        const RunResult r = check({"--race-sim", learner.program, "--replay", schedule,
                                   std::string("races/") + name + ".txt"});
        ASSERT_EQ(r.exit_status, 1) << describe(r);
        ASSERT_EQ(r.out.rfind(std::string("FAIL    races/") + name + ".txt  the replay fails: ", 0),
                  0u)
            << "replay " << i << "\n"
            << r.out;
      }
    }
  }
}

// A race_sim that prints the race right and never ends it is stopped where every permitted run
// has ended, in its first schedule, never at the time limit: plainly and per schedule, and past
// NAME.out's bytes when held to them.
TEST_F(Explore, ARaceThatGoesOnPastItsEndIsStoppedThere) {
  const std::string program = scratch_.file("endless_race_sim");
  std::ofstream(program) << "#!/bin/sh\n"
                            "f=${1#test-file=}\n"
                            "head -n -2 \"${f%.txt}.out\"\n"
                            "while :; do echo 'turtle waiting for loop '; done\n";
  fs::permissions(program, fs::perms::owner_all);
  const std::string reason =
      "still running after unit 16, where a correct race_sim has ended the race: line 51 is not "
      "what a correct race_sim prints there: \"turtle waiting for loop \"; the nearest it may "
      "print: \"+---------- Race Ends ---------+\"";
  for (const bool explored : {false, true}) {
    std::vector<std::string> args = {"--race-sim", program, "--compare", "permitted",
                                     "races/customary_layout.txt"};
    if (explored) args.insert(args.begin(), {"--explore", "5"});
    const RunResult r = check(args);
    ASSERT_EQ(r.exit_status, 1) << describe(r);
    const std::string row = std::string("FAIL    races/customary_layout.txt  ") +
                            (explored ? "failed on schedule 1 of 5 (seed 1): " : "") + reason;
    EXPECT_EQ(r.out.rfind(row, 0), 0u) << r.out;
  }
  // Held to NAME.out byte for byte, each schedule is stopped one byte past it.
  const RunResult exact =
      check({"--race-sim", program, "--explore", "5", "races/customary_layout.txt"});
  ASSERT_EQ(exact.exit_status, 1) << describe(exact);
  EXPECT_EQ(exact.out.rfind("FAIL    races/customary_layout.txt  failed on schedule 1 of 5 (seed "
                            "1): the program printed other bytes than races/customary_layout.out, "
                            "from line 51;",
                            0),
            0u)
      << exact.out;
}

TEST_F(Explore, TheJsonNamesTheSchedule) {
  const RunResult r = check({"--race-sim", LOCK_ORDER_PATH, "--explore", "10", "--json", "-",
                             "races/readme_example.txt"});
  ASSERT_EQ(r.exit_status, 1) << describe(r);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  const nlohmann::json& file = j["files"][0];
  EXPECT_EQ(file["schedule"], "race_check.schedules/readme_example.schedule");
  EXPECT_EQ(file["reproduce"], std::string("race_check --race-sim ") + LOCK_ORDER_PATH +
                                   " --replay race_check.schedules/readme_example.schedule "
                                   "races/readme_example.txt");
}

TEST_F(Explore, TheKitsRacePassesAndKeepsNothing) {
  const RunResult r = check({"--explore", "5", "--strategy", "pct", "races"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_NE(r.out.find(": 46 PASS\n"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(scratch_.file("race_check.schedules"))) << "made only when one is kept";
}

// A suite moved out of races/ runs each file staged under the path its NAME.out records, from a
// private directory: the expected output is still found there (it was named relative to where
// the file lies, and every file failed to start).
TEST_F(Explore, AMovedSuitePasses) {
  fs::rename(scratch_.file("races"), scratch_.file("myraces"));
  const RunResult r = check({"--explore", "2", "myraces"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_NE(r.out.find(": 46 PASS\n"), std::string::npos) << r.out;
}

TEST_F(Explore, RefusesWhatItCannotDo) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kRefusals[] = {
      {{"--explore", "2", "--strategy", "bfs", "races"}, "--strategy: the strategies are"},
      {{"--no-minimize", "races"}, "--no-minimize goes with --explore"},
      {{"--explore", "2", "--chaos", "1", "races"}, "makes its own schedules"},
      {{"--explore", "2", "--repeat", "2", "races"}, "makes its own schedules"},
      {{"--replay", "x.schedule", "races"}, "takes the one race FILE"},
      {{"--replay", "missing.schedule", "races/readme_example.txt"},
       "--replay missing.schedule: No such file or directory"},
      {{"--replay", "/dev/zero", "races/readme_example.txt"}, "not a regular file"},
      {{"--replay", "x.schedule", "races/readme_example.txt", "races/customary_layout.txt"},
       "takes the one race FILE"},
  };
  for (const auto& refusal : kRefusals) {
    const RunResult r = check(refusal.args);
    EXPECT_EQ(r.exit_status, 2) << describe(r);
    EXPECT_NE(r.err.find(refusal.message), std::string::npos) << r.err;
  }
}

}  // namespace
