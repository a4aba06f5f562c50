// ptk_box_init: process 1 of a box (init_protocol.hpp). It runs as the box's user, under the
// box's seccomp filter, beside the program it starts; so it makes itself undumpable (no process
// of the box may read or write its memory through /proc) and installs no signal handler (the
// kernel then delivers no signal from inside its namespace to it, not even SIGKILL). No C++
// library.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "init_protocol.hpp"

namespace {

using ptk_box_init::Report;

bool parse_number(const char* text, unsigned long long& out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  out = strtoull(text, &end, 10);
  return errno == 0 && *end == '\0';
}

void write_report(int fd, uint32_t kind, int status, int error, uint32_t leftovers) {
  Report report{
      ptk_box_init::kReportMagic, ptk_box_init::kReportVersion, kind, status, error, leftovers};
  const char* bytes = reinterpret_cast<const char*>(&report);
  size_t left = sizeof report;
  while (left > 0) {
    const ssize_t n = write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes += n;
    left -= static_cast<size_t>(n);
  }
}

bool set_limit(int resource, unsigned long long soft, unsigned long long hard) {
  const rlimit limit{static_cast<rlim_t>(soft), static_cast<rlim_t>(hard)};
  return setrlimit(resource, &limit) == 0;
}

// Sets the box's limits on init, which every process of the box inherits.
bool set_limits(char** argv) {
  unsigned long long value[ptk_box_init::kLimitCount];
  for (int i = 0; i < ptk_box_init::kLimitCount; ++i) {
    if (!parse_number(argv[2 + i], value[i])) {
      errno = EINVAL;
      return false;
    }
  }
  // RLIMIT_NPROC counts the processes of the box's user in the box's own user namespace.
  const bool ok = set_limit(RLIMIT_NPROC, value[0], value[0]) &&
                  set_limit(RLIMIT_NOFILE, value[1], value[1]) &&
                  set_limit(RLIMIT_CPU, value[2], value[2] + 1) &&
                  set_limit(RLIMIT_FSIZE, value[3], value[3]) && set_limit(RLIMIT_CORE, 0, 0);
  if (!ok) return false;
  return value[4] == 0 || set_limit(RLIMIT_AS, value[4], value[4]);
}

// The processes of the box that are alive, init apart (its /proc is the box's own).
uint32_t running_processes() {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  uint32_t count = 0;
  const pid_t self = getpid();
  while (const dirent* entry = readdir(proc)) {
    unsigned long long pid = 0;
    if (!parse_number(entry->d_name, pid) || static_cast<pid_t>(pid) == self) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%llu/stat", pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* after_name = strrchr(text, ')');
    if (after_name != nullptr && after_name[1] == ' ' && after_name[2] != 'Z') ++count;
  }
  closedir(proc);
  return count;
}

extern "C" char** environ;

// The program's environment: init's, with kPreloadVariable as LD_PRELOAD. Allocated once, before
// the fork; it lives as long as init.
char** program_environment() {
  size_t count = 0;
  while (environ[count] != nullptr) ++count;
  char** env = static_cast<char**>(calloc(count + 1, sizeof(char*)));
  if (env == nullptr) return environ;
  const size_t name = sizeof ptk_box_init::kPreloadVariable - 1;
  size_t kept = 0;
  for (size_t i = 0; i < count; ++i) {
    const char* entry = environ[i];
    if (strncmp(entry, "LD_PRELOAD=", 11) == 0) continue;
    if (strncmp(entry, ptk_box_init::kPreloadVariable, name) == 0 && entry[name] == '=') {
      const size_t length = strlen(entry + name + 1);
      char* preload = static_cast<char*>(malloc(length + sizeof "LD_PRELOAD="));
      if (preload == nullptr) continue;
      memcpy(preload, "LD_PRELOAD=", 11);
      memcpy(preload + 11, entry + name + 1, length + 1);
      env[kept++] = preload;
      continue;
    }
    env[kept++] = environ[i];
  }
  env[kept] = nullptr;
  return env;
}

// What a program is started with: its path then its arguments, its environment, and, for a
// session's run, its standard output and error and the directory it starts in.
struct Start {
  char** path_and_argv;
  char** env;
  int out = -1;  // -1: init's own
  int err = -1;
  const char* directory = nullptr;  // nullptr: init's own
};

// Starts the program, with nothing of init's or bwrap's descriptors; its pid, or -1 with the
// errno of what failed (the exec, say) in `error`.
pid_t start(const Start& program, int& error) {
  int exec_failed[2];
  if (pipe2(exec_failed, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(exec_failed[0]);
    if (program.out >= 0) {
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      dup2(program.out, 1);
      dup2(program.err, 2);
    }
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int failed = program.directory != nullptr && chdir(program.directory) != 0 ? errno : 0;
    if (failed == 0) {
      execve(program.path_and_argv[0], program.path_and_argv + 1, program.env);
      failed = errno;
    }
    const ssize_t ignored = write(exec_failed[1], &failed, sizeof failed);
    static_cast<void>(ignored);
    _exit(127);
  }
  close(exec_failed[1]);
  if (pid < 0) {
    error = errno;
    close(exec_failed[0]);
    return -1;
  }
  int failed = 0;
  ssize_t n = 0;
  do {
    n = read(exec_failed[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  close(exec_failed[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    waitpid(pid, nullptr, 0);
    error = failed;
    return -1;
  }
  return pid;
}

// ---- A session (init_protocol.hpp): programs run one after another ----

// What the box held beneath /tmp and /dev/shm before its first run (the directories bubblewrap
// made for what it shows there, the one a run starts in): kept between runs.
struct Kept {
  dev_t device;
  ino_t inode;
};
Kept kept[4096];
size_t kept_count = 0;

bool was_kept(const struct stat& st) {
  for (size_t i = 0; i < kept_count; ++i)
    if (kept[i].device == st.st_dev && kept[i].inode == st.st_ino) return true;
  return false;
}

// Notes everything beneath `path` as kept.
void keep_all(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        kept_count == sizeof kept / sizeof kept[0]) {
      continue;
    }
    kept[kept_count++] = {st.st_dev, st.st_ino};
    char below[4096];
    if (S_ISDIR(st.st_mode) && snprintf(below, sizeof below, "%s/%s", path, entry->d_name) <
                                   static_cast<int>(sizeof below))
      keep_all(below);
  }
  closedir(dir);
}

// Removes everything below `path` (a directory of the box's own) that a run made, the
// directory itself kept; what was there before the first run is kept, and what another file
// system is mounted on (a directory the box was shown, a trace directory beneath /dev/shm, say)
// is passed over with what is in it.
void empty_directory(const char* path) {
  const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  struct stat own {};
  DIR* dir = fstat(fd, &own) == 0 ? fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    close(fd);
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != own.st_dev)
      continue;
    const bool keep = was_kept(st);
    if (!keep && unlinkat(fd, entry->d_name, 0) == 0) continue;
    char below[4096];
    if (snprintf(below, sizeof below, "%s/%s", path, entry->d_name) >=
        static_cast<int>(sizeof below))
      continue;
    empty_directory(below);
    if (!keep) unlinkat(fd, entry->d_name, AT_REMOVEDIR);
  }
  closedir(dir);
}

// A received run: its strings in one buffer, pointers into it, and the program's streams.
struct Run {
  char text[ptk_box_init::kMaxRequestBytes + 1];
  char* words[8192];
  char** argv = nullptr;  // path first, then ARGV
  char** env = nullptr;
  const char* directory = "/";
  int out = -1;
  int err = -1;
};

// Reads one request into `run`; its kind, 0 at the session's end, -1 for one to pass over.
int receive(int session, Run& run) {
  ptk_box_init::RunHeader header{};
  iovec parts[2] = {{&header, sizeof header}, {run.text, ptk_box_init::kMaxRequestBytes}};
  char control[CMSG_SPACE(2 * sizeof(int))];
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = 2;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n = 0;
  do {
    n = recvmsg(session, &message, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  run.out = run.err = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    int fds[2] = {-1, -1};
    memcpy(fds, CMSG_DATA(c), (count < 2 ? count : 2) * sizeof(int));
    run.out = fds[0];
    run.err = fds[1];
  }
  const size_t bytes =
      static_cast<size_t>(n) > sizeof header ? static_cast<size_t>(n) - sizeof header : 0;
  if (static_cast<size_t>(n) < sizeof header || header.magic != ptk_box_init::kReportMagic ||
      header.version != ptk_box_init::kReportVersion) {
    return -1;
  }
  if (header.kind == ptk_box_init::kKill) return ptk_box_init::kKill;
  if (header.kind != ptk_box_init::kRun || header.bytes != bytes || bytes == 0 ||
      run.text[bytes - 1] != '\0' || run.out < 0 || run.err < 0 ||
      static_cast<size_t>(header.argc) + header.envc + 4 > sizeof run.words / sizeof run.words[0]) {
    return -1;
  }
  // PATH, ARGV..., ENV..., DIRECTORY: each word where the one before ended.
  const size_t words = 1 + header.argc + header.envc + 1;
  size_t at = 0;
  size_t w = 0;
  for (; w < words && at < bytes; ++w) {
    run.words[w] = run.text + at;
    at += strlen(run.text + at) + 1;
  }
  if (w != words || at != bytes) return -1;
  // [path, argv..., null, env..., null]: the directory's word moves to the end.
  run.directory = run.words[words - 1];
  char* shifted[8192];
  size_t k = 0;
  for (size_t i = 0; i <= header.argc; ++i) shifted[k++] = run.words[i];
  shifted[k++] = nullptr;
  const size_t env_at = k;
  for (size_t i = 0; i < header.envc; ++i) shifted[k++] = run.words[1 + header.argc + i];
  shifted[k++] = nullptr;
  memcpy(run.words, shifted, k * sizeof(char*));
  run.argv = run.words;
  run.env = run.words + env_at;
  return ptk_box_init::kRun;
}

// Waits for a session's program, killing the box's processes on a kKill; its wait status.
int wait_for_run(pid_t program, int session, Run& scratch) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, program, 0));
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, WNOHANG);
    if (reaped == program) {
      if (pidfd >= 0) close(pidfd);
      return status;
    }
    if (reaped > 0) continue;
    pollfd watched[2] = {{session, POLLIN, 0}, {pidfd, POLLIN, 0}};
    poll(watched, pidfd >= 0 ? 2 : 1, pidfd >= 0 ? -1 : 10);
    if ((watched[0].revents & (POLLIN | POLLHUP)) != 0) {
      const int kind = receive(session, scratch);
      if (kind == ptk_box_init::kRun) {
        close(scratch.out);
        close(scratch.err);
      }
      // A kill, or the session's end: no program outlives either.
      if (kind == ptk_box_init::kKill || kind == 0) kill(-1, SIGKILL);
      if (kind == 0) watched[0].fd = -1;
    }
  }
}

