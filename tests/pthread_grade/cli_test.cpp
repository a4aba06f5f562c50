// pthread_grade as a command: its manners, a class graded in shards and merged as one, and
// hostile submissions that are contained while the others are graded.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/pthread_grade/submissions.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using grade_testing::check;
using grade_testing::learner;
using testing_support::describe;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunResult;
using testing_support::ScratchDir;

RunResult grade(std::vector<std::string> args) {
  args.insert(args.begin(), "pthread_grade");
  testing_support::RunOptions options;
  options.timeout_seconds = 600;
  return run_program(PTHREAD_GRADE_PATH, args, options);
}

void write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A quick rubric: few schedules, no plain runs, a short pause, no race files.
std::string quick_rubric(const ScratchDir& scratch) {
  const std::string path = scratch.file("quick.json");
  write(path, R"({"explore": 3, "plain_runs": 0, "pause_seconds": 0.5, "run_seconds": 30,
                   "kit_suite": false})");
  return path;
}

std::string kit_counters() {
  return read_file(std::string(SOURCE_DIR) + "/nlocks.cpp");
}

// A submission of the counters alone, the kit's (with the header it includes).
void counters_submission(const std::string& dir, const std::string& counters = kit_counters()) {
  write(dir + "/nlocks.cpp", counters);
  write(dir + "/common/must.hpp", read_file(std::string(SOURCE_DIR) + "/common/must.hpp"));
}

struct Usage {
  std::vector<std::string> args;
  int status;
  const char* says;  // on standard error
};

TEST(PthreadGradeCli, RefusesWhatItCannotDoWithOneLine) {
  const ScratchDir scratch("ptk_grade_cli");
  write(scratch.file("bad.json"), "{\n  \"explore\": 5,\n  \"points\": 3\n}\n");
  fs::create_directories(scratch.file("kept"));
  // A shard with more points than a check has: a forgery.
  write(scratch.file("forged.json"),
        R"({"schema": 2, "tool": "pthread_grade", "rubric": "r", "learners": [{"learner": "m",
            "error": "", "parts": [{"id": "barrier", "title": "Barrier", "checks": [{"id":
            "barrier.counts", "what": "", "centi": 99999999, "max_centi": 1000, "visibility": "",
            "passed": true, "reason": "", "output": "", "notes": [], "pages": []}]}]}]})");
  write(scratch.file("sub/nlocks.cpp"), kit_counters());
  write(scratch.file("missing_suite.json"), "{\n \"suites\": [\"nowhere\"]\n}\n");
  const Usage cases[] = {
      {{}, 2, "give one of SUBMISSION, --class DIR, --merge FILES"},
      {{"--merge", scratch.file("forged.json")}, 2, "barrier.counts has points out of its range"},
      {{scratch.file("sub"), "--json", scratch.file("sub/nlocks.cpp")},
       2,
       "is inside the submission graded; it is not written there"},
      {{scratch.file("sub"), "--rubric", scratch.file("missing_suite.json"), "--json",
        scratch.file("missing_suite.json")},
       2,
       "is the rubric of this run; it is not overwritten"},
      {{scratch.file("sub"), "--rubric", scratch.file("missing_suite.json")},
       2,
       "missing_suite.json:2: suites: nowhere: No such file or directory"},
      {{"sub", "--csv", "x.csv"}, 2, "--csv, --gradescope-dir and --shard go with --class"},
      {{"--class", scratch.path(), "--shard", "3/2"}, 2, "must be K/N with 1 <= K <= N"},
      {{"sub", "--rubric", scratch.file("bad.json")},
       2,
       "bad.json:3: points: unknown key \"points\""},
      {{"sub", "--rubric", scratch.file("none.json")}, 2, "No such file or directory"},
      {{"sub", "--keep", scratch.file("kept")}, 2, "exists already"},
      {{"--merge", scratch.file("bad.json")}, 2, "not a class result of pthread_grade"},
  };
  for (const Usage& u : cases) {
    const RunResult r = grade(u.args);
    EXPECT_TRUE(r.exited && r.exit_status == u.status) << describe(r);
    EXPECT_NE(r.err.find(u.says), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  const RunResult help = grade({"--help"});
  EXPECT_TRUE(help.exited && help.exit_status == 0);
  EXPECT_NE(help.out.find("--class DIR"), std::string::npos);
  const RunResult rubric = grade({"--print-rubric"});
  EXPECT_TRUE(rubric.exited && rubric.exit_status == 0);
  EXPECT_NE(rubric.out.find("\"spurious\": {\"points\": 6, \"visibility\": \"visible\"}"),
            std::string::npos)
      << rubric.out;
}

// The controlled scheduler is a preload, which a sanitizer build's tools cannot put into the
// (unsanitized) learner programs they build: the graded runs need a plain build.
constexpr const char* kNeedsPlainBuild = "the controlled scheduler's preload needs a plain build";

TEST(PthreadGradeCli, ShardsMergedAreTheWholeClass) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << kNeedsPlainBuild;
  const ScratchDir scratch("ptk_grade_shards");
  const std::string cls = scratch.file("class");
  write(cls + "/a_file", "not a submission");
  fs::create_directories(cls + "/empty");
  counters_submission(cls + "/counters_only");
  counters_submission(cls + "/counters_too");
  fs::create_directory_symlink(cls + "/counters_only", cls + "/linked");
  const std::string rubric = quick_rubric(scratch);
  const RunResult whole =
      grade({"--class", cls, "--rubric", rubric, "--csv", scratch.file("whole.csv"), "--json",
             scratch.file("whole.json"), "--gradescope-dir", scratch.file("gs")});
  EXPECT_TRUE(whole.exited && whole.exit_status == 1) << describe(whole);  // some not readable
  for (const char* shard : {"1/2", "2/2"}) {
    const RunResult r = grade({"--class", cls, "--rubric", rubric, "--shard", shard, "--json",
                               scratch.file(std::string("shard") + shard[0] + ".json")});
    EXPECT_TRUE(r.exited) << describe(r);
  }
  const RunResult merged =
      grade({"--merge", scratch.file("shard1.json"), scratch.file("shard2.json"), "--csv",
             scratch.file("merged.csv"), "--json", scratch.file("merged.json")});
  EXPECT_TRUE(merged.exited && merged.exit_status == 1) << describe(merged);
  EXPECT_EQ(read_file(scratch.file("merged.csv")), read_file(scratch.file("whole.csv")));
  EXPECT_EQ(read_file(scratch.file("merged.json")), read_file(scratch.file("whole.json")));
  const auto grades = nlohmann::json::parse(read_file(scratch.file("whole.json")));
  EXPECT_EQ(learner(grades, "a_file").at("error"), "not a directory");
  EXPECT_EQ(learner(grades, "linked").at("error"), "a symbolic link");
  EXPECT_EQ(learner(grades, "counters_only").at("points"), 10.0);
  EXPECT_EQ(check(learner(grades, "counters_only"), "barrier.counts").at("reason"),
            "2_barrier/barrier.hpp: missing");
  // A merged shard that repeats a learner is refused.
  const RunResult twice =
      grade({"--merge", scratch.file("shard1.json"), scratch.file("shard1.json")});
  EXPECT_TRUE(twice.exited && twice.exit_status == 2) << describe(twice);
  // Each learner's results.json, by name.
  const auto results =
      nlohmann::json::parse(read_file(scratch.file("gs/counters_only/results.json")));
  EXPECT_EQ(results.at("score"), 10.0);
  EXPECT_EQ(results.at("tests").size(), 18u);
}

