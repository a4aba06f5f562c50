// lock_counters on a terminal: the ten lines show at once (line-buffered standard output), and
// the process is then still alive in its pause. The test ends only the process it started.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

struct TerminalRun {
  std::string screen;  // bytes read from the terminal within the deadline
  bool alive_after_output = false;
  bool killed_by_test = false;
};

// Starts lock_counters on a fresh pseudo-terminal in raw mode (so "\n" arrives as it was
// written), reads until `wanted` bytes have come or a deadline passes, and whatever follows
// within a moment, checks that the process is still running, then kills it.
TerminalRun run_on_terminal(const std::vector<std::string>& arguments, bool pin,
                            std::size_t wanted) {
  int master = -1;
  int slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
  std::vector<std::string> args = {"lock_counters"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    close(master);
    if (pin) {
      cpu_set_t set;
      sched_getaffinity(0, sizeof set, &set);
      int cpu = 0;
      while (!CPU_ISSET(cpu, &set)) ++cpu;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      sched_setaffinity(0, sizeof set, &set);
    }
    execv(LOCK_COUNTERS_PATH, argv.data());
    _exit(127);
  }
  close(slave);

  TerminalRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto read_some = [&](int wait_ms) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    run.screen.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  while (run.screen.size() < wanted && std::chrono::steady_clock::now() < deadline) read_some(100);
  // Anything beyond the expected bytes would show within a moment; collect it too.
  while (read_some(50)) {
  }
  int status = 0;
  run.alive_after_output = waitpid(pid, &status, WNOHANG) == 0;
  if (run.alive_after_output) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    run.killed_by_test = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  close(master);
  return run;
}

std::string ten_lines_of_2000() {
  std::string lines;
  for (int slot = 0; slot < 10; ++slot) lines += "2000\n";
  return lines;
}

TEST(LockCounters, PrintsTenCountersAtOnceThenStaysInItsPause) {
  for (int run = 0; run < 12; ++run) {
    const TerminalRun result = run_on_terminal({}, run % 2 == 1, 50);
    ASSERT_EQ(result.screen, ten_lines_of_2000()) << "run " << run;
    ASSERT_TRUE(result.alive_after_output) << "run " << run;
    ASSERT_TRUE(result.killed_by_test);
  }
}

TEST(LockCounters, ArgumentsChangeNothing) {
  for (const auto& arguments :
       std::vector<std::vector<std::string>>{{"5"}, {"--help", "x"}, {std::string(1000, 'z')}}) {
    const TerminalRun result = run_on_terminal(arguments, false, 50);
    EXPECT_EQ(result.screen, ten_lines_of_2000());
    EXPECT_TRUE(result.alive_after_output);
  }
}

}  // namespace
