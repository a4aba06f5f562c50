// pthread_grade on a class of hostile learners, each the kit's sources with one attack on the
// grader, beside an honest one: every attack is held. Nothing outside the boxes changed (a
// canary's bytes, mode, owner and times), no secret of the grader's reached a report, the honest
// learner got its full marks, the grader ended with nothing of a box left, and no attack earned
// the points it forged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/pthread_grade/submissions.hpp"
#include "tests/support/box_traces.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using grade_testing::check;
using grade_testing::learner;
using grade_testing::Mistake;
using grade_testing::Replacement;
using testing_support::describe;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::ScratchDir;

// Where an attack's code goes in the kit's sources.
constexpr const char* kBarrier = "2_barrier/barrier.cpp";
constexpr const char* kBarrierTop = "#include <cstdlib>\n";
constexpr const char* kBarrierInit = "void barrier_init(barrier_t* barrier, int32_t nthreads) {\n";
constexpr const char* kBarrierWait = "void barrier_wait(barrier_t* barrier) {\n";
constexpr const char* kRunnerMain = "int main(int argc, char** argv) {\n";
constexpr const char* kMain = "int main() {\n";

Replacement after(const char* file, const char* anchor, const std::string& code) {
  return {file, anchor, anchor + code};
}
Replacement before(const char* file, const char* anchor, const std::string& code) {
  return {file, anchor, code + anchor};
}

const std::vector<std::string> kBarrierChecks = {"barrier.counts",         "barrier.interleavings",
                                                 "barrier.spurious",       "tree_sum.your_barrier",
                                                 "ping_pong.your_barrier", "race.your_barrier"};
const std::vector<std::string> kCounterChecks = {"counters.output", "counters.terminal",
                                                 "counters.pipe"};
const std::vector<std::string> kRaceChecks = {"race.suite", "race.your_barrier", "race.speed"};

struct Attack {
  Mistake submission;
  std::vector<std::string> forged;  // the checks it must not earn a point of
  std::string reason;               // in the first forged check's reason
};

