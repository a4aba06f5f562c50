// Runs one program as a child process and collects what it writes, for race_check.
//
// Guarantees:
// - No shell: the program is executed as given with posix_spawn, standard input /dev/null,
//   standard output and standard error through pipes (close-on-exec everywhere else, so children
//   started at the same time from other threads never hold each other's pipes).
// - The child leads a process group of its own. Whenever the run ends, normally or not, that
//   whole group is sent SIGKILL before the child is reaped, so nothing it started is left behind
//   and a Ctrl-C at the terminal reaches race_check only.
// - The run ends at the first of: the child ends; `timeout_seconds` pass; standard output and
//   standard error together exceed `max_output_bytes` (what was read up to the cap is kept);
//   `interrupt_fd` becomes readable. The collected output never exceeds the cap.
// Thread-safe: any number of threads may run children at once.
#ifndef PTHREAD_KIT_RACE_CHECK_CHILD_PROCESS_HPP
#define PTHREAD_KIT_RACE_CHECK_CHILD_PROCESS_HPP

#include <cstddef>
#include <string>
#include <vector>

namespace race_check {

struct ChildRequest {
  std::string program;                 // executed as is, no PATH search
  std::vector<std::string> argv;       // argv[0] included
  std::string working_directory;       // empty: race_check's own
  std::vector<std::string> extra_env;  // "NAME=value", replacing inherited entries of that name
  double timeout_seconds = 10;
  std::size_t max_output_bytes = std::size_t{64} << 20;
  int interrupt_fd = -1;  // -1: none
};

enum class ChildEnd { exited, signaled, timed_out, output_limit, interrupted, spawn_failed };

struct ChildResult {
  ChildEnd end = ChildEnd::spawn_failed;
  int exit_status = -1;  // valid when end is exited
  int signal = 0;        // valid when end is signaled
  int spawn_error = 0;   // errno, valid when end is spawn_failed
  std::string out;
  std::string err;
  double seconds = 0;
};

ChildResult run_child(const ChildRequest& request);

// Why a program cannot be run, or "" when it is an executable regular file.
std::string cannot_execute(const std::string& program);

}  // namespace race_check

#endif
