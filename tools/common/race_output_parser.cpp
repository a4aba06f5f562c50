#include "race_output_parser.hpp"

#include <charconv>
#include <limits>

#include "3_race/race_output.hpp"

namespace race_output {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A number at `at` in `line` (after the spaces a right-aligned field puts before it), then
// exactly `then`; moves `at` past both.
bool take_number(std::string_view line, std::size_t& at, int64_t& value, std::string_view then,
                 bool skip_spaces = false) {
  if (skip_spaces) {
    while (at < line.size() && line[at] == ' ') ++at;
  }
  const char* begin = line.data() + at;
  const auto [end, error] = std::from_chars(begin, line.data() + line.size(), value);
  if (error != std::errc()) return false;
  at += static_cast<std::size_t>(end - begin);
  if (line.substr(at, then.size()) != then) return false;
  at += then.size();
  return true;
}

bool fits_32_bits(int64_t value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

// "| LABEL: VALUE    |" for the finish.
std::optional<int64_t> finish_row(std::string_view line) {
  const std::string prefix = std::string(kParameterRowStart) + kParameterLabels[kFinishParameter] +
                             kParameterRowSeparator;
  if (!starts_with(line, prefix)) return std::nullopt;
  std::size_t at = prefix.size();
  int64_t value = 0;
  if (!take_number(line, at, value, "", true)) return std::nullopt;
  return value;
}

// "| LETTER | TIME | DISTANCE  |".
std::optional<Repositioning> repositioning_row(std::string_view line) {
  const std::size_t letter_at = std::string_view(kRepositioningRowStart).size() + kLetterWidth - 1;
  if (!starts_with(line, kRepositioningRowStart) || line.size() <= letter_at) return std::nullopt;
  std::size_t at = letter_at + 1;
  if (line.substr(at, std::string_view(kRepositioningColumnSeparator).size()) !=
      kRepositioningColumnSeparator) {
    return std::nullopt;
  }
  at += std::string_view(kRepositioningColumnSeparator).size();
  int64_t time = 0;
  int64_t distance = 0;
  if (!take_number(line, at, time, kRepositioningColumnSeparator, true) ||
      !take_number(line, at, distance, kRepositioningRowEnd, true) || at != line.size() ||
      !fits_32_bits(time) || !fits_32_bits(distance)) {
    return std::nullopt;
  }
  return Repositioning{line[letter_at], static_cast<int32_t>(time),
                       static_cast<int32_t>(distance)};
}

bool is_refusal(std::string_view line) {
  return line == kWrongFormat || line == kInvalidFileFormat || starts_with(line, kCouldntOpen);
}

// The last wrong-output block: kWrong "\n" kExpectedWas X kLetterEnd "\n" kYouOutput Y kLetterEnd.
std::optional<Verdict> wrong_winner(std::string_view output) {
  const std::string marker = std::string(kWrong) + "\n" + kExpectedWas;
  const std::size_t at = output.rfind(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = output.substr(at + marker.size());
  const std::string middle = std::string(kLetterEnd) + "\n" + kYouOutput;
  const std::size_t computed_at = 1 + middle.size();
  if (rest.size() < computed_at + 1 || rest.substr(1, middle.size()) != middle) return std::nullopt;
  Verdict verdict;
  verdict.ending = Ending::wrong_winner;
  verdict.expected = rest[0];
  verdict.computed = rest[computed_at];
  return verdict;
}

}  // namespace

std::string_view last_line(std::string_view output) {
  std::size_t end = output.size();
  while (end > 0 && output[end - 1] == '\n') --end;
  const std::size_t at = end == 0 ? std::string_view::npos : output.rfind('\n', end - 1);
  const std::size_t start = at == std::string_view::npos ? 0 : at + 1;
  return output.substr(start, end - start);
}

Verdict verdict_of(std::string_view output) {
  const std::string_view line = last_line(output);
  Verdict verdict;
  if (is_refusal(line)) {
    verdict.ending = Ending::refused;
    verdict.refusal = std::string(line);
  } else if (line == kCorrect) {
    verdict.ending = Ending::correct;
  } else if (const auto wrong = wrong_winner(output)) {
    verdict = *wrong;
  }
  return verdict;
}

std::string verdict_lines(const Verdict& verdict) {
  switch (verdict.ending) {
    case Ending::correct:
      return std::string(kCorrect) + "\n";
    case Ending::wrong_winner:
      return std::string(kWrong) + "\n" + kExpectedWas + verdict.expected + kLetterEnd + "\n" +
             kYouOutput + verdict.computed + kLetterEnd + "\n";
    case Ending::refused:
      return verdict.refusal + "\n";
    case Ending::none:
      break;
  }
  return "";
}

bool parse_progress_line(std::string_view line, ProgressPoint& point) {
  if (!starts_with(line, kProgressHare)) return false;
  std::size_t at = std::string_view(kProgressHare).size();
  return take_number(line, at, point.hare, kProgressTurtle) &&
         take_number(line, at, point.turtle, kProgressUnit) &&
         take_number(line, at, point.unit, "") && at == line.size();
}

int64_t units_done(std::string_view output) {
  int64_t units = 0;
  for_each_line(output, [&](std::string_view line) { units += line == kTurtleLine; });
  return units;
}

EchoedRace echoed_race(std::string_view output) {
  EchoedRace race;
  bool in_table = false;
  // The tables stand before the race; the progress lines after it need no look.
  const std::size_t begins = output.find(std::string(kRaceBegins) + "\n");
  for_each_line(output.substr(0, begins), [&](std::string_view line) {
    if (const auto finish = finish_row(line)) {
      race.finish = finish;
    } else if (starts_with(line, kRepositioningColumns)) {
      in_table = true;
    } else if (in_table) {
      if (const auto record = repositioning_row(line)) race.records.push_back(*record);
    }
  });
  return race;
}

}  // namespace race_output
