// race_lint's checks of one race file, on race_sim's own reader.
//
// Errors are exactly the reader's refusals: the reader reports the item it stopped at, where and
// why (its optional diagnostic), and the linter parses no item itself, so it accepts and refuses
// exactly the bytes race_sim does, at the same item. The only bytes it looks at that the reader
// does not read are those after the expected winner, for the warnings about them.
//
// Warnings, for files that are read but probably do not mean what they say:
// - a record whose time is not above the one before it (for the first record: below 0): it and
//   every later record never apply;
// - a record with a negative time;
// - fewer records declared than present: the first surplus record's letter is taken as the
//   expected winner;
// - an expected winner that is neither T nor H, so the verdict can never be "Correct output.";
// - text after the expected winner, which is never read;
// - a race that never ends, exactly when it never ends (outcome.hpp finds how every race ends);
// - an expected winner (T or H) other than the one that wins.
// Notes, which no exit status counts: a race that runs for more than kLongRaceUnits units.
// Positions are 1-based lines and byte columns. Time and memory are linear in the file's size:
// every item's place is noted once, as the reader meets it.
#ifndef PTHREAD_KIT_RACE_LINT_LINT_HPP
#define PTHREAD_KIT_RACE_LINT_LINT_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "3_race/hare_tortoise.hpp"
#include "3_race/race_file.hpp"
#include "outcome.hpp"

namespace race_lint {

enum class Severity { error, warning, note };

// A race longer than this many units gets a note: its length and its progress lines.
inline constexpr int64_t kLongRaceUnits = 1000000;

struct Diagnostic {
  long line = 1;
  long column = 1;
  Severity severity = Severity::error;
  std::string item;     // "the hare's speed", "record 3's distance", ... ; "" for the file
  std::string message;  // what was found, or why it is probably not meant
};

// What the file says, as far as it could be read.
struct Summary {
  bool read = false;    // the whole file up to the winner letter was read
  bool tables = false;  // the parameters and the records were read: race_sim prints
                        // both tables, whether the winner letter follows or not
  ReadProblem refusal = ReadProblem::none;  // why the reader refused the file, if it did
  int32_t parameters[7] = {};  // printing delay, turtle speed, hare speed, rest length,
                               // hare-turtle distance, finish distance, record count
  std::vector<Repositioning> records;
  std::size_t applying = 0;  // the first `applying` records can apply, each in its time's unit
  std::optional<char> winner;
  bool never_ends = false;
  Outcome outcome;         // how the race ends, for a file that was read
  RaceState endless_from;  // for a race that never ends: where its last, endless stretch starts
};

// The rules race_sim runs a read file by: its parameters and its applying records (a view of
// `summary.records`).
RaceRules race_rules(const Summary& summary);

struct FileLint {
  std::string path;
  std::vector<Diagnostic> diagnostics;  // in file order, errors and warnings together
  Summary summary;
  bool unreadable = false;  // the file could not be read: its one error at 1:1 says why
  bool has_error() const;
};

// A file that could not be read, `why` ("No such file or directory", "not a regular file", ...).
FileLint unreadable_lint(const std::string& path, const std::string& why);

FileLint lint_bytes(const std::string& path, const std::string& bytes);

// Reads the file first (a regular file of at most ptk_tools::kMaxRaceFileBytes); one that cannot
// be read gets an error at 1:1 with the reason ("No such file or directory", "not a regular
// file", ...).
FileLint lint_file(const std::string& path);

// The item's name: "the hare's speed", "record 3's time", ...
std::string item_name(RaceItem item, int32_t record);

// "FILE:LINE:COLUMN: error: ITEM: MESSAGE", as GCC writes it; coloured on request. The path and
// the message are shown with their control characters visible.
std::string gcc_line(const std::string& path, const Diagnostic& diagnostic, bool color);

// "error", "warning" or "note".
const char* severity_name(Severity severity);

// How a read file's race ends: "FILE: ends at unit 19: the turtle wins (T 61, H 36)", "FILE:
// ends before unit 0: ...", or "FILE: never ends".
std::string outcome_line(const FileLint& lint);

// The first error as "LINE:COLUMN: ITEM: MESSAGE", or "" when the file has none.
std::string first_error(const FileLint& lint);

}  // namespace race_lint

#endif
