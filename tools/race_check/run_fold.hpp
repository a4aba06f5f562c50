// Folds the runs of one race file into its result, whatever order they end in (runs of a file
// may run at once under --jobs).
//
// - Runs agree when they have the same status, the same standard error of the program's own
//   (sync_trace's lines after it do not count: Judgement::own_error_digest) and outputs that
//   agree under the comparison in force; agreement is decided on a 64-bit digest (verdict.hpp's
//   output_digest), so a file with many distinct outputs costs a digest and a count for each.
// - A FLAKY result names, for the first counted run of each status but PASS, its reason
//   ("; run 17 TIMEOUT: deadlock: ..."), which holds what the trace showed changed it; when the
//   two first outcomes differ only in standard error, it says so, and its diff is of those.
//   When its first run passed, it keeps the first failing run's number and standard error (at
//   most kReportOutputBytes), for the reports.
// - Only the two distinct outcomes first met by run number keep their run's output and
//   judgement: those make the result and the FLAKY diff.
// - With until_fail, the result counts the runs up to the first failing one by run number, as
//   one job at a time would have run them.
// - Each run costs constant time; finishing costs time linear in the distinct outcomes.
// Not thread-safe: the caller serialises.
#ifndef PTHREAD_KIT_RACE_CHECK_RUN_FOLD_HPP
#define PTHREAD_KIT_RACE_CHECK_RUN_FOLD_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_result.hpp"
#include "verdict.hpp"

namespace race_check {

class RunFold {
 public:
  RunFold(CompareMode mode, bool until_fail, bool full_diff)
      : mode_(mode), until_fail_(until_fail), full_diff_(full_diff) {}

  // Folds in run number `run` (from 0); each run once.
  void add(int run, std::optional<uint64_t> seed, ChildResult result, Judgement judgement);

  // Whether a run has failed (with until_fail, no run should start after that).
  bool failed() const { return first_failing_run_.has_value(); }

  // The folded result: status (FLAKY when the counted runs disagree), reason, diff, winners,
  // runs, tally, distinct outputs, the first run's output (whole: the caller caps it), the first
  // failing run's seed. The chart, reproduce line and seconds are the caller's. Once only: the
  // kept outputs move into the result.
  FileResult finish();

  // The seed to repeat by hand: the first failing run's, else the first run's.
  std::optional<uint64_t> seed_to_repeat() const;
  // The run to repeat by hand (from 0): the first failing one, else the first.
  int run_to_repeat() const;

 private:
  struct Outcome {
    int first_run = 0;
    int count = 0;
    Status status = Status::pass;
  };
  struct KeptRun {
    std::size_t outcome = 0;
    Judgement judgement;
    std::string out;
    std::string err;
    std::optional<uint64_t> seed;
  };
  void keep(std::size_t outcome, int run, const Judgement& judgement, ChildResult& result,
            std::optional<uint64_t> seed);
  std::vector<int> counts() const;  // per outcome, the runs that count
  std::string why_not_passed() const;
  void keep_first_failure(FileResult& result) const;
  struct StatusRun {
    Status status;
    int run;
    std::string reason;
    std::string err;  // kept for a status but PASS
  };
  bool counted_failure(const StatusRun& s) const;  // not PASS, and among the runs counted

  CompareMode mode_;
  bool until_fail_;
  bool full_diff_;
  int runs_ = 0;
  std::vector<Outcome> outcomes_;  // in the order they were first met, not by run number
  std::unordered_map<std::size_t, std::size_t> outcome_of_key_;
  std::vector<KeptRun> kept_;     // the outcomes with the two lowest first runs
  std::vector<int> run_outcome_;  // with until_fail: each run's outcome, by run number
  std::optional<int> first_failing_run_;
  std::optional<uint64_t> failing_seed_;
  std::vector<StatusRun> first_of_status_;  // each status's earliest run, at most one each
};

}  // namespace race_check

#endif
