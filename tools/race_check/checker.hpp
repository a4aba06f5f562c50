// Runs a suite: every race file, `repeat` times each, on `jobs` worker threads, and folds the
// runs of a file into one result.
//
// Guarantees:
// - Results reach the observer in the suite's order, each as soon as it and every file before
//   it are done, whatever the number of jobs; `progress` is called after every run.
// - A file's runs agree when they gave the same status and the same bytes on both streams; the
//   result then has that run's status, else FLAKY, with a tally of the distinct outcomes in the
//   order they first appeared (by run number) and a diff between the first two.
// - With `until_fail`, no run of a file starts after one of its runs failed.
// - Under chaos, run k of every file gets seed `chaos_seed + k`; a failing run's seed is kept.
// - Once `interrupt` is set (and its descriptor readable), no run starts, running children are
//   killed with their process groups, and only files whose runs all ended are reported.
// - Memory: each running child holds at most the output cap; a finished file keeps at most
//   `kReportOutputBytes` of its output, for the reports.
// Locking: one mutex guards the task queue and every file's partial state; the observer is
// called with it held, so its calls never overlap.
#ifndef PTHREAD_KIT_RACE_CHECK_CHECKER_HPP
#define PTHREAD_KIT_RACE_CHECK_CHECKER_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chart.hpp"
#include "suite.hpp"
#include "verdict.hpp"

namespace race_check {

inline constexpr std::size_t kReportOutputBytes = std::size_t{256} << 10;

struct ChaosSettings {
  uint64_t seed = 0;
  std::string library;  // the injector, loaded with LD_PRELOAD
  unsigned spurious_percent = 30;
  unsigned yield_percent = 20;
};

struct CheckSettings {
  std::string race_sim;
  JudgeSettings judge;
  int jobs = 1;
  int repeat = 1;
  bool until_fail = false;
  std::optional<ChaosSettings> chaos;
  const std::atomic<bool>* interrupt = nullptr;  // set (from a signal handler too): stop
  int interrupt_fd = -1;                         // readable once interrupt is set
  bool charts = false;  // draw each file\'s chart from its first run\'s whole output
};

struct Tally {
  int count = 0;
  Status status = Status::pass;
};

struct FileResult {
  Status status = Status::pass;
  std::string reason;
  std::string diff;
  std::optional<char> expected_winner;
  std::optional<char> computed_winner;
  double seconds = 0;  // all its runs together
  int runs = 0;
  std::vector<Tally> tally;      // one entry per distinct outcome
  std::string output;            // the first run's standard output, at most kReportOutputBytes
  std::size_t output_bytes = 0;  // its whole size
  std::string error_output;      // the first run's standard error, likewise capped
  std::optional<uint64_t> failing_seed;
  std::string reproduce;  // a shell command line that runs the first failing (or first) run
  std::optional<ChartData> chart;  // with CheckSettings::charts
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
  virtual void file_done(std::size_t index, FileResult result) = 0;
  virtual void progress(const Progress& progress) = 0;
};

// Runs every file, handing each result to the observer; a file an interruption cut is never
// handed over.
void check_suite(const std::vector<RaceFile>& files, const CheckSettings& settings,
                 Observer& observer);

// A file's tally as a row shows it: "×3 PASS ×2 FAIL".
std::string tally_line(const std::vector<Tally>& tally);

// The shell command line (quoted) that repeats one run by hand.
std::string reproduce_command(const RaceFile& file, const CheckSettings& settings,
                              std::optional<uint64_t> seed);

}  // namespace race_check

#endif
