/*
 * Reads sync_trace's printed output back into its parts by matching how lines begin. The finding
 * functions share one test for a known kind followed by a colon and a space, and return the first
 * match or an empty string. split_findings works from the end of the text, hang_report_lines and
 * schedule_outcome from its start; strategy_error checks an option's value instead.
 */
#include "report_format.hpp"

namespace sync_trace {

namespace {

// Whether a line is a finding of one of `kinds` ("KIND: ...").
template <std::size_t N>
bool is_finding_of(std::string_view line, const std::array<std::string_view, N>& kinds) {
  for (const std::string_view kind : kinds) {
    // The size test guarantees two characters after the kind, and comparing them keeps a longer
    // word from matching: "deadlocked: x" is no "deadlock" finding.
    if (line.size() > kind.size() + 1 && line.substr(0, kind.size()) == kind &&
        line.substr(kind.size(), 2) == ": ") {
      return true;
    }
  }
  return false;
}

template <std::size_t N>
std::string first_of(const std::vector<std::string>& lines,
                     const std::array<std::string_view, N>& kinds) {
  for (const std::string& line : lines) {
    if (is_finding_of(line, kinds)) return line;
  }
  return "";
}

}  // namespace

std::string first_finding(const std::vector<std::string>& lines) {
  return first_of(lines, kFindingKinds);
}

std::vector<std::string> hang_report_lines(std::string_view text) {
  std::vector<std::string> lines;
  if (text.substr(0, kHangLine.size()) != kHangLine) return lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // A last line without a newline ends the loop here; a text that ends in a newline yields no
    // extra empty line, while blank lines inside it are kept.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Walks back line by line until one is not a finding. For "out\ndeadlock: x\n" the end is 16, stop
// is 15 and the newline found at 3 gives from = 4, so "deadlock: x" is taken; "out" then stops the
// walk and the program keeps "out\n".
SplitError split_findings(std::string_view err) {
  SplitError split;
  std::size_t end = err.size();
  std::vector<std::string> reversed;
  while (end > 0) {
    // The line before `end` (which sits just past a newline, or at the end of the text).
    const std::size_t stop = err[end - 1] == '\n' ? end - 1 : end;
    const std::size_t start = err.rfind('\n', stop == 0 ? 0 : stop - 1);
    const std::size_t from = start == std::string_view::npos || stop == 0 ? 0 : start + 1;
    const std::string_view line = err.substr(from, stop - from);
    if (!is_finding_of(line, kFindingKinds)) break;
    reversed.emplace_back(line);
    end = from;
  }
  split.program = std::string(err.substr(0, end));
  // The lines were gathered last to first, so reversing them restores the printed order.
  split.findings.assign(reversed.rbegin(), reversed.rend());
  return split;
}

std::string result_finding(const std::vector<std::string>& findings) {
  return first_of(findings, kResultFindingKinds);
}

std::string injected_wake_finding(const std::vector<std::string>& findings) {
  for (const std::string& line : findings) {
    if (line.find("went on after an injected wake-up") != std::string::npos) return line;
  }
  return "";
}

std::string schedule_outcome(std::string_view err) {
  std::size_t at = 0;
  while (at < err.size()) {
    // Without a final newline find gives npos, and min turns that into the end of the text.
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string_view line = err.substr(at, end - at);
    if (line.substr(0, kToolPrefix.size()) == kToolPrefix) {
      const std::string_view said = line.substr(kToolPrefix.size());
      for (const std::string_view start : {kScheduleFailed, kReplayFails, kReplayDiverged}) {
        if (said.substr(0, start.size()) == start) return std::string(said);
      }
    }
    at = end + 1;
  }
  return "";
}

std::string strategy_error(std::string_view text) {
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  if (name == "random" && colon == std::string_view::npos) return "";
  if (name != "pct" && name != "dfs") return "the strategies are random, pct[:D] and dfs[:B]";
  if (colon == std::string_view::npos) return "";
  const std::string_view value = text.substr(colon + 1);
  const unsigned low = name == "pct" ? 1 : 0;
  const unsigned high = name == "pct" ? 16 : 1000;
  unsigned number = 0;
  // The length limit also rejects values long enough to wrap `number`, since `ok` stays false once
  // cleared. "pct:16" gives 1 * 10 + 6 = 16 and passes, "pct:0" is below the low bound, "dfs:0"
  // passes, and "pct:" fails for having no digits.
  bool ok = !value.empty() && value.size() <= 4;
  for (const char c : value) {
    ok = ok && c >= '0' && c <= '9';
    number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (ok && number >= low && number <= high) return "";
  return name == "pct" ? "pct:D takes a depth D from 1 to 16"
                       : "dfs:B takes a bound B from 0 to 1000";
}

}  // namespace sync_trace
