#include "verdict.hpp"

#include <fmt/format.h>
#include <string.h>

#include <algorithm>
#include <dtl/dtl.hpp>
#include <functional>
#include <ostream>
#include <sstream>
#include <vector>

#include "3_race/race_output.hpp"
#include "crash_record.hpp"
#include "tools/common/fatal_signals.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"
#include "tools/race_lint/permitted.hpp"
#include "tools/sync_trace/report_format.hpp"

namespace race_check {
namespace {

using race_output::Ending;

constexpr std::size_t kDiffContext = 3;
// Lines of a changed region past which a cut diff looks no further: only its start is shown.
constexpr std::size_t kDiffWindow = 4000;

// One line of an output, as a view into it; the last line may lack its newline.
struct Line {
  std::string_view text;
  bool no_newline = false;
  bool operator==(const Line&) const = default;
  bool operator<(const Line& other) const {
    return text != other.text ? text < other.text : no_newline < other.no_newline;
  }
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  out << line.text;
  if (line.no_newline) out << "\\ no newline at end";
  return out;
}

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  race_output::for_each_line(text, [&](std::string_view line) { lines.push_back({line, false}); });
  if (!text.empty() && text.back() != '\n') lines.back().no_newline = true;
  return lines;
}

// A line of a text as byte offsets: [begin, end), the newline after it unless `no_newline`.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool no_newline = false;
  std::size_t next() const { return no_newline ? end : end + 1; }
};

Span line_at(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? Span{at, text.size(), true} : Span{at, end, false};
}

// The line that ends just before `end` (> 0).
Span line_before(std::string_view text, std::size_t end) {
  const bool no_newline = text[end - 1] != '\n';
  const std::size_t stop = no_newline ? end : end - 1;
  const std::size_t newline = stop == 0 ? std::string_view::npos : text.rfind('\n', stop - 1);
  return {newline == std::string_view::npos ? 0 : newline + 1, stop, no_newline};
}

bool same_line(std::string_view a, const Span& x, std::string_view b, const Span& y) {
  return x.no_newline == y.no_newline &&
         a.substr(x.begin, x.end - x.begin) == b.substr(y.begin, y.end - y.begin);
}

std::vector<Line> sorted_lines(std::string_view text) {
  std::vector<Line> lines = lines_of(text);
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string diff_of_lines(const std::vector<Line>& from, const std::vector<Line>& to,
                          const std::string& from_label, const std::string& to_label,
                          std::size_t max_lines);

std::string first_line(const std::string& text, std::size_t limit) {
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > limit) line = line.substr(0, limit) + "...";
  return line;
}

Judgement verdict_of(Status status, std::string reason) {
  Judgement judgement;
  judgement.status = status;
  judgement.reason = std::move(reason);
  return judgement;
}

// How far a stopped run got, from what it printed, and how fast: "" when it got through no unit.
std::string progress_of(std::string_view output, const Expectation& expectation, double seconds) {
  const int64_t units = race_output::units_done(output);
  if (units <= 0 || seconds <= 0) return "";
  const double rate = static_cast<double>(units) / seconds;
  std::string text = fmt::format("still running at unit {}", units);
  if (expectation.last_unit) text += fmt::format(" of {}", *expectation.last_unit);
  // Three significant digits, never in exponent form.
  text += rate >= 100 ? fmt::format(" (\u2248 {:.0f} units/s", rate)
                      : fmt::format(" (\u2248 {:.3g} units/s", rate);
  if (expectation.last_unit && *expectation.last_unit >= units) {
    const double need = static_cast<double>(*expectation.last_unit + 1) / rate;
    text += "; it would need about " + ptk_tools::seconds_text(need);
  }
  return text + ")";
}

