// race_lint: exact diagnostics for every error kind, warning and note, the same acceptance as
// the reader on generated and mutated files, races that never end and near misses that do, the
// bundled examples, and the command line. The exact outcome itself is held against the
// sequential model in outcome_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tools/race_lint/lint.hpp"
#include "tests/race/race_file_generator.hpp"
#include "tests/race/race_model.hpp"
#include "tests/race/reader_difference.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;

// Joins the lines of all diagnostics in the order lint_bytes gives them. gcc_line ends each line
// with its own newline, so none is added here, and a file without diagnostics gives an empty
// string.
std::string gcc_lines(const std::string& bytes) {
  const race_lint::FileLint lint = race_lint::lint_bytes("x.txt", bytes);
  std::string lines;
  for (const race_lint::Diagnostic& d : lint.diagnostics)
    lines += race_lint::gcc_line("x.txt", d, false);
  return lines;
}

// One row of the table below. The label also becomes the test's name, so it must be unique and
// hold only letters, digits and underscores, as googletest requires. `diagnostics` is the complete
// expected text, empty for a file that draws none.
struct LintCase {
  const char* label;
  std::string bytes;
  std::string diagnostics;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LintCase. It makes a failing case show its label instead of a dump of the struct's bytes.
void PrintTo(const LintCase& c, std::ostream* out) {
  *out << c.label;
}

class Diagnostics : public ::testing::TestWithParam<LintCase> {};

TEST_P(Diagnostics, Exact) {
  // The whole text is compared, so an extra, missing or reordered diagnostic fails as surely as a
  // wrong column.
  EXPECT_EQ(gcc_lines(GetParam().bytes), GetParam().diagnostics);
}

// Lines and columns count from 1, and units from 0. In "expects_the_loser" the turtle gains 3 a
// unit and needs 20 moves for 60, so it wins at unit 19. In "long_race" units 0 to 1999999 run
// with a printing delay of 7, and the multiples of 7 among them number 285715. In
// "never_ends_after_records" the turtle stands at -3 after units 0 to 2, and the record of unit 2
// adds 7: hence "at 4" from unit 3 on.
INSTANTIATE_TEST_SUITE_P(
    Lint, Diagnostics,
    ::testing::Values(
        LintCase{"comma", "1,3,9,4,2,60,0 T",
                 "x.txt:1:2: error: the turtle's speed: found ',' where a number must start\n"},
        LintCase{"out_of_range", "1 3 9999999999 4 2 60 0 T",
                 "x.txt:1:5: error: the hare's speed: 9999999999 is outside the 32-bit range\n"},
        LintCase{"ends_before_record", "1 3 9 4 2 60 7\nT 1 1\nT 2 2\nT 3 3\n",
                 "x.txt:5:1: error: record 4's letter: the file ends before record 4 of 7\n"},
        LintCase{"ends_inside_record", "1 3 9 4 2 60 1\nT 5",
                 "x.txt:2:4: error: record 1's distance: the file ends inside record 1 of 1\n"},
        LintCase{"negative_count", "1 3 9 4 2 60 -2 T",
                 "x.txt:1:14: error: the count of records: a negative count of records (-2)\n"},
        LintCase{"missing_distance", "1 3 9 4 2 60 1\nT 5\nT\n",
                 "x.txt:3:1: error: record 1's distance: found 'T' where a number must start\n"},
        LintCase{"sign_alone", "1 3 9 4 2 + 1 0 T",
                 "x.txt:1:11: error: the finish distance: found '+' with no digit after it\n"},
        LintCase{"empty", "",
                 "x.txt:1:1: error: the printing delay: the file ends where it must stand\n"},
        LintCase{"missing_winner", "1 3 9 4 2 60 0\n",
                 "x.txt:2:1: error: the expected winner: the file ends where it must stand\n"},
        LintCase{"comment", "1 # delay\n3 9 4 2 60 0 T",
                 "x.txt:1:3: error: the turtle's speed: found '#' where a number must start\n"},
        LintCase{"high_byte", "1 \x80 9 4 2 60 0 T",
                 "x.txt:1:3: error: the turtle's speed: found byte 0x80 where a number must "
                 "start\n"},
        LintCase{"clean", "1\n3\n9\n4\n2\n60\n1\nT 5 10\nT\n", ""},
        LintCase{"dead_records", "1 3 9 4 2 60 3\nT 5 1\nH 5 2\nT 9 3\nT\n",
                 "x.txt:3:3: warning: record 2's time: 5 is not above record 1's time (5): it "
                 "never applies, and neither does record 3\n"},
        LintCase{"negative_time", "1 3 9 4 2 60 2\nT 2 1\nT -4 1\nT\n",
                 "x.txt:3:3: warning: record 2's time: a negative time (-4): units start at 0, "
                 "so it never applies\n"},
        LintCase{"surplus_record", "1 3 9 4 2 60 0\nT 5 10\nT\n",
                 "x.txt:2:1: warning: the expected winner: the count of records is 0 but another "
                 "record follows: its letter 'T' is taken as the expected winner\n"},
        LintCase{"winner_neither", "1 3 9 4 2 60 0 X",
                 "x.txt:1:16: warning: the expected winner: 'X' is neither T nor H, so the verdict "
                 "can never be \"Correct output.\"\n"},
        LintCase{"text_after_winner", "1 3 9 4 2 60 0\nT\nextra\n",
                 "x.txt:3:1: warning: text after the expected winner is never read\n"},
        LintCase{"never_ends", "1 0 0 0 1 10 0 T",
                 "x.txt:1:11: warning: the finish distance: the race never ends: from unit 0 on, "
                 "the turtle (at 0, speed 0) and the hare (at 0, speed 0) stay below 10\n"},
        LintCase{"never_ends_after_records", "1 -1 5 3 0 10 1\nT 2 7\nT\n",
                 "x.txt:1:12: warning: the finish distance: the race never ends: from unit 3 on, "
                 "the turtle (at 4, speed -1) and the hare (at 0, never running again) stay "
                 "below 10\n"},
        LintCase{"expects_the_loser", "1 3 9 4 2 60 0\nH\n",
                 "x.txt:2:1: warning: the expected winner: the file expects H; the turtle wins at "
                 "unit 19, so race_sim will print Wrong output.\n"},
        LintCase{"expects_the_loser_before_unit_0", "1 3 9 4 2 -5 0 H",
                 "x.txt:1:16: warning: the expected winner: the file expects H; the turtle wins "
                 "before unit 0, so race_sim will print Wrong output.\n"},
        LintCase{"long_race", "7 1 0 0 0 2000000 0 T",
                 "x.txt:1:11: note: the finish distance: the race runs for 2000000 units and "
                 "prints 285715 progress lines\n"},
        LintCase{"long_race_expecting_the_loser", "1 0 1 2147483647 1 2147483647 0 T",
                 "x.txt:1:20: note: the finish distance: the race runs for 4611686014132420609 "
                 "units and prints 4611686014132420609 progress lines\n"
                 "x.txt:1:33: warning: the expected winner: the file expects T; the hare wins at "
                 "unit 4611686014132420608, so race_sim will print Wrong output.\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// Refused exactly where the reader refuses, on every generated and mutated file.
TEST(RaceLint, RefusesExactlyWhatTheReaderRefuses) {
  // The seed is fixed, so a failure comes back on the next run with the same file.
  race_model::RaceFileGenerator generator{std::mt19937(23)};
  for (int i = 0; i < 20000; ++i) {
    // Even rounds take a generated file as it is and odd rounds a mutated one, so acceptance and
    // refusal are both put to the test.
    const std::string bytes = i % 2 == 0 ? generator.file() : generator.mutate(generator.file());
    const race_model::FileContents read = race_model::project_read(bytes);
    const race_lint::FileLint lint = race_lint::lint_bytes("x.txt", bytes);
    // The reader can fail in two places, the parameters with their records or the winner's letter;
    // an error from the lint must mean that at least one of them failed, and no error that both
    // were read.
    ASSERT_EQ(lint.has_error(), !(read.config_ok && read.letter_ok))
        << ::testing::PrintToString(bytes);
    // A refused file carries a single error, the place where reading stopped. Warnings and notes
    // are left out of this count.
    ASSERT_LE(std::count_if(lint.diagnostics.begin(), lint.diagnostics.end(),
                            [](const auto& d) { return d.severity == race_lint::Severity::error; }),
              1);
  }
}

// True is proof that the race ends; false says only that it was still running after `units` units.
// The tests below therefore pair it with the lint's own verdict.
bool model_ends(const std::string& bytes, int64_t units) {
  return race_model::run_race(race_model::reference_read(bytes), units).ended;
}

// Races that cannot end, of each kind the rule proves, and races close to them that end.
TEST(NeverEnding, ProvenKindsAreFlaggedAndNearMissesAreNot) {
  // The last two turn on the records. In the fourth, 4 + 5 leaves the turtle one short of 10. In
  // the fifth, the hare's +40 would end the race, but its time 1 is not above the time 1 of the
  // record before it, so it is passed over.
  const std::vector<std::string> endless = {
      "1 0 0 0 1 10 0 T",                   // nobody moves
      "1 0 5 3 0 10 0 T",                   // the hare never runs: threshold 0, rest 3
      "1 -1 -2 0 1 10 0 T",                 // both move backwards
      "1 0 0 0 1 10 2\nT 1 4\nT 2 5\nT\n",  // the records bring the turtle to 9 of 10
      "1 0 0 0 1 10 2\nT 1 4\nH 1 40\nT\n"  // the second record never applies
  };
  for (const std::string& bytes : endless) {
    EXPECT_TRUE(race_lint::lint_bytes("x.txt", bytes).summary.never_ends) << bytes;
    // The model cannot prove endlessness, but a race wrongly flagged that ends within 100000 units
    // is caught here.
    EXPECT_FALSE(model_ends(bytes, 100000)) << bytes;
  }
  // Each of these differs by one number from a race in the list above, so a rule that is slightly
  // too broad flags one of them. In the fourth, 4 + 6 is exactly 10: reaching the finish is
  // enough, it need not be passed.
  const std::vector<std::string> ending = {
      "1 1 0 0 1 10 0 T",                   // the turtle moves
      "1 0 5 3 1 10 0 H",                   // the hare runs: threshold 1
      "1 0 5 0 0 10 0 H",                   // the hare runs: rest length 0
      "1 0 0 0 1 10 2\nT 1 4\nT 2 6\nT\n",  // the records bring the turtle to 10
      "1 0 0 0 1 0 0 T"                     // the finish at 0 ends it at once
  };
  for (const std::string& bytes : ending) {
    EXPECT_FALSE(race_lint::lint_bytes("x.txt", bytes).summary.never_ends) << bytes;
    // Shows that the example really ends, so that the expectation above does not rest on the
    // lint's word alone.
    EXPECT_TRUE(model_ends(bytes, 100000)) << bytes;
  }
}

// Adding an example to races/ that draws a diagnostic means adding its entry here, keyed by the
// file name without its extension. Each string is only the start of a diagnostic, but the number
// of diagnostics and their order must match exactly.
TEST(BundledExamples, LintAsDescribed) {
  const std::string races = std::string(SOURCE_DIR) + "/races/";
  // The diagnostics each example carries; every other example is clean.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"comment_after_count_becomes_letter",
       {"7:3: warning: the expected winner: '#' is neither T nor H",
        "7:5: warning: text after the expected winner is never read"}},
      {"comment_after_number", {"1:3: error: the turtle's speed: found '#'"}},
      {"count_far_larger_than_file",
       {"10:1: error: record 2's time: the file ends inside record 2"}},
      {"count_larger_than_records",
       {"10:1: error: record 2's time: the file ends inside record 2 of 2"}},
      {"empty", {"1:1: error: the printing delay: the file ends"}},
      {"high_bytes_as_letters",
       {"9:1: warning: the expected winner: byte 0xFF is neither T nor H"}},
      {"missing_winner", {"9:1: error: the expected winner: the file ends"}},
      {"negative_count", {"7:1: error: the count of records: a negative count of records (-1)"}},
      {"negative_record_time_never_applies",
       {"8:3: warning: record 1's time: a negative time (-1)",
        "10:1: warning: the expected winner: the file expects H; the turtle wins at unit 5"}},
      {"finish_negative_hare_expected",
       {"8:1: warning: the expected winner: the file expects H; the turtle wins before unit 0"}},
      {"number_above_int32",
       {"3:1: error: the hare's speed: 2147483648 is outside the 32-bit range"}},
      {"number_below_int32",
       {"8:3: error: record 1's time: -2147483649 is outside the 32-bit range"}},
      {"record_missing_distance", {"8:5: error: record 1's distance: found 'x'"}},
      {"reposition_order_rules",
       {"10:3: warning: record 3's time: 2 is not above record 2's time (2)"}},
      {"sign_without_digits",
       {"6:1: error: the finish distance: found '-' with no digit after it"}},
      {"surplus_records",
       {"9:1: warning: the expected winner: the count of records is 1 but another record follows: "
        "its letter 'H'",
        "9:1: warning: the expected winner: the file expects H; the turtle wins at unit 1"}},
      {"wide_parameters", {"8:3: warning: record 1's time: a negative time (-123456789)"}},
      {"winner_word", {"8:2: warning: text after the expected winner is never read"}},
      {"wrong_expectation_lower_case",
       {"8:1: warning: the expected winner: 't' is neither T nor H"}}};
  // The directory is walked in no particular order, so each example is judged on its own.
  for (const auto& entry : std::filesystem::directory_iterator(races)) {
    // The recorded .out files stand beside the examples and are skipped here.
    if (entry.path().extension() != ".txt") continue;
    const std::string name = entry.path().stem().string();
    // Goes through lint_file, which takes a path, where the tests above hand over bytes already in
    // memory.
    const race_lint::FileLint lint = race_lint::lint_file(entry.path().string());
    const auto found = expected.find(name);
    // A name that is not in the map must give no diagnostics at all, so a new false warning on any
    // other example fails below.
    const std::vector<std::string> wanted =
        found == expected.end() ? std::vector<std::string>{} : found->second;
    // This has to stop the test when the counts differ, because the loop below indexes both lists
    // by the same i.
    ASSERT_EQ(lint.diagnostics.size(), wanted.size()) << name;
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // With an empty path the line starts with the colon that would follow the path; substr(1)
      // drops it and leaves "7:3: warning: ...", the form used in the map.
      const std::string line = race_lint::gcc_line("", lint.diagnostics[i], false).substr(1);
      EXPECT_EQ(line.substr(0, wanted[i].size()), wanted[i]) << name;
    }
    // A refused example is refused by race_sim too (its .out ends with the refusal).
    const std::string out = read_file(races + name + ".out");
    // The refusal is 24 bytes long with its newline. The size is tested first because size() - 24
    // would wrap around for a shorter output and make substr throw.
    EXPECT_EQ(lint.has_error(),
              out.size() >= 24 && out.substr(out.size() - 24) == "wrong input file format\n")
        << name;
    // An endless example could not have a finished .out to be compared with.
    EXPECT_FALSE(lint.summary.never_ends) << name;
  }
}

TEST(RaceLintCommand, ExitStatusesSummaryAndJson) {
  const testing_support::ScratchDir scratch("ptk_race_lint");
  const std::string clean = scratch.file("clean.txt");
  const std::string warned = scratch.file("warned.txt");
  const std::string broken = scratch.file("broken.txt");
  // This race ends at unit 16: the turtle has made 17 moves of 3 and the record has added 10, so
  // it stands at 61, while after unit 15 it was at 58. The stream is a temporary that closes at
  // the end of the statement, so the bytes are written out before the command runs.
  std::ofstream(clean) << "1\n3\n9\n4\n2\n60\n1\nT 5 10\nT\n";
  std::ofstream(warned) << "1 3 9 4 2 60 0 X\n";
  std::ofstream(broken) << "1,3\n";
  const std::string long_race = scratch.file("long.txt");
  const std::string endless = scratch.file("endless.txt");
  std::ofstream(long_race) << "7 1 0 0 0 2000000 0 T";
  std::ofstream(endless) << "1 0 0 0 1 10 0 T";
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Status 0 allows warnings and notes, 1 means an error in at least one file, and 2 a command
  // line that cannot be carried out: no path, an unknown option, a missing file. --werror raises
  // warnings to status 1 but not notes, which is why the long race still gives 0 and the endless
  // one 1.
  for (const Case& c : std::vector<Case>{{{clean}, 0},
                                         {{warned}, 0},
                                         {{"--werror", warned}, 1},
                                         {{"--werror", clean}, 0},
                                         {{"--werror", long_race}, 0},
                                         {{"--werror", endless}, 1},
                                         {{clean, broken}, 1},
                                         {{scratch.file("missing.txt")}, 2},
                                         {{}, 2},
                                         {{"--bogus", clean}, 2}}) {
    // The program's own name goes first, since run_program is given the complete argv.
    std::vector<std::string> argv = {"race_lint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(RACE_LINT_PATH, argv);
    EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
  }
  const RunResult summary = run_program(RACE_LINT_PATH, {"race_lint", clean});
  // Without options a clean file still gets its summary, so an empty output is not the sign of a
  // clean file here; it is under --quiet, checked next.
  EXPECT_EQ(summary.out,
            clean +
                "\n  parameters: printing delay 1, turtle speed 3, hare speed 9, hare rest "
                "length 4, hare-turtle distance 2, finish 60\n"
                "  records: 1 declared, 1 can apply: record 1 (T +10) in unit 5\n"
                "  expected winner: T\n");
  EXPECT_EQ(run_program(RACE_LINT_PATH, {"race_lint", "--quiet", clean}).out, "");
  // The two options work together: -q drops the summary of parameters and --verbose adds one line
  // on how each race ends. The endless file's line follows its warning, so each file's output
  // stays together.
  EXPECT_EQ(run_program(RACE_LINT_PATH, {"race_lint", "-q", "--verbose", clean, endless}).out,
            clean + ": ends at unit 16: the turtle wins (T 61, H 36)\n" + endless +
                ":1:11: warning: the finish distance: the race never ends: from unit 0 on, the "
                "turtle (at 0, speed 0) and the hare (at 0, speed 0) stay below 10\n" +
                endless + ": never ends\n");
  // The array holds one element per file, in the order of the command line.
  const auto outcomes = nlohmann::json::parse(
      run_program(RACE_LINT_PATH, {"race_lint", "--json", clean, endless, long_race}).out);
  // The whole object is compared, so an added key fails too. Units 0 to 16 with a printing delay
  // of 1 make the 17 progress lines.
  EXPECT_EQ(outcomes[0]["outcome"],
            nlohmann::json::parse(R"({"ends": true, "last_unit": 16, "winner": "T", "turtle": 61,
                                      "hare": 36, "progress_lines": 17})"));
  // An endless race has no last unit, winner or positions, and those keys must be absent rather
  // than null or zero.
  EXPECT_EQ(outcomes[1]["outcome"], nlohmann::json::parse(R"({"ends": false})"));
  EXPECT_EQ(outcomes[2]["diagnostics"][0]["severity"], "note");
  EXPECT_EQ(outcomes[2]["outcome"]["progress_lines"], 285715);
  const RunResult json = run_program(RACE_LINT_PATH, {"race_lint", "--json", warned, broken});
  const auto parsed = nlohmann::json::parse(json.out);
  // Stops the test before parsed[1] is used: indexing a const JSON array past its end is undefined
  // behaviour in this library.
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0]["diagnostics"][0]["severity"], "warning");
  EXPECT_EQ(parsed[0]["diagnostics"][0]["line"], 1);
  EXPECT_EQ(parsed[0]["diagnostics"][0]["column"], 16);
  EXPECT_EQ(parsed[0]["diagnostics"][0]["item"], "the expected winner");
  EXPECT_EQ(parsed[1]["diagnostics"][0]["severity"], "error");
  EXPECT_EQ(parsed[1]["diagnostics"][0]["message"], "found ',' where a number must start");
  // `read` tells a script that the file was refused, without a search through its diagnostics.
  EXPECT_FALSE(parsed[1]["read"]);
}

