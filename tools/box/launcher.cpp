#include "launcher.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cgroup.hpp"
#include "init_protocol.hpp"
#include "seccomp_filter.hpp"

namespace ptk_box {

namespace {

// The system a box sees, read-only: /usr, and the top-level links into it (or the directories,
// on a system whose /usr is not merged).
constexpr const char* kSystemLinks[] = {"/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"};

// Descriptors that close themselves: the launcher's own, never the program's.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string errno_text(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A path the box sees beyond the system's. A launcher that is root shows it through a stage of
// its own: a directory only it can make, where each path is bind-mounted (in a mount namespace
// of the bwrap process's, so nothing of it is seen elsewhere), so that the box's user, who does
// the box's mounts, needs no right to the directories above the path.
struct HandedPath {
  std::string path;    // where the box sees it
  std::string source;  // what bwrap binds: the path, or its stage
  bool writable = false;
  bool directory = false;
};

bool hand_over(const std::string& path, bool writable, std::vector<HandedPath>& out,
               std::string& error) {
  // The system's files are there already, read-only (a compiler, say; /bin/sh is /usr's).
  char real[PATH_MAX];
  if (!writable && realpath(path.c_str(), real) != nullptr && std::strncmp(real, "/usr/", 5) == 0)
    return true;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = errno_text(path);
    return false;
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    error = path + ": neither a directory nor a regular file";
    return false;
  }
  out.push_back({path, path, writable, S_ISDIR(st.st_mode)});
  return true;
}

// The stage of a root launcher: made before the box, removed after it (it holds only the empty
// mount points; the mounts were the bwrap process's own).
class Stage {
 public:
  Stage() = default;
  ~Stage() { remove(); }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // Gives each path its place on the stage; false with `error`.
  bool make(std::vector<HandedPath>& paths, std::string& error) {
    remove_stale_stages();
    // Named after the launcher, whose end is the stage's: one whose launcher is gone was left.
    std::string pattern = "/tmp/ptk_box." + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chmod(pattern.c_str(), 0755) != 0) {
      error = errno_text("cannot make the box's stage");
      return false;
    }
    directory_ = pattern.c_str();
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::string place = directory_ + "/" + std::to_string(i);
      const int made =
          paths[i].directory
              ? mkdir(place.c_str(), 0755)
              : close(open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
      if (made != 0) {
        error = errno_text("cannot make the box's stage");
        return false;
      }
      places_.push_back(place);
      paths[i].source = place;
    }
    return true;
  }
  const std::string& directory() const { return directory_; }

 private:
  // The stages of launchers killed outright (SIGKILL): empty places, removed.
  static void remove_stale_stages() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
      const std::string name = entry.path().filename().string();
      const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
      if (name.rfind("ptk_box.", 0) != 0 || pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 ||
          errno != ESRCH) {
        continue;
      }
      std::error_code ignored;
      for (const auto& place : std::filesystem::directory_iterator(entry.path(), ignored)) {
        if (rmdir(place.path().c_str()) != 0) unlink(place.path().c_str());
      }
      rmdir(entry.path().c_str());
    }
  }

  void remove() {
    for (const std::string& place : places_) {
      if (rmdir(place.c_str()) != 0) unlink(place.c_str());
    }
    if (!directory_.empty()) rmdir(directory_.c_str());
  }
  std::string directory_;
  std::vector<std::string> places_;
};

