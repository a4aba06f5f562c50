// An independent model of race_sim for the tests: a reference reader built on the C library's
// fscanf, and the race as a plain sequential loop over time units. It predicts race_sim's whole
// standard output for a command-line path and the bytes of the file behind it.
#ifndef PTHREAD_KIT_TESTS_RACE_MODEL_HPP
#define PTHREAD_KIT_TESTS_RACE_MODEL_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace race_model {

struct Record {
  char player;
  int32_t time;
  int32_t distance;
  bool operator==(const Record&) const = default;
};

// What a reader takes from the bytes of a test file.
struct FileContents {
  bool config_ok = false;      // the seven parameters and every record were read
  bool letter_ok = false;      // and then the winner letter
  int32_t parameters[7] = {};  // delay, turtle speed, hare speed, sleep, threshold, finish, count
  std::vector<Record> records;
  char winner = 0;
};

// Reads `bytes` with fscanf("%d\n"), fscanf("%c %d %d\n") and fscanf("%c\n") through fmemopen.
// A second stream over the same bytes reads each number again with %lld to tell whether it lies
// in the signed 32-bit range; a number outside it, or a negative count, refuses the file.
FileContents reference_read(const std::string& bytes);

struct RaceResult {
  std::string lines;   // what the actors print
  bool ended = false;  // false: still running after max_units units
  char winner = 0;
  int64_t units = 0;   // units run
  int32_t turtle = 0;  // the distances at the end (or after max_units)
  int32_t hare = 0;
  int64_t progress_lines = 0;
};

// What a race_sim may choose in each unit, within the rules: where the Randomizer's record falls
// against the Hare's step and the Turtle's move, after how many of the unit's three changes the
// Report samples, and whether the progress line comes before the turtle line. The defaults are
// race_sim's own choices. With a seed, every unit chooses afresh, at random.
struct Choices {
  int record_position = 0;  // 0: before the Hare's step; 1: before the Turtle's move; 2: after it
  int sample_after = 3;     // 0 to 3 changes
  bool report_first = false;
  uint32_t seed = 0;
};

// The race as a sequential loop over at most `max_units` units.
RaceResult run_race(const FileContents& contents, int64_t max_units, Choices choices = {});

struct Expected {
  std::string out;  // race_sim's standard output, or its first part when the race did not end
  bool ended = true;
};

// race_sim's standard output for "test-file=<path>" when the file holds `bytes` (nullopt: the
// file cannot be opened), with the race cut off after max_units units.
Expected expected_output(const std::string& path, const std::optional<std::string>& bytes,
                         int64_t max_units = 1000000, Choices choices = {});

}  // namespace race_model

#endif
