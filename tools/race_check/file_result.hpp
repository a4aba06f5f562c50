// What race_check concludes of one race file, folded from its runs (run_fold.hpp), and what the
// reports show of it (report.hpp): its status and reason, its diff, its runs by status, the
// first run's output and standard error (capped), and where its traces and schedule are.
#ifndef PTHREAD_KIT_RACE_CHECK_FILE_RESULT_HPP
#define PTHREAD_KIT_RACE_CHECK_FILE_RESULT_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chart.hpp"
#include "status.hpp"

namespace race_check {

// The most of a run's standard output and standard error a result keeps, for the reports.
inline constexpr std::size_t kReportOutputBytes = std::size_t{256} << 10;

struct Tally {
  int count = 0;
  Status status = Status::pass;
  bool operator==(const Tally&) const = default;
};

struct FileResult {
  Status status = Status::pass;
  std::string reason;
  std::string diff;
  std::string stack;  // a crash's stack, one frame a line, innermost first (crash_record.hpp)
  std::optional<char> expected_winner;
  std::optional<char> computed_winner;
  double seconds = 0;  // all its runs together
  int runs = 0;
  std::vector<Tally> tally;      // runs by status, in kStatuses order
  int distinct_outputs = 1;      // distinct outcomes among the runs
  std::string output;            // the first run's standard output, at most kReportOutputBytes
  std::size_t output_bytes = 0;  // its whole size
  std::string error_output;      // the first run's standard error, likewise capped
  // FLAKY, when the first run passed: the first failing run (from 1) and its standard error,
  // likewise capped (a hang report, say), which the first run's does not show.
  std::optional<int> failing_run;
  std::string failing_error_output;
  std::optional<uint64_t> failing_seed;
  std::string reproduce;  // a shell command line that runs the first failing (or first) run
  std::optional<ChartData> chart;  // with CheckSettings::charts
  std::string trace_page;          // with CheckSettings::trace: the first run's swimlane page
  std::string failing_trace_page;  // and the first failing run's, when a later run failed
  std::string schedule;            // under explore: the failing schedule kept, as a path
  bool operator==(const FileResult&) const = default;
};

// How a PASS's reason begins when it is a warning (race_check --findings warn), which every
// report shows; a pass's other reasons (a refusal its NAME.out expects, say) only some do.
inline constexpr std::string_view kWarningPrefix = "warning: ";
inline bool is_warning(const FileResult& r) {
  return r.status == Status::pass &&
         r.reason.compare(0, kWarningPrefix.size(), kWarningPrefix) == 0;
}

// A file's tally as a row shows it: "×3 PASS ×2 FAIL".
std::string tally_line(const std::vector<Tally>& tally);

}  // namespace race_check

#endif
