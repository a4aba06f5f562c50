#include "terminal_report.hpp"

#include <fmt/format.h>

#include "tools/common/race_output_parser.hpp"
#include "tools/common/text.hpp"

namespace race_check {
namespace {

using ptk_tools::terminal_visible;

constexpr const char* kGreen = "\033[32m";
constexpr const char* kRed = "\033[31m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kMagenta = "\033[35m";
constexpr const char* kCyan = "\033[36m";
constexpr const char* kReset = "\033[0m";

// A crash's frames a row shows; the reports that keep everything have them all.
constexpr std::size_t kRowStackFrames = 8;

const char* status_color(Status status) {
  switch (status) {
    case Status::pass:
      return kGreen;
    case Status::fail:
      return kRed;
    case Status::error:
      return kMagenta;
    case Status::timeout:
    case Status::flaky:
      return kYellow;
  }
  return "";
}

std::string paint(const std::string& text, const char* color, bool on) {
  return on ? color + text + kReset : text;
}

std::string diff_line(std::string_view raw, bool color) {
  const std::string line = terminal_visible(raw, true);
  if (!color || line.empty()) return line;
  if (line.rfind("@@", 0) == 0) return paint(line, kCyan, true);
  if (line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0) return line;
  if (line[0] == '-') return paint(line, kRed, true);
  if (line[0] == '+') return paint(line, kGreen, true);
  return line;
}

}  // namespace

std::string terminal_row(const ReportEntry& entry, int repeat, bool color) {
  const FileResult& r = *entry.result;
  const std::string status = fmt::format("{:<8}", status_name(r.status));
  std::string row = paint(status, status_color(r.status), color) + terminal_visible(entry.path);
  std::string detail = terminal_visible(r.reason);
  if (repeat > 1 && r.status != Status::flaky) {
    detail = fmt::format("\u00d7{}", r.runs) + (detail.empty() ? "" : ", " + detail);
  }
  if (r.failing_seed) detail += fmt::format(" (chaos seed {})", *r.failing_seed);
  if (!detail.empty()) row += "  " + detail;
  row += "\n";
  race_output::for_each_line(
      r.diff, [&](std::string_view line) { row += "    " + diff_line(line, color) + "\n"; });
  // A crash's stack, its innermost frames.
  std::size_t frames = 0;
  race_output::for_each_line(r.stack, [&](std::string_view line) {
    if (frames++ < kRowStackFrames) row += "    " + terminal_visible(std::string(line)) + "\n";
  });
  if (frames > kRowStackFrames) {
    row += fmt::format("    ... {} more frames (--json has them)\n", frames - kRowStackFrames);
  }
  return row;
}

std::string terminal_summary(const SuiteReport& report) {
  const Counts c = count(report);
  std::string parts;
  for (Status s : kStatuses) {
    if (c.of(s) == 0) continue;
    parts += fmt::format("{}{} {}", parts.empty() ? "" : ", ", c.of(s), status_name(s));
  }
  std::string text = "\n";
  if (report.interrupted) {
    text += fmt::format("interrupted: {} of {} files checked\n", c.checked, c.checked + c.not_run);
  }
  text += fmt::format("{} file{} in {:.2f} s{}{}\n", c.checked, c.checked == 1 ? "" : "s",
                      report.seconds, parts.empty() ? "" : ": ", parts);
  text += fmt::format("{} passed, {} failed", c.passed, c.failed());
  if (c.skipped > 0) text += fmt::format(", {} skipped", c.skipped);
  if (c.not_run > 0) text += fmt::format(", {} not run", c.not_run);
  return text + "\n";
}

}  // namespace race_check
