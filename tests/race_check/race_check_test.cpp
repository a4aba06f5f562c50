// race_check end to end: suites made in a private directory, with the real race_sim and with
// small shell stand-ins for implementations that crash, write to stderr, never stop writing, or
// answer differently from run to run. Rows are compared exactly; reports are parsed back.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "race_check_fixture.hpp"
#include "tests/support/source_lines.hpp"
#include "tests/support/terminal.hpp"

namespace {

using namespace race_check_tests;
using testing_support::describe;
using testing_support::run_on_terminal;

// Three passing files give bare rows with no reason after the path. The measured time differs from
// run to run, so without_time puts T in its place before the whole of stdout, blank line and
// totals included, is compared.
TEST_F(RaceCheck, PassingSuite) {
  example("suite", "customary_layout", "a");
  example("suite", "hare_wins", "b");
  example("suite", "count_zero_no_rows", "c", false);
  const RunResult r = check({"suite"});
  // A child ended by a signal has no exit status worth comparing, so the test stops here and
  // prints the whole result instead of failing on a meaningless number below.
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(without_time(r.out),
            "PASS    suite/a.txt\nPASS    suite/b.txt\nPASS    suite/c.txt\n\n"
            "3 files in T s: 3 PASS\n3 passed, 0 failed\n");
  EXPECT_EQ(r.err, "");
}

// One status per file, with its reason on the same line.
struct StatusCase {
  const char* label;
  // Written as it stands to suite/x.txt, so malformed contents such as "1 2 3" can be a case too.
  std::string bytes;     // the race file
  // Because "" means that no x.out is written at all, a case held to an empty .out cannot be
  // expressed in this table.
  std::string expected;  // its .out ("" for none)
  std::vector<std::string> extra_args;
  std::string stand_in;  // a shell body standing in for race_sim ("" for the real one)
  std::string row;       // the first line of its row
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// StatusCase. Without it a failure message would dump the raw bytes of the struct instead of the
// label.
void PrintTo(const StatusCase& c, std::ostream* out) {
  *out << c.label;
}

// Joins the scratch-directory fixture with a parameter. GoogleTest builds a fresh fixture object
// for each case, so the cases can all use the name suite/x.txt.
class Statuses : public RaceCheck, public ::testing::WithParamInterface<StatusCase> {};

// Makes a suite of one file from the case, runs race_check on it and holds the first line of
// stdout to the expected row. The table has only cases that must not pass, so exit status 1 and
// the totals "0 passed, 1 failed" are checked for all of them.
TEST_P(Statuses, RowSaysWhy) {
  const StatusCase& c = GetParam();
  write("suite/x.txt", c.bytes);
  if (!c.expected.empty()) write("suite/x.out", c.expected);
  std::vector<std::string> args = c.extra_args;
  if (!c.stand_in.empty()) {
    args.push_back("--race-sim");
    args.push_back(stand_in("stand_in.sh", c.stand_in));
  }
  args.push_back("suite");
  const RunResult r = check(args);
  ASSERT_TRUE(r.exited) << describe(r);
  // FAIL, ERROR and TIMEOUT share exit status 1; which of them it was is told apart by the row
  // alone.
  EXPECT_EQ(r.exit_status, 1) << r.out;
  // A sanitizer build preloads nothing, so a crash there has no place.
  const std::string killed = "ERROR   suite/x.txt  killed by signal SIGSEGV (11)";
  // rfind(killed, 0) == 0 is a prefix test. It holds for the cases crash and
  // killed_by_another_process, whose rows go on with a place or a sender in a plain build. In a
  // sanitizer build both are replaced by one fixed text that does not end in "*", so they are then
  // compared whole.
  const std::string expected_row =
      testing_support::kSanitizedBuild && c.row.rfind(killed, 0) == 0
          ? killed + " (no place: nothing can be preloaded into the program to record it)"
          : c.row;
  // A row that ends in "*" is a prefix: the rest depends on the machine.
  const std::string row = r.out.substr(0, r.out.find('\n'));
  // The check for an empty string has to come first, since back() on an empty string is undefined.
  if (!expected_row.empty() && expected_row.back() == '*') {
    // Both sides are cut to the length of the pattern without its star. A row shorter than that is
    // not padded, so it compares unequal as it should.
    EXPECT_EQ(row.substr(0, expected_row.size() - 1),
              expected_row.substr(0, expected_row.size() - 1))
        << row;
  } else {
    EXPECT_EQ(row, expected_row);
  }
  // The newline in front ties the totals to the start of a line, so that "10 passed, 1 failed"
  // could not match by its tail.
  EXPECT_NE(r.out.find("\n0 passed, 1 failed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << "colour on a pipe";
}

// The shell bodies carry the cases. ${1#test-file=} strips the prefix of the argument, leaving the
// path for the first output line. "exec sleep 30" turns the shell itself into the sleeper. In
// crash the shell signals itself through $$, while in killed_by_another_process an inner sh
// signals its parent through $PPID, so sender and victim differ, and the sleep after it keeps the
// victim there to be hit. The labels become test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Suite, Statuses,
    ::testing::Values(
        StatusCase{"wrong_winner",
                   kCustomary,
                   "",
                   {},
                   kCorrect + " | sed 's/^Correct output.$/Wrong output.\\nExpected output was "
                              "T.\\nYou output was H./'",
                   "FAIL    suite/x.txt  wrong winner: expected T, computed H"},
        StatusCase{"refuses_a_good_file",
                   kCustomary,
                   "",
                   {},
                   "echo \"Entered filename : ${1#test-file=}\"; echo 'wrong input file format'",
                   "ERROR   suite/x.txt  refused: wrong input file format"},
        StatusCase{"endless_race_too_slow_to_be_stopped",
                   kEndless,
                   "",
                   {"--timeout", "0.5"},
                   "exec sleep 30",
                   "TIMEOUT suite/x.txt  no end within 0.5 s: the race never ends (proven), and a "
                   "run is stopped after 1000 units"},
        StatusCase{"endless_race_ended",
                   kEndless,
                   "",
                   {},
                   "echo \"Entered filename : ${1#test-file=}\"; echo 'Correct output.'",
                   "FAIL    suite/x.txt  the race never ends (proven), but the output ends with "
                   "\"Correct output.\""},
        StatusCase{"endless_race_held_to_its_verdict",
                   kEndless,
                   "",
                   {"--compare", "verdict", "--timeout", "0.5"},
                   "",
                   "TIMEOUT suite/x.txt  no end within 0.5 s: never ends: proven (race_lint says "
                   "why)"},
        StatusCase{"hangs_on_a_race_that_ends",
                   kCustomary,
                   "",
                   {"--timeout", "0.5"},
                   "exec sleep 30",
                   "TIMEOUT suite/x.txt  no end within 0.5 s: should end at unit 16 (--diagnose "
                   "says why it hangs)"},
        StatusCase{"crash",
                   kCustomary,
                   "",
                   {},
                   "kill -SEGV $$",
                   // Where in the shell's libc kill() is, as far as its debug information goes.
                   "ERROR   suite/x.txt  killed by signal SIGSEGV (11) at *"},
        StatusCase{"killed_by_another_process",
                   kCustomary,
                   "",
                   {},
                   "sh -c 'kill -SEGV $PPID'; sleep 5",
                   "ERROR   suite/x.txt  killed by signal SIGSEGV (11), sent by process *"},
        StatusCase{"writes_to_stderr",
                   kCustomary,
                   "",
                   {},
                   kCorrect + "; echo oops >&2",
                   "ERROR   suite/x.txt  wrote to standard error: oops"},
        StatusCase{"exit_status",
                   kCustomary,
                   "",
                   {},
                   kCorrect + "; exit 3",
                   "ERROR   suite/x.txt  exit status 3"},
        StatusCase{"unbounded_output",
                   kCustomary,
                   "",
                   {"--max-output", "100000"},
                   "exec yes 'turtle waiting for loop '",
                   "ERROR   suite/x.txt  output limit: more than 100000 bytes"},
        StatusCase{"no_verdict",
                   kCustomary,
                   "",
                   {},
                   "echo hello",
                   "FAIL    suite/x.txt  line 1 differs from what the file says"},
        StatusCase{"no_verdict_held_to_it",
                   kCustomary,
                   "",
                   {"--compare", "verdict"},
                   "echo hello",
                   "FAIL    suite/x.txt  no verdict in the output"},
        StatusCase{
            "verdict_mode_finds_a_stale_out",
            "1 2 3",
            "whatever\n",
            {"--compare", "verdict"},
            "",
            "ERROR   suite/x.txt  x.out is stale: it records no verdict, but the file says the "
            "refusal \"wrong input file format\""}),
    [](const auto& info) { return std::string(info.param.label); });

// A race that never ends is stopped after its first 1000 units, at the same byte in every run,
// and passes when every byte is what the file says; a program that prints for ever but wrongly
// is stopped there too, and nothing it started is left running.
TEST_F(RaceCheck, EndlessRaceIsStoppedAfterItsFirstUnits) {
  write("suite/x.txt", kEndless);
  const std::string correct = stand_in("correct.sh", kCorrect);
  const RunResult r =
      check({"--race-sim", correct, "--repeat", "3", "--jobs", "3", "--json", "r.json", "suite"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')),
            "PASS    suite/x.txt  \u00d73, stopped after unit 999: the race never ends (proven), "
            "and every byte so far is what the file says");
  const std::string output =
      nlohmann::json::parse(read_file(scratch.file("r.json")))["files"][0]["output"];
  // Units count from 0, so the first 1000 of them are 0 to 999 and the saved output must end with
  // the whole line for unit 999.
  const std::string last = "Hare distance 0 and turtle distance 0 at time unit 999\n";
  // The sizes are unsigned: if the output were shorter than the line, the subtraction below would
  // wrap round to a huge offset and substr would throw.
  ASSERT_GT(output.size(), last.size());
  EXPECT_EQ(output.substr(output.size() - last.size()), last);
  const std::string wrong = stand_in("wrong.sh", "exec yes 'turtle waiting for loop '");
  const RunResult w = check({"--race-sim", wrong, "suite"});
  EXPECT_EQ(w.exit_status, 1) << describe(w);
  EXPECT_EQ(w.out.substr(0, w.out.find('\n')),
            "FAIL    suite/x.txt  line 1 differs from what the file says");
  EXPECT_EQ(processes_running(wrong), 0);
}

TEST_F(RaceCheck, StaleExpectedOutputShowsAShortDiff) {
  example("suite", "customary_layout", "stale");
  std::string out = read_file(scratch.file("suite/stale.out"));
  const std::string line = "Hare distance 9 and turtle distance 6 at time unit 1";
  // If the bundled example ever lost this line, find would give npos and replace would throw, so
  // the test would stop here and not go on with an unchanged file.
  out.replace(out.find(line), line.size(), "Hare distance 9 and turtle distance 7 at time unit 1");
  write("suite/stale.out", out);
  const RunResult r = check({"suite"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(without_time(r.out),
            "FAIL    suite/stale.txt  output differs from stale.out\n"
            "    --- stale.out\n"
            "    +++ output\n"
            "    @@ -17,7 +17,7 @@\n"
            "     turtle waiting for loop \n"
            "     Hare distance 9 and turtle distance 3 at time unit 0\n"
            "     turtle waiting for loop \n"
            "    -Hare distance 9 and turtle distance 7 at time unit 1\n"
            "    +Hare distance 9 and turtle distance 6 at time unit 1\n"
            "     turtle waiting for loop \n"
            "     Hare distance 9 and turtle distance 9 at time unit 2\n"
            "     turtle waiting for loop \n"
            "\n1 file in T s: 1 FAIL\n0 passed, 1 failed\n")
      << r.out;
}

// The whole diff has 71 lines: 20 are shown and a last line says that 51 more were left out. With
// --full-diff the note is gone and the rest is printed.
TEST_F(RaceCheck, LongDiffIsCutUnlessAskedForWhole) {
  example("suite", "customary_layout", "a");
  std::string out = read_file(scratch.file("suite/a.out"));
  // Lower-casing each H touches the lines that begin with "Hare", spreading the differences over
  // the whole output, which makes the diff long.
  for (char& c : out) c = c == 'H' ? 'h' : c;  // every progress line differs
  write("suite/a.out", out);
  const RunResult cut = check({"suite"});
  // The cut falls before the blank line that precedes the summary, so the newline ending the "more
  // diff lines" note is not in this text. What is counted is one newline for the row and one for
  // each of the 20 diff lines.
  const std::string diff_lines = cut.out.substr(0, cut.out.find("\n\n"));
  EXPECT_EQ(std::count(diff_lines.begin(), diff_lines.end(), '\n'), 1 + 20) << cut.out;
  EXPECT_NE(cut.out.find("    ... 51 more diff lines (--full-diff shows them)\n"),
            std::string::npos)
      << cut.out;
  const RunResult whole = check({"--full-diff", "suite"});
  EXPECT_EQ(whole.out.find("more diff lines"), std::string::npos);
  // Unit 16 is the last unit of this race, so finding its line shows that the diff was printed to
  // its end and not merely further than 20 lines.
  EXPECT_NE(whole.out.find("    +Hare distance 36 and turtle distance 61 at time unit 16\n"),
            std::string::npos);
}

// A refusal or a wrong winner is not a failure in itself: when the .out records the same ending
// the file passes, and the row says which ending was expected so that the PASS is not misread.
TEST_F(RaceCheck, RefusalThatTheOutExpectsPasses) {
  example("suite", "empty", "refused");
  example("suite", "wrong_expectation_lower_case", "wrong");
  const RunResult r = check({"suite"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  EXPECT_EQ(without_time(r.out),
            "PASS    suite/refused.txt  refused as refused.out expects\n"
            "PASS    suite/wrong.txt  wrong winner as wrong.out expects\n"
            "\n2 files in T s: 2 PASS\n2 passed, 0 failed\n");
}

// Swaps two neighbouring lines in the .out, which leaves the same set of lines in another order.
// Only the sorted comparison may accept that.
TEST_F(RaceCheck, SortedComparisonAcceptsAnotherLineOrder) {
  example("suite", "customary_layout", "a");
  std::string out = read_file(scratch.file("suite/a.out"));
  const std::string turtle = "turtle waiting for loop \n";
  const std::string report = "Hare distance 9 and turtle distance 3 at time unit 0\n";
  // The two lines are searched for together, so they are known to stand side by side; the same
  // text is put back in the other order and the length of the file does not change.
  out.replace(out.find(turtle + report), turtle.size() + report.size(), report + turtle);
  write("suite/a.out", out);
  // The default comparison has to reject the file first. Otherwise the pass below could also come
  // from an edit that changed nothing.
  EXPECT_EQ(check({"suite"}).exit_status, 1);
  const RunResult sorted = check({"--compare", "sorted", "suite"});
  EXPECT_EQ(sorted.exit_status, 0) << sorted.out;
}

TEST_F(RaceCheck, OutputThatDependsOnTheRunIsFlaky) {
  // The script keeps its run number in a file next to itself. Run 1 finds no file, takes 0 and
  // counts to 1, which is odd, and prints the right verdict; run 2 counts to 2 and prints the
  // wrong one, and so on in turn.
  const std::string alternating =
      stand_in("alternating.sh",
               "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$0.count\"\n"
               "if [ $((n % 2)) -eq 1 ]; then echo 'Correct output.'; "
               "else printf 'Wrong output.\\nExpected output was T.\\nYou output was H.\\n'; fi");
  write("suite/x.txt", kCustomary);
  // Held to the verdict alone: the stand-in prints nothing else.
  const RunResult r = check(
      {"--race-sim", alternating, "--compare", "verdict", "--repeat", "4", "--jobs", "1", "suite"});
  EXPECT_EQ(r.exit_status, 1);
  // Four runs alternate, giving two of each. The reason comes from run 2, the first that failed,
  // and the diff sets run 1 against it: one line is replaced by three, hence "-1,1 +1,3".
  EXPECT_EQ(without_time(r.out),
            "FLAKY   suite/x.txt  2 distinct outputs in 4 runs: \u00d72 PASS \u00d72 FAIL; run 2 "
            "FAIL: wrong winner: expected T, computed H\n"
            "    --- run 1\n    +++ run 2\n    @@ -1,1 +1,3 @@\n    -Correct output.\n"
            "    +Wrong output.\n    +Expected output was T.\n    +You output was H.\n"
            "\n1 file in T s: 1 FLAKY\n0 passed, 1 failed\n")
      << r.out;
  // Stopping at the first failing run leaves run 2 the last.
  fs::remove(alternating + ".count");
  // Six runs are allowed but two take place. Run 1 passes and run 2 fails, so the row counts one
  // of each where all six would have given three and three.
  const RunResult stop = check({"--race-sim", alternating, "--compare", "verdict", "--repeat", "6",
                                "--jobs", "1", "--until-fail", "suite"});
  EXPECT_NE(stop.out.find("in 2 runs: \u00d71 PASS \u00d71 FAIL"), std::string::npos) << stop.out;
}

TEST_F(RaceCheck, AgreeingRepeatsShowTheirCount) {
  example("suite", "customary_layout", "a");
  const RunResult r = check({"--repeat", "3", "suite"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "PASS    suite/a.txt  \u00d73");
}

// The child runs in the file's directory's parent and sees D/NAME.txt, however the suite is
// named; under chaos it gets the injector and seed SEED+k for run k.
TEST_F(RaceCheck, ChildSeesTheSuiteRelativePathAndChaosSettings) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the injector needs its sanitizer runtime";
  const std::string echo =
      stand_in("echo.sh",
               "echo \"$(pwd) $1 ${CHAOS_SEED:-none} ${LD_PRELOAD##*/}\"; echo 'Correct output.'");
  write("deep/suite/x.txt", kCustomary);
  // Resolves symbolic links in the scratch path, so that the string can be compared with the
  // directory the child prints.
  const std::string parent = fs::canonical(scratch.file("deep")).string();
  // A relative directory, a single file inside it, and an absolute directory with a trailing slash
  // must all lead to the same working directory and the same test-file argument.
  for (const std::string& named :
       {std::string("deep/suite"), std::string("deep/suite/x.txt"), scratch.file("deep/suite/")}) {
    // With "-" the JSON goes to stdout, so all of r.out can be parsed as one document.
    const RunResult r = check({"--race-sim", echo, "--compare", "verdict", "--json", "-", named});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto result = nlohmann::json::parse(r.out);
    // Without --chaos there is no seed and the preloaded library is libptk_run.so; under --chaos,
    // further down, it is libptk_trace.so.
    EXPECT_EQ(result["files"][0]["output"],
              parent + " test-file=suite/x.txt none libptk_run.so\nCorrect output.\n")
        << named;
  }
  // Held to an expected output that the first run's seed gives: the second run's differs.
  write("deep/suite/x.out",
        parent + " test-file=suite/x.txt 40 libptk_trace.so\nCorrect output.\n");
  // Run 1 gets seed 40 and prints just what x.out holds; run 2 gets seed 41 and so differs in its
  // first line. One match and one mismatch make the file FLAKY.
  const RunResult chaos = check({"--race-sim", echo, "--chaos", "40", "--repeat", "2", "--jobs",
                                 "1", "--json", "-", "deep/suite"});
  const auto result = nlohmann::json::parse(chaos.out);
  EXPECT_EQ(result["files"][0]["status"], "FLAKY");
  // While the JSON takes stdout the rows go to stderr, so the reason is looked for there.
  EXPECT_NE(chaos.err.find("2 distinct outputs"), std::string::npos);
  // When the runs disagree, the output saved for the file is that of the first run, here the one
  // with seed 40.
  EXPECT_EQ(result["files"][0]["output"],
            parent + " test-file=suite/x.txt 40 libptk_trace.so\nCorrect output.\n");
}

TEST_F(RaceCheck, RowsKeepTheSuiteOrderWhateverFinishesFirst) {
  // Earlier files take longer, so they finish last.
  const std::string slow_first =
      stand_in("slow_first.sh",
               "case \"$1\" in *a.txt) sleep 0.4;; *b.txt) sleep 0.2;; *c.txt) sleep 0.1;; esac\n" +
                   kCorrect);
  // The files are also created in reverse order of name. Neither the order of creation nor that of
  // finishing then agrees with the expected rows, and only sorting by name can produce them.
  for (const char* name : {"d", "c", "b", "a"})
    write(std::string("suite/") + name + ".txt", kCustomary);
  // Four jobs for four files let all of them start at once. With fewer, a short file could be held
  // up behind a long one and the order of finishing would no longer be reversed.
  const RunResult r = check({"--race-sim", slow_first, "--jobs", "4", "suite"});
  EXPECT_EQ(without_time(r.out),
            "PASS    suite/a.txt\nPASS    suite/b.txt\nPASS    suite/c.txt\nPASS    suite/d.txt\n\n"
            "4 files in T s: 4 PASS\n4 passed, 0 failed\n");
}

// The script starts a long sleep in the background, notes its process number from $! and waits for
// it. Killing only the shell would leave the sleep running for up to 1000 seconds.
TEST_F(RaceCheck, TimeoutKillsTheWholeProcessGroup) {
  const std::string lingering = stand_in("lingering.sh", "sleep 1000 & echo $! > \"$0.pid\"; wait");
  write("suite/x.txt", kCustomary);
  const RunResult r = check({"--race-sim", lingering, "--timeout", "0.5", "suite"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("TIMEOUT suite/x.txt  no end within 0.5 s"), std::string::npos);
  // This is the number of the grandchild and not of the shell, so the check below concerns the
  // process that race_check did not start itself.
  const pid_t sleeper = std::stoi(read_file(lingering + ".pid"));
  EXPECT_TRUE(gone_soon(sleeper)) << "left behind: " << sleeper;
}

// Status 0 is a suite that passes, 2 a command line or path that cannot be used, and 3 a program
// under test that cannot be run. The two nowhere cases differ in the slash: a bare name is looked
// up on PATH, while one with a slash is taken as a path.
TEST_F(RaceCheck, ExitStatuses) {
  example("suite", "customary_layout", "a");
  // An ordinary file that exists but may not be executed, so that the last case meets "Permission
  // denied" and not a missing file.
  write("not_executable", "x");
  struct Case {
    std::vector<std::string> args;
    int status;
    // Compared as a prefix. For the passing case it is empty, which leaves stderr unchecked there.
    std::string err_start;
  };
  for (const Case& c : std::vector<Case>{
           {{"suite"}, 0, ""},
           {{"--bogus", "suite"},
            2,
            "race_check: The following argument was not expected: --bogus"},
           {{}, 2, "race_check: no PATH given"},
           {{"missing"}, 2, "race_check: missing: No such file or directory"},
           {{"--race-sim", "nowhere", "suite"},
            3,
            "race_check: cannot run the program under test nowhere: not found on PATH"},
           {{"--race-sim", "./nowhere", "suite"},
            3,
            "race_check: cannot run the program under test ./nowhere: No such file or directory"},
           {{"--race-sim", "./not_executable", "suite"},
            3,
            "race_check: cannot run the program under test ./not_executable: Permission denied"}}) {
    const RunResult r = check(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start);
    // With status 2 or 3 no file is checked, so stdout must stay empty: a script reading the rows
    // gets no half result.
    if (c.status >= 2) {
      EXPECT_EQ(r.out, "");
    }
    // A usage or path error is a single line; a help text printed after it would make this count
    // larger than 1.
    if (c.status == 2) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  // --list prints the paths that the filter leaves, one to a line, in place of rows and a summary.
  const RunResult list = check({"--list", "--filter", "a", "suite"});
  EXPECT_EQ(list.out, "suite/a.txt\n");
}

// Three files: one passes, one has the wrong winner, one is refused (where their expected
// outputs say otherwise); a fourth is filtered out.
const std::string kDiffOfB =
    "--- b.out\n+++ output\n@@ -49,4 +49,6 @@\n turtle waiting for loop \n Hare distance 36 and "
    "turtle distance 61 at time unit 16\n +---------- Race Ends ---------+\n-Correct output.\n"
    "+Wrong output.\n+Expected output was H.\n+You output was T.\n";
// The first line agrees and serves as context, and the verdict line is replaced by the refusal, so
// the hunk covers two lines on either side. The path in it is the one SetUp writes into c.out.
const std::string kDiffOfC =
    "--- c.out\n+++ output\n@@ -1,2 +1,2 @@\n Entered filename : suite/c.txt\n-Correct "
    "output.\n+wrong input file format\n";
// Gives the report tests one common suite whose four files end as PASS, FAIL, ERROR and skipped.
// The totals in each format follow from that: 4 files, of which 1 passed, 2 failed in the wide
// sense and 1 was skipped.
class Reports : public RaceCheck {
 protected:
  void SetUp() override {
    example("suite", "customary_layout", "a");
    // b is a's race expecting the hare, held to a's output; c is held to a verdict.
    example("suite", "customary_layout", "b");
    // Must come after example(), which makes the pair b.txt and b.out: only the race file is
    // replaced here, and the .out stays the one of the race that the turtle wins.
    write("suite/b.txt", "1 3 9 4 2 60 1 T 5 10 H");
    write("suite/c.txt", "1 2 3");
    write("suite/c.out", "Entered filename : suite/c.txt\nCorrect output.\n");
    write("suite/skip_me.txt", kCustomary);
  }
  // Adds the filter and the suite after the report options of the test. The pattern wants a slash,
  // one of the letters a, b or c, and then .txt at the end, so suite/b.txt matches and
  // suite/skip_me.txt does not.
  RunResult run(std::vector<std::string> args) const {
    args.insert(args.end(), {"--filter", "/[abc]\\.txt$", "suite"});
    return check(args);
  }
};

// Reads the report back with an XML parser and checks fields, so the test does not depend on
// layout or escaping.
TEST_F(Reports, JUnitFieldByField) {
  const RunResult r = run({"--junit", "junit.xml"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(scratch.file("junit.xml").c_str()));
  const pugi::xml_node suite = doc.child("testsuites").child("testsuite");
  // Both suite files and the filtered one share a directory, so exactly one testsuite element is
  // expected; the element taken above would otherwise be merely the first of several.
  EXPECT_EQ(std::distance(doc.child("testsuites").children("testsuite").begin(),
                          doc.child("testsuites").children("testsuite").end()),
            1);
  // tests counts the skipped file too: 1 passed, 1 failure, 1 error and 1 skipped make 4.
  EXPECT_EQ(suite.attribute("tests").as_int(), 4);
  EXPECT_EQ(suite.attribute("failures").as_int(), 1);
  EXPECT_EQ(suite.attribute("errors").as_int(), 1);
  EXPECT_EQ(suite.attribute("skipped").as_int(), 1);
  // Copied into a vector, because the children can only be walked in order while the checks below
  // pick them by index.
  std::vector<pugi::xml_node> cases(suite.children("testcase").begin(),
                                    suite.children("testcase").end());
  // Stops the test when the number is wrong, since the checks below index up to 3.
  ASSERT_EQ(cases.size(), 4u);
  const char* names[] = {"a", "b", "c", "skip_me"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_STREQ(cases[i].attribute("classname").value(), "races.suite");
    EXPECT_STREQ(cases[i].attribute("name").value(), names[i]);
  }
  // The default of -1 is what a missing attribute gives, so leaving the time out fails the check
  // instead of reading as 0.
  EXPECT_GE(cases[0].attribute("time").as_double(-1), 0.0);
  EXPECT_TRUE(cases[0].child("failure").empty() && cases[0].child("error").empty());
  // The passing run printed exactly its expected output, so the .out file can serve as the
  // reference for what the report stores.
  EXPECT_EQ(std::string(cases[0].child("system-out").text().get()),
            read_file(scratch.file("suite/a.out")));
  // A wrong winner is a JUnit failure while a refused file is a JUnit error: the first says the
  // program answered wrongly, the second that no race was judged.
  EXPECT_STREQ(cases[1].child("failure").attribute("type").value(), "FAIL");
  EXPECT_STREQ(cases[1].child("failure").attribute("message").value(),
               "wrong winner: expected H, computed T");
  EXPECT_STREQ(cases[2].child("error").attribute("type").value(), "ERROR");
  EXPECT_STREQ(cases[2].child("error").attribute("message").value(),
               "refused: wrong input file format (1:6: the hare's rest length: the file ends "
               "where it must stand)");
  EXPECT_FALSE(cases[3].child("skipped").empty());
}

// Asks for both reports in one run and reads each back. The JSON covers all four files, the grades
// only the three that were checked.
TEST_F(Reports, JsonAndGradescopeParseBack) {
  const RunResult r =
      run({"--json", "result.json", "--gradescope", "results.json", "--points", "2"});
  EXPECT_EQ(r.exit_status, 1);
  const auto result = nlohmann::json::parse(read_file(scratch.file("result.json")));
  EXPECT_EQ(result["schema"], 1);
  EXPECT_EQ(result["counts"]["passed"], 1);
  EXPECT_EQ(result["counts"]["failed"], 2);
  EXPECT_EQ(result["counts"]["skipped"], 1);
  const auto& files = result["files"];
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0]["path"], "suite/a.txt");
  EXPECT_EQ(files[0]["status"], "PASS");
  EXPECT_EQ(files[0]["expected_winner"], "T");
  EXPECT_EQ(files[0]["computed_winner"], "T");
  EXPECT_EQ(files[0]["runs"], 1);
  EXPECT_EQ(files[1]["status"], "FAIL");
  EXPECT_EQ(files[1]["reason"], "wrong winner: expected H, computed T");
  EXPECT_EQ(files[1]["expected_winner"], "H");
  EXPECT_EQ(files[1]["computed_winner"], "T");
  EXPECT_EQ(files[2]["status"], "ERROR");
  // The three numbers of c.txt end before any winner letter, so the expected winner is null and
  // not an empty string.
  EXPECT_TRUE(files[2]["expected_winner"].is_null());
  EXPECT_EQ(files[3]["status"], "SKIPPED");
  const std::string reproduce = files[1]["reproduce"];
  EXPECT_NE(reproduce.find(" test-file=suite/b.txt"), std::string::npos) << reproduce;
  // The reproducing command really reproduces the run.
  const RunResult again = run_program("/bin/sh", {"sh", "-c", reproduce});
  EXPECT_EQ(again.out, files[1]["output"].get<std::string>());

  const auto grades = nlohmann::json::parse(read_file(scratch.file("results.json")));
  // The filtered file does not appear among the tests, so it can neither earn points nor cost any.
  ASSERT_EQ(grades["tests"].size(), 3u);
  // One passing file at --points 2 gives 2.0; the other two files add nothing.
  EXPECT_EQ(grades["score"], 2.0);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(grades["tests"][i]["max_score"], 2.0);
    EXPECT_EQ(grades["tests"][i]["output_format"], "text");
  }
  EXPECT_EQ(grades["tests"][0]["status"], "passed");
  EXPECT_EQ(grades["tests"][1]["score"], 0.0);
  EXPECT_EQ(grades["tests"][1]["status"], "failed");
  // The text shown to the student is status and reason on the first line with the diff beneath it,
  // not indented as it is in the rows and in TAP.
  EXPECT_EQ(grades["tests"][1]["output"],
            "FAIL: wrong winner: expected H, computed T\n" + kDiffOfB);
}

// The whole of stdout is compared, so any stray row or summary among the TAP lines would fail the
// test.
TEST_F(Reports, TapLineByLine) {
  const RunResult r = run({"--tap"});
  EXPECT_EQ(r.exit_status, 1);
  // Puts four spaces in front of the first character of each line. The pattern needs a character
  // after the newline, so the newline that ends the text gets no spaces behind it. Context lines,
  // which already begin with a space, come out with five.
  const auto indented = [](const std::string& text) {
    return std::regex_replace(text, std::regex("(^|\n)(.)"), "$1    $2");
  };
  // The plan 1..4 counts the filtered file, which is reported as ok with a SKIP note, so a TAP
  // reader does not miss a number.
  EXPECT_EQ(r.out,
            "TAP version 13\n1..4\n"
            "ok 1 - suite/a.txt\n"
            "not ok 2 - suite/b.txt\n  ---\n  status: FAIL\n"
            "  reason: \"wrong winner: expected H, computed T\"\n  diff: |\n" +
                indented(kDiffOfB) +
                "  ...\n"
                "not ok 3 - suite/c.txt\n  ---\n  status: ERROR\n"
                "  reason: \"refused: wrong input file format (1:6: the hare's rest length: the "
                "file ends where it must stand)\"\n  diff: |\n" +
                indented(kDiffOfC) +
                "  ...\n"
                "ok 4 - suite/skip_me.txt # SKIP filtered out\n");
}

// Ctrl-C, SIGTERM and SIGHUP alike: every child is stopped with what it started, the rows of
// the finished files and the summary are printed, and the exit status is 128 + the signal.
class Signals : public RaceCheck, public ::testing::WithParamInterface<int> {};

// One file finishes at once and two hang, which gives the signal something finished to report and
// something running to stop. Each hanging script has a child of its own, so four processes have to
// be gone at the end.
TEST_P(Signals, StopTheRunAndLeaveNoChildren) {
  const int signal = GetParam();
  // The names contain $$, so the two slow scripts do not write to the same files. The sleeper's
  // file is renamed before the script's own: once two .pid files exist, both .sleeper files do as
  // well, and that is why the wait below looks at .pid alone.
  const std::string blocking = stand_in(
      "blocking.sh", "case \"$1\" in *a_fast.txt) " + kCorrect +
                         "; exit 0;; esac\n"
                         "sleep 1000 & echo $! > \"$0.$$.s\"; echo $$ > \"$0.$$.p\"; "
                         // Renamed whole, so that a file seen is never one half written.
                         "mv \"$0.$$.s\" \"$0.$$.sleeper\"; mv \"$0.$$.p\" \"$0.$$.pid\"; wait");
  for (const char* name : {"a_fast", "b_slow", "c_slow"}) {
    write(std::string("suite/") + name + ".txt", kCustomary);
  }
  const std::string out_file = scratch.file("rows.txt");
  // Three jobs let all three files run together, and the timeout of 300 s is far beyond the wait
  // below, so the signal is what ends the run and not a timeout.
  BackgroundRaceCheck run(
      scratch.path(),
      {"--race-sim", blocking, "--jobs", "3", "--timeout", "300", "--json", "result.json", "suite"},
      out_file);
  // Wait (bounded) until both slow children are running, and the fast row is out.
  for (int i = 0; i < 3000 && (count_files(".pid") < 2 || read_file(out_file).empty()); ++i) {
    // 3000 rounds of 10 ms bound the wait at about 30 s; if it runs out, the two assertions after
    // the loop end the test before a signal is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count_files(".sleeper"), 2);
  ASSERT_EQ(count_files(".pid"), 2);
  kill(run.pid(), signal);
  const int status = run.wait();
  // race_check has to handle the signal and then exit by itself. If it died of the signal this
  // would be false, and there would be no exit status to compare.
  ASSERT_TRUE(WIFEXITED(status));
  // By the usual numbers SIGINT gives 130, SIGTERM 143 and SIGHUP 129, the values a shell also
  // reports for a program ended by these signals.
  EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
  // The two stopped files get no rows and count as not run, neither passed nor failed, so an
  // interruption does not look like a failing suite.
  EXPECT_EQ(without_time(read_file(out_file)),
            "PASS    suite/a_fast.txt\n\ninterrupted: 1 of 3 files checked\n"
            "1 file in T s: 1 PASS\n1 passed, 0 failed, 2 not run\n");
  const auto result = nlohmann::json::parse(read_file(scratch.file("result.json")));
  EXPECT_EQ(result["exit_status"], 128 + signal);
  // Index 1 is b_slow: it had been started, but a run that was cut off is reported like one that
  // never began.
  EXPECT_EQ(result["files"][1]["status"], "NOT RUN");
  // Walks all files that the scripts left and picks the .pid and .sleeper ones. That covers both
  // the shells race_check started and the sleeps which those started in turn.
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    const std::string name = entry.path().string();
    if (name.find(".sleeper") == std::string::npos && name.find(".pid") == std::string::npos)
      continue;
    const pid_t child = std::stoi(read_file(name));
    EXPECT_TRUE(gone_soon(child)) << "left behind: " << child;
  }
}

// sigabbrev_np gives the name without SIG, so the tests are called INT, TERM and HUP.
INSTANTIATE_TEST_SUITE_P(RaceCheck, Signals, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// On a terminal: colour, and a progress line on stderr that is erased before the summary.
TEST_F(RaceCheck, TerminalShowsColourAndProgressUnlessNoColor) {
  example("suite", "customary_layout", "a");
  // The suite is named by its absolute path, and the rows show it as it was given, so the expected
  // rows contain that path as well.
  const std::string suite = scratch.file("suite");
  const auto colour = run_on_terminal(RACE_CHECK_PATH, {"race_check", suite}, 1 << 20);
  // The colour spans the status together with its padding to eight columns, so the path after it
  // starts in the same column as in a plain row.
  EXPECT_NE(colour.screen.find("\033[32mPASS    \033[0m" + suite + "/a.txt\n"), std::string::npos)
      << colour.screen;
  // "\r\033[K" goes back to the start of the line and clears it. It stands before the progress
  // text to overwrite the last one, and directly after it to leave a clean line for what comes
  // next.
  EXPECT_NE(colour.screen.find("\r\033[K[1/1] 0 running, 0 failed\r\033[K"), std::string::npos)
      << colour.screen;
  EXPECT_NE(colour.screen.find("\n1 passed, 0 failed\n"), std::string::npos);
  const auto plain =
      run_on_terminal(RACE_CHECK_PATH, {"race_check", suite}, 1 << 20, false, {{"NO_COLOR", "1"}});
  // "\033[3" begins the codes that set a normal text colour, such as 32 for green, but not
  // "\033[K", so the erasing of the progress line does not count as colour.
  EXPECT_EQ(plain.screen.find("\033[3"), std::string::npos) << plain.screen;
  EXPECT_NE(plain.screen.find("PASS    " + suite + "/a.txt\n"), std::string::npos);
  EXPECT_NE(plain.screen.find("\r\033[K[1/1]"), std::string::npos) << "progress is not colour";
  // check() reads the output through a pipe, where colour is off by default, so finding it here
  // shows that the option overrides that.
  const auto forced = check({"--color", "always", "suite"});
  EXPECT_NE(forced.out.find("\033[32mPASS"), std::string::npos);
}

// The bundled examples pass, also repeated under schedule chaos.
TEST(ExampleSuite, PassesPlainRepeatedAndUnderChaos) {
  // The first, empty set of options is the plain run. Repeats come next, and the chaos run is
  // added below only where the injector can be preloaded.
  std::vector<std::vector<std::string>> runs = {{}, {"--repeat", "5"}};
  // A sanitizer runtime must come first in LD_PRELOAD, before the injector.
  if (!testing_support::kSanitizedBuild) runs.push_back({"--chaos", "1", "--repeat", "5"});
  for (const std::vector<std::string>& extra : runs) {
    // The vector is the child's whole argument list, so its first element is the program name and
    // the options start at the second.
    std::vector<std::string> argv = {"race_check", "--quiet"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("races/");
    RunOptions options;
    // The path races/ is relative and leads to the bundled suite only from the source directory.
    options.working_directory = SOURCE_DIR;
    const RunResult r = run_program(RACE_CHECK_PATH, argv, options);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    // The leading space leaves the number of passing files open, so adding an example does not
    // break this check.
    EXPECT_NE(r.out.find(" passed, 0 failed\n"), std::string::npos) << r.out;
  }
  // Every byte of every example, high bytes included, goes into reports that parse back.
  const ScratchDir reports("ptk_race_check_reports");
  RunOptions options;
  options.working_directory = SOURCE_DIR;
  const RunResult r = run_program(
      RACE_CHECK_PATH,
      {"race_check", "--junit", reports.file("j.xml"), "--json", reports.file("r.json"), "races/"},
      options);
  EXPECT_EQ(r.exit_status, 0);
  pugi::xml_document doc;
  // load_file converts to true only when the file was found and parsed as XML, so this one check
  // covers both.
  EXPECT_TRUE(doc.load_file(reports.file("j.xml").c_str()));
  const auto result = nlohmann::json::parse(read_file(reports.file("r.json")));
  EXPECT_EQ(result["counts"]["failed"], 0);
}

}  // namespace

namespace {

using namespace race_check_tests;
using testing_support::describe;

// Gives the bare names of a directory's entries in sorted order. The iterator promises no order,
// so without the sort the comparisons with fixed lists would depend on the file system.
std::vector<std::string> files_in(const std::string& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// One trace and swimlane page per file, named as the charts are (two files named a apart), and
// linked from the HTML report relative to it.
TEST_F(RaceCheck, TraceWritesOnePagePerFileLinkedFromTheReport) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  // Two directories each hold an a.txt, so their pages would share a name. The file checked first
  // keeps a.html and the other becomes a-2.html.
  example("one", "customary_layout", "a");
  example("two", "hare_wins", "a");
  const RunResult r = check({"--trace", "traces", "--html", "report.html", "one", "two"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(files_in(scratch.file("traces")),
            (std::vector<std::string>{"a-2.html", "a-2.trace.json", "a.html", "a.trace.json"}));
  // a.trace.json belongs to the file from the directory "one", the customary race, whose threads
  // are listed below.
  const nlohmann::json trace =
      nlohmann::json::parse(read_file(scratch.file("traces/a.trace.json")));
  // A set, because neither the order of the events nor a name that occurs twice matters, only
  // which threads are named.
  std::set<std::string> threads;
  for (const auto& e : trace["traceEvents"]) {
    // In the trace event format "M" marks metadata; the events named thread_name carry the
    // thread's label in args.name.
    if (e["ph"] == "M" && e["name"] == "thread_name") threads.insert(e["args"]["name"]);
  }
  EXPECT_EQ(threads,
            (std::set<std::string>{"main", "Turtle#1", "Hare#2", "Randomizer#3", "Report#4"}));
  const std::string html = read_file(scratch.file("report.html"));
  // The report lies next to the traces directory, so the link has no leading path, and the two can
  // be moved together.
  EXPECT_NE(html.find("<a href=\"traces/a.html\">swimlanes of run 1</a>"), std::string::npos);
  EXPECT_NE(html.find("<a href=\"traces/a-2.html\">swimlanes of run 1</a>"), std::string::npos);
}

// With repeats, the first run's trace and the first failing run's are kept, and no other.
TEST_F(RaceCheck, TraceKeepsTheFirstRunAndTheFirstFailingOne) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  write("suite/a.txt", kCustomary);
  write("suite/a.out", "Correct output.\n");
  // Runs 1 and 2 pass, 3 and 4 fail, 5 passes; each writes its run number and pid.
  const std::string flaky =
      stand_in("flaky.sh",
               "n=$(($(cat " + scratch.file("count") +
                   " 2>/dev/null || echo 0) + 1))\n"
                   "echo $n > " +
                   scratch.file("count") + "\necho \"$n $$\" >> " + scratch.file("pids") +
                   "\n"
                   "if [ $n = 3 ] || [ $n = 4 ]; then echo wrong; else echo 'Correct output.'; fi");
  // The script counts its runs in a file, so one job at a time keeps its number equal to
  // race_check's run number. The result is a known order: pass, pass, fail, fail, pass.
  const RunResult r = check({"--race-sim", flaky, "--jobs", "1", "--repeat", "5", "--trace", "t",
                             "--json", "r.json", "suite"});
  ASSERT_EQ(r.exit_status, 1) << describe(r);
  // Five runs leave two pages with their traces. Run 4 also fails, but the place for the failing
  // page is already taken by run 3.
  EXPECT_EQ(files_in(scratch.file("t")),
            (std::vector<std::string>{"a.failing.html", "a.failing.trace.json", "a.html",
                                      "a.trace.json"}));
  // Maps a run number to the process number the script wrote for it, which is how a saved trace
  // can be traced back to its run.
  std::map<int, std::string> pid_of_run;
  std::istringstream pids(read_file(scratch.file("pids")));
  // Each line of the file is "run pid", so the loop takes two words at a time and ends when no
  // further number can be read.
  for (int run; pids >> run;) pids >> pid_of_run[run];
  // Takes the process number from the first process_name event of a trace, as text, to be compared
  // with what the script wrote as $$.
  const auto process_of = [&](const std::string& trace) {
    const nlohmann::json document = nlohmann::json::parse(read_file(trace));
    for (const auto& e : document["traceEvents"]) {
      if (e["ph"] == "M" && e["name"] == "process_name")
        return std::to_string(e["pid"].get<long>());
    }
    return std::string();
  };
  EXPECT_EQ(process_of(scratch.file("t/a.trace.json")), pid_of_run[1]);
  // Run 3 is the first failing run; a trace of run 4 would carry another process number.
  EXPECT_EQ(process_of(scratch.file("t/a.failing.trace.json")), pid_of_run[3]);
  const nlohmann::json saved = nlohmann::json::parse(read_file(scratch.file("r.json")));
  const auto& result = saved.at("files").at(0);
  // --trace was given as the relative "t", while the saved result holds the full path of the page.
  EXPECT_EQ(result["trace_page"], scratch.file("t/a.html"));
  EXPECT_EQ(result["failing_trace_page"], scratch.file("t/a.failing.html"));
}

// A run stopped at its timeout still leaves its trace in the directory asked for, and sync_trace
// its own directory nowhere.
TEST_F(RaceCheck, TraceOfATimedOutRunIsWrittenAndCleanedUp) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  write("suite/endless.txt", kEndless);
  // An empty directory of the test's own as TMPDIR: anything left behind by the run would show up
  // there, and nothing else could.
  fs::create_directory(scratch.file("tmp"));
  RunOptions options;
  options.extra_env = {{"TMPDIR", scratch.file("tmp")}};
  // Held to the verdict, a race that never ends runs until its timeout.
  const RunResult r =
      check({"--compare", "verdict", "--timeout", "1", "--trace", "t", "suite"}, options);
  EXPECT_EQ(r.exit_status, 1) << describe(r);
  // A prefix test: the row has to begin with TIMEOUT, whatever reason follows.
  EXPECT_EQ(r.out.rfind("TIMEOUT", 0), 0u) << r.out;
  // The first run is also the failing one here, yet there is a single page and no second copy
  // under the name endless.failing.
  EXPECT_EQ(files_in(scratch.file("t")),
            (std::vector<std::string>{"endless.html", "endless.trace.json"}));
  // The trace has reached t by now, so whatever temporary directory was used on the way must be
  // gone again, even though the program had to be killed.
  EXPECT_TRUE(files_in(scratch.file("tmp")).empty())
      << testing::PrintToString(files_in(scratch.file("tmp")));
}

TEST_F(RaceCheck, TraceUnderChaosAndRefusals) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  example("suite", "readme_example", "a");
  const RunResult chaos = check({"--trace", "t", "--chaos", "3", "--chaos-rate", "60", "suite"});
  ASSERT_EQ(chaos.exit_status, 0) << describe(chaos);
  const std::string trace = read_file(scratch.file("t/a.trace.json"));
  // The trace is searched as plain text: one event marked as injected is enough to show that the
  // injector worked while the tracer was recording.
  EXPECT_TRUE(trace.find("\"how\":\"injected\"") != std::string::npos)
      << "the injector under the tracer";
  // A race file that a page would replace: refused before anything runs.
  write("other/b.html", kCustomary);
  // The page for b.html would be named b.html and land in the directory other, on top of the race
  // file itself.
  const RunResult over = check({"--trace", "other", "other/b.html"});
  EXPECT_EQ(over.exit_status, 2) << describe(over);
  EXPECT_NE(over.err.find("is a race file of this run"), std::string::npos) << over.err;
  // The race file must still hold its own bytes, which shows that the refusal came before any page
  // was written.
  EXPECT_EQ(read_file(scratch.file("other/b.html")), kCustomary);
  // x.json was never made. The message is nevertheless about --trace, so the combination of
  // options is refused without regard to whether the saved result can be read.
  const RunResult saved = check({"--from-json", "x.json", "--trace", "t"});
  EXPECT_EQ(saved.exit_status, 2);
  EXPECT_NE(saved.err.find("--trace does not apply"), std::string::npos) << saved.err;
}

}  // namespace

namespace {

using namespace race_check_tests;
using testing_support::describe;

// Learner-style implementations that hang: under --diagnose the TIMEOUT row names why, and the
// JUnit report and the HTML page carry the whole report.
struct DiagnoseCase {
  const char* label;
  const char* shape;  // of tests/sync_trace/hangs.c
  // Compared as a prefix, so it may stop before a part that changes, such as a time.
  std::string row;    // the row's first line
  // Searched for in the raw text of the JUnit and HTML reports, so it must contain no character
  // that these escape, such as "<" or "&".
  std::string in_report;
};

// A separate overload, since each parameter type needs its own to be shown by its label in failure
// messages.
void PrintTo(const DiagnoseCase& c, std::ostream* out) {
  *out << c.label;
}

class Diagnose : public RaceCheck, public ::testing::WithParamInterface<DiagnoseCase> {};

// The program hangs in the shape the case names, is stopped after 2 s, and the cause has to appear
// in three places: briefly in the row and at length in both reports.
TEST_P(Diagnose, TimeoutRowNamesTheCause) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  const DiagnoseCase& c = GetParam();
  write("suite/a.txt", kCustomary);
  // exec replaces the shell, so the hanging program is itself the process that race_check started
  // and not a child of it.
  const std::string learner =
      stand_in("learner.sh", std::string("exec ") + HANGS_PATH + " " + c.shape);
  const RunResult r = check({"--race-sim", learner, "--diagnose", "--timeout", "2", "--junit",
                             "junit.xml", "--html", "report.html", "suite"});
  ASSERT_EQ(r.exit_status, 1) << describe(r);
  // Only the start of the row is held, because the lost wake-up row goes on with a time after
  // "since ".
  EXPECT_EQ(r.out.substr(0, c.row.size()), c.row) << r.out;
  const std::string junit = read_file(scratch.file("junit.xml"));
  // This sentence opens the diagnosis of a complete standstill; the duration after "for" is left
  // open.
  EXPECT_TRUE(junit.find("hang: every thread blocked for") != std::string::npos) << junit;
  EXPECT_TRUE(junit.find(c.in_report) != std::string::npos) << junit;
  const std::string html = read_file(scratch.file("report.html"));
  EXPECT_TRUE(html.find(c.in_report) != std::string::npos);
}

// A hand-over tested with an if, under chaos at 100 %: the row names the condition whose
// injected wake-up the waiter went on after.
TEST_F(RaceCheck, DiagnoseNamesTheInjectedWakeUpThatChangedTheOutput) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  write("suite/a.txt", kCustomary);
  write("suite/a.out", "value 42\n");
  // if_handover prints a value and no race, which is why a.out holds "value 42" and the check is
  // made against that file.
  const std::string learner =
      stand_in("learner.sh", std::string("exec ") + HANGS_PATH + " if_handover");
  // The same program without chaos has to pass first, so that the failure below can be put down to
  // the injected wake-ups.
  const RunResult calm = check({"--race-sim", learner, "--diagnose", "suite"});
  EXPECT_EQ(calm.exit_status, 0) << describe(calm);
  // At a rate of 100 the result still depends on scheduling: if both runs go wrong alike the row
  // says FAIL, and if they differ it says FLAKY. Both are accepted.
  const RunResult r = check({"--race-sim", learner, "--diagnose", "--chaos", "1", "--chaos-rate",
                             "100", "--repeat", "2", "suite"});
  ASSERT_EQ(r.exit_status, 1) << describe(r);
  const std::string row = r.out.substr(0, r.out.find('\n'));
  EXPECT_TRUE(row.rfind("FAIL    suite/a.txt", 0) == 0 || row.rfind("FLAKY   suite/a.txt", 0) == 0)
      << row;
  // The text ends at "hangs.c:" so that the line number stays open and edits to that source do not
  // break the test.
  EXPECT_NE(row.find("(misuse: IfConsumer#1 went on after an injected wake-up of ready, without "
                     "waiting again, at hangs.c:"),
            std::string::npos)
      << row;
}

// A run stopped at its timeout, or killed by a signal, keeps what it printed with stdio (the
// program's stdout is line-buffered under race_check), and a TIMEOUT says how far it got and how
// fast, from its turtle lines: slow is not hung. Only a run with no unit done is told to try
// --diagnose.
TEST_F(RaceCheck, AStoppedRunKeepsWhatItPrintedAndSaysHowFarItGot) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "a sanitizer build preloads nothing";
  write("suite/a.txt", kCustomary);  // ends at unit 16
  // The first number given to the learner is how many units it gets through. Seven units in 0.5 s
  // are 14 a second, and the race has 17 units, 0 to 16, which at that speed take 17 / 14 = 1.21
  // s, shown as 1.2. With no unit done there is no speed to work from, so that row points to
  // --diagnose.
  const struct {
    std::vector<std::string> args;
    std::string row;
    std::size_t turtle_lines;
  } kCases[] = {
      {{"stalls", "7"},
       "TIMEOUT suite/a.txt  no end within 0.5 s: still running at unit 7 of 16 (\u2248 14 "
       "units/s; it would need about 1.2 s)",
       7},
      {{"stalls", "0"},
       "TIMEOUT suite/a.txt  no end within 0.5 s: should end at unit 16 (--diagnose says why it "
       "hangs)",
       0},
      // Placed at the program's own call of raise, not inside the C library.
      {{"crashes", "3"},
       "ERROR   suite/a.txt  killed by signal SIGSEGV (11) at stdio_learner.c:" +
           std::to_string(ptk_test::line_containing(
               std::string(SOURCE_DIR) + "/tests/race_check/stdio_learner.c", "raise(SIGSEGV)")) +
           " (main)",
       3},
  };
  for (const auto& c : kCases) {
    std::string body = std::string("exec ") + STDIO_LEARNER_PATH;
    for (const std::string& arg : c.args) body += " " + arg;
    // The name is built from the arguments, for instance learner_stalls7.sh, so each case has a
    // script of its own.
    const std::string learner = stand_in("learner_" + c.args[0] + c.args[1] + ".sh", body);
    const RunResult r =
        check({"--race-sim", learner, "--timeout", "0.5", "--json", "result.json", "suite"});
    EXPECT_EQ(r.exit_status, 1) << describe(r);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.row) << c.args[0] << " " << c.args[1];
    const nlohmann::json j = nlohmann::json::parse(read_file(scratch.file("result.json")));
    // The expected text is the opening line and one turtle line per finished unit. The comparison
    // is exact, so neither a lost buffer nor a line printed twice would pass.
    std::string expected = "+--------- Race Begins --------+\n";
    for (std::size_t i = 0; i < c.turtle_lines; ++i) expected += "turtle waiting for loop \n";
    EXPECT_EQ(j["files"][0]["output"], expected) << "what it printed before it was stopped";
  }
}

// Learners' race_sim programs made from the kit's own sources (tests/learners/), each with one
// typical mistake: the row names it, in one command each; the kit's own race_sim passes every
// file in every mode.
TEST_F(RaceCheck, EachLearnersMistakeIsNamedInItsRow) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  const std::string races = std::string(SOURCE_DIR) + "/races/";
  // The copies go into a directory that is again called races, so the program is given the path
  // races/NAME.txt just as in the bundled suite.
  for (const char* name : {"customary_layout", "passes_finish_brought_back"}) {
    write(std::string("races/") + name + ".txt", read_file(races + name + ".txt"));
    write(std::string("races/") + name + ".out", read_file(races + name + ".out"));
  }
  const std::string customary = "races/customary_layout.txt";
  const std::string hare_moved = "races/passes_finish_brought_back.txt";  // repositions the hare
  // The inversion's first locks: the hare's haredone_t, and the turtle's winner_lock, on the line
  // before its own haredone_t.
  const std::string lock_order_source = std::string(LEARNER_SOURCES) + "/lock_order.cpp";
  // Line numbers are looked up in the source when the test runs, so edits above these lines do not
  // break it. The same statement occurs more than once, and the last argument picks which: the
  // first is the hare's, the second the turtle's.
  const std::string haredone_lock = "pthread_mutex_lock(&run->haredone_t);";
  const int hare_first = ptk_test::line_containing(lock_order_source, haredone_lock, 1);
  const int turtle_first = ptk_test::line_containing(lock_order_source, haredone_lock, 2);
  const struct {
    const char* label;
    std::vector<std::string> args;
    // Has to match the whole text it is given, so a pattern that leaves the end open says so with
    // ".*" within a line or "[^]*" across lines.
    std::regex row;
  } kLearners[] = {
      // Opposite lock orders: the finding, or, when the run did deadlock, the deadlock.
      {"lock_order",
       {"--race-sim", LOCK_ORDER_PATH, "--diagnose", customary},
       std::regex("(FAIL    races/customary_layout.txt  potential deadlock: Turtle#1 took "
                  "race.winner_lock then race.haredone_t \\(lock_order.cpp:" +
                  std::to_string(turtle_first - 1) +
                  " .*; Hare#2 took race.haredone_t then race.winner_lock \\(lock_order.cpp:" +
                  std::to_string(hare_first) +
                  " .*)|(TIMEOUT "
                  "races/customary_layout.txt  deadlock: Turtle#1 \u2194 Hare#2 .*)")},
      {"off_by_one",
       {"--race-sim", OFF_BY_ONE_PATH, customary},
       std::regex("FAIL    races/customary_layout.txt  output differs from customary_layout.out\n"
                  "    --- customary_layout.out\n    \\+\\+\\+ output\n    @@ [^\n]*\n"
                  "(    [^\n]*\n)*    -Hare distance [0-9]+ and turtle distance [0-9]+ at time "
                  "unit 4\n    \\+Hare distance [0-9]+ and turtle distance [0-9]+ at time unit "
                  "5\n[^]*")},
      {"null_letter",
       {"--race-sim", NULL_LETTER_PATH, hare_moved},
       // The faulting line, and its frames below the row.
       std::regex(
           "ERROR   races/passes_finish_brought_back.txt  killed by signal SIGSEGV \\(11\\) "
           "at null_letter.cpp:" +
           std::to_string(ptk_test::line_containing(
               std::string(LEARNER_SOURCES) + "/null_letter.cpp",
               "*distance = saturating_add(*distance, record.distance);")) +
           " \\(operator\\(\\)\\)\n    #0 null_letter.cpp:[0-9]+ \\(operator\\(\\)\\)\n[^]*")},
      // The turtle sleeps 100 ms a unit: 17 units cannot end within 1 s.
      {"sleep_per_unit",
       {"--race-sim", SLEEP_PER_UNIT_PATH, "--timeout", "1", customary},
       std::regex("TIMEOUT races/customary_layout.txt  no end within 1 s: still running at unit "
                  "[0-9]+ of 16 \\(\u2248 [0-9.]+ units/s; it would need about [0-9.]+ s\\)")},
  };
  for (const auto& learner : kLearners) {
    const RunResult r = check(learner.args);
    EXPECT_EQ(r.exit_status, 1) << learner.label << "\n" << describe(r);
    // Cuts off the summary and keeps the row with any lines below it.
    const std::string rows = r.out.substr(0, r.out.find("\n\n1 file"));
    // Two patterns also describe the lines under the row, the diff and the stack frames, so they
    // get the whole text with its last newline put back. The others get the first line alone. The
    // label is a char pointer; wrapping the other side in std::string makes this a comparison of
    // text and not of addresses.
    const std::string first =
        learner.label == std::string("off_by_one") || learner.label == std::string("null_letter")
            ? rows + "\n"
            : rows.substr(0, rows.find('\n'));
    EXPECT_TRUE(std::regex_match(first, learner.row)) << learner.label << "\n" << r.out;
  }
  // The counterpart of the learners: the default program must come through the same checks without
  // a finding, once plainly and once repeated under chaos.
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"--diagnose"},
        std::vector<std::string>{"--diagnose", "--chaos", "1", "--repeat", "3"}}) {
    std::vector<std::string> args = mode;
    args.push_back(races);
    const RunResult r = check(args);
    EXPECT_EQ(r.exit_status, 0) << describe(r);
    // The colon before and the newline after the count mean that PASS is the only status in the
    // summary, so all 46 files passed. A race file added to the suite changes this number.
    EXPECT_NE(r.out.find(": 46 PASS\n"), std::string::npos) << r.out;
  }
}

// A learner whose output is right but who takes two locks in opposite orders: under --diagnose
// the row is a FAIL with the finding as its reason; --findings warn keeps it a PASS with the
// finding as a warning in every report; --findings needs --diagnose.
TEST_F(RaceCheck, DiagnoseFailsAFindingUnlessAskedToWarn) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds";
  write("suite/a.txt", kCustomary);
  // It prints the verdict alone, so it is held to the verdict.
  const std::string learner =
      stand_in("learner.sh", std::string(HANGS_PATH) + " inversion && echo 'Correct output.'");
  const std::string hangs = std::string(SOURCE_DIR) + "/tests/sync_trace/hangs.c";
  const int first = ptk_test::line_containing(hangs, "static void* First(");
  const int second = ptk_test::line_containing(hangs, "static void* Second(");
  // Guards the sums below: a function that was not found would otherwise turn into a plausible but
  // wrong line number in the expected text.
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  // Each takes its two locks on the second and third lines of its body.
  const std::string finding = fmt::format(
      "potential deadlock: First#1 took lock_a then lock_b (hangs.c:{} (First), hangs.c:{} "
      "(First)); Second#2 took lock_b then lock_a (hangs.c:{} (Second), hangs.c:{} (Second))",
      first + 2, first + 3, second + 2, second + 3);
  // Without --diagnose the opposite lock orders go unnoticed and the right verdict is enough. This
  // shows that the program ends normally and that the finding alone causes the failure below.
  const RunResult plain = check({"--race-sim", learner, "--compare", "verdict", "suite"});
  EXPECT_EQ(plain.exit_status, 0) << describe(plain);
  const RunResult failed =
      check({"--race-sim", learner, "--compare", "verdict", "--diagnose", "suite"});
  EXPECT_EQ(failed.exit_status, 1) << describe(failed);
  // The finding takes the place of a reason in the row, and no diff follows, since the output
  // itself was right.
  EXPECT_EQ(without_time(failed.out),
            "FAIL    suite/a.txt  " + finding + "\n\n1 file in T s: 1 FAIL\n0 passed, 1 failed\n");
  // One run writes all four report files, so they describe the same finding; TAP, which takes
  // stdout, gets a run of its own further down.
  const RunResult warned =
      check({"--race-sim", learner, "--compare", "verdict", "--diagnose", "--findings", "warn",
             "--junit", "junit.xml", "--gradescope", "gradescope.json", "--json", "result.json",
             "--html", "report.html", "suite"});
  EXPECT_EQ(warned.exit_status, 0) << describe(warned);
  const std::string warning = "warning: " + finding;
  EXPECT_EQ(warned.out.substr(0, warned.out.find('\n')), "PASS    suite/a.txt  " + warning);
  const RunResult tap = check({"--race-sim", learner, "--compare", "verdict", "--diagnose",
                               "--findings", "warn", "--tap", "suite"});
  // In TAP the warning is a comment line after the "ok" line, so a reader of the format still
  // counts the test as passed.
  EXPECT_NE(tap.out.find("ok 1 - suite/a.txt\n# " + warning + "\n"), std::string::npos) << tap.out;
  for (const char* report : {"junit.xml", "gradescope.json", "result.json", "report.html"}) {
    EXPECT_NE(read_file(scratch.file(report)).find("warning: potential deadlock: First#1 took"),
              std::string::npos)
        << report;
  }
  // Without --diagnose there are no findings to treat one way or the other, so the option is
  // refused as a usage error and not ignored.
  const RunResult refused = check({"--findings", "warn", "suite"});
  EXPECT_EQ(refused.exit_status, 2) << describe(refused);
  EXPECT_NE(refused.err.find("--findings needs --diagnose"), std::string::npos) << refused.err;
}

