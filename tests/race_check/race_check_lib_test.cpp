// race_check's library in-process: judging a run, diffs, how runs agree, tick rounding,
// decimation, chart file names, charts of extreme values, and the JSON result written and read
// back.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tools/race_check/chart.hpp"
#include "tools/race_check/chart_names.hpp"
#include "tools/race_check/checker.hpp"
#include "tools/race_check/child_process.hpp"
#include "tools/race_check/crash_record.hpp"
#include "tools/race_check/expectations.hpp"
#include "tools/race_check/json_result.hpp"
#include "tools/race_check/run_fold.hpp"
#include "tools/race_check/verdict.hpp"
#include "tools/race_lint/expected_output.hpp"

namespace {

using race_check::ChildEnd;
using race_check::ChildResult;
using race_check::CompareMode;
using race_check::Expectation;
using race_check::JudgeSettings;
using race_check::Status;

// The run path r/a.txt is the one the Model test writes its race file under, so the echoed first
// line looks like a real run's. The last line carries the verdict.
const std::string kCorrect = "Entered filename : r/a.txt\nCorrect output.\n";
// A losing verdict takes three lines, and the judge reads both letters from them: this text must
// give "expected H, computed T" in a reason, whatever letter the expectation holds.
const std::string kWrong = "Wrong output.\nExpected output was H.\nYou output was T.\n";

// Builds a run that ended by itself. With the defaults, nothing but the output can make it fail; a
// case that wants an error passes a non-zero status or text for standard error. Fields not set
// here keep ChildResult's own defaults.
ChildResult exited(const std::string& out, const std::string& err = "", int status = 0) {
  ChildResult r;
  r.end = ChildEnd::exited;
  r.exit_status = status;
  r.out = out;
  r.err = err;
  return r;
}

// One row of the Judge table, filled by position, so a field added in the middle shifts each row
// after it. An expected_output of nullopt means there is no a.out to compare with, which is not
// the same as an empty one.
struct JudgeCase {
  // Also becomes the test's name, so GoogleTest needs it to be unique within the table and made of
  // letters, digits and underscores.
  const char* label;
  ChildResult run;
  std::optional<std::string> expected_output;
  CompareMode mode;
  Status status;
  std::string reason;
  bool has_diff;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, which is why it
// must stay in the same namespace as the struct. Without it a failing case would be shown as raw
// bytes.
void PrintTo(const JudgeCase& c, std::ostream* out) {
  *out << c.label;
}

// Builds a run that did not exit normally. The output stays empty, so what is judged is the kind
// of end, with the signal number or spawn error where that end has one.
ChildResult ended(ChildEnd end, int signal = 0, int spawn_error = 0) {
  ChildResult r;
  r.end = end;
  r.signal = signal;
  r.spawn_error = spawn_error;
  return r;
}

// The output is right and the exit status is 0, so the processes left behind are the sole cause of
// the error the case expects.
ChildResult with_leftovers(std::size_t n) {
  ChildResult r = exited(kCorrect);
  r.leftover_processes = n;
  return r;
}

class Judge : public ::testing::TestWithParam<JudgeCase> {};

// All cases share one expectation and differ in the run, the a.out text and the comparison. The
// settings are chosen for the reasons that print them: 2.5 appears in the timeout reason, and 2^20
// bytes appear as 1 MiB.
TEST_P(Judge, StatusAndReason) {
  const JudgeCase& c = GetParam();
  Expectation expectation;
  expectation.output = c.expected_output;
  expectation.output_name = "a.out";
  // Deliberately at odds with kWrong, which says H was expected. The wrong-winner reasons must
  // still say "expected H", which shows that they quote the program's own output and not this
  // field.
  expectation.winner = 'T';
  // Shown in brackets after a refusal, to tell where the file goes wrong. The cases that end in
  // another way must not mention it, and comparing the whole reason checks that too.
  expectation.lint_error = "1:6: the hare's rest length: the file ends where it must stand";
  JudgeSettings settings;
  settings.compare = c.mode;
  settings.timeout_seconds = 2.5;
  settings.max_output_bytes = std::size_t{1} << 20;
  const race_check::Judgement j = race_check::judge(c.run, expectation, settings);
  EXPECT_EQ(j.status, c.status);
  EXPECT_EQ(j.reason, c.reason);
  // Checks that there is a diff, not what it says; the text of diffs is pinned by the UnifiedDiff
  // cases further down.
  EXPECT_EQ(!j.diff.empty(), c.has_diff) << j.diff;
}

// Several rows print the correct output and still expect an error: a non-zero exit status, text on
// standard error and leftover processes each outweigh a right verdict. A refusal is an error by
// itself but a pass when a.out records the same refusal. When a wrong winner also differs from
// a.out, the reason names the winner and the diff is still given.
INSTANTIATE_TEST_SUITE_P(
    Runs, Judge,
    ::testing::Values(
        JudgeCase{"pass", exited(kCorrect), std::nullopt, CompareMode::exact, Status::pass, "",
                  false},
        JudgeCase{"timeout", ended(ChildEnd::timed_out), std::nullopt, CompareMode::exact,
                  Status::timeout, "no end within 2.5 s (--diagnose says why it hangs)", false},
        JudgeCase{"output_limit", ended(ChildEnd::output_limit), std::nullopt, CompareMode::exact,
                  Status::error, "output limit: more than 1 MiB", false},
        JudgeCase{"signal", ended(ChildEnd::signaled, 11), std::nullopt, CompareMode::exact,
                  Status::error,
                  "killed by signal SIGSEGV (11) (no place: nothing can be preloaded into the "
                  "program to record it)",
                  false},
        JudgeCase{"exit_status", exited(kCorrect, "", 3), std::nullopt, CompareMode::exact,
                  Status::error, "exit status 3", false},
        JudgeCase{"stderr_first_line", exited(kCorrect, "oops\nmore\n"), std::nullopt,
                  CompareMode::exact, Status::error, "wrote to standard error: oops", false},
        JudgeCase{"leftovers", with_leftovers(2), std::nullopt, CompareMode::exact, Status::error,
                  "left processes running: 2 still ran after it ended, and were killed", false},
        JudgeCase{"wrong_winner", exited(kWrong), std::nullopt, CompareMode::exact, Status::fail,
                  "wrong winner: expected H, computed T", false},
        JudgeCase{"no_verdict", exited("hello\n"), std::nullopt, CompareMode::exact, Status::fail,
                  "no verdict in the output", false},
        JudgeCase{"refused", exited("wrong input file format\n"), std::nullopt, CompareMode::exact,
                  Status::error,
                  "refused: wrong input file format (1:6: the hare's rest length: the file ends "
                  "where it must stand)",
                  false},
        JudgeCase{"matches_out", exited(kCorrect), kCorrect, CompareMode::exact, Status::pass, "",
                  false},
        JudgeCase{"refusal_expected", exited("wrong input file format\n"),
                  std::string("wrong input file format\n"), CompareMode::exact, Status::pass,
                  "refused as a.out expects", false},
        JudgeCase{"differs", exited(kCorrect), std::string("Correct output.\n"), CompareMode::exact,
                  Status::fail, "output differs from a.out", true},
        JudgeCase{"wrong_against_out", exited(kWrong), kCorrect, CompareMode::exact, Status::fail,
                  "wrong winner: expected H, computed T", true},
        JudgeCase{"sorted_other_order", exited("b\na\nCorrect output.\n"),
                  std::string("a\nb\nCorrect output.\n"), CompareMode::sorted, Status::pass, "",
                  false},
        JudgeCase{"verdict_ignores_out", exited(kCorrect), std::string("x\n"), CompareMode::verdict,
                  Status::pass, "", false}),
    [](const auto& info) { return std::string(info.param.label); });

// Under --diagnose sync_trace's findings follow the program's standard error. A finding that is
// a result (a potential deadlock, a misuse) fails a run whose output is right, without a diff,
// unless it is only to warn; one that explains (a lost wake-up) or a run already failing keep
// their verdict; and the program's own standard error still counts.
struct DiagnoseJudgeCase {
  const char* label;
  // What the run wrote to standard error as one text: the program's own lines, if there are some,
  // and then the findings. The judge has to find where one ends and the other begins.
  std::string err;
  std::string out;
  // Chooses whether a finding that is a result turns a right run into a failure or into a pass
  // whose reason starts with "warning: ".
  race_check::FindingsMode findings;
  Status status;
  std::string reason;
};

void PrintTo(const DiagnoseJudgeCase& c, std::ostream* out) {
  *out << c.label;
}

class DiagnoseJudge : public ::testing::TestWithParam<DiagnoseJudgeCase> {};

// Serves both as a line of standard error and as the expected reason, so it has no newline at its
// end; the cases that put it in standard error add one.
const std::string kInversion =
    "potential deadlock: Turtle#1 took a then b (x.cpp:1, x.cpp:2); Hare#2 took b then a "
    "(x.cpp:3, x.cpp:4)";
const std::string kMisuse = "misuse: Hare#2 unlocked a, held by Turtle#1 at x.cpp:5";

// The output is held to kCorrect in all cases, so with that output the judge has nothing but
// standard error left to object to.
TEST_P(DiagnoseJudge, FindingsThatAreResultsFail) {
  const DiagnoseJudgeCase& c = GetParam();
  Expectation expectation;
  expectation.output = kCorrect;
  expectation.output_name = "a.out";
  expectation.winner = 'T';
  JudgeSettings settings;
  settings.diagnose = true;
  settings.findings = c.findings;
  settings.max_output_bytes = std::size_t{1} << 20;
  const race_check::Judgement j = race_check::judge(exited(c.out, c.err), expectation, settings);
  EXPECT_EQ(j.status, c.status);
  EXPECT_EQ(j.reason, c.reason);
  // Where the reason is the bare finding, the output matched, so a diff would have nothing to
  // show. The warning case has a prefix and does not enter here, nor does the kWrong case, whose
  // output does differ from the expected one.
  if (c.reason == kInversion || c.reason == kMisuse) {
    EXPECT_EQ(j.diff, "") << "no diff";
  }
}

using race_check::FindingsMode;
// The order of precedence shows in the pairs. In misuse_fails the lost wake-up comes first but is
// passed over, and the misuse after it gives the reason. In own_error_still_counts "oops" wins
// over the inversion and makes the run an error. A line shaped like a finding but followed by
// "mine" belongs to the program, since findings count only as the block at the end.
INSTANTIATE_TEST_SUITE_P(
    Findings, DiagnoseJudge,
    ::testing::Values(
        DiagnoseJudgeCase{"inversion_fails", kInversion + "\n", kCorrect, FindingsMode::fail,
                          Status::fail, kInversion},
        DiagnoseJudgeCase{"misuse_fails", "lost wake-up: w\n" + kMisuse + "\n", kCorrect,
                          FindingsMode::fail, Status::fail, kMisuse},
        DiagnoseJudgeCase{"warn_passes", kInversion + "\n", kCorrect, FindingsMode::warn,
                          Status::pass, "warning: " + kInversion},
        DiagnoseJudgeCase{"explaining_finding_passes", "lost wake-up: w\n", kCorrect,
                          FindingsMode::fail, Status::pass, ""},
        DiagnoseJudgeCase{"failing_run_keeps_its_reason", kInversion + "\n", kWrong,
                          FindingsMode::fail, Status::fail, "wrong winner: expected H, computed T"},
        DiagnoseJudgeCase{"own_error_still_counts", "oops\n" + kInversion + "\n", kCorrect,
                          FindingsMode::fail, Status::error, "wrote to standard error: oops"},
        DiagnoseJudgeCase{"a_finding_not_at_the_end_is_the_programs", "misuse: x\nmine\n", kCorrect,
                          FindingsMode::fail, Status::error, "wrote to standard error: misuse: x"}),
    [](const auto& info) { return std::string(info.param.label); });

// The verdict held to what the file alone says: the truth, and NAME.out beside it.
struct TruthCase {
  const char* label;
  ChildResult run;
  std::optional<race_output::Verdict> truth;  // nullopt: the race never ends
  // A recorded output that may itself contradict the file; in this mode its verdict is compared
  // with the file's, and its other lines do not matter.
  std::optional<std::string> expected_output;
  Status status;
  std::string reason;
};

void PrintTo(const TruthCase& c, std::ostream* out) {
  *out << c.label;
}

// Builds what the file alone says about the race. The letters stay 0 unless the race ends with a
// wrong winner, where the reason quotes both. The refusal text is set for a refusal alone, as it
// is the text the run's own refusal is matched with.
race_output::Verdict truth(race_output::Ending ending, char expected = 0, char computed = 0) {
  race_output::Verdict v;
  v.ending = ending;
  v.expected = expected;
  v.computed = computed;
  if (ending == race_output::Ending::refused) v.refusal = "wrong input file format";
  return v;
}

class Truth : public ::testing::TestWithParam<TruthCase> {};

// The timeout is left at JudgeSettings' default, which the endless_times_out case expects to see
// printed as 10 s.
TEST_P(Truth, VerdictModeHoldsTheRunToTheFile) {
  const TruthCase& c = GetParam();
  Expectation expectation;
  expectation.output = c.expected_output;
  expectation.output_name = "a.out";
  expectation.winner = 'H';
  expectation.truth = c.truth;
  // Derived from the same field as the truth, so the two cannot disagree: a case without a truth
  // is by definition a race proven never to end.
  expectation.never_ends = !c.truth;
  expectation.lint_error = "1:6: the hare's rest length: the file ends where it must stand";
  JudgeSettings settings;
  settings.compare = CompareMode::verdict;
  const race_check::Judgement j = race_check::judge(c.run, expectation, settings);
  EXPECT_EQ(j.status, c.status);
  EXPECT_EQ(j.reason, c.reason);
}

using race_output::Ending;
const std::string kRefusal = "Entered filename : r/a.txt\nwrong input file format\n";

// The same output can pass or fail depending on the file: kWrong passes where the file's letter
// loses and fails where it should win, and kCorrect the other way round. In stale_out the run
// agrees with the file and the error is laid on a.out. In out_agrees a.out has a different first
// line and still passes, because the verdicts are the same.
INSTANTIATE_TEST_SUITE_P(
    Runs, Truth,
    ::testing::Values(
        TruthCase{"correct", exited(kCorrect), truth(Ending::correct), std::nullopt, Status::pass,
                  ""},
        TruthCase{"loser_expected", exited(kWrong), truth(Ending::wrong_winner, 'H', 'T'),
                  std::nullopt, Status::pass, "wrong winner, as the file's expected letter loses"},
        TruthCase{"refusal_expected", exited(kRefusal), truth(Ending::refused), std::nullopt,
                  Status::pass, "refused, as the file is"},
        TruthCase{"wrong_winner", exited(kWrong), truth(Ending::correct), std::nullopt,
                  Status::fail, "wrong winner: expected H, computed T"},
        TruthCase{"correct_for_a_loser", exited(kCorrect), truth(Ending::wrong_winner, 'H', 'T'),
                  std::nullopt, Status::fail,
                  "verdict \"Correct output.\", but the file says \"Wrong output.\" (expected H, "
                  "computed T)"},
        TruthCase{"accepts_what_the_reader_refuses", exited(kCorrect), truth(Ending::refused),
                  std::nullopt, Status::fail,
                  "verdict \"Correct output.\", but the file says the refusal \"wrong input file "
                  "format\""},
        TruthCase{"refuses_a_good_file", exited(kRefusal), truth(Ending::correct), std::nullopt,
                  Status::error,
                  "refused: wrong input file format (1:6: the hare's rest length: the file ends "
                  "where it must stand)"},
        TruthCase{"no_verdict", exited("hello\n"), truth(Ending::correct), std::nullopt,
                  Status::fail, "no verdict in the output"},
        TruthCase{"stale_out", exited(kWrong), truth(Ending::wrong_winner, 'H', 'T'), kCorrect,
                  Status::error,
                  "a.out is stale: it records \"Correct output.\", but the file says \"Wrong "
                  "output.\" (expected H, computed T)"},
        TruthCase{"out_agrees", exited(kCorrect), truth(Ending::correct),
                  std::string("anything else\nCorrect output.\n"), Status::pass, ""},
        TruthCase{"verdict_for_an_endless_race", exited(kCorrect), std::nullopt, std::nullopt,
                  Status::fail,
                  "the race never ends (proven), but the output ends with \"Correct output.\""},
        TruthCase{"endless_times_out", ended(ChildEnd::timed_out), std::nullopt, std::nullopt,
                  Status::timeout, "no end within 10 s: never ends: proven (race_lint says why)"}),
    [](const auto& info) { return std::string(info.param.label); });

// Held to what the file says: every byte of the run against the expected output made from the
// race file (exact, sorted, or with NAME.out ignored under `model`), a race that never ends
// stopped after its first units.
struct ModelCase {
  const char* label;
  std::string race;  // the file
  // The run's output: the file's expected output, cut right after `cut_after` ("": whole), with
  // `from` replaced by `to` ("" from: nothing), then `append`.
  std::string cut_after, from, to, append;
  // Put over the normal end that exited() sets. ChildEnd::stopped stands for a run that was cut
  // off while it was still printing, so its output may break off in the middle of a line.
  ChildEnd end;
  std::optional<std::string> expected_output;
  CompareMode mode;
  Status status;
  std::string reason;
};

void PrintTo(const ModelCase& c, std::ostream* out) {
  *out << c.label;
}

class Model : public ::testing::TestWithParam<ModelCase> {};

// A race that ends with T as the winner. Its expected output is 52 lines long, which is what the
// line numbers in the reasons below rest on; changing a number here moves them.
const std::string kCustomaryRace = "1 3 9 4 2 60 1 T 5 10 T";
// Differs from the customary race in its last letter alone, so the race runs the same way but the
// file's expected winner loses. Printing "Wrong output." is then the right thing to do.
const std::string kLoserRace = "1 3 9 4 2 60 1 T 5 10 H";
// A race without an end, so its expected output can be made only up to a limit, and the runs in
// its cases are cut off at a chosen line.
const std::string kEndlessRace = "1 0 1 1 0 100 0 T";

// Starts from the output the file calls for, damages it as the case says, and judges the result
// against an expectation loaded from disk. As the starting text is generated, a case has to spell
// out only its one change.
TEST_P(Model, EveryByteIsHeldToTheFile) {
  const ModelCase& c = GetParam();
  // The expectation is loaded as the suite loads it, from files in a private directory.
  const testing_support::ScratchDir scratch("ptk_race_check_lib");
  // The directory r has to exist first, because an ofstream does not create directories and would
  // fail without a word.
  std::filesystem::create_directories(scratch.file("r"));
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before load_expectation reads it. A named stream would still be open then, with its
  // text perhaps not yet written.
  std::ofstream(scratch.file("r/a.txt")) << c.race;
  race_check::RaceFile file;
  // Two paths lead to the same file: this full one, and run_path, which is relative to
  // run_directory. The expected output echoes the relative one, so the text does not depend on the
  // name of the scratch directory.
  file.display = scratch.file("r/a.txt");
  file.name = "a";
  file.run_directory = scratch.path();
  file.run_path = "r/a.txt";
  // Without a value no a.out is written and the field stays unset, so the expectation comes from
  // the race file alone.
  if (c.expected_output) {
    std::ofstream(scratch.file("r/a.out")) << *c.expected_output;
    file.expected_output = scratch.file("r/a.out");
  }
  race_check::CheckSettings check;
  check.judge.compare = c.mode;
  check.judge.max_output_bytes = race_check::kDefaultMaxOutputBytes;
  const std::shared_ptr<const Expectation> loaded =
      race_check::load_expectation(file, check, [] { return 0.0; });
  const Expectation& expectation = *loaded;
  const race_lint::FileLint lint = race_lint::lint_bytes("r/a.txt", c.race);
  // The bound of 1 << 20 bytes is what makes this finish for the endless race. The customary
  // race's 52 lines are far shorter than that and come out whole.
  std::string out = race_lint::expected_output_prefix("r/a.txt", lint, 1 << 20).bytes;
  // The three edits run in a fixed order: cut, replace, append. The cut keeps the text it searches
  // for, so a replacement can still find that text at the end, as
  // endless_stopped_with_a_wrong_line does with kUnit7.
  if (!c.cut_after.empty()) {
    const std::size_t at = out.find(c.cut_after);
    // A text that is not found must stop the test here. Adding to npos would wrap round and cut
    // the output at a meaningless length, and the case would then fail for a reason that hides the
    // real one.
    ASSERT_NE(at, std::string::npos) << c.cut_after;
    out.resize(at + c.cut_after.size());
  }
  if (!c.from.empty()) {
    const std::size_t at = out.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    // Replaces the first occurrence only. That matters for a text such as kTurtle, which is
    // printed again and again; the cases therefore search for it together with a progress line,
    // which has its unit number in it.
    out.replace(at, c.from.size(), c.to);
  }
  ChildResult run = exited(out + c.append);
  // Set after exited(), so a stopped run still has exit status 0 and nothing on standard error;
  // how it ended and what it printed are all the judge has to go on.
  run.end = c.end;
  JudgeSettings settings;
  settings.compare = c.mode;
  const race_check::Judgement j = race_check::judge(run, expectation, settings);
  EXPECT_EQ(j.status, c.status) << j.reason;
  EXPECT_EQ(j.reason, c.reason);
  // Holds in both directions: a pass has no diff, and each other status has one, the error for a
  // refused good file included.
  EXPECT_EQ(j.diff.empty(), c.status == Status::pass) << j.diff;
}

const std::string kUnit4 = "Hare distance 9 and turtle distance 15 at time unit 4\n";
// A line of the endless race, where both animals are still at 0. It is used to choose the place
// where the run is cut.
const std::string kUnit7 = "Hare distance 0 and turtle distance 0 at time unit 7\n";
// The blank before the newline belongs to the line. Comparison is by bytes, so an editor that
// strips it from this text would make the searches fail.
const std::string kTurtle = "turtle waiting for loop \n";
const std::string kVerdictLines = "+---------- Race Ends ---------+\nCorrect output.\n";

INSTANTIATE_TEST_SUITE_P(
    Runs, Model,
    ::testing::Values(
        ModelCase{"every_byte", kCustomaryRace, "", "", "", "", ChildEnd::exited, std::nullopt,
                  CompareMode::exact, Status::pass, ""},
        ModelCase{"a_progress_line_off_by_one", kCustomaryRace, "", kUnit4,
                  "Hare distance 9 and turtle distance 15 at time unit 5\n", "", ChildEnd::exited,
                  std::nullopt, CompareMode::exact, Status::fail,
                  "line 26 differs from what the file says"},
        ModelCase{"stops_early", kCustomaryRace, kUnit4, "", "", "", ChildEnd::exited, std::nullopt,
                  CompareMode::exact, Status::fail,
                  "the output ends after line 26, but what the file says goes on"},
        ModelCase{"a_line_more", kCustomaryRace, "", "", "", "bye\n", ChildEnd::exited,
                  std::nullopt, CompareMode::exact, Status::fail,
                  "line 53 is more than what the file says"},
        ModelCase{"wrong_winner", kCustomaryRace, "", "Correct output.\n",
                  "Wrong output.\nExpected output was T.\nYou output was H.\n", "",
                  ChildEnd::exited, std::nullopt, CompareMode::exact, Status::fail,
                  "wrong winner: expected T, computed H"},
        ModelCase{"loser_expected", kLoserRace, "", "", "", "", ChildEnd::exited, std::nullopt,
                  CompareMode::exact, Status::pass, "wrong winner, as the file says"},
        ModelCase{"refusal_expected", "1 2 3", "", "", "", "", ChildEnd::exited, std::nullopt,
                  CompareMode::exact, Status::pass, "refused, as the file says"},
        ModelCase{"refuses_a_good_file", kCustomaryRace, "Entered filename : r/a.txt\n", "", "",
                  "wrong input file format\n", ChildEnd::exited, std::nullopt, CompareMode::exact,
                  Status::error, "refused: wrong input file format"},
        ModelCase{"two_lines_of_a_unit_swapped_sorted", kCustomaryRace, "", kTurtle + kUnit4,
                  kUnit4 + kTurtle, "", ChildEnd::exited, std::nullopt, CompareMode::sorted,
                  Status::pass, ""},
        ModelCase{"two_lines_of_a_unit_swapped_exact", kCustomaryRace, "", kTurtle + kUnit4,
                  kUnit4 + kTurtle, "", ChildEnd::exited, std::nullopt, CompareMode::exact,
                  Status::fail, "line 25 differs from what the file says"},
        ModelCase{"out_ignored_by_model", kCustomaryRace, "", "", "", "", ChildEnd::exited,
                  std::string("anything\n"), CompareMode::model, Status::pass, ""},
        ModelCase{"out_holds_under_exact", kCustomaryRace, "", "", "", "", ChildEnd::exited,
                  std::string("anything\n"), CompareMode::exact, Status::fail,
                  "output differs from a.out"},
        ModelCase{"endless_stopped_with_every_byte", kEndlessRace, kUnit7 + kTurtle + "Hare", "",
                  "", "", ChildEnd::stopped, std::nullopt, CompareMode::exact, Status::pass,
                  "stopped after unit 8: the race never ends (proven), and every byte so far is "
                  "what the file says"},
        ModelCase{"endless_stopped_with_a_wrong_line", kEndlessRace, kUnit7 + kTurtle, kUnit7,
                  "Hare distance 0 and turtle distance 1 at time unit 7\n", "", ChildEnd::stopped,
                  std::nullopt, CompareMode::exact, Status::fail,
                  "line 31 differs from what the file says"},
        ModelCase{"endless_but_ended", kEndlessRace, kUnit7, "", "", kVerdictLines,
                  ChildEnd::exited, std::nullopt, CompareMode::exact, Status::fail,
                  "the race never ends (proven), but the output ends with \"Correct output.\""},
        // Any output a correct race_sim may print: a unit's lines in either order, a progress
        // line sampled before the turtle's move, NAME.out or not.
        ModelCase{"permitted_every_byte", kCustomaryRace, "", "", "", "", ChildEnd::exited,
                  std::string("anything\n"), CompareMode::permitted, Status::pass, ""},
        ModelCase{"permitted_lines_swapped", kCustomaryRace, "", kTurtle + kUnit4, kUnit4 + kTurtle,
                  "", ChildEnd::exited, std::nullopt, CompareMode::permitted, Status::pass, ""},
        ModelCase{"permitted_sampled_early", kCustomaryRace, "", kUnit4,
                  "Hare distance 9 and turtle distance 12 at time unit 4\n", "", ChildEnd::exited,
                  std::nullopt, CompareMode::permitted, Status::pass, ""},
        ModelCase{
            "permitted_lost_move", kCustomaryRace, "", kUnit4,
            "Hare distance 9 and turtle distance 14 at time unit 4\n", "", ChildEnd::exited,
            std::nullopt, CompareMode::permitted, Status::fail,
            "line 26 is not what a correct race_sim prints there: \"Hare distance 9 and "
            "turtle distance 14 at time unit 4\"; the nearest it may print: \"Hare distance 9 "
            "and turtle distance 15 at time unit 4\""},
        ModelCase{"permitted_stops_early", kCustomaryRace, kUnit4, "", "", "", ChildEnd::exited,
                  std::nullopt, CompareMode::permitted, Status::fail,
                  "the output ends after line 26, where a correct race_sim goes on with \"turtle "
                  "waiting for loop \""},
        ModelCase{"permitted_runs_past_the_end", kCustomaryRace, "", kVerdictLines, kTurtle, "",
                  ChildEnd::stopped, std::nullopt, CompareMode::permitted, Status::fail,
                  "still running after unit 16, where a correct race_sim has ended the race: "
                  "line 51 is not what a correct race_sim prints there: \"turtle waiting for loop "
                  "\"; the nearest it may print: \"+---------- Race Ends ---------+\""},
        ModelCase{"permitted_refusal", "1 2 3", "", "", "", "", ChildEnd::exited, std::nullopt,
                  CompareMode::permitted, Status::pass, "refused, as the file is"},
        ModelCase{"permitted_refuses_a_good_file", kCustomaryRace, "Entered filename : r/a.txt\n",
                  "", "", "wrong input file format\n", ChildEnd::exited, std::nullopt,
                  CompareMode::permitted, Status::error, "refused: wrong input file format"},
        ModelCase{"permitted_endless_stopped", kEndlessRace, kUnit7 + kTurtle + "Hare", "", "", "",
                  ChildEnd::stopped, std::nullopt, CompareMode::permitted, Status::pass,
                  "stopped after unit 8: a correct race_sim may run this race for ever, and every "
                  "line so far is one it may print"}),
    [](const auto& info) { return std::string(info.param.label); });

// A crash record is read without trusting it: anything that is not a record is none, lines of
// another shape are skipped, frames are capped, and the maps are the rest of the record.
// ---- Runs under the thread's serving shepherd ----

// One thread's runs, in order, through the one shepherd it keeps: each run's output, end and
// leftovers are its own (what a run left is killed and counted with it, never with the next),
// and a run that had to be stopped, or a shepherd that was killed, costs nothing to the runs
// after it.
TEST(ChildProcess, OneShepherdServesRunAfterRun) {
  const testing_support::ScratchDir scratch("ptk_child");
  // The table is run from top to bottom and the order is part of the test: "status" must not count
  // the process left by the case before it, and the two "after" cases show that a stopped run and
  // a killed shepherd do no harm to the next run.
  struct Case {
    const char* label;
    std::string program;
    std::vector<std::string> argv;
    ChildEnd end;
    int exit_status;
    std::string out;
    std::size_t leftovers;
    // Comes last and has a default for each member, so most cases write {} and get ten seconds, no
    // directory of their own and no extra environment.
    struct Setup {
      double timeout = 10;
      std::string directory;
      std::vector<std::string> env;
    } setup;
  };
  const std::string sh = "/bin/sh";
  // The shell that kills its shepherd prints its process number first, since that is the only way
  // for the test to find it later. It then sleeps for 1000 seconds, so if it is gone soon after,
  // something killed it; it cannot have ended by itself in that time. For ends other than a normal
  // exit the -1 is a filler that is not compared.
  const std::vector<Case> cases = {
      {"plain", sh, {"sh", "-c", "echo a"}, ChildEnd::exited, 0, "a\n", 0, {}},
      {"leaves one behind",
       sh,
       {"sh", "-c", "sleep 1000 & echo b"},
       ChildEnd::exited,
       0,
       "b\n",
       1,
       {}},
      {"status", sh, {"sh", "-c", "echo c; exit 3"}, ChildEnd::exited, 3, "c\n", 0, {}},
      {"timed out", sh, {"sh", "-c", "sleep 1000"}, ChildEnd::timed_out, -1, "", 0, {0.3, "", {}}},
      {"after a stop", sh, {"sh", "-c", "echo d"}, ChildEnd::exited, 0, "d\n", 0, {}},
      {"cannot start", "/nonexistent/program", {"program"}, ChildEnd::spawn_failed, -1, "", 0, {}},
      // Once its shepherd waits for it (and so has told race_check which process it is).
      {"kills its shepherd",
       sh,
       {"sh", "-c",
        "echo $$; while ! grep -q '^128 ' /proc/$PPID/syscall; do :; done; kill -9 $PPID; "
        "sleep 1000"},
       ChildEnd::signaled,
       -1,
       "",
       0,
       {}},
      {"after a killed shepherd", sh, {"sh", "-c", "echo e"}, ChildEnd::exited, 0, "e\n", 0, {}},
      {"directory",
       sh,
       {"sh", "-c", "pwd"},
       ChildEnd::exited,
       0,
       scratch.path() + "\n",
       0,
       {10, scratch.path(), {}}},
      {"environment",
       sh,
       {"sh", "-c", "echo \"$PTK_CHILD\""},
       ChildEnd::exited,
       0,
       "x y\n",
       0,
       {10, "", {"PTK_CHILD=x y"}}},
  };
  // All runs are made from this one thread, which is what makes them share a shepherd. Starting a
  // thread for each case would test something else.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    race_check::ChildRequest request;
    request.shepherd = SHEPHERD_PATH;
    request.program = c.program;
    request.argv = c.argv;
    request.timeout_seconds = c.setup.timeout;
    request.working_directory = c.setup.directory;
    request.extra_env = c.setup.env;
    const ChildResult r = race_check::run_child(request);
    EXPECT_EQ(r.end, c.end) << r.err;
    // An exit status means something only for a process that exited; for one that was stopped or
    // killed there is none to compare.
    if (c.end == ChildEnd::exited) {
      EXPECT_EQ(r.exit_status, c.exit_status);
    }
    if (c.end == ChildEnd::spawn_failed) {
      // The program is started in another process, so this checks that the reason for the failure
      // comes back to the caller, and not just the fact that it failed.
      EXPECT_EQ(r.spawn_error, ENOENT);
    }
    // Checked for the failed and stopped runs as well. The sleep of the "timed out" case was the
    // run itself, so it must not be counted as a leftover.
    EXPECT_EQ(r.leftover_processes, c.leftovers);
    // This case prints a process number that is different each time, so its output cannot stand in
    // the table. It is used below to look the process up.
    if (std::string(c.label) != "kills its shepherd") {
      EXPECT_EQ(r.out, c.out);
      continue;
    }
    // Its program, nobody's once the shepherd died, was killed: gone, or a zombie at most.
    const std::string stat = "/proc/" + std::to_string(std::atoi(r.out.c_str())) + "/stat";
    // The first three fields of /proc/PID/stat are the number, the name in brackets and the state.
    // If the process is gone the file cannot be opened, the reads fail and the answer is false. A
    // zombie has ended and merely waits to be collected, so it does not count as running either.
    const auto running = [&] {
      std::ifstream in(stat);
      std::string pid, name, state;
      return static_cast<bool>(in >> pid >> name >> state) && state != "Z";
    };
    // Killing is not instant as seen from here, so the test polls: at most 500 times 10 ms, about
    // 5 seconds, and it leaves as soon as the process is gone.
    for (int i = 0; i < 500 && running(); ++i) usleep(10000);
    EXPECT_FALSE(running()) << r.out;
  }
}

TEST(CrashRecord, ReadsARecordAndNothingElse) {
  // The smallest beginning that makes a readable record, with the signal and process number that
  // the loop below expects of each record that is read.
  const std::string head = "pthread-kit crash 1\nsignal 11\ncode 1\nsender 0\npid 42\n";
  // A record cut off in the middle is still worth reading: in "torn before the maps" the last
  // return line has no newline, so it is dropped and the count is 0, but the record stands. A
  // missing signal line, another version number in the first line or too great a size makes the
  // whole text no record. Among the garbage lines just "return 0x5" has the right shape, so the
  // count is 1.
  const struct {
    const char* label;
    std::string text;
    bool read;
    std::size_t returns;
    std::string maps;
  } kCases[] = {
      {"whole",
       head + "exe /bin/x\npc 0x10\nreturn 0x20\nreturn 0x30\nmaps\n1-2 r-xp 0 0 0 /bin/x\n", true,
       2, "1-2 r-xp 0 0 0 /bin/x\n"},
      {"torn before the maps", head + "pc 0x10\nreturn 0x2", true, 0, ""},
      {"no signal", "pthread-kit crash 1\npc 0x10\n", false, 0, ""},
      {"another version", "pthread-kit crash 2\nsignal 11\n", false, 0, ""},
      {"empty", "", false, 0, ""},
      {"garbage lines", head + "return zz\nreturn 0x\npc -1\nsignal\nwhatever\nreturn 0x5\n", true,
       1, ""},
      {"too many frames",
       head +
           [] {
             std::string frames;
             // Writes decimal digits after 0x, so the addresses are not consecutive, but each is a
             // valid number. What matters is that there are 100 of them, of which 32 may be kept.
             for (int k = 0; k < 100; ++k) frames += "return 0x" + std::to_string(k + 1) + "\n";
             return frames;
           }(),
       true, 32, ""},
      {"too large", head + std::string(race_check::kMaxCrashRecordBytes, 'x'), false, 0, ""},
  };
  for (const auto& c : kCases) {
    const std::optional<race_check::CrashRecord> record = race_check::parse_crash_record(c.text);
    ASSERT_EQ(record.has_value(), c.read) << c.label;
    // A text that was rightly refused has no fields to look at; going on would read an empty
    // optional.
    if (!record) continue;
    EXPECT_EQ(record->signal, 11) << c.label;
    EXPECT_EQ(record->pid, 42) << c.label;
    EXPECT_EQ(record->returns.size(), c.returns) << c.label;
    EXPECT_EQ(record->maps, c.maps) << c.label;
  }
  // A newline in the executable's path is written as the maps write it, and read back.
  const auto named = race_check::parse_crash_record(head + "exe /x\\012y\\\\012\npc 0x1\n");
  // In the text, \012 stands for a newline. The second one has another backslash before it, and
  // that one is kept as it is: the path is /x, newline, y, backslash, newline.
  ASSERT_TRUE(named);
  EXPECT_EQ(named->executable, "/x\ny\\\n");
}

// A signal another process sent has no place in the program: the row names the sender; a run
// a fault ended without a record says why there is no place.
TEST(CrashRecord, SentSignalsAndMissingRecordsAreSaidSo) {
  // The same signal number as a real segmentation fault, so the number alone cannot tell the two
  // apart; the record's code and sender lines have to.
  ChildResult run = ended(ChildEnd::signaled, 11);
  run.crash_record = "pthread-kit crash 1\nsignal 11\ncode 0\nsender 7\npid 42\n";
  JudgeSettings settings;
  // Says that records were being taken for this run. With the setting off, as in the Judge table,
  // the same signal gets the other explanation, that nothing could be preloaded.
  settings.crash_records = true;
  EXPECT_EQ(race_check::judge(run, Expectation{}, settings).reason,
            "killed by signal SIGSEGV (11), sent by process 7");
  // Everything but the record stays the same, so the change in the reason comes from its absence.
  run.crash_record.clear();
  EXPECT_EQ(race_check::judge(run, Expectation{}, settings).reason,
            "killed by signal SIGSEGV (11) (it left no crash record: it handles the signal "
            "itself, or the record could not be written)");
  // SIGKILL cannot be caught, so no program could have left a record. The reason must not talk of
  // a missing one.
  EXPECT_EQ(race_check::judge(ended(ChildEnd::signaled, 9), Expectation{}, settings).reason,
            "killed by signal SIGKILL (9)");
}

// A TIMEOUT says whether the race should have ended, and where.
TEST(Timeout, NamesTheUnitTheRaceShouldEndIn) {
  Expectation expectation;
  // With a known last unit the reason can say where the race should have ended. The Judge table's
  // timeout case leaves this unset, and its reason goes from the time straight to the hint.
  expectation.last_unit = 19;
  JudgeSettings settings;
  settings.timeout_seconds = 2.5;
  EXPECT_EQ(race_check::judge(ended(ChildEnd::timed_out), expectation, settings).reason,
            "no end within 2.5 s: should end at unit 19 (--diagnose says why it hangs)");
}

// Limits grow with a race's known length unless the user gave them.
TEST(Limits, GrowWithTheRaceUnlessGiven) {
  // Takes the length of the race from the file's text by way of race_lint, so the limits are
  // tested on what a real file would give and not on a summary filled in by hand.
  const auto summary = [](const std::string& bytes) {
    return race_lint::lint_bytes("x.txt", bytes).summary;
  };
  JudgeSettings defaults;
  defaults.timeout_seconds = 10;
  defaults.max_output_bytes = std::size_t{64} << 20;
  // 2,000,000 units, each reported: about 172 MB of output.
  const race_lint::Summary long_race = summary("1 1 0 0 0 2000000 0 T");
  const race_check::FileLimits grown = race_check::fitted_limits(long_race, 20, defaults, 150e-6);
  // Three times the expected time: 2,000,000 units at 150 microseconds each are 300 seconds, so
  // the limit is 900 in place of the default 10.
  EXPECT_DOUBLE_EQ(grown.timeout_seconds, 3 * 2000000 * 150e-6);
  // The new limit has to hold the 172 MB the race prints, with room to spare, yet stay in
  // proportion to it: the upper bound is about one and a half times that amount.
  EXPECT_GT(grown.max_output_bytes, std::size_t{172000000});
  EXPECT_LT(grown.max_output_bytes, std::size_t{260000000});
  // A short race keeps the defaults, and so does every race under limits the user gave.
  const race_check::FileLimits short_race =
      race_check::fitted_limits(summary("1 3 9 4 2 60 0 T"), 20, defaults, 150e-6);
  EXPECT_DOUBLE_EQ(short_race.timeout_seconds, 10);
  EXPECT_EQ(short_race.max_output_bytes, std::size_t{64} << 20);
  JudgeSettings given = defaults;
  // These flags, not the values, protect a limit. The values are the same as the defaults, which
  // let the same race grow a few lines above.
  given.timeout_given = true;
  given.max_output_given = true;
  const race_check::FileLimits hard = race_check::fitted_limits(long_race, 20, given, 150e-6);
  EXPECT_DOUBLE_EQ(hard.timeout_seconds, 10);
  EXPECT_EQ(hard.max_output_bytes, std::size_t{64} << 20);
  // A race near the limits of its length stays within the largest limits.
  const race_check::FileLimits huge =
      race_check::fitted_limits(summary("1 0 1 2147483647 1 2147483647 0 H"), 20, defaults, 150e-6);
  // Compared with the cap itself, not just held below it: a result that had overflowed on the way
  // to the cap could be small and would pass a plain upper bound.
  EXPECT_DOUBLE_EQ(huge.timeout_seconds, race_check::kMaxTimeoutSeconds);
  EXPECT_EQ(huge.max_output_bytes, race_check::kMaxOutputLimit);
}

struct DiffCase {
  const char* label;
  std::string from;
  std::string to;
  // How many lines of diff to show at most; 0 means no limit.
  std::size_t max_lines;
  std::string diff;
};

void PrintTo(const DiffCase& c, std::ostream* out) {
  *out << c.label;
}

class UnifiedDiff : public ::testing::TestWithParam<DiffCase> {};

// The texts are called a and b in all cases, so the expected diffs start with the same two heading
// lines.
TEST_P(UnifiedDiff, Exact) {
  const DiffCase& c = GetParam();
  EXPECT_EQ(race_check::unified_diff(c.from, c.to, "a", "b", c.max_lines), c.diff);
}

// Both ends are included and the suffix goes before the newline: numbered(1, 2, "x") is
// "1x\n2x\n". An empty range gives an empty text.
std::string numbered(int from, int to, const std::string& suffix = "") {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + suffix + "\n";
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Diffs, UnifiedDiff,
    ::testing::Values(
        DiffCase{"one_line_changed", numbered(1, 10), numbered(1, 4) + "x\n" + numbered(6, 10), 0,
                 "--- a\n+++ b\n@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+x\n 6\n 7\n 8\n"},
        DiffCase{"no_newline_at_end", "a\nb", "a\nb\n", 0,
                 "--- a\n+++ b\n@@ -1,2 +1,2 @@\n a\n-b\\ no newline at end\n+b\n"},
        DiffCase{"added_at_end", "a\n", "a\nb\n", 0, "--- a\n+++ b\n@@ -1,1 +1,2 @@\n a\n+b\n"},
        DiffCase{"from_empty", "", "a\n", 0, "--- a\n+++ b\n@@ -1,0 +1,1 @@\n+a\n"},
        DiffCase{"cut", numbered(1, 30), numbered(1, 30, "x"), 5,
                 "--- a\n+++ b\n@@ -1,30 +1,30 @@\n-1\n-2\n... 58 more diff lines (--full-diff "
                 "shows them)\n"}),
    [](const auto& info) { return std::string(info.param.label); });

// A changed region longer than the cut window is whole when the whole diff is asked for.
TEST(UnifiedDiffWhole, NothingIsCut) {
  // Not one line is the same in the two texts, so the changed region spans all 9000 lines and
  // there is no context to break it up.
  const std::string from = numbered(1, 9000);
  const std::string to = numbered(1, 9000, "x");
  const std::string whole = race_check::unified_diff(from, to, "a", "b", 0);
  // The last added line is the one a cut would lose first, so finding it shows that the diff
  // reaches its end.
  EXPECT_NE(whole.find("\n+9000x\n"), std::string::npos);
  EXPECT_EQ(whole.find("more diff lines"), std::string::npos);
  // The same texts with a limit, to show that the words searched for above do appear when
  // something is cut. Otherwise a reworded message would let the check before this one pass
  // without testing anything.
  const std::string cut = race_check::unified_diff(from, to, "a", "b", 20);
  EXPECT_NE(cut.find("more diff lines"), std::string::npos);
}

// Each pair is put to both outputs_agree and output_digest, which have to give the same answer, so
// that runs may be grouped by digest without comparing their texts. Sorted comparison counts
// repeated lines, so two x and one y do not equal one x and two y, and a last line without its
// newline is a different line.
TEST(Agreement, UnderEachComparison) {
  struct Case {
    std::string a, b;
    CompareMode mode;
    bool agree;
  };
  for (const Case& c :
       std::vector<Case>{{"x\ny\n", "x\ny\n", CompareMode::exact, true},
                         {"x\ny\n", "y\nx\n", CompareMode::exact, false},
                         {"x\ny\n", "y\nx\n", CompareMode::sorted, true},
                         {"x\nx\ny\n", "x\ny\ny\n", CompareMode::sorted, false},
                         {"x\ny", "y\nx\n", CompareMode::sorted, false},
                         {"1\n" + kCorrect, "2\n" + kCorrect, CompareMode::verdict, true},
                         {kCorrect, kWrong, CompareMode::verdict, false}}) {
    EXPECT_EQ(race_check::outputs_agree(c.a, c.b, c.mode), c.agree) << c.a << "|" << c.b;
    EXPECT_EQ(race_check::output_digest(c.a, c.mode) == race_check::output_digest(c.b, c.mode),
              c.agree)
        << c.a << "|" << c.b;
  }
}

// Ticks lie on round multiples inside the range, and the number asked for is an upper guide: 0 to
// 16 with 6 asked gives steps of 5 and four ticks. The top of 2147483647 is not a tick, since it
// is not round. A range of one value gives that value, and a reversed range gives none.
TEST(RoundTicks, RoundAndWithinBoundsForAnyRange) {
  using V = std::vector<int64_t>;
  EXPECT_EQ(race_check::round_ticks(0, 16, 6), (V{0, 5, 10, 15}));
  EXPECT_EQ(race_check::round_ticks(-2000000000, 2147483647, 5),
            (V{-2000000000, -1000000000, 0, 1000000000, 2000000000}));
  EXPECT_EQ(race_check::round_ticks(7, 7, 5), (V{7}));
  EXPECT_EQ(race_check::round_ticks(3, 2, 5), (V{}));
  const int64_t low = std::numeric_limits<int64_t>::min();
  const int64_t high = std::numeric_limits<int64_t>::max();
  // Ranges where plain 64-bit arithmetic would overflow: the width from low to high does not fit
  // in int64_t, and one more step after the last tick near high would run past the end.
  for (const auto& [a, b] : std::vector<std::pair<int64_t, int64_t>>{
           {low, high}, {low, low + 10}, {high - 10, high}, {0, high}, {low, 0}}) {
    const V ticks = race_check::round_ticks(a, b, 6);
    EXPECT_FALSE(ticks.empty()) << a << " " << b;
    // Looser than the 6 asked for, as the choice of a round step may give some more; the bound is
    // there to catch a step that is far too small.
    EXPECT_LE(ticks.size(), 20u);
    for (int64_t tick : ticks) {
      EXPECT_GE(tick, a);
      EXPECT_LE(tick, b);
    }
  }
}

TEST(Decimate, BoundedKeepingExtremesAndRepositionedUnits) {
  std::vector<race_check::ChartPoint> samples;
  // Both lines rise steadily except for one dip to -5 at unit 123457. Keeping every n-th sample
  // would most likely miss it, so its presence below shows that extremes are looked for.
  for (int64_t u = 0; u < 1000000; ++u) samples.push_back({u, u == 123457 ? -5 : u, 2 * u});
  // Unit 654321 is no extreme of either line, so it can be kept for certain only because it is
  // named here.
  const auto points = race_check::decimate(samples, {654321});
  EXPECT_LE(points.size(), 3000u);
  EXPECT_GE(points.size(), 1000u);
  const auto has = [&](int64_t unit) {
    for (const auto& p : points) {
      if (p.unit == unit) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(0));
  EXPECT_TRUE(has(999999));
  EXPECT_TRUE(has(123457)) << "the dip is kept";
  EXPECT_TRUE(has(654321)) << "the repositioned unit is kept";
  // Strictly rising, so a unit that is wanted for two reasons, say as an extreme and as an end,
  // must still appear once.
  for (std::size_t i = 1; i < points.size(); ++i) ASSERT_LT(points[i - 1].unit, points[i].unit);
  // Exactly 3000 samples, the same number that bounds the result above, come back unchanged.
  const std::vector<race_check::ChartPoint> few(samples.begin(), samples.begin() + 3000);
  EXPECT_EQ(race_check::decimate(few, {}), few);
}

TEST(ChartFileNames, CollisionFreeByConstruction) {
  using V = std::vector<std::string>;
  // The second "a" cannot become a-2, because a later race has that name of its own, so it moves
  // on to a-3. All names therefore have to be known before a number is given out. The first race
  // of a name keeps it bare.
  EXPECT_EQ(race_check::chart_file_names({"a", "a", "a-2"}), (V{"a.svg", "a-3.svg", "a-2.svg"}));
  EXPECT_EQ(race_check::chart_file_names({"a", "b", "a", "a"}),
            (V{"a.svg", "b.svg", "a-2.svg", "a-3.svg"}));
  EXPECT_EQ(race_check::chart_file_names({"a-2", "a", "a"}), (V{"a-2.svg", "a.svg", "a-3.svg"}));
  const V names = race_check::chart_file_names({"x", "x", "x-2", "x-3", "x", "x-2"});
  // A set drops duplicates, so equal sizes mean all names are different. This mix is checked for
  // that alone and not for which number goes to whom.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
}

// Values at the 64-bit limits give a chart whose every coordinate is a finite number in the
// picture, and which parses as XML.
TEST(ChartSvg, ExtremeValuesStayInThePicture) {
  const int64_t low = std::numeric_limits<int64_t>::min();
  const int64_t high = std::numeric_limits<int64_t>::max();
  race_check::ChartData chart;
  chart.drawn = true;
  chart.finish = high;
  chart.samples = 3;
  // The two lines cross from one limit to the other in opposite directions, so the difference
  // between two values does not fit in 64 bits and the scaling has to allow for that.
  chart.points = {{low, low, high}, {0, 0, 0}, {high, high, low}};
  // The quote in place of an animal's letter, like the quote and the < in the title below, would
  // break the XML if it were written out unescaped.
  chart.repositionings = {{0, '"', high, low}};
  chart.rests = {{low, high}};
  const std::string svg = race_check::chart_svg(chart, {"c\"<", "t\xEF\xBF\xBE"});
  // A plain search of the whole text, which works because none of the titles used here contains
  // these letters. Printing a double that is not finite would give one of them.
  EXPECT_EQ(svg.find("nan"), std::string::npos);
  EXPECT_EQ(svg.find("inf"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(svg.c_str())) << svg.substr(0, 400);
  // Selects the attributes themselves, of whichever element has them, so a new kind of mark that
  // uses these names is checked without a change here.
  for (pugi::xpath_node node : doc.select_nodes("//@cx | //@cy | //@x1 | //@y1")) {
    const double v = node.attribute().as_double();
    EXPECT_TRUE(std::isfinite(v));
    // The same bounds serve both directions, with a little room on each side for rounding.
    EXPECT_GE(v, -1);
    EXPECT_LE(v, 721);
  }
  // One point is drawn as dots, not as an empty line.
  chart.points = {{0, 2, 1}};
  // Cleared so that the circles counted at the end can come only from the one sample and not from
  // marks for other events.
  chart.repositionings.clear();
  chart.rests.clear();
  chart.finish = 3;
  pugi::xml_document one;
  ASSERT_TRUE(one.load_string(race_check::chart_svg(chart, {"o", "one"}).c_str()));
  // One point for each of the two lines: a line through a single point would show nothing.
  EXPECT_EQ(one.select_nodes("//circle").size(), 2u);
}

// Fills the report for the JSON tests. Nearly all fields get a value that is easy to tell from an
// unset one, so that a field the writer or reader forgets shows up when the whole reports are
// compared. A new field should get a value here too.
race_check::SuiteReport sample_report() {
  race_check::SuiteReport report;
  report.command_line = {"race_check", "--json", "r.json", "races/"};
  report.race_sim = "build/race_sim";
  report.compare = "sorted";
  report.repeat = 3;
  report.chaos_seed = 7;
  report.seconds = 1.5;
  report.interrupted = true;
  report.exit_status = 130;
  race_check::FileResult result;
  result.status = Status::flaky;
  // The multiplication signs are not ASCII, so the text also has to come through the escaping and
  // the encoding unharmed.
  result.reason = "2 distinct outputs in 3 runs: \u00d72 PASS \u00d71 FAIL";
  result.diff = "--- run 1\n+++ run 2\n";
  result.expected_winner = 'T';
  result.computed_winner = 'H';
  result.seconds = 0.25;
  result.runs = 3;
  // The counts add up to the three runs above, and the two statuses are what makes the result
  // FLAKY.
  result.tally = {{2, Status::pass}, {1, Status::fail}};
  result.distinct_outputs = 2;
  result.output = "Correct output.\n";
  // The length of the output in the line above: 15 characters and the newline.
  result.output_bytes = 16;
  result.error_output = "";
  result.failing_run = 2;
  result.failing_error_output = "hang: every thread blocked for 5 s\n";
  result.failing_seed = 9;
  result.reproduce = "cd /x && race_sim test-file=races/a.txt";
  race_check::ChartData chart;
  chart.drawn = true;
  chart.finish = 60;
  chart.samples = 2;
  chart.points = {{0, 9, 3}, {1, 9, 6}};
  chart.repositionings = {{1, 'T', 10, 6}};
  chart.rests = {{0, 1}};
  result.chart = chart;
  report.entries.push_back({"races/a.txt", "a", "races", result, false});
  // Two entries without a result, one with the last flag set and one without, so the missing
  // result and the flag are carried separately.
  report.entries.push_back({"races/b.txt", "b", "races", std::nullopt, true});
  report.entries.push_back({"races/c.txt", "c", "races", std::nullopt, false});
  race_check::FileResult card;
  card.status = Status::error;
  card.reason = "not a regular file";
  card.tally = {{1, Status::error}};
  // A chart that was not drawn and has a message in its place. It has to stay different from a
  // result with no chart at all when it is read back.
  card.chart = race_check::ChartData{false, "ERROR: not a regular file", 0, 0, {}, {}, {}};
  report.entries.push_back({"races/d.txt", "d", "races", card, false});
  return report;
}

TEST(JsonResult, RoundTripsEveryField) {
  const race_check::SuiteReport report = sample_report();
  std::string error;
  const auto parsed = race_check::parse_json_result(race_check::json_result(report), error);
  ASSERT_TRUE(parsed) << error;
  // Compares the whole report at once, so the test depends on the comparison covering all fields.
  EXPECT_EQ(*parsed, report);
}

// Spoils one place of a good document at a time, so the refusal can only be due to that place: a
// letter with a broken hex escape, two letters where one belongs, an unknown status, another
// schema number, and text where a number belongs.
TEST(JsonResult, RefusesWhatItCannotRead) {
  const std::string good = race_check::json_result(sample_report());
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {"\"expected_winner\": \"T\"", "\"expected_winner\": \"\\\\xZZ\""},
           {"\"expected_winner\": \"T\"", "\"expected_winner\": \"TT\""},
           {"\"status\": \"FLAKY\"", "\"status\": \"BOGUS\""},
           {"\"schema\": 1", "\"schema\": 2"},
           {"\"runs\": 3", "\"runs\": \"three\""}}) {
    std::string text = good;
    const auto at = text.find(from);
    // The searched texts depend on how the writer spaces its output. If that changes, the test
    // stops here and names the text that was not found.
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    std::string error;
    EXPECT_FALSE(race_check::parse_json_result(text, error)) << to;
    EXPECT_FALSE(error.empty());
  }
}

// A judgement without a diff or a digest of the program's own standard error. Without that digest
// the fold compares the whole standard error, which the two-run case further down relies on.
race_check::Judgement judged(Status status, const std::string& reason = "") {
  race_check::Judgement j;
  j.status = status;
  j.reason = reason;
  return j;
}

TEST(RunFold, TallyByStatusWithTheNumberOfDistinctOutputs) {
  race_check::RunFold fold(CompareMode::exact, false, false);
  // Runs end in any order: 5, 2, 4, 1, 3.
  const std::vector<std::pair<int, std::string>> runs = {
      {4, "D\n"}, {1, "B\n"}, {3, "B\n"}, {0, "A\n"}, {2, "C\n"}};
  for (const auto& [run, out] : runs) {
    // Run numbers start at 0 here and at 1 in the texts. The two runs that print B fail, so five
    // runs give four outputs, and the run added as 1 is named as run 2.
    fold.add(run, std::nullopt, exited(out), judged(out == "B\n" ? Status::fail : Status::pass));
  }
  const race_check::FileResult r = fold.finish();
  EXPECT_EQ(r.status, Status::flaky);
  EXPECT_EQ(r.reason, "4 distinct outputs in 5 runs: \u00d73 PASS \u00d72 FAIL; run 2 FAIL")
      << "the first FAIL by run number, run 2, is named";
  EXPECT_EQ(r.distinct_outputs, 4);
  EXPECT_EQ(r.output, "A\n") << "the first run's output, by run number";
  EXPECT_EQ(r.diff, "--- run 1\n+++ run 2\n@@ -1,1 +1,1 @@\n-A\n+B\n");
}

TEST(RunFold, AgreementUnderTheComparisonInForce) {
  race_check::RunFold sorted(CompareMode::sorted, false, false);
  // Even and odd runs swap two lines. Under exact comparison this would be two outputs and a FLAKY
  // result; under sorted it is one.
  for (int run = 0; run < 6; ++run) {
    sorted.add(run, std::nullopt,
               exited(run % 2 == 0 ? "x\ny\nCorrect output.\n" : "y\nx\nCorrect output.\n"),
               judged(Status::pass));
  }
  const race_check::FileResult r = sorted.finish();
  EXPECT_EQ(r.status, Status::pass);
  EXPECT_EQ(r.runs, 6);
  EXPECT_EQ(r.distinct_outputs, 1);
}

// Runs agree on what the program printed: sync_trace's findings after its standard error, which
// name things differently from run to run, do not count; the program's own standard error does,
// and then the row says that only it differs, with its diff.
TEST(RunFold, AgreementOnTheProgramsOwnStandardError) {
  race_check::RunFold fold(CompareMode::exact, false, false);
  for (int run = 0; run < 4; ++run) {
    race_check::Judgement j = judged(Status::pass);
    // The same digest for all four runs says that the program itself wrote the same each time,
    // although the whole standard error, with its changing mutex number, differs.
    j.own_error_digest = std::hash<std::string>{}("");
    fold.add(run, std::nullopt, exited(kCorrect, "finding: mutex#" + std::to_string(run) + "\n"),
             j);
  }
  const race_check::FileResult same = fold.finish();
  EXPECT_EQ(same.status, Status::pass);
  EXPECT_EQ(same.distinct_outputs, 1);

  race_check::RunFold other(CompareMode::exact, false, false);
  other.add(0, std::nullopt, exited(kCorrect, "one\n"), judged(Status::pass));
  other.add(1, std::nullopt, exited(kCorrect, "two\n"), judged(Status::pass));
  const race_check::FileResult r = other.finish();
  EXPECT_EQ(r.status, Status::flaky);
  EXPECT_EQ(r.reason,
            "2 distinct outputs in 2 runs: \u00d72 PASS; only the standard error differs");
  // The outputs are equal, so the diff is made from the two standard errors. A diff of the outputs
  // would be empty and explain nothing.
  EXPECT_EQ(r.diff, "--- run 1\n+++ run 2\n@@ -1,1 +1,1 @@\n-one\n+two\n");
}

// A FLAKY row names the first run of each status but PASS, with its reason.
TEST(RunFold, FlakyNamesTheFirstRunOfEachOtherStatus) {
  race_check::RunFold fold(CompareMode::exact, false, false);
  // Run 5 hangs and is added first, but run 3 hangs too and has the lower number, so it is the one
  // named, as run 4. Going by order of arrival would name a different run from one time to the
  // next.
  for (int run : {5, 3, 0, 4, 1, 2}) {
    const bool hangs = run == 3 || run == 5;
    fold.add(
        run, std::nullopt, exited(hangs ? "" : kCorrect, hangs ? "hang: the report\n" : ""),
        hangs ? judged(Status::timeout, "deadlock: A \u2194 B on a / b") : judged(Status::pass));
  }
  const race_check::FileResult r = fold.finish();
  EXPECT_EQ(r.reason,
            "2 distinct outputs in 6 runs: \u00d74 PASS \u00d72 TIMEOUT; run 4 TIMEOUT: deadlock: "
            "A \u2194 B on a / b");
  // The first run passed: the first failing one's standard error is kept for the reports.
  EXPECT_EQ(r.failing_run, 4);
  EXPECT_EQ(r.failing_error_output, "hang: the report\n");
  EXPECT_EQ(r.error_output, "") << "the first run's own";
}

// With until_fail the runs counted are those up to the first failing one by run number, even
// when later runs ended first.
TEST(RunFold, UntilFailCountsTheRunsUpToTheFirstFailure) {
  race_check::RunFold fold(CompareMode::exact, true, false);
  for (int run : {7, 5, 6, 0, 3, 1, 4, 2}) {
    const bool fails = run == 2 || run == 5;
    // The seed is made from the run number, so the 102 expected below proves that the seed kept
    // belongs to run 2 and not to run 5, which failed and arrived earlier.
    fold.add(run, 100 + static_cast<uint64_t>(run), exited(fails ? "F\n" : "P\n"),
             judged(fails ? Status::fail : Status::pass));
  }
  const race_check::FileResult r = fold.finish();
  // Runs 0, 1 and 2 count: two passes and the first failure. The five others had partly ended
  // before it, and leaving them out makes the result the same in whatever order runs end.
  EXPECT_EQ(r.runs, 3);
  EXPECT_EQ(r.tally, (std::vector<race_check::Tally>{{2, Status::pass}, {1, Status::fail}}));
  EXPECT_EQ(r.failing_seed, 102u);
}

// Processor time of this thread, not time on the clock, so waiting while other processes run is
// not counted. Work handed to another thread would not be counted either.
double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Each run costs the same whatever came before: eight times the distinct outputs, not far from
// eight times the work (re-sorting every outcome on every run would be sixty-four times).
TEST(RunFold, WorkGrowsLinearlyWithDistinctOutputs) {
  const auto cost = [](int runs) {
    double best = 1e9;
    // The best of five: a machine busy with other work (two suites at once) slows some.
    for (int attempt = 0; attempt < 5; ++attempt) {
      race_check::RunFold fold(CompareMode::exact, false, false);
      const double start = thread_cpu_seconds();
      // Adds the runs from the highest number down, so each one becomes the new first run. That is
      // the hard order for a fold that keeps its outcomes sorted or its first run at hand.
      for (int run = runs - 1; run >= 0; --run) {
        fold.add(run, std::nullopt, exited(std::to_string(run) + "\n"), judged(Status::pass));
      }
      const race_check::FileResult r = fold.finish();
      // Other work on the machine can only add time, so the smallest value is the closest to the
      // true cost. The time includes finish(), where work put off by add() would show.
      best = std::min(best, thread_cpu_seconds() - start);
      EXPECT_EQ(r.distinct_outputs, runs);
    }
    return best;
  };
  const double ratio = cost(32000) / cost(4000);
  // Puts the ratio into GoogleTest's report for passing runs as well, so a slow drift towards the
  // limit can be seen before the test fails.
  RecordProperty("ratio", std::to_string(ratio));
  // Between the two cases the comment above sets out: linear work gives about 8 and quadratic work
  // 64. 24 allows three times the linear ratio for noise and still catches the quadratic one.
  EXPECT_LT(ratio, 24) << "8 times the distinct outputs cost " << ratio << " times the work";
}

}  // namespace