std::string timeout_reason(std::string_view output, const Expectation& expectation,
                           const JudgeSettings& settings) {
  std::string reason = "no end within " + ptk_tools::seconds_text(settings.timeout_seconds);
  const std::string progress = progress_of(output, expectation, settings.timeout_seconds);
  if (expectation.never_ends && !held_to_model(expectation, settings.compare)) {
    return reason + ": never ends: proven (race_lint says why)";
  }
  if (expectation.never_ends) {
    reason += fmt::format(": the race never ends (proven), and a run is stopped after {} units",
                          kEndlessUnits);
    return progress.empty() ? reason : reason + "; " + progress;
  }
  // A run that got through units is slow, not hung: its progress says so, not --diagnose.
  if (!progress.empty()) return reason + ": " + progress;
  if (expectation.last_unit)
    reason += fmt::format(": should end at unit {}", *expectation.last_unit);
  return settings.diagnose ? reason : reason + " (--diagnose says why it hangs)";
}

// A run a signal ended: where it struck, from the program's crash record.
Judgement crashed(const ChildResult& run, const JudgeSettings& settings) {
  Judgement judgement =
      verdict_of(Status::error, "killed by signal " + ptk_tools::signal_text(run.signal));
  const std::optional<CrashRecord> record = parse_crash_record(run.crash_record);
  if (record && record->signal == run.signal) {
    if (record->sender != 0 && record->sender != record->pid) {
      judgement.reason += fmt::format(", sent by process {}", record->sender);
      return judgement;
    }
    const CrashPlace place = crash_place(*record);
    if (!place.where.empty()) judgement.reason += " at " + place.where;
    judgement.stack = place.stack;
    return judgement;
  }
  // Only faults and aborts are recorded: of another signal the sender is not known.
  if (!ptk_fault::is_fatal_signal(run.signal)) return judgement;
  if (settings.crash_records) {
    judgement.reason +=
        " (it left no crash record: it handles the signal itself, or the record "
        "could not be written)";
  } else {
    judgement.reason += " (no place: nothing can be preloaded into the program to record it)";
  }
  return judgement;
}

// The abnormal ends, in the order they are judged; nullopt when the run ended cleanly.
std::optional<Judgement> judge_process(const ChildResult& run, const Expectation& expectation,
                                       const JudgeSettings& settings) {
  switch (run.end) {
    case ChildEnd::timed_out:
      return verdict_of(Status::timeout, timeout_reason(run.out, expectation, settings));
    case ChildEnd::output_limit:
      return verdict_of(Status::error, "output limit: more than " +
                                           ptk_tools::size_text(settings.max_output_bytes));
    case ChildEnd::interrupted:
      return verdict_of(Status::error, "interrupted");
    case ChildEnd::spawn_failed:
      return verdict_of(Status::error, std::string("cannot start: ") + strerror(run.spawn_error));
    case ChildEnd::signaled:
      return crashed(run, settings);
    case ChildEnd::exited:
    case ChildEnd::stopped:
      break;
  }
  const bool exited = run.end == ChildEnd::exited;
  if (exited && settings.diagnose && run.exit_status == sync_trace::kHangStatus) {
    const std::vector<std::string> report = sync_trace::hang_report_lines(run.err);
    if (!report.empty()) {
      const std::string finding = sync_trace::first_finding(report);
      return verdict_of(Status::timeout, finding.empty() ? report.front() : finding);
    }
  }
  if (exited && run.exit_status != 0) {
    return verdict_of(Status::error, fmt::format("exit status {}", run.exit_status));
  }
  if (!run.err.empty()) {
    return verdict_of(Status::error, "wrote to standard error: " + first_line(run.err, 100));
  }
  if (run.leftover_processes > 0) {
    return verdict_of(Status::error,
                      fmt::format("left processes running: {} still ran after it ended, and "
                                  "were killed",
                                  run.leftover_processes));
  }
  return std::nullopt;
}

Judgement refused(const std::string& refusal, const Expectation& expectation) {
  std::string reason = "refused: " + refusal;
  if (!expectation.lint_error.empty()) reason += " (" + expectation.lint_error + ")";
  return verdict_of(Status::error, reason);
}

std::string wrong_winner_reason(const race_output::Verdict& wrong) {
  return fmt::format("wrong winner: expected {}, computed {}", wrong.expected, wrong.computed);
}

