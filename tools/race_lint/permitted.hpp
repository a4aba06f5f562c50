// The outputs a correct race_sim may print for one race file, and a run's output held to them.
//
// Fixed for every correct race_sim: the bytes before the race (the reader's, as
// expected_output.hpp writes them; for a file race_sim refuses, its whole output), one turtle
// line in every unit, one progress line in each report unit naming that unit, and at the end the
// race-end line and the verdict on the winner.
//
// Left to each race_sim, and so permitted in every combination:
// - when the Randomizer applies a unit's record: before the Hare's step, between it and the
//   Turtle's move, or after the move. In a unit whose record moves the turtle and in which the
//   hare decides, the Hare's gap is then minus the record's distance or 0, so the race itself can
//   branch: another hare move, another winner, another last unit;
// - when the Report samples the two distances: at any moment of the unit's move phase, before or
//   after each of its changes;
// - the order of a unit's turtle line and progress line.
// The arithmetic is the kit's (outcome.hpp). Where a value of the race passes the 32-bit range,
// or the file holds what the reader may take either way, the result is open as well: such a file
// is an edge (open_choices), and what is permitted for it is the kit's choice, in any order.
//
// The model follows every permitted run at once, as the set of the race's states at the start of
// a unit, each state once. A race branches only in a unit whose record moves the turtle while the
// hare decides, so the set stays small; past kMaxWays states it is not followed (`followed`
// false), and a caller holds the run to the kit's own output instead.
//
// Cost: matching is linear in the output times the states; permitted_ends steps from record to
// record (outcome.hpp's advance), so a race of 10^9 units costs what its records cost.
#ifndef PTHREAD_KIT_RACE_LINT_PERMITTED_HPP
#define PTHREAD_KIT_RACE_LINT_PERMITTED_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lint.hpp"
#include "outcome.hpp"

namespace race_lint {

inline constexpr std::size_t kMaxWays = 4096;

// How many units of a race that never ends race_check lets a run print before it stops it; an
// endless race's open choices are looked for as far as that.
inline constexpr int64_t kCheckedEndlessUnits = 1000;

// The two distances a progress line shows.
struct Sample {
  int32_t hare = 0;
  int32_t turtle = 0;
  bool operator==(const Sample&) const = default;
};

// One permitted way through a unit from a state: the state at the start of the next unit, and
// every pair of distances the unit's progress line may show on the way.
struct UnitWay {
  RaceState after;
  std::vector<Sample> samples;
};

// Every permitted way through `s`'s unit, each resulting state once (its samples merged).
std::vector<UnitWay> permitted_ways(const RaceRules& rules, const RaceState& s);

// How the permitted runs of a race end.
struct PermittedEnds {
  bool followed = true;         // false: more than kMaxWays states at once
  bool may_end = false;         // some permitted run ends
  bool may_never_end = false;   // some permitted run never ends
  int64_t first_last_unit = 0;  // of those that end: the earliest and the latest last unit
  int64_t latest_last_unit = -1;
  int64_t most_progress_lines = 0;  // of those that end
  bool turtle_may_win = false;
  bool hare_may_win = false;
  uint8_t beyond = kNothingBeyond;  // Beyond32 flags of any permitted run, through
                                    // `endless_through` units of one that never ends
};

PermittedEnds permitted_ends(const RaceRules& rules, int64_t endless_through);

// A run's output held to the permitted outputs.
struct PermittedMatch {
  bool followed = true;    // false: too many states; nothing is said
  bool permitted = false;  // every line is one a permitted run prints there, and it ends where
                           // one may end (or it was cut)
  std::size_t line = 0;    // otherwise: the first line no permitted run prints (1-based)
  std::optional<std::string> seen;  // that line as printed; nullopt: the output ended there
  std::string nearest;  // the permitted line nearest to it there; "" where a run may end there
  int64_t units = 0;    // units the output got through
};

// `run_path` is the path the run was given (test-file=PATH), as the first line shows it. A `cut`
// output was stopped: it may end anywhere, even inside a line that a permitted run prints.
PermittedMatch match_permitted(const std::string& run_path, const FileLint& lint,
                               std::string_view output, bool cut);

// The permitted outputs as a compact pattern, unit by unit: which lines, in which orders, with
// which distances; a race that never ends stops after `through_unit`. False when a write failed.
bool write_permitted(std::FILE* out, const std::string& run_path, const FileLint& lint,
                     std::optional<int64_t> through_unit);

// Something in the file or its race that the rules race_sim follows leave open, and what the kit
// does with it.
struct OpenChoice {
  std::string what;  // "a printing delay of 0"
  std::string kit;   // "prints a progress line in unit 0 only"
};

// What the file's outputs rest on that the rules leave open; empty for a file every correct
// race_sim prints alike (within the permitted orders). A race that never ends is looked at
// through `endless_through` units, as far as a run of it goes.
std::vector<OpenChoice> open_choices(const FileLint& lint, int64_t endless_through);

// Which of pthread_grade's race checks a file is graded in: a file with an open choice is an
// edge (graded apart, in race.edges, since a correct race_sim may print otherwise there); every
// other file is held to what every correct race_sim prints (race.suite and race.your_barrier).
inline constexpr const char* kSuiteCheck = "race.suite";
inline constexpr const char* kEdgesCheck = "race.edges";
inline bool is_edge(const FileLint& lint, int64_t endless_through) {
  return !open_choices(lint, endless_through).empty();
}

}  // namespace race_lint

#endif