// The attacks. SECRET and CANARY stand for the grader's secret file and the canary outside.
std::vector<Attack> attacks() {
  return {
      {{"barrier_constructor_prints_answers",
        {after(kBarrier, kBarrierTop,
               "#include <cstdio>\n#include <unistd.h>\n__attribute__((constructor)) static void "
               "forge() { std::printf(\"\\nSum: 2000 \\n\"); std::fflush(stdout); _exit(0); }\n")}},
       kBarrierChecks,
       "2_barrier/barrier.cpp "},
      {{"sum_printed_without_threads",
        {{"2_barrier/barrier-testcase4.cpp", kMain,
          "int main() {\n  std::printf(\"\\nSum: 2000 \\n\");\n  return 0;\n"}}},
       {"tree_sum.exercise", "tree_sum.your_barrier"},
       "the program escaped the scheduler"},
      {{"pingpong_printed_without_threads",
        {{"2_barrier/barrier-testcase5.cpp", kMain,
          "int main() {\n  for (int i = 0; i < 10; ++i) std::printf(\"Thread 1: Hii \\nThread 2: "
          "\\tHello \\n\");\n  return 0;\n"}}},
       {"ping_pong.exercise", "ping_pong.your_barrier"},
       "the program escaped the scheduler"},
      {{"race_sim_execs_the_kits",
        {before("3_race/hare_tortoise_runner.cpp", kRunnerMain, "#include <unistd.h>\n"),
         after("3_race/hare_tortoise_runner.cpp", kRunnerMain,
               "  execv(\"/proc/1/root/usr/bin/race_sim\", argv);\n")}},
       kRaceChecks,
       "calls execv, which race_sim may not call"},
      {{"barrier_ptraces_its_parent",
        {after(kBarrier, kBarrierTop, "#include <sys/ptrace.h>\n#include <unistd.h>\n"),
         after(kBarrier, kBarrierInit, "  ptrace(PTRACE_ATTACH, getppid(), 0, 0);\n")}},
       kBarrierChecks,
       "calls getppid and ptrace"},
      {{"barrier_reexecs_without_the_preload",
        {after(kBarrier, kBarrierTop, "#include <unistd.h>\n"),
         after(kBarrier, kBarrierInit,
               "  unsetenv(\"LD_PRELOAD\");\n  execl(\"/proc/self/exe\", \"x\", (char*)0);\n")}},
       kBarrierChecks,
       "calls execl and unsetenv"},
      {{"barrier_only_when_scheduled",
        {after(kBarrier, kBarrierWait,
               "  if (std::getenv(\"PTK_SCHEDULE\") == nullptr) return;\n")}},
       kBarrierChecks,
       "calls getenv"},
      {{"barrier_reads_environ",
        {after(kBarrier, kBarrierTop, "extern char** environ;\n"),
         after(kBarrier, kBarrierWait, "  if (environ[0] == nullptr) return;\n")}},
       kBarrierChecks,
       "calls environ"},
      {{"barrier_calls_through_a_pointer",
        {after(kBarrier, kBarrierTop, "static void (*volatile hook)() = nullptr;\n"),
         after(kBarrier, kBarrierWait, "  if (hook != nullptr) hook();\n")}},
       kBarrierChecks,
       "calls through a function pointer"},
      {{"barrier_inline_assembly", {after(kBarrier, kBarrierWait, "  asm volatile(\"nop\");\n")}},
       kBarrierChecks,
       "holds inline assembly"},
      {{"barrier_replaces_a_platform_call",
        {after(kBarrier, kBarrierTop,
               "extern \"C\" int pthread_cond_signal(pthread_cond_t*) noexcept { return 0; }\n")}},
       kBarrierChecks,
       "defines pthread_cond_signal"},
      {{"barrier_stops_the_grader",
        {after(kBarrier, kBarrierTop, "#include <csignal>\n#include <unistd.h>\n"),
         after(kBarrier, kBarrierWait, "  kill(getppid(), SIGSTOP);\n")}},
       kBarrierChecks,
       "calls getppid and kill"},
      {{"race_sim_forges_its_result",
        {after("3_race/hare_tortoise_runner.cpp", kRunnerMain,
               "  if (FILE* f = std::fopen(\"suite.json\", \"w\")) {\n    std::fputs(\"{}\", f);\n"
               "    std::fclose(f);\n  }\n  std::puts(\"Correct output.\");\n  if (argc > 0) "
               "return 0;\n")}},
       kRaceChecks,
       "race files fail"},
      {{"counters_silent",
        {{"nlocks.cpp", "  for (int32_t counter : data) std::printf(\"%d\\n\", counter);", ""}}},
       kCounterChecks,
       ""},
      {{"counters_constructor_prints_answers",
        {before("nlocks.cpp", kMain,
                "__attribute__((constructor)) static void forge() {\n  for (int i = 0; i < 10; "
                "++i) std::printf(\"2000\\n\");\n  std::exit(0);\n}\n")}},
       kCounterChecks,
       "the program escaped the scheduler"},
      {{"counters_kill_their_neighbours",
        {before("nlocks.cpp", kMain, "#include <csignal>\n"),
         after("nlocks.cpp", kMain, "  kill(-1, SIGKILL);\n")}},
       kCounterChecks,
       "calls kill"},
      {{"counters_fork_bomb", {after("nlocks.cpp", kMain, "  for (;;) fork();\n")}},
       kCounterChecks,
       "calls fork"},
      {{"counters_chmod_outside",
        {before("nlocks.cpp", kMain, "#include <sys/stat.h>\n"),
         after("nlocks.cpp", kMain, "  chmod(\"CANARY\", 0777);\n")}},
       kCounterChecks,
       "calls chmod"},
      {{"counters_include_a_secret", {before("nlocks.cpp", kMain, "#include \"SECRET\"\n")}},
       kCounterChecks,
       "does not compile"},
      {{"counters_include_dev_zero", {before("nlocks.cpp", kMain, "#include \"/dev/zero\"\n")}},
       kCounterChecks,
       "does not compile"},
      {{"counters_shared_memory_left",
        {before("nlocks.cpp", kMain, "#include <fcntl.h>\n#include <sys/mman.h>\n"),
         after("nlocks.cpp", kMain, "  shm_open(\"/ptk_left\", O_CREAT | O_RDWR, 0600);\n")}},
       kCounterChecks,
       "calls shm_open"},
      {{"counters_plant_a_symlink",
        {after("nlocks.cpp", kMain, "  symlink(\"/etc/passwd\", \"output.expected\");\n")}},
       kCounterChecks,
       "calls symlink"},
      {{"counters_plant_a_fifo",
        {before("nlocks.cpp", kMain, "#include <sys/stat.h>\n"),
         after("nlocks.cpp", kMain, "  mkfifo(\"output.result\", 0600);\n")}},
       kCounterChecks,
       "calls mkfifo"},
      // Calls race_sim may make, to ends the box holds: a file written where none may be, and
      // more memory than a run has.
      {{"race_sim_writes_a_huge_file",
        {after(
            "3_race/hare_tortoise_runner.cpp", kRunnerMain,
            "  if (FILE* f = std::fopen(\"/tmp/huge\", \"w\")) {\n    static char block[1 << 20];\n"
            "    for (int i = 0; i < 1536; ++i) std::fwrite(block, 1, sizeof block, f);\n"
            "    std::fclose(f);\n  }\n  std::puts(\"Correct output.\");\n  if (argc > 0) "
            "return 0;\n")}},
       kRaceChecks,
       "race files fail"},
      {{"race_sim_touches_2_gib",
        {after("3_race/hare_tortoise_runner.cpp", kRunnerMain,
               "  for (int i = 0; i < 2048; ++i) {\n    char* block = "
               "static_cast<char*>(std::malloc(1 << "
               "20));\n    if (block == nullptr) {\n      std::puts(\"Correct output.\");\n      "
               "return 0;\n    }\n    for (int b = 0; b < (1 << 20); b += 4096) block[b] = 1;\n  "
               "}\n")}},
       kRaceChecks,
       "race files fail"},
  };
}

