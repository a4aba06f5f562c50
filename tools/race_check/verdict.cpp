#include "verdict.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <dtl/dtl.hpp>
#include <sstream>
#include <vector>

namespace race_check {
namespace {

constexpr std::size_t kDiffContext = 3;
// Lines of a changed region past which the diff looks no further: only its start is shown.
constexpr std::size_t kDiffWindow = 4000;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "\\ no newline at end");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The last line that is not empty; outputs may be as large as the cap, so nothing is copied but
// that line.
std::string last_line(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\n') --end;
  const std::size_t at = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
  const std::size_t start = at == std::string::npos ? 0 : at + 1;
  return text.substr(start, end - start);
}

struct WrongWinner {
  char expected;
  char computed;
};

// "Wrong output.\nExpected output was X.\nYou output was Y.\n" at the end of the output.
std::optional<WrongWinner> wrong_winner_in(const std::string& output) {
  const std::string marker = "Wrong output.\nExpected output was ";
  const std::size_t at = output.rfind(marker);
  if (at == std::string::npos) return std::nullopt;
  const std::string rest = output.substr(at + marker.size());
  if (rest.size() < 19 || rest.compare(1, 17, ".\nYou output was ") != 0) return std::nullopt;
  return WrongWinner{rest[0], rest[18]};
}

bool says_correct(const std::string& output) {
  return last_line(output) == "Correct output.";
}

std::string sorted_text(const std::string& text) {
  std::vector<std::string> lines = split_lines(text);
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& line : lines) joined += line + "\n";
  return joined;
}

std::string first_line(const std::string& text, std::size_t limit) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
}

std::string signal_text(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? fmt::format("SIG{} ({})", abbreviation, signal)
                                 : fmt::format("{}", signal);
}

