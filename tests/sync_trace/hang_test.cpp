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

// An expected line: {D} a duration ("502.511 ms"), {S} seconds to a tenth, {L} a line number,
// {P} a process id, {N} a thread's number where the kernel chooses which thread a signal wakes;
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
    } else if (expected.compare(i, 3, "{L}") == 0 || expected.compare(i, 3, "{P}") == 0 ||
               expected.compare(i, 3, "{N}") == 0) {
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
        << context << " line " << i + 1 << ":\n  got      " << got[i] << "\n  expected "
        << expected[i];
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
    {"abba",
     124,
     {"hang: every thread blocked for {S} s (3 threads)",
      "deadlock: Left#1 \u2194 Right#2 on lock_b / lock_a",
      "all asleep: every live thread is blocked (3 threads)",
      "thread main: join of Left#1, for {D} at hangs.c:{L} (abba)",
      "thread Left#1: mutex lock_b held by Right#2, for {D} at hangs.c:{L} (Left)",
      "thread Right#2: mutex lock_a held by Left#1, for {D} at hangs.c:{L} (Right)"}},
    {"signal_before_wait",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "lost wake-up: Waiter#1 waits on ready (with ready_lock) since {D}; its last signal, by "
      "main at hangs.c:{L} (signal_before_wait), came {D} before the wait began",
      "all asleep: every live thread is blocked (2 threads), none is left to signal ready",
      "thread main: join of Waiter#1, for {D} at hangs.c:{L} (signal_before_wait)",
      "thread Waiter#1: condition ready with ready_lock, for {D} at hangs.c:{L} (Waiter)"}},
    {"barrier_short",
     124,
     {"hang: every thread blocked for {S} s (4 threads)",
      "barrier short: gate has 4 of 5 arrived (main, Runner#1, Runner#2, Runner#3); Quitter#4 "
      "exited",
      "all asleep: every live thread is blocked (4 threads)",
      "thread main: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (barrier_short)",
      "thread Runner#1: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (Runner)",
      "thread Runner#2: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (Runner)",
      "thread Runner#3: barrier gate with 4 of 5 arrived, for {D} at hangs.c:{L} (Runner)"}},
    {"join_blocked",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "lost wake-up: Worker#1 waits on never (with never_lock) since {D}; it was never signalled",
      "all asleep: every live thread is blocked (2 threads), none is left to signal never",
      "thread main: join of Worker#1, for {D} at hangs.c:{L} (join_blocked)",
      "thread Worker#1: condition never with never_lock, for {D} at hangs.c:{L} (Worker)"}},
    {"self_deadlock",
     124,
     {"hang: every thread blocked for {S} s (1 thread)",
      "deadlock: main waits for the_lock, which it holds itself",
      "all asleep: every live thread is blocked (1 thread)",
      "thread main: mutex the_lock held by main, for {D} at hangs.c:{L} (self_deadlock)"}},
    {"wrong_unlock",
     0,
     {"misuse: Unlocker#1 unlocked the_lock, held by main, at hangs.c:{L} (Unlocker)"}},
    // Waiting while holding another mutex is no finding when the signaller does not need it.
    {"wait_holding", 0, {}},
    {"inversion",
     0,
     {"potential deadlock: First#1 took lock_a then lock_b (hangs.c:{L} (First), hangs.c:{L} "
      "(First)); Second#2 took lock_b then lock_a (hangs.c:{L} (Second), hangs.c:{L} (Second))"}},
    {"destroy_locked",
     0,
     {"misuse: main destroyed the_lock while main held it, at hangs.c:{L} (destroy_locked)"}},
    {"two_mutexes",
     0,
     {"misuse: cond_c is used with two mutexes, inner and outer (by main, at hangs.c:{L} "
      "(two_mutexes))"}},
    {"clean", 0, {}},
    // What the tracer records is true: a recursive mutex held once more than it was given up,
    // an unlock that failed, a robust mutex's dead owner, reused handles, main's own handle.
    {"recursive_twice",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "deadlock: main \u2194 RecWorker#1 on other_lock / rec_lock",
      "all asleep: every live thread is blocked (2 threads)",
      "thread main: mutex other_lock held by RecWorker#1, for {D} at hangs.c:{L} (recursive_twice)",
      "thread RecWorker#1: mutex rec_lock held by main, for {D} at hangs.c:{L} (RecWorker)"}},
    {"errorcheck_eperm",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "deadlock: main \u2194 Meddler#1 on join of Meddler#1 / ec_lock",
      "all asleep: every live thread is blocked (2 threads)",
      "misuse: Meddler#1 unlocked ec_lock, held by main, at hangs.c:{L} (Meddler)",
      "thread main: join of Meddler#1, for {D} at hangs.c:{L} (errorcheck_eperm)",
      "thread Meddler#1: mutex ec_lock held by main, for {D} at hangs.c:{L} (Meddler)"}},
    {"robust_dead_owner", 0, {}},
    // Semaphores and read-write locks: what is waited on, and who could have ended it.
    {"semaphore_wait",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "semaphore: SemWaiter#1 waits on never_posted (value 0); it was never posted",
      "all asleep: every live thread is blocked (2 threads)",
      "thread main: join of SemWaiter#1, for {D} at hangs.c:{L} (semaphore_wait)",
      "thread SemWaiter#1: semaphore never_posted (value 0), for {D} at hangs.c:{L} (SemWaiter)"}},
    {"semaphore_deadlock",
     124,
     {"hang: every thread blocked for {S} s (3 threads)",
      "semaphore: ItemConsumer#1 waits on items (value 0); its last post was by ItemProducer#2 at "
      "hangs.c:{L} (ItemProducer), 4 posts in all",
      "semaphore: ItemProducer#2 waits on space (value 0); it was never posted",
      "all asleep: every live thread is blocked (3 threads)",
      "thread main: join of ItemConsumer#1, for {D} at hangs.c:{L} (semaphore_deadlock)",
      "thread ItemConsumer#1: semaphore items (value 0), for {D} at hangs.c:{L} (ItemConsumer)",
      "thread ItemProducer#2: semaphore space (value 0), for {D} at hangs.c:{L} (ItemProducer)"}},
    {"syscall_futex_wait",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "futex: SyscallWaiter#1 waits on gate_word (word 0); no wake of it was traced",
      "all asleep: every live thread is blocked (2 threads)",
      "thread main: join of SyscallWaiter#1, for {D} at hangs.c:{L} (syscall_futex_wait)",
      "thread SyscallWaiter#1: futex gate_word (word 0), for {D} at hangs.c:{L} (SyscallWaiter)"}},
    {"rwlock_reader_exits",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "abandoned lock: TableWriter#2 waits for table_lock to write, held for reading by "
      "TableReader#1, "
      "which returned without unlocking it; it took it at hangs.c:{L} (TableReader)",
      "all asleep: every live thread is blocked (2 threads)",
      "thread main: join of TableWriter#2, for {D} at hangs.c:{L} (rwlock_reader_exits)",
      "thread TableWriter#2: rwlock table_lock to write, held for reading by TableReader#1, for "
      "{D} at "
      "hangs.c:{L} (TableWriter)"}},
    {"handle_reuse",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "deadlock: main \u2194 Writer#2 on join of Writer#2 / gate_lock",
      "all asleep: every live thread is blocked (2 threads)",
      "thread main: join of Writer#2, for {D} at hangs.c:{L} (handle_reuse)",
      "thread Writer#2: mutex gate_lock held by main, for {D} at hangs.c:{L} (Writer)"}},
    {"join_cycle",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "deadlock: main \u2194 JoinsMain#1 on join of JoinsMain#1 / join of main",
      "all asleep: every live thread is blocked (2 threads)",
      "thread main: join of JoinsMain#1, for {D} at hangs.c:{L} (join_cycle)",
      "thread JoinsMain#1: join of main, for {D} at hangs.c:{L} (JoinsMain)"}},
    // A holder that can never unlock is the cause, and says why.
    {"cancelled_holder",
     124,
     {"hang: every thread blocked for {S} s (1 thread)",
      "abandoned lock: main waits for job_lock, held by JobWaiter#1, which was cancelled at "
      "hangs.c:{L} (JobWaiter) without unlocking it; it took it at hangs.c:{L} (JobWaiter)",
      "all asleep: every live thread is blocked (1 thread)",
      "thread main: mutex job_lock held by JobWaiter#1, for {D} at hangs.c:{L} "
      "(cancelled_holder)"}},
    {"returned_holder",
     124,
     {"hang: every thread blocked for {S} s (1 thread)",
      "abandoned lock: main waits for log_lock, held by Logger#1, which returned without "
      "unlocking it; it took it at hangs.c:{L} (Logger)",
      "all asleep: every live thread is blocked (1 thread)",
      "thread main: mutex log_lock held by Logger#1, for {D} at hangs.c:{L} (returned_holder)"}},
    {"child_holder_exited",
     124,
     {"hang: every thread blocked for {S} s (1 thread)",
      "abandoned lock: main waits for mutex#1 at hangs.c:{L}, held by main of {P} "
      "sync_trace_hangs, whose process ended without unlocking it; it took it at hangs.c:{L} "
      "(child_holder_exited)",
      "all asleep: every live thread is blocked (1 thread)",
      "thread main: mutex mutex#1 at hangs.c:{L} held by main of {P} sync_trace_hangs, for {D} at "
      "hangs.c:{L} (child_holder_exited)"}},
    {"fork_while_locked",
     124,
     {"hang: every thread blocked for {S} s (3 threads)",
      "abandoned lock: main of {P} sync_trace_hangs waits for cache_lock, held by CacheHolder#1 of "
      "{P} sync_trace_hangs, which does not exist in this process: the mutex was copied locked by "
      "fork; it took it at hangs.c:{L} (CacheHolder)",
      "lost wake-up: CacheHolder#1 of {P} sync_trace_hangs waits on after_fork (with after_lock) "
      "since {D}; it was never signalled",
      "all asleep: every live thread is blocked (3 threads), none is left to signal after_fork",
      "thread main of {P} sync_trace_hangs: wait for process {P} sync_trace_hangs, for {D} at "
      "hangs.c:{L} (fork_while_locked)",
      "thread CacheHolder#1 of {P} sync_trace_hangs: condition after_fork with after_lock, for {D} "
      "at hangs.c:{L} (CacheHolder)",
      "thread main of {P} sync_trace_hangs: mutex cache_lock held by CacheHolder#1 of {P} "
      "sync_trace_hangs, for {D} at hangs.c:{L} (fork_while_locked)"}},
    // What went wrong with a wake-up, said as it happened.
    {"signal_for_broadcast",
     124,
     {"hang: every thread blocked for {S} s (3 threads)",
      "lost wake-up: the signal by Arriver#4 at hangs.c:{L} (Arriver) found 3 waiters on all_here "
      "and woke 1; 2 still wait: a broadcast was needed",
      "all asleep: every live thread is blocked (3 threads), none is left to signal all_here",
      "thread main: join of Arriver#{N}, for {D} at hangs.c:{L} (signal_for_broadcast)",
      "thread Arriver#{N}: condition all_here with all_lock, for {D} at hangs.c:{L} (Arriver)",
      "thread Arriver#{N}: condition all_here with all_lock, for {D} at hangs.c:{L} (Arriver)"}},
    {"signal_without_mutex",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "lost wake-up: Waiter#1 waits on ready (with ready_lock) since {D}; its last signal, by main "
      "at hangs.c:{L} (signal_without_mutex), came {D} before the wait began; main did not hold "
      "ready_lock when it signalled",
      "all asleep: every live thread is blocked (2 threads), none is left to signal ready",
      "thread main: join of Waiter#1, for {D} at hangs.c:{L} (signal_without_mutex)",
      "thread Waiter#1: condition ready with ready_lock, for {D} at hangs.c:{L} (Waiter)"}},
    {"wrong_condition",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "lost wake-up: Server#1 waits on request_cv (with rpc_lock) since {D}; it was never "
      "signalled; reply_cv was signalled 3 times with no waiter",
      "all asleep: every live thread is blocked (2 threads), none is left to signal request_cv",
      "thread main: join of Server#1, for {D} at hangs.c:{L} (wrong_condition)",
      "thread Server#1: condition request_cv with rpc_lock, for {D} at hangs.c:{L} (Server)"}},
    {"nested_monitor",
     124,
     {"hang: every thread blocked for {S} s (2 threads)",
      "misuse: Nester#1 waits on cond_c while holding outer, which main waits for: a nested "
      "monitor",
      "all asleep: every live thread is blocked (2 threads), none is left to signal cond_c",
      "thread main: mutex outer held by Nester#1, for {D} at hangs.c:{L} (nested_monitor)",
      "thread Nester#1: condition cond_c with inner, for {D} at hangs.c:{L} (Nester)"}},
    {"barrier_partners",
     124,
     {"hang: every thread blocked for {S} s (4 threads)",
      "deadlock: PartnerLeft#1 \u2194 PartnerRight#2 on lock_b / lock_a",
      "all asleep: every live thread is blocked (4 threads), none is left to signal all_here",
      "thread main: join of BarrierWaiter#3, for {D} at hangs.c:{L} (barrier_partners)",
      "thread PartnerLeft#1: mutex lock_b held by PartnerRight#2, for {D} at hangs.c:{L} (Left)",
      "thread PartnerRight#2: mutex lock_a held by PartnerLeft#1, for {D} at hangs.c:{L} (Right)",
      "thread BarrierWaiter#3: condition all_here with all_lock, for {D} at hangs.c:{L} "
      "(pass_round_barrier); it waits for the deadlocked threads PartnerLeft#1, PartnerRight#2"}},
    // A cycle of waits is a hang though another thread runs.
    {"partial_deadlock",
     124,
     {"hang: a deadlock of 2 threads for {S} s (4 threads, 1 running)",
      "deadlock: Left#1 \u2194 Right#2 on lock_b / lock_a",
      "thread main: join of Left#1, for {D} at hangs.c:{L} (partial_deadlock)",
      "thread Left#1: mutex lock_b held by Right#2, for {D} at hangs.c:{L} (Left)",
      "thread Right#2: mutex lock_a held by Left#1, for {D} at hangs.c:{L} (Right)",
      "thread Ticker#3: running: a wait with a deadline on never"}},
    // No false alarms on correct programs.
    {"gate_lock", 0, {}},
    {"destroy_after_broadcast", 0, {}},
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
  std::vector<std::string> argv = {
      "sync_trace", "--chaos", "1", "--chaos-rate", "100", "-o", scratch.file("t.json")};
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

