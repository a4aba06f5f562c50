// What the tests of race_check --explore share: a private copy of races/ to run in, and
// race_check run there (pinned to one CPU, or not).
#ifndef PTHREAD_KIT_TESTS_RACE_CHECK_EXPLORE_FIXTURE_HPP
#define PTHREAD_KIT_TESTS_RACE_CHECK_EXPLORE_FIXTURE_HPP

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace explore_testing {

namespace fs = std::filesystem;
using testing_support::describe;
using testing_support::kSanitizedBuild;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

class Explore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "the preload goes into plain builds only";
    fs::copy(std::string(SOURCE_DIR) + "/races", scratch_.file("races"));
  }
  RunResult check(std::vector<std::string> args, bool pinned = false) {
    args.insert(args.begin(), "race_check");
    RunOptions options;
    options.working_directory = scratch_.path();
    options.pin_to_one_cpu = pinned;
    options.timeout_seconds = 900;
    return run_program(RACE_CHECK_PATH, args, options);
  }
  // The rows and the summary, without the time they took.
  static std::string without_time(const std::string& out) {
    return std::regex_replace(out, std::regex(R"( in [0-9.]+ s:)"), " in T s:");
  }
  ScratchDir scratch_{"ptk_explore"};
};

}  // namespace explore_testing

#endif
