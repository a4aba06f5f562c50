#include "lint.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

#include "tools/common/race_files.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"

namespace race_lint {
namespace {

constexpr const char* kParameterNames[] = {"the printing delay",
                                           "the turtle's speed",
                                           "the hare's speed",
                                           "the hare's rest length",
                                           "the hare-turtle distance for rest",
                                           "the finish distance",
                                           "the count of records"};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string shown(unsigned char c) {
  if (c >= 0x21 && c <= 0x7E) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("byte 0x{:02X}", c);
}

// Maps byte offsets to lines and columns.
class Positions {
 public:
  explicit Positions(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\n') line_starts_.push_back(static_cast<long>(i) + 1);
    }
  }
  Diagnostic at(long offset, Severity severity, std::string item, std::string message) const {
    const auto after = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset);
    const long line = static_cast<long>(after - line_starts_.begin());  // line_starts_[0] is 0
    return Diagnostic{line, offset - line_starts_[static_cast<std::size_t>(line - 1)] + 1, severity,
                      std::move(item), std::move(message)};
  }

 private:
  std::vector<long> line_starts_{0};
};

// The number's text where it starts, as written (long ones cut).
std::string number_text(const std::string& bytes, long offset) {
  std::size_t end = static_cast<std::size_t>(offset);
  if (end < bytes.size() && (bytes[end] == '+' || bytes[end] == '-')) ++end;
  while (end < bytes.size() && is_digit(bytes[end])) ++end;
  std::string text =
      bytes.substr(static_cast<std::size_t>(offset), end - static_cast<std::size_t>(offset));
  return text.size() > 40 ? text.substr(0, 40) + "..." : text;
}

std::string refusal_message(const std::string& bytes, const ReadDiagnostic& d, int32_t count) {
  const ItemStart& where = d.last;
  const auto byte_at = [&](long offset) {
    return static_cast<unsigned char>(bytes[static_cast<std::size_t>(offset)]);
  };
  switch (d.problem) {
    case ReadProblem::not_a_number:
      return "found " + shown(byte_at(d.problem_offset)) + " where a number must start";
    case ReadProblem::no_digit_after_sign:
      return fmt::format("found {} with no digit after it", shown(byte_at(where.offset)));
    case ReadProblem::out_of_range:
      return number_text(bytes, where.offset) + " is outside the 32-bit range";
    case ReadProblem::negative_count:
      return fmt::format("a negative count of records ({})", number_text(bytes, where.offset));
    case ReadProblem::end_of_file:
      if (where.item == RaceItem::record_player) {
        return fmt::format("the file ends before record {} of {}", where.record + 1, count);
      }
      if (where.item == RaceItem::record_time || where.item == RaceItem::record_distance) {
        return fmt::format("the file ends inside record {} of {}", where.record + 1, count);
      }
      return "the file ends where it must stand";
    case ReadProblem::none:
      break;
  }
  return "refused";
}

// Where the items that warnings point at start, noted once each as the reader meets them.
struct ItemPlaces {
  long parameters[7] = {};
  std::vector<long> record_times;  // indexed by record
  long winner = 0;

  static void note(void* context, const ItemStart& start) {
    ItemPlaces& places = *static_cast<ItemPlaces*>(context);
    if (start.item == RaceItem::record_time) {
      places.record_times.push_back(start.offset);
    } else if (start.item == RaceItem::winner) {
      places.winner = start.offset;
    } else if (static_cast<int>(start.item) < 7) {
      places.parameters[static_cast<int>(start.item)] = start.offset;
    }
  }
};

// After `at`: white space, then an optional sign and digits. Moves `at` past them.
bool skip_number(const std::string& bytes, std::size_t& at) {
  while (at < bytes.size() && is_space(bytes[at])) ++at;
  std::size_t p = at;
  if (p < bytes.size() && (bytes[p] == '+' || bytes[p] == '-')) ++p;
  if (p >= bytes.size() || !is_digit(bytes[p])) return false;
  while (p < bytes.size() && is_digit(bytes[p])) ++p;
  at = p;
  return true;
}

void record_warnings(const Positions& positions, const ItemPlaces& places, Summary& summary,
                     std::vector<Diagnostic>& out) {
  const auto n = static_cast<int32_t>(summary.records.size());
  summary.applying = static_cast<std::size_t>(applying_records(summary.records.data(), n));
  int64_t previous = -1;
  for (int32_t k = 0; k < n; ++k) {
    const Repositioning& r = summary.records[static_cast<std::size_t>(k)];
    const long at = places.record_times[static_cast<std::size_t>(k)];
    const bool blocks = static_cast<std::size_t>(k) == summary.applying;
    const std::string later = k + 2 == n  ? fmt::format("does record {}", n)
                              : k + 2 < n ? fmt::format("do records {} to {}", k + 2, n)
                                          : "";
    if (r.time < 0) {
      std::string message =
          fmt::format("a negative time ({}): units start at 0, so it never applies", r.time);
      if (blocks && !later.empty()) message += ", and neither " + later;
      out.push_back(
          positions.at(at, Severity::warning, item_name(RaceItem::record_time, k), message));
    } else if (blocks) {
      out.push_back(positions.at(
          at, Severity::warning, item_name(RaceItem::record_time, k),
          fmt::format("{} is not above record {}'s time ({}): it never applies{}", r.time, k,
                      previous, later.empty() ? "" : ", and neither " + later)));
    }
    previous = r.time;
  }
}

