/*
 * Follows a race through the runs it may take when the changes of a unit with a record come in
 * different orders, and holds an output to them. permitted_ways() turns one state into the states
 * that can follow it, each with the distances a progress line may show on the way. The matcher,
 * the pattern writer and permitted_ends() carry a set of live states forward with it, drop repeats
 * after each step and give up once the set exceeds kMaxWays. The matcher also drops the ways that
 * a printed sample rules out, and open_choices() turns the gathered ends into notes.
 */
#include "permitted.hpp"

#include <fmt/format.h>
#include <stdio.h>

#include <algorithm>
#include <cstdlib>
#include <dtl/dtl.hpp>
#include <limits>
#include <tuple>

#include "3_race/race_echo.hpp"
#include "3_race/race_output.hpp"
#include "expected_output.hpp"
#include "tools/common/race_output_parser.hpp"

namespace race_lint {
namespace {

// --- The race's states ---------------------------------------------------------------------

auto key(const RaceState& s) {
  // Names all six fields, as RaceState's operator== compares them. With one left out, equal states
  // could be sorted apart, and std::unique drops only neighbours. The tuple refers into `s` and
  // must not outlive it.
  return std::tie(s.unit, s.turtle, s.hare, s.hare_decides_at, s.next_record, s.beyond);
}

// Each state once, in a fixed order.
void deduplicate(std::vector<RaceState>& states) {
  std::sort(states.begin(), states.end(),
            [](const RaceState& a, const RaceState& b) { return key(a) < key(b); });
  states.erase(std::unique(states.begin(), states.end()), states.end());
}

// Keeps samples in the order they first appear; progress_candidates() reads them backwards to
// offer the later ones first.
void add_sample(std::vector<Sample>& samples, const RaceState& s) {
  const Sample sample{s.hare, s.turtle};
  if (std::find(samples.begin(), samples.end(), sample) == samples.end()) {
    samples.push_back(sample);
  }
}

enum class Change { record, hare, turtle };

// The orders the changes of a unit with a record may take: the Hare's step before the Turtle's
// move, the record anywhere.
constexpr Change kOrders[3][3] = {{Change::record, Change::hare, Change::turtle},
                                  {Change::hare, Change::record, Change::turtle},
                                  {Change::hare, Change::turtle, Change::record}};

// `turtle_at_start` stays the distance at the start of the unit, whatever has changed in `s`
// since. The hare's gap is that distance minus the current one, so a record that takes the turtle
// from 10 to 4 gives a gap of 6 before the hare's step and 0 after it.
void make(const RaceRules& rules, Change change, RaceState& s, int32_t turtle_at_start) {
  switch (change) {
    case Change::record:
      apply_record(rules, s);
      return;
    case Change::hare:
      hare_step(rules, s, turtle_at_start);
      return;
    case Change::turtle:
      turtle_move(rules, s);
      return;
  }
}

// The states at the start of the next unit, from every way through this one.
std::vector<RaceState> after_ways(const std::vector<UnitWay>& ways) {
  // May hold repeats, since different live states can lead to the same next one; the callers
  // deduplicate before they compare the count with kMaxWays.
  std::vector<RaceState> after;
  for (const UnitWay& way : ways) after.push_back(way.after);
  return after;
}

// --- Lines -------------------------------------------------------------------------------------

std::string turtle_line() {
  return race_output::kTurtleLine;
}

std::string progress_line(const Sample& sample, int64_t unit) {
  return fmt::format("{}{}{}{}{}{}", race_output::kProgressHare, sample.hare,
                     race_output::kProgressTurtle, sample.turtle, race_output::kProgressUnit, unit);
}

// The race-end line and the verdict, as race_sim writes them.
std::string ending(char expected, char winner) {
  char* buffer = nullptr;
  std::size_t size = 0;
  // open_memstream brings `buffer` and `size` up to date on a flush or close, so they are read
  // after fclose; the buffer must then be freed here.
  std::FILE* stream = open_memstream(&buffer, &size);
  if (stream == nullptr) return "";
  echo_race_ends(stream, expected, winner);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

// A line of the output: its text, and whether a newline ends it.
struct Line {
  std::string_view text;
  bool newline = false;
};

// Walks a text without copying it, so the text must outlive the walker and the lines it hands out.
// A final newline opens no further empty line: "a", newline, "b" gives two lines, the second
// without a newline, while "a", newline gives one and is then done.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool done() const { return at_ >= text_.size(); }
  std::size_t number() const { return number_; }  // lines taken so far
  std::string_view rest() const { return text_.substr(at_); }
  Line peek() const {
    const std::size_t end = text_.find('\n', at_);
    if (end == std::string_view::npos) return {text_.substr(at_), false};
    return {text_.substr(at_, end - at_), true};
  }
  Line take() {
    const Line line = peek();
    at_ += line.text.size() + (line.newline ? 1 : 0);
    ++number_;
    return line;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t number_ = 0;
};

// Bounds both the candidate lines built and the edit distances computed for one mismatch.
constexpr std::size_t kMostCandidates = 256;

// The candidate nearest to `seen` by edit distance; the first of equals.
std::string nearest(std::string_view seen, const std::vector<std::string>& candidates) {
  std::string best;
  long long best_distance = std::numeric_limits<long long>::max();
  const std::string shown(seen);
  for (std::size_t i = 0; i < candidates.size() && i < kMostCandidates; ++i) {
    dtl::Diff<char, std::string> diff(shown, candidates[i]);
    // Asks dtl for the distance alone, without the edit script. It counts insertions and
    // deletions, so one changed digit costs 2.
    diff.onOnlyEditDistance();
    diff.compose();
    const long long distance = diff.getEditDistance();
    if (distance < best_distance) {
      best_distance = distance;
      best = candidates[i];
    }
  }
  return best;
}

// --- Matching ----------------------------------------------------------------------------------

class Matcher {
 public:
  // Keeps a reference to `lint`, a view of `output` and, in the rules, a span of records, so what
  // these refer to must outlive the matcher. With `cut` set, an output that runs out early is not
  // held to be wrong for that.
  Matcher(const FileLint& lint, std::string_view output, bool cut)
      : lint_(lint), rules_(race_rules(lint.summary)), lines_(output), cut_(cut) {}

  PermittedMatch fixed(std::string_view expected);
  PermittedMatch race(std::string_view header);

 private:
  // The output ends, or its last line is cut where `candidates` go on: permitted when cut.
  std::optional<PermittedMatch> at_end(const std::vector<std::string>& candidates);
  PermittedMatch mismatch(const Line& seen, const std::vector<std::string>& candidates);
  PermittedMatch ended_output(std::size_t line);
  PermittedMatch permitted();
  std::vector<std::string> progress_candidates(const std::vector<UnitWay>& ways) const;
  // The unit's lines: filters `ways` by the progress line's sample; nullopt when they match.
  std::optional<PermittedMatch> unit_lines(std::vector<UnitWay>& ways);
  std::optional<PermittedMatch> progress(const Line& line, std::vector<UnitWay>& ways);
  PermittedMatch ending_lines(const std::vector<char>& winners);

  const FileLint& lint_;
  const RaceRules rules_;
  Lines lines_;
  bool cut_;
  // The unit whose lines are being matched. race() raises it once they have matched, so it is also
  // the number of units matched in full, which the results report.
  int64_t unit_ = 0;
};

PermittedMatch Matcher::permitted() {
  PermittedMatch m;
  m.permitted = true;
  m.units = unit_;
  return m;
}

PermittedMatch Matcher::mismatch(const Line& seen, const std::vector<std::string>& candidates) {
  PermittedMatch m;
  m.line = lines_.number() + 1;
  m.seen = std::string(seen.text);
  m.nearest = nearest(seen.text, candidates);
  m.units = unit_;
  return m;
}

// nullopt means that a line with its newline is waiting, so the callers then need to compare only
// its text.
std::optional<PermittedMatch> Matcher::at_end(const std::vector<std::string>& candidates) {
  if (lines_.done()) {
    if (cut_) return permitted();
    PermittedMatch m;
    m.line = lines_.number() + 1;
    m.nearest = candidates.empty() ? "" : candidates.front();
    m.units = unit_;
    return m;
  }
  const Line line = lines_.peek();
  if (line.newline) return std::nullopt;
  const bool begins_one = std::any_of(candidates.begin(), candidates.end(), [&](auto& c) {
    return c.compare(0, line.text.size(), line.text) == 0;
  });
  // Without its newline the last line is incomplete. It passes as the beginning of a candidate
  // when the output is cut; otherwise it is a mismatch even if its text equals one.
  if (cut_ && begins_one) return permitted();
  return mismatch(line, candidates);
}

// Holds what is left of the output to one exact text. The comparison of the whole settles the
// permitted cases, so the loop only looks for the first line that differs in text or newline. Line
// numbers go on from the lines already taken, which lets ending_lines() use this for the tail of
// an output.
PermittedMatch Matcher::fixed(std::string_view expected) {
  const std::string_view rest = lines_.rest();
  if (rest == expected || (cut_ && expected.substr(0, rest.size()) == rest)) return permitted();
  Lines want(expected);
  while (!lines_.done()) {
    const Line line = lines_.peek();
    // The output goes on after the expected text, so there is no line to offer as the nearest.
    if (want.done()) return mismatch(line, {});
    const Line next = want.take();
    if (line.text != next.text || line.newline != next.newline) {
      return mismatch(line, {std::string(next.text)});
    }
    lines_.take();
  }
  PermittedMatch m;  // the output ended where the expected one goes on
  m.line = lines_.number() + 1;
  // `want` still has a line here: had both texts run out together, the comparison at the top would
  // have returned.
  m.nearest = std::string(want.peek().text);
  m.units = unit_;
  return m;
}

std::vector<std::string> Matcher::progress_candidates(const std::vector<UnitWay>& ways) const {
  // The kit's own choice first (its order, sampled at the end of the unit): of lines equally
  // near, it is the one shown.
  std::vector<std::string> candidates;
  for (const UnitWay& way : ways) {
    for (auto sample = way.samples.rbegin(); sample != way.samples.rend(); ++sample) {
      if (candidates.size() < kMostCandidates) candidates.push_back(progress_line(*sample, unit_));
    }
  }
  return candidates;
}

// Narrows `ways` to those that could have printed the line, so a sample seen in one unit also
// limits the states from which later units start. On a mismatch neither `ways` nor the position in
// the output changes.
std::optional<PermittedMatch> Matcher::progress(const Line& line, std::vector<UnitWay>& ways) {
  race_output::ProgressPoint point;
  // Printing the parsed numbers again demands the exact spelling: a number changed by the cast to
  // 32 bits, or written with a leading zero, comes back as different text.
  const bool parsed =
      race_output::parse_progress_line(line.text, point) && point.unit == unit_ &&
      progress_line({static_cast<int32_t>(point.hare), static_cast<int32_t>(point.turtle)},
                    unit_) == line.text;
  std::vector<UnitWay> kept;
  if (parsed) {
    const Sample seen{static_cast<int32_t>(point.hare), static_cast<int32_t>(point.turtle)};
    for (const UnitWay& way : ways) {
      if (std::find(way.samples.begin(), way.samples.end(), seen) != way.samples.end()) {
        kept.push_back(way);
      }
    }
  }
  if (kept.empty()) return mismatch(line, progress_candidates(ways));
  ways = std::move(kept);
  lines_.take();
  return std::nullopt;
}

// In a report unit the turtle's line and the progress line may come in either order: the first
// line seen settles which, and the second must be the other one. In any other unit the turtle's
// line stands alone.
std::optional<PermittedMatch> Matcher::unit_lines(std::vector<UnitWay>& ways) {
  const bool report = is_report_unit(unit_, rules_.printing_delay);
  std::vector<std::string> first = {turtle_line()};
  if (report) {
    const std::vector<std::string> more = progress_candidates(ways);
    first.insert(first.end(), more.begin(), more.end());
  }
  if (auto end = at_end(first)) return end;
  const Line line = lines_.peek();
  if (line.text == turtle_line()) {
    lines_.take();
    if (!report) return std::nullopt;
    if (auto end = at_end(progress_candidates(ways))) return end;
    return progress(lines_.peek(), ways);
  }
  if (!report) return mismatch(line, first);
  if (auto wrong = progress(line, ways)) return wrong;
  if (auto end = at_end({turtle_line()})) return end;
  if (lines_.peek().text != turtle_line()) return mismatch(lines_.peek(), {turtle_line()});
  lines_.take();
  return std::nullopt;
}

// What follows the race-end line: one of the endings the winners give, to its last byte.
PermittedMatch Matcher::ending_lines(const std::vector<char>& winners) {
  // The race-end line has not been taken yet, so `rest` and the endings both start with it. The
  // summary must hold a winner, and `winners` must not be empty, since the first ending is the
  // fallback below.
  const char expected = *lint_.summary.winner;
  std::vector<std::string> endings;
  for (char winner : winners) endings.push_back(ending(expected, winner));
  const std::string_view rest = lines_.rest();
  for (const std::string& e : endings) {
    if (rest == e || (cut_ && e.compare(0, rest.size(), rest) == 0)) return permitted();
  }
  // Held line by line to the ending that agrees longest.
  std::size_t best = 0, agreed = 0;
  // No ending fits as a whole here, so fixed() will find a difference; this picks the ending to
  // report it against. Agreements of 20 and 34 bytes choose the second, and a tie keeps the first.
  for (std::size_t i = 0; i < endings.size(); ++i) {
    std::size_t same = 0;
    while (same < rest.size() && same < endings[i].size() && rest[same] == endings[i][same]) {
      ++same;
    }
    if (same > agreed) {
      agreed = same;
      best = i;
    }
  }
  return fixed(endings[best]);
}

// `live` holds the states in which the race can stand at the start of unit_, given the lines
// matched so far. Each pass takes them through the unit, filters the ways by its lines and splits
// the results by the stop test. The first state is not tested here, so the caller checks
// has_race() before.
PermittedMatch Matcher::race(std::string_view header) {
  Lines want(header);
  while (!want.done()) {
    const Line next = want.take();
    if (auto end = at_end({std::string(next.text)})) return *end;
    const Line line = lines_.peek();
    if (line.text != next.text) return mismatch(line, {std::string(next.text)});
    lines_.take();
  }
  std::vector<RaceState> live = {RaceState{}};
  for (;;) {
    std::vector<UnitWay> ways;
    for (const RaceState& s : live) {
      for (UnitWay& way : permitted_ways(rules_, s)) ways.push_back(std::move(way));
    }
    if (auto wrong = unit_lines(ways)) return *wrong;
    // Counted after unit_lines() has filtered the ways, as a progress line can bring the set back
    // within kMaxWays.
    std::vector<RaceState> next = after_ways(ways);
    deduplicate(next);
    if (next.size() > kMaxWays) {
      // Giving up is not a mismatch: `followed` tells the two apart.
      PermittedMatch m;
      m.followed = false;
      return m;
    }
    ++unit_;
    std::vector<char> winners;
    live.clear();
    // Both sets can fill in one unit: with a finish of 20, a way that brings the hare to 20 ends
    // the race, while one in which it rested at 15 goes on.
    for (const RaceState& s : next) {
      if (const auto ended = stop_test(rules_, s)) {
        if (std::find(winners.begin(), winners.end(), ended->winner) == winners.end()) {
          winners.push_back(ended->winner);
        }
      } else {
        live.push_back(s);
      }
    }
    std::vector<std::string> candidates;
    if (!winners.empty()) candidates.push_back(race_output::kRaceEnds);
    if (!live.empty()) candidates.push_back(turtle_line());
    if (auto end = at_end(candidates)) return *end;
    const Line line = lines_.peek();
    // Where the race may either end or go on, this line decides. If it is not the race-end line,
    // the ended states are left behind and the next pass judges the same line, still untaken, as
    // part of its unit.
    if (!winners.empty() && line.text == race_output::kRaceEnds) return ending_lines(winners);
    if (live.empty()) return mismatch(line, candidates);
  }
}

// --- The pattern -------------------------------------------------------------------------------

std::string samples_text(const std::vector<UnitWay>& ways, int64_t unit) {
  // Sorted and without repeats, so the text does not depend on the order of the ways. A single
  // sample gives the finished line; several give one line with H and T in place of the distances,
  // then the pairs, such as (12, 5) (15, 5).
  std::vector<Sample> all;
  for (const UnitWay& way : ways) {
    for (const Sample& s : way.samples) {
      if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
    }
  }
  std::sort(all.begin(), all.end(), [](const Sample& a, const Sample& b) {
    return std::tie(a.hare, a.turtle) < std::tie(b.hare, b.turtle);
  });
  if (all.size() == 1) return fmt::format("\"{}\"", progress_line(all.front(), unit));
  std::string pairs;
  for (const Sample& s : all)
    pairs += fmt::format("{}({}, {})", pairs.empty() ? "" : " ", s.hare, s.turtle);
  return fmt::format("\"{}H{}T{}{}\" with (H, T) one of {}", race_output::kProgressHare,
                     race_output::kProgressTurtle, race_output::kProgressUnit, unit, pairs);
}

class PatternWriter {
 public:
  PatternWriter(std::FILE* out, const FileLint& lint)
      : out_(out), lint_(lint), rules_(race_rules(lint.summary)) {}
  bool write(std::string_view header, std::optional<int64_t> through_unit);

 private:
  void flush_quiet(int64_t unit);
  void endings(const std::vector<char>& winners, bool goes_on);

  std::FILE* out_;
  const FileLint& lint_;
  const RaceRules rules_;
  int64_t quiet_from_ = -1;  // the first of a run of units with a turtle line alone
  // The number of live states, equal in each unit of the run.
  std::size_t quiet_ways_ = 0;
};

std::string ways_text(std::size_t ways) {
  return ways > 1 ? fmt::format(" ({} ways)", ways) : "";
}

// Prints the run from quiet_from_ to `unit` - 1 and closes it, or does nothing when none is open.
// For a run from 4, a call with 7 prints units 4-6 and a call with 5 prints unit 4.
void PatternWriter::flush_quiet(int64_t unit) {
  if (quiet_from_ < 0) return;
  if (quiet_from_ == unit - 1) {
    fmt::print(out_, "unit {}{}: the turtle's line\n", quiet_from_, ways_text(quiet_ways_));
  } else {
    fmt::print(out_, "units {}-{}{}: the turtle's line in each\n", quiet_from_, unit - 1,
               ways_text(quiet_ways_));
  }
  quiet_from_ = -1;
}

void PatternWriter::endings(const std::vector<char>& winners, bool goes_on) {
  std::string text;
  for (char winner : winners) {
    std::string lines = ending(*lint_.summary.winner, winner);
    // The last newline is dropped and inner ones are spelled out, which keeps an ending of several
    // lines on one line of the pattern.
    if (!lines.empty() && lines.back() == '\n') lines.pop_back();
    std::string shown;
    for (char c : lines) {
      if (c == '\n') {
        shown.append("\\n");
      } else {
        shown.push_back(c);
      }
    }
    text += fmt::format("{}{} wins: \"{}\"", text.empty() ? "" : "; or ",
                        winner == turtle_letter ? "the turtle" : "the hare", shown);
  }
  fmt::print(out_, "  {}{}\n", goes_on ? "the race may end here: " : "the race ends: ", text);
}

// Steps unit by unit, so the work grows with the units written, not with the records. Without
// `through_unit` the loop stops when no state goes on, the ways exceed kMaxWays or writing fails,
// so a race that can go on for ever needs a limit.
bool PatternWriter::write(std::string_view header, std::optional<int64_t> through_unit) {
  const std::size_t header_lines =
      static_cast<std::size_t>(std::count(header.begin(), header.end(), '\n'));
  fmt::print(out_, "lines 1-{}: as race_lint --expected-output prints them\n", header_lines);
  std::vector<RaceState> live = {RaceState{}};
  int64_t unit = 0;
  for (; !live.empty(); ++unit) {
    // The limit is inclusive: with 2, units 0 to 2 are written and the pass for unit 3 stops here.
    if (through_unit && unit > *through_unit) {
      flush_quiet(unit);
      fmt::print(out_, "(stopped after unit {})\n", *through_unit);
      return std::ferror(out_) == 0;
    }
    std::vector<UnitWay> ways;
    for (const RaceState& s : live) {
      for (UnitWay& way : permitted_ways(rules_, s)) ways.push_back(std::move(way));
    }
    std::vector<RaceState> next = after_ways(ways);
    deduplicate(next);
    if (next.size() > kMaxWays) {
      flush_quiet(unit);
      fmt::print(out_, "unit {}: more than {} ways; not followed further\n", unit, kMaxWays);
      return std::ferror(out_) == 0;
    }
    std::vector<char> winners;
    std::vector<RaceState> going_on;
    for (const RaceState& s : next) {
      if (const auto ended = stop_test(rules_, s)) {
        if (std::find(winners.begin(), winners.end(), ended->winner) == winners.end())
          winners.push_back(ended->winner);
      } else {
        going_on.push_back(s);
      }
    }
    const bool report = is_report_unit(unit, rules_.printing_delay);
    const bool quiet = !report && winners.empty();
    // An open run must be printed before this unit's own text and before quiet_ways_ changes, as
    // its line shows the old count. A progress line, a possible end or a different number of ways
    // closes it.
    if (!quiet || quiet_from_ < 0 || quiet_ways_ != live.size()) flush_quiet(unit);
    if (quiet) {
      if (quiet_from_ < 0) quiet_from_ = unit;
      quiet_ways_ = live.size();
    } else if (report) {
      fmt::print(out_, "unit {}{}: the turtle's line and, in either order, {}\n", unit,
                 ways_text(live.size()), samples_text(ways, unit));
    } else {
      fmt::print(out_, "unit {}{}: the turtle's line\n", unit, ways_text(live.size()));
    }
    if (!winners.empty()) endings(winners, !going_on.empty());
    live = std::move(going_on);
    if (std::ferror(out_) != 0) return false;
  }
  flush_quiet(unit);
  return std::ferror(out_) == 0;
}

// The output up to the race's first unit (or the whole output, for a file with no race to run).
std::string header_of(const std::string& run_path, const FileLint& lint) {
  return expected_output_prefix(run_path, lint, std::numeric_limits<std::size_t>::max(), -1).bytes;
}

bool has_race(const FileLint& lint) {
  // A finish of 0 or less leaves no race to run: both distances start at 0, so the stop test ends
  // it before unit 0.
  return lint.summary.read && !stop_test(race_rules(lint.summary), RaceState{});
}

}  // namespace

// Runs the unit once in each order and merges the orders that lead to the same state. Say the
// turtle is at 10 with speed 1, a record moves it by -6, the threshold is 5 and the rest length is
// 3. With the record first the hare sees a gap of 6 and rests; in the other two orders it sees 0
// and runs. Those two both leave the turtle at 5 and become one way with the samples of both.
std::vector<UnitWay> permitted_ways(const RaceRules& rules, const RaceState& s) {
  // Without a record one order is enough: apply_record() does nothing, and the hare's step must
  // precede the turtle's move, which would otherwise enter the gap.
  const int orders = record_due(rules, s) ? 3 : 1;
  std::vector<UnitWay> ways;
  for (int o = 0; o < orders; ++o) {
    RaceState x = s;
    std::vector<Sample> samples;
    // The distances before any change count too, as a progress line may be sampled there.
    add_sample(samples, x);
    for (Change change : kOrders[o]) {
      make(rules, change, x, s.turtle);
      add_sample(samples, x);
    }
    ++x.unit;
    // Orders can stay apart through saturation: from the 32-bit maximum, a record of -5 and then a
    // speed of 1 end 4 below it, while the move first stops at the limit and ends 5 below.
    const auto same =
        std::find_if(ways.begin(), ways.end(), [&](const UnitWay& way) { return way.after == x; });
    if (same == ways.end()) {
      ways.push_back(UnitWay{x, std::move(samples)});
      continue;
    }
    for (const Sample& sample : samples) {
      if (std::find(same->samples.begin(), same->samples.end(), sample) == same->samples.end())
        same->samples.push_back(sample);
    }
  }
  return ways;
}

// Jumps from record to record with advance(), since the orders matter only in a unit with a
// record. Each pass takes the live states through the next record's unit, so they share one unit
// and one next_record, and the passes number at most the records plus one. This relies on the
// records standing at rising units.
PermittedEnds permitted_ends(const RaceRules& rules, int64_t endless_through) {
  PermittedEnds ends;
  const auto ended = [&](const Outcome& o) {
    // may_end must be set after this line, which uses it to tell whether an end was noted before.
    // Last units of 12 and then 9 give a first of 9 and a latest of 12.
    ends.first_last_unit = ends.may_end ? std::min(ends.first_last_unit, o.last_unit) : o.last_unit;
    ends.may_end = true;
    ends.latest_last_unit = std::max(ends.latest_last_unit, o.last_unit);
    ends.most_progress_lines = std::max(ends.most_progress_lines, o.progress_lines);
    (o.winner == turtle_letter ? ends.turtle_may_win : ends.hare_may_win) = true;
    ends.beyond |= o.beyond;
  };
  std::vector<RaceState> live = {RaceState{}};
  while (!live.empty()) {
    std::vector<RaceState> next;
    for (const RaceState& s : live) {
      const bool more = s.next_record < rules.records.size();
      const std::optional<int64_t> until =
          more ? std::optional<int64_t>(rules.records[s.next_record].time) : std::nullopt;
      const Advance a = advance(rules, s, until);
      if (a.ended) {
        ended(*a.ended);
        continue;
      }
      if (!until) {
        ends.may_never_end = true;
        // The state returned for an endless race is the one before its endless stretch, so the
        // flags raised in that stretch are still missing. This collects them for the units before
        // `endless_through`: a turtle at 0 with speed -1 passes the lower limit in unit 2^31,
        // which counts if `endless_through` is above 2^31.
        const Advance later = advance(rules, a.state, std::max(endless_through, a.state.unit));
        ends.beyond |= later.state.beyond;
        continue;
      }
      // These states have not had their stop test; advance() begins with it in the next pass,
      // which catches a race that ends in the record's own unit.
      for (const UnitWay& way : permitted_ways(rules, a.state)) next.push_back(way.after);
    }
    deduplicate(next);
    if (next.size() > kMaxWays) {
      // The ends found so far stay in the result, without those the dropped states would have
      // reached.
      ends.followed = false;
      return ends;
    }
    live = std::move(next);
  }
  return ends;
}

PermittedMatch match_permitted(const std::string& run_path, const FileLint& lint,
                               std::string_view output, bool cut) {
  Matcher matcher(lint, output, cut);
  const std::string header = header_of(run_path, lint);
  return has_race(lint) ? matcher.race(header) : matcher.fixed(header);
}

bool write_permitted(std::FILE* out, const std::string& run_path, const FileLint& lint,
                     std::optional<int64_t> through_unit) {
  const std::string header = header_of(run_path, lint);
  if (!has_race(lint)) {
    const auto lines = std::count(header.begin(), header.end(), '\n');
    fmt::print(out, "lines 1-{}: as race_lint --expected-output prints them; no unit runs\n",
               lines);
    return std::ferror(out) == 0;
  }
  return PatternWriter(out, lint).write(header, through_unit);
}

// Pairs each case the file raises with what the kit does there. For a file that was read, the
// cases come from its permitted runs together, so one that a single order reaches is listed too.
std::vector<OpenChoice> open_choices(const FileLint& lint, int64_t endless_through) {
  const Summary& s = lint.summary;
  if (lint.unreadable) return {};
  if (!s.read) {
    if (s.refusal == ReadProblem::out_of_range) {
      return {{"a number outside the 32-bit range", "refuses the file where the number stands"}};
    }
    if (s.refusal == ReadProblem::negative_count) {
      return {{"a negative count of records", "refuses the file before reading a record"}};
    }
    return {};
  }
  const RaceRules rules = race_rules(s);
  const PermittedEnds ends = permitted_ends(rules, endless_through);
  std::vector<OpenChoice> open;
  // A race that ends before unit 0 has a last unit of -1 and prints no progress line, so its
  // printing delay makes no difference.
  const bool runs = ends.may_never_end || ends.latest_last_unit >= 0;
  if (rules.printing_delay == 0 && runs) {
    open.push_back({"a printing delay of 0", "prints a progress line in unit 0 only"});
  }
  if ((ends.beyond & kDistanceSaturated) != 0) {
    open.push_back({"a distance past the 32-bit limits", "stops it at the limit"});
  }
  if ((ends.beyond & kGapBeyond) != 0) {
    open.push_back({"the hare's gap beyond the 32-bit range", "takes the gap in 64 bits"});
  }
  if ((ends.beyond & kRestBeyond) != 0) {
    open.push_back(
        {"the hare's rest length minus 1 below the 32-bit range", "takes it in 64 bits"});
  }
  // Units count from 0, so 2^31 units end with number 2^31 - 1, which still fits 32 bits; one more
  // unit passes this test.
  if (ends.latest_last_unit > std::numeric_limits<int32_t>::max()) {
    open.push_back({"more than 2^31 units", "numbers the units in 64 bits"});
  }
  if (!ends.followed) {
    open.push_back({"more permitted runs than can be followed", "holds the run to its own order"});
  }
  return open;
}

}  // namespace race_lint
