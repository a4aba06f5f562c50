// The expected output held byte for byte to race_sim itself, on every bundled race file and on
// random races (their refusals included), and in-process to the independent sequential model
// on many more, near the 32-bit limits too; a race cut at a unit, and a prefix of a limited size,
// are what the whole output starts with. The command's refusals are a table.
#include "tools/race_lint/expected_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/race/race_model.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// What the model writes for `bytes` as PATH, cut after `through_unit`.
std::string expected(const std::string& path, const std::string& bytes,
                     std::optional<int64_t> through_unit = std::nullopt) {
  const race_lint::FileLint lint = race_lint::lint_bytes(path, bytes);
  if (!through_unit) {
    const race_lint::ExpectedPrefix whole = race_lint::expected_output_prefix(path, lint, 1 << 26);
    EXPECT_TRUE(whole.whole) << bytes;
    return whole.bytes;
  }
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&text, &size);
  race_lint::write_expected_output(stream, path, lint, through_unit);
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

std::string race_sim_output(const std::string& path) {
  testing_support::RunOptions options;
  options.timeout_seconds = 60;
  const testing_support::RunResult r =
      testing_support::run_program(RACE_SIM_PATH, {"race_sim", "test-file=" + path}, options);
  EXPECT_TRUE(r.exited && r.exit_status == 0 && r.err.empty()) << testing_support::describe(r);
  return r.out;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct RandomRaces {
  std::mt19937 rng;
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
  int32_t edge() {
    static const int32_t kEdges[] = {kMin, kMin + 1, -2, -1, 0, 1, 2, 3, kMax - 1, kMax};
    const int k = pick(0, 12);
    return k < 10 ? kEdges[k] : std::uniform_int_distribution<int32_t>(kMin, kMax)(rng);
  }

  // Small parameters, or (extremes) any of them at the 32-bit limits; now and then a file that
  // race_sim refuses, before its tables or after them.
  std::string race(bool extremes) {
    std::string text;
    for (int k = 0; k < 6; ++k) {
      const int small[] = {pick(-4, 4), pick(-2, 6), pick(-2, 6), pick(-3, 5), pick(-4, 4),
                           pick(-3, 40)};
      text += std::to_string(extremes ? edge() : small[k]) + (pick(0, 5) == 0 ? "\r\n" : " ");
    }
    const int count = pick(0, 4);
    text += std::to_string(count) + "\n";
    for (int k = 0; k < count; ++k) {
      text += std::string(1, "TTHx"[pick(0, 3)]) + " " + std::to_string(pick(-1, 12)) + " " +
              std::to_string(extremes ? edge() : pick(-12, 14)) + "\n";
    }
    switch (pick(0, 15)) {
      case 0:
        return text;  // no winner letter: both tables, then the refusal
      case 1:
        return text.substr(0, text.size() / 2);  // cut: refused before or inside the records
      default:
        return text + "THt"[pick(0, 2)] + "\n";
    }
  }
};

TEST(ExpectedOutput, IsWhatRaceSimPrintsForEveryBundledFile) {
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/races")) {
    if (entry.path().extension() != ".txt") continue;
    const std::string path = entry.path().string();
    EXPECT_EQ(expected(path, testing_support::read_file(path)), race_sim_output(path)) << path;
    ++files;
  }
  EXPECT_GT(files, 40);
}

// Random races through race_sim itself: the ones that end within a few thousand units.
TEST(ExpectedOutput, IsWhatRaceSimPrintsForRandomRaces) {
  const testing_support::ScratchDir scratch("ptk_expected_output");
  RandomRaces random{std::mt19937(7)};
  int run = 0;
  for (int i = 0; run < 150 && i < 2000; ++i) {
    const std::string bytes = random.race(i % 3 == 0);
    const race_lint::FileLint lint = race_lint::lint_bytes("x", bytes);
    if (lint.summary.read && (lint.summary.never_ends || lint.summary.outcome.units() > 3000)) {
      continue;
    }
    const std::string path = scratch.file("race " + std::to_string(i) + ".txt");
    write_file(path, bytes);
    ASSERT_EQ(expected(path, bytes), race_sim_output(path)) << bytes;
    ++run;
  }
  EXPECT_EQ(run, 150);
}

// Many more, in-process, against the sequential model: whole when it ends within 3,000 units,
// else both cut after unit 2,999.
TEST(ExpectedOutput, AgreesWithTheSequentialModel) {
  constexpr int64_t kUnits = 3000;
  int cut = 0;
  for (const bool extremes : {false, true}) {
    RandomRaces random{std::mt19937(extremes ? 31 : 30)};
    for (int i = 0; i < 3000; ++i) {
      const std::string bytes = random.race(extremes);
      const race_model::Expected model = race_model::expected_output("a b.txt", bytes, kUnits);
      if (model.ended) {
        ASSERT_EQ(expected("a b.txt", bytes), model.out) << bytes;
      } else {
        ++cut;
        ASSERT_EQ(expected("a b.txt", bytes, kUnits - 1), model.out) << bytes;
      }
    }
  }
  EXPECT_GT(cut, 100);
}

