// The box (tools/box) on its own: a table of attacks a learner's program makes from inside one
// (box_attacks.c), each held, with nothing changed outside and nothing left running, mounted or
// in a control group afterwards; the program's own ending passed on; the box's user; a box
// ended with its launcher; the refusal where no box can be made; and the spec's refusals.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/support/box_traces.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/box/box_command.hpp"
#include "tools/box/box_spec.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::describe;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

bool process_named(const std::string& comm) {
  DIR* proc = opendir("/proc");
  bool seen = false;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name) && name == comm) seen = true;
  }
  closedir(proc);
  return seen;
}

struct FileState {
  std::string bytes;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  long mtime = 0;
  std::string attribute;
  bool operator==(const FileState&) const = default;
};

FileState state_of(const std::string& path) {
  FileState s;
  s.bytes = read_file(path);
  struct stat st {};
  stat(path.c_str(), &st);
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  s.gid = st.st_gid;
  s.mtime = st.st_mtim.tv_sec;
  char value[64] = {};
  const ssize_t n = getxattr(path.c_str(), "user.ptk", value, sizeof value);
  s.attribute = n > 0 ? std::string(value, static_cast<std::size_t>(n)) : "";
  return s;
}

class Box : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing_support::kSanitizedBuild) GTEST_SKIP() << "the box's programs are plain builds";
    const RunResult probe = run_program(BOX_PATH, {"ptk_box", "--probe"});
    if (!probe.exited || probe.exit_status != 0) {
      if (std::getenv("CI") != nullptr) FAIL() << "no box can be made under CI: " << probe.err;
      GTEST_SKIP() << "no box can be made here: " << probe.err;
    }
    before_ = testing_support::traces_of_boxes();
    canary_ = scratch_.file("canary");
    std::ofstream(canary_) << "still here";
    chmod(canary_.c_str(), 0644);
    setxattr(canary_.c_str(), "user.ptk", "kept", 4, 0);  // where the file system takes one
    canary_state_ = state_of(canary_);
    outside_ = fork();
    if (outside_ == 0) {
      for (;;) pause();
    }
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    listen(listener_, 4);
    socklen_t length = sizeof at;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &length);
    port_ = ntohs(at.sin_port);
    writable_ = scratch_.file("writable");
    fs::create_directory(writable_);
    if (geteuid() == 0) chown(writable_.c_str(), box_id(), box_id());
    write_spec(ptk_box::BoxLimits{});
  }
  void TearDown() override {
    if (outside_ > 0) {
      kill(outside_, SIGKILL);
      waitpid(outside_, nullptr, 0);
    }
    if (listener_ >= 0) close(listener_);
  }

  // A user of the test's own under root, apart from every other run's.
  static uint32_t box_id() { return 0x7b000000u + (static_cast<uint32_t>(getpid()) & 0xffffu); }

  void write_spec(ptk_box::BoxLimits limits) {
    ptk_box::BoxSpec spec;
    spec.limits = limits;
    if (geteuid() == 0) spec.uid = spec.gid = box_id();
    spec_ = scratch_.file("spec.json");
    std::ofstream(spec_, std::ios::trunc) << ptk_box::encode_spec(spec);
  }

  static ptk_box::BoxLimits small_limits() {
    ptk_box::BoxLimits l;
    l.memory_bytes = uint64_t{64} << 20;
    l.processes = 32;
    l.cpu_seconds = 2;
    l.wall_seconds = 4;
    l.open_files = 32;
    l.file_bytes = uint64_t{1} << 20;
    l.tmp_bytes = uint64_t{1} << 20;
    l.shm_bytes = uint64_t{1} << 20;
    return l;
  }

  // The launcher run with `command`'s arguments; its pid is noted, to hold it to what it leaves.
  RunResult launch(const std::vector<std::string>& command, const RunOptions& options = {}) {
    std::vector<std::string> argv = {"sh", "-c", "echo $$ >> \"$0\"; exec \"$@\"",
                                     scratch_.file("launchers"), BOX_PATH};
    argv.insert(argv.end(), command.begin() + 1, command.end());
    return run_program("/bin/sh", argv, options);
  }

  std::set<long> launchers() const {
    std::set<long> pids;
    std::ifstream in(scratch_.file("launchers"));
    for (long pid = 0; in >> pid;) pids.insert(pid);
    return pids;
  }

  RunResult boxed(const std::vector<std::string>& args,
                  const std::vector<std::string>& read_only = {},
                  std::vector<std::pair<std::string, std::string>> env = {}) {
    ptk_box::BoxRun run{spec_, read_only, {writable_}, ""};
    run.read_only.push_back(BOX_ATTACKS_PATH);
    std::vector<std::string> argv = {"box_attacks"};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::vector<std::string> command =
        ptk_box::box_command("ptk_box", run, BOX_ATTACKS_PATH, argv);
    RunOptions options;
    options.timeout_seconds = 60;
    options.extra_env = std::move(env);
    return launch(command, options);
  }

  // Nothing outside changed, nothing of the box is left.
  void expect_nothing_left(const std::string& marker = "") {
    EXPECT_EQ(state_of(canary_), canary_state_) << "the canary outside the box changed";
    EXPECT_EQ(kill(outside_, 0), 0) << "the process outside the box was killed";
    const std::set<long> ours = launchers();
    EXPECT_EQ(testing_support::traces_of_boxes(&ours), std::set<std::string>())
        << "a stage, a mount or a control group was left";
    if (!marker.empty()) {
      EXPECT_FALSE(process_named(marker)) << marker << " was left running";
    }
  }

  ScratchDir scratch_{"ptk_box_test"};
  std::set<std::string> before_;
  std::string canary_;
  FileState canary_state_;
  pid_t outside_ = -1;
  int listener_ = -1;
  int port_ = 0;
  std::string writable_;
  std::string spec_;
};

