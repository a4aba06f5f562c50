#include "race_model.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>

namespace race_model {
namespace {

struct StreamCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

Stream open_bytes(std::string& bytes) {
  // fmemopen refuses a zero-sized buffer on some C libraries; an empty file is one byte of a
  // buffer that is never read (size 0 would be "nothing to read" either way).
  if (bytes.empty()) return Stream(std::fopen("/dev/null", "r"));
  return Stream(fmemopen(bytes.data(), bytes.size(), "r"));
}

bool in_range(long long value) {
  return value >= std::numeric_limits<int32_t>::min() &&
         value <= std::numeric_limits<int32_t>::max();
}

// One number item on both streams.
bool number(std::FILE* narrow, std::FILE* wide, int32_t* value) {
  int n = 0;
  long long w = 0;
  const int converted = std::fscanf(narrow, "%d\n", &n);
  const int converted_wide = std::fscanf(wide, "%lld\n", &w);
  if (converted != 1 || converted_wide != 1 || !in_range(w)) return false;
  *value = n;
  return true;
}

bool record(std::FILE* narrow, std::FILE* wide, Record* out) {
  char player = 0;
  char player_wide = 0;
  int time = 0;
  int distance = 0;
  long long time_wide = 0;
  long long distance_wide = 0;
  const int converted = std::fscanf(narrow, "%c %d %d\n", &player, &time, &distance);
  const int converted_wide =
      std::fscanf(wide, "%c %lld %lld\n", &player_wide, &time_wide, &distance_wide);
  if (converted != 3 || converted_wide != 3 || !in_range(time_wide) || !in_range(distance_wide)) {
    return false;
  }
  *out = Record{player, time, distance};
  return true;
}

int32_t saturate(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

std::string tables(const FileContents& contents) {
  const int32_t* p = contents.parameters;
  std::string text = "+------------------------------+\n";
  const char* rows[] = {"| Printing delay  : %7d    |\n", "| Turtle speed    : %7d    |\n",
                        "| Hare speed      : %7d    |\n", "| Hare Sleep time : %7d    |\n",
                        "| Hare-Turtle Dist: %7d    |\n", "| Total distance  : %7d    |\n"};
  for (int i = 0; i < 6; ++i) text += format(rows[i], p[i]);
  text += "+------------------------------+\n| Repositioning Data           |\n";
  text += "+--------+--------+------------+\n| player |  time  |  distance  |\n";
  text += "+--------+--------+------------+\n";
  for (const Record& r : contents.records) {
    text += format("| %6c | %6d | %9d  |\n", r.player, r.time, r.distance);
  }
  return text;
}

}  // namespace

FileContents reference_read(const std::string& original) {
  std::string narrow_bytes = original;
  std::string wide_bytes = original;
  Stream narrow = open_bytes(narrow_bytes);
  Stream wide = open_bytes(wide_bytes);
  FileContents contents;
  for (int32_t& parameter : contents.parameters) {
    if (!number(narrow.get(), wide.get(), &parameter)) return contents;
  }
  const int32_t count = contents.parameters[6];
  if (count < 0) return contents;
  for (int32_t i = 0; i < count; ++i) {
    Record r{};
    if (!record(narrow.get(), wide.get(), &r)) {
      contents.records.clear();
      return contents;
    }
    contents.records.push_back(r);
  }
  contents.config_ok = true;
  char letter = 0;
  char letter_wide = 0;
  const int converted = std::fscanf(narrow.get(), "%c\n", &letter);
  const int converted_wide = std::fscanf(wide.get(), "%c\n", &letter_wide);
  contents.letter_ok = converted == 1 && converted_wide == 1;
  if (contents.letter_ok) contents.winner = letter;
  return contents;
}

RaceResult run_race(const FileContents& contents, int64_t max_units, Choices choices) {
  // Plain names rather than a structured binding: the lambdas below capture them,
  // which clang before 16 refuses for bindings.
  const int32_t* const p = contents.parameters;
  const int32_t delay = p[0], turtle_speed = p[1], hare_speed = p[2], sleep_time = p[3],
                threshold = p[4], finish = p[5];
  int64_t turtle = 0;
  int64_t hare = 0;
  int64_t sleep_remain = 0;
  std::size_t next_record = 0;
  std::string lines;
  int64_t progress = 0;
  std::mt19937 random(choices.seed);
  const auto result = [&](bool ended, char winner, int64_t units) {
    return RaceResult{
        lines,   ended, winner, units, static_cast<int32_t>(turtle), static_cast<int32_t>(hare),
        progress};
  };
  for (int64_t unit = 0;; ++unit) {
    if (turtle >= finish) return result(true, 'T', unit);
    if (hare >= finish) return result(true, 'H', unit);
    if (unit >= max_units) return result(false, 0, unit);
    if (choices.seed != 0) {
      choices.record_position = static_cast<int>(random() % 3);
      choices.sample_after = static_cast<int>(random() % 4);
      choices.report_first = random() % 2 == 0;
    }
    const int64_t turtle_at_start = turtle;
    const auto record = [&] {
      if (next_record < contents.records.size() && contents.records[next_record].time == unit) {
        const Record& r = contents.records[next_record++];
        int64_t& target = r.player == 'T' ? turtle : hare;
        target = saturate(target + r.distance);
      }
    };
    const auto hare_step = [&] {
      if (sleep_remain > 0) {
        --sleep_remain;
      } else if (turtle_at_start - turtle < threshold) {
        hare = saturate(hare + hare_speed);
        sleep_remain = sleep_time;
      } else {
        if (sleep_time == 0) hare = saturate(hare + hare_speed);
        sleep_remain = int64_t{sleep_time} - 1;
      }
    };
    const auto turtle_move = [&] { turtle = saturate(turtle + turtle_speed); };
    int64_t sampled_hare = hare;
    int64_t sampled_turtle = turtle;
    int changes = 0;
    const auto changed = [&] {
      if (++changes == choices.sample_after) {
        sampled_hare = hare;
        sampled_turtle = turtle;
      }
    };
    if (choices.record_position == 0) (record(), changed());
    hare_step();
    changed();
    if (choices.record_position == 1) (record(), changed());
    turtle_move();
    changed();
    if (choices.record_position == 2) (record(), changed());
    std::string report;
    if (delay == 0 ? unit == 0 : unit % delay == 0) {
      ++progress;
      report = format("Hare distance %d and turtle distance %d at time unit %" PRId64 "\n",
                      static_cast<int>(sampled_hare), static_cast<int>(sampled_turtle), unit);
    }
    const std::string turtle_line = "turtle waiting for loop \n";
    lines += choices.report_first ? report + turtle_line : turtle_line + report;
  }
}

Expected expected_output(const std::string& path, const std::optional<std::string>& bytes,
                         int64_t max_units, Choices choices) {
  std::string out = "Entered filename : " + path + "\n";
  if (!bytes) return {out + "Couldn't open file at " + path + "\n"};
  const FileContents contents = reference_read(*bytes);
  if (!contents.config_ok) return {out + "wrong input file format\n"};
  out += tables(contents);
  if (!contents.letter_ok) return {out + "wrong input file format\n"};
  out += "+--------+--------+------------+\n+--------- Race Begins --------+\n";
  const RaceResult result = run_race(contents, max_units, choices);
  out += result.lines;
  if (!result.ended) return {out, false};
  out += "+---------- Race Ends ---------+\n";
  if (result.winner == contents.winner) return {out + "Correct output.\n"};
  return {out + "Wrong output.\nExpected output was " + contents.winner + ".\nYou output was " +
          result.winner + ".\n"};
}

}  // namespace race_model
