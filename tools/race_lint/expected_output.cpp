#include "expected_output.hpp"

#include <sys/types.h>

#include <vector>

#include "3_race/race_echo.hpp"
#include "3_race/race_file.hpp"

namespace race_lint {
namespace {

// The two tables, from a race record holding the file's configuration as race_sim's does.
void echo_tables(std::FILE* out, const Summary& s) {
  std::vector<Repositioning> records = s.records;
  race run{};
  const RaceParameters fields = race_parameters(&run);
  for (int i = 0; i < 7; ++i) *fields.fields[i] = s.parameters[i];
  run.reposition = records.data();
  run.repositioning_count = static_cast<int32_t>(records.size());
  echo_parameter_table(out, &run);
  echo_repositioning_table(out, &run);
}

ExpectedWrite ended(std::FILE* out, const Summary& s, char winner, ExpectedWrite written) {
  echo_race_ends(out, *s.winner, winner);
  written.whole = true;
  written.write_failed = std::ferror(out) != 0;
  return written;
}

// The race, unit by unit, as race_sim prints it.
ExpectedWrite write_race(std::FILE* out, const Summary& s, std::optional<int64_t> through_unit) {
  const RaceRules rules = race_rules(s);
  ExpectedWrite written;
  RaceState state;
  const Advance before_unit_0 = step_unit(rules, state);
  if (before_unit_0.ended && before_unit_0.ended->last_unit < 0) {
    return ended(out, s, before_unit_0.ended->winner, written);
  }
  for (;;) {
    if (through_unit && state.unit > *through_unit) return written;
    const Advance next = step_unit(rules, state);
    echo_turtle_line(out);
    if (is_report_unit(state.unit, rules.printing_delay)) {
      echo_progress_line(out, next.state.hare, next.state.turtle, state.unit);
    }
    if (next.ended) return ended(out, s, next.ended->winner, written);
    if (std::ferror(out) != 0) {
      written.write_failed = true;
      return written;
    }
    state = next.state;
  }
}

// A stream that keeps its first `limit` bytes in a string and then refuses to take more.
struct Capped {
  std::string* bytes;
  std::size_t limit;
  static ssize_t write(void* cookie, const char* data, std::size_t size) {
    Capped& c = *static_cast<Capped*>(cookie);
    const std::size_t room = c.limit > c.bytes->size() ? c.limit - c.bytes->size() : 0;
    if (room == 0) return 0;  // stdio sets the stream's error: the writer stops
    const std::size_t taken = size < room ? size : room;
    c.bytes->append(data, taken);
    return static_cast<ssize_t>(taken);
  }
};

}  // namespace

ExpectedWrite write_expected_output(std::FILE* out, const std::string& path, const FileLint& lint,
                                    std::optional<int64_t> through_unit) {
  const Summary& s = lint.summary;
  ExpectedWrite written;
  echo_entered_filename(out, path.c_str());
  if (s.tables) echo_tables(out, s);
  if (!s.read) {
    echo_wrong_format(out);
    written.whole = true;
    written.write_failed = std::ferror(out) != 0;
    return written;
  }
  echo_race_begins(out);
  if (std::ferror(out) != 0) {
    written.write_failed = true;
    return written;
  }
  return write_race(out, s, through_unit);
}

ExpectedPrefix expected_output_prefix(const std::string& path, const FileLint& lint,
                                      std::size_t limit, std::optional<int64_t> through_unit) {
  ExpectedPrefix prefix;
  Capped capped{&prefix.bytes, limit};
  cookie_io_functions_t functions{};
  functions.write = &Capped::write;
  std::FILE* stream = fopencookie(&capped, "w", functions);
  if (stream == nullptr) return prefix;
  static constexpr std::size_t kBuffer = 1 << 16;
  std::setvbuf(stream, nullptr, _IOFBF, kBuffer);
  const ExpectedWrite written = write_expected_output(stream, path, lint, through_unit);
  // The last lines may still be in the buffer: the prefix is whole only if they fit too.
  const bool flushed = std::fflush(stream) == 0 && std::ferror(stream) == 0;
  std::fclose(stream);
  prefix.whole = written.whole && !written.write_failed && flushed;
  return prefix;
}

}  // namespace race_lint
