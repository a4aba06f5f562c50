/*
 * Starts a program with a rebuilt environment, waits for it to end and returns its status, times
 * and captured output. run_traced prepares the argument and environment vectors, then goes through
 * begin_run, spawn, wait_for and end_run. When the request has a session it hands over to
 * BoxSession::run, which sends the run over a socket to a launcher forked once and reads reports
 * back. Both paths share the signal flags below, so a StopSignals object must exist first and each
 * begin_run needs its end_run. TraceDirectory writes the files that describe a trace into a
 * scratch directory.
 */
#include "runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "tools/box/init_protocol.hpp"
#include "tools/sync_trace/preload_settings.hpp"
#include "trace_format.hpp"

extern char** environ;

namespace sync_trace {
namespace {

// The handler touches nothing but these four flags, hence volatile sig_atomic_t. begin_run sets
// program_running and end_run clears it; its value decides what a stop signal means when it
// arrives.
volatile sig_atomic_t program_running = 0;
volatile sig_atomic_t forward_signal = 0;
volatile sig_atomic_t finish_requested = 0;
volatile sig_atomic_t any_stop = 0;

// While a program runs, SIGINT and SIGQUIT leave a mark in any_stop alone, while SIGTERM and
// SIGHUP also set forward_signal. With no program running, the first signal of the four becomes
// the finish request and later ones do not replace it.
void on_stop(int signal) {
  if (any_stop == 0) any_stop = signal;
  if (program_running != 0) {
    // SIGINT and SIGQUIT came from the terminal to the program too; the others are passed on.
    if (signal == SIGTERM || signal == SIGHUP) forward_signal = signal;
    return;
  }
  if (finish_requested == 0) finish_requested = signal;
}

// Builds the null-terminated array execve wants. The pointers lead into the strings themselves, so
// `texts` must outlive the result and must not be changed or resized while it is in use.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Blocks or unblocks the signals passed on to the program.
void block_forwarded(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigprocmask(how, &set, nullptr);
}

// A descriptor that polls readable once the process ends. It is -1 where the system call is
// missing or fails, and wait_for then falls back to looking every 20 ms.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Starts the program (or, for a file the kernel will not execute, /bin/sh with it), in a child
// that dies with sync_trace; its pid, or -1 with `error`.
pid_t spawn(const char* path, char** argv, char** envp, char** shell_argv,
            const StopSignals& signals, int out_fd, int err_fd, int death_signal, int& error) {
  // Tells the parent how exec went. Both ends are close-on-exec, so a successful exec closes the
  // child's write end and the parent reads 0 bytes; a failed one sends its errno, and the parent
  // reads sizeof(int) bytes.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    close(report[0]);
    prctl(PR_SET_PDEATHSIG, death_signal);
    // The death signal covers only a parent that dies after the prctl. If it died between fork and
    // prctl, the child has already been given a new parent, and this comparison catches that.
    if (getppid() != parent) _exit(127);  // sync_trace is already gone
    signals.restore_in_child();
    // The capture files are close-on-exec, but the copies dup2 makes are not, so the program keeps
    // them as its streams 1 and 2. A negative descriptor leaves the inherited stream in place.
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    execve(path, argv, envp);
    // Reached only when the first execve failed, since a successful one does not return. The errno
    // reported below belongs to the last attempt, so after ENOEXEC it is the shell's.
    if (errno == ENOEXEC) execve("/bin/sh", shell_argv, envp);
    const int failed = errno;
    const ssize_t ignored = write(report[1], &failed, sizeof failed);
    static_cast<void>(ignored);
    _exit(127);
  }
  // The parent's own copy of the write end must go before the read below, or the read would not
  // see end of file after a successful exec.
  close(report[1]);
  if (pid < 0) {
    error = errno;
    close(report[0]);
    return -1;
  }
  int failed = 0;
  ssize_t n = 0;
  do {
    n = read(report[0], &failed, sizeof failed);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof failed)) {
    // The child is on its way to _exit(127); reaping it here leaves no zombie, and the caller gets
    // an error with no pid to wait for.
    waitpid(pid, nullptr, 0);
    error = failed;
    return -1;
  }
  return pid;
}

