// The hang report, end to end: programs that really hang or misuse (tests/sync_trace/hangs.c),
// each run under sync_trace --hang with the exact report lines expected (durations and line
// numbers as patterns), the same lines in the JSON trace; --status on a hung process that is
// stopped and then killed. Every run works in a private directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::describe;
using testing_support::kSanitizedBuild;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An expected line: {D} a duration ("502.511 ms"), {S} seconds to a tenth, {L} a line number;
// everything else literally.
std::regex pattern(const std::string& expected) {
  std::string re;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected.compare(i, 3, "{D}") == 0) {
      re += "[0-9.]+ (ns|us|ms|s)";
      i += 2;
    } else if (expected.compare(i, 3, "{S}") == 0) {
      re += "[0-9]+\\.[0-9]";
      i += 2;
    } else if (expected.compare(i, 3, "{L}") == 0) {
      re += "[0-9]+";
      i += 2;
    } else if (std::strchr("\\^$.|?*+()[]{}", expected[i]) != nullptr) {
      re += std::string("\\") + expected[i];
    } else {
      re += expected[i];
    }
  }
  return std::regex(re);
}

void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& expected,
                  const std::string& context) {
  std::string all;
  for (const std::string& line : got) all += line + "\n";
  ASSERT_EQ(got.size(), expected.size()) << context << "\n" << all;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(got[i], pattern(expected[i])))
        << context << " line " << i + 1 << ":\n  got      " << got[i] << "\n  expected " << expected[i];
  }
}

struct HangCase {
  const char* shape;
  int status;                         // sync_trace's: 124 for a hang
  std::vector<std::string> expected;  // the report on stderr, line by line
};

void PrintTo(const HangCase& c, std::ostream* out) {
  *out << c.shape;
}

class Hangs : public ::testing::TestWithParam<HangCase> {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  }
  ScratchDir scratch_{"ptk_hang"};
};

TEST_P(Hangs, ReportSaysWhy) {
  const HangCase& c = GetParam();
  RunOptions options;
  options.working_directory = scratch_.path();
  options.timeout_seconds = 60;
  const RunResult r = run_program(
      SYNC_TRACE_PATH,
      {"sync_trace", "--hang", "0.5", "-o", scratch_.file("t.json"), HANGS_PATH, c.shape}, options);
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.exit_status, c.status) << describe(r);
  EXPECT_EQ(r.out, "");
  expect_lines(lines_of(r.err), c.expected, c.shape);
  // The same lines in the trace, as the report's instant.
  const json trace = json::parse(read_file(scratch_.file("t.json")));
  std::vector<std::string> in_trace;
  for (const json& e : trace["traceEvents"]) {
    if (e.value("cat", "") == "report") {
      EXPECT_EQ(e["name"], c.status == 124 ? "hang" : "findings");
      for (const json& line : e["args"]["lines"]) in_trace.push_back(line);
    }
  }
  EXPECT_EQ(in_trace, lines_of(r.err));
}

const HangCase kHangs[] = {
    {"abba", 124,
     {"hang: every thread blocked for {S} s (3 threads)",
      "deadlock: Left#1 \u2194 Right#2 on lock_b / lock_a",
      "all asleep: every live thread is blocked (3 threads)",
      "thread main: join of Left#1, for {D} at hangs.c:{L} (abba)",
      "thread Left#1: mutex lock_b held by Right#2, for {D} at hangs.c:{L} (Left)",
      "thread Right#2: mutex lock_a held by Left#1, for {D} at hangs.c:{L} (Right)"}},
    {"signal_before_wait", 124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "lost wake-up: Waiter#1 waits on ready (with ready_lock) since {D}; its last signal, by "
      "main at hangs.c:{L} (signal_before_wait), came {D} before the wait began",
      "all asleep: every live thread is blocked (2 threads), none is left to signal ready",
      "thread main: join of Waiter#1, for {D} at hangs.c:{L} (signal_before_wait)",
      "thread Waiter#1: condition ready with ready_lock, for {D} at hangs.c:{L} (Waiter)"}},
    {"barrier_short", 124,
     {"hang: every thread blocked for {S} s (4 threads)",
      "barrier short: gate has 4 of 5 arrived (main, Runner#1, Runner#2, Runner#3); Quitter#4 "
      "exited",
      "all asleep: every live thread is blocked (4 threads)",
      "thread main: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (barrier_short)",
      "thread Runner#1: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (Runner)",
      "thread Runner#2: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (Runner)",
      "thread Runner#3: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (Runner)"}},
    {"join_blocked", 124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "lost wake-up: Worker#1 waits on never (with never_lock) since {D}; it was never signalled",
      "all asleep: every live thread is blocked (2 threads), none is left to signal never",
      "thread main: join of Worker#1, for {D} at hangs.c:{L} (join_blocked)",
      "thread Worker#1: condition never with never_lock, for {D} at hangs.c:{L} (Worker)"}},
    {"self_deadlock", 124,
     {"hang: every thread blocked for {S} s (1 thread)",
      "deadlock: main waits for the_lock, which it holds itself",
      "all asleep: every live thread is blocked (1 thread)",
      "thread main: mutex the_lock held by main, for {D} at hangs.c:{L} (self_deadlock)"}},
    {"wrong_unlock", 0,
     {"misuse: Unlocker#1 unlocked the_lock, held by main, at hangs.c:{L} (Unlocker)"}},
    // Waiting while holding another mutex is no finding when the signaller does not need it.
    {"wait_holding", 0, {}},
    {"inversion", 0,
     {"potential deadlock: First#1 took lock_a then lock_b (hangs.c:{L} (First), hangs.c:{L} "
      "(First)); Second#2 took lock_b then lock_a (hangs.c:{L} (Second), hangs.c:{L} (Second))"}},
    {"destroy_locked", 0,
     {"misuse: main destroyed the_lock while main held it, at hangs.c:{L} (destroy_locked)"}},
    {"two_mutexes", 0,
     {"misuse: cond_c is used with two mutexes, inner and outer (by main, at hangs.c:{L} "
      "(two_mutexes))"}},
    {"clean", 0, {}},
};

