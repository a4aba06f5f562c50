// Runs a suite: every race file, `repeat` times each, on `jobs` worker threads, and folds the
// runs of a file into one result.
//
// Guarantees:
// - Results reach the observer in the suite's order, each as soon as it and every file before
//   it are done, whatever the number of jobs; `progress` is called after every run. When the
//   suite stops early, every file that was finished by then still reaches the observer, in
//   order; only files with a run cut short are never handed over.
// - A file's runs are folded as run_fold.hpp says: they agree when they gave the same status,
//   the same standard error of the program's own and outputs that agree under the comparison in
//   force, decided on a
//   64-bit digest of each run (two runs that differ are taken for the same only on a digest
//   collision); else the file is FLAKY, with a tally by status, the number of distinct outputs
//   and a diff between the first two.
// - With `until_fail`, no run of a file starts after one of its runs failed, and the result
//   counts the runs up to the first failing one by run number, as one job at a time would have,
//   even when later runs were already under way.
// - Under chaos, run k of every file gets seed `chaos_seed + k`; the first failing run's seed is
//   kept.
// - A race file that is not a regular file, is over the size bound, or whose NAME.out cannot be
//   read is an ERROR with the reason, without a run.
// - A suite that moved: where NAME.out's first line records another path than the one the file
//   is run as (a relative one that does not climb with ".."), the file is run under that path,
//   from a private directory holding a copy of it there, and its row says so. An absolute or
//   climbing path is run as usual, and the comparison shows the difference.
// - The suite stops early when `interrupt` is set (with its descriptor readable), when the
//   observer says its output failed, or when the program under test cannot be executed at all
//   (no such file, not executable, no interpreter): no run starts after that, and running
//   children are stopped with everything they started.
// - Memory: each running child holds at most the output cap; a finished file keeps at most
//   `kReportOutputBytes` of its output, for the reports; a file's repeats keep the outputs of two
//   runs, and a digest and a count per distinct outcome.
// - Each run is a child under its own shepherd (child_process.hpp), so what a run leaves running
//   is killed and counted in that file's result.
// - With `trace`, each run runs under sync_trace, which ends as the program did (its exit status
//   or its signal) and prints nothing of its own unless a trace cannot be written; the traces
//   kept are as TraceSettings says.
// - What each file is held to is loaded once, before its first run (expectations.hpp); how each
//   run is made, and the line that repeats it, is the run plan's (run_plan.hpp).
// Locking: one mutex guards the task queue and every file's partial state; the observer is
// called with it held, so its calls never overlap.
#ifndef PTHREAD_KIT_RACE_CHECK_CHECKER_HPP
#define PTHREAD_KIT_RACE_CHECK_CHECKER_HPP

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chart.hpp"
#include "file_result.hpp"
#include "suite.hpp"
#include "tools/box/box_command.hpp"
#include "tools/race_lint/lint.hpp"
#include "tools/sync_trace/preload_settings.hpp"
#include "verdict.hpp"

