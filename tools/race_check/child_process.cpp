#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "shepherd.hpp"

extern char** environ;

namespace race_check {
namespace {

using Clock = std::chrono::steady_clock;

// Closes its descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const std::string& override_entry : extra) {
      if (override_entry.substr(0, override_entry.find('=')) == name) replaced = true;
    }
    if (!replaced) env.push_back(text);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// A serving shepherd's descriptors (its standard streams /dev/null, so that it holds none of
// race_check's, the socket as kReportFd) and its own process group, with default signal
// handling.
class SpawnSetup {
 public:
  explicit SpawnSetup(int socket_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions_, socket_fd, kReportFd);
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(
        &attributes_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// A request's frame (shepherd.hpp): the working directory, the program, its arguments and its
// environment, NUL-terminated, after the frame's length.
std::string request_frame(const ChildRequest& request, const std::vector<std::string>& env) {
  std::string payload;
  const auto add = [&](const std::string& text) {
    payload += text;
    payload += '\0';
  };
  add(request.working_directory);
  add(request.program);
  add(std::to_string(request.argv.size()));
  for (const std::string& arg : request.argv) add(arg);
  add(std::to_string(env.size()));
  for (const std::string& entry : env) add(entry);
  const auto length = static_cast<uint32_t>(payload.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + payload;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) return static_cast<int>(fd);
#endif
  static_cast<void>(pid);
  return -1;
}

// A stream's bytes in blocks of at most 1 MiB, joined once at the end: a growing string would
// copy itself on every doubling, and at the output cap that copy alone would double the memory
// a run costs.
class Sink {
 public:
  void append(const char* bytes, std::size_t count) {
    while (count > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlock) {
        blocks_.emplace_back();
        blocks_.back().reserve(kBlock);
      }
      std::string& block = blocks_.back();
      const std::size_t taken = count < kBlock - block.size() ? count : kBlock - block.size();
      block.append(bytes, taken);
      bytes += taken;
      count -= taken;
      size_ += taken;
    }
  }
  std::size_t size() const { return size_; }
  // Moves everything into `text`, giving each block back as soon as it is copied.
  void join_into(std::string& text) {
    std::size_t total = 0;
    for (const std::string& block : blocks_) total += block.size();
    text.reserve(total);
    for (std::string& block : blocks_) {
      text += block;
      std::string().swap(block);
    }
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::vector<std::string> blocks_;
  std::size_t size_ = 0;
};

// Reads what one pipe holds; false once it is closed. Keeps at most `room` bytes.
bool read_some(int fd, Sink& sink, std::size_t& room, bool& over_limit) {
  char buffer[65536];
  const ssize_t n = read(fd, buffer, sizeof buffer);
  // A pseudo-terminal says EIO once no process holds its other side: its end.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const auto got = static_cast<std::size_t>(n);
  const std::size_t kept = got < room ? got : room;
  sink.append(buffer, kept);
  room -= kept;
  if (kept < got) over_limit = true;
  return true;
}

struct Streams {
  Fd out;
  Fd err;
  Sink out_bytes;
  Sink err_bytes;
};

// Collects the child's output until it ends (its shepherd's report is readable on `done`) or a
// limit strikes; returns how the run ended (the shepherd may still need stopping).
ChildEnd collect(const ChildRequest& request, int done, Streams& streams) {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(request.timeout_seconds));
  std::size_t room = request.max_output_bytes;
  bool exited = false;
  auto exited_at = start;
  for (;;) {
    if (exited && (!streams.out.open() && !streams.err.open())) return ChildEnd::exited;
    const auto now = Clock::now();
    // Once the shepherd is gone, what the run started is dead; give stray holders of the pipes a
    // moment, no more.
    if (exited && now - exited_at > std::chrono::seconds(2)) return ChildEnd::exited;
    if (!exited && now >= deadline) return ChildEnd::timed_out;
    pollfd fds[4];
    nfds_t count = 0;
    const auto add = [&](int fd) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    };
    add(streams.out.get());
    add(streams.err.get());
    add(exited ? -1 : done);
    add(request.interrupt_fd);
    const auto wait_until = exited ? exited_at + std::chrono::seconds(2) : deadline;
    const auto wait_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(wait_until - now).count();
    if (poll(fds, count, static_cast<int>(wait_ms) + 1) < 0 && errno != EINTR)
      return ChildEnd::exited;
    bool over_limit = false;
    bool interrupt = false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == request.interrupt_fd) {
        interrupt = true;
      } else if (fd == done && !exited) {
        exited = true;  // the report, or the shepherd's end
        exited_at = Clock::now();
      } else if (fd == streams.out.get() && !read_some(fd, streams.out_bytes, room, over_limit)) {
        streams.out.reset();
      } else if (fd == streams.err.get() && !read_some(fd, streams.err_bytes, room, over_limit)) {
        streams.err.reset();
      }
    }
    if (over_limit) return ChildEnd::output_limit;
    if (request.stop_after_output_bytes > 0 &&
        streams.out_bytes.size() >= request.stop_after_output_bytes) {
      return ChildEnd::stopped;
    }
    // A run that has ended is a finished run, interrupted or not: its shepherd killed what it
    // left, so its output is whole.
    if (interrupt) return exited ? ChildEnd::exited : ChildEnd::interrupted;
  }
}

}  // namespace