// sync_trace in the background on hangs.c SHAPE, its pid file and the program's pid once
// written; killed (with the program) when the test ends. Its trace directory is made in the
// scratch directory (TMPDIR), so that the kill, which leaves it behind, leaves nothing outside.
class Background {
 public:
  Background(const ScratchDir& scratch, const std::string& shape, const std::string& trace)
      : pid_file_(scratch.file("pid")) {
    std::vector<std::string> args = {"sync_trace", "-o", trace, HANGS_PATH, shape};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"HANGS_PID_FILE=" + pid_file_, "TMPDIR=" + scratch.path()};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env_text.emplace_back(*e);
    }
    std::vector<char*> env;
    for (std::string& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawn(&tracer_, SYNC_TRACE_PATH, nullptr, nullptr, argv.data(), env.data()) != 0)
      tracer_ = 0;
  }
  ~Background() {
    if (program_ > 0) kill(program_, SIGKILL);
    if (tracer_ > 0) {
      kill(tracer_, SIGKILL);
      waitpid(tracer_, nullptr, 0);
    }
  }
  // The program's pid, waited for (bounded).
  int program() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (program_ == 0 && tracer_ > 0 && std::chrono::steady_clock::now() < give_up) {
      std::ifstream(pid_file_) >> program_;
      if (program_ == 0) std::this_thread::yield();
    }
    return program_;
  }
  pid_t tracer() const { return tracer_; }

 private:
  std::string pid_file_;
  pid_t tracer_ = 0;
  int program_ = 0;
};