// A verdict as a row names it.
std::string described(const race_output::Verdict& v) {
  switch (v.ending) {
    case Ending::refused:
      return "the refusal \"" + v.refusal + "\"";
    case Ending::correct:
      return "\"Correct output.\"";
    case Ending::wrong_winner:
      return fmt::format("\"Wrong output.\" (expected {}, computed {})", v.expected, v.computed);
    case Ending::none:
      break;
  }
  return "no verdict";
}

// What a run's output is held to: NAME.out, or what the file says.
struct Reference {
  std::string_view text;
  std::string name;    // "NAME.out", or kModelName
  bool whole = true;   // false: only the start of what the file says, as long as the output
  bool model = false;  // what the file says
};

constexpr const char* kModelName = "what the file says";

// The first line at which the output leaves the file's: one that differs, one too many, or the
// end of the output where the file says more follows.
std::string first_difference(std::string_view out, const Reference& reference) {
  const std::string_view expected = reference.text;
  std::size_t at = 0;
  for (std::size_t line = 1;; ++line) {
    if (at >= out.size()) {
      return fmt::format("the output ends after line {}, but {} goes on", line - 1, reference.name);
    }
    if (at >= expected.size()) return fmt::format("line {} is more than {}", line, reference.name);
    const Span mine = line_at(out, at), theirs = line_at(expected, at);
    if (!same_line(out, mine, expected, theirs)) {
      return fmt::format("line {} differs from {}", line, reference.name);
    }
    at = mine.next();
  }
}

Judgement against_reference(const std::string& out, const Reference& reference,
                            const Expectation& expectation, const JudgeSettings& settings) {
  const std::string_view expected = reference.text;
  const bool sorted = settings.compare == CompareMode::sorted;
  const race_output::Verdict verdict = race_output::verdict_of(out);
  if (reference.whole && outputs_agree(out, expected, settings.compare)) {
    const std::string as =
        reference.model ? ", as the file says" : " as " + reference.name + " expects";
    if (verdict.ending == Ending::refused) return verdict_of(Status::pass, "refused" + as);
    if (verdict.ending == Ending::wrong_winner)
      return verdict_of(Status::pass, "wrong winner" + as);
    return verdict_of(Status::pass, "");
  }
  Judgement judgement =
      verdict_of(Status::fail, reference.model ? first_difference(out, reference)
                                               : "output differs from " + reference.name);
  if (sorted && reference.model) judgement.reason = "the lines differ from " + reference.name;
  const Ending expected_ending = race_output::verdict_of(expected).ending;
  if (verdict.ending == Ending::refused && expected_ending != Ending::refused) {
    judgement = refused(verdict.refusal, expectation);
  } else if (verdict.ending == Ending::wrong_winner && expected_ending != Ending::wrong_winner) {
    judgement.reason = wrong_winner_reason(verdict);
  }
  const std::size_t limit = settings.full_diff ? 0 : kDiffLines;
  judgement.diff = sorted ? diff_of_lines(sorted_lines(expected), sorted_lines(out),
                                          reference.name + " (sorted)", "output (sorted)", limit)
                          : unified_diff(expected, out, reference.name, "output", limit);
  return judgement;
}

Judgement against_expected_output(const std::string& out, const Expectation& expectation,
                                  const JudgeSettings& settings) {
  return against_reference(out, Reference{*expectation.output, expectation.output_name},
                           expectation, settings);
}

// A race that never ends: a run stopped after its first units passes when every byte is what
// the file says; one that ended by itself ended the race.
Judgement endless_against_model(const ChildResult& run, const Reference& reference,
                                const Expectation& expectation, const JudgeSettings& settings) {
  if (run.end != ChildEnd::stopped) {
    const race_output::Verdict verdict = race_output::verdict_of(run.out);
    Judgement judgement = against_reference(run.out, reference, expectation, settings);
    if (verdict.ending != Ending::none && judgement.status == Status::fail) {
      judgement.reason =
          "the race never ends (proven), but the output ends with " + described(verdict);
    }
    return judgement;
  }
  // The run is cut where the file's first units end: every byte of it must be theirs.
  if (run.out.size() <= reference.text.size() &&
      reference.text.compare(0, run.out.size(), run.out) == 0) {
    return verdict_of(Status::pass,
                      fmt::format("stopped after unit {}: the race never ends (proven), and every "
                                  "byte so far is what the file says",
                                  race_output::units_done(run.out) - 1));
  }
  return against_reference(run.out, reference, expectation, settings);
}