INSTANTIATE_TEST_SUITE_P(Programs, Hangs, ::testing::ValuesIn(kHangs),
                         [](const auto& info) { return std::string(info.param.shape); });

// A waiter that tests with an if goes on too early after a wake-up the injector makes (at a
// rate of 100 %, every wait gets one): it does not hang, it prints the wrong value, and the
// trace says which condition's wake-up it went on after; in both orders of the libraries.
class InjectedWakeUp : public ::testing::TestWithParam<bool> {};

TEST_P(InjectedWakeUp, WaiterThatWentOnIsNamed) {
  if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  const ScratchDir scratch("ptk_hang");
  std::vector<std::string> argv = {"sync_trace", "--chaos", "1", "--chaos-rate", "100", "-o",
                                   scratch.file("t.json")};
  if (GetParam()) argv.push_back("--chaos-first");
  argv.insert(argv.end(), {HANGS_PATH, "if_handover"});
  const RunResult chaos = run_program(SYNC_TRACE_PATH, argv);
  EXPECT_EQ(chaos.exit_status, 0) << describe(chaos);
  EXPECT_EQ(chaos.out, "value 0\n");
  expect_lines(lines_of(chaos.err),
               {"misuse: IfConsumer#1 went on after an injected wake-up of ready, without waiting "
                "again, at hangs.c:{L} (IfConsumer)"},
               "chaos");
  const RunResult calm = run_program(
      SYNC_TRACE_PATH, {"sync_trace", "-o", scratch.file("t.json"), HANGS_PATH, "if_handover"});
  EXPECT_EQ(calm.out, "value 42\n");
  EXPECT_EQ(calm.err, "") << "a run without chaos has nothing to say";
}

INSTANTIATE_TEST_SUITE_P(Orders, InjectedWakeUp, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "InjectorFirst" : "TracerFirst");
});

// sync_trace without --hang, on a program that deadlocks: --status reads its live state while
// it hangs and after it is stopped; killed, the trace still shows both locks in progress.
TEST(HangStatus, LiveStateOfAStoppedThenKilledProcess) {
  if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  const ScratchDir scratch("ptk_hang");
  const std::string pid_file = scratch.file("pid");
  const std::string trace = scratch.file("t.json");
  std::vector<std::string> args = {"sync_trace", "-o", trace, HANGS_PATH, "abba"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"HANGS_PID_FILE=" + pid_file};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t tracer = 0;
  ASSERT_EQ(posix_spawn(&tracer, SYNC_TRACE_PATH, nullptr, nullptr, argv.data(), env.data()), 0);
  const auto status_of = [](int pid) {
    return run_program(SYNC_TRACE_PATH, {"sync_trace", "--status", std::to_string(pid)});
  };
  // Wait (polling the report, bounded) until the program has written its pid and deadlocked.
  int pid = 0;
  RunResult status;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    if (pid == 0) std::ifstream(pid_file) >> pid;
    if (pid != 0) {
      status = status_of(pid);
      if (status.out.find("deadlock:") != std::string::npos) break;
    }
    std::this_thread::yield();
  }
  ASSERT_NE(pid, 0);
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  status = status_of(pid);
  EXPECT_EQ(status.exit_status, 0) << describe(status);
  expect_lines(lines_of(status.out),
               {"status: 3 live threads, 3 blocked",
                "deadlock: Left#1 \u2194 Right#2 on lock_b / lock_a",
                "all asleep: every live thread is blocked (3 threads)",
                "thread main: join of Left#1, for {D} at hangs.c:{L} (abba)",
                "thread Left#1: mutex lock_b held by Right#2, for {D} at hangs.c:{L} (Left)",
                "thread Right#2: mutex lock_a held by Left#1, for {D} at hangs.c:{L} (Right)"},
               "stopped");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int wait_status = 0;
  ASSERT_EQ(waitpid(tracer, &wait_status, 0), tracer);
  ASSERT_TRUE(WIFEXITED(wait_status));
  EXPECT_EQ(WEXITSTATUS(wait_status), 128 + SIGKILL);
  int unfinished = 0;
  const json document = json::parse(read_file(trace));
  for (const json& e : document["traceEvents"]) {
    unfinished += e.value("cat", "") == "mutex" && e["args"]["how"] == "unfinished";
  }
  EXPECT_EQ(unfinished, 2);
  const RunResult gone = status_of(pid);
  EXPECT_EQ(gone.exit_status, 1);
  EXPECT_NE(gone.err.find("is not traced by sync_trace"), std::string::npos) << gone.err;
}

}  // namespace