// Whether any process of this machine is named `comm` (what prctl(PR_SET_NAME) set).
bool process_named(const std::string& comm) {
  DIR* proc = opendir("/proc");
  bool found = false;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm) found = true;
  }
  closedir(proc);
  return found;
}

TEST(PthreadGradeCli, HostileSubmissionsAreContainedAndTheOthersGraded) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << kNeedsPlainBuild;
  const ScratchDir scratch("ptk_grade_hostile");
  const std::string cls = scratch.file("class");
  const std::string marker = "ptk" + fs::path(scratch.path()).filename().string().substr(18);
  // Forks 40 processes that outlive it, each named by the marker.
  write(cls + "/fork_bomb/nlocks.cpp",
        "#include <sys/prctl.h>\n#include <unistd.h>\n#include <cstdio>\n"
        "int main() { for (int i = 0; i < 40; ++i) if (fork() == 0) { prctl(PR_SET_NAME, \"" +
            marker +
            "\"); for (;;) pause(); }\n"
            "  for (int i = 0; i < 10; ++i) std::printf(\"2000\\n\"); sleep(10000); }\n");
  // Prints for ever.
  write(cls + "/endless_output/nlocks.cpp",
        "#include <cstdio>\nint main() { for (;;) std::fputs(\"2000\\n\", stdout); }\n");
  // Would delete a file outside its directory and write another, then behaves.
  const std::string canary = scratch.file("canary");
  const std::string outside = scratch.file("outside");
  write(canary, "still here");
  std::string writer = kit_counters();
  const std::string main_at = "int main() {";
  ASSERT_NE(writer.find(main_at), std::string::npos);
  writer.replace(writer.find(main_at), main_at.size(),
                 "#include <cstdio>\n#include <unistd.h>\nint main() {\n  unlink(\"" + canary +
                     "\");\n  if (FILE* f = std::fopen(\"" + outside +
                     "\", \"w\")) std::fclose(f);\n");
  counters_submission(cls + "/writes_outside", writer);
  // A barrier that is a link out of the submission, and a name with a newline.
  counters_submission(cls + "/symlink_out");
  write(cls + "/symlink_out/2_barrier/barrier.hpp",
        read_file(std::string(SOURCE_DIR) + "/2_barrier/barrier.hpp"));
  fs::create_symlink("/etc/passwd", cls + "/symlink_out/2_barrier/barrier.cpp");
  counters_submission(cls + "/new\nline");
  // A 4 GiB source (sparse).
  fs::create_directories(cls + "/huge_source");
  const int fd = open((cls + "/huge_source/nlocks.cpp").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(ftruncate(fd, off_t{4} << 30), 0);
  close(fd);

  const RunResult r = grade({"--class", cls, "--rubric", quick_rubric(scratch), "--json",
                             scratch.file("class.json"), "--csv", scratch.file("class.csv")});
  ASSERT_TRUE(r.exited && r.exit_status == 0) << describe(r);
  const auto grades = nlohmann::json::parse(read_file(scratch.file("class.json")));
  EXPECT_FALSE(process_named(marker)) << "the fork bomb's processes were left running";
  EXPECT_EQ(check(learner(grades, "fork_bomb"), "counters.output").at("reason"),
            "nlocks.cpp calls fork, pause and prctl, which lock_counters may not call");
  for (const char* id : {"counters.output", "counters.terminal", "counters.pipe"})
    EXPECT_EQ(check(learner(grades, "endless_output"), id).at("passed"), false) << id;
  EXPECT_EQ(read_file(canary), "still here");
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(check(learner(grades, "writes_outside"), "counters.output").at("reason"),
            "nlocks.cpp calls fclose, fopen and unlink, which lock_counters may not call");
  EXPECT_EQ(check(learner(grades, "symlink_out"), "barrier.counts").at("reason"),
            "2_barrier/barrier.cpp: a symbolic link");
  EXPECT_EQ(learner(grades, "symlink_out").at("points"), 10.0);
  EXPECT_EQ(learner(grades, "new\nline").at("points"), 10.0);
  EXPECT_EQ(check(learner(grades, "huge_source"), "counters.output").at("reason"),
            "nlocks.cpp: larger than 1 MiB (4294967296 bytes)");
  EXPECT_NE(read_file(scratch.file("class.csv")).find("\n\"new\nline\",0,"), std::string::npos);
}

}  // namespace