Judgement against_model(const ChildResult& run, const Expectation& expectation,
                        const JudgeSettings& settings) {
  const Reference reference{*expectation.model, kModelName, expectation.model_whole, true};
  if (expectation.never_ends) return endless_against_model(run, reference, expectation, settings);
  return against_reference(run.out, reference, expectation, settings);
}

// The two lines where the output leaves every permitted one, as a unified diff.
std::string permitted_diff(const race_lint::PermittedMatch& m) {
  std::string diff = "--- a correct race_sim\n+++ output\n";
  diff += fmt::format("@@ -{0} +{0} @@\n", m.line);
  if (!m.nearest.empty()) diff += fmt::format("-{}\n", m.nearest);
  if (m.seen) diff += fmt::format("+{}\n", *m.seen);
  return diff;
}

std::string not_permitted_reason(const race_lint::PermittedMatch& m) {
  const auto quoted = [](const std::string& line) {
    return fmt::format("\"{}\"", ptk_tools::terminal_visible(line));
  };
  if (!m.seen) {
    return fmt::format("the output ends after line {}, where a correct race_sim goes on with {}",
                       m.line - 1, quoted(m.nearest));
  }
  std::string reason = fmt::format("line {} is not what a correct race_sim prints there: {}",
                                   m.line, quoted(*m.seen));
  if (m.nearest.empty()) return reason + " (the output should have ended)";
  // Where every permitted run ends the race, one that goes on is said to as still running.
  if (m.nearest == race_output::kRaceEnds && m.units > 0) {
    reason = fmt::format(
        "still running after unit {}, where a correct race_sim has ended the "
        "race: {}",
        m.units - 1, reason);
  }
  return reason + "; the nearest it may print: " + quoted(m.nearest);
}

Judgement against_permitted(const ChildResult& run, const Expectation& expectation) {
  const bool cut = run.end == ChildEnd::stopped;
  const race_lint::PermittedMatch m =
      race_lint::match_permitted(expectation.permitted_path, *expectation.permitted, run.out, cut);
  const race_output::Verdict verdict = race_output::verdict_of(run.out);
  if (m.permitted && cut && expectation.permitted_never_ends) {
    return verdict_of(Status::pass,
                      fmt::format("stopped after unit {}: a correct race_sim may run this race "
                                  "for ever, and every line so far is one it may print",
                                  race_output::units_done(run.out) - 1));
  }
  if (m.permitted && cut) {
    std::string reason = fmt::format("still running at unit {}", race_output::units_done(run.out));
    if (expectation.last_unit) reason += fmt::format(" of {}", *expectation.last_unit);
    return verdict_of(Status::fail, reason + ", past the last unit of any correct run");
  }
  if (m.permitted) {
    if (verdict.ending == Ending::refused)
      return verdict_of(Status::pass, "refused, as the file is");
    if (verdict.ending == Ending::wrong_winner) {
      return verdict_of(Status::pass, "wrong winner, as a correct race_sim may end the race");
    }
    return verdict_of(Status::pass, "");
  }
  Judgement judgement = verdict_of(Status::fail, not_permitted_reason(m));
  const bool file_refused = !expectation.permitted->summary.read;
  if (verdict.ending == Ending::refused && !file_refused) {
    judgement = refused(verdict.refusal, expectation);
  }
  judgement.diff = permitted_diff(m);
  return judgement;
}

Judgement on_verdict_alone(const std::string& out, const Expectation& expectation) {
  const race_output::Verdict verdict = race_output::verdict_of(out);
  switch (verdict.ending) {
    case Ending::refused:
      return refused(verdict.refusal, expectation);
    case Ending::correct:
      return verdict_of(Status::pass, "");
    case Ending::wrong_winner:
      return verdict_of(Status::fail, wrong_winner_reason(verdict));
    case Ending::none:
      break;
  }
  return verdict_of(Status::fail, "no verdict in the output");
}

