// What each race file is held to, loaded once per file before its first run (verdict.hpp's
// Expectation): the file read with race_sim's own reader (its expected winner, how its race
// ends, its first error, what it says the output is), NAME.out when there is one, whether it is
// being blessed, the stage of a moved suite (a private directory holding a copy of the file at
// the path NAME.out records), and the file's limits.
#ifndef PTHREAD_KIT_RACE_CHECK_EXPECTATIONS_HPP
#define PTHREAD_KIT_RACE_CHECK_EXPECTATIONS_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "checker.hpp"
#include "tools/race_lint/lint.hpp"
#include "verdict.hpp"

namespace race_check {

// `seconds_per_unit` gives the program's measured cost of a unit, for a long race's timeout;
// it is called only when one needs it.
std::shared_ptr<const Expectation> load_expectation(
    const RaceFile& file, const CheckSettings& settings,
    const std::function<double()>& seconds_per_unit);

// A file's limits. Those the user gave hold; otherwise a race whose known output (every number
// at its widest) is larger than the cap gets that size, an eighth more and 1 MiB, and a race
// that would take more than the timeout at `seconds_per_unit` gets 3 times that (both within
// the largest limits). Only races of more than kUnitsWorthMeasuring units need the cost per
// unit, which the suite measures once, on a race of 2,000 units, when it first needs it.
inline constexpr int64_t kUnitsWorthMeasuring = 20000;
struct FileLimits {
  double timeout_seconds;
  std::size_t max_output_bytes;
};
FileLimits fitted_limits(const race_lint::Summary& summary, std::size_t path_bytes,
                         const JudgeSettings& settings, double seconds_per_unit);

}  // namespace race_check

#endif