namespace {

// Waits up to 3 s for a shepherd to end (it gives a stopped run 1.5 s to end on SIGTERM), then
// kills it and its group, and reaps it.
void reap_shepherd(pid_t pid) {
  const Fd pidfd(open_pidfd(pid));
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  for (;;) {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid) {
      break;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fd{pidfd.get(), POLLIN, 0};
    poll(&fd, pidfd.open() ? 1 : 0,
         static_cast<int>(pidfd.open() ? left : std::min<long>(left, 20)));
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The calling thread's serving shepherd (shepherd.hpp): started for its first run and kept for
// the next ones, so that a run starts one process, not two. It ends with the thread (its socket
// closes), after a run that was stopped, and whenever it ended by itself (a new one starts).
class Shepherd {
 public:
  Shepherd() = default;
  ~Shepherd() { end(); }
  Shepherd(const Shepherd&) = delete;
  Shepherd& operator=(const Shepherd&) = delete;

  // Asks for a run with these standard streams; false (with `error`) when no shepherd takes it.
  bool start_run(const std::string& path, const std::string& frame, int out_fd, int err_fd,
                 int& error) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (pid_ < 0 || path_ != path) {
        end();
        if (!spawn(path, error)) return false;
      }
      if (send_request(frame, out_fd, err_fd)) return true;
      end();  // it had ended: a new one takes the run
    }
    error = EPIPE;
    return false;
  }
  int socket() const { return socket_.get(); }

  // Ends it: an idle shepherd ends when its socket closes, a busy one stops its run on SIGTERM.
  void end(bool stop_run = false) {
    socket_.reset();
    if (pid_ > 0) {
      if (stop_run) kill(pid_, SIGTERM);
      reap_shepherd(pid_);
    }
    pid_ = -1;
  }

 private:
  bool spawn(const std::string& path, int& error) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      error = errno;
      return false;
    }
    socket_.reset(pair[0]);
    const Fd theirs(pair[1]);
    const SpawnSetup setup(theirs.get());
    std::vector<std::string> argv = {path, kServeFlag};
    std::vector<char*> argv_pointers = pointers(argv);
    pid_t pid = 0;
    error = posix_spawn(&pid, path.c_str(), setup.actions(), setup.attributes(),
                        argv_pointers.data(), environ);
    if (error != 0) {
      socket_.reset();
      return false;
    }
    pid_ = pid;
    path_ = path;
    return true;
  }

  bool send_request(const std::string& frame, int out_fd, int err_fd) {
    alignas(cmsghdr) char control[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec vector{const_cast<char*>(frame.data()), frame.size()};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    const int fds[2] = {out_fd, err_fd};
    std::memcpy(CMSG_DATA(c), fds, sizeof fds);
    std::size_t sent = 0;
    while (sent < frame.size()) {
      const ssize_t n =
          sent == 0 ? sendmsg(socket_.get(), &message, MSG_NOSIGNAL)
                    : send(socket_.get(), frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  Fd socket_;
  pid_t pid_ = -1;
  std::string path_;
};

thread_local Shepherd own_shepherd;

// One frame of the shepherd's, and the descriptor that came with it into `passed` (closed
// when none is wanted); "" when the shepherd ended without one.
std::string read_frame(int socket, Fd* passed = nullptr) {
  uint32_t length = 0;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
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
    for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (passed != nullptr && !passed->open()) {
        passed->reset(fd);
      } else {
        close(fd);
      }
    }
  }
  if (n != static_cast<ssize_t>(sizeof length) || length > 256) return "";
  std::string text(length, '\0');
  return read_exactly(socket, text.data(), length) ? text : "";
}

// A run whose shepherd died without its report: its program is nobody's now, and is killed
// with its process group, through the pidfd the shepherd passed (never a pid reused since).
void kill_orphaned_run(const Fd& pidfd, pid_t pid) {
#ifdef SYS_pidfd_send_signal
  if (!pidfd.open() || pid <= 0) return;
  // While the program lives, no other process group can have its pid for id.
  if (syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) == 0) kill(-pid, SIGKILL);
  syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
#else
  static_cast<void>(pidfd);
  static_cast<void>(pid);
#endif
}

