// Reading what a race_sim printed, through the names race_sim prints with (3_race/
// race_output.hpp): the verdict or refusal at the end, the tables it echoed, its progress lines.
// The output may come from any implementation under test, so nothing here trusts it: a line that
// does not have the expected shape is not what it looks for, numbers are read as 64-bit values
// (a line whose number does not fit is no match), and nothing is copied but what is returned.
#ifndef PTHREAD_KIT_TOOLS_RACE_OUTPUT_PARSER_HPP
#define PTHREAD_KIT_TOOLS_RACE_OUTPUT_PARSER_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "3_race/hare_tortoise.hpp"

namespace race_output {

enum class Ending {
  none,          // no verdict and no refusal
  correct,       // the last line is kCorrect
  wrong_winner,  // kWrong, kExpectedWas X, kYouOutput Y (the last such block)
  refused,       // the last line is a refusal
};

struct Verdict {
  Ending ending = Ending::none;
  char expected = 0;     // wrong_winner: the letters as printed
  char computed = 0;
  std::string refusal;  // refused: the refusal's line
  bool operator==(const Verdict&) const = default;
};

// How the output ends: a refusal or "Correct output." on its last line that is not empty, else
// the last wrong-output block anywhere, else none.
Verdict verdict_of(std::string_view output);

// The lines that state the verdict or the refusal, as printed ("" when none): what a run
// concludes, for comparing runs by their verdict alone.
std::string verdict_lines(const Verdict& verdict);

// The last line that is not empty, without its newline.
std::string_view last_line(std::string_view output);

struct ProgressPoint {
  int64_t unit = 0;
  int64_t hare = 0;
  int64_t turtle = 0;
};

// A whole progress line (no newline): kProgressHare H kProgressTurtle T kProgressUnit U.
bool parse_progress_line(std::string_view line, ProgressPoint& point);

// How many units the run got through: its kTurtleLine lines, one a unit (what it printed when
// it was stopped, say).
int64_t units_done(std::string_view output);

// What the run echoed of its race file, from the lines before kRaceBegins.
struct EchoedRace {
  std::optional<int64_t> finish;       // the "Total distance" row
  std::vector<Repositioning> records;  // the rows of the repositioning table that fit 32 bits
};
EchoedRace echoed_race(std::string_view output);

// Calls `each` with every line of `text`, without its newline (a last line without one too).
template <typename Each>
void for_each_line(std::string_view text, Each each) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    each(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace race_output

#endif
