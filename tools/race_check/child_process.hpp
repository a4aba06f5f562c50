// Runs one program as a child process and collects what it writes, for race_check.
//
// Guarantees:
// - No shell: the program is executed as given with posix_spawn, standard input /dev/null,
//   standard output and standard error through pipes (close-on-exec everywhere else, so children
//   started at the same time from other threads never hold each other's pipes).
// - The program runs under a shepherd (shepherd.hpp), in a process group of its own, so a
//   Ctrl-C at the terminal reaches race_check only. Each thread that runs children keeps one
//   serving shepherd for all its runs, one run at a time (a run starts one process, not two);
//   it ends with the thread, or after a run that had to be stopped. Whenever the run ends, normally
//   or not, everything the program started is killed, also what left its process group, and what
//   was still running after the program ended is counted in `leftover_processes`.
// - The run ends at the first of: the program ends; `timeout_seconds` pass; standard output and
//   standard error together exceed `max_output_bytes` (what was read up to the cap is kept);
//   `interrupt_fd` becomes readable; standard output reaches `stop_after_output_bytes` (for a
//   program meant to run until it is stopped; its output is then cut to exactly that many
//   bytes, so that runs agree). The collected output never exceeds the cap. Ending a
//   run takes at most about 2 s more: the shepherd is asked to stop it, then killed.
// Thread-safe: any number of threads may run children at once.
#ifndef PTHREAD_KIT_RACE_CHECK_CHILD_PROCESS_HPP
#define PTHREAD_KIT_RACE_CHECK_CHILD_PROCESS_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace race_check {

// A run's limits where none is given (race_check's --timeout and --max-output).
inline constexpr double kDefaultTimeoutSeconds = 10;
inline constexpr std::size_t kDefaultMaxOutputBytes = std::size_t{64} << 20;

struct ChildRequest {
  std::string shepherd;                // the race_check_shepherd that runs the program
  std::string program;                 // executed as is, no PATH search
  std::vector<std::string> argv;       // argv[0] included
  std::string working_directory;       // empty: race_check's own
  std::vector<std::string> extra_env;  // "NAME=value", replacing inherited entries of that name
  double timeout_seconds = kDefaultTimeoutSeconds;
  std::size_t max_output_bytes = kDefaultMaxOutputBytes;
  int interrupt_fd = -1;                    // -1: none
  std::size_t stop_after_output_bytes = 0;  // 0: never
  // Standard output a pseudo-terminal instead of a pipe (raw: the bytes arrive as written, no
  // newline becomes "\r\n"), for a program whose buffering follows its output's kind.
  bool terminal_output = false;
};

enum class ChildEnd {
  exited,
  signaled,
  timed_out,
  output_limit,
  interrupted,
  spawn_failed,
  stopped,  // stop_after_output_bytes was reached, and the run was stopped
};

struct ChildResult {
  ChildEnd end = ChildEnd::spawn_failed;
  int exit_status = -1;                // valid when end is exited
  int signal = 0;                      // valid when end is signaled
  int spawn_error = 0;                 // errno, valid when end is spawn_failed
  std::size_t leftover_processes = 0;  // still running when the program had ended
  std::string out;
  std::string err;
  double seconds = 0;
  // The crash record the program wrote when a fatal signal ended it (crash_record.hpp), which
  // the caller reads after the run; "" for none.
  std::string crash_record;
};

ChildResult run_child(const ChildRequest& request);

}  // namespace race_check

#endif
