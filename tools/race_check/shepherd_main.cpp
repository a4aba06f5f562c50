// race_check_shepherd: one run's subreaper; see shepherd.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "shepherd.hpp"

extern char** environ;

namespace {

using race_check::kReportFd;

struct ProcessInfo {
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Reads /proc/PID/stat: "PID (COMM) STATE PPID PGRP ...", COMM being any bytes.
bool process_info(pid_t pid, ProcessInfo& info) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* after_name = std::strrchr(text, ')');
  if (after_name == nullptr) return false;
  int parent = 0;
  int group = 0;
  if (std::sscanf(after_name + 1, " %c %d %d", &info.state, &parent, &group) != 3) return false;
  info.parent = parent;
  info.group = group;
  return true;
}

// The processes killed so far, each once: the count of a run's leftovers. Plain memory, so that
// the shepherd needs no C++ library and starts as fast as a C program.
class KilledSet {
 public:
  KilledSet() = default;
  KilledSet(const KilledSet&) = delete;
  KilledSet& operator=(const KilledSet&) = delete;
  ~KilledSet() { std::free(pids_); }
  void insert(pid_t pid) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (pids_[i] == pid) return;
    }
    if (size_ == capacity_) {
      const std::size_t grown = capacity_ == 0 ? 16 : capacity_ * 2;
      void* moved = std::realloc(pids_, grown * sizeof(pid_t));
      if (moved == nullptr) return;  // the count is a report; the kill itself was made
      pids_ = static_cast<pid_t*>(moved);
      capacity_ = grown;
    }
    pids_[size_++] = pid;
  }
  std::size_t size() const { return size_; }

 private:
  pid_t* pids_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Kills (SIGKILL) every live process in `group` or whose parent is this shepherd, noting each
// in `killed`; returns how many it found alive.
int kill_what_is_left(pid_t group, KilledSet& killed) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    kill(-group, SIGKILL);
    return 0;
  }
  const pid_t self = getpid();
  int alive = 0;
  while (const dirent* entry = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    ProcessInfo info;
    if (!process_info(static_cast<pid_t>(pid), info) || info.state == 'Z' || info.state == 'X') {
      continue;
    }
    if (info.group != group && info.parent != self) continue;
    kill(static_cast<pid_t>(pid), SIGKILL);
    killed.insert(static_cast<pid_t>(pid));
    ++alive;
  }
  closedir(proc);
  return alive;
}

// Nothing is left when the run's process group is empty and the shepherd has no child: any
// process the run left alive is in the group, or is one whose parents all ended and was handed
// to the shepherd, or descends from such a one. The usual case costs no look through /proc.
bool nothing_left(pid_t group) {
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  const bool group_empty = kill(-group, 0) != 0 && errno == ESRCH;
  return group_empty && waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

// Kills and reaps everything the run left; the number of processes that were still alive.
std::size_t sweep(pid_t group) {
  if (nothing_left(group)) return 0;
  KilledSet killed;
  for (int round = 0; round < 10000; ++round) {
    // Counted before the group is killed, so that each is seen alive.
    const int alive = kill_what_is_left(group, killed);
    kill(-group, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (alive == 0 && waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) break;
    const timespec pause{0, 1000000};  // killed processes take a moment to become reapable
    nanosleep(&pause, nullptr);
  }
  return killed.size();
}

void report(const char* text) {
  const ssize_t ignored = write(kReportFd, text, std::strlen(text));
  static_cast<void>(ignored);
}

pid_t start(char** argv, int& error) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  error = posix_spawn(&pid, argv[0], nullptr, &attributes, argv + 1, environ);
  posix_spawnattr_destroy(&attributes);
  return error == 0 ? pid : -1;
}

// A stopped run gets SIGTERM first and a moment to finish what it writes (a run under
// sync_trace writes its trace and removes its directory), then SIGKILL with all it started.
void finish_stopped(pid_t child, const sigset_t& watched) {
  kill(-child, SIGTERM);
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  deadline.tv_nsec += 500000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  for (;;) {
    if (waitpid(child, nullptr, WNOHANG) == child) break;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (left.tv_nsec < 0) {
      left.tv_sec -= 1;
      left.tv_nsec += 1000000000;
    }
    if (left.tv_sec < 0) break;
    siginfo_t info{};
    sigtimedwait(&watched, &info, &left);
  }
  kill(-child, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PROGRAM ARGV0 [ARG...] (race_check's helper)\n", argv[0]);
    return 2;
  }
  fcntl(kReportFd, F_SETFD, FD_CLOEXEC);
  sigset_t watched;
  sigemptyset(&watched);
  for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&watched, sig);
  sigprocmask(SIG_BLOCK, &watched, nullptr);
  const pid_t parent = getppid();
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != parent) return 0;  // race_check is already gone
  int error = 0;
  const pid_t child = start(argv + 1, error);
  if (child < 0) {
    char text[32];
    std::snprintf(text, sizeof text, "spawn %d\n", error);
    report(text);
    return 0;
  }
  int status = 0;
  bool ended = false;
  bool stopped = false;
  while (!ended && !stopped) {
    siginfo_t info{};
    if (sigwaitinfo(&watched, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      stopped = true;
      break;
    }
    // Reap whatever ended: the run itself, or a process handed to the shepherd.
    int reaped_status = 0;
    for (pid_t pid; (pid = waitpid(-1, &reaped_status, WNOHANG)) > 0;) {
      if (pid == child) {
        status = reaped_status;
        ended = true;
      }
    }
  }
  if (stopped) finish_stopped(child, watched);
  const std::size_t leftovers = sweep(child);
  char text[64];
  std::snprintf(text, sizeof text, "status %d\nleftovers %zu\n", status,
                stopped ? std::size_t{0} : leftovers);
  report(text);
  return 0;
}