// Whether the captured output has reached the request's stop.
bool output_reached(int out_fd, const RunRequest& request) {
  struct stat st {};
  return request.stop_after_output_bytes > 0 && out_fd >= 0 && fstat(out_fd, &st) == 0 &&
         static_cast<std::size_t>(st.st_size) >= request.stop_after_output_bytes;
}

// Waits for the program, passing stop signals on and calling the watch; its wait status.
int wait_for(pid_t pid, const RunRequest& request, int out_fd, RunResult& result) {
  const int pidfd = open_pidfd(pid);
  // The mask for ppoll only: the current one with SIGTERM and SIGHUP let through. begin_run
  // blocked both, so outside ppoll they stay pending and forward_signal cannot change between its
  // test and its reset.
  sigset_t during_wait;
  sigprocmask(SIG_SETMASK, nullptr, &during_wait);
  sigdelset(&during_wait, SIGTERM);
  sigdelset(&during_wait, SIGHUP);
  int status = 0;
  bool watched_out = false;
  for (;;) {
    // Comes before waitpid in each round. The child has not been reaped yet, so its pid cannot
    // have been reused and the signal cannot reach another process.
    if (forward_signal != 0) {
      kill(pid, forward_signal);
      forward_signal = 0;
    }
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    if (request.watch && !watched_out) {
      int watch_status = 0;
      if (!request.watch(pid, watch_status)) {
        // Stops further calls of the watch and keeps its status from being overwritten after the
        // loop. The loop itself goes on until waitpid has reaped the killed process.
        watched_out = true;
        result.status = watch_status;
        // A box gets SIGTERM because the pid is the launcher's, which needs the chance to take its
        // box down; SIGKILL would deny it that.
        kill(pid, request.box ? SIGTERM : SIGKILL);
      }
    }
    if (!watched_out && output_reached(out_fd, request)) {
      watched_out = true;
      result.output_stopped = true;
      result.status = 0;
      kill(pid, request.box ? SIGTERM : SIGKILL);
    }
    // Until the program ends, a forwarded signal comes, or (watched) 20 ms pass; the forwarded
    // signals are blocked but here, so that none comes between the check and the wait.
    const timespec watch_pause{0, 20000000};
    const timespec* pause = request.watch || pidfd < 0 ? &watch_pause : nullptr;
    pollfd fd{pidfd, POLLIN, 0};
    // An arriving SIGTERM or SIGHUP makes this return early, even with SA_RESTART, and the next
    // round forwards it. A child that ended just after the waitpid above leaves the pidfd
    // readable, so that end is not missed either.
    ppoll(&fd, pidfd >= 0 ? 1 : 0, pause, &during_wait);
  }
  if (pidfd >= 0) close(pidfd);
  if (!watched_out) {
    // The shell's convention: exit code 3 gives status 3 and signal 0, while death by SIGKILL (9)
    // gives status 137 and signal 9.
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return status;
}

}  // namespace

StopSignals::StopSignals() {
  // Saved before anything here blocks a signal, so that restore_in_child can give the program the
  // mask sync_trace itself was started with.
  sigprocmask(SIG_SETMASK, nullptr, &original_mask_);
  struct sigaction stop {};
  stop.sa_handler = on_stop;
  // Lets interrupted calls such as waitpid and blocking reads resume instead of failing with
  // EINTR. The poll family is not restarted, which wait_for relies on.
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (std::size_t i = 0; i < std::size(kHandled); ++i) {
    // With these two ignored, a write fails with EPIPE or EFBIG and the caller can handle the
    // error. The previous dispositions go into original_ at the same index as in kHandled.
    const bool ignored = kHandled[i] == SIGPIPE || kHandled[i] == SIGXFSZ;
    sigaction(kHandled[i], ignored ? &ignore : &stop, &original_[i]);
  }
}