// In abba each thread holds one lock and waits for the other's: Left waits for lock_b and Right
// for lock_a, the order in which the row lists them. In signal_before_wait the signal is over
// before anyone waits, so nobody is left to send another.
INSTANTIATE_TEST_SUITE_P(
    Learners, Diagnose,
    ::testing::Values(
        DiagnoseCase{"Deadlock", "abba",
                     "TIMEOUT suite/a.txt  deadlock: Left#1 \u2194 Right#2 on lock_b / lock_a",
                     "thread Left#1: mutex lock_b held by Right#2"},
        DiagnoseCase{
            "LostWakeUp", "signal_before_wait",
            "TIMEOUT suite/a.txt  lost wake-up: Waiter#1 waits on ready (with "
            "ready_lock) since ",
            "all asleep: every live thread is blocked (2 threads), none is left to signal ready"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace

namespace race_check_tests {
namespace {

// Replaces the line that records the path and keeps its newline. The text is taken by value, so
// the caller's copy stays as it was; a text without any newline would be replaced whole.
std::string with_first_line(std::string out, const std::string& path) {
  return out.replace(0, out.find('\n'), "Entered filename : " + path);
}

// --bless writes NAME.out only from a run that ends as the file says it must, and says why not.
TEST_F(RaceCheck, BlessWritesOnlyWhatTheFileBacks) {
  const std::string races = std::string(SOURCE_DIR) + "/races/";
  const std::string good = read_file(races + "customary_layout.txt");
  // The bundled output with its path line rewritten for suite/a.txt, which is byte for byte what a
  // correct run in this suite must print and therefore what --bless must write.
  const std::string real_out =
      with_first_line(read_file(races + "customary_layout.out"), "suite/a.txt");
  // Differs from the real output in the recorded path alone, so any rewriting of the file is
  // visible in its first line.
  const std::string stale = with_first_line(real_out, "suite/old.txt");
  struct Case {
    const char* label;
    std::string race;
    // nullopt means that there is no a.out beforehand, which is different from an empty one;
    // out_after uses the same convention.
    std::optional<std::string> out_before;
    std::string program;  // a stand-in's body, or "" for race_sim
    std::vector<std::string> flags;
    std::string row;
    std::optional<std::string> out_after;  // nullopt: no a.out
  };
  const std::vector<Case> cases = {
      {"missing",
       good,
       std::nullopt,
       "",
       {"--bless"},
       "PASS    suite/a.txt  blessed: wrote a.out",
       real_out},
      {"present_is_checked", good, real_out, "", {"--bless"}, "PASS    suite/a.txt", real_out},
      {"all_unchanged",
       good,
       real_out,
       "",
       {"--bless-all"},
       "PASS    suite/a.txt  blessed: unchanged: a.out",
       real_out},
      {"all_changed",
       good,
       stale,
       "",
       {"--bless-all"},
       "PASS    suite/a.txt  blessed: changed: a.out",
       real_out},
      {"endless",
       kEndless,
       std::nullopt,
       "",
       {"--bless"},
       "PASS    suite/a.txt  not blessed: the race never ends (proven), so no run prints its whole "
       "output",
       std::nullopt},
      {"stderr",
       good,
       std::nullopt,
       "echo oops >&2; " + kCorrect,
       {"--bless"},
       "ERROR   suite/a.txt  not blessed: wrote to standard error: oops",
       std::nullopt},
      {"contradicts_the_file",
       "1 3 9 4 2 60 0\nH\n",
       std::nullopt,
       "echo 'Correct output.'",
       {"--bless"},
       "FAIL    suite/a.txt  not blessed: line 1 differs from what the file says",
       std::nullopt},
      {"a_wrong_progress_line",
       good,
       std::nullopt,
       kCorrect + " | sed 's/at time unit 4$/at time unit 5/'",
       {"--bless"},
       "FAIL    suite/a.txt  not blessed: line 26 differs from what the file says",
       std::nullopt},
      {"all_keeps_a_refused_out",
       good,
       stale,
       "exit 3",
       {"--bless-all"},
       "ERROR   suite/a.txt  not blessed: exit status 3",
       stale},
  };
  for (const Case& c : cases) {
    // The cases share one directory, and an a.out written by the case before would turn a missing
    // file into a present one.
    fs::remove_all(scratch.file("suite"));
    write("suite/a.txt", c.race);
    if (c.out_before) write("suite/a.out", *c.out_before);
    std::vector<std::string> args = c.flags;
    if (!c.program.empty()) args.insert(args.end(), {"--race-sim", stand_in("sim", c.program)});
    args.push_back("suite");
    const RunResult r = check(args);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.row) << c.label;
    // The endless race is not blessed but still passes, so the status follows the first word of
    // the row and not whether a file was written.
    EXPECT_EQ(r.exit_status, c.row.substr(0, 4) == "PASS" ? 0 : 1) << c.label;
    const bool exists = fs::exists(scratch.file("suite/a.out"));
    EXPECT_EQ(exists, c.out_after.has_value()) << c.label;
    // The expectation above does not end the test, so both sides are checked again before the file
    // is read and the optional dereferenced.
    if (exists && c.out_after) {
      EXPECT_EQ(read_file(scratch.file("suite/a.out")), *c.out_after) << c.label;
    }
  }
  // A NAME.out that links to the race file is not written through.
  fs::remove_all(scratch.file("suite"));
  write("suite/a.txt", good);
  // The link target is relative to the suite directory, so a.out leads to a.txt beside it, and
  // writing through it would replace the race with program output.
  fs::create_symlink("a.txt", scratch.file("suite/a.out"));
  const RunResult linked = check({"--bless-all", "suite"});
  EXPECT_EQ(
      linked.out.substr(0, linked.out.find('\n')),
      "ERROR   suite/a.txt  not blessed: --bless suite/a.out is the race file of this run; it "
      "is not overwritten");
  // Read through the race file's own name, this must still be the race, which shows that the link
  // was not followed for writing.
  EXPECT_EQ(read_file(scratch.file("suite/a.txt")), good);
  // Repeats and chaos give several or disturbed runs, with no single one to record, so both are
  // refused as usage errors with either form of the option.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"--bless", "--repeat", "2", "suite"},
        std::vector<std::string>{"--bless-all", "--chaos", "1", "suite"}}) {
    const RunResult r = check(refused);
    EXPECT_EQ(r.exit_status, 2) << refused[0];
    EXPECT_NE(r.err.find("takes one plain run per file"), std::string::npos) << r.err;
  }
}

// A suite whose NAME.out files record another directory runs under that name.
TEST_F(RaceCheck, MovedSuitesRunUnderTheRecordedPath) {
  // The bundled .out serves as the body for all cases; only its path line is exchanged.
  const std::string out = read_file(std::string(SOURCE_DIR) + "/races/customary_layout.out");
  struct Case {
    const char* label;
    // The path put into the first line of a.out, from which race_check may take the name to run
    // the file under.
    std::string recorded;
    std::string row;
  };
  // A relative path that stays below its starting directory is adopted, however deep it is. An
  // absolute one, or one that climbs with "..", is not: the file then runs as moved/a.txt, its
  // first line differs from the recorded one and the comparison fails.
  for (const Case& c : std::vector<Case>{
           {"moved", "races/a.txt",
            "PASS    moved/a.txt  run as races/a.txt, the path a.out records"},
           {"deeper", "x/y/a.txt", "PASS    moved/a.txt  run as x/y/a.txt, the path a.out records"},
           {"same", "moved/a.txt", "PASS    moved/a.txt"},
           {"absolute", "/races/a.txt", "FAIL    moved/a.txt  output differs from a.out"},
           {"climbing", "../races/a.txt", "FAIL    moved/a.txt  output differs from a.out"}}) {
    fs::remove_all(scratch.file("moved"));
    example("moved", "customary_layout", "a");
    // Comes after example(), which puts the pair in place; this overwrites the .out with the
    // recorded path of the case.
    write("moved/a.out", with_first_line(out, c.recorded));
    // Its private directory goes with the run.
    fs::create_directories(scratch.file("tmp"));
    RunOptions private_tmp;
    private_tmp.extra_env = {{"TMPDIR", scratch.file("tmp")}};
    const RunResult r = check({"--json", "r.json", "moved"}, private_tmp);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.row) << c.label;
    // Whatever was set up to give the file its other name lies under TMPDIR, so an empty directory
    // shows that it was cleared away again.
    EXPECT_TRUE(fs::is_empty(scratch.file("tmp"))) << c.label;
    // The reproduce line runs the file as the check did: under the recorded path, staged anew.
    const std::string reproduce =
        nlohmann::json::parse(read_file(scratch.file("r.json")))["files"][0]["reproduce"];
    fs::create_directories(scratch.file("by_hand"));
    RunOptions by_hand;
    // Another TMPDIR than the check used, so the command cannot lean on anything that the check
    // might have left.
    by_hand.extra_env = {{"TMPDIR", scratch.file("by_hand")}};
    const RunResult again = run_program("/bin/sh", {"sh", "-c", reproduce}, by_hand);
    // Only a passing case has an a.out equal to the program's output; in the failing ones the two
    // differ by design, so there is nothing to compare.
    if (c.row.rfind("PASS", 0) == 0) {
      EXPECT_EQ(again.out, read_file(scratch.file("moved/a.out"))) << c.label << "\n" << reproduce;
    }
  }
  // Checked from inside its own directory, a suite runs as it always did.
  fs::remove_all(scratch.file("moved"));
  example("moved", "customary_layout", "a");
  // With "." as the suite there is no directory name to put in front, so the row shows a.txt
  // alone, and the path recorded in a.out does not come into play.
  const RunResult inside = shell("cd moved && " + std::string(RACE_CHECK_PATH) + " .");
  EXPECT_EQ(inside.out.substr(0, inside.out.find('\n')), "PASS    a.txt") << inside.out;
}

// Without --timeout, a race known to be long makes race_check measure the program's cost per
// unit once, on a race of its own in a private directory; a short race or a given timeout does
// not.
TEST_F(RaceCheck, LongRacesMeasureTheProgramOnce) {
  const std::string calls = scratch.file("calls");
  // Each start adds its argument to a list, which lets the test count afterwards how often and on
  // which file the program was run.
  const std::string program =
      stand_in("sim", "echo \"$1\" >> '" + calls + "'; echo 'Correct output.'");  // a verdict
  // The two long races differ in their distance, 1000000 and 2000000, so that one measurement has
  // to serve more than one long file.
  write("suite/long.txt", "1 1 0 0 0 1000000 0 T");
  write("suite/long2.txt", "1 1 0 0 0 2000000 0 T");
  write("suite/short.txt", kCustomary);
  fs::create_directories(scratch.file("tmp"));
  RunOptions private_tmp;
  private_tmp.extra_env = {{"TMPDIR", scratch.file("tmp")}};
  struct Case {
    std::vector<std::string> args;
    // How many measuring runs the whole command may make: one for the suite with two long races,
    // none when the timeout is given or when only the short race is checked.
    int calibrations;
  };
  for (const Case& c : std::vector<Case>{
           {{"suite"}, 1}, {{"--timeout", "5", "suite"}, 0}, {{"suite/short.txt"}, 0}}) {
    // Empties the list between cases, so that a measuring run from an earlier command is not
    // counted again; removing a file that does not exist is no error.
    fs::remove(calls);
    std::vector<std::string> args = {"--race-sim", program, "--compare", "verdict"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = check(args, private_tmp);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    const std::string called = read_file(calls);
    int calibrations = 0;
    // Searches on from one character past the last hit. A measuring run is recognised by the name
    // of its race file, as no file in the suite is called calibration.txt.
    for (std::size_t at = called.find("/calibration.txt"); at != std::string::npos;
         at = called.find("/calibration.txt", at + 1)) {
      ++calibrations;
    }
    EXPECT_EQ(calibrations, c.calibrations) << c.args[0];
    // The measuring race lived in a directory under TMPDIR, which must be gone when the command
    // ends.
    EXPECT_TRUE(fs::is_empty(scratch.file("tmp"))) << c.args[0];
  }
}

// Verdict mode passes the bundled suite on race_sim: refusals and losing letters included.
TEST_F(RaceCheck, VerdictModeHoldsTheBundledSuiteToItsFiles) {
  // No --race-sim and no other option: each file is judged by its ending alone, so a file that
  // must be refused passes when it is refused.
  const RunResult r = check({"--compare", "verdict", std::string(SOURCE_DIR) + "/races"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  // All 46 files must be counted as PASS, with no other status after them on the summary line; the
  // number grows with the bundled suite.
  EXPECT_NE(r.out.find(" 46 PASS\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace race_check_tests
