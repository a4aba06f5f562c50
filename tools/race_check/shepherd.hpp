// The shepherd: a small process between race_check and each run of the program under test,
// and that run's subreaper (PR_SET_CHILD_SUBREAPER), so that every process the run starts stays
// within reach even when it leaves the run's process group (setsid, setpgid) and its parent
// ends. One shepherd per run ties what a run leaves behind to that run, whatever the number of
// jobs, and race_check's own waits are not disturbed by strangers' children.
//
//   race_check_shepherd PROGRAM ARGV0 ARG...
// runs PROGRAM with ARGV0 ARG... as its argument vector, in a process group of its own, with
// the shepherd's directory, environment and standard streams, and default signal handling.
// Then:
// - When PROGRAM ends, everything still running in its process group or handed to the shepherd
//   is killed (SIGKILL) and counted: the run's leftovers.
// - On SIGTERM, SIGINT or SIGHUP (race_check stops the run: a timeout, the output cap, an
//   interruption), or when race_check itself dies, PROGRAM's process group gets SIGTERM and
//   1.5 s to end (a run under sync_trace writes its trace then), then PROGRAM and everything
//   it started are killed the same way.
// - Last, it writes its report on descriptor kReportFd and exits 0.
// The report is text: "status S\nleftovers N\n" with S the wait status of PROGRAM, or
// "spawn E\n" with E the errno of a failed start.
//
//   race_check_shepherd --serve
// stays up across runs, so that a run costs one process start, not two: descriptor kReportFd
// is then a stream socket to race_check, on which each run is asked for and reported in a
// frame (a 32-bit length in the host's order, then that many bytes):
// - a request: NUL-terminated texts: the working directory ("" for the shepherd's own), the
//   program, the count of its arguments in decimal, the arguments (argv[0] first), the count of
//   its environment's entries, the entries; with it, as SCM_RIGHTS, the run's standard output
//   and standard error (standard input is /dev/null);
// - the report, as above.
// Each run is handled as a one-shot shepherd handles its own, one at a time; a run that is
// stopped (SIGTERM, SIGINT, SIGHUP) ends the shepherd after its report, and so does the socket's
// end (race_check, or the thread that started the shepherd, went away: it also gets SIGTERM).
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
