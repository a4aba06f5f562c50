// The tracer never changes what the program does: programs that a tracer living inside them
// could disturb (tests/sync_trace/hostile.c) run untraced and traced, and their output, standard
// error, exit status, descriptors and files (which they print themselves) must be the same;
// the trace must still say what is true; nothing may be left in TMPDIR. Then sync_trace's own
// manners with a hostile program or machine: stop signals, a closed pipe, a killed sync_trace,
// long, relative, small and full TMPDIRs, a planted trace directory, outputs it must not
// replace. Every run works in a private directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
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

bool empty_directory(const std::string& path) {
  return fs::is_directory(path) && fs::is_empty(path);
}

std::vector<std::string> leftovers(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path)) names.push_back(entry.path().filename());
  return names;
}

// The trace's own counts: events, events_kept, events_dropped.
struct Counts {
  uint64_t events = 0;
  uint64_t kept = 0;
  uint64_t dropped = 0;
};

Counts counts_of(const json& trace) {
  const json& data = trace["otherData"];
  return {data["events"].get<uint64_t>(), data["events_kept"].get<uint64_t>(),
          data["events_dropped"].get<uint64_t>()};
}

std::size_t count_named(const json& trace, const std::string& name) {
  std::size_t found = 0;
  for (const json& e : trace["traceEvents"]) found += e.value("name", "") == name;
  return found;
}

std::size_t count_how(const json& trace, const std::string& how) {
  std::size_t found = 0;
  for (const json& e : trace["traceEvents"]) {
    found += e.contains("args") && e["args"].is_object() && e["args"].value("how", "") == how;
  }
  return found;
}

