// How one run of a race file is made, and the shell line that repeats it by hand: one unit, so
// that the line is made from the very request that made the run.
// - The program: race_sim; or sync_trace around it (--trace, --diagnose), which ends as race_sim
//   would and keeps its trace where asked; or sync_trace's scheduler (--explore, --replay),
//   whose failing schedule is staged here until it is kept.
// - Its directory: where the file runs from, or the stage of a moved suite.
// - Its environment: libptk_run.so first (a crash record per run in a private directory, line
//   buffering for races of at most kLineBufferedUnits units or none), then the chaos injector
//   or the preloads race_check was given.
// - Its box, under --box: race_sim through the launcher, shown the race file, itself and its
//   preloads, writing only its crash record; or sync_trace told the box and the race file.
// - Its limits: the file's (JudgeSettings), each schedule a plain run's time under explore, and
//   a stop after kEndlessUnits units for a race that never ends, held to what the file says.
// The stages are private directories that live as long as the plan. Thread-safe once made: every
// member is const.
#ifndef PTHREAD_KIT_RACE_CHECK_RUN_PLAN_HPP
#define PTHREAD_KIT_RACE_CHECK_RUN_PLAN_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker.hpp"
#include "child_process.hpp"
#include "tools/common/scratch_directory.hpp"
#include "verdict.hpp"

namespace race_check {

// Where run `run` of a file writes its trace and page under --trace: the first run straight to
// BASE, any other to a hidden name beside it, until it is kept (as the failing one) or removed.
struct TracePaths {
  std::string json;
  std::string page;
};
TracePaths trace_paths(const std::string& base, int run);
TracePaths failing_trace_paths(const std::string& base);
void remove_trace(const TracePaths& paths);

// A run staged under the path its NAME.out records: the race file, and that relative path.
struct Staging {
  std::string race_file;
  std::string recorded_path;
};

// The shell command line (quoted) that repeats a run by hand, made from the request that made
// the run: its program and arguments (under sync_trace, say), in its directory, with the
// environment it gave the program but for race_check's own helper (`run_preload`, with its
// settings). A staged run first makes its stage: a new temporary directory holding a copy of
// the race file at its recorded path.
std::string reproduce_command(const ChildRequest& request, const std::string& run_preload,
                              const std::optional<Staging>& staging);

// `request` (a program run directly) made to run in the box of `settings`, which shows it the
// program, its preloads (its LD_PRELOAD, after those the caller was given for programs in
// boxes: tools/box/box_command.hpp) and `read_only`, and lets it write `writable`.
ChildRequest in_box(ChildRequest request, const ptk_box::BoxUse& settings,
                    std::vector<std::string> read_only, std::vector<std::string> writable = {});

class RunPlan {
 public:
  RunPlan(const std::vector<RaceFile>& files, const CheckSettings& settings);

  // The limits a file's runs are judged by: the settings', the file's own limits, and, for a
  // file being blessed, held to what the file says.
  JudgeSettings limits(const Expectation& expectation) const;

  // Run `run` of file `index` (its seed under chaos).
  ChildRequest request(std::size_t index, const Expectation& expectation, int run,
                       std::optional<uint64_t> seed) const;
  // The same, as it is run: in its box, under --box.
  ChildRequest boxed_request(std::size_t index, const Expectation& expectation, int run,
                             std::optional<uint64_t> seed) const;

  // The line that repeats it (under explore, the program alone: a failing schedule has a replay
  // of its own).
  std::string reproduce(std::size_t index, const Expectation& expectation, int run,
                        std::optional<uint64_t> seed) const;

  // Where the run writes its crash record ("" when runs record none).
  std::string crash_record_path(std::size_t index, int run) const;

  // Where sync_trace writes file `index`'s failing schedule before it is kept ("" unless runs
  // explore schedules).
  std::string staged_schedule(std::size_t index) const;
  // Where sync_trace writes the outcome of file `index`'s schedules (--result), under --box, so
  // that a run the scheduler did not control is not passed ("" otherwise).
  std::string staged_result(std::size_t index) const;

 private:
  std::vector<std::string> traced_argv(std::size_t index, int run, const std::string& run_path,
                                       const JudgeSettings& limits) const;
  std::vector<std::string> explore_argv(std::size_t index, const Expectation& expectation,
                                        const std::string& run_path) const;
  std::string expected_output_argument(std::size_t index, const Expectation& expectation) const;

  const std::vector<RaceFile>& files_;
  const CheckSettings& settings_;
  std::optional<ptk_tools::ScratchDirectory> schedule_stage_;
  std::optional<ptk_tools::ScratchDirectory> crash_stage_;
};

}  // namespace race_check

#endif
