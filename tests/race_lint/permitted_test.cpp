// The permitted outputs of a race, held to the independent sequential model: every choice the
// rules leave a race_sim (where the record falls in a unit, when the Report samples, which of a
// unit's lines comes first), fixed for a whole race or made afresh in each unit, prints an
// output that is permitted, on every bundled race file and on random races. A table of faults
// is each refused at its own line, with the permitted line nearest to it. A race whose winner
// rests on the Randomizer's order ends both ways. The pattern race_lint prints is held to golden
// files.
#include "tools/race_lint/permitted.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/race/race_model.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/race_lint/expected_output.hpp"

namespace {

using testing_support::read_file;

// The model's output for `bytes` under `choices`, and whether the race ended within `units`.
race_model::Expected model_output(const std::string& bytes, race_model::Choices choices,
                                  int64_t units = 20000) {
  return race_model::expected_output("race.txt", bytes, units, choices);
}

race_lint::PermittedMatch match(const std::string& bytes, const std::string& output, bool cut) {
  return race_lint::match_permitted("race.txt", race_lint::lint_bytes("race.txt", bytes), output,
                                    cut);
}

std::string shown(const race_lint::PermittedMatch& m) {
  return "line " + std::to_string(m.line) + ": " + (m.seen ? "\"" + *m.seen + "\"" : "(end)") +
         ", nearest \"" + m.nearest + "\"";
}

// Every fixed choice, and a few that change from unit to unit.
std::vector<race_model::Choices> every_choice() {
  std::vector<race_model::Choices> all;
  for (int position = 0; position < 3; ++position) {
    for (int sample = 0; sample < 4; ++sample) {
      for (bool first : {false, true}) all.push_back({position, sample, first, 0});
    }
  }
  for (uint32_t seed = 1; seed <= 6; ++seed) all.push_back({0, 3, false, seed});
  return all;
}

void expect_permitted(const std::string& bytes, const std::string& name, int64_t units) {
  for (const race_model::Choices& c : every_choice()) {
    const race_model::Expected out = model_output(bytes, c, units);
    const race_lint::PermittedMatch m = match(bytes, out.out, !out.ended);
    ASSERT_TRUE(m.followed) << name;
    EXPECT_TRUE(m.permitted) << name << " with the record at " << c.record_position
                             << ", sampled after " << c.sample_after << ", report first "
                             << c.report_first << ", seed " << c.seed << ": " << shown(m);
  }
}

TEST(Permitted, EveryChoiceOnEveryBundledRace) {
  int files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/races")) {
    if (entry.path().extension() != ".txt") continue;
    expect_permitted(read_file(entry.path().string()), entry.path().filename().string(), 20000);
    ++files;
  }
  EXPECT_GT(files, 40);
}

std::string random_race(std::mt19937& rng) {
  const auto pick = [&](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(rng);
  };
  std::string text;
  for (int value :
       {pick(-3, 4), pick(-1, 5), pick(-1, 9), pick(-2, 4), pick(-3, 4), pick(-3, 40)}) {
    text += std::to_string(value) + " ";
  }
  const int count = pick(0, 5);
  text += std::to_string(count) + "\n";
  int time = pick(-1, 2);
  for (int k = 0; k < count; ++k) {
    text += std::string(1, "TTHx"[pick(0, 3)]) + " " + std::to_string(time) + " " +
            std::to_string(pick(-9, 12)) + "\n";
    time += pick(0, 4);
  }
  return text + "TH"[pick(0, 1)] + "\n";
}

TEST(Permitted, EveryChoiceOnRandomRaces) {
  std::mt19937 rng(2027);
  for (int i = 0; i < 400; ++i) {
    const std::string bytes = random_race(rng);
    expect_permitted(bytes, bytes, 300);
  }
}

// The kit's output for the customary race, with one fault each.
struct Fault {
  const char* name;
  std::string from;  // replaced in the kit's output by `to`
  std::string to;
  std::size_t line;
  std::optional<std::string> seen;
  std::string nearest;
  bool cut = false;
};