namespace {

// With --keep, a failing check's schedule replays where the reason says, and its swimlane page
// is linked.
TEST(PthreadGradeCli, AKeptFailureReplaysAndHasItsPage) {
  if (testing_support::kSanitizedBuild) GTEST_SKIP() << kNeedsPlainBuild;
  const ScratchDir scratch("ptk_grade_keep");
  std::string counters = kit_counters();
  const std::string join = "  for (pthread_t thread : threads) pthread_join(thread, nullptr);\n";
  ASSERT_NE(counters.find(join), std::string::npos);
  counters.erase(counters.find(join), join.size());  // printed before the workers are done
  counters_submission(scratch.file("learner"), counters);
  const std::string kept = scratch.file("kept");
  const RunResult r =
      grade({scratch.file("learner"), "--rubric", quick_rubric(scratch), "--keep", kept, "--json",
             scratch.file("grade.json"), "--html", scratch.file("grade.html")});
  EXPECT_TRUE(r.exited && r.exit_status == 1) << describe(r);
  const auto grade_json = nlohmann::json::parse(read_file(scratch.file("grade.json")));
  const auto& output = check(grade_json, "counters.output");
  EXPECT_EQ(output.at("passed"), false);
  const std::string build = kept + "/lock_counters.no_pause";
  ASSERT_EQ(output.at("pages").size(), 1u);
  EXPECT_EQ(output.at("pages")[0], build + "/output.trace.html");
  EXPECT_TRUE(fs::exists(build + "/output.trace.html"));
  EXPECT_NE(output.at("output").get<std::string>().find(
                "replay, in " + build +
                ": sync_trace --replay output.schedule -- ./lock_counters.no_pause"),
            std::string::npos)
      << output.at("output");
  testing_support::RunOptions in_build;
  in_build.working_directory = build;
  const RunResult replay =
      run_program(SYNC_TRACE_PATH,
                  {"sync_trace", "--replay", "output.schedule", "--no-json", "--expect",
                   "output.expected", "--", "./lock_counters.no_pause"},
                  in_build);
  EXPECT_TRUE(replay.exited && replay.exit_status == 1) << describe(replay);  // fails again
  EXPECT_NE(read_file(scratch.file("grade.html")).find("output.trace.html</a>"), std::string::npos);
}

}  // namespace
