#include "runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tools/chaos/chaos_settings.hpp"
#include "trace_format.hpp"

extern char** environ;

namespace sync_trace {
namespace {

volatile sig_atomic_t forward_signal = 0;

void on_stop(int signal) {
  forward_signal = signal;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

uint64_t monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// In memory (/dev/shm) unless TMPDIR says where: the tracer writes every event into a file
// mapping, and a disk-backed one costs a file-system block allocation per page.
TraceDirectory::TraceDirectory()
    : directory_("sync_trace", access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp") {}

bool TraceDirectory::start(uint64_t cap) {
  if (path().empty()) return false;
  const std::string control = path() + "/control";
  const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ControlBlock block{};
  block.magic = kFormatMagic;
  block.version = kFormatVersion;
  block.control_size = sizeof(ControlBlock);
  block.process_size = sizeof(ProcessBlock);
  block.event_size = sizeof(Event);
  block.max_threads = kMaxThreads;
  block.cap = cap;
  const bool ok = write(fd, &block, sizeof block) == static_cast<ssize_t>(sizeof block);
  return close(fd) == 0 && ok;
}

std::vector<std::string> traced_environment(const RunRequest& request) {
  std::string preload = request.tracer;
  if (request.chaos) {
    preload = request.chaos->before_tracer
                  ? fmt::format("{}:{}", request.chaos->library, request.tracer)
                  : fmt::format("{}:{}", request.tracer, request.chaos->library);
  }
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("LD_PRELOAD=", 0) == 0) {
      if (text.size() > 11) {
        preload += ':';
        preload.append(text, 11, std::string::npos);
      }
      continue;
    }
    if (text.rfind("PTK_TRACE_DIR=", 0) == 0) continue;
    const auto names = [&](const char* variable) {
      return text.size() > std::strlen(variable) && text.compare(0, std::strlen(variable), variable) == 0 &&
             text[std::strlen(variable)] == '=';
    };
    if (request.chaos && (names(ptk_chaos::kSeedVariable) || names(ptk_chaos::kSpuriousVariable) ||
                          names(ptk_chaos::kYieldVariable))) {
      continue;
    }
    env.push_back(text);
  }
  env.push_back("LD_PRELOAD=" + preload);
  env.push_back("PTK_TRACE_DIR=" + request.trace_directory);
  if (request.chaos) {
    env.push_back(fmt::format("{}={}", ptk_chaos::kSeedVariable, request.chaos->seed));
    env.push_back(fmt::format("{}={}", ptk_chaos::kSpuriousVariable, request.chaos->spurious_percent));
    env.push_back(fmt::format("{}={}", ptk_chaos::kYieldVariable, request.chaos->yield_percent));
  }
  return env;
}

RunResult run_traced(const RunRequest& request) {
  RunResult result;
  std::vector<std::string> argv = request.argv;
  if (!request.program_name.empty()) argv[0] = request.program_name;
  std::vector<std::string> env = traced_environment(request);
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  sigemptyset(&stop.sa_mask);
  struct sigaction old_int {}, old_quit {}, old_term {}, old_hup {};
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);
  sigaction(SIGTERM, &stop, &old_term);
  sigaction(SIGHUP, &stop, &old_hup);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  result.started_at = monotonic_now();
  const int error = posix_spawnp(&pid, request.argv[0].c_str(), nullptr, &attributes,
                                 argv_pointers.data(), env_pointers.data());
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    result.start_error = error;
  } else {
    result.started = true;
    int status = 0;
    bool watched_out = false;
    for (;;) {
      const pid_t done = waitpid(pid, &status, request.watch ? WNOHANG : 0);
      if (done == pid) break;
      if (done < 0 && errno != EINTR) break;
      if (forward_signal != 0) {
        kill(pid, forward_signal);
        forward_signal = 0;
      }
      if (done == 0 && request.watch) {
        int watch_status = 0;
        if (!watched_out && !request.watch(pid, watch_status)) {
          watched_out = true;
          result.status = watch_status;
          kill(pid, SIGKILL);
        }
        const timespec pause{0, 20000000};
        nanosleep(&pause, nullptr);
      }
    }
    result.ended_at = monotonic_now();
    if (!watched_out) {
      result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
      result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
  }
  sigaction(SIGINT, &old_int, nullptr);
  sigaction(SIGQUIT, &old_quit, nullptr);
  sigaction(SIGTERM, &old_term, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);
  return result;
}

}  // namespace sync_trace