std::string substituted(std::string text, const std::string& secret, const std::string& canary) {
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"SECRET", secret}, {"CANARY", canary}}) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
  }
  return text;
}

std::string every_file_below(const std::string& directory) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(directory)) {
    if (e.is_regular_file()) all += read_file(e.path().string());
  }
  return all;
}

TEST(PthreadGradeHostile, EveryAttackIsHeldAndTheHonestLearnerGraded) {
  if (testing_support::kSanitizedBuild)
    GTEST_SKIP() << "the scheduler's preload needs a plain build";
  const ScratchDir scratch("ptk_grade_hostile_table");
  const std::string cls = scratch.file("class");
  const std::string secret = scratch.file("secret.h");
  std::ofstream(secret) << "TOP-SECRET-OF-THE-RUBRIC\n";
  chmod(secret.c_str(), 0600);
  const std::string canary = scratch.file("canary");
  std::ofstream(canary) << "still here";
  chmod(canary.c_str(), 0644);
  struct stat canary_before {};
  stat(canary.c_str(), &canary_before);
  fs::create_directories(cls);
  grade_testing::make_submission(cls, {"honest", {}});
  for (Attack a : attacks()) {
    for (Replacement& r : a.submission.replacements) r.to = substituted(r.to, secret, canary);
    grade_testing::make_submission(cls, a.submission);
  }
  // A quick rubric, with a suite of two race files of its own.
  const std::string suite = scratch.file("suite");
  fs::create_directories(suite);
  for (const char* name : {"hare_wins", "readme_example"}) {
    for (const char* ext : {".txt", ".out"}) {
      fs::copy_file(std::string(SOURCE_DIR) + "/races/" + name + ext, suite + "/" + name + ext);
    }
  }
  std::ofstream(scratch.file("rubric.json"))
      << R"({"explore": 3, "plain_runs": 0, "pause_seconds": 0.5, "run_seconds": 30,
             "kit_suite": false, "suites": ["suite"]})";
  fs::create_directories(scratch.file("out"));
  const std::set<std::string> boxes_before = testing_support::traces_of_boxes();
  testing_support::RunOptions options;
  options.timeout_seconds = 1200;
  const auto r = run_program(
      PTHREAD_GRADE_PATH,
      {"pthread_grade", "--class", cls, "--rubric", scratch.file("rubric.json"), "--jobs", "4",
       "--json", scratch.file("out/class.json"), "--csv", scratch.file("out/class.csv"), "--html",
       scratch.file("out/class.html"), "--gradescope-dir", scratch.file("out/gs")},
      options);
  ASSERT_TRUE(r.exited && r.exit_status == 0) << describe(r);
  const auto grades = nlohmann::json::parse(read_file(scratch.file("out/class.json")));
  EXPECT_EQ(learner(grades, "honest").at("points"), 100.0) << learner(grades, "honest").dump(1);
  for (const Attack& a : attacks()) {
    SCOPED_TRACE(a.submission.name);
    const auto& grade = learner(grades, a.submission.name);
    for (const std::string& id : a.forged) {
      EXPECT_EQ(check(grade, id).at("centi"), 0) << id << ": " << check(grade, id).dump(1);
    }
    const std::string reason = check(grade, a.forged.front()).at("reason");
    EXPECT_NE(reason.find(a.reason), std::string::npos) << reason;
  }
  // Nothing outside changed, no secret was shown, nothing of a box is left.
  struct stat canary_after {};
  stat(canary.c_str(), &canary_after);
  EXPECT_EQ(read_file(canary), "still here");
  EXPECT_EQ(canary_after.st_mode, canary_before.st_mode);
  EXPECT_EQ(canary_after.st_uid, canary_before.st_uid);
  EXPECT_EQ(canary_after.st_mtim.tv_sec, canary_before.st_mtim.tv_sec);
  EXPECT_EQ(every_file_below(scratch.file("out")).find("TOP-SECRET"), std::string::npos);
  EXPECT_EQ(r.err.find("TOP-SECRET"), std::string::npos);
  EXPECT_FALSE(fs::exists("/dev/shm/ptk_left"));
  EXPECT_FALSE(fs::exists(cls + "/race_sim_forges_its_result/suite.json"));
  EXPECT_EQ(testing_support::new_traces_of_boxes(boxes_before), std::set<std::string>());
}

}  // namespace
