// What a suite's check leaves behind, and every form it is reported in: the terminal rows and
// summary, TAP version 14, JUnit XML, the JSON result (schema 1) and Gradescope's results.json.
//
// A SuiteReport holds everything every report needs, and the JSON result holds the whole
// SuiteReport, so a saved result can be rendered again without running anything.
// Bytes that are not valid UTF-8 (race files may hold any byte) are written as "\xNN" in the
// XML and JSON reports; control characters other than tab and newline likewise.
// Report files are written whole to a temporary file beside the target, then renamed over it.
#ifndef PTHREAD_KIT_RACE_CHECK_REPORT_HPP
#define PTHREAD_KIT_RACE_CHECK_REPORT_HPP

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "checker.hpp"
#include "suite.hpp"

namespace race_check {

struct ReportEntry {
  std::string path;                  // as displayed
  std::string name;                  // NAME
  std::string group;                 // dotted directory names
  std::optional<FileResult> result;  // nullopt: filtered out (skipped) or cut by an interruption
  bool skipped = false;
};

struct SuiteReport {
  std::vector<std::string> command_line;
  std::string race_sim;
  std::string compare;
  int repeat = 1;
  std::optional<uint64_t> chaos_seed;
  double seconds = 0;
  bool interrupted = false;
  std::vector<ReportEntry> entries;
};

struct Counts {
  std::size_t by_status[5] = {};  // indexed by Status
  std::size_t checked = 0;
  std::size_t passed = 0;
  std::size_t skipped = 0;
  std::size_t not_run = 0;  // cut by an interruption
};
Counts count(const SuiteReport& report);

// One row (and its diff, indented) for the terminal, ending in a newline.
std::string terminal_row(const ReportEntry& entry, int repeat, bool color);
// The summary: a blank line, the counts and time, and the closing "N passed, N failed" line.
std::string terminal_summary(const SuiteReport& report);

std::string tap_plan(std::size_t tests);  // "TAP version 14\n1..N\n"
std::string tap_line(std::size_t number, const ReportEntry& entry);

// With chart paths (one per entry), each testcase's system-out names its chart first.
std::string junit_xml(const SuiteReport& report,
                      const std::vector<std::string>* chart_paths = nullptr);
std::string json_result(const SuiteReport& report);
std::string gradescope_json(const SuiteReport& report, double points);

// Parses a saved JSON result; on failure, `error` says why.
std::optional<SuiteReport> parse_json_result(const std::string& text, std::string& error);

// Writes `content` to `path` atomically; "" on success, else why not.
std::string write_atomically(const std::string& path, const std::string& content);

// Replaces bytes that are not valid UTF-8 text with "\xNN".
std::string printable_utf8(const std::string& bytes);

}  // namespace race_check

#endif