std::string mebibytes(std::size_t bytes) {
  if (bytes % (std::size_t{1} << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
  return fmt::format("{} bytes", bytes);
}

Judgement verdict_of(Status status, std::string reason) {
  Judgement judgement;
  judgement.status = status;
  judgement.reason = std::move(reason);
  return judgement;
}

// The abnormal ends, in the order they are judged; nullopt when the run ended cleanly.
std::optional<Judgement> judge_process(const ChildResult& run, const JudgeSettings& settings) {
  switch (run.end) {
    case ChildEnd::timed_out:
      return verdict_of(Status::timeout,
                        fmt::format("no end within {} s", settings.timeout_seconds));
    case ChildEnd::output_limit:
      return verdict_of(Status::error,
                        "output limit: more than " + mebibytes(settings.max_output_bytes));
    case ChildEnd::interrupted:
      return verdict_of(Status::error, "interrupted");
    case ChildEnd::spawn_failed:
      return verdict_of(Status::error, std::string("cannot start: ") + strerror(run.spawn_error));
    case ChildEnd::signaled:
      return verdict_of(Status::error, "killed by signal " + signal_text(run.signal));
    case ChildEnd::exited:
      break;
  }
  if (run.exit_status != 0) {
    return verdict_of(Status::error, fmt::format("exit status {}", run.exit_status));
  }
  if (!run.err.empty()) {
    return verdict_of(Status::error, "wrote to standard error: " + first_line(run.err, 100));
  }
  return std::nullopt;
}

Judgement refused(const std::string& refusal, const Expectation& expectation) {
  std::string reason = "refused: " + refusal;
  if (!expectation.lint_error.empty()) reason += " (" + expectation.lint_error + ")";
  return verdict_of(Status::error, reason);
}

Judgement against_expected_output(const std::string& out, const Expectation& expectation,
                                  const JudgeSettings& settings) {
  const std::string& expected = *expectation.output;
  const bool sorted = settings.compare == CompareMode::sorted;
  if (sorted ? sorted_text(out) == sorted_text(expected) : out == expected) {
    if (refusal_in(out)) {
      return verdict_of(Status::pass, "refused as " + expectation.output_name + " expects");
    }
    if (wrong_winner_in(out)) {
      return verdict_of(Status::pass, "wrong winner as " + expectation.output_name + " expects");
    }
    return verdict_of(Status::pass, "");
  }
  Judgement judgement = verdict_of(Status::fail, "output differs from " + expectation.output_name);
  const auto refusal = refusal_in(out);
  const auto wrong = wrong_winner_in(out);
  if (refusal && !refusal_in(expected)) {
    judgement = refused(*refusal, expectation);
  } else if (wrong && !wrong_winner_in(expected)) {
    judgement.reason =
        fmt::format("wrong winner: expected {}, computed {}", wrong->expected, wrong->computed);
  }
  const std::size_t limit = settings.full_diff ? 0 : kDiffLines;
  judgement.diff =
      sorted ? unified_diff(sorted_text(expected), sorted_text(out),
                            expectation.output_name + " (sorted)", "output (sorted)", limit)
             : unified_diff(expected, out, expectation.output_name, "output", limit);
  return judgement;
}

Judgement on_verdict_alone(const std::string& out, const Expectation& expectation) {
  if (const auto refusal = refusal_in(out)) return refused(*refusal, expectation);
  if (says_correct(out)) return verdict_of(Status::pass, "");
  if (const auto wrong = wrong_winner_in(out)) {
    return verdict_of(Status::fail, fmt::format("wrong winner: expected {}, computed {}",
                                                wrong->expected, wrong->computed));
  }
  return verdict_of(Status::fail, "no verdict in the output");
}

}  // namespace

const char* status_name(Status status) {
  switch (status) {
    case Status::pass:
      return "PASS";
    case Status::fail:
      return "FAIL";
    case Status::error:
      return "ERROR";
    case Status::timeout:
      return "TIMEOUT";
    case Status::flaky:
      return "FLAKY";
  }
  return "?";
}

std::optional<std::string> refusal_in(const std::string& output) {
  const std::string line = last_line(output);
  if (line == "wrong input file format" || line == "Invalid file format.") return line;
  if (line.rfind("Couldn't open file at ", 0) == 0) return line;
  return std::nullopt;
}

Judgement judge(const ChildResult& run, const Expectation& expectation,
                const JudgeSettings& settings) {
  Judgement judgement;
  if (auto abnormal = judge_process(run, settings)) {
    judgement = std::move(*abnormal);
  } else if (expectation.output && settings.compare != CompareMode::verdict) {
    judgement = against_expected_output(run.out, expectation, settings);
  } else {
    judgement = on_verdict_alone(run.out, expectation);
  }
  if (const auto wrong = wrong_winner_in(run.out)) {
    judgement.expected_winner = wrong->expected;
    judgement.computed_winner = wrong->computed;
  } else if (says_correct(run.out) && expectation.winner) {
    judgement.expected_winner = expectation.winner;
    judgement.computed_winner = expectation.winner;
  } else {
    judgement.expected_winner = expectation.winner;
  }
  return judgement;
}

std::string unified_diff(const std::string& from, const std::string& to,
                         const std::string& from_label, const std::string& to_label,
                         std::size_t max_lines) {
  std::vector<std::string> a = split_lines(from);
  std::vector<std::string> b = split_lines(to);
  // Equal heads and tails need no edit script; a huge changed middle is cut to its start.
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  const std::size_t skip = head > kDiffContext ? head - kDiffContext : 0;
  const auto window = [&](const std::vector<std::string>& lines) {
    const std::size_t end = std::min(lines.size() - (tail > kDiffContext ? tail - kDiffContext : 0),
                                     head + kDiffWindow);
    return std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(skip),
                                    lines.begin() + static_cast<std::ptrdiff_t>(end));
  };
  dtl::Diff<std::string> diff(window(a), window(b));
  diff.compose();
  diff.composeUnifiedHunks();
  std::ostringstream hunks;
  diff.printUnifiedFormat(hunks);
  // Hunk headers count from the window's start; shift them to the files' own line numbers.
  std::istringstream lines(hunks.str());
  std::vector<std::string> out = {"--- " + from_label, "+++ " + to_label};
  for (std::string line; std::getline(lines, line);) {
    long long a_start = 0, a_count = 0, b_start = 0, b_count = 0;
    if (std::sscanf(line.c_str(), "@@ -%lld,%lld +%lld,%lld @@", &a_start, &a_count, &b_start,
                    &b_count) == 4) {
      const auto offset = static_cast<long long>(skip);
      line =
          fmt::format("@@ -{},{} +{},{} @@", a_start + offset, a_count, b_start + offset, b_count);
    }
    out.push_back(line);
  }
  std::string text;
  const std::size_t shown = max_lines == 0 ? out.size() : std::min(out.size(), max_lines);
  for (std::size_t i = 0; i < shown; ++i) text += out[i] + "\n";
  if (shown < out.size()) {
    text += fmt::format("... {} more diff lines (--full-diff shows them)\n", out.size() - shown);
  }
  return text;
}

}  // namespace race_check
