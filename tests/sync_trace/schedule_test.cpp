// The controlled scheduler end to end (sync_trace --explore and --replay) on small programs of
// known bug depth (tests/sync_trace/sched_bugs.c): each bug is found by each strategy with seed 1
// after exactly the stated number of schedules, pinned to one CPU and not; each saved schedule
// replays its failure 20 times in 20; a correct program is proved clean by dfs within its bound;
// a program that reads the clock diverges on replay and is told so; the kit's own programs pass
// their schedules with their exact output. Every run works in a private directory.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

using testing_support::describe;
using testing_support::kSanitizedBuild;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

class Schedule : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "the preload goes into plain builds only";
  }
  RunResult sync_trace(const std::vector<std::string>& args, bool pinned = false,
                       const std::string& directory = "") {
    std::vector<std::string> argv = {"sync_trace", "--no-json"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.working_directory = directory.empty() ? scratch_.path() : directory;
    options.pin_to_one_cpu = pinned;
    options.timeout_seconds = 300;
    return run_program(SYNC_TRACE_PATH, argv, options);
  }
  ScratchDir scratch_{"ptk_schedule"};
};

struct Bug {
  const char* shape;
  const char* strategy;
  int found_at;        // the schedule that fails first, with seed 1
  const char* reason;  // what the first line says after the colon
};

// Deadlocks and lost wake-ups are known at once (no thread can go on); the others exit 1.
constexpr const char* kAbba = "no thread can go on: deadlock: ab#1 \u2194 ba#2 on b / a";
constexpr const char* kLost =
    "no thread can go on: lost wake-up: blind_waiter#1 waits on ready_cond (with a); its last "
    "signal, by signaller#2 at sched_bugs.c:55 (signaller)";
constexpr const char* kExit = "the program exited with status 1";
constexpr const char* kPhilosophers =
    "no thread can go on: deadlock: philosopher#1 \u2192 philosopher#2 \u2192 philosopher#3 "
    "\u2192 philosopher#1 on forks[1] / forks[2] / forks[0]";
constexpr const char* kBarrier = "no thread can go on: lost wake-up: the signal by barrier_user#";

const Bug kBugs[] = {
    {"abba", "random", 2, kAbba},
    {"abba", "pct", 2, kAbba},
    {"abba", "dfs", 20, kAbba},
    {"lost_signal", "random", 6, kLost},
    {"lost_signal", "pct", 4, kLost},
    {"lost_signal", "dfs", 18, kLost},
    {"if_for_while", "random", 40, kExit},
    {"if_for_while", "pct", 18, kExit},
    {"if_for_while", "dfs", 4, kExit},
    {"barrier_signal", "random", 1, kBarrier},
    {"barrier_signal", "pct", 1, kBarrier},
    {"barrier_signal", "dfs", 1, kBarrier},
    {"atomicity", "random", 1, kExit},
    {"atomicity", "pct", 2, kExit},
    {"atomicity", "dfs", 12, kExit},
    {"philosophers", "random", 7, kPhilosophers},
    {"philosophers", "pct", 81, kPhilosophers},
    {"philosophers", "dfs", 633, kPhilosophers},
};

class Bugs : public Schedule, public ::testing::WithParamInterface<Bug> {};