void winner_warnings(const std::string& bytes, const Positions& positions, const ItemPlaces& places,
                     const Summary& summary, std::vector<Diagnostic>& out) {
  const long at = places.winner;
  const char winner = *summary.winner;
  std::size_t after = static_cast<std::size_t>(at) + 1;
  std::size_t probe = after;
  const std::string name = item_name(RaceItem::winner, -1);
  if (skip_number(bytes, probe) && skip_number(bytes, probe)) {
    out.push_back(positions.at(
        at, Severity::warning, name,
        fmt::format("the count of records is {} but another record follows: its letter {} is "
                    "taken as the expected winner",
                    summary.parameters[6], shown(static_cast<unsigned char>(winner)))));
  } else {
    if (winner != turtle_letter && winner != hare_letter) {
      out.push_back(positions.at(at, Severity::warning, name,
                                 shown(static_cast<unsigned char>(winner)) +
                                     " is neither T nor H, so the verdict can never be "
                                     "\"Correct output.\""));
    }
    while (after < bytes.size() && is_space(bytes[after])) ++after;
    if (after < bytes.size()) {
      out.push_back(positions.at(static_cast<long>(after), Severity::warning, "",
                                 "text after the expected winner is never read"));
    }
  }
}

std::string who(char winner) {
  return winner == turtle_letter ? "the turtle" : "the hare";
}

// "at unit 19", or "before unit 0" for a race decided before its first unit.
std::string when(const Outcome& o) {
  return o.last_unit < 0 ? "before unit 0" : fmt::format("at unit {}", o.last_unit);
}

std::string endless_message(const Summary& s) {
  const RaceRules rules = race_rules(s);
  const RaceState& from = s.endless_from;
  // In the endless stretch every decision sees a gap of 0.
  const std::string hare = hare_runs_on_a_level_gap(rules)
                               ? fmt::format("at {}, speed {}", from.hare, rules.hare_speed)
                               : fmt::format("at {}, never running again", from.hare);
  return fmt::format(
      "the race never ends: from unit {} on, the turtle (at {}, speed {}) and the hare ({}) "
      "stay below {}",
      from.unit, from.turtle, rules.turtle_speed, hare, rules.finish);
}

// The race's end: a warning when it never ends or the expected winner loses, a note when it is
// long.
void outcome_diagnostics(const Positions& positions, const ItemPlaces& places, Summary& s,
                         std::vector<Diagnostic>& out) {
  const RaceRules rules = race_rules(s);
  const Advance whole = advance(rules, RaceState{}, std::nullopt);
  const long finish_at = places.parameters[static_cast<int>(RaceItem::finish_distance)];
  const std::string finish_item = item_name(RaceItem::finish_distance, -1);
  if (!whole.ended) {
    s.never_ends = true;
    s.endless_from = whole.state;
    out.push_back(positions.at(finish_at, Severity::warning, finish_item, endless_message(s)));
    return;
  }
  s.outcome = *whole.ended;
  const Outcome& o = s.outcome;
  const char expected = *s.winner;
  if ((expected == turtle_letter || expected == hare_letter) && expected != o.winner) {
    out.push_back(positions.at(
        places.winner, Severity::warning, item_name(RaceItem::winner, -1),
        fmt::format("the file expects {}; {} wins {}, so race_sim will print Wrong output.",
                    expected, who(o.winner), when(o))));
  }
  if (o.units() > kLongRaceUnits) {
    out.push_back(
        positions.at(finish_at, Severity::note, finish_item,
                     fmt::format("the race runs for {} units and prints {} progress lines",
                                 o.units(), o.progress_lines)));
  }
}

}  // namespace

bool FileLint::has_error() const {
  return std::any_of(diagnostics.begin(), diagnostics.end(),
                     [](const Diagnostic& d) { return d.severity == Severity::error; });
}

std::string item_name(RaceItem item, int32_t record) {
  switch (item) {
    case RaceItem::record_player:
      return fmt::format("record {}'s letter", record + 1);
    case RaceItem::record_time:
      return fmt::format("record {}'s time", record + 1);
    case RaceItem::record_distance:
      return fmt::format("record {}'s distance", record + 1);
    case RaceItem::winner:
      return "the expected winner";
    default:
      return kParameterNames[static_cast<int>(item)];
  }
}

