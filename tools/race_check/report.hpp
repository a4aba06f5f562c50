// What a suite's check leaves behind: everything every report needs (the terminal rows and
// summary, TAP, JUnit, the JSON result, Gradescope's results.json, the charts and the HTML
// page), each written by a unit of its own. The JSON result holds the whole SuiteReport, so a
// saved result renders every report again without running anything, and exits as the run did.
#ifndef PTHREAD_KIT_RACE_CHECK_REPORT_HPP
#define PTHREAD_KIT_RACE_CHECK_REPORT_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker.hpp"
#include "status.hpp"

namespace race_check {

struct ReportEntry {
  std::string path;                  // as displayed
  std::string name;                  // NAME
  std::string group;                 // dotted directory names
  std::optional<FileResult> result;  // nullopt: filtered out (skipped), or not run because the
                                     // suite stopped first
  bool skipped = false;
  bool operator==(const ReportEntry&) const = default;
};

struct SuiteReport {
  std::vector<std::string> command_line;
  std::string race_sim;  // as named (or the default), for people; runs used its resolved path
  std::string compare;
  int repeat = 1;
  std::optional<uint64_t> chaos_seed;
  double seconds = 0;
  bool interrupted = false;  // stopped before every file was checked
  int exit_status = 0;       // what the run exited with, the reports aside
  std::vector<ReportEntry> entries;
  bool operator==(const SuiteReport&) const = default;
};

struct Counts {
  std::size_t by_status[kStatuses.size()] = {};  // indexed by Status
  std::size_t checked = 0;
  std::size_t passed = 0;
  std::size_t skipped = 0;
  std::size_t not_run = 0;  // the suite stopped first
  std::size_t failed() const { return checked - passed; }
  std::size_t of(Status status) const { return by_status[static_cast<std::size_t>(status)]; }
};
Counts count(const SuiteReport& report);

// The status a check exits with from its counts: 0 when every file that was to be checked
// passed, else 1 (a stop by a signal or a lost output is the caller's to say).
int exit_status_of(const Counts& counts);

}  // namespace race_check

#endif