Judgement against_truth(const std::string& out, const Expectation& expectation) {
  if (!expectation.truth && !expectation.never_ends) return on_verdict_alone(out, expectation);
  const race_output::Verdict verdict = race_output::verdict_of(out);
  if (!expectation.truth) {
    if (verdict.ending == Ending::none) return verdict_of(Status::fail, "no verdict in the output");
    return verdict_of(Status::fail, "the race never ends (proven), but the output ends with " +
                                        described(verdict));
  }
  const race_output::Verdict& truth = *expectation.truth;
  if (verdict != truth) {
    if (verdict.ending == Ending::refused) return refused(verdict.refusal, expectation);
    if (verdict.ending == Ending::none) return verdict_of(Status::fail, "no verdict in the output");
    if (verdict.ending == Ending::wrong_winner && truth.ending == Ending::correct) {
      return verdict_of(Status::fail, wrong_winner_reason(verdict));
    }
    return verdict_of(Status::fail,
                      "verdict " + described(verdict) + ", but the file says " + described(truth));
  }
  if (expectation.output) {
    const race_output::Verdict recorded = race_output::verdict_of(*expectation.output);
    if (recorded != truth) {
      return verdict_of(Status::error, expectation.output_name + " is stale: it records " +
                                           described(recorded) + ", but the file says " +
                                           described(truth));
    }
  }
  if (truth.ending == Ending::refused) return verdict_of(Status::pass, "refused, as the file is");
  if (truth.ending == Ending::wrong_winner) {
    return verdict_of(Status::pass, "wrong winner, as the file's expected letter loses");
  }
  return verdict_of(Status::pass, "");
}

// The lines a diff looks at: equal heads and tails need no edit script, so the window starts
// kDiffContext lines before the first difference and ends kDiffContext lines after the last;
// unless the diff is whole, a huge changed middle is cut to its first kDiffWindow lines.
struct Window {
  std::size_t skip = 0;  // lines before the window
  std::vector<Line> a, b;
};

Window vector_window(const std::vector<Line>& a, const std::vector<Line>& b, bool whole) {
  std::size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
  std::size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head &&
         a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) {
    ++tail;
  }
  Window window;
  window.skip = head > kDiffContext ? head - kDiffContext : 0;
  const auto cut = [&](const std::vector<Line>& lines) {
    std::size_t end = lines.size() - (tail > kDiffContext ? tail - kDiffContext : 0);
    if (!whole) end = std::min(end, head + kDiffWindow);
    return std::vector<Line>(lines.begin() + static_cast<std::ptrdiff_t>(window.skip),
                             lines.begin() + static_cast<std::ptrdiff_t>(end));
  };
  window.a = cut(a);
  window.b = cut(b);
  return window;
}

// The window of two texts, found by walking their lines from both ends in place: no line of
// the equal head or tail is copied or even listed, so a diff of two large outputs costs the
// window, not the outputs.
Window text_window(std::string_view a, std::string_view b, bool whole) {
  std::size_t head = 0, pa = 0, pb = 0;
  std::size_t recent_a[kDiffContext] = {}, recent_b[kDiffContext] = {};  // the last starts
  while (pa < a.size() && pb < b.size()) {
    const Span x = line_at(a, pa), y = line_at(b, pb);
    if (!same_line(a, x, b, y)) break;
    recent_a[head % kDiffContext] = pa;
    recent_b[head % kDiffContext] = pb;
    ++head;
    pa = x.next();
    pb = y.next();
  }
  Window window;
  const std::size_t context = std::min(head, kDiffContext);
  window.skip = head - context;
  const std::size_t start_a = context == 0 ? pa : recent_a[window.skip % kDiffContext];
  const std::size_t start_b = context == 0 ? pb : recent_b[window.skip % kDiffContext];
  // Equal lines at the ends, not reaching into the head.
  std::size_t tail = 0;
  for (std::size_t ea = a.size(), eb = b.size(); ea > pa && eb > pb; ++tail) {
    const Span x = line_before(a, ea), y = line_before(b, eb);
    if (x.begin < pa || y.begin < pb || !same_line(a, x, b, y)) break;
    ea = x.begin;
    eb = y.begin;
  }
  std::size_t end_a = a.size(), end_b = b.size();
  for (std::size_t k = kDiffContext; k < tail; ++k) {
    end_a = line_before(a, end_a).begin;
    end_b = line_before(b, end_b).begin;
  }
  window.a = lines_of(a.substr(start_a, end_a - start_a));
  window.b = lines_of(b.substr(start_b, end_b - start_b));
  if (!whole) {
    const std::size_t keep = context + kDiffWindow;
    if (window.a.size() > keep) window.a.resize(keep);
    if (window.b.size() > keep) window.b.resize(keep);
  }
  return window;
}