namespace race_check {

struct ChaosSettings {
  uint64_t seed = 0;
  std::string library;  // the injector, loaded with LD_PRELOAD
  unsigned spurious_percent = ptk_preload_settings::kDefaultSpuriousPercent;
  unsigned yield_percent = ptk_preload_settings::kDefaultYieldPercent;
};

// Each run under sync_trace: run 1 of a file writes BASE.trace.json and its swimlane page
// BASE.html; with repeats, the first failing run's (by run number) is kept as
// BASE.failing.trace.json and BASE.failing.html, and every other run's trace is removed.
struct TraceSettings {
  std::string sync_trace;          // the tool, resolved
  std::vector<std::string> bases;  // per file, in the suite's order: DIR/NAME, absolute; empty
                                   // for runs that are not kept (--diagnose alone)
  bool diagnose = false;           // with --hang at half the timeout: a hang ends the run early
                                   // with its report (JudgeSettings::diagnose)
};

// --bless writes NAME.out for the files that have none, --bless-all for every file: from the
// program's output, run as race_check runs it, but only for a run that is a PASS when held to
// the file's truth (verdict.hpp): one that did not end, failed, wrote to standard error or
// concluded otherwise is a row with its reason, and its NAME.out is left as it was.
enum class Bless { none, missing, all };

// Each file's run is one of sync_trace under its controlled scheduler: --explore of `runs`
// schedules (run k with seed `seed + k`), held to NAME.out (or, without one, to the first
// schedule's output), or (runs 0) a --replay of `replay`. A failing schedule is kept as
// `schedules`/NAME.schedule, the directory made only then; the row names it and how to replay
// it. sync_trace prints the output of the schedule kept (or of the first, when none fails), so
// the row is judged as a plain run's, except that a failing schedule is a FAIL with
// sync_trace's reason.
struct ScheduleSettings {
  std::string sync_trace;  // the tool, resolved
  std::string race_lint;   // under --compare permitted: the judge of each schedule's output
  uint32_t runs = 0;
  std::string strategy = "random";
  uint64_t seed = 1;
  std::string schedules;  // absolute
  std::string replay;     // absolute, with runs 0
  bool minimize = true;   // shrink a failing schedule (sync_trace's default)
};

// The library race_check preloads into each run (run_preload.cpp), beside it: it records where a
// fatal signal struck, and makes standard output line-buffered for races that end by this unit
// or never (a write per line costs a long race's output too much).
inline constexpr const char* kRunPreloadName = "libptk_run.so";
inline constexpr int64_t kLineBufferedUnits = 2000;
// A sanitizer build's programs carry their sanitizer's runtime, which must come first among
// their libraries: such a build preloads nothing into its runs.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kPreloadsIntoRuns = false;
#else
inline constexpr bool kPreloadsIntoRuns = true;
#endif

// Every run in a box (--box): race_sim through the launcher, or sync_trace told the box, and
// shown only the race file it runs, the program and its preloads.
struct BoxSettings {
  std::string spec;                            // the box's spec file, absolute
  std::string launcher;                        // ptk_box
  std::optional<std::pair<uid_t, gid_t>> ids;  // the box's own user, when race_check is root
};

struct CheckSettings {
  std::string race_sim;  // resolved: absolute, or as found on PATH
  // What a replay command repeats of the command line: --race-sim and --compare as given.
  std::vector<std::string> replay_options;
  std::string shepherd;
  // kRunPreloadName's path, preloaded into every run ahead of any other preload, so that a crash
  // says where and what a short run printed before a timeout or a crash is kept; "" for none
  // (not there, or the program would not take it).
  std::string run_preload;
  JudgeSettings judge;
  int jobs = 1;
  int repeat = 1;
  bool until_fail = false;
  std::optional<ChaosSettings> chaos;
  const std::atomic<bool>* interrupt = nullptr;  // set (from a signal handler too): stop
  int interrupt_fd = -1;                         // readable once interrupt is set
  std::function<void()> stop;                    // sets interrupt and makes interrupt_fd readable
  bool charts = false;  // draw each file's chart from its first run's whole output
  std::optional<TraceSettings> trace;
  std::optional<ScheduleSettings> explore;
  Bless bless = Bless::none;
  // Every run in a box (--box): race_sim through the launcher, or sync_trace told the box,
  // shown only the race file it runs, the program and its preloads.
  std::optional<ptk_box::BoxUse> box;
};

struct Progress {
  std::size_t done = 0;
  std::size_t total = 0;
  std::size_t running = 0;
  std::size_t not_passed = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  // False when the observer can no longer report (its output failed): the suite stops.
  virtual bool file_done(std::size_t index, FileResult result) = 0;
  virtual void progress(const Progress& progress) = 0;
};

struct CheckEnd {
  bool stopped = false;  // interrupted, or stopped for a failed output or a program that
                         // cannot run
  int cannot_run = 0;    // the errno with which the program under test could not be executed
};

// Runs every file, handing each result to the observer.
CheckEnd check_suite(const std::vector<RaceFile>& files, const CheckSettings& settings,
                     Observer& observer);

}  // namespace race_check

#endif
