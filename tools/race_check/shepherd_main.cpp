// race_check_shepherd: the subreaper of race_check's runs, one run at a time; see shepherd.hpp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "shepherd.hpp"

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

// Starts `path` with `argv` and `envp`, in a process group of its own, with default signal
// handling; `actions` set up its descriptors and directory.
pid_t start(const char* path, char* const* argv, char* const* envp,
            const posix_spawn_file_actions_t* actions, int& error) {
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
  error = posix_spawn(&pid, path, actions, &attributes, argv, envp);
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

// Waits for the run's program to end, or to be stopped (then stopped as finish_stopped does),
// reaping whatever ends meanwhile; then sweeps what the run left. The report's text.
void shepherd_run(pid_t child, const sigset_t& watched, char* text, std::size_t size,
                  bool& stopped) {
  int status = 0;
  bool ended = false;
  stopped = false;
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
  std::snprintf(text, size, "status %d\nleftovers %zu\n", status,
                stopped ? std::size_t{0} : leftovers);
}

// ---- Serving runs over the socket (shepherd.hpp) ----

// Sends one frame of `text`, with `passed` (a descriptor, -1 none) as SCM_RIGHTS.
bool send_frame(int fd, const char* text, int passed = -1) {
  const uint32_t length = static_cast<uint32_t>(std::strlen(text));
  char frame[sizeof length + 128];
  if (length > sizeof frame - sizeof length) return false;
  std::memcpy(frame, &length, sizeof length);
  std::memcpy(frame + sizeof length, text, length);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec vector{frame, sizeof length + length};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  if (passed >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
  }
  std::size_t sent = 0;
  while (sent < vector.iov_len) {
    const ssize_t n = sent == 0 ? sendmsg(fd, &message, MSG_NOSIGNAL)
                                : send(fd, frame + sent, vector.iov_len - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// "run PID", with a pidfd of the run's program: race_check's hold on the run should the
// shepherd die without its report (the program would then be nobody's to stop).
bool announce_run(pid_t child) {
  char text[32];
  std::snprintf(text, sizeof text, "run %d\n", static_cast<int>(child));
  const long pidfd = syscall(SYS_pidfd_open, child, 0);  // the shepherd reaps it: it is the one
  const bool sent = send_frame(kReportFd, text, pidfd >= 0 ? static_cast<int>(pidfd) : -1);
  if (pidfd >= 0) close(static_cast<int>(pidfd));
  return sent;
}

// One request: its bytes (malloc'd, the caller's to free) and the two descriptors that came
// with it (-1 when missing). False when the socket ended or the frame is not one.
bool receive_request(int socket, char*& payload, uint32_t& length, int (&fds)[2]) {
  fds[0] = fds[1] = -1;
  alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))];
  iovec vector{&length, sizeof length};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL)) < 0 && errno == EINTR) {
  }
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (i < 2) {
        fds[i] = fd;
      } else {
        close(fd);
      }
    }
  }
  const bool ok = n == static_cast<ssize_t>(sizeof length) && length > 0 &&
                  length <= race_check::kMaxFrameBytes && fds[0] >= 0 && fds[1] >= 0;
  payload = ok ? static_cast<char*>(std::malloc(length + 1)) : nullptr;
  if (payload == nullptr || !race_check::read_exactly(socket, payload, length)) {
    std::free(payload);
    payload = nullptr;
    return false;
  }
  payload[length] = '\0';
  return true;
}

// The request's texts as a vector ending in nullptr (malloc'd), from `at`: a decimal count,
// then that many texts; null when the payload does not hold them.
char** texts_from(char*& at, const char* end) {
  if (at >= end) return nullptr;
  char* after = nullptr;
  const unsigned long count = std::strtoul(at, &after, 10);
  if (after == at || *after != '\0' || count > race_check::kMaxFrameBytes) return nullptr;
  at += std::strlen(at) + 1;
  auto** vector = static_cast<char**>(std::calloc(count + 1, sizeof(char*)));
  if (vector == nullptr) return nullptr;
  for (unsigned long i = 0; i < count; ++i) {
    if (at >= end) {
      std::free(vector);
      return nullptr;
    }
    vector[i] = at;
    at += std::strlen(at) + 1;
  }
  return vector;
}

// Starts the asked run with its streams and directory; its pid, or -1 with `error`.
pid_t start_request(char* payload, uint32_t length, const int (&fds)[2], int& error) {
  const char* end = payload + length;
  char* at = payload;
  const char* directory = at;
  at += std::strlen(at) + 1;
  const char* program = at < end ? at : nullptr;
  if (program != nullptr) at += std::strlen(at) + 1;
  char** argv = program != nullptr ? texts_from(at, end) : nullptr;
  char** envp = argv != nullptr ? texts_from(at, end) : nullptr;
  pid_t pid = -1;
  error = EINVAL;
  if (envp != nullptr && argv[0] != nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    if (directory[0] != '\0') posix_spawn_file_actions_addchdir_np(&actions, directory);
    pid = start(program, argv, envp, &actions, error);
    posix_spawn_file_actions_destroy(&actions);
  }
  std::free(argv);
  std::free(envp);
  return pid;
}

// Runs what race_check asks for, one run at a time, until the socket ends or a run is stopped.
int serve(const sigset_t& watched) {
  for (;;) {
    char* payload = nullptr;
    uint32_t length = 0;
    int fds[2];
    const bool asked = receive_request(kReportFd, payload, length, fds);
    int error = 0;
    const pid_t child = asked ? start_request(payload, length, fds, error) : -1;
    std::free(payload);
    for (const int fd : fds) {
      if (fd >= 0) close(fd);  // the run holds its own: race_check sees their end with it
    }
    if (!asked) return 0;
    char text[64];
    bool stopped = false;
    if (child < 0) {
      std::snprintf(text, sizeof text, "spawn %d\n", error);
    } else {
      announce_run(child);  // race_check reads it before the report, whatever comes of it
      shepherd_run(child, watched, text, sizeof text, stopped);
    }
    if (!send_frame(kReportFd, text) || stopped) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], race_check::kServeFlag) != 0) {
    std::fprintf(stderr, "usage: %s %s (race_check's helper)\n", argv[0], race_check::kServeFlag);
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
  return serve(watched);
}