StopSignals::~StopSignals() {
  for (std::size_t i = 0; i < std::size(kHandled); ++i)
    sigaction(kHandled[i], &original_[i], nullptr);
}

int StopSignals::finish_signal() const {
  return finish_requested;
}

int StopSignals::any_signal() const {
  return any_stop;
}

// Exec resets caught signals to their defaults but keeps ignored ones ignored, and it keeps the
// mask. Without this the program would start with SIGPIPE and SIGXFSZ ignored and SIGTERM and
// SIGHUP blocked. The mask comes last, so that a signal let through by it meets the original
// disposition, not on_stop.
void StopSignals::restore_in_child() const {
  for (std::size_t i = 0; i < std::size(kHandled); ++i)
    sigaction(kHandled[i], &original_[i], nullptr);
  sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
}

uint64_t monotonic_now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  // Widened before multiplying so that the product is computed in 64 bits: 2 s and 5 ns give
  // 2000000005.
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// In memory (/dev/shm) unless TMPDIR says where: the tracer writes every event into a file
// mapping, and a disk-backed one costs a file-system block allocation per page.
TraceDirectory::TraceDirectory()
    : directory_("sync_trace", access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp") {}

TraceDirectory::TraceDirectory(const std::string& base)
    : directory_(ptk_tools::ScratchDirectory::under(base, "run")) {}

bool TraceDirectory::start(uint64_t cap, uint64_t ring) {
  if (path().empty()) return false;
  const std::string control = path() + "/control";
  // O_EXCL makes a second start in the same directory fail with EEXIST instead of overwriting a
  // control block that may be in use.
  const int fd = open(control.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ControlBlock block{};
  block.magic = kFormatMagic;
  block.version = kFormatVersion;
  // The structure sizes travel with the version, so that a reader can compare them with its own
  // layout.
  block.control_size = sizeof(ControlBlock);
  block.process_size = sizeof(ProcessBlock);
  block.event_size = sizeof(Event);
  block.max_threads = kMaxThreads;
  block.cap = cap;
  block.ring = ring;
  const ssize_t written = write(fd, &block, sizeof block);
  // Kept aside because the close that follows may change errno.
  const int write_error = errno;
  const bool closed = close(fd) == 0;
  if (written != static_cast<ssize_t>(sizeof block)) {
    // A short write sets no errno, so it is reported as a full device; the caller gets a
    // meaningful errno either way.
    errno = written < 0 ? write_error : ENOSPC;
    return false;
  }
  return closed;
}

void TraceDirectory::note_library_code(const std::string& program,
                                       const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  // Nothing is written for an empty or oversized list. The path must be strictly shorter than
  // kProgramPath, which leaves a zero byte after it in the zero-filled header.
  if (path().empty() || ranges.empty() || ranges.size() > kMaxCodeRanges ||
      program.size() >= kProgramPath) {
    return;
  }
  LibraryCodeHeader header{};
  header.magic = kFormatMagic;
  header.version = kFormatVersion;
  header.count = static_cast<uint32_t>(ranges.size());
  std::memcpy(header.program, program.data(), program.size());
  // The file is the header followed directly by `count` CodeRange records, put together in memory
  // so that one write stores it all.
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  for (const auto& [begin, end] : ranges) {
    const CodeRange range{begin, end};
    bytes.append(reinterpret_cast<const char*>(&range), sizeof range);
  }
  const std::string file = path() + "/library_code";
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const bool whole = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(fd);
  // A partial file would promise more ranges in its header than follow it, so it is removed and
  // the information is simply absent.
  if (!whole) unlink(file.c_str());
}

std::vector<std::string> traced_environment(const RunRequest& request) {
  std::string preload = request.tracer;
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // Matches the whole variable name: for LD_PRELOAD, "LD_PRELOAD=x" fits but "LD_PRELOADS=x"
    // does not, as the character after the name must be '='. The size test comes first and keeps
    // the index in range.
    const auto names = [&](const char* variable) {
      const std::size_t length = std::strlen(variable);
      return text.size() > length && text.compare(0, length, variable) == 0 && text[length] == '=';
    };
    if (names("LD_PRELOAD")) {
      // 11 is the length of "LD_PRELOAD=". With tracer /t.so, an inherited "LD_PRELOAD=a.so"
      // becomes "/t.so:a.so"; an inherited empty value adds nothing, not even the colon.
      if (text.size() > 11) {
        if (!preload.empty()) preload += ':';
        preload.append(text, 11, std::string::npos);
      }
      continue;
    }
    namespace settings = ptk_preload_settings;
    // Dropped even when this request sets neither, so a value inherited from sync_trace's own
    // environment does not reach the program.
    if (names(settings::kTraceDirVariable) || names(settings::kScheduleVariable)) continue;
    // The chaos settings are replaced as a group, and only when the request has its own; otherwise
    // those in the environment pass through unchanged.
    if (request.chaos && (names(settings::kSeedVariable) || names(settings::kSpuriousVariable) ||
                          names(settings::kYieldVariable))) {
      continue;
    }
    env.push_back(text);
  }
  if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
  if (!request.trace_directory.empty()) {
    env.push_back(std::string(ptk_preload_settings::kTraceDirVariable) + "=" +
                  request.trace_directory);
  }
  if (!request.schedule.empty()) {
    env.push_back(std::string(ptk_preload_settings::kScheduleVariable) + "=" + request.schedule);
  }
  if (request.chaos) {
    env.push_back(fmt::format("{}={}", ptk_preload_settings::kSeedVariable, request.chaos->seed));
    env.push_back(fmt::format("{}={}", ptk_preload_settings::kSpuriousVariable,
                              request.chaos->spurious_percent));
    env.push_back(
        fmt::format("{}={}", ptk_preload_settings::kYieldVariable, request.chaos->yield_percent));
  }
  return env;
}

namespace {

// The launcher's command for a program run in its box: the program and the trace directory
// shown to it beside the box's own paths (the launcher shows it its preloads), started where
// sync_trace is.
std::vector<std::string> boxed_argv(const RunRequest& request,
                                    const std::vector<std::string>& argv) {
  // Works on a copy, so the request's box stays as it was and can serve further runs.
  ptk_box::BoxRun run = *request.box;
  run.read_only.push_back(request.argv[0]);
  if (!request.trace_directory.empty()) run.writable.push_back(request.trace_directory);
  std::error_code ignored;
  run.directory = std::filesystem::current_path(ignored).string();
  return ptk_box::box_command(request.launcher, run, request.argv[0], argv);
}

// A file of this process's own for a captured stream: nothing else can name or replace it.
int capture_file(const char* name, int& error) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  // Keeps the first failure: if stdout's file failed, a later failure for stderr does not replace
  // its errno.
  if (fd < 0 && error == 0) error = errno;
  return fd;
}

std::string captured(int fd, std::size_t max_bytes) {
  std::string bytes;
  if (fd < 0) return bytes;
  char buffer[65536];
  for (off_t at = 0; bytes.size() < max_bytes;) {
    // Reads at an explicit offset, because the program's descriptor shares this file's position,
    // which stands at the end of what it wrote. The size is cut to what is still allowed: with a
    // limit of 100000, the calls ask for at most 65536 and then 34464 bytes.
    const ssize_t n = pread(fd, buffer, std::min(sizeof buffer, max_bytes - bytes.size()), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return bytes;
}

}  // namespace

std::map<int, int> boxed_processes(pid_t pid) {
  std::map<int, int> inside;
  std::vector<int> todo = {pid};
  std::size_t seen = 0;
  // A box holds its bounded number of processes; the walk stops well past it.
  while (!todo.empty() && seen < 100000) {
    const int host = todo.back();
    todo.pop_back();
    ++seen;
    // A process that has ended meanwhile just fails to open and adds no entry.
    std::ifstream status(fmt::format("/proc/{}/status", host));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("NSpid:", 0) != 0) continue;
      std::istringstream ids(line.substr(6));
      std::vector<int> levels;
      for (int id = 0; ids >> id;) levels.push_back(id);
      // NSpid lists the process's ids from the outer namespace to the innermost. "NSpid: 4321 7"
      // gives inside[7] = 4321; a line with a single id is a process in no deeper namespace and is
      // left out, though its children are still visited.
      if (levels.size() >= 2) inside[levels.back()] = host;
    }
    std::error_code error;
    // The kernel lists children per thread, so each task is read; looking only at the main thread
    // would miss processes started by the others.
    for (const auto& task :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/task", host), error)) {
      std::ifstream children(task.path() / "children");
      for (int child = 0; children >> child;) todo.push_back(child);
    }
  }
  return inside;
}

