// What a correct race_sim prints for a race file, byte for byte, made from the file alone.
//
// The bytes are race_sim's own: the file is read by race_sim's reader (through lint.hpp), every
// line is written by race_sim's echo functions (3_race/race_echo.hpp), and the race is stepped by
// the reference stepper of outcome.hpp, one unit at a time. Within a unit the order is the kit's:
// the turtle's line, then, in a report unit, the progress line with the distances at the end of
// the unit. An implementation that orders a unit's two lines the other way prints the same lines
// in another order (race_check --compare sorted accepts it).
//
// Streaming: the output is written as it is made, so a race of 10^9 units costs no memory; a
// write that fails stops it at the end of that unit. A race that never ends is written until
// `through_unit`, or until a write fails.
#ifndef PTHREAD_KIT_RACE_LINT_EXPECTED_OUTPUT_HPP
#define PTHREAD_KIT_RACE_LINT_EXPECTED_OUTPUT_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "lint.hpp"

namespace race_lint {

struct ExpectedWrite {
  bool whole = false;         // written up to its last line: refused, or the race ended
  bool write_failed = false;  // a write failed, and the output stops there
};

// Writes what `race_sim test-file=PATH` prints when PATH names the file `lint` read (the path is
// printed as given). With `through_unit`, stops after that unit's lines if the race still runs.
ExpectedWrite write_expected_output(std::FILE* out, const std::string& path, const FileLint& lint,
                                    std::optional<int64_t> through_unit = std::nullopt);

struct ExpectedPrefix {
  std::string bytes;
  bool whole = false;  // `bytes` is the whole output; else its first `limit` bytes or more
};

// The output's first `limit` bytes, or the whole of it when it is shorter (cut after
// `through_unit`, as write_expected_output cuts it): what a run's output is compared with.
ExpectedPrefix expected_output_prefix(const std::string& path, const FileLint& lint,
                                      std::size_t limit,
                                      std::optional<int64_t> through_unit = std::nullopt);

}  // namespace race_lint

#endif