constexpr const char* kCustomary = "1\n3\n9\n4\n2\n60\n1\nT 5 10\nT\n";
const std::string kTurtle = "turtle waiting for loop ";
const std::string kEnds = "+---------- Race Ends ---------+";

std::string progress(int hare, int turtle, int unit) {
  return "Hare distance " + std::to_string(hare) + " and turtle distance " +
         std::to_string(turtle) + " at time unit " + std::to_string(unit);
}

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, AreRefusedAtTheirLine) {
  const Fault& f = GetParam();
  std::string out = model_output(kCustomary, {}).out;
  const std::size_t at = f.from.empty() ? out.size() : out.find(f.from);
  ASSERT_NE(at, std::string::npos) << f.from;
  out.replace(at, f.from.size(), f.to);
  const race_lint::PermittedMatch m = match(kCustomary, out, f.cut);
  ASSERT_TRUE(m.followed);
  EXPECT_FALSE(m.permitted);
  EXPECT_EQ(m.line, f.line) << shown(m);
  EXPECT_EQ(m.seen, f.seen) << shown(m);
  EXPECT_EQ(m.nearest, f.nearest) << shown(m);
}

// The header is lines 1-16; unit U's turtle line is line 17 + 2U, its progress line 18 + 2U.
INSTANTIATE_TEST_SUITE_P(
    Permitted, Faults,
    ::testing::Values(
        Fault{"LostHareMove", progress(18, 31, 6) + "\n", progress(9, 31, 6) + "\n", 30,
              progress(9, 31, 6), progress(18, 31, 6)},
        // The hare as the unit began, the turtle as it ended: no one moment shows both.
        Fault{"DistancesFromTwoMoments", progress(18, 28, 5), progress(9, 28, 5), 28,
              progress(9, 28, 5), progress(9, 25, 5)},
        // Each later unit then takes the next one's turtle line: the last unit lacks one.
        Fault{"MissingTurtleLine", kTurtle + "\n" + progress(9, 9, 2), progress(9, 9, 2), 50, kEnds,
              kTurtle},
        Fault{"TwoTurtleLines", kTurtle + "\n" + progress(9, 9, 2),
              kTurtle + "\n" + kTurtle + "\n" + progress(9, 9, 2), 22, kTurtle, progress(9, 9, 2)},
        Fault{"WrongUnitNumber", progress(9, 12, 3), progress(9, 12, 4), 24, progress(9, 12, 4),
              progress(9, 12, 3)},
        Fault{"RunsPastTheEnd", kEnds, kTurtle + "\n" + kEnds, 51, kTurtle, kEnds},
        Fault{"WrongVerdict", "Correct output.", "Wrong output.", 52, "Wrong output.",
              "Correct output."},
        Fault{"LineAfterTheVerdict", "", "done\n", 53, "done", ""},
        Fault{"NoNewlineAtTheEnd", "Correct output.\n", "Correct output.", 52, "Correct output.",
              "Correct output."},
        Fault{"EndsEarly",
              kTurtle + "\n" + progress(36, 61, 16) + "\n" + kEnds + "\nCorrect output.\n", "", 49,
              std::nullopt, kTurtle},
        Fault{"HeaderChanged", "Total distance  :      60", "Total distance  :      61", 8,
              "| Total distance  :      61    |", "| Total distance  :      60    |"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run that was stopped may end anywhere, inside a line too, but not after a wrong byte.
TEST(Permitted, ACutRunIsHeldToWhatItPrinted) {
  const std::string whole = model_output(kCustomary, {}).out;
  const std::size_t inside = whole.find(progress(18, 28, 6)) + 10;
  EXPECT_TRUE(match(kCustomary, whole.substr(0, inside), true).permitted);
  EXPECT_FALSE(match(kCustomary, whole.substr(0, inside), false).permitted);
  std::string wrong = whole.substr(0, inside);
  wrong.back() = 'x';
  EXPECT_FALSE(match(kCustomary, wrong, true).permitted);
}

// The record moves the turtle in unit 0, where the hare decides: seen first, the gap is -5 and
// the hare runs (and wins at once); seen after the Hare's step, the gap is 0 and the hare rests
// while the turtle wins in unit 4. Both are correct, and the file expects the hare.
constexpr const char* kBranching = "1\n1\n10\n100\n0\n10\n1\nT 0 5\nH\n";

TEST(Permitted, ARaceWhoseWinnerRestsOnTheOrderEndsBothWays) {
  const race_lint::FileLint lint = race_lint::lint_bytes("race.txt", kBranching);
  const race_lint::PermittedEnds ends =
      race_lint::permitted_ends(race_lint::race_rules(lint.summary), 0);
  EXPECT_TRUE(ends.turtle_may_win && ends.hare_may_win);
  EXPECT_EQ(ends.first_last_unit, 0);
  EXPECT_EQ(ends.latest_last_unit, 4);
  EXPECT_FALSE(ends.may_never_end);
  const race_model::Expected kit = model_output(kBranching, {});
  const race_model::Expected late = model_output(kBranching, {1, 3, false, 0});
  EXPECT_NE(kit.out.find("Correct output."), std::string::npos);
  EXPECT_NE(late.out.find("You output was T."), std::string::npos);
  EXPECT_TRUE(match(kBranching, kit.out, false).permitted);
  EXPECT_TRUE(match(kBranching, late.out, false).permitted);
}

// What a file rests on that the rules leave open, and the kit's choice.
TEST(Permitted, OpenChoicesOfTheBundledEdges) {
  const struct {
    const char* file;
    std::string what;
  } rows[] = {
      {"number_above_int32.txt", "a number outside the 32-bit range"},
      {"negative_count.txt", "a negative count of records"},
      {"printing_delay_zero.txt", "a printing delay of 0"},
      {"saturating_distances.txt", "a distance past the 32-bit limits"},
      {"gap_beyond_32_bits.txt", "the hare's gap beyond the 32-bit range"},
  };
  for (const auto& row : rows) {
    const race_lint::FileLint lint =
        race_lint::lint_file(std::string(SOURCE_DIR) + "/races/" + row.file);
    const std::vector<race_lint::OpenChoice> open = race_lint::open_choices(lint, 1000);
    ASSERT_FALSE(open.empty()) << row.file;
    EXPECT_EQ(open.front().what, row.what) << row.file;
  }
  const race_lint::FileLint plain =
      race_lint::lint_file(std::string(SOURCE_DIR) + "/races/customary_layout.txt");
  EXPECT_TRUE(race_lint::open_choices(plain, 1000).empty());
}

// race_lint --permitted, byte for byte.
TEST(Permitted, ThePatternIsTheGoldenOne) {
  const testing_support::ScratchDir scratch("ptk_permitted");
  const struct {
    const char* name;
    const char* bytes;
  } files[] = {{"customary.txt", kCustomary}, {"branching.txt", kBranching}};
  for (const auto& file : files) {
    std::ofstream(scratch.file(file.name), std::ios::binary) << file.bytes;
    testing_support::RunOptions options;
    options.working_directory = scratch.path();
    const testing_support::RunResult r = testing_support::run_program(
        RACE_LINT_PATH, {"race_lint", "--permitted", file.name}, options);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << testing_support::describe(r);
    const std::string golden = std::string(GOLDEN_DIR) + "/permitted_" + file.name;
    EXPECT_EQ(r.out, read_file(golden)) << golden;
  }
}

// race_lint --checks on the bundled races: each file's check, the edges with what is open.
TEST(Permitted, EachBundledFileIsMarkedWithItsCheck) {
  testing_support::RunOptions options;
  options.working_directory = SOURCE_DIR;
  const testing_support::RunResult r =
      testing_support::run_program(RACE_LINT_PATH, {"race_lint", "--checks", "races"}, options);
  ASSERT_TRUE(r.exited && r.exit_status == 0) << testing_support::describe(r);
  EXPECT_EQ(r.out, read_file(std::string(GOLDEN_DIR) + "/race_lint_checks.txt"));
}

// --match on an output given on standard input: the kit's own passes, one cut short passes
// only as cut, and one changed says where.
TEST(Permitted, MatchHoldsOneOutput) {
  const testing_support::ScratchDir scratch("ptk_match");
  std::ofstream(scratch.file("ends.txt"), std::ios::binary) << kCustomary;
  const std::string right = race_lint::expected_output_prefix(
                                "ends.txt", race_lint::lint_bytes("ends.txt", kCustomary), SIZE_MAX)
                                .bytes;
  std::ofstream(scratch.file("right"), std::ios::binary) << right;
  std::ofstream(scratch.file("cut"), std::ios::binary) << right.substr(0, right.size() / 2);
  std::string changed = right;
  changed.replace(changed.find("turtle waiting for loop "), 6, "tortle");
  std::ofstream(scratch.file("changed"), std::ios::binary) << changed;
  const struct {
    std::string command;
    int status;
    std::string out;  // what standard output starts with
  } kCases[] = {
      {"--match ends.txt < right", 0, ""},
      {"--match --cut ends.txt < cut", 0, ""},
      {"--match ends.txt < cut", 1, "line 28: Hare d"},
      {"--match ends.txt < changed", 1,
       "line 17: tortle waiting for loop ; a correct race_sim may print Hare distance 9 and "},
      {"--match --run-path other.txt ends.txt < right", 1,
       "line 1: Entered filename : ends.txt; a correct race_sim may print Entered filename : "
       "other.txt"},
      {"--match ends.txt endless.txt < right", 2, ""},
  };
  for (const auto& c : kCases) {
    testing_support::RunOptions options;
    options.working_directory = scratch.path();
    const testing_support::RunResult r = testing_support::run_program(
        "/bin/sh", {"sh", "-c", std::string("exec \"$0\" ") + c.command, RACE_LINT_PATH}, options);
    EXPECT_TRUE(r.exited) << c.command;
    EXPECT_EQ(r.exit_status, c.status) << c.command << "\n" << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << c.command << "\n" << r.out;
  }
}

// The command's refusals, as --expected-output makes them.
TEST(Permitted, TheCommandSaysWhyNot) {
  const testing_support::ScratchDir scratch("ptk_permitted");
  std::ofstream(scratch.file("ends.txt"), std::ios::binary) << kCustomary;
  std::ofstream(scratch.file("endless.txt"), std::ios::binary) << "1 0 1 1 0 100 0\nT\n";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;  // what standard output starts with
    std::string err;  // what standard error starts with
  } kCases[] = {
      {{"--permitted", "endless.txt"},
       2,
       "",
       "race_lint: endless.txt: a permitted run of the race never ends: --through-unit K"},
      {{"--permitted", "--through-unit", "2", "endless.txt"},
       0,
       "endless.txt: the outputs a correct race_sim may print\nlines 1-15: ",
       ""},
      {{"--permitted", "ends.txt", "endless.txt"}, 2, "", "race_lint: --permitted takes one"},
      {{"--permitted", "-"}, 2, "", "race_lint: --permitted takes one race file"},
      {{"--permitted", "--json", "ends.txt"}, 2, "", "race_lint: --json"},
      {{"--permitted", "--expected-output", "ends.txt"}, 2, "", "race_lint: --"},
      {{"--permitted", "none.txt"}, 1, "", "none.txt:1:1: error: cannot be read: "},
  };
  for (const auto& c : kCases) {
    std::vector<std::string> argv = {"race_lint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing_support::RunOptions options;
    options.working_directory = scratch.path();
    const testing_support::RunResult r =
        testing_support::run_program(RACE_LINT_PATH, argv, options);
    const std::string label = c.args.back();
    EXPECT_TRUE(r.exited) << label;
    EXPECT_EQ(r.exit_status, c.status) << label << "\n" << r.err;
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << label;
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << label << "\n" << r.err;
  }
}

}  // namespace
