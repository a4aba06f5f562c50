// The units the tools share, in-process: text escaping, bounded reading of whatever a path is,
// report writing that never destroys a file, and the reading of race_sim's output. The files
// and device nodes are made in a private directory; a case that needs root says so and skips.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "3_race/race_output.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/common/race_files.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/text.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScratchDir;

struct EscapeCase {
  const char* label;
  std::string bytes;
  std::string printable;  // printable_utf8
  std::string xml;        // xml_legal
  std::string terminal;   // terminal_visible, without keep_tab
  std::string tap;        // tap_description
};

void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.label;
}

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, EachFunctionAsDefined) {
  const EscapeCase& c = GetParam();
  EXPECT_EQ(ptk_tools::printable_utf8(c.bytes), c.printable);
  EXPECT_EQ(ptk_tools::xml_legal(c.bytes), c.xml);
  EXPECT_EQ(ptk_tools::terminal_visible(c.bytes), c.terminal);
  EXPECT_EQ(ptk_tools::tap_description(c.bytes), c.tap);
}

INSTANTIATE_TEST_SUITE_P(
    Text, Escaping,
    ::testing::Values(
        EscapeCase{"plain", "a.txt", "a.txt", "a.txt", "a.txt", "a.txt"},
        EscapeCase{"utf8_kept", "h\xC3\xA9 \xE2\x80\x94", "h\xC3\xA9 \xE2\x80\x94",
                   "h\xC3\xA9 \xE2\x80\x94", "h\xC3\xA9 \xE2\x80\x94", "h\xC3\xA9 \xE2\x80\x94"},
        EscapeCase{"invalid_byte", "a\xFF", "a\\xFF", "a\\xFF", "a\\xFF", "a\\\\xFF"},
        EscapeCase{"overlong", "\xC0\xAF", "\\xC0\\xAF", "\\xC0\\xAF", "\\xC0\\xAF",
                   "\\\\xC0\\\\xAF"},
        EscapeCase{"surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80",
                   "\\xED\\xA0\\x80", "\\\\xED\\\\xA0\\\\x80"},
        EscapeCase{"cut_short", "\xE2\x80", "\\xE2\\x80", "\\xE2\\x80", "\\xE2\\x80",
                   "\\\\xE2\\\\x80"},
        EscapeCase{"fffe_ffff", "\xEF\xBF\xBE\xEF\xBF\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF",
                   "\\xEF\\xBF\\xBE\\xEF\\xBF\\xBF", "\xEF\xBF\xBE\xEF\xBF\xBF",
                   "\xEF\xBF\xBE\xEF\xBF\xBF"},
        EscapeCase{"escape_sequences", "\033]0;x\007\033[2J", "\\x1B]0;x\\x07\\x1B[2J",
                   "\\x1B]0;x\\x07\\x1B[2J", "\\x1B]0;x\\x07\\x1B[2J",
                   "\\\\x1B]0;x\\\\x07\\\\x1B[2J"},
        EscapeCase{"tab_newline_cr", "a\tb\nc\r", "a\tb\nc\\x0D", "a\tb\nc\\x0D",
                   "a\\x09b\\x0Ac\\x0D", "a\\\\x09b\\\\x0Ac\\\\x0D"},
        EscapeCase{"del_and_c1", "\x7F\xC2\x85\xC2\x9F\xC2\xA0", "\\x7F\xC2\x85\xC2\x9F\xC2\xA0",
                   "\\x7F\xC2\x85\xC2\x9F\xC2\xA0", "\\x7F\\xC2\\x85\\xC2\\x9F\xC2\xA0",
                   "\\\\x7F\\\\xC2\\\\x85\\\\xC2\\\\x9F\xC2\xA0"},
        EscapeCase{"tap_directives", "x # TODO \\ y.txt", "x # TODO \\ y.txt", "x # TODO \\ y.txt",
                   "x # TODO \\ y.txt", "x \\# TODO \\\\ y.txt"},
        EscapeCase{"nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b", "a\\x00b", "a\\\\x00b"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Text, MarkupEscapesEveryQuoteAndBracket) {
  EXPECT_EQ(ptk_tools::escape_markup("<a href=\"x\">'&'</a>\xEF\xBF\xBF"),
            "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;\\xEF\\xBF\\xBF");
  EXPECT_EQ(ptk_tools::terminal_visible("a\tb", true), "a\tb");
}

// A link names its file whatever bytes the path holds: what would end the path ("#", "?"), start
// an escape ("%"), or is not plain ASCII, is escaped, and a plain path is left as it is.
// What a reader cannot see is shown: trailing spaces, tabs and newlines; inner spaces stay.
TEST(Text, WhitespaceVisibleShowsWhatAReaderCannotSee) {
  const struct {
    const char* text;
    const char* inline_form;
  } kCases[] = {
      {"", ""},
      {"a b", "a b"},
      {"a b ", "a b\u2420"},
      {"a\tb", "a\u21e5b"},
      {"line\n", "line\u21b5"},
      {"x  \ny", "x\u2420\u2420\u21b5y"},
      {"   ", "\u2420\u2420\u2420"},
      {"\x1b[2J \n", "\\x1B[2J\u2420\u21b5"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ptk_tools::whitespace_visible(c.text, false), c.inline_form) << c.text;
  }
  EXPECT_EQ(ptk_tools::whitespace_visible("a \nb\n", true), "a\u2420\u21b5\nb\u21b5\n");
  EXPECT_EQ(
      ptk_tools::whitespace_visible_diff("--- a \n+++ b \n@@ -1,2 +1,2 @@\n keep \n-x \n+x\n"),
      "--- a \n+++ b \n@@ -1,2 +1,2 @@\n keep \n-x\u2420\n+x\n");
}

TEST(Text, AUrlPathEscapesEveryByteThatCouldChangeWhereItLeads) {
  EXPECT_EQ(ptk_tools::url_path("/tmp/keep-1/suite_0.trace.html~"),
            "/tmp/keep-1/suite_0.trace.html~");
  EXPECT_EQ(ptk_tools::url_path("class #1?/100%.html"), "class%20%231%3F/100%25.html");
  EXPECT_EQ(ptk_tools::url_path(std::string("\xC3\xA9\n\"'<\0", 7)), "%C3%A9%0A%22%27%3C%00");
}

// Whatever a path turns out to be, reading it takes no time it cannot bound and no memory past
// the bound: a FIFO without a writer, an endless device and a huge sparse file included.
// Limits in messages: short and fixed, whatever the double holds.
TEST(Text, SecondsAtAShortFixedPrecision) {
  const struct {
    double seconds;
    const char* text;
  } kCases[] = {{10, "10 s"},       {10.8525939, "10.9 s"}, {2.5, "2.5 s"},
                {0.5, "0.5 s"},     {0.25, "0.25 s"},       {0.054, "0.05 s"},
                {1e6, "1000000 s"}, {299.96, "300 s"},      {0.999, "1 s"}};
  for (const auto& c : kCases) EXPECT_EQ(ptk_tools::seconds_text(c.seconds), c.text) << c.seconds;
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  const ScratchDir scratch("ptk_read");
  std::ofstream(scratch.file("race.txt")) << "1 2 3";
  ASSERT_EQ(mkfifo(scratch.file("fifo.txt").c_str(), 0600), 0);
  { std::ofstream(scratch.file("sparse.txt")); }
  ASSERT_EQ(truncate(scratch.file("sparse.txt").c_str(), off_t{4} << 30), 0);
  fs::create_directory(scratch.file("dir.txt"));
  symlink("race.txt", scratch.file("link.txt").c_str());
  struct Case {
    std::string path;
    std::size_t bound;
    std::string error;  // "" when read
  };
  for (const Case& c :
       std::vector<Case>{{scratch.file("race.txt"), 100, ""},
                         {scratch.file("link.txt"), 100, ""},
                         {scratch.file("race.txt"), 4, "larger than the 4 bytes limit"},
                         {scratch.file("fifo.txt"), 100, "not a regular file"},
                         {"/dev/zero", 100, "not a regular file"},
                         {scratch.file("sparse.txt"), ptk_tools::kMaxRaceFileBytes,
                          "larger than the 64 MiB limit"},
                         {scratch.file("dir.txt"), 100, "is a directory"},
                         {scratch.file("missing.txt"), 100, "No such file or directory"}}) {
    const ptk_tools::FileBytes read = ptk_tools::read_regular_file(c.path, c.bound);
    EXPECT_EQ(read.error, c.error) << c.path;
    EXPECT_EQ(read.bytes.has_value(), c.error.empty()) << c.path;
    if (read.bytes) {
      EXPECT_EQ(*read.bytes, "1 2 3");
    }
  }
}

class ReportFile : public ::testing::Test {
 protected:
  ScratchDir scratch{"ptk_report_file"};
  std::string path(const std::string& name) const { return scratch.file(name); }
};

TEST_F(ReportFile, RegularFilesAreReplacedWholeKeepingTheirMode) {
  std::ofstream(path("r.json")) << "old";
  chmod(path("r.json").c_str(), 0600);
  EXPECT_EQ(ptk_tools::write_report(path("r.json"), "new"), "");
  EXPECT_EQ(read_file(path("r.json")), "new");
  struct stat info {};
  stat(path("r.json").c_str(), &info);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(ptk_tools::write_report(path("fresh.json"), "x"), "");
  EXPECT_EQ(read_file(path("fresh.json")), "x");
  // Nothing but the targets is left in the directory.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(scratch.path())) ++entries;
  EXPECT_EQ(entries, 2u);
}

// A file its user may not write (mode 0444) is not replaced, as cp would not write it. Root may
// write any file, so as root the check runs in a child that has become nobody.
TEST_F(ReportFile, AFileTheUserMayNotWriteIsNotReplaced) {
  std::ofstream(path("kept.json")) << "old";
  chmod(path("kept.json").c_str(), 0444);
  chmod(scratch.path().c_str(), 0777);
  const auto attempt = [&] { return ptk_tools::write_report(path("kept.json"), "new"); };
  if (geteuid() != 0) {
    EXPECT_EQ(attempt(), "Permission denied");
  } else {
    chown(path("kept.json").c_str(), 65534, 65534);
    const pid_t child = fork();
    if (child == 0) {
      const bool dropped = setgid(65534) == 0 && setuid(65534) == 0;
      _exit(!dropped ? 2 : attempt() == "Permission denied" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: could not become nobody; 1: the file was replaced";
  }
  EXPECT_EQ(read_file(path("kept.json")), "old");
}

TEST_F(ReportFile, ALongLegalNameIsWritten) {
  const std::string name(251, 'r');
  EXPECT_EQ(ptk_tools::write_report(path(name), "x"), "");
  EXPECT_EQ(read_file(path(name)), "x");
}

TEST_F(ReportFile, ASymlinkIsFollowedAndStays) {
  fs::create_directory(path("elsewhere"));
  std::ofstream(path("elsewhere/target.json")) << "old";
  fs::create_symlink("elsewhere/target.json", path("link.json"));
  fs::create_symlink("elsewhere/new.json", path("dangling.json"));
  EXPECT_EQ(ptk_tools::write_report(path("link.json"), "new"), "");
  EXPECT_TRUE(fs::is_symlink(path("link.json")));
  EXPECT_EQ(read_file(path("elsewhere/target.json")), "new");
  EXPECT_EQ(ptk_tools::write_report(path("dangling.json"), "made"), "");
  EXPECT_TRUE(fs::is_symlink(path("dangling.json")));
  EXPECT_EQ(read_file(path("elsewhere/new.json")), "made");
}

TEST_F(ReportFile, AFifoIsWrittenThroughAndOneWithoutAReaderIsAnError) {
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_EQ(ptk_tools::write_report(path("fifo"), "x"), "no process reads it");
  // A reader that is there before the write: the bytes go through the FIFO to it.
  const int reader = open(path("fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(ptk_tools::write_report(path("fifo"), "through"), "");
  char received[16] = {};
  EXPECT_EQ(read(reader, received, sizeof received - 1), 7);
  close(reader);
  EXPECT_STREQ(received, "through");
  EXPECT_TRUE(fs::is_fifo(path("fifo")));
}

TEST_F(ReportFile, DevicesAndDirectoriesAreNeverReplaced) {
  fs::create_directory(path("dir"));
  EXPECT_EQ(ptk_tools::write_report(path("dir"), "x"), "is a directory");
  EXPECT_TRUE(fs::is_directory(path("dir")));
  if (geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  ASSERT_EQ(mknod(path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mknod(path("full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  EXPECT_EQ(ptk_tools::write_report(path("null"), "x"), "");
  EXPECT_TRUE(fs::is_character_file(path("null")));
  EXPECT_EQ(ptk_tools::write_report(path("full"), "x"), "No space left on device");
  EXPECT_TRUE(fs::is_character_file(path("full")));
}

TEST_F(ReportFile, IdentityFollowsLinks) {
  std::ofstream(path("a")) << "a";
  fs::create_symlink("a", path("b"));
  EXPECT_EQ(ptk_tools::identity_of(path("a")), ptk_tools::identity_of(path("b")));
  EXPECT_FALSE(ptk_tools::identity_of(path("none")));
}

struct VerdictCase {
  const char* label;
  std::string output;
  race_output::Ending ending;
  char expected;
  char computed;
  std::string refusal;
};

void PrintTo(const VerdictCase& c, std::ostream* out) {
  *out << c.label;
}

class Verdicts : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(Verdicts, ReadFromTheEnd) {
  const VerdictCase& c = GetParam();
  const race_output::Verdict v = race_output::verdict_of(c.output);
  EXPECT_EQ(v.ending, c.ending);
  EXPECT_EQ(v.expected, c.expected);
  EXPECT_EQ(v.computed, c.computed);
  EXPECT_EQ(v.refusal, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    RaceOutput, Verdicts,
    ::testing::Values(VerdictCase{"correct",
                                  "x\n+---------- Race Ends ---------+\nCorrect output.\n",
                                  race_output::Ending::correct, 0, 0, ""},
                      VerdictCase{"correct_then_blank", "Correct output.\n\n\n",
                                  race_output::Ending::correct, 0, 0, ""},
                      VerdictCase{"wrong",
                                  "Wrong output.\nExpected output was H.\nYou output was T.\n",
                                  race_output::Ending::wrong_winner, 'H', 'T', ""},
                      VerdictCase{"wrong_cut", "Wrong output.\nExpected output was H.\nYou out",
                                  race_output::Ending::none, 0, 0, ""},
                      VerdictCase{"refused", "Entered filename : x\nwrong input file format\n",
                                  race_output::Ending::refused, 0, 0, "wrong input file format"},
                      VerdictCase{"not_opened", "Entered filename : x\nCouldn't open file at x\n",
                                  race_output::Ending::refused, 0, 0, "Couldn't open file at x"},
                      VerdictCase{"invalid", "Invalid file format.\n", race_output::Ending::refused,
                                  0, 0, "Invalid file format."},
                      VerdictCase{"none", "hello\n", race_output::Ending::none, 0, 0, ""},
                      VerdictCase{"empty", "", race_output::Ending::none, 0, 0, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(RaceOutput, TablesAndProgressLinesReadBackWhatRaceSimPrints) {
  const std::string output =
      "Entered filename : r.txt\n+------------------------------+\n"
      "| Total distance  :      60    |\n+------------------------------+\n" +
      std::string(race_output::kRepositioningTitle) + "\n" + race_output::kRepositioningHeader +
      "\n|      T |      5 |        10  |\n|      \" |     -7 | -2147483648  |\n"
      "|      H | 99999999999 |  1  |\n" +
      race_output::kRepositioningRule + "\n" + race_output::kRaceBegins + "\n" +
      "| Total distance  :      99    |\n";
  const race_output::EchoedRace race = race_output::echoed_race(output);
  ASSERT_TRUE(race.finish);
  EXPECT_EQ(*race.finish, 60) << "only the tables before the race count";
  ASSERT_EQ(race.records.size(), 2u) << "a row whose time does not fit 32 bits is no record";
  EXPECT_EQ(race.records[0].player, 'T');
  EXPECT_EQ(race.records[1].player, '"');
  EXPECT_EQ(race.records[1].distance, -2147483648);
  race_output::ProgressPoint p;
  ASSERT_TRUE(race_output::parse_progress_line(
      "Hare distance -9223372036854775808 and turtle distance 3 at time unit 9223372036854775807",
      p));
  EXPECT_EQ(p.unit, INT64_MAX);
  EXPECT_EQ(p.hare, INT64_MIN);
  for (const char* wrong :
       {"Hare distance 1 and turtle distance 2 at time unit 3 ",
        "Hare distance 1 and turtle distance 2 at time unit",
        "Hare distance 99999999999999999999 and turtle distance 2 at time unit 3",
        "hare distance 1 and turtle distance 2 at time unit 3"}) {
    EXPECT_FALSE(race_output::parse_progress_line(wrong, p)) << wrong;
  }
}

}  // namespace