// A prefix of a limited size is what the whole output starts with, and says whether it is whole.
TEST(ExpectedOutput, PrefixesAreWhatTheWholeStartsWith) {
  const std::string ends = "1 3 9 4 2 60 1\nT 5 10\nT\n";
  const std::string endless = "1 0 1 1 0 100 0\nT\n";
  const std::string whole = expected("r.txt", ends);
  const race_lint::FileLint lint = race_lint::lint_bytes("r.txt", ends);
  for (const std::size_t limit : {std::size_t{0}, std::size_t{1}, whole.size() - 1, whole.size(),
                                  whole.size() + 1, std::size_t{1} << 20}) {
    const race_lint::ExpectedPrefix prefix = race_lint::expected_output_prefix("r.txt", lint, limit);
    EXPECT_EQ(prefix.whole, limit >= whole.size()) << limit;
    EXPECT_EQ(prefix.bytes, whole.substr(0, std::min(limit, whole.size()))) << limit;
  }
  const race_lint::FileLint never = race_lint::lint_bytes("r.txt", endless);
  ASSERT_TRUE(never.summary.never_ends);
  const race_lint::ExpectedPrefix big = race_lint::expected_output_prefix("r.txt", never, 100000);
  EXPECT_FALSE(big.whole);
  EXPECT_EQ(big.bytes.size(), 100000u);
  for (const int64_t unit : {0, 5, 500}) {
    const std::string cut = expected("r.txt", endless, unit);
    EXPECT_EQ(big.bytes.substr(0, cut.size()), cut) << unit;
  }
}

TEST(ExpectedOutputCommand, WritesTheBytesOrSaysWhyNot) {
  const testing_support::ScratchDir scratch("ptk_expected_output");
  write_file(scratch.file("ends.txt"), "1 3 9 4 2 60 1\nT 5 10\nT\n");
  write_file(scratch.file("endless.txt"), "1 0 1 1 0 100 0\nT\n");
  write_file(scratch.file("no_winner.txt"), "1 3 9 4 2 60 0\n");
  const auto read = [&](const char* name) { return testing_support::read_file(scratch.file(name)); };
  const struct {
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole standard output
    std::string err;  // what standard error starts with
  } kCases[] = {
      {"ends", {"--expected-output", "ends.txt"}, 0, expected("ends.txt", read("ends.txt")), ""},
      {"cut", {"--expected-output", "--through-unit", "3", "endless.txt"}, 0,
       expected("endless.txt", read("endless.txt"), 3), ""},
      {"cut after the end", {"--expected-output", "--through-unit", "99", "ends.txt"}, 0,
       expected("ends.txt", read("ends.txt")), ""},
      {"refused: the bytes, and the error on stderr",
       {"--expected-output", "no_winner.txt"}, 1,
       expected("no_winner.txt", read("no_winner.txt")),
       "no_winner.txt:2:1: error: the expected winner: the file ends where it must stand\n"},
      {"endless needs a unit", {"--expected-output", "endless.txt"}, 2, "",
       "race_lint: endless.txt: the race never ends: --through-unit K says after which unit"},
      {"missing", {"--expected-output", "none.txt"}, 1, "",
       "none.txt:1:1: error: cannot be read: No such file or directory\n"},
      {"a directory", {"--expected-output", "."}, 1, "", ".:1:1: error: cannot be read: "},
      {"standard input", {"--expected-output", "-"}, 2, "",
       "race_lint: --expected-output takes one race file"},
      {"two files", {"--expected-output", "ends.txt", "endless.txt"}, 2, "",
       "race_lint: --expected-output takes one race file"},
      {"with --json", {"--expected-output", "--json", "ends.txt"}, 2, "", "race_lint: --json"},
      {"--through-unit alone", {"--through-unit", "3", "ends.txt"}, 2, "",
       "race_lint: --through-unit requires --expected-output"},
      {"a negative unit", {"--expected-output", "--through-unit", "-1", "ends.txt"}, 2, "",
       "race_lint: --through-unit: "},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {"race_lint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::RunOptions options;
    options.working_directory = scratch.path();
    const testing_support::RunResult r = testing_support::run_program(RACE_LINT_PATH, argv, options);
    EXPECT_TRUE(r.exited) << c.label;
    EXPECT_EQ(r.exit_status, c.status) << c.label << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.label << "\n" << r.err;
  }
}

}  // namespace