// In the bwrap process of a root launcher: a mount namespace of its own, where each path is
// bound onto its place on the stage. Only calls that are safe after fork.
bool mount_stage(const std::vector<HandedPath>& paths) {
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return false;
  for (const HandedPath& h : paths) {
    if (mount(h.path.c_str(), h.source.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      return false;
  }
  return true;
}

std::vector<std::string> system_view(bool devices, const BoxLimits& limits) {
  std::vector<std::string> args = {"--tmpfs", "/", "--ro-bind", "/usr", "/usr"};
  for (const char* link : kSystemLinks) {
    struct stat st {};
    if (lstat(link, &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(link, target, sizeof target - 1);
      if (n <= 0) continue;
      args.insert(args.end(),
                  {"--symlink", std::string(target, static_cast<std::size_t>(n)), link});
    } else if (S_ISDIR(st.st_mode)) {
      args.insert(args.end(), {"--ro-bind", link, link});
    }
  }
  args.insert(args.end(),
              {"--ro-bind-try", "/etc/ld.so.cache", "/etc/ld.so.cache", "--proc", "/proc"});
  if (devices) {
    args.insert(args.end(), {"--dev", "/dev", "--size", std::to_string(limits.shm_bytes), "--tmpfs",
                             "/dev/shm"});
  } else {
    args.insert(args.end(), {"--dir", "/dev", "--dev-bind", "/dev/null", "/dev/null"});
  }
  args.insert(args.end(), {"--size", std::to_string(limits.tmp_bytes), "--tmpfs", "/tmp"});
  return args;
}

struct Plan {
  std::vector<std::string> bwrap_args;
  std::vector<HandedPath> handed;
  Stage stage;
  Fd seccomp;
  Fd report_read;
  Fd report_write;
};

// bwrap's arguments for the launch; false with `error`.
bool plan_box(const Launch& l, bool memory_by_cgroup, Plan& plan, std::string& error) {
  const BoxRun& run = l.command.run;
  for (const std::string& p : l.spec.read_only) {
    if (!hand_over(p, false, plan.handed, error)) return false;
  }
  for (const std::string& p : run.read_only) {
    if (!hand_over(p, false, plan.handed, error)) return false;
  }
  for (const std::string& p : l.spec.writable) {
    if (!hand_over(p, true, plan.handed, error)) return false;
  }
  for (const std::string& p : run.writable) {
    if (!hand_over(p, true, plan.handed, error)) return false;
  }
  if (!hand_over(l.init, false, plan.handed, error)) return false;
  plan.seccomp = Fd(seccomp_filter_fd(error));
  if (plan.seccomp.get() < 0) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno_text("pipe");
    return false;
  }
  plan.report_read = Fd(report[0]);
  plan.report_write = Fd(report[1]);
  fcntl(report[1], F_SETFD, 0);  // for bwrap, then init

  std::vector<std::string>& a = plan.bwrap_args;
  a = {l.bwrap,
       "--unshare-user",
       "--unshare-pid",
       "--unshare-ipc",
       "--unshare-uts",
       "--unshare-net",
       "--unshare-cgroup-try",
       "--disable-userns",
       "--die-with-parent",
       "--new-session",
       "--as-pid-1",
       "--cap-drop",
       "ALL",
       "--uid",
       std::to_string(kInsideUid),
       "--gid",
       std::to_string(kInsideUid),
       "--hostname",
       "ptk-box"};
  const std::vector<std::string> system = system_view(l.spec.devices, l.spec.limits);
  a.insert(a.end(), system.begin(), system.end());
  if (geteuid() == 0 && !plan.stage.make(plan.handed, error)) return false;
  for (const HandedPath& h : plan.handed) {
    a.insert(a.end(), {h.writable ? "--bind" : "--ro-bind", h.source, h.path});
  }
  if (!run.directory.empty()) a.insert(a.end(), {"--dir", run.directory});
  a.insert(a.end(), {"--remount-ro", "/", "--chdir", run.directory.empty() ? "/" : run.directory,
                     "--seccomp", std::to_string(plan.seccomp.get())});
  const BoxLimits& lim = l.spec.limits;
  const int init_fd = l.command.serve ? kSessionFd : plan.report_write.get();
  a.insert(a.end(), {"--", l.init, std::to_string(init_fd), std::to_string(lim.processes),
                     std::to_string(lim.open_files), std::to_string(lim.cpu_seconds),
                     std::to_string(lim.file_bytes),
                     std::to_string(memory_by_cgroup ? 0 : lim.memory_bytes), "--"});
  if (l.command.serve) {
    a.push_back(ptk_box_init::kServeArgument);
  } else {
    a.push_back(l.command.program);
    a.insert(a.end(), l.command.argv.begin(), l.command.argv.end());
  }
  return true;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// In bwrap's process, before it is executed: the box's control group, its user, a death with
// the launcher, default signals. Only calls that are safe after fork.
[[noreturn]] void become_bwrap(const Launch& l, const BoxCgroup& group, const Plan& plan,
                               pid_t launcher, char** argv, char** envp, int error_fd) {
  int failed = 0;
  if (group.made() && !group.join()) failed = errno != 0 ? errno : EPERM;
  if (failed == 0 && geteuid() == 0 && !mount_stage(plan.handed)) failed = errno;
  if (failed == 0 && geteuid() == 0) {
    const gid_t gid = *l.spec.gid;
    const uid_t uid = *l.spec.uid;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      failed = errno;
    }
  }
  // After the change of user, which clears it.
  if (failed == 0 && (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != launcher))
    failed = ESRCH;
  if (failed == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP, SIGXFSZ}) signal(s, SIG_DFL);
    execve(argv[0], argv, envp);
    failed = errno;
  }
  const ssize_t ignored = write(error_fd, &failed, sizeof failed);
  static_cast<void>(ignored);
  _exit(kBoxFailed);
}