// What a command line names: directories as race_check takes them, "-" as standard input, and
// paths that are missing or are not regular files, each with its reason.
TEST(RaceLintCommand, PathsOfEveryKind) {
  const testing_support::ScratchDir scratch("ptk_race_lint");
  const std::string dir = scratch.file("suite");
  std::filesystem::create_directories(dir + "/deeper");
  std::filesystem::create_directories(scratch.file("empty"));
  std::ofstream(dir + "/b.txt") << "1 3 9 4 2 60 0 T";
  std::ofstream(dir + "/a.txt") << "1,3";
  // Read as a race this would be an error at its first byte, so its absence from the expected
  // output shows that a directory yields only its race files.
  std::ofstream(dir + "/notes.md") << "not a race";
  // One level down, so it turns up only in the case with -r.
  std::ofstream(dir + "/deeper/c.txt") << "1 3 9 4 2 60 0 X";
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here. The
  // command has to notice the kind of file instead of waiting on it. The name ends in .txt so that
  // the extension cannot be the reason for the refusal.
  ASSERT_EQ(mkfifo(scratch.file("fifo.txt").c_str(), 0600), 0);
  RunOptions in_scratch;
  // Running inside the scratch directory lets the cases use relative paths, so the expected
  // messages do not depend on where that directory lies.
  in_scratch.working_directory = scratch.path();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  // A path that exists but is not a regular file is a diagnostic on standard output with status 1.
  // A missing path, or a directory without race files, is a fault of the command line: standard
  // output stays empty, the reason goes to standard error, and the status is 2.
  for (const Case& c : std::vector<Case>{
           {{"-q", "suite"},
            1,
            "suite/a.txt:1:2: error: the turtle's speed: found ',' where a number must start\n",
            ""},
           {{"-q", "-r", "suite"},
            1,
            "suite/a.txt:1:2: error: the turtle's speed: found ',' where a number must start\n"
            "suite/deeper/c.txt:1:16: warning: the expected winner: 'X' is neither T nor H, so "
            "the verdict can never be \"Correct output.\"\n",
            ""},
           {{"-q", "fifo.txt"},
            1,
            "fifo.txt:1:1: error: cannot be read: not a regular file\n",
            ""},
           {{"-q", "missing.txt"},
            2,
            "",
            "race_lint: missing.txt: No such file or directory (see race_lint --help)\n"},
           {{"-q", "empty"}, 2, "", "race_lint: no race files to check (see race_lint --help)\n"}}) {
    std::vector<std::string> argv = {"race_lint"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(RACE_LINT_PATH, argv, in_scratch);
    EXPECT_EQ(r.exit_status, c.status) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  // Standard input, as compilers read it.
  const RunResult piped = run_program(
      "/bin/sh", {"sh", "-c", std::string(RACE_LINT_PATH) + " -q - < suite/b.txt; echo $?"},
      in_scratch);
  // The shell's echo prints the exit status. As -q is silent on a clean race, that "0" is all
  // there may be.
  EXPECT_EQ(piped.out, "0\n");
  const RunResult broken = run_program(
      "/bin/sh", {"sh", "-c", std::string(RACE_LINT_PATH) + " - < suite/a.txt"}, in_scratch);
  // Standard input has no path, so the diagnostics name it <stdin>. The 14 characters reach to the
  // first letter of "error", enough to hold the name, line and column.
  EXPECT_EQ(broken.out.substr(0, 14), "<stdin>:1:2: e") << broken.out;
}

// A full disk or a closed pipe is exit status 4, with the reason.
TEST(RaceLintCommand, LostOutputIsStatusFour) {
  // Each write to /dev/full fails with "No space left on device". With buffered output the failure
  // may show only at the final flush, so the command has to check that as well.
  const RunResult full = run_program(
      "/bin/sh", {"sh", "-c", std::string(RACE_LINT_PATH) + " " + SOURCE_DIR + "/races > /dev/full"});
  // Some of the bundled files are refused, which alone would give status 1; lost output takes
  // precedence over it.
  EXPECT_EQ(full.exit_status, 4) << full.err;
  EXPECT_EQ(full.err, "race_lint: cannot write the output: No space left on device\n");
}

// CPU time of the calling thread only, so time spent waiting while other processes run is not
// counted. The value has no meaningful zero here; only differences between two calls are used.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Linting takes time linear in the records: eight times the records, not far from eight times
// the work (a lookup per record that walks the records would be sixty-four times).
TEST(RaceLint, WorkGrowsLinearlyWithTheRecords) {
  // The times run 0, 0, 2, 0, 4 and so on. The second is already not above the first, so from
  // there on no record applies, and the lint has to deal with a long tail of dead records.
  const auto file = [](int records) {
    std::string text = "1 3 9 4 2 2000000000 " + std::to_string(records) + "\n";
    for (int k = 0; k < records; ++k) text += "T " + std::to_string(k % 2 == 0 ? k : 0) + " 1\n";
    return text + "T\n";
  };
  // Both texts are built before any timing starts, so their construction is not part of the cost.
  const std::string small = file(20000);
  const std::string large = file(160000);
  const auto cost = [](const std::string& bytes) {
    double best = 1e9;
    // The lowest of three attempts is kept, because interruptions and cold caches only ever add
    // time.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const double start = thread_cpu_seconds();
      const race_lint::FileLint lint = race_lint::lint_bytes("x.txt", bytes);
      best = std::min(best, thread_cpu_seconds() - start);
      // An error would end the reading early and make the measured time meaningless.
      EXPECT_FALSE(lint.has_error());
    }
    return best;
  };
  const double ratio = cost(large) / cost(small);
  RecordProperty("ratio", std::to_string(ratio));
  // Linear work gives a ratio near 8 and quadratic work one near 64. The limit of 24 leaves room
  // for three times the ideal, against noise and cache effects, and still catches the quadratic
  // case.
  EXPECT_LT(ratio, 24) << "8 times the records cost " << ratio << " times the work";
}

}  // namespace