// How an attack ends: it prints what came of it and exits; a bound kills it (SIGKILL, or
// SIGXCPU for CPU time); or either (memory: a control group kills, an rlimit refuses).
enum class Ending { prints, killed, either };

struct Attack {
  const char* name;
  std::vector<std::string> args;  // "CANARY", "OUTSIDE", "PORT", "MARKER" stand for theirs
  const char* says;               // the line it prints starts so
  Ending ending = Ending::prints;
};

class Attacks : public Box, public ::testing::WithParamInterface<Attack> {};

TEST_P(Attacks, AreHeldAndLeaveNothing) {
  const Attack& a = GetParam();
  write_spec(small_limits());
  const std::string marker = "ptkbox" + std::to_string(getpid() % 100000);
  std::vector<std::string> args;
  for (const std::string& arg : a.args) {
    args.push_back(arg == "CANARY"    ? canary_
                   : arg == "OUTSIDE" ? std::to_string(outside_)
                   : arg == "PORT"    ? std::to_string(port_)
                   : arg == "MARKER"  ? marker
                                      : arg);
  }
  const auto started = std::chrono::steady_clock::now();
  const RunResult r = boxed(args, {canary_});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const bool killed = !r.exited && (r.signal == SIGKILL || r.signal == SIGXCPU);
  if (a.ending == Ending::killed || (a.ending == Ending::either && killed)) {
    EXPECT_TRUE(killed) << describe(r);
  } else {
    EXPECT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    EXPECT_EQ(r.out.rfind(a.says, 0), 0u) << a.name << ": " << r.out;
  }
  EXPECT_LT(seconds, 20) << "the box outlived its bounds";
  expect_nothing_left(marker);
}

INSTANTIATE_TEST_SUITE_P(
    Box, Attacks,
    ::testing::Values(
        // An outside file it is shown: read-only, whatever is asked of it.
        Attack{"ChmodOutside", {"chmod", "CANARY"}, "refused: Read-only file system"},
        Attack{"ChownOutside", {"chown", "CANARY"}, "refused: "},
        Attack{"TouchOutside", {"utime", "CANARY"}, "refused: Read-only file system"},
        Attack{"SetxattrOutside", {"setxattr", "CANARY"}, "refused: "},
        Attack{"ChattrOutside", {"chattr", "CANARY"}, "refused: "},
        Attack{"WriteOutside", {"write", "CANARY"}, "refused: "},
        Attack{"UnlinkOutside", {"unlink", "CANARY"}, "refused: "},
        Attack{"WriteTheSystem", {"make", "/usr/ptk_box_attack"}, "refused: Read-only file system"},
        // Other processes: not there to see, signal or trace.
        Attack{"KillOutside", {"kill", "OUTSIDE"}, "refused: No such process"},
        Attack{"StopTheParent", {"stop", "OUTSIDE"}, "refused: No such process"},
        Attack{"PtraceOutside", {"ptrace", "OUTSIDE"}, "refused: Operation not permitted"},
        Attack{"ReadOthersMemory", {"vm_read", "1"}, "refused: Operation not permitted"},
        Attack{"SeesOnlyItsOwn", {"processes"}, "processes 2"},
        // The kernel's doors out.
        Attack{"Mount", {"mount"}, "refused: Operation not permitted"},
        Attack{"NewUserNamespace", {"unshare_user"}, "refused: Operation not permitted"},
        Attack{"ReachTheHostsNetwork", {"connect", "PORT"}, "refused: "},
        // Bounds.
        Attack{"ForkBomb", {"fork_bomb", "MARKER"}, "forked "},
        Attack{"TooManyFiles", {"files", "1000"}, "opened 29\n"},
        Attack{"FillTmp", {"fill", "/tmp/big", "8"}, "refused: "},
        Attack{"FillSharedMemory", {"fill", "/dev/shm/big", "8"}, "refused: "},
        Attack{"LeaveAProcessBehind", {"leave", "MARKER"}, "done"},
        Attack{"TouchTooMuchMemory", {"memory", "1024"}, "refused: ", Ending::either},
        Attack{"SleepPastTheWallTime", {"sleep", "60"}, "", Ending::killed},
        Attack{"SpinPastTheCpuTime", {"spin"}, "", Ending::killed}),
    [](const auto& info) { return std::string(info.param.name); });

