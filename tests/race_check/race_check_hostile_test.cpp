// race_check under a grader's real use and an attacker's: report paths that are inputs, links,
// FIFOs and devices; race files that are FIFOs, devices or huge; programs that print control
// characters and XML-illegal text, leave processes behind or cannot be executed; outputs that
// are closed or full; and statuses that must be true. Every file and device node is made in the
// test's own directory; a case that needs root skips elsewhere.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "race_check_fixture.hpp"

namespace {

using namespace race_check_tests;

// ---- Never destroy or replace a file ----

struct PathCase {
  // GoogleTest uses this as the last part of the test's name through the lambda at the end of the
  // instantiation, so it must be unique and hold only letters, digits and underscores.
  const char* label;
  std::vector<std::string> args;  // before the suite
  int status;
  std::string err_start;  // "" for none
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PathCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const PathCase& c, std::ostream* out) {
  *out << c.label;
}

// WithParamInterface adds GetParam to a fixture that is already a test class, so the cases can use
// the helpers of RaceCheck. GoogleTest builds a new fixture object for each case, and no case sees
// another's members.
class ReportPaths : public RaceCheck, public ::testing::WithParamInterface<PathCase> {};

// Takes a copy of the race file, its expected output and the program before the run, then compares
// them afterwards. A right status and message alone would not show that the files were left as
// they were.
TEST_P(ReportPaths, InputsAreNeverOverwritten) {
  const PathCase& c = GetParam();
  example("suite", "customary_layout", "a");
  const std::string sim = stand_in("sim.sh", kCorrect);
  // The target is relative, so it is resolved from the directory that holds the link, not from the
  // working directory of the test.
  fs::create_symlink("suite/a.txt", scratch.file("link.json"));
  const std::string race = read_file(scratch.file("suite/a.txt"));
  const std::string out = read_file(scratch.file("suite/a.out"));
  const std::string program = read_file(sim);
  std::vector<std::string> args = c.args;
  for (std::string& arg : args) {
    if (arg == "SIM") arg = sim;
  }
  args.push_back("suite");
  const RunResult r = check(args);
  EXPECT_EQ(r.exit_status, c.status) << r.out << r.err;
  // Only the start is compared, because the rest of a message can hold a path made at run time.
  // Counting exactly one newline then shows that the whole refusal is a single line.
  if (!c.err_start.empty()) {
    EXPECT_EQ(r.err.substr(0, c.err_start.size()), c.err_start) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(read_file(scratch.file("suite/a.txt")), race);
  EXPECT_EQ(read_file(scratch.file("suite/a.out")), out);
  EXPECT_EQ(read_file(sim), program);
  // Had the report been renamed over the link, suite/a.txt would still have its old content and
  // pass the comparison above; only the lost link would give it away.
  EXPECT_TRUE(fs::is_symlink(scratch.file("link.json")));
}

// Two kinds of clash are covered: a report that names an input of the run, directly or through a
// link, and two reports that want the same destination. All must end with status 2. The
// html_onto_program message is cut after the option, since the path that follows is made at run
// time.
INSTANTIATE_TEST_SUITE_P(
    RaceCheck, ReportPaths,
    ::testing::Values(
        PathCase{"json_onto_race_file",
                 {"--json", "suite/a.txt"},
                 2,
                 "race_check: --json suite/a.txt is a race file of this run; it is not "
                 "overwritten"},
        PathCase{"junit_onto_expected_output",
                 {"--junit", "suite/a.out"},
                 2,
                 "race_check: --junit suite/a.out is an expected output of this run"},
        PathCase{
            "html_onto_program", {"--race-sim", "SIM", "--html", "SIM"}, 2, "race_check: --html "},
        PathCase{"link_to_race_file",
                 {"--json", "link.json"},
                 2,
                 "race_check: --json link.json is a race file"},
        PathCase{"two_reports_one_file",
                 {"--json", "r.json", "--junit", "r.json"},
                 2,
                 "race_check: --json and --junit both name r.json"},
        PathCase{"tap_and_html_on_stdout",
                 {"--tap", "--html", "-"},
                 2,
                 "race_check: --tap and --html - both want standard output"},
        PathCase{"json_and_junit_on_stdout",
                 {"--json", "-", "--junit", "-"},
                 2,
                 "race_check: --json - and --junit - both want standard output"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RaceCheck, ReportsGoThroughLinksFifosAndDevices) {
  example("suite", "customary_layout", "a");
  fs::create_directory(scratch.file("elsewhere"));
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before race_check is started.
  std::ofstream(scratch.file("elsewhere/r.json")) << "old";
  fs::create_symlink("elsewhere/r.json", scratch.file("link.json"));
  EXPECT_EQ(check({"--json", "link.json", "suite"}).exit_status, 0);
  EXPECT_TRUE(fs::is_symlink(scratch.file("link.json")));
  // The old content is not JSON, so parse would throw if the report had gone anywhere but through
  // the link into this file.
  EXPECT_EQ(nlohmann::json::parse(read_file(scratch.file("elsewhere/r.json")))["counts"]["passed"],
            1);
  // A legal name of 251 characters.
  const std::string long_name(251, 'j');
  // File names on common Linux file systems end at 255 bytes. A temporary name made by adding more
  // than four characters to this one would be refused, although the name itself is legal.
  EXPECT_EQ(check({"--junit", long_name, "suite"}).exit_status, 0);
  EXPECT_TRUE(fs::is_regular_file(scratch.file(long_name)));
  // A FIFO that nobody reads: an error at once, not a hang; it stays a FIFO.
  ASSERT_EQ(mkfifo(scratch.file("fifo").c_str(), 0600), 0);
  // Opening a FIFO for writing blocks until a reader comes, unless the open is non-blocking, which
  // fails at once when there is none.
  const RunResult fifo = check({"--json", "fifo", "suite"});
  EXPECT_EQ(fifo.exit_status, 4);
  EXPECT_EQ(fifo.err, "race_check: cannot write the JSON result fifo: no process reads it\n");
  EXPECT_TRUE(fs::is_fifo(scratch.file("fifo")));
  // /dev/stdout is written through, into the pipe that is standard output.
  const RunResult through = check({"--quiet", "--junit", "/dev/stdout", "suite"});
  EXPECT_EQ(through.exit_status, 0);
  EXPECT_NE(through.out.find("<testsuites"), std::string::npos) << through.out;
  // The skip comes after the checks that need no root, so they have run by then, and a failure
  // among them still fails the test.
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(mknod(scratch.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(check({"--json", "null", "suite"}).exit_status, 0);
  // A report written to a new file and renamed into place would have turned the node into a
  // regular file, still with status 0.
  EXPECT_TRUE(fs::is_character_file(scratch.file("null")));
}

// ---- Never hang, never orphan, never blow up ----

TEST_F(RaceCheck, RaceFilesThatAreNotRegularFilesAreErrorsWithoutAWait) {
  // Nothing has this FIFO open for writing, so a plain open for reading would wait without end.
  ASSERT_EQ(mkfifo(scratch.file("fifo.txt").c_str(), 0600), 0);
  { std::ofstream(scratch.file("sparse.txt")); }
  // Extends the empty file to 4 GiB without writing data, so it takes almost no disk space but is
  // far over the 64 MiB limit. The off_t is needed because 4 << 30 does not fit in an int.
  ASSERT_EQ(truncate(scratch.file("sparse.txt").c_str(), off_t{4} << 30), 0);
  write("suite/b.txt", kCustomary);
  ASSERT_EQ(mkfifo(scratch.file("suite/b.out").c_str(), 0600), 0);
  RunOptions bounded;
  // Turns a hang into a failure after a minute. The ASSERT on timed_out then ends the test before
  // the output of a run that was cut off is compared.
  bounded.timeout_seconds = 60;
  const RunResult r = check({"fifo.txt", "/dev/zero", "sparse.txt", "suite"}, bounded);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(without_time(r.out),
            "ERROR   fifo.txt  not a regular file\n"
            "ERROR   /dev/zero  not a regular file\n"
            "ERROR   sparse.txt  larger than the 64 MiB limit\n"
            "ERROR   suite/b.txt  b.out: not a regular file\n"
            "\n4 files in T s: 4 ERROR\n0 passed, 4 failed\n");
  // A process substitution is a pipe: it is not read, so nothing is taken from it.
  const RunResult substituted = run_program(
      "/bin/bash",
      {"bash", "-c", std::string(RACE_CHECK_PATH) + " <(printf '1 3 9 4 2 60 0 T') | head -1"});
  // Bash passes the substitution as a path whose number can vary, so only the reason is looked for
  // and not the whole row.
  EXPECT_NE(substituted.out.find("not a regular file"), std::string::npos) << substituted.out;
}

// `race_check … | head -1`: once its rows cannot be written, race_check stops its children and
// ends with status 4.
TEST_F(RaceCheck, AClosedPipeStopsTheRunAndItsChildren) {
  // The file name picks the part the program plays: a ends at once, b waits for the gate file, and
  // c and d each start a long sleep and wait for it. The shell's own process number in the file
  // name keeps the records of c and d apart.
  const std::string sim = stand_in("sim.sh",
                                   "case \"$1\" in\n"
                                   "  *a.txt) ;;\n"
                                   "  *b.txt) while [ ! -e \"$0.gate\" ]; do sleep 0.01; done ;;\n"
                                   "  *) sleep 1000 & echo $! > \"$0.$$.sleeper\"; wait ;;\n"
                                   "esac\n" +
                                       kCorrect);
  for (const char* name : {"a", "b", "c", "d"})
    write(std::string("suite/") + name + ".txt", kCustomary);
  int rows[2];
  ASSERT_EQ(pipe2(rows, O_CLOEXEC), 0);  // race_check holds no end of it but its stdout
  BackgroundRaceCheck run(
      scratch.path(), {"--race-sim", sim, "--jobs", "4", "--timeout", "300", "suite"}, "", rows[1]);
  // The test must give up its own write end. While it held one, the read loop below would get no
  // end of file if race_check died before its first row.
  close(rows[1]);
  std::string first;
  // Reads one byte at a time so that nothing after the first newline is taken from the pipe. The
  // newline is added before the condition is tested again; end of file or an error ends the loop
  // too.
  for (char c = 0; c != '\n' && read(rows[0], &c, 1) == 1;) first += c;
  EXPECT_EQ(first, "PASS    suite/a.txt\n");
  // Waits at most 3000 times 10 ms, about 30 seconds, until both c and d have recorded a sleeper.
  // Closing the pipe earlier could end the run before there were children to leave behind.
  for (int i = 0; i < 3000 && count_files(".sleeper") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count_files(".sleeper"), 2);
  close(rows[0]);  // what head does after its line
  // The gate opens only after the read end is closed, so the row for b meets a pipe without a
  // reader. In the other order that row could still get through, and nothing more would be written
  // until c or d reached the 300 second timeout.
  std::ofstream(sim + ".gate");
  const int status = run.wait();
  // Writing to a pipe without a reader raises SIGPIPE, which by default kills the writer. The exit
  // status means something only if race_check ended by itself.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 4);
  for (const auto& entry : fs::directory_iterator(scratch.path())) {
    if (entry.path().string().find(".sleeper") == std::string::npos) continue;
    const pid_t sleeper = std::stoi(read_file(entry.path().string()));
    EXPECT_TRUE(gone_soon(sleeper)) << "left behind: " << sleeper;
  }
}

// What a run leaves running is killed and counted in its own row, also what left its process
// group, also with several jobs.
TEST_F(RaceCheck, ProcessesLeftRunningAreKilledAndShownInTheirRow) {
  // A shell that runs a script leaves background jobs in its own process group, so the second
  // sleep stays in the group while setsid moves the first to a new session. As setsid is no group
  // leader here, it does not fork, and $! is the number of the sleep itself.
  const std::string sim = stand_in("sim.sh",
                                   "case \"$1\" in\n"
                                   "  *b.txt) setsid sleep 1000 & echo $! > \"$0.session\"; sleep "
                                   "1000 & echo $! > \"$0.group\" ;;\n"
                                   "esac\n" +
                                       kCorrect);
  for (const char* name : {"a", "b", "c"}) write(std::string("suite/") + name + ".txt", kCustomary);
  const RunResult r = check({"--race-sim", sim, "--jobs", "3", "suite"});
  EXPECT_EQ(r.exit_status, 1);
  // The program prints a correct result for b as well, so the ERROR comes from the two sleeps
  // alone. The rows of a and c stay PASS, which shows that processes found beside them under three
  // jobs are not charged to the wrong file.
  EXPECT_EQ(without_time(r.out),
            "PASS    suite/a.txt\n"
            "ERROR   suite/b.txt  left processes running: 2 still ran after it ended, and were "
            "killed\n"
            "PASS    suite/c.txt\n\n3 files in T s: 2 PASS, 1 ERROR\n2 passed, 1 failed\n");
  for (const char* which : {".session", ".group"}) {
    const pid_t left = std::stoi(read_file(sim + which));
    EXPECT_TRUE(gone_soon(left)) << which << " left behind: " << left;
  }
}

// Reading an output over the cap and an expected output that differs costs about the two of
// them, not a copy of every line.
TEST_F(RaceCheck, ALargeDifferingOutputCostsLittleMoreThanItsSize) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << "a sanitizer's shadow memory is no measure";
  std::string big;
  // Adds whole lines until the text reaches 40 MiB, so it ends at that size or less than one line
  // above it.
  for (int unit = 0; big.size() < (std::size_t{40} << 20); ++unit) {
    big += "Hare distance " + std::to_string(unit) + " and turtle distance 1 at time unit " +
           std::to_string(unit) + "\n";
  }
  // The printed and the expected text share all of big and part only in their last lines, so the
  // comparison has to go through the full length of both before it finds a difference.
  write("big.actual", big + "Correct output.\n");
  write("suite/x.txt", kCustomary);
  write("suite/x.out", big + "Wrong output.\nExpected output was T.\nYou output was H.\n");
  // The data file is looked up beside the script, whatever the working directory, and exec puts
  // cat in the place of the shell.
  const std::string sim = stand_in("sim.sh", "exec cat \"$(dirname \"$0\")/big.actual\"");
  BackgroundRaceCheck run(scratch.path(), {"--race-sim", sim, "--max-output", "200000000", "suite"},
                          "/dev/null");
  rusage usage{};
  const int status = run.wait(&usage);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const double both = 2.0 * static_cast<double>(big.size());
  // Linux gives ru_maxrss in KiB, hence the factor. With big at about 40 MiB, both is about 80 MiB
  // and the limit below about 120 MiB, which leaves no room for a second copy of the two texts.
  const double peak = static_cast<double>(usage.ru_maxrss) * 1024;
  // Puts the measured ratio into GoogleTest's own report, where a slow rise can be seen before the
  // limit is reached.
  RecordProperty("peak_over_both", std::to_string(peak / both));
  EXPECT_LT(peak, 1.5 * both) << "peak " << peak / (1 << 20) << " MiB";
}

// ---- Every report valid, whatever the program printed or the files are called ----

TEST_F(RaceCheck, ReportsStayValidXmlWhateverTheProgramPrints) {
  // The text joins several troubles: a quotation mark as a player's name, which would end an
  // attribute if not escaped; the largest and smallest signed 64-bit distances, whose difference
  // overflows that type; and control characters such as \001 and \033, which XML 1.0 does not
  // allow even as character references.
  const std::string sim = stand_in(
      "sim.sh",
      "printf '| Total distance  :      60    |\\n| player |  time  |  distance  |\\n'\n"
      "printf '|      \" |      1 |         5  |\\n+--------- Race Begins --------+\\n'\n"
      "printf 'Hare distance 1 and turtle distance 2 at time unit 0\\n'\n"
      "printf 'Hare distance 9223372036854775807 and turtle distance -9223372036854775808 at "
      "time unit 9223372036854775807\\n'\n"
      "printf '\\357\\277\\276\\357\\277\\277 \\001\\033[2J \\r\\n'\n" +
          kCorrect);
  write("suite/x.txt", kCustomary);
  // Held to its verdict: what it printed before it is not a race's output.
  const RunResult r = check({"--race-sim", sim, "--compare", "verdict", "--junit", "j.xml",
                             "--chart", "charts", "--html", "r.html", "suite"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  pugi::xml_document junit;
  EXPECT_TRUE(junit.load_file(scratch.file("j.xml").c_str())) << read_file(scratch.file("j.xml"));
  pugi::xml_document svg;
  const pugi::xml_parse_result parsed = svg.load_file(scratch.file("charts/x.svg").c_str());
  EXPECT_TRUE(parsed) << parsed.description();
  // The path compares the whole class attribute, so only an element with exactly these two words
  // counts, and there must be one.
  EXPECT_EQ(svg.select_nodes("//*[@class='mark H']").size(), 1u);
}

// A file named to inject TAP lines or directives is one test line, and prove reads the stream.
TEST_F(RaceCheck, TapCannotBeInjectedAndProveReadsIt) {
  write("suite/a.txt", kCustomary);
  // Printed as it is, the newline in this name would start a second line that reads as a failed
  // test of its own.
  write("suite/x\nnot ok 2 - injected.txt", "1 3 9 4 2 60 1 T 5 10 H");
  write("suite/y # TODO later.txt", "1 3 9 4 2 60 1 T 5 10 H");
  const RunResult r = check({"--race-sim", fails_but_a(), "--tap", "suite"});
  EXPECT_EQ(r.exit_status, 1);
  // The 22 characters are 15 for the first line with its newline, 5 for the plan and 2 for the ok.
  EXPECT_EQ(r.out.substr(0, 22), "TAP version 13\n1..3\nok");
  // Four backslashes in the source are two in the output: the newline is shown as \x0A, and TAP
  // then needs that backslash doubled. The # in the next check gets a single backslash, which is
  // TAP's own escape for it.
  EXPECT_NE(r.out.find("not ok 2 - suite/x\\\\x0Anot ok 2 - injected.txt\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("not ok 3 - suite/y \\# TODO later.txt\n"), std::string::npos) << r.out;
  write("tap.txt", r.out);
  if (access("/usr/bin/prove", X_OK) != 0) {
    // A missing prove is a failure under CI, where a skip could go unnoticed, and a skip
    // elsewhere. Both macros return from the test, so the checks below run only with prove at
    // hand.
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << "no prove under CI";
    GTEST_SKIP() << "skipped: no prove on this machine (Debian package perl)";
  }
  // With -e cat, prove runs cat on the saved stream as if it were a test script and judges what it
  // prints.
  const RunResult prove = shell("prove -e cat tap.txt 2>&1");
  EXPECT_NE(prove.out.find("Failed 2/3 subtests"), std::string::npos) << prove.out;
  EXPECT_EQ(prove.out.find("Parse errors"), std::string::npos) << prove.out;
  EXPECT_NE(prove.out.find("Result: FAIL"), std::string::npos) << prove.out;
  // With both failing files gone only a.txt remains, so the same path through prove must now end
  // in PASS.
  fs::remove(scratch.file("suite/x\nnot ok 2 - injected.txt"));
  fs::remove(scratch.file("suite/y # TODO later.txt"));
  write("tap.txt", check({"--tap", "suite"}).out);
  EXPECT_NE(shell("prove -e cat tap.txt 2>&1").out.find("Result: PASS"), std::string::npos);
  EXPECT_EQ(check({"--tap", "--tap-version", "14", "suite"}).out.substr(0, 15), "TAP version 14\n");
}

// Nothing a program prints reaches the terminal as a control sequence: rows show it as \xHH.
TEST_F(RaceCheck, ControlCharactersAreShownNotSent) {
  // Control sequences come in by each way a program has: standard error for the file named for it,
  // ordinary output lines, and both letters of the verdict. The octal \233 is the byte 0x9B, which
  // some terminals take as the one-byte form of ESC [.
  const std::string sim = stand_in(
      "sim.sh",
      "case \"$1\" in *stderr*) printf '\\033]0;err\\007\\n' >&2 ;; esac\n"
      "printf '\\033]0;pwned\\007\\033[2J\\n'; printf 'Wrong output.\\nExpected output was "
      "\\033.\\nYou output was \\233.\\n'");
  // The file names carry a colour sequence as well, because rows print names beside what the
  // program wrote.
  write("suite/stderr\033[31m.txt", kCustomary);
  write("suite/wrong\033[31m.txt", kCustomary);
  write("suite/wrong\033[31m.out", "Correct output.\n");
  // Accepts text whose only control character is the newline, so a tab fails too. The cast matters
  // where char is signed: there 0x9B would be negative, less than 0x20 and never equal to 0x9B.
  const auto shown_safely = [](const std::string& text) {
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte < 0x20 && c != '\n') || byte == 0x7F || byte == 0x9B) return false;
    }
    return true;
  };
  for (const char* color : {"never", "always"}) {
    const RunResult r = check({"--race-sim", sim, "--color", color, "suite"});
    std::string stripped = r.out;
    // Takes out the colours that race_check may add itself, so that what is left should hold no
    // escape byte. A raw \033[31m from a file name would be taken out here too, so the searches
    // below for its \x1B form are needed to show that it was escaped.
    for (const std::string sgr :
         {"\033[31m", "\033[32m", "\033[33m", "\033[35m", "\033[36m", "\033[0m"}) {
      for (auto at = stripped.find(sgr); at != std::string::npos; at = stripped.find(sgr)) {
        stripped.erase(at, sgr.size());
      }
    }
    EXPECT_TRUE(shown_safely(stripped)) << color << ":\n" << r.out;
    EXPECT_NE(stripped.find("suite/stderr\\x1B[31m.txt  wrote to standard error: \\x1B]0;err\\x07"),
              std::string::npos)
        << stripped;
    EXPECT_NE(
        stripped.find("suite/wrong\\x1B[31m.txt  wrong winner: expected \\x1B, computed \\x9B"),
        std::string::npos)
        << stripped;
    // The plus sign marks a line of the difference shown for wrong, the file that has an expected
    // output; text quoted there must be escaped like the rest of the row.
    EXPECT_NE(stripped.find("+\\x1B]0;pwned\\x07\\x1B[2J"), std::string::npos) << stripped;
  }
  // No colours are taken out here: the TAP stream must hold no control character but the newline.
  const RunResult tap = check({"--race-sim", sim, "--tap", "suite"});
  EXPECT_TRUE(shown_safely(tap.out)) << tap.out;
}

// Two races are called a, and a third already has the name a-2 that a simple count would give the
// second of them. That one must therefore move on to a-3, although z/a-2.txt comes after it on the
// command line.
TEST_F(RaceCheck, ChartNamesNeverCollide) {
  example("x", "customary_layout", "a");
  example("y", "hare_wins", "a");
  example("z", "readme_example", "a-2");
  const RunResult r = check({"--chart", "charts", "--junit", "j.xml", "x", "y", "z"});
  EXPECT_EQ(r.exit_status, 0) << r.out;
  pugi::xml_document junit;
  ASSERT_TRUE(junit.load_file(scratch.file("j.xml").c_str()));
  // Each testcase names the chart drawn from its own run: the chart's finish is its race's.
  std::map<std::string, std::string> chart_of;
  for (pugi::xml_node testcase :
       junit.child("testsuites").child("testsuite").children("testcase")) {
    const std::string out = testcase.child("system-out").text().get();
    // Skips the 7 characters before the path and takes the rest of the first line. For
    // charts/a.svg the newline is at 19, and 19 - 7 gives the 12 characters of the path.
    chart_of[testcase.attribute("file").value()] = out.substr(7, out.find('\n') - 7);
  }
  EXPECT_EQ(chart_of, (std::map<std::string, std::string>{{"x/a.txt", "charts/a.svg"},
                                                          {"y/a.txt", "charts/a-3.svg"},
                                                          {"z/a-2.txt", "charts/a-2.svg"}}));
  // Reads the finish out of the chart's description: the phrase searched for is 17 characters
  // long, and the text from there to the next full stop is the number, as 60 in "the finish is at
  // 60." Without the phrase the result is empty, which none of the three checks below accepts.
  const auto finish_in = [&](const std::string& chart) {
    pugi::xml_document svg;
    EXPECT_TRUE(svg.load_file(scratch.file(chart).c_str())) << chart;
    const std::string desc = svg.child("svg").child("desc").text().get();
    const auto at = desc.find("the finish is at ");
    return at == std::string::npos ? std::string()
                                   : desc.substr(at + 17, desc.find('.', at) - at - 17);
  };
  EXPECT_EQ(finish_in("charts/a.svg"), "60");
  EXPECT_EQ(finish_in("charts/a-2.svg"), "12");
  EXPECT_NE(finish_in("charts/a-3.svg"), "");
}

TEST_F(RaceCheck, SavedResultsRenderAndExitAsTheRunDid) {
  example("suite", "customary_layout", "a");
  write("suite/b.txt", "1 3 9 4 2 60 1 T 5 10 H");
  EXPECT_EQ(check({"--race-sim", fails_but_a(), "--json", "r.json", "suite"}).exit_status, 1);
  const RunResult tap = check({"--from-json", "r.json", "--tap"});
  EXPECT_EQ(tap.exit_status, 1);
  // The 42 characters are 15 for the first line, 5 for the plan, 19 for the row of a.txt, each
  // with its newline, and 3 for the "not" that begins the row of b.txt.
  EXPECT_EQ(tap.out.substr(0, 42), "TAP version 13\n1..2\nok 1 - suite/a.txt\nnot");
  EXPECT_EQ(check({"--from-json", "r.json", "--gradescope", "g.json"}).exit_status, 1);
  // One of the two saved files passed, and the score must say so although the command itself ends
  // with 1.
  EXPECT_EQ(nlohmann::json::parse(read_file(scratch.file("g.json")))["score"], 1.0);
  // The first edit changes only the stored status, which must come back as the exit status. The
  // second is still valid JSON, a string holding \xZZ, but ZZ is not a pair of hexadecimal digits,
  // so the file is refused with status 2 and one line.
  for (const auto& [from, to, status] : std::vector<std::tuple<std::string, std::string, int>>{
           {"\"exit_status\": 1", "\"exit_status\": 130", 130},
           {"\"expected_winner\": \"H\"", "\"expected_winner\": \"\\\\xZZ\"", 2}}) {
    // Read again in each round, so the second edit starts from the saved result and not from the
    // first edit.
    std::string text = read_file(scratch.file("r.json"));
    const auto at = text.find(from);
    // The search depends on the exact spacing of the saved JSON. If that changed, the test would
    // stop here with the text it missed, where replace would throw on a position of npos.
    ASSERT_NE(at, std::string::npos) << from;
    write("edited.json", text.replace(at, from.size(), to));
    const RunResult r = check({"--from-json", "edited.json", "--junit", "j.xml"});
    EXPECT_EQ(r.exit_status, status) << r.err;
    if (status == 2) {
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
  EXPECT_EQ(check({"--from-json", "r.json", "--repeat", "3"}).exit_status, 2);
  // Here the saved result would be input and output at once.
  EXPECT_EQ(check({"--from-json", "r.json", "--json", "r.json"}).exit_status, 2);
}

TEST_F(RaceCheck, LostOutputIsStatusFour) {
  example("suite", "customary_layout", "a");
  const std::string race_check = RACE_CHECK_PATH;
  // Each write to /dev/full fails for lack of space. With buffered output that can come to light
  // only at the final flush, so status 4 needs that flush to be checked as well.
  EXPECT_EQ(shell(race_check + " suite > /dev/full").exit_status, 4);
  EXPECT_EQ(shell(race_check + " --json - suite > /dev/full").exit_status, 4);
  const RunResult missing_dir = check({"--junit", "no/such/dir/j.xml", "suite"});
  EXPECT_EQ(missing_dir.exit_status, 4);
  EXPECT_EQ(missing_dir.err,
            "race_check: cannot write the JUnit report no/such/dir/j.xml: No such file or "
            "directory\n");
  // The lost report does not cost the user the run: the race was still checked and its summary
  // printed.
  EXPECT_NE(missing_dir.out.find("1 passed, 0 failed"), std::string::npos);
}

// ---- Every status true ----

TEST_F(RaceCheck, TheProgramUnderTestIsFoundAsAShellFindsIt) {
  example("p/races", "customary_layout", "a", false);
  fs::create_directories(scratch.file("learner"));
  // Under another name in another directory, the program can be found only by way of the path or
  // the PATH given below.
  fs::copy_file(fs::path(RACE_CHECK_PATH).parent_path() / "race_sim", scratch.file("learner/sim"));
  EXPECT_EQ(check({"--race-sim", "learner/sim", "p/races/"}).exit_status, 0);
  EXPECT_EQ(check({"--race-sim", "./learner/sim", "p/races/"}).exit_status, 0);
  RunOptions on_path;
  // A name without a slash is looked up in PATH, while the two forms above hold one and are taken
  // from the working directory. The system directories stay in the list behind the learner's.
  on_path.extra_env = {{"PATH", scratch.file("learner") + ":/usr/bin:/bin"}};
  EXPECT_EQ(check({"--race-sim", "sim", "p/races/"}, on_path).exit_status, 0);
  // Programs that cannot be executed at all: exit status 3, not a row per file.
  write("no_shebang", "echo 'Correct output.'\n");
  write("missing_interpreter", "#!/nonexistent/sh\necho 'Correct output.'\n");
  // With the execute bit set, the failure comes from the content and not from a missing
  // permission. A shell would run the first file as a script after the Exec format error; here
  // that error is final. For the second, No such file or directory speaks of the interpreter, as
  // the script itself exists.
  chmod(scratch.file("no_shebang").c_str(), 0755);
  chmod(scratch.file("missing_interpreter").c_str(), 0755);
  for (const auto& [program, why] : std::vector<std::pair<std::string, std::string>>{
           {"./no_shebang", "Exec format error"},
           {"./missing_interpreter", "No such file or directory"}}) {
    const RunResult r = check({"--race-sim", program, "p/races/"});
    EXPECT_EQ(r.exit_status, 3) << r.out;
    EXPECT_EQ(r.err,
              "race_check: cannot run the program under test " + program + ": " + why + "\n");
  }
}

// Interrupted, every file that had finished is reported, also after one that had not.
TEST_F(RaceCheck, AnInterruptionKeepsEveryFinishedResult) {
  // The slow program records its process number and sleeps, so the test can tell that it has
  // started. The others leave a .ran file each, named by process number so that they do not
  // overwrite one another.
  const std::string sim =
      stand_in("sim.sh",
               "case \"$1\" in *a_slow.txt) echo $$ > \"$0.pid\"; sleep 1000 ;; "
               "*) : > \"$0.$$.ran\" ;; esac\n" +
                   kCorrect);
  for (const char* name : {"a_slow", "b", "c"})
    write(std::string("suite/") + name + ".txt", kCustomary);
  const std::string out_file = scratch.file("rows.txt");
  BackgroundRaceCheck run(
      scratch.path(),
      {"--race-sim", sim, "--jobs", "3", "--timeout", "300", "--json", "r.json", "suite"},
      out_file);
  // b and c finish at once; a never does. Wait (bounded) until a runs and the others are done.
  for (int i = 0; i < 3000 && !fs::exists(sim + ".pid"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(sim + ".pid"));
  // The two quick runs are done once they ran and their workers, with no file left to take,
  // ended with their shepherds: only a's remains.
  const auto ran = [&] {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path()))
      n += entry.path().extension() == ".ran";
    return n;
  };
  // A .ran file is written before the verdict is printed, so it does not yet prove that race_check
  // has the result. The count of shepherds closes that gap; without it the signal could come while
  // b or c was still being collected.
  for (int i = 0; i < 3000 && (ran() < 2 || serving_shepherds(run.pid()) > 1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(ran(), 2);
  ASSERT_EQ(serving_shepherds(run.pid()), 1);
  // The slow program must still be running when the signal is sent, or this would test a run that
  // had already finished.
  ASSERT_EQ(processes_running(sim + " test-file="), 1);
  kill(run.pid(), SIGINT);
  // By shell custom 130 is 128 plus 2, the number of SIGINT.
  EXPECT_EQ(WEXITSTATUS(run.wait()), 130);
  EXPECT_EQ(without_time(read_file(out_file)),
            "PASS    suite/b.txt\nPASS    suite/c.txt\n\ninterrupted: 2 of 3 files checked\n"
            "2 files in T s: 2 PASS\n2 passed, 0 failed, 1 not run\n");
  const auto result = nlohmann::json::parse(read_file(scratch.file("r.json")));
  // The unfinished file has no row in the text output, but it keeps its place in the JSON, ahead
  // of the two that passed.
  EXPECT_EQ(result["files"][0]["status"], "NOT RUN");
  EXPECT_EQ(result["files"][1]["status"], "PASS");
  EXPECT_EQ(result["counts"]["not_run"], 1);
}

TEST_F(RaceCheck, RepeatsAreTalliedTrulyUnderEveryOption) {
  write("suite/x.txt", kCustomary);
  // Stops at the first failing run, whatever the number of jobs.
  const std::string failing = stand_in("failing.sh", "echo hello");
  const RunResult until =
      check({"--race-sim", failing, "--repeat", "100", "--until-fail", "--jobs", "8", "suite"});
  // The ×1 shows that only one run is counted, although 100 were asked for and eight jobs could
  // have started more of them.
  EXPECT_EQ(until.out.substr(0, until.out.find('\n')),
            "FAIL    suite/x.txt  \u00d71, line 1 differs from what the file says");
  // Runs whose lines come in another order agree under --compare sorted.
  const std::string shuffled =
      stand_in("shuffled.sh",
               "if [ $(( $$ % 2 )) -eq 0 ]; then printf 'a\\nb\\n'; else printf 'b\\na\\n'; fi\n"
               "echo 'Correct output.'");
  write("suite/x.out", "a\nb\nCorrect output.\n");
  const RunResult sorted =
      check({"--race-sim", shuffled, "--repeat", "6", "--compare", "sorted", "suite"});
  EXPECT_EQ(sorted.out.substr(0, sorted.out.find('\n')), "PASS    suite/x.txt  \u00d76");
  // Removed so that the tally below is not held to the expected output written for the sorted
  // case.
  fs::remove(scratch.file("suite/x.out"));
  // The tally groups by status and counts the distinct outputs (held to the verdict: the distinct
  // verdicts).
  const std::string cycling =
      stand_in("cycling.sh",
               "n=$(cat \"$0.count\" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > \"$0.count\"\n"
               "case $n in 2|4) echo same; exit 0 ;; esac\necho $n; " +
                   kCorrect);
  const RunResult tally = check(
      {"--race-sim", cycling, "--compare", "verdict", "--repeat", "5", "--jobs", "1", "suite"});
  EXPECT_EQ(
      tally.out.substr(0, tally.out.find('\n')),
      "FLAKY   suite/x.txt  2 distinct outputs in 5 runs: \u00d73 PASS \u00d72 FAIL; run 2 FAIL: "
      "no verdict in the output");
}

TEST_F(RaceCheck, NoRaceFilesIsAUsageError) {
  fs::create_directories(scratch.file("empty"));
  write("suite/a.txt", kCustomary);
  // An empty directory and a filter that matches nothing must end alike. The elements name their
  // type because a range-for cannot deduce one from nested braces.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"empty"},
        std::vector<std::string>{"--filter", "nomatch", "suite"}}) {
    const RunResult r = check(args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "race_check: no race files to check (see race_check --help)\n");
    EXPECT_EQ(r.out, "");
  }
}

// --edges picks the files whose output rests on what the rules leave open, or the others; a
// suite with none of those has nothing to check, and says so without a usage error.
TEST_F(RaceCheck, EdgesPickTheFilesWithAnOpenChoice) {
  write("suite/a.txt", kCustomary);
  write("suite/zero_delay.txt", "0 1 1 1 1 3 0\nT\n");
  // The lists for exclude and only share no file and together make up the one for include, so each
  // file falls on exactly one side.
  const struct {
    const char* mode;
    const char* listed;
  } kCases[] = {{"include", "suite/a.txt\nsuite/zero_delay.txt\n"},
                {"exclude", "suite/a.txt\n"},
                {"only", "suite/zero_delay.txt\n"}};
  for (const auto& c : kCases) {
    const RunResult r = check({"--edges", c.mode, "--list", "suite"});
    EXPECT_EQ(r.exit_status, 0) << c.mode << "\n" << r.err;
    EXPECT_EQ(r.out, c.listed) << c.mode;
  }
  // A file that cannot be read is in both, so that its row says why.
  ASSERT_EQ(mkfifo(scratch.file("suite/fifo.txt").c_str(), 0600), 0);
  for (const char* mode : {"exclude", "only"}) {
    const RunResult r = check({"--edges", mode, "suite/fifo.txt"});
    EXPECT_EQ(r.exit_status, 1) << mode;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the output begins with this row.
    EXPECT_EQ(r.out.rfind("ERROR   suite/fifo.txt  ", 0), 0u) << mode << "\n" << r.out;
  }
  write("plain/a.txt", kCustomary);
  const RunResult none = check({"--edges", "only", "plain"});
  EXPECT_EQ(none.exit_status, 0) << none.err;
  EXPECT_NE(none.out.find("0 passed, 0 failed, 1 skipped"), std::string::npos) << none.out;
}

TEST_F(RaceCheck, NumberOptionsAreRefusedInOneReadableLine) {
  write("suite/a.txt", kCustomary);
  // Besides zero, text and plain excess, the values try what a simple range check can miss: nan
  // compares false with both limits, inf and 1e400 lie beyond the largest double, and 1e10 is an
  // ordinary number that is still too large for a timeout.
  for (const auto& [option, value] :
       std::vector<std::pair<std::string, std::string>>{{"--jobs", "0"},
                                                        {"--jobs", "x"},
                                                        {"--repeat", "0"},
                                                        {"--timeout", "1e10"},
                                                        {"--timeout", "nan"},
                                                        {"--timeout", "inf"},
                                                        {"--timeout", "0"},
                                                        {"--max-output", "0"},
                                                        {"--points", "-1"},
                                                        {"--points", "1e400"},
                                                        {"--chaos-rate", "101"}}) {
    const RunResult r = check({option, value, "suite"});
    EXPECT_EQ(r.exit_status, 2) << option << " " << value;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // The limit on length keeps the refusal to one short sentence, and the check below makes it
    // name both the option and the value that was given.
    EXPECT_LT(r.err.size(), 140u) << r.err;
    EXPECT_EQ(r.err.rfind("race_check: " + option + ": '" + value + "' must be ", 0), 0u) << r.err;
  }
}

}  // namespace
