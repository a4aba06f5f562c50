// Runs a program under the tracer: a private trace directory, the preload, and the program's
// own standard streams (or files, when asked), arguments and environment (apart from LD_PRELOAD,
// PTK_TRACE_DIR, and the chaos injector's and the scheduler's settings).
//
// Signals, for the whole of sync_trace's run (StopSignals, made first): while the program runs,
// SIGINT and SIGQUIT, which a terminal sends the program too, are left to it, and SIGTERM and
// SIGHUP are passed on to it, so that it ends and the trace is still written; once it has
// ended, any of the four is a request to finish: the trace is written, the directory removed,
// and sync_trace ends with 128 + N. SIGPIPE and SIGXFSZ are ignored, so that a closed output or
// a file size limit is an error to report, not a death that leaves the program running and the
// directory behind. The program gets the dispositions and the signal mask sync_trace was
// started with, and dies with sync_trace (a parent-death SIGKILL), so it cannot outlive it.
#ifndef PTHREAD_KIT_SYNC_TRACE_RUNNER_HPP
#define PTHREAD_KIT_SYNC_TRACE_RUNNER_HPP

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "preload_settings.hpp"
#include "tools/box/box_command.hpp"
#include "tools/common/scratch_directory.hpp"

namespace sync_trace {

// A private directory (mkdtemp, under TMPDIR made absolute, else /dev/shm, else /tmp) that is
// removed with everything in it when the object goes.
class TraceDirectory {
 public:
  TraceDirectory();
  // Beneath `base` (a box session's directory, which the box sees).
  explicit TraceDirectory(const std::string& base);
  const std::string& path() const { return directory_.path(); }
  // Writes the control block: at most `cap` events are kept, or with `ring` (slots per thread,
  // a multiple of kRingUnit) each thread's latest. False with errno set.
  bool start(uint64_t cap, uint64_t ring = 0);
  // Tells the tracer which of `program`'s code is the C++ library's (naming.hpp); best effort.
  void note_library_code(const std::string& program,
                         const std::vector<std::pair<uint64_t, uint64_t>>& ranges);

 private:
  ptk_tools::ScratchDirectory directory_;
};

// sync_trace's handling of stop signals, from its making to its end (see above).
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  // The signal that asked sync_trace to finish once the program had ended, or 0.
  int finish_signal() const;
  // The first stop signal that came at all, while a program ran or not, or 0 (--explore stops
  // at it).
  int any_signal() const;
  // In the program's child before exec: the dispositions and mask sync_trace started with
  // (async-signal-safe).
  void restore_in_child() const;

 private:
  static constexpr int kHandled[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGXFSZ};
  struct sigaction original_[6];
  sigset_t original_mask_;
};

// The preload's chaos injector (preload_settings.hpp).
struct ChaosRequest {
  uint64_t seed = 0;
  unsigned spurious_percent = ptk_preload_settings::kDefaultSpuriousPercent;
  unsigned yield_percent = ptk_preload_settings::kDefaultYieldPercent;
};

struct RunRequest {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::string program_name;       // what the program is told its name is (its argv[0]); "" for
                                  // argv[0]
  std::string tracer;             // libptk_trace.so; "" to run the program untraced
  std::string trace_directory;
  std::optional<ChaosRequest> chaos;
  std::string schedule;  // PTK_SCHEDULE for the controlled scheduler, "" for none
  // The program's standard output and error kept, at most this many bytes of each (in
  // RunResult), in files of this process's own that nothing else can name; 0: they are
  // sync_trace's own.
  std::size_t capture_bytes = 0;
  // A box to run the program in: it then runs through `launcher` (tools/box), which shows it,
  // beside what `box` names, the program, the preloads and the trace directory, and starts it in
  // this process's directory. Its processes' ids are then the box's, not this process's.
  std::optional<ptk_box::BoxRun> box;
  std::string launcher;
  // A box session to run it in instead (explored and replayed schedules): the box is made once.
  class BoxSession* session = nullptr;
  // Called every 20 ms while the program runs, with the pid of the process started (the
  // program, or the box's launcher); returns false to stop it, with the status to end with:
  // SIGKILL to the program, SIGTERM to a box's launcher (which then ends the box and cleans up).
  std::function<bool(pid_t, int&)> watch;
  // With a captured output: the program is stopped as the watch stops it once its standard
  // output reaches this many bytes (seen within 20 ms), 0: never.
  std::size_t stop_after_output_bytes = 0;
};

struct RunResult {
  bool started = false;
  int start_error = 0;      // errno when it could not be started
  int status = 0;           // the exit status sync_trace should end with: the program's, 128+N
                            // when a signal ended it, or the watch's
  int signal = 0;           // the signal that ended it, 0 when it exited
  uint64_t started_at = 0;  // CLOCK_MONOTONIC ns just before it was started
  uint64_t ended_at = 0;    // and when it was seen to end
  std::string out;          // what it wrote, when captured
  std::string err;
  bool output_stopped = false;  // stopped at stop_after_output_bytes; `status` is then 0
};

// A box that runs the program once for each run asked of it (a session, tools/box): the
// schedules of --explore and --replay, one box for them all, emptied of the last run's processes
// and files before the next. The box sees the program, its preloads and the session's directory,
// where each run's trace directory is made, writable.
class BoxSession {
 public:
  // Starts the launcher of `request`'s box serving; `directory` is handed to the box's user
  // (`ids`, when this process is root). started() tells whether it could be.
  BoxSession(const RunRequest& request, const std::string& directory,
             const std::optional<std::pair<uid_t, gid_t>>& ids);
  ~BoxSession();  // the box ends with its socket
  BoxSession(const BoxSession&) = delete;
  BoxSession& operator=(const BoxSession&) = delete;
  bool started() const { return socket_ >= 0; }
  int start_error() const { return start_error_; }
  pid_t launcher() const { return launcher_; }
  const std::string& directory() const { return directory_; }
  // One run of `request`, as run_traced makes it; the watch and stop signals end it.
  RunResult run(const RunRequest& request, const StopSignals& signals);

 private:
  std::string directory_;
  int socket_ = -1;
  pid_t launcher_ = -1;
  int start_error_ = 0;
};

// The processes below `pid` (a box's launcher) that live in a deeper pid namespace (the box's):
// each one's id there (the tracer's) -> its id here.
std::map<int, int> boxed_processes(pid_t pid);

// CLOCK_MONOTONIC in ns: the clock the tracer stamps events with.
uint64_t monotonic_now();

// Runs the program; `signals` must be in effect. A program without a #! line that the kernel
// will not execute runs with /bin/sh, as a shell runs it.
RunResult run_traced(const RunRequest& request, const StopSignals& signals);

// The environment the traced program gets: ours, with LD_PRELOAD (the preload, then what was
// there), PTK_TRACE_DIR, and the chaos and schedule settings asked for, set.
std::vector<std::string> traced_environment(const RunRequest& request);

}  // namespace sync_trace

#endif
