#include "race_echo.hpp"

#include "race_file.hpp"
#include "race_output.hpp"

void echo_invalid_file_format(std::FILE* out) {
  std::fprintf(out, "%s\n", race_output::kInvalidFileFormat);
}

void echo_entered_filename(std::FILE* out, const char* path) {
  std::fprintf(out, "%s%s\n", race_output::kEnteredFilename, path);
}

void echo_couldnt_open(std::FILE* out, const char* path) {
  std::fprintf(out, "%s%s\n", race_output::kCouldntOpen, path);
}

void echo_wrong_format(std::FILE* out) {
  std::fprintf(out, "%s\n", race_output::kWrongFormat);
}

void echo_parameter_table(std::FILE* out, race* run) {
  const RaceParameters parameters = race_parameters(run);
  std::fprintf(out, "%s\n", race_output::kTableRule);
  for (int row = 0; row < race_output::kParameterCount; ++row) {
    std::fprintf(out, race_output::kParameterRowFormat, race_output::kParameterLabels[row],
                 *parameters.fields[row]);
  }
  std::fprintf(out, "%s\n", race_output::kTableRule);
}

void echo_repositioning_table(std::FILE* out, const race* run) {
  std::fprintf(out, "%s\n", race_output::kRepositioningTitle);
  std::fprintf(out, "%s\n", race_output::kRepositioningHeader);
  for (int32_t index = 0; index < run->repositioning_count; ++index) {
    const Repositioning& record = run->reposition[index];
    std::fprintf(out, race_output::kRepositioningRowFormat, race_output::kLetterWidth,
                 record.player, race_output::kTimeWidth, record.time, race_output::kDistanceWidth,
                 record.distance);
  }
}

void echo_race_begins(std::FILE* out) {
  std::fprintf(out, "%s\n%s\n", race_output::kRepositioningRule, race_output::kRaceBegins);
}

void echo_race_ends(std::FILE* out, char expected, char computed) {
  if (computed == expected) {
    std::fprintf(out, "%s\n%s\n", race_output::kRaceEnds, race_output::kCorrect);
    return;
  }
  std::fprintf(out, "%s\n%s\n%s%c%s\n%s%c%s\n", race_output::kRaceEnds, race_output::kWrong,
               race_output::kExpectedWas, expected, race_output::kLetterEnd,
               race_output::kYouOutput, computed, race_output::kLetterEnd);
}
