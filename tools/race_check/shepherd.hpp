// The shepherd: a small process between race_check and the runs of the program under test, and
// their subreaper (PR_SET_CHILD_SUBREAPER), so that every process a run starts stays within
// reach even when it leaves the run's process group (setsid, setpgid) and its parent ends. A
// shepherd runs one run at a time, which ties what a run leaves behind to that run, whatever
// the number of jobs, and race_check's own waits are not disturbed by strangers' children.
//
//   race_check_shepherd --serve
// stays up across runs, so that a run costs one process start: descriptor kReportFd is a
// stream socket to race_check, on which each run is asked for and reported in a frame (a
// 32-bit length in the host's order, then that many bytes):
// - a request: NUL-terminated texts: the working directory ("" for the shepherd's own), the
//   program, the count of its arguments in decimal, the arguments (argv[0] first), the count of
//   its environment's entries, the entries; with it, as SCM_RIGHTS, the run's standard output
//   and standard error (standard input is /dev/null);
// - once the program has started, "run PID\n", with a pidfd of it as SCM_RIGHTS (none when the
//   kernel has no pidfd_open): what race_check stops the run by should the shepherd die without
//   its report;
// - the report: "status S\nleftovers N\n" with S the wait status of the program, or "spawn E\n"
//   with E the errno of a failed start (then no "run" frame comes before it).
// A run's program starts in a process group of its own, with default signal handling. Then:
// - When it ends, everything still running in its process group or handed to the shepherd is
//   killed (SIGKILL) and counted: the run's leftovers.
// - On SIGTERM, SIGINT or SIGHUP (race_check stops the run: a timeout, the output cap, an
//   interruption), or when the thread of race_check that started the shepherd ends, the
//   program's process group gets SIGTERM and 1.5 s to end (a run under sync_trace writes its
//   trace then), then it and everything it started are killed the same way; the shepherd
//   reports and ends.
// The shepherd also ends when the socket does (race_check, or that thread, went away).
#ifndef PTHREAD_KIT_RACE_CHECK_SHEPHERD_HPP
#define PTHREAD_KIT_RACE_CHECK_SHEPHERD_HPP

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace race_check {

inline constexpr const char* kShepherdName = "race_check_shepherd";
inline constexpr const char* kServeFlag = "--serve";
inline constexpr int kReportFd = 3;
inline constexpr uint32_t kMaxFrameBytes = 16u << 20;  // a request at most (ARG_MAX is less)

// Reads exactly `size` bytes of a frame; false at the stream's end or an error first.
inline bool read_exactly(int fd, void* out, std::size_t size) {
  auto* bytes = static_cast<char*>(out);
  while (size > 0) {
    const ssize_t n = read(fd, bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace race_check

#endif