RaceRules race_rules(const Summary& s) {
  return RaceRules{s.parameters[0],
                   s.parameters[1],
                   s.parameters[2],
                   s.parameters[3],
                   s.parameters[4],
                   s.parameters[5],
                   std::span<const Repositioning>(s.records.data(), s.applying)};
}

FileLint lint_bytes(const std::string& path, const std::string& original) {
  FileLint lint;
  lint.path = path;
  const std::string& bytes = original;
  const Positions positions(bytes);
  // A read-only stream over the bytes themselves: fmemopen in mode "r" never writes to them.
  std::FILE* file = bytes.empty() ? std::fopen("/dev/null", "r")
                                  : fmemopen(const_cast<char*>(bytes.data()), bytes.size(), "r");
  auto run = std::make_unique<race>();
  run->reposition = nullptr;
  ItemPlaces places;
  ReadDiagnostic d;
  d.item_started = &ItemPlaces::note;
  d.context = &places;
  char letter = 0;
  const bool config = read_race_config(file, run.get(), &d);
  lint.summary.tables = config;
  lint.summary.read = config && read_winner_letter(file, &letter, &d);
  std::fclose(file);
  const RaceParameters fields = race_parameters(run.get());
  for (int i = 0; i < 7; ++i) lint.summary.parameters[i] = *fields.fields[i];
  if (config) {
    lint.summary.records.assign(run->reposition, run->reposition + run->repositioning_count);
  }
  std::free(run->reposition);  // the reader's table is the caller's to free
  if (!lint.summary.read) {
    lint.summary.refusal = d.problem;
    const ItemStart& where = d.last;
    const long at = d.problem == ReadProblem::end_of_file || d.problem == ReadProblem::not_a_number
                        ? d.problem_offset
                        : where.offset;
    lint.diagnostics.push_back(positions.at(at, Severity::error,
                                            item_name(where.item, where.record),
                                            refusal_message(bytes, d, run->repositioning_count)));
    return lint;
  }
  lint.summary.winner = letter;
  record_warnings(positions, places, lint.summary, lint.diagnostics);
  winner_warnings(bytes, positions, places, lint.summary, lint.diagnostics);
  outcome_diagnostics(positions, places, lint.summary, lint.diagnostics);
  std::stable_sort(lint.diagnostics.begin(), lint.diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) {
                     return a.line != b.line ? a.line < b.line : a.column < b.column;
                   });
  return lint;
}

FileLint unreadable_lint(const std::string& path, const std::string& why) {
  FileLint lint;
  lint.path = path;
  lint.unreadable = true;
  lint.diagnostics.push_back(Diagnostic{1, 1, Severity::error, "", "cannot be read: " + why});
  return lint;
}

FileLint lint_file(const std::string& path) {
  const ptk_tools::FileBytes read =
      ptk_tools::read_regular_file(path, ptk_tools::kMaxRaceFileBytes);
  if (!read.bytes) return unreadable_lint(path, read.error);
  return lint_bytes(path, *read.bytes);
}

std::string gcc_line(const std::string& path, const Diagnostic& d, bool color) {
  const std::string kind = severity_name(d.severity);
  // GCC's colours: errors red, warnings magenta, notes cyan.
  const int hue = d.severity == Severity::error ? 31 : d.severity == Severity::warning ? 35 : 36;
  const std::string label = color ? fmt::format("\033[1;{}m{}:\033[0m", hue, kind) : kind + ":";
  const std::string where =
      fmt::format("{}:{}:{}:", ptk_tools::terminal_visible(path), d.line, d.column);
  return fmt::format("{} {} {}{}\n", color ? "\033[1m" + where + "\033[0m" : where, label,
                     d.item.empty() ? "" : d.item + ": ", ptk_tools::terminal_visible(d.message));
}

const char* severity_name(Severity severity) {
  switch (severity) {
    case Severity::error:
      return "error";
    case Severity::warning:
      return "warning";
    case Severity::note:
      break;
  }
  return "note";
}

std::string outcome_line(const FileLint& lint) {
  const Summary& s = lint.summary;
  const std::string path = ptk_tools::terminal_visible(lint.path);
  if (s.never_ends) return path + ": never ends\n";
  const Outcome& o = s.outcome;
  return fmt::format("{}: ends {}: {} wins (T {}, H {})\n", path, when(o), who(o.winner), o.turtle,
                     o.hare);
}

std::string first_error(const FileLint& lint) {
  for (const Diagnostic& d : lint.diagnostics) {
    if (d.severity == Severity::error) {
      return fmt::format("{}:{}: {}{}", d.line, d.column, d.item.empty() ? "" : d.item + ": ",
                         d.message);
    }
  }
  return "";
}

}  // namespace race_lint