// A program's run, untraced and traced, each in a directory of its own, sync_trace's raw trace
// in a private TMPDIR.
class HostileRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
    for (const char* name : {"untraced", "traced", "tmp"})
      fs::create_directory(scratch_.file(name));
  }

  RunResult untraced(const std::vector<std::string>& args) {
    RunOptions o;
    o.working_directory = scratch_.file("untraced");
    std::vector<std::string> argv = {"hostile"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(HOSTILE_PATH, argv, o);
  }

  RunResult traced(const std::vector<std::string>& args, const std::vector<std::string>& options,
                   const std::string& tmpdir = "") {
    RunOptions o;
    o.working_directory = scratch_.file("traced");
    o.extra_env = {{"TMPDIR", tmpdir.empty() ? scratch_.file("tmp") : tmpdir}};
    std::vector<std::string> argv = {"sync_trace"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", scratch_.file("t.json"), "--", HOSTILE_PATH});
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(SYNC_TRACE_PATH, argv, o);
  }

  std::optional<json> trace() const {
    if (!fs::exists(scratch_.file("t.json"))) return std::nullopt;
    return json::parse(read_file(scratch_.file("t.json")));
  }

  ScratchDir scratch_{"ptk_hostile"};
};

struct HostileCase {
  const char* label;
  std::vector<std::string> args;     // the program's
  std::vector<std::string> options;  // sync_trace's
  std::function<void(const json& trace)> check;
};

void PrintTo(const HostileCase& c, std::ostream* out) {
  *out << c.label;
}

class Hostile : public HostileRun, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(Hostile, TracedRunIsTheUntracedOne) {
  const HostileCase& c = GetParam();
  const RunResult plain = untraced(c.args);
  ASSERT_TRUE(plain.exited) << describe(plain);
  const RunResult run = traced(c.args, c.options);
  EXPECT_EQ(run.out, plain.out);
  EXPECT_EQ(run.err, plain.err);
  EXPECT_EQ(run.exit_status, plain.exit_status) << describe(run);
  EXPECT_TRUE(empty_directory(scratch_.file("tmp")))
      << "left in TMPDIR: " << testing::PrintToString(leftovers(scratch_.file("tmp")));
  const std::optional<json> t = trace();
  ASSERT_TRUE(t.has_value()) << describe(run);
  const Counts counts = counts_of(*t);
  EXPECT_EQ(counts.events, counts.kept) << "events_kept is what the trace holds";
  if (c.check) c.check(*t);
}

const HostileCase kHostile[] = {
    {"CancelledRightAfterCreate",
     {"cancel_at_start"},
     {},
     [](const json& t) { EXPECT_EQ(count_named(t, "thread exit"), 100u); }},
    {"CancelledInAConditionWait",
     {"cancel_in_wait"},
     {},
     [](const json& t) { EXPECT_EQ(count_how(t, "cancelled"), 1u); }},
    // A wait a thread is cancelled in is a wait all the same, ended by the cancellation.
    {"CancelledInAJoinOfMain",
     {"cancel_joiner"},
     {},
     [](const json& t) { EXPECT_EQ(count_how(t, "cancelled"), 1u); }},
    {"CancelledInASemaphoreWait",
     {"cancel_in_sem_wait"},
     {},
     [](const json& t) { EXPECT_EQ(count_how(t, "cancelled"), 1u); }},
    {"ErrnoAsTheCLibraryLeavesIt", {"errno_kept"}, {}, nullptr},
    {"StandardStreamsClosed",
     {"closed_streams"},
     {},
     [](const json& t) { EXPECT_GE(counts_of(t).kept, 4000u) << "no record overwritten"; }},
    {"OwnFileReadWrite",
     {"own_file_rw"},
     {},
     [](const json& t) {
       EXPECT_EQ(counts_of(t).dropped, 0u);
       EXPECT_GE(counts_of(t).kept, 40000u);
     }},
    {"OwnFileAppendOnly",
     {"own_file_append"},
     {},
     [](const json& t) { EXPECT_EQ(counts_of(t).dropped, 0u); }},
    {"LogOnStandardErrorAndThree",
     {"dup2_log"},
     {},
     [](const json& t) { EXPECT_EQ(counts_of(t).dropped, 0u); }},
    // 1,100 threads: main's create and join, and each thread's start, lock, unlock and exit;
    // each thread gives its slot back when it ends, so that every one is traced whole.
    {"ThreadsOneAfterAnother",
     {"threads_in_turn"},
     {},
     [](const json& t) {
       const Counts c = counts_of(t);
       EXPECT_EQ(c.kept, 6u * 1100);
       EXPECT_EQ(c.dropped, 0u);
     }},
    {"DescriptorLimitOf16", {"nofile_limit"}, {}, nullptr},
    {"FileSizeLimit",
     {"file_size_limit"},
     {},
     [](const json& t) {
       const Counts c = counts_of(t);
       EXPECT_EQ(c.kept + c.dropped, 40008u);
       EXPECT_GT(c.dropped, 0u) << "a thread's file cannot grow past 1 MiB";
     }},
    {"CapOverThousandThreads",
     {"thread_events", "1000"},
     {"--max-events", "100"},
     [](const json& t) {
       const Counts c = counts_of(t);
       EXPECT_EQ(c.kept, 100u);
       EXPECT_EQ(c.kept + c.dropped, 6000u);
     }},
    {"CapOverForkedChildren",
     {"fork_children", "200"},
     {"--max-events", "2000"},
     [](const json& t) {
       const Counts c = counts_of(t);
       EXPECT_EQ(c.kept, 600u) << "each child's fork, lock and unlock, none dropped";
       EXPECT_EQ(c.dropped, 0u);
     }},
    {"CapOfTwo",
     {"events", "10"},
     {"--max-events", "2"},
     [](const json& t) {
       const Counts c = counts_of(t);
       EXPECT_EQ(c.kept, 2u);
       EXPECT_EQ(c.kept + c.dropped, 48u);
     }},
    // More threads live at once than there are slots: the ones without a slot are traced too.
    {"MoreWaitersThanSlotsIsNoHang",
     {"many_waiters", "1099"},
     {"--hang", "0.5"},
     [](const json& t) { EXPECT_EQ(counts_of(t).dropped, 0u); }},
    {"ControlBlockMadeAFifo",
     {"fifo_control"},
     {},
     [](const json& t) { EXPECT_GT(counts_of(t).kept, 0u); }},
    {"EventFileTruncatedToATebibyte",
     {"huge_trace_file"},
     {},
     [](const json& t) { EXPECT_GT(counts_of(t).kept, 0u); }},
};

INSTANTIATE_TEST_SUITE_P(Programs, Hostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- sync_trace's own manners ----

// A SIGTERM that may come before or after the program ended: the trace is written either way,
// and the directory removed.
TEST_F(HostileRun, StopSignalFinishesTheTrace) {
  const RunResult run = traced({"term_parent"}, {});
  EXPECT_TRUE(run.exit_status == 0 || run.exit_status == 128 + SIGTERM) << describe(run);
  EXPECT_EQ(run.out, "done\n");
  ASSERT_TRUE(trace().has_value()) << describe(run);
  EXPECT_GT(counts_of(*trace()).kept, 0u);
  EXPECT_TRUE(empty_directory(scratch_.file("tmp")));
}

// Whether a process is gone (or a zombie nobody reaps), within a bounded wait.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (!stat || close == std::string::npos || text.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

int read_pid(const std::string& path, std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  int pid = 0;
  while (pid == 0 && std::chrono::steady_clock::now() < give_up) {
    std::ifstream(path) >> pid;
    if (pid == 0) std::this_thread::yield();
  }
  return pid;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env) {
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (std::string& a : words) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = extra_env;
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data()) != 0) return -1;
  return pid;
}

