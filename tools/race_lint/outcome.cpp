#include "outcome.hpp"

#include <algorithm>
#include <limits>

namespace race_lint {
namespace {

// Unit counts and sums of many steps exceed 64 bits before they are clamped.
using Wide = __int128;

constexpr Wide kNever = std::numeric_limits<int64_t>::max();

bool fits32(Wide value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

int32_t clamp32(Wide value) {
  return static_cast<int32_t>(std::clamp<Wide>(value, std::numeric_limits<int32_t>::min(),
                                               std::numeric_limits<int32_t>::max()));
}

// A distance's saturating sum, noting in `beyond` when it had to saturate.
int32_t saturating(Wide value, uint8_t& beyond) {
  if (!fits32(value)) beyond |= kDistanceSaturated;
  return clamp32(value);
}

// race_sim's unit counter is 64 bits. The slowest possible finish (a hare that needs 2^32 - 1
// moves, one every 2^31 units, after a record near unit 2^31) still ends below 2^63, so the clamp
// never changes a unit.
int64_t clamp64(Wide value) {
  return static_cast<int64_t>(std::min<Wide>(value, std::numeric_limits<int64_t>::max()));
}

Wide ceil_div(Wide numerator, Wide denominator) {
  return (numerator + denominator - 1) / denominator;
}

// The hare's decision on a gap: whether it runs, and in how many units it decides again.
struct Decision {
  bool runs = false;
  int64_t period = 1;
};

Decision decide(const RaceRules& rules, int64_t gap) {
  const bool close = gap < rules.threshold;
  const int64_t rest = close ? int64_t{rules.rest} : int64_t{rules.rest} - 1;
  return Decision{close || rules.rest == 0, std::max<int64_t>(rest, 0) + 1};
}

// What a decision on `gap` takes past the 32-bit range.
uint8_t decision_beyond(const RaceRules& rules, int64_t gap) {
  uint8_t beyond = fits32(gap) ? kNothingBeyond : kGapBeyond;
  if (gap >= rules.threshold && !fits32(Wide{rules.rest} - 1)) beyond |= kRestBeyond;
  return beyond;
}

}  // namespace

std::optional<Outcome> stop_test(const RaceRules& rules, const RaceState& s) {
  const bool turtle = s.turtle >= rules.finish;
  if (!turtle && s.hare < rules.finish) return std::nullopt;
  Outcome o;
  o.ends = true;
  o.last_unit = s.unit - 1;
  o.winner = turtle ? turtle_letter : hare_letter;
  o.turtle = s.turtle;
  o.hare = s.hare;
  o.progress_lines = progress_lines(rules.printing_delay, o.last_unit);
  o.beyond = s.beyond;
  return o;
}

bool record_due(const RaceRules& rules, const RaceState& s) {
  return s.next_record < rules.records.size() && rules.records[s.next_record].time == s.unit;
}

void apply_record(const RaceRules& rules, RaceState& s) {
  if (!record_due(rules, s)) return;
  const Repositioning& r = rules.records[s.next_record++];
  int32_t& target = r.player == turtle_letter ? s.turtle : s.hare;
  target = saturating(Wide{target} + r.distance, s.beyond);
}

void hare_step(const RaceRules& rules, RaceState& s, int32_t turtle_at_start) {
  if (s.hare_decides_at > s.unit) return;
  const int64_t gap = int64_t{turtle_at_start} - s.turtle;
  const Decision d = decide(rules, gap);
  s.beyond |= decision_beyond(rules, gap);
  if (d.runs) s.hare = saturating(Wide{s.hare} + rules.hare_speed, s.beyond);
  s.hare_decides_at = s.unit + d.period;
}

void turtle_move(const RaceRules& rules, RaceState& s) {
  s.turtle = saturating(Wide{s.turtle} + rules.turtle_speed, s.beyond);
}

namespace {

// One unit, in race_sim's order, without the stop tests around it.
RaceState run_unit(const RaceRules& rules, RaceState s) {
  const int32_t turtle_at_start = s.turtle;
  apply_record(rules, s);
  hare_step(rules, s, turtle_at_start);
  turtle_move(rules, s);
  ++s.unit;
  return s;
}

// A stretch of units with no record: every decision sees a gap of 0.
class Stretch {
 public:
  Stretch(const RaceRules& rules, const RaceState& s)
      : rules_(rules), s_(s), d_(decide(rules, 0)) {}