// Under --hang each thread keeps its latest events in a ring: after 1.2 million events the
// trace holds the end of the run, and the report still names the cause.
TEST(HangRing, TheEndOfALongRunIsKept) {
  if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  const ScratchDir scratch("ptk_hang");
  RunOptions options;
  options.working_directory = scratch.path();
  options.timeout_seconds = 120;
  const RunResult r = run_program(SYNC_TRACE_PATH,
                                  {"sync_trace", "--hang", "0.5", "--summary", "-o",
                                   scratch.file("t.json"), HANGS_PATH, "long_then_self_deadlock"},
                                  options);
  ASSERT_EQ(r.exit_status, 124) << describe(r);
  EXPECT_NE(r.err.find("\ndeadlock: main waits for the_lock, which it holds itself\n"),
            std::string::npos)
      << r.err;
  const json trace = json::parse(read_file(scratch.file("t.json")));
  const json& data = trace["otherData"];
  EXPECT_EQ(data["ring_per_thread"], 65536);
  // main's ring of 65536 records, full: each record holds two of lock_a's pairs (a lock that
  // holds its unlock and the next pair), so the ring keeps the last 131060 or so of them (a few
  // of its records may be on their way when it hangs), its segment the first few, and every
  // event is either kept or counted as dropped.
  const uint64_t kept = data["events_kept"].get<uint64_t>();
  EXPECT_GE(kept, 4 * 65536u - 32);
  EXPECT_EQ(kept + data["events_dropped"].get<uint64_t>(), 1200000u + 1u) << "all events";
  // The newest events are there: the first lock of the_lock, which returned, after the last of
  // lock_a's pairs.
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n  the_lock +mutex +1 "))) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n  lock_a +mutex +1310[4-7][0-9] "))) << r.err;
}