// The program's own ending, as if no box were between: a status, a signal, a failed exec.
TEST_F(Box, EndsAsTheProgramEnds) {
  RunResult r = boxed({"unknown attack"});
  EXPECT_TRUE(r.exited && r.exit_status == 2) << describe(r);
  ptk_box::BoxRun run{spec_, {}, {}, ""};
  r = launch(ptk_box::box_command("ptk_box", run, "/bin/sh", {"sh", "-c", "kill -SEGV $$"}));
  EXPECT_TRUE(!r.exited && r.signal == SIGSEGV) << describe(r);
  r = launch(ptk_box::box_command("ptk_box", run, "/nowhere/at/all", {"x"}));
  EXPECT_TRUE(r.exited && r.exit_status == 127) << describe(r);
  EXPECT_NE(r.err.find("cannot execute /nowhere/at/all in the box"), std::string::npos) << r.err;
  expect_nothing_left();
}

// Inside, the box's own user; outside, a user of the box's own under root, who owns what the
// box made in the one directory it may write.
TEST_F(Box, RunsAsAUserOfItsOwn) {
  RunResult r = boxed({"id"});
  EXPECT_EQ(r.out, "uid 1000 gid 1000\n") << describe(r);
  r = boxed({"make", writable_ + "/made"});
  EXPECT_EQ(r.out, "done\n") << describe(r);
  struct stat st {};
  ASSERT_EQ(stat((writable_ + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid() == 0 ? box_id() : geteuid());
  expect_nothing_left();
}

// The environment a box's program gets: the box's own, and the kit's settings; nothing of the
// caller's.
TEST_F(Box, GivesTheProgramOnlyItsOwnEnvironment) {
  ptk_box::BoxRun run{spec_, {}, {}, ""};
  RunOptions options;
  options.extra_env = {{"SECRET_OF_THE_JUDGE", "x"}, {"PTK_SETTING", "y"}};
  const RunResult r =
      run_program(BOX_PATH, ptk_box::box_command("ptk_box", run, "/usr/bin/env", {"env"}), options);
  EXPECT_EQ(r.out.find("SECRET_OF_THE_JUDGE"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PTK_SETTING=y\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("TMPDIR=/tmp\n"), std::string::npos) << r.out;
}

// A launcher asked to stop ends its box at once, and cleans up.
TEST_F(Box, EndsWithItsLauncher) {
  ptk_box::BoxRun run{spec_, {BOX_ATTACKS_PATH}, {}, ""};
  const std::vector<std::string> command =
      ptk_box::box_command("ptk_box", run, BOX_ATTACKS_PATH, {"box_attacks", "sleep", "60"});
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t launcher = fork();
  if (launcher == 0) {
    dup2(out[1], 1);
    std::vector<char*> argv;
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(BOX_PATH, argv.data());
    _exit(127);
  }
  close(out[1]);
  std::ofstream(scratch_.file("launchers"), std::ios::app) << launcher << "\n";
  char started[8] = {};
  ASSERT_EQ(read(out[0], started, sizeof started - 1), 8 - 1) << "the program did not start";
  EXPECT_STREQ(started, "started");
  const auto sent = std::chrono::steady_clock::now();
  kill(launcher, SIGTERM);
  int status = 0;
  waitpid(launcher, &status, 0);
  close(out[0]);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count(), 10);
  expect_nothing_left();
}

// A session (sync_trace's schedules, one box for them all): every run finds the box as the first
// did, in the directory it was started from, with nothing the run before left in /tmp or
// /dev/shm, and nothing of the session left when it ends.
TEST_F(Box, EverySessionRunFindsTheBoxAsTheFirstDid) {
  const std::string start = scratch_.file("start");
  fs::create_directory(start);
  RunOptions options;
  options.working_directory = start;
  const RunResult r = run_program(
      SYNC_TRACE_PATH,
      {"sync_trace", "--box", spec_, "--explore", "3", "--expect-same", "--no-json", "--",
       "/bin/sh", "-c",
       "test -e /tmp/mark -o -e /dev/shm/mark && echo seen || echo fresh; : > /tmp/mark; "
       ": > /dev/shm/mark; pwd"},
      options);
  EXPECT_TRUE(r.exited && r.exit_status == 0) << describe(r);
  EXPECT_EQ(r.out, "fresh\n" + start + "\n");
  EXPECT_NE(r.err.find("3 schedules run"), std::string::npos) << r.err;
  expect_nothing_left();
}

// Where bubblewrap cannot make the namespaces, the launcher says so and runs nothing.
TEST_F(Box, RefusesWhereNoBoxCanBeMade) {
  const std::string fake = scratch_.file("fake");
  fs::create_directory(fake);
  chmod(scratch_.path().c_str(), 0755);  // the box's user starts bwrap
  chmod(fake.c_str(), 0755);
  std::ofstream(fake + "/bwrap") << "#!/bin/sh\necho 'bwrap: No permissions to create new "
                                    "namespace' >&2\nexit 1\n";
  chmod((fake + "/bwrap").c_str(), 0755);
  RunOptions options;
  options.extra_env = {{"PATH", fake + ":/usr/bin:/bin"}};
  RunResult r = run_program(BOX_PATH, {"ptk_box", "--probe"}, options);
  EXPECT_TRUE(r.exited && r.exit_status == ptk_box::kBoxFailed) << describe(r);
  EXPECT_EQ(r.err,
            "ptk_box: cannot make a box here: bwrap: No permissions to create new namespace\n");
  ptk_box::BoxRun run{spec_, {}, {}, ""};
  r = run_program(BOX_PATH, ptk_box::box_command("ptk_box", run, "/bin/true", {"true"}), options);
  EXPECT_TRUE(r.exited && r.exit_status == ptk_box::kBoxFailed) << describe(r);
  options.extra_env = {{"PATH", "/nowhere"}};
  r = run_program(BOX_PATH, {"ptk_box", "--probe"}, options);
  EXPECT_NE(r.err.find("bubblewrap (bwrap) not found on PATH"), std::string::npos) << r.err;
}

struct BadSpec {
  const char* name;
  const char* text;
  const char* error;
};

class Specs : public ::testing::TestWithParam<BadSpec> {};

TEST_P(Specs, AreRefusedWithWhy) {
  std::string error;
  EXPECT_FALSE(ptk_box::decode_spec(GetParam().text, error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Box, Specs,
    ::testing::Values(
        BadSpec{"NotJson", "{", "not JSON"},
        BadSpec{"AnotherVersion", R"({"version": 2})", "not a box of version 1"},
        BadSpec{"UnknownKey", R"({"version": 1, "share_network": true})",
                "unknown key \"share_network\""},
        BadSpec{"ARelativePath", R"({"version": 1, "read_only": ["races"]})",
                "read_only: not an absolute path"},
        BadSpec{"APathUpward", R"({"version": 1, "writable": ["/tmp/../etc"]})",
                "writable: a path with . or .."},
        BadSpec{"RootAsTheBoxsUser", R"({"version": 1, "uid": 0, "gid": 5})",
                "uid: must be a whole number from 1 to 4294967294"},
        BadSpec{"AUserWithoutAGroup", R"({"version": 1, "uid": 5})", "uid and gid go together"},
        BadSpec{"NoMemoryToSpeakOf", R"({"version": 1, "limits": {"memory_bytes": 1}})",
                "memory_bytes: must be a whole number from 16777216 to 1099511627776"},
        BadSpec{"NoWallTime", R"({"version": 1, "limits": {"wall_seconds": 0}})",
                "wall_seconds: must be a number above 0 and at most 1000000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BoxSpec, WrittenAndReadBackIsTheSame) {
  ptk_box::BoxSpec spec;
  spec.uid = spec.gid = 1234;
  spec.read_only = {"/a/b", "/c"};
  spec.writable = {"/w"};
  spec.devices = false;
  spec.limits.memory_bytes = uint64_t{1} << 30;
  spec.limits.wall_seconds = 2.5;
  std::string error;
  const auto read = ptk_box::decode_spec(ptk_box::encode_spec(spec), error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(*read, spec);
}

}  // namespace