TEST_F(HostileRun, KilledSyncTraceTakesTheProgramWithIt) {
  const std::string pid_file = scratch_.file("pid");
  const pid_t tracer = spawn({SYNC_TRACE_PATH, "--no-json", HOSTILE_PATH, "pid_then_block"},
                             {"HOSTILE_PID_FILE=" + pid_file, "TMPDIR=" + scratch_.file("tmp")});
  ASSERT_GT(tracer, 0);
  const int program = read_pid(pid_file, std::chrono::seconds(30));
  ASSERT_GT(program, 0);
  ASSERT_EQ(kill(tracer, SIGKILL), 0);
  waitpid(tracer, nullptr, 0);
  EXPECT_TRUE(ends_within(program, std::chrono::seconds(30))) << "the program outlived sync_trace";
  kill(program, SIGKILL);
}

// The hang report's reader goes away after one line: sync_trace still ends the program, writes
// the trace and removes its directory.
TEST_F(HostileRun, ClosedPipeDuringTheHangReport) {
  const std::string pid_file = scratch_.file("pid");
  RunOptions o;
  o.working_directory = scratch_.path();
  o.extra_env = {{"HANGS_PID_FILE", pid_file}, {"TMPDIR", scratch_.file("tmp")}};
  const std::string command = std::string("'") + SYNC_TRACE_PATH + "' --hang 0.5 -o t.json '" +
                              HANGS_PATH + "' abba 2>&1 | head -1";
  const RunResult run = run_program("/bin/sh", {"sh", "-c", command}, o);
  EXPECT_EQ(run.out.rfind("hang: every thread blocked", 0), 0u) << describe(run);
  const int program = read_pid(pid_file, std::chrono::seconds(5));
  ASSERT_GT(program, 0);
  EXPECT_TRUE(ends_within(program, std::chrono::seconds(30))) << "the deadlocked program was left";
  // sync_trace ends after head: its trace is written once it has.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!empty_directory(scratch_.file("tmp")) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(empty_directory(scratch_.file("tmp")));
  EXPECT_TRUE(fs::exists(scratch_.file("t.json")));
}

// A TMPDIR of 503 characters (the directory sync_trace makes in it is longer), and a relative
// one with a program that changes directory: every event kept, nothing left.
TEST_F(HostileRun, LongAndRelativeTmpdirs) {
  std::string long_dir = scratch_.file("long");
  while (long_dir.size() < 503) {
    long_dir += "/" + std::string(std::min<std::size_t>(60, 502 - long_dir.size()), 'd');
  }
  fs::create_directories(long_dir);
  const struct {
    std::string tmpdir;  // as TMPDIR says it
    std::string where;   // the same, from here
    std::vector<std::string> args;
  } cases[] = {{long_dir, long_dir, {"events", "100"}},
               {"../tmp", scratch_.file("tmp"), {"chdir_then_events", "100"}}};
  for (const auto& c : cases) {
    const RunResult run = traced(c.args, {}, c.tmpdir);
    EXPECT_EQ(run.exit_status, 0) << describe(run);
    ASSERT_TRUE(trace().has_value()) << c.tmpdir;
    EXPECT_EQ(counts_of(*trace()).kept, 408u) << c.tmpdir;
    EXPECT_EQ(counts_of(*trace()).dropped, 0u) << c.tmpdir;
    EXPECT_TRUE(empty_directory(c.where)) << testing::PrintToString(leftovers(c.where));
  }
}