// With no cap, every event of a run past the default cap is kept and read, and the reader's
// memory does not follow them (it streams them).
TEST(HangRing, NoCapKeepsEveryEvent) {
  if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  const ScratchDir scratch("ptk_hang");
  RunOptions options;
  options.working_directory = scratch.path();
  options.timeout_seconds = 120;
  const RunResult r = run_program(
      SYNC_TRACE_PATH,
      {"sync_trace", "--hang", "0.5", "--keep", "first", "--max-events", "0", "--summary", "-o",
       scratch.file("t.json"), HANGS_PATH, "long_then_self_deadlock"},
      options);
  ASSERT_EQ(r.exit_status, 124) << describe(r);
  EXPECT_NE(r.err.find("every event kept"), std::string::npos) << r.err;
  const json trace = json::parse(read_file(scratch.file("t.json")));
  const json& data = trace["otherData"];
  EXPECT_EQ(data["event_cap"], 0);
  EXPECT_EQ(data["ring_per_thread"], 0);
  EXPECT_EQ(data["events_dropped"], 0);
  EXPECT_GT(data["events_kept"].get<uint64_t>(), 1200000u);
  EXPECT_TRUE(std::regex_search(r.err, std::regex("\n  lock_a +mutex +600000 "))) << r.err;
}

// A thread inside a wait the tracer does not follow (a direct futex call) is running as far as
// the trace knows; --status says where the kernel has it.
TEST(HangStatus, AnUntracedWaitIsNamedAsSuch) {
  if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  const ScratchDir scratch("ptk_hang");
  Background run(scratch, "futex_wait", scratch.file("t.json"));
  const int pid = run.program();
  ASSERT_GT(pid, 0);
  const std::string expected =
      "thread FutexWaiter#1: running, in a futex wait the trace does not follow (a C11 or C++ "
      "library wait, a direct futex call)";
  RunResult status;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    status = run_program(SYNC_TRACE_PATH, {"sync_trace", "--status", std::to_string(pid)});
    if (status.out.find(expected) != std::string::npos) break;
    std::this_thread::yield();
  }
  EXPECT_NE(status.out.find(expected), std::string::npos) << status.out;
}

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
  expect_lines(
      lines_of(status.out),
      {"status: 3 live threads, 3 blocked", "deadlock: Left#1 \u2194 Right#2 on lock_b / lock_a",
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
