// race_sim: reads the race test file named by the last "test-file=PATH" argument, runs the race
// and prints whether its winner is the one the file expects. The exit status is 0 whatever the
// verdict; only a thread or memory that cannot be had ends it otherwise.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/must.hpp"
#include "checked_sync.hpp"
#include "hare_tortoise.hpp"
#include "race_echo.hpp"
#include "race_file.hpp"

char w;  // the expected winner letter, set by parseInput

namespace {

int32_t refuse(std::FILE* file) {
  echo_wrong_format(stdout);
  std::fclose(file);
  return -1;
}

}  // namespace

// Reads the test file into `run`'s configuration and `w`, echoing it as two tables. 0 on
// success; -1 after printing why not.
int32_t parseInput(const char* filename, race* run) {
  std::FILE* file = std::fopen(filename, "r");
  if (file == nullptr) {
    echo_couldnt_open(stdout, filename);
    return -1;
  }
  if (!read_race_config(file, run)) return refuse(file);
  echo_parameter_table(stdout, run);
  echo_repositioning_table(stdout, run);
  if (!read_winner_letter(file, &w)) return refuse(file);
  echo_race_begins(stdout);
  std::fclose(file);
  return 0;
}

int main(int argc, char** argv) {
  race* run = static_cast<race*>(must_allocate(sizeof(race)));
  const char testFile[] = "test-file=";
  const std::size_t prefix_length = sizeof testFile - 1;
  const char* inputFileName = nullptr;
  for (int index = 0; index < argc; ++index) {
    const char* argument = argv[index];
    if (std::strncmp(argument, testFile, prefix_length) == 0 && argument[prefix_length] != '\0') {
      inputFileName = argument + prefix_length;
    }
  }
  if (inputFileName == nullptr) {
    echo_invalid_file_format(stdout);
    return 0;
  }
  echo_entered_filename(stdout, inputFileName);
  if (parseInput(inputFileName, run) != 0) return 0;
  const char winner = init(run);
  echo_race_ends(stdout, w, winner);
  return 0;
}