// A session's requests: at namespace scope, set up before main (no guard, no C++ library).
Run run;
Run scratch;

int serve(int session) {
  keep_all("/tmp");
  keep_all("/dev/shm");
  for (;;) {
    const int kind = receive(session, run);
    if (kind == 0) return 0;
    if (kind != ptk_box_init::kRun) continue;
    int error = 0;
    const pid_t program = start({run.argv, run.env, run.out, run.err, run.directory}, error);
    close(run.out);
    close(run.err);
    if (program < 0) {
      write_report(session, ptk_box_init::kExecFailed, 0, error, 0);
      continue;
    }
    write_report(session, ptk_box_init::kStarted, program, 0, 0);
    const int status = wait_for_run(program, session, scratch);
    const uint32_t leftovers = running_processes();
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    // Nothing of one run is left for the next.
    empty_directory("/tmp");
    empty_directory("/dev/shm");
    write_report(session, ptk_box_init::kEnded, status, 0, leftovers);
  }
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long fd_number = 0;
  const bool serving =
      argc == ptk_box_init::kProgramArgument + 1 &&
      strcmp(argv[ptk_box_init::kProgramArgument], ptk_box_init::kServeArgument) == 0;
  if ((argc <= ptk_box_init::kProgramArgument + 1 && !serving) ||
      !parse_number(argv[1], fd_number) || fd_number > 1024 ||
      strcmp(argv[ptk_box_init::kProgramArgument - 1], "--") != 0) {
    fputs("usage: ptk_box_init FD PROCESSES OPEN_FILES CPU FILE_BYTES ADDRESS_SPACE -- PATH ARGV\n",
          stderr);
    return 125;
  }
  const int report_fd = static_cast<int>(fd_number);
  fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (!set_limits(argv)) {
    write_report(report_fd, ptk_box_init::kSetupFailed, 0, errno, 0);
    return 125;
  }
  if (serving) {
    signal(SIGPIPE, SIG_IGN);  // a session whose tool went away ends at the next report
    return serve(report_fd);
  }
  int error = 0;
  const pid_t program =
      start({argv + ptk_box_init::kProgramArgument, program_environment()}, error);
  if (program < 0) {
    write_report(report_fd, ptk_box_init::kExecFailed, 0, error, 0);
    return 127;
  }
  int status = 0;
  for (;;) {
    int reaped_status = 0;
    const pid_t reaped = waitpid(-1, &reaped_status, 0);
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped == program) {
      status = reaped_status;
      break;
    }
    if (reaped < 0) break;  // no child left: cannot happen before the program has ended
  }
  const uint32_t leftovers = running_processes();
  kill(-1, SIGKILL);
  write_report(report_fd, ptk_box_init::kEnded, status, 0, leftovers);
  return 0;
}