  // The hare's decisions in units s.unit to `last`, inclusive.
  Wide decisions_through(Wide last) const {
    if (last < s_.hare_decides_at) return 0;
    return (last - s_.hare_decides_at) / d_.period + 1;
  }

  // Each distance moves one way in a stretch: it went past a limit exactly when its end did.
  RaceState at_end_of(Wide last) const {
    RaceState end = s_;
    const Wide decisions = decisions_through(last);
    end.turtle =
        saturating(Wide{s_.turtle} + (last - s_.unit + 1) * rules_.turtle_speed, end.beyond);
    if (d_.runs) end.hare = saturating(Wide{s_.hare} + decisions * rules_.hare_speed, end.beyond);
    if (decisions > 0) {
      end.hare_decides_at = clamp64(s_.hare_decides_at + decisions * d_.period);
      end.beyond |= decision_beyond(rules_, 0);
    }
    end.unit = clamp64(last + 1);
    return end;
  }

  // The first unit at whose end a distance is at or past the finish, or kNever.
  Wide first_finish() const {
    Wide first = kNever;
    const Wide finish = rules_.finish;
    if (rules_.turtle_speed > 0) {
      first = s_.unit + ceil_div(finish - s_.turtle, rules_.turtle_speed) - 1;
    }
    if (d_.runs && rules_.hare_speed > 0) {
      const Wide moves = ceil_div(finish - s_.hare, rules_.hare_speed);
      first = std::min(first, s_.hare_decides_at + (moves - 1) * d_.period);
    }
    return first;
  }

 private:
  const RaceRules& rules_;
  RaceState s_;
  Decision d_;
};

}  // namespace

bool hare_runs_on_a_level_gap(const RaceRules& rules) {
  return decide(rules, 0).runs;
}

int64_t progress_lines(int32_t printing_delay, int64_t last_unit) {
  if (last_unit < 0) return 0;
  if (printing_delay == 0) return 1;
  const int64_t period = printing_delay < 0 ? -int64_t{printing_delay} : printing_delay;
  return last_unit / period + 1;
}

Advance step_unit(const RaceRules& rules, const RaceState& from) {
  if (auto ended = stop_test(rules, from)) return Advance{ended, from};
  const RaceState next = run_unit(rules, from);
  return Advance{stop_test(rules, next), next};
}

Advance advance(const RaceRules& rules, const RaceState& from, std::optional<int64_t> until) {
  RaceState s = from;
  for (;;) {
    if (auto ended = stop_test(rules, s)) return Advance{ended, s};
    if (until && s.unit >= *until) return Advance{std::nullopt, s};
    Wide stretch_end = until ? Wide{*until} : kNever;  // exclusive
    if (s.next_record < rules.records.size()) {
      const int64_t record_unit = rules.records[s.next_record].time;
      if (record_unit == s.unit) {
        s = run_unit(rules, s);
        continue;
      }
      // A record whose unit has passed never applies (a state the race itself never reaches).
      if (record_unit > s.unit) stretch_end = std::min<Wide>(stretch_end, record_unit);
    }
    const Stretch stretch(rules, s);
    const Wide first = stretch.first_finish();
    if (first < stretch_end) return Advance{stop_test(rules, stretch.at_end_of(first)), s};
    if (stretch_end >= kNever) return Advance{std::nullopt, s};  // endless: proven
    s = stretch.at_end_of(stretch_end - 1);
  }
}

Outcome race_outcome(const RaceRules& rules) {
  const Advance whole = advance(rules, RaceState{}, std::nullopt);
  return whole.ended ? *whole.ended : Outcome{};
}

}  // namespace race_lint