// Waits for bwrap: until it ends, a stop signal comes (then the box is killed, and the signal
// is the launcher's to end by), or the wall time is over. Its wait status.
int wait_for_box(pid_t bwrap, double wall_seconds, int& stop_signal, bool& out_of_time) {
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  Fd signals(signalfd(-1, &stops, SFD_CLOEXEC));
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, bwrap, 0)));
  const long long deadline_ms = static_cast<long long>(std::ceil(wall_seconds * 1000));
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(bwrap, &status, WNOHANG);
    if (done == bwrap) return status;
    if (done < 0 && errno != EINTR) return 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long spent =
        (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= deadline_ms) {
      out_of_time = true;
      kill(bwrap, SIGKILL);
      waitpid(bwrap, &status, 0);
      return status;
    }
    pollfd watched[2] = {{pidfd.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
    const long long left = deadline_ms - spent;
    // Without a pidfd, the wait is looked at every 10 ms.
    const int timeout = pidfd.get() < 0 ? 10 : static_cast<int>(std::min(left, 1000LL));
    poll(watched, 2, timeout);
    if (signals.get() >= 0 && (watched[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        stop_signal = static_cast<int>(info.ssi_signo);
        kill(bwrap, SIGKILL);
        waitpid(bwrap, &status, 0);
        return status;
      }
    }
  }
}

bool read_report(int fd, ptk_box_init::Report& report) {
  char* bytes = reinterpret_cast<char*>(&report);
  std::size_t got = 0;
  while (got < sizeof report) {
    const ssize_t n = read(fd, bytes + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof report && report.magic == ptk_box_init::kReportMagic &&
         report.version == ptk_box_init::kReportVersion;
}

Ending ending_of(const ptk_box_init::Report& report, const std::string& program) {
  Ending e;
  switch (report.kind) {
    case ptk_box_init::kEnded:
      if (WIFSIGNALED(report.wait_status)) {
        e.signal = WTERMSIG(report.wait_status);
        e.exit_status = 128 + e.signal;
      } else {
        e.exit_status =
            WIFEXITED(report.wait_status) ? WEXITSTATUS(report.wait_status) : kBoxFailed;
      }
      return e;
    case ptk_box_init::kExecFailed:
      e.exit_status = report.exec_error == ENOENT ? 127 : 126;
      e.error = "cannot execute " + program + " in the box: " + std::strerror(report.exec_error);
      return e;
    default:
      e.error =
          std::string("the box could not set its limits: ") + std::strerror(report.exec_error);
      return e;
  }
}

}  // namespace

Ending run_in_box(const Launch& l) {
  Ending failed;
  if (geteuid() == 0 && !l.spec.uid) {
    failed.error = "a box started by root needs a user of its own (the spec's uid and gid)";
    return failed;
  }
  std::string why_no_group;
  const BoxCgroup group(l.spec.limits, std::to_string(getpid()), why_no_group);
  Plan plan;
  if (!plan_box(l, group.made(), plan, failed.error)) return failed;
  std::vector<std::string> args = plan.bwrap_args;
  std::vector<std::string> env = l.environment;
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  int start_error[2];
  if (pipe2(start_error, O_CLOEXEC) != 0) {
    failed.error = errno_text("pipe");
    return failed;
  }
  sigset_t stops, before;
  sigemptyset(&stops);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, &before);
  const pid_t launcher = getpid();
  const pid_t bwrap = fork();
  if (bwrap == 0) become_bwrap(l, group, plan, launcher, argv.data(), envp.data(), start_error[1]);
  close(start_error[1]);
  plan.report_write.reset();
  plan.seccomp.reset();
  // A session's socket is the box's alone: its end comes when init's does.
  if (l.command.serve) close(kSessionFd);
  if (bwrap < 0) {
    close(start_error[0]);
    failed.error = errno_text("fork");
    return failed;
  }
  int stop_signal = 0;
  bool out_of_time = false;
  const int status = wait_for_box(bwrap, l.spec.limits.wall_seconds, stop_signal, out_of_time);
  int exec_error = 0;
  const bool not_started = read(start_error[0], &exec_error, sizeof exec_error) ==
                           static_cast<ssize_t>(sizeof exec_error);
  close(start_error[0]);
  ptk_box_init::Report report{};
  const bool reported = read_report(plan.report_read.get(), report);
  if (stop_signal != 0) {
    Ending stopped;
    stopped.signal = stop_signal;
    stopped.exit_status = 128 + stop_signal;
    return stopped;
  }
  if (out_of_time) {
    Ending late;
    late.signal = SIGKILL;
    late.exit_status = 128 + SIGKILL;
    late.error = "the box ran past its wall time and was ended";
    return late;
  }
  if (not_started) {
    failed.error = "cannot start bubblewrap: " + std::string(std::strerror(exec_error));
    return failed;
  }
  if (l.command.serve) {
    // A session reports on its socket; the launcher ends as bubblewrap did.
    sigprocmask(SIG_SETMASK, &before, nullptr);
    Ending served;
    served.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : kBoxFailed;
    return served;
  }
  if (!reported) {
    failed.error =
        "the box could not be made (bubblewrap " +
        std::string(WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                      : "was killed") +
        ")";
    return failed;
  }
  sigprocmask(SIG_SETMASK, &before, nullptr);
  return ending_of(report, l.command.program);
}

BoxReadiness probe_box(const std::string& bwrap, const std::string& init, const BoxSpec& spec) {
  BoxReadiness r;
  Launch l;
  l.bwrap = bwrap;
  l.init = init;
  l.spec = spec;
  l.command.program = "/bin/true";
  l.command.argv = {"true"};
  l.environment = {"PATH=/usr/bin:/bin"};
  std::string why_no_group;
  {
    const BoxCgroup group(spec.limits, std::to_string(getpid()) + ".probe", why_no_group);
    r.bounds = group.made() ? std::string("cgroup ") + group.kind() : "rlimits";
  }
  int said[2];
  if (pipe2(said, O_CLOEXEC) != 0) {
    r.why = errno_text("pipe");
    return r;
  }
  const pid_t child = fork();
  if (child == 0) {
    // In a child, so that the probe's box takes nothing of the caller's state with it, and what
    // it says comes back as the reason.
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(said[1], 1);
    dup2(said[1], 2);
    const Ending e = run_in_box(l);
    if (!e.error.empty()) {
      const ssize_t ignored = write(2, e.error.data(), e.error.size());
      static_cast<void>(ignored);
    }
    _exit(e.signal != 0 ? kBoxFailed : e.exit_status);
  }
  close(said[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (text.size() < 4096) text.append(buffer, static_cast<std::size_t>(n));
  }
  close(said[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) {
    r.why = errno_text("fork");
    return r;
  }
  r.ready = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!r.ready) {
    const std::string first = text.substr(0, text.find('\n'));
    r.why = first.empty() ? "a box could not run /bin/true" : first;
  }
  r.own_user = geteuid() == 0;
  return r;
}

}  // namespace ptk_box
