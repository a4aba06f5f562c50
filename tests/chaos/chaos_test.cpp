// Every program under schedule chaos (injected spurious wake-ups and yields, loaded with
// LD_PRELOAD into the unchanged binaries) still prints exactly its expected bytes and ends; and
// a barrier that does not re-test its predicate is caught by the same injector.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/subprocess.hpp"
#include "tests/support/terminal.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::describe;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;

using testing_support::kSanitizedBuild;

// Odd seeds make most waits return spuriously, even seeds some; even seeds also pin the
// program to one CPU.
std::vector<std::pair<std::string, std::string>> chaos_env(int seed) {
  return {{"LD_PRELOAD", CHAOS_PRELOAD_PATH},
          {"CHAOS_SEED", std::to_string(seed)},
          {"CHAOS_SPURIOUS_PERCENT", seed % 2 == 1 ? "90" : "30"}};
}

RunOptions chaos(int seed) {
  RunOptions options;
  options.working_directory = SOURCE_DIR;
  options.pin_to_one_cpu = seed % 2 == 0;
  options.timeout_seconds = 60;
  options.extra_env = chaos_env(seed);
  return options;
}

class Chaos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "chaos runs use the plain build";
  }
};

TEST_F(Chaos, BarrierExercisesPrintExactBytes) {
  const std::vector<std::pair<std::string, std::string>> programs = {
      {BARRIER_SUM_PATH, GOLDEN_DIR "/barrier_sum.out"},
      {BARRIER_PINGPONG_PATH, GOLDEN_DIR "/barrier_pingpong.out"}};
  for (const auto& [path, golden] : programs) {
    const std::string expected = read_file(golden);
    for (int seed = 1; seed <= 60; ++seed) {
      const RunResult result = run_program(path, {path}, chaos(seed));
      ASSERT_TRUE(result.exited && result.exit_status == 0) << path << " seed " << seed << "\n"
                                                            << describe(result);
      ASSERT_EQ(result.out, expected) << path << " seed " << seed;
    }
  }
}

TEST_F(Chaos, EveryExampleRacePrintsExactBytes) {
  for (const auto& entry : fs::directory_iterator(fs::path(SOURCE_DIR) / "races")) {
    if (entry.path().extension() != ".txt") continue;
    const std::string name = entry.path().stem().string();
    const std::string expected =
        read_file((fs::path(SOURCE_DIR) / "races" / (name + ".out")).string());
    for (int seed = 1; seed <= 4; ++seed) {
      const RunResult result =
          run_program(RACE_SIM_PATH, {"race_sim", "test-file=races/" + name + ".txt"}, chaos(seed));
      ASSERT_TRUE(result.exited && result.exit_status == 0) << name << " seed " << seed << "\n"
                                                            << describe(result);
      ASSERT_EQ(result.out, expected) << name << " seed " << seed;
    }
  }
}

TEST_F(Chaos, LockCountersPrintsTenCounters) {
  std::string expected;
  for (int slot = 0; slot < 10; ++slot) expected += "2000\n";
  for (int seed = 1; seed <= 20; ++seed) {
    const auto run = testing_support::run_on_terminal(LOCK_COUNTERS_PATH, {"lock_counters"}, 50,
                                                      seed % 2 == 0, chaos_env(seed));
    ASSERT_EQ(run.screen, expected) << "seed " << seed;
    ASSERT_TRUE(run.alive_after_output);
  }
}

// pthread_grade's barrier property suite passes the kit's barrier under injected wake-ups and
// fails the one that does not re-test its predicate, naming what it saw.
TEST_F(Chaos, TheBarrierPropertiesTellTheBarrierFromABrokenOne) {
  for (int seed = 1; seed <= 4; ++seed) {
    const RunResult kit = run_program(
        BARRIER_CHECK_PATH, {"ptk_barrier_check", "--threads", "3", "--uses", "2000"}, chaos(seed));
    EXPECT_TRUE(kit.exited && kit.exit_status == 0) << "seed " << seed << ": " << kit.out;
    EXPECT_EQ(kit.out, "pass 3 threads x 2000 uses\n");
  }
  int caught = 0;
  for (int seed = 1; seed <= 3; seed += 2) {  // the seeds with 90% spurious wake-ups
    RunOptions options = chaos(seed);
    options.timeout_seconds = 3;  // a broken barrier often hangs after its first violation
    const RunResult mutant =
        run_program(MUTANT_BARRIER_CHECK_PATH,
                    {"ptk_barrier_check", "--threads", "3", "--uses", "500"}, options);
    if (mutant.exited && mutant.exit_status == 0) continue;
    ++caught;
    if (mutant.exited) {
      EXPECT_EQ(mutant.exit_status, 1);
    }
    EXPECT_EQ(mutant.out.rfind("FAIL 3 threads x 500 uses: use ", 0), 0u) << mutant.out;
  }
  EXPECT_GT(caught, 0) << "the broken barrier passed every chaos run";
}

// The injector must be able to fail a wrong barrier, or its passes above would prove nothing.
TEST_F(Chaos, CatchesABarrierThatDoesNotRetestItsPredicate) {
  const std::vector<std::pair<std::string, std::string>> mutants = {
      {MUTANT_SUM_PATH, GOLDEN_DIR "/barrier_sum.out"},
      {MUTANT_PINGPONG_PATH, GOLDEN_DIR "/barrier_pingpong.out"}};
  for (const auto& [path, golden] : mutants) {
    const std::string expected = read_file(golden);
    int caught = 0;
    for (int seed = 1; seed <= 24; seed += 2) {  // the seeds with 90% spurious wake-ups
      RunOptions options = chaos(seed);
      options.timeout_seconds = 3;  // a broken barrier may also hang
      const RunResult result = run_program(path, {path}, options);
      if (!result.exited || result.exit_status != 0 || result.out != expected) ++caught;
    }
    EXPECT_GT(caught, 0) << path << " passed every chaos run";
  }
}

}  // namespace
