// How a race ends, found from its file alone, in time linear in its records.
//
// A race is deterministic: race_sim's units follow one rule (the Randomizer's record, then the
// Hare's step, which sees that record, then the Turtle's move), every change of a distance
// saturates at the 32-bit limits, and the race ends at the end of the first unit in which either
// distance is at or past the finish, the turtle winning a tie.
//
// Why stepping from record to record is exact: between two units that apply a record, nothing
// changes the turtle's distance but its own speed, so each of the hare's decisions sees a gap of
// 0 and takes the same branch. The turtle then moves by a constant step each unit, the hare by a
// constant step in every P-th unit from its next decision (P is max(rest, 0) + 1 when it runs,
// max(rest - 1, 0) + 1 when it does not), and both are monotonic, so a saturating sum of k steps
// is the clamped exact sum. The first unit in which each distance reaches the finish is then one
// division, and a unit with a record is stepped alone, exactly as race_sim does. After the last
// record the same holds for ever: when neither reaches the finish there, the race never ends.
// The result is complete (every race that ends gets its last unit and winner, every other race
// is proven endless) and agrees with running the race unit by unit.
//
// Cost: O(1) per applying record, whatever their times; no allocation.
#ifndef PTHREAD_KIT_RACE_LINT_OUTCOME_HPP
#define PTHREAD_KIT_RACE_LINT_OUTCOME_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "3_race/hare_tortoise.hpp"

namespace race_lint {

// The parameters and the records that apply (the first applying_records() of the table).
struct RaceRules {
  int32_t printing_delay = 1;
  int32_t turtle_speed = 0;
  int32_t hare_speed = 0;
  int32_t rest = 0;       // the hare's rest length
  int32_t threshold = 0;  // the hare-turtle distance for rest
  int32_t finish = 0;
  std::span<const Repositioning> records;
};

// What went past the 32-bit range on the way, where race_sim's record has 32-bit fields: the
// kit saturates a distance and computes the gap and the rest in 64 bits; the Parts leave what
// happens there open (a program in plain int32 arithmetic overflows).
enum Beyond32 : uint8_t {
  kNothingBeyond = 0,
  kDistanceSaturated = 1,  // a change of a distance went past a limit, and stopped at it
  kGapBeyond = 2,          // the hare's gap, turtle_prev_dist - turtle_dist
  kRestBeyond = 4,         // the hare's rest length minus 1
};

// The race at the start of a unit, before its stop test.
struct RaceState {
  int64_t unit = 0;  // the unit about to run
  int32_t turtle = 0;
  int32_t hare = 0;
  int64_t hare_decides_at = 0;      // the first unit >= `unit` in which the hare decides
  std::size_t next_record = 0;      // the next record of the rules that has not applied
  uint8_t beyond = kNothingBeyond;  // Beyond32 flags, of every unit so far
  bool operator==(const RaceState&) const = default;
};

struct Outcome {
  bool ends = false;
  int64_t last_unit = -1;  // -1: ended before unit 0 (the finish is 0 or less)
  char winner = 0;         // turtle_letter or hare_letter
  int32_t turtle = 0;      // the distances at the end
  int32_t hare = 0;
  int64_t progress_lines = 0;       // the progress lines race_sim prints on the way
  uint8_t beyond = kNothingBeyond;  // Beyond32 flags of the race on its way
  int64_t units() const { return last_unit + 1; }
  bool operator==(const Outcome&) const = default;
};

// Either the race ended before `until`, or its state at the start of unit `until`.
struct Advance {
  std::optional<Outcome> ended;
  RaceState state;
};

// Runs the race from `from` up to, not including, unit `until` (nullopt: for ever), step by step
// from record to record. With no `until` the result always has `ended` or proves the race
// endless (ended empty).
Advance advance(const RaceRules& rules, const RaceState& from, std::optional<int64_t> until);

// Runs exactly one unit, as race_sim does: the reference for advance().
Advance step_unit(const RaceRules& rules, const RaceState& from);

// The three changes a unit can make, each as its actor makes it; a unit makes them in any order
// in which the Hare's step comes before the Turtle's move (race_sim: the record first).
// Whether a record applies in `s`'s unit (the Randomizer's step changes a distance).
bool record_due(const RaceRules& rules, const RaceState& s);
// The Randomizer's step: the record due, if any, applied.
void apply_record(const RaceRules& rules, RaceState& s);
// The Hare's step: when it decides in this unit, it decides on the gap from `turtle_at_start`,
// the turtle's distance when the unit began.
void hare_step(const RaceRules& rules, RaceState& s, int32_t turtle_at_start);
// The Turtle's move.
void turtle_move(const RaceRules& rules, RaceState& s);
// The stop test at the start of `s`'s unit: the race's end when either distance is at the finish.
std::optional<Outcome> stop_test(const RaceRules& rules, const RaceState& s);

// The whole race from its start.
Outcome race_outcome(const RaceRules& rules);

// Whether the hare runs when it decides on a gap of 0, as it does in every unit without a record
// that moves the turtle: the gap is below the threshold, or its rest length is 0.
bool hare_runs_on_a_level_gap(const RaceRules& rules);

// Progress lines printed by a race whose last unit is `last_unit` (-1: none ran).
int64_t progress_lines(int32_t printing_delay, int64_t last_unit);

}  // namespace race_lint

#endif