// Reads the shepherd's report into `result`: how the program ended and what it left.
void parse_report(const std::string& text, ChildResult& result) {
  int status = 0;
  unsigned long leftovers = 0;
  int spawn_error = 0;
  if (std::sscanf(text.c_str(), "spawn %d", &spawn_error) == 1) {
    result.end = ChildEnd::spawn_failed;
    result.spawn_error = spawn_error;
  } else if (std::sscanf(text.c_str(), "status %d\nleftovers %lu", &status, &leftovers) == 2) {
    result.leftover_processes = leftovers;
    if (WIFSIGNALED(status)) {
      result.end = ChildEnd::signaled;
      result.signal = WTERMSIG(status);
    } else {
      result.exit_status = WEXITSTATUS(status);
    }
  } else {
    result.end = ChildEnd::signaled;  // the shepherd itself was killed: nothing is known
    result.signal = SIGKILL;
  }
}

}  // namespace

namespace {

// A pseudo-terminal pair as a pipe's ends: [0] the side read here, [1] the program's standard
// output, raw, so that what the program writes arrives unchanged.
bool open_terminal(int ends[2]) {
  const int main_side = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (main_side < 0) return false;
  char name[128];
  if (grantpt(main_side) != 0 || unlockpt(main_side) != 0 ||
      ptsname_r(main_side, name, sizeof name) != 0) {
    close(main_side);
    return false;
  }
  const int program_side = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (program_side < 0) {
    close(main_side);
    return false;
  }
  termios settings{};
  if (tcgetattr(program_side, &settings) == 0) {
    cfmakeraw(&settings);
    tcsetattr(program_side, TCSANOW, &settings);
  }
  ends[0] = main_side;
  ends[1] = program_side;
  return true;
}

}  // namespace

ChildResult run_child(const ChildRequest& request) {
  ChildResult result;
  const auto start = Clock::now();
  int out_pipe[2];
  int err_pipe[2];
  if (request.terminal_output ? !open_terminal(out_pipe) : pipe2(out_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  Streams streams{Fd(out_pipe[0]), Fd(), Sink(), Sink()};
  Fd out_write(out_pipe[1]);
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.spawn_error = errno;
    return result;
  }
  streams.err.reset(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  const std::string frame = request_frame(request, child_environment(request.extra_env));
  if (frame.size() > sizeof(uint32_t) + kMaxFrameBytes) {
    result.spawn_error = E2BIG;
    return result;
  }
  Shepherd& shepherd = own_shepherd;
  int error = 0;
  if (!shepherd.start_run(request.shepherd, frame, out_write.get(), err_write.get(), error)) {
    result.spawn_error = error;
    return result;
  }
  out_write.reset();
  err_write.reset();

  // "run PID" once the program started; else the report of a start that failed.
  Fd run_pidfd;
  const std::string started = read_frame(shepherd.socket(), &run_pidfd);
  int run_pid = 0;
  if (std::sscanf(started.c_str(), "run %d", &run_pid) != 1) {
    if (started.empty()) shepherd.end();  // it ended first
    parse_report(started, result);
    result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return result;
  }
  result.end = collect(request, shepherd.socket(), streams);
  std::string report;
  if (result.end != ChildEnd::exited) {
    shepherd.end(true);  // it stops the run: SIGTERM, a moment, then everything killed
  } else {
    report = read_frame(shepherd.socket());
    if (report.empty()) shepherd.end();  // it ended without a report: killed
    parse_report(report, result);
  }
  if (report.empty()) kill_orphaned_run(run_pidfd, run_pid);
  streams.out_bytes.join_into(result.out);
  streams.err_bytes.join_into(result.err);
  // A stopped run's output is cut where it was asked to stop, whatever the last read brought.
  if (result.end == ChildEnd::stopped) result.out.resize(request.stop_after_output_bytes);
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace race_check