std::string diff_of_window(const Window& window, const std::string& from_label,
                           const std::string& to_label, std::size_t max_lines) {
  dtl::Diff<Line> diff(window.a, window.b);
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
      const auto offset = static_cast<long long>(window.skip);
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

std::string diff_of_lines(const std::vector<Line>& from, const std::vector<Line>& to,
                          const std::string& from_label, const std::string& to_label,
                          std::size_t max_lines) {
  return diff_of_window(vector_window(from, to, max_lines == 0), from_label, to_label, max_lines);
}

}  // namespace

bool outputs_agree(std::string_view a, std::string_view b, CompareMode mode) {
  switch (mode) {
    case CompareMode::exact:
    case CompareMode::model:
    case CompareMode::permitted:
      return a == b;
    case CompareMode::sorted:
      return a.size() == b.size() && sorted_lines(a) == sorted_lines(b);
    case CompareMode::verdict:
      return race_output::verdict_of(a) == race_output::verdict_of(b);
  }
  return false;
}

std::size_t output_digest(std::string_view output, CompareMode mode) {
  const std::hash<std::string_view> hash;
  switch (mode) {
    case CompareMode::exact:
    case CompareMode::model:
    case CompareMode::permitted:
      return hash(output);
    case CompareMode::sorted: {
      // The lines as a multiset: a sum of mixed line hashes does not depend on their order.
      std::size_t sum = 0;
      for (const Line& line : lines_of(output)) {
        std::size_t h = hash(line.text) ^ (line.no_newline ? 0x9E3779B97F4A7C15u : 0);
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDu;
        h ^= h >> 33;
        sum += h;
      }
      return sum;
    }
    case CompareMode::verdict:
      return hash(race_output::verdict_lines(race_output::verdict_of(output)));
  }
  return 0;
}

namespace {

// sync_trace --explore's standard error without its own lines: the program's.
std::string program_error_of(const std::string& err) {
  std::string program;
  std::size_t at = 0;
  while (at < err.size()) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string_view line = std::string_view(err).substr(at, end - at);
    if (line.substr(0, sync_trace::kToolPrefix.size()) != sync_trace::kToolPrefix) {
      program.append(err, at, std::min(end + 1, err.size()) - at);
    }
    at = end + 1;
  }
  return program;
}

// A schedule that failed: a FAIL with sync_trace's reason, and, when the reason is the output,
// the diff of the schedule kept against the one expected (a hang's partial output is no news).
Judgement schedule_failure(const ChildResult& run, const std::string& outcome,
                           const Expectation& expectation, const JudgeSettings& settings) {
  Judgement judgement;
  judgement.status = Status::fail;
  judgement.reason = outcome;
  const bool output_differs = outcome.find(sync_trace::kOutputDiffers) != std::string::npos;
  const std::size_t refused = outcome.find(sync_trace::kOutputRefused);
  if (refused != std::string::npos && expectation.permitted) {
    // The schedule's output says where it leaves every permitted one.
    Judgement against = against_permitted(run, expectation);
    if (against.status != Status::pass) {
      judgement.reason = outcome.substr(0, refused) + against.reason;
      judgement.diff = std::move(against.diff);
    }
  } else if (output_differs && expectation.output && settings.compare != CompareMode::verdict) {
    Judgement against = against_expected_output(run.out, expectation, settings);
    if (against.status != Status::pass) judgement.diff = std::move(against.diff);
  }
  judgement.expected_winner = expectation.winner;
  return judgement;
}

}  // namespace