TEST_F(HostileRun, ScriptWithoutAnInterpreterLineRunsWithSh) {
  const std::string script = scratch_.file("traced/script");
  std::ofstream(script) << "echo from the script\n";
  fs::permissions(script, fs::perms::owner_all);
  RunOptions o;
  o.working_directory = scratch_.file("traced");
  o.extra_env = {{"TMPDIR", scratch_.file("tmp")}};
  const RunResult run = run_program(SYNC_TRACE_PATH, {"sync_trace", "--no-json", "./script"}, o);
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.out, "from the script\n");
}

// A tmpfs of `megabytes` at `path`, mounted for the test's life (root only).
class Tmpfs {
 public:
  Tmpfs(const std::string& path, int megabytes) : path_(path) {
    fs::create_directories(path);
    const std::string size = "size=" + std::to_string(megabytes) + "m";
    mounted_ = geteuid() == 0 && mount("tmpfs", path.c_str(), "tmpfs", 0, size.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string path_;
  bool mounted_ = false;
};

TEST_F(HostileRun, SmallTmpfsDropsEventsNeverThePrograms) {
  const Tmpfs small(scratch_.file("small"), 3);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const RunResult plain = untraced({"events", "200000"});
  const RunResult run = traced({"events", "200000"}, {}, scratch_.file("small"));
  EXPECT_EQ(run.exit_status, 0) << describe(run);
  EXPECT_EQ(run.out, plain.out);
  ASSERT_TRUE(trace().has_value());
  const Counts c = counts_of(*trace());
  EXPECT_GT(c.kept, 0u);
  EXPECT_GT(c.dropped, 0u);
  EXPECT_EQ(c.kept + c.dropped, 800008u);
  EXPECT_TRUE(empty_directory(scratch_.file("small")));
}

TEST_F(HostileRun, FullTmpfsRunsTheProgramUntraced) {
  const Tmpfs full(scratch_.file("full"), 1);
  if (!full.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  {
    std::ofstream fill(scratch_.file("full/fill"), std::ios::binary);
    const std::string block(65536, 'x');
    for (int i = 0; i < 64 && fill.write(block.data(), static_cast<std::streamsize>(block.size()));
         ++i) {
    }
  }
  const RunResult run = traced({"events", "100"}, {}, scratch_.file("full"));
  EXPECT_EQ(run.exit_status, 4) << describe(run);
  EXPECT_EQ(run.out, "done\n");
  EXPECT_EQ(run.err,
            "sync_trace: cannot make a trace directory: No space left on device; the program "
            "ran untraced\n");
  EXPECT_EQ(leftovers(scratch_.file("full")), std::vector<std::string>{"fill"});
}

// --status reads only a directory its process's user made private: a planted one (open to
// others, or with a FIFO for its control block) is refused at once, never waited on.
TEST_F(HostileRun, StatusRefusesAPlantedDirectory) {
  const std::string planted = scratch_.file("planted");
  fs::create_directory(planted);
  ASSERT_EQ(mkfifo((planted + "/control").c_str(), 0600), 0);
  for (const fs::perms mode :
       {fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
            fs::perms::others_read | fs::perms::others_exec,
        fs::perms::owner_all}) {
    fs::permissions(planted, mode);
    const std::string pid_file = scratch_.file("pid");
    fs::remove(pid_file);
    const pid_t program = spawn({HOSTILE_PATH, "pid_then_block"},
                                {"HOSTILE_PID_FILE=" + pid_file, "PTK_TRACE_DIR=" + planted});
    ASSERT_GT(program, 0);
    ASSERT_GT(read_pid(pid_file, std::chrono::seconds(30)), 0);
    RunOptions o;
    o.timeout_seconds = 30;
    const RunResult status =
        run_program(SYNC_TRACE_PATH, {"sync_trace", "--status", std::to_string(program)}, o);
    kill(program, SIGKILL);
    waitpid(program, nullptr, 0);
    EXPECT_FALSE(status.timed_out);
    EXPECT_EQ(status.exit_status, 1) << describe(status);
    EXPECT_EQ(
        status.err.rfind(
            "sync_trace: process " + std::to_string(program) + " is not traced by sync_trace", 0),
        0u)
        << status.err;
  }
}

}  // namespace