TEST_P(Bugs, FoundAtTheSameScheduleOnOneCpuAndAllThenReplayedEveryTime) {
  const Bug& bug = GetParam();
  const std::string seed =
      std::string(bug.strategy) == "dfs" ? "" : " (seed " + std::to_string(bug.found_at) + ")";
  const std::string first = "sync_trace: failed on schedule " + std::to_string(bug.found_at) +
                            " of 1000" + seed + ": " + bug.reason;
  for (const bool pinned : {true, false}) {
    const RunResult r = sync_trace({"--explore", "1000", "--strategy", bug.strategy,
                                    "--schedule-out", "bug.schedule", SCHED_BUGS_PATH, bug.shape},
                                   pinned);
    ASSERT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')).substr(0, first.size()), first)
        << (pinned ? "pinned\n" : "all CPUs\n") << r.err;
    EXPECT_NE(r.err.find("sync_trace: replay: sync_trace --replay bug.schedule -- "),
              std::string::npos)
        << r.err;
  }
  for (int i = 0; i < 20; ++i) {
    const RunResult r = sync_trace({"--replay", "bug.schedule", SCHED_BUGS_PATH, bug.shape});
    ASSERT_EQ(r.exit_status, 1) << "replay " << i << "\n" << describe(r);
    ASSERT_NE(r.err.find("sync_trace: the replay fails: " + std::string(bug.reason)),
              std::string::npos)
        << "replay " << i << "\n"
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, Bugs, ::testing::ValuesIn(kBugs), [](const auto& info) {
  return std::string(info.param.shape) + "_" + info.param.strategy;
});

// The schedule kept is the simplest found, its preemptions in words.
TEST_F(Schedule, ShrunkScheduleNamesThePreemptionThatMatters) {
  const RunResult r =
      sync_trace({"--explore", "100", "--schedule-out", "abba.schedule", SCHED_BUGS_PATH, "abba"});
  ASSERT_EQ(r.exit_status, 1) << describe(r);
  EXPECT_NE(r.err.find("sync_trace: fails with 1 preemption:\n"
                       "sync_trace:   (1) after ab#1 locks a at sched_bugs.c:"),
            std::string::npos)
      << r.err;
  const std::string file = testing_support::read_file(scratch_.file("abba.schedule"));
  EXPECT_EQ(file.rfind("pthread-kit schedule 1\nstrategy random seed 1 spurious on\n", 0), 0u)
      << file;
  EXPECT_NE(file.find("\npreemptions 1\n"), std::string::npos) << file;
  EXPECT_NE(file.find("run 1 lock\tab#1: locks a at sched_bugs.c:"), std::string::npos) << file;
}

// dfs proves a small correct program clean within its bound: every schedule, then stops.
TEST_F(Schedule, DfsProvesCorrectProgramsClean) {
  const struct {
    const char* shape;
    const char* line;
  } kClean[] = {
      {"locked", "sync_trace: all 25 schedules within 2 preemptions explored: none fails\n"},
      {"while", "sync_trace: all 32 schedules within 2 preemptions explored: none fails\n"},
  };
  for (const auto& c : kClean) {
    const RunResult r = sync_trace(
        {"--explore", "1000", "--strategy", "dfs:2", "--expect-same", SCHED_BUGS_PATH, c.shape});
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    EXPECT_EQ(r.err, c.line) << c.shape;
  }
}

// The platform's barrier is modelled: a use's last arrival is its serial one and releases the
// others, so a correct program built on it passes every schedule (its last arrival once went
// on into the real barrier, and waited there for ever).
TEST_F(Schedule, PlatformBarrierPassesEverySchedule) {
  const RunResult r =
      sync_trace({"--explore", "200", "--expect-same", SCHED_BUGS_PATH, "platform_barrier"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.err, "sync_trace: 200 schedules run (random, seeds 1 to 200): none fails\n");
}

// A judge decides each schedule from the output on its standard input: 0 passes, 1 fails the
// schedule, anything else stops the exploration; a run stopped by --stop-after-output is judged
// with --cut after the judge's words.
TEST_F(Schedule, AJudgeDecidesEachSchedule) {
  const struct {
    const char* label;
    std::vector<std::string> judge;
    int status;
    const char* first_line;
  } kCases[] = {
      {"passes",
       {"--judge", "/bin/sh", "--judge-arg=-c", "--judge-arg", "grep -qx 'counter 2'"},
       0,
       "sync_trace: 5 schedules run (random, seeds 1 to 5): none fails"},
      {"refuses",
       {"--judge", "/bin/sh", "--judge-arg=-c", "--judge-arg", "grep -qx 'counter 3'"},
       1,
       "sync_trace: failed on schedule 1 of 5 (seed 1): the program's output was refused by "
       "--judge sh"},
      {"cannot judge",
       {"--judge", "/bin/sh", "--judge-arg=-c", "--judge-arg", "exit 7"},
       126,
       "sync_trace: "},
      // A program that never ends is stopped at the bound, and judged as cut.
      {"cut",
       {"--judge", "/bin/sh", "--judge-arg=-c", "--judge-arg",
        "test \"$0\" = --cut && grep -q '^counter'", "--stop-after-output", "100000"},
       0,
       ""},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> args = {"--explore", "5", "--no-minimize"};
    args.insert(args.end(), c.judge.begin(), c.judge.end());
    const bool endless = std::string(c.label) == "cut";
    if (endless) {
      args.insert(args.end(), {"/usr/bin/yes", "counter"});
    } else {
      args.insert(args.end(), {SCHED_BUGS_PATH, "locked"});
    }
    const RunResult r = sync_trace(args);
    EXPECT_EQ(r.exit_status, c.status) << c.label << "\n" << describe(r);
    EXPECT_EQ(r.err.substr(0, std::string(c.first_line).size()), c.first_line) << c.label << "\n"
                                                                               << r.err;
  }
}

// A program whose calls depend on the clock meets other calls than its schedule recorded.
TEST_F(Schedule, ReplayOfAProgramThatReadsTheClockDiverges) {
  { std::ofstream(scratch_.file("nothing")); }
  const RunResult found =
      sync_trace({"--explore", "1", "--expect", "nothing", "--no-minimize", "--schedule-out",
                  "clock.schedule", SCHED_BUGS_PATH, "clock"});
  ASSERT_EQ(found.exit_status, 1) << describe(found);
  int diverged = 0;
  for (int i = 0; i < 5; ++i) {
    const RunResult r = sync_trace({"--replay", "clock.schedule", SCHED_BUGS_PATH, "clock"});
    if (r.err.find("sync_trace: replay diverged at step ") != std::string::npos) {
      EXPECT_EQ(r.exit_status, 1) << describe(r);
      EXPECT_NE(r.err.find("a data race, the clock, or random numbers"), std::string::npos);
      ++diverged;
    }
  }
  EXPECT_GT(diverged, 0) << "five replays of 40 clock-driven calls each all matched";
}

// The kit's own programs pass their schedules with their exact bytes (lock_counters' pause is
// a sleep, over as soon as nothing else can run).
TEST_F(Schedule, KitProgramsPassTheirSchedulesWithExactOutput) {
  const struct {
    const char* path;
    std::vector<std::string> args;
    const char* golden;
  } kPrograms[] = {
      {BARRIER_SUM_PATH, {}, GOLDEN_DIR "/barrier_sum.out"},
      {BARRIER_PINGPONG_PATH, {}, GOLDEN_DIR "/barrier_pingpong.out"},
      {LOCK_COUNTERS_PATH, {}, GOLDEN_DIR "/lock_counters.out"},
      {RACE_SIM_PATH,
       {"test-file=races/readme_example.txt"},
       SOURCE_DIR "/races/readme_example.out"},
  };
  for (const auto& p : kPrograms) {
    for (const char* strategy : {"random", "pct"}) {
      std::vector<std::string> args = {"--explore", "20",     "--strategy", strategy,
                                       "--expect",  p.golden, p.path};
      args.insert(args.end(), p.args.begin(), p.args.end());
      const RunResult r = sync_trace(args, false, SOURCE_DIR);  // where the race file is named
      EXPECT_EQ(r.exit_status, 0) << p.path << " " << strategy << "\n" << describe(r);
      EXPECT_NE(r.err.find("20 schedules run"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Schedule, RefusesWhatItCannotDo) {
  const struct {
    std::vector<std::string> args;
    const char* message;
  } kRefusals[] = {
      {{"--explore", "1", "--strategy", "bfs"}, "the strategies are random, pct[:D] and dfs[:B]"},
      {{"--explore", "1", "--strategy", "pct:0"}, "pct:D takes a depth D from 1 to 16"},
      {{"--explore", "1", "--replay", "x"}, "--explore and --replay: one at a time"},
      {{"--explore", "1", "--chaos", "1"}, "not with --chaos"},
      {{"--replay", "missing.schedule"}, "cannot replay missing.schedule"},
      {{"--replay", "/dev/zero"}, "cannot replay /dev/zero: not a regular file"},
      {{"--explore", "1", "--expect", "/dev/zero"}, "cannot read --expect /dev/zero"},
      {{"--explore", "1", "--expect", "x", "--expect-same"}, "not both"},
  };
  for (const auto& refusal : kRefusals) {
    std::vector<std::string> args = refusal.args;
    args.insert(args.end(), {SCHED_BUGS_PATH, "abba"});
    const RunResult r = sync_trace(args);
    EXPECT_EQ(r.exit_status, 2) << describe(r);
    EXPECT_NE(r.err.find(refusal.message), std::string::npos) << r.err;
  }
}

}  // namespace
