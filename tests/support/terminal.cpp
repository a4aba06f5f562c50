#include "terminal.hpp"

#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "subprocess.hpp"

namespace testing_support {
namespace {

[[noreturn]] void become_child(int slave, const std::string& path, char** argv, bool pin,
                               const std::vector<std::pair<std::string, std::string>>& env) {
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  dup2(slave, 0);
  dup2(slave, 1);
  dup2(slave, 2);
  if (pin) pin_to_first_allowed_cpu();
  for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  execv(path.c_str(), argv);
  _exit(127);
}

}  // namespace

TerminalRun run_on_terminal(const std::string& path, const std::vector<std::string>& argv,
                            std::size_t wanted, bool pin_to_one_cpu,
                            const std::vector<std::pair<std::string, std::string>>& extra_env) {
  int master = -1;
  int slave = -1;
  termios raw{};
  cfmakeraw(&raw);
  if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& arg : args) arg_ptrs.push_back(arg.data());
  arg_ptrs.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    close(master);
    become_child(slave, path, arg_ptrs.data(), pin_to_one_cpu, extra_env);
  }
  close(slave);

  TerminalRun run;
  bool closed = false;  // every holder of the terminal has gone
  auto read_some = [&](int wait_ms) {
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, wait_ms) <= 0) return false;
    char buffer[256];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) {
      closed = true;
      return false;
    }
    run.screen.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!closed && run.screen.size() < wanted && std::chrono::steady_clock::now() < deadline) {
    read_some(100);
  }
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

}  // namespace testing_support