// A run's start: the stop signals passed on to the program from now (see StopSignals).
void begin_run(RunResult& result) {
  // Blocked before the flag is set and before the fork, so a SIGTERM or SIGHUP that comes while
  // the program is being started stays pending.
  block_forwarded(SIG_BLOCK);
  program_running = 1;
  result.started_at = monotonic_now();
}

// A run's end: what it wrote, when it ran and was captured; its files closed; the stop signals
// no longer passed on.
void end_run(RunResult& result, int out_fd, int err_fd, std::size_t capture_bytes) {
  if (result.started) {
    result.out = captured(out_fd, capture_bytes);
    result.err = captured(err_fd, capture_bytes);
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  // Cleared before unblocking: a SIGTERM still pending is delivered by the unblocking below, and
  // on_stop must then take it as a request to finish, not as one to forward to a program that has
  // ended.
  program_running = 0;
  forward_signal = 0;
  block_forwarded(SIG_UNBLOCK);
}

// ---- A box session ----

namespace {

bool send_request(int socket, const ptk_box_init::RunHeader& header, const std::string& text,
                  const int* fds, int fd_count) {
  // Header and text leave in one sendmsg; on a SOCK_SEQPACKET socket they form a single message.
  // The casts are needed because iovec has no const form, and sendmsg only reads the data.
  iovec parts[2] = {{const_cast<ptk_box_init::RunHeader*>(&header), sizeof header},
                    {const_cast<char*>(text.data()), text.size()}};
  // Room for two descriptors, so fd_count must not exceed 2. The receiver gets duplicates, and the
  // sender's own descriptors remain open for end_run to read and close.
  char control[CMSG_SPACE(2 * sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = text.empty() ? 1 : 2;
  if (fd_count > 0) {
    message.msg_control = control;
    message.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(fd_count) * sizeof(int));
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(fd_count) * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(fd_count) * sizeof(int));
  }
  ssize_t n = 0;
  do {
    n = sendmsg(socket, &message, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof header + text.size());
}

bool send_kill(int socket) {
  ptk_box_init::RunHeader header{
      ptk_box_init::kReportMagic, ptk_box_init::kReportVersion, ptk_box_init::kKill, 0, 0, 0};
  return send_request(socket, header, "", nullptr, 0);
}

// The next report of the session, waiting at most `milliseconds`: 1 read, 0 none yet, -1 the
// session is over.
int next_report(int socket, ptk_box_init::Report& report, int milliseconds) {
  pollfd watched{socket, POLLIN, 0};
  // A timeout and an interrupted or failed poll all count as no report yet, so the caller goes
  // round its loop again.
  if (poll(&watched, 1, milliseconds) <= 0) return 0;
  const ssize_t n = recv(socket, &report, sizeof report, 0);
  if (n < 0 && errno == EINTR) return 0;
  // End of file gives n == 0, which fails the size test, so a closed socket and a malformed report
  // both end the session.
  if (n != static_cast<ssize_t>(sizeof report) || report.magic != ptk_box_init::kReportMagic ||
      report.version != ptk_box_init::kReportVersion) {
    return -1;
  }
  return 1;
}

}  // namespace

BoxSession::BoxSession(const RunRequest& request, const std::string& directory,
                       const std::optional<std::pair<uid_t, gid_t>>& ids)
    : directory_(directory) {
  if (ids && chown(directory.c_str(), ids->first, ids->second) != 0) {
    start_error_ = errno;
    return;
  }
  ptk_box::BoxRun box = *request.box;
  box.read_only.push_back(request.argv[0]);
  box.writable.push_back(directory);
  std::error_code ignored;
  box.directory = std::filesystem::current_path(ignored).string();  // where each run starts
  std::vector<std::string> argv = ptk_box::box_session_command(request.launcher, box);
  // The launcher shows the box the program's preloads (and loads none itself).
  std::vector<std::string> env = ptk_box::launcher_environment(traced_environment(request));
  // Everything that allocates is done before the fork, leaving the child with plain system calls
  // only. The vectors pointed into must stay untouched until then.
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> env_pointers = pointers(env);
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    start_error_ = errno;
    return;
  }
  const pid_t parent = getpid();
  launcher_ = fork();
  if (launcher_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // the launcher ends its box and cleans up
    if (getppid() != parent) _exit(127);
    if (dup2(pair[1], ptk_box::kSessionFd) < 0) _exit(127);  // not close-on-exec
    const int null = open("/dev/null", O_RDWR);
    // Gives the launcher an empty standard input, so that it does not read sync_trace's.
    if (null >= 0) dup2(null, 0);
    execve(request.launcher.c_str(), argv_pointers.data(), env_pointers.data());
    _exit(127);
  }
  // With this copy closed, the launcher's side holds the other end, and its closing shows up here
  // as end of file. That is also how a failed exec is noticed, by a later run and not by this
  // constructor.
  close(pair[1]);
  if (launcher_ < 0) {
    start_error_ = errno;
    close(pair[0]);
    return;
  }
  socket_ = pair[0];
}

BoxSession::~BoxSession() {
  // The socket must close first, since that is what tells the box to end; waiting before it could
  // last forever.
  if (socket_ >= 0) close(socket_);
  if (launcher_ > 0) waitpid(launcher_, nullptr, 0);
}

RunResult BoxSession::run(const RunRequest& request, const StopSignals&) {
  RunResult result;
  std::vector<std::string> argv = request.argv;
  if (!request.program_name.empty()) argv[0] = request.program_name;
  const std::vector<std::string> env = ptk_box::program_environment(traced_environment(request));
  std::error_code ignored;
  const std::string directory = std::filesystem::current_path(ignored).string();
  // A run of NUL-terminated strings: path, arguments, environment, directory. For /bin/echo with
  // arguments echo and hi, one entry A=1 and directory /tmp that is 10 + 5 + 3 + 4 + 5 = 27 bytes,
  // with counts 2 and 1 in the header.
  std::string text = request.argv[0] + '\0';
  for (const std::string& word : argv) text += word + '\0';
  for (const std::string& entry : env) text += entry + '\0';
  text += directory + '\0';
  ptk_box_init::RunHeader header{ptk_box_init::kReportMagic,
                                 ptk_box_init::kReportVersion,
                                 ptk_box_init::kRun,
                                 static_cast<uint32_t>(argv.size()),
                                 static_cast<uint32_t>(env.size()),
                                 static_cast<uint32_t>(text.size())};
  int error = 0;
  const int out_fd = capture_file("stdout", error);
  const int err_fd = capture_file("stderr", error);
  const int fds[2] = {out_fd, err_fd};
  begin_run(result);
  // An oversized request is refused before anything is sent, with the errno exec gives for too
  // long an argument list. A failed capture file skips the sending as well.
  if (error == 0 && (text.size() > ptk_box_init::kMaxRequestBytes ||
                     !send_request(socket_, header, text, fds, 2))) {
    error = text.size() > ptk_box_init::kMaxRequestBytes ? E2BIG : errno;
  }
  bool watched_out = false;
  bool killed = false;
  while (error == 0) {
    ptk_box_init::Report report{};
    const int got = next_report(socket_, report, 20);
    if (got < 0) {
      error = EIO;  // the box is gone
      break;
    }
    if (got > 0 && report.kind == ptk_box_init::kExecFailed) {
      error = report.exec_error;
      break;
    }
    if (got > 0 && report.kind == ptk_box_init::kStarted) result.started = true;
    if (got > 0 && report.kind == ptk_box_init::kEnded) {
      // An end report is enough proof that the program ran, so its output is collected even if no
      // start report was seen.
      result.started = true;
      if (!watched_out) {
        const int status = report.wait_status;
        result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
        result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      }
      break;
    }
    // A stop signal asks the program to end, as one passed on to it would.
    if (!killed && forward_signal != 0) {
      forward_signal = 0;
      killed = send_kill(socket_);
    }
    if (request.watch && !watched_out && result.started) {
      int watch_status = 0;
      if (!request.watch(launcher_, watch_status)) {
        watched_out = true;
        result.status = watch_status;
        if (!killed) killed = send_kill(socket_);
      }
    }
    if (!watched_out && result.started && output_reached(out_fd, request)) {
      watched_out = true;
      result.output_stopped = true;
      result.status = 0;
      if (!killed) killed = send_kill(socket_);
    }
  }
  result.ended_at = monotonic_now();
  // Any error, even one after the program had started, makes the run count as not started, and
  // end_run then leaves the output empty.
  if (error != 0) {
    result.started = false;
    result.start_error = error;
  }
  end_run(result, out_fd, err_fd, request.capture_bytes);
  return result;
}

RunResult run_traced(const RunRequest& request, const StopSignals& signals) {
  if (request.session != nullptr) return request.session->run(request, signals);
  RunResult result;
  std::vector<std::string> argv = request.argv;
  if (!request.program_name.empty()) argv[0] = request.program_name;
  // Used only if the kernel refuses the file. The shell needs the real path, not program_name:
  // {"./run", "a"} becomes sh ./run a. It must be built before boxed_argv replaces argv, and
  // request.argv must not be empty.
  std::vector<std::string> shell_words = {"sh", request.argv[0]};
  shell_words.insert(shell_words.end(), argv.begin() + 1, argv.end());
  std::vector<std::string> env = traced_environment(request);
  if (request.box) {
    argv = boxed_argv(request, argv);
    env = ptk_box::launcher_environment(env);
  }
  // The file to execute is separate from argv[0], which may carry another name for the program to
  // see.
  const std::string& path = request.box ? request.launcher : request.argv[0];
  std::vector<char*> argv_pointers = pointers(argv);
  std::vector<char*> shell_pointers = pointers(shell_words);
  std::vector<char*> env_pointers = pointers(env);

  begin_run(result);
  int error = 0;
  // -1 leaves the program on sync_trace's own streams. A failure sets `error`, and then nothing is
  // spawned.
  const int out_fd = request.capture_bytes > 0 ? capture_file("stdout", error) : -1;
  const int err_fd = request.capture_bytes > 0 ? capture_file("stderr", error) : -1;
  const pid_t pid = error != 0 ? -1
                               : spawn(path.c_str(), argv_pointers.data(), env_pointers.data(),
                                       shell_pointers.data(), signals, out_fd, err_fd,
                                       // A box's launcher ends its box and cleans up on SIGTERM.
                                       request.box ? SIGTERM : SIGKILL, error);
  if (pid < 0) {
    result.start_error = error;
  } else {
    result.started = true;
    wait_for(pid, request, out_fd, result);
    // Taken before end_run, so the time spent reading captured output does not count as part of
    // the run. It stays 0 when the program could not be started.
    result.ended_at = monotonic_now();
  }
  end_run(result, out_fd, err_fd, request.capture_bytes);
  return result;
}

}  // namespace sync_trace