bool file_held_to_model(bool has_expected_output, CompareMode compare) {
  if (compare == CompareMode::verdict || compare == CompareMode::permitted) return false;
  return compare == CompareMode::model || !has_expected_output;
}

bool held_to_model(const Expectation& expectation, CompareMode compare) {
  return expectation.model && file_held_to_model(expectation.output.has_value(), compare);
}

Judgement judge(const ChildResult& traced_run, const Expectation& expectation,
                const JudgeSettings& settings) {
  // Under diagnose, sync_trace's findings follow the program's standard error: they are not
  // the program's, but what explains it.
  ChildResult stripped;
  std::vector<std::string> findings;
  if (settings.diagnose && traced_run.exit_status != sync_trace::kHangStatus) {
    sync_trace::SplitError split = sync_trace::split_findings(traced_run.err);
    if (!split.findings.empty()) {
      stripped = traced_run;
      stripped.err = std::move(split.program);
      findings = std::move(split.findings);
    }
  }
  if (settings.explore) {
    const std::string outcome = sync_trace::schedule_outcome(traced_run.err);
    stripped = traced_run;
    stripped.err = program_error_of(traced_run.err);
    if (!outcome.empty()) return schedule_failure(stripped, outcome, expectation, settings);
  }
  // sync_trace's own lines were taken out of standard error.
  const bool own_error = !findings.empty() || settings.explore;
  const ChildResult& run = own_error ? stripped : traced_run;
  Judgement judgement;
  if (auto abnormal = judge_process(run, expectation, settings)) {
    judgement = std::move(*abnormal);
  } else if (settings.compare == CompareMode::verdict) {
    judgement = against_truth(run.out, expectation);
  } else if (settings.compare == CompareMode::permitted && expectation.permitted) {
    judgement = against_permitted(run, expectation);
  } else if (held_to_model(expectation, settings.compare)) {
    judgement = against_model(run, expectation, settings);
  } else if (expectation.output) {
    judgement = against_expected_output(run.out, expectation, settings);
  } else {
    judgement = on_verdict_alone(run.out, expectation);
  }
  const race_output::Verdict verdict = race_output::verdict_of(run.out);
  if (verdict.ending == Ending::wrong_winner) {
    judgement.expected_winner = verdict.expected;
    judgement.computed_winner = verdict.computed;
  } else if (verdict.ending == Ending::correct && expectation.winner) {
    judgement.expected_winner = expectation.winner;
    judgement.computed_winner = expectation.winner;
  } else {
    judgement.expected_winner = expectation.winner;
  }
  if (judgement.status == Status::pass && settings.diagnose) {
    const std::string finding = sync_trace::result_finding(findings);
    if (!finding.empty() && settings.findings == FindingsMode::fail) {
      judgement.status = Status::fail;
      judgement.reason = finding;
      judgement.diff.clear();
    } else if (!finding.empty()) {
      judgement.reason = std::string(kWarningPrefix) + finding;
    }
  }
  if (judgement.status != Status::pass) {
    judgement.explanation = sync_trace::injected_wake_finding(findings);
    if (!judgement.explanation.empty() && judgement.explanation != judgement.reason) {
      judgement.reason += " (" + judgement.explanation + ")";
    }
  }
  if (own_error) judgement.own_error_digest = std::hash<std::string_view>{}(stripped.err);
  return judgement;
}

std::string unified_diff(std::string_view from, std::string_view to, const std::string& from_label,
                         const std::string& to_label, std::size_t max_lines) {
  return diff_of_window(text_window(from, to, max_lines == 0), from_label, to_label, max_lines);
}

}  // namespace race_check
