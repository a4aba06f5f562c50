#include "race_file.hpp"

#include <cstddef>
#include <limits>

#include "../common/must.hpp"

namespace {

bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(int c) {
  return c >= '0' && c <= '9';
}

// Skips white space starting at `c`, a character already taken from the stream, and puts back
// the first one that is not white space. One ungetc per item: that call takes the stream's lock.
void skip_space_from(std::FILE* file, int c) {
  while (is_space(c)) c = getc_unlocked(file);
  if (c != EOF) ungetc(c, file);
}

void skip_space(std::FILE* file) {
  skip_space_from(file, getc_unlocked(file));
}

// One number, then the white space after it. Every item ends by skipping white space, so only
// the file's first item can meet any before it.
bool read_number(std::FILE* file, int32_t* value) {
  int c = getc_unlocked(file);
  const bool negative = c == '-';
  if (c == '-' || c == '+') c = getc_unlocked(file);
  if (!is_digit(c)) return false;
  // Past 2^31 the magnitude fits no int32; keep consuming digits but stop accumulating.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; is_digit(c); c = getc_unlocked(file)) {
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (c - '0');
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value < std::numeric_limits<int32_t>::min() ||
      signed_value > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *value = static_cast<int32_t>(signed_value);
  skip_space_from(file, c);
  return true;
}

// One character as it is, then the white space after it.
bool read_letter(std::FILE* file, char* letter) {
  const int c = getc_unlocked(file);
  if (c == EOF) return false;
  *letter = static_cast<char>(static_cast<unsigned char>(c));
  skip_space(file);
  return true;
}

bool read_records(std::FILE* file, race* run) {
  const auto count = static_cast<std::size_t>(run->repositioning_count);
  std::size_t capacity = count < 64 ? count : 64;
  run->reposition = static_cast<Repositioning*>(must_allocate(capacity * sizeof(Repositioning)));
  for (std::size_t index = 0; index < count; ++index) {
    if (index == capacity) {
      capacity = capacity * 2 < count ? capacity * 2 : count;
      run->reposition = static_cast<Repositioning*>(
          must_reallocate(run->reposition, capacity * sizeof(Repositioning)));
    }
    Repositioning& record = run->reposition[index];
    if (!read_letter(file, &record.player) || !read_number(file, &record.time) ||
        !read_number(file, &record.distance)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_race_config(std::FILE* file, race* run) {
  int32_t* const parameters[] = {&run->printing_delay,
                                 &run->tortoise_speed,
                                 &run->hare_speed,
                                 &run->hare_sleep_time,
                                 &run->hare_turtle_distance_for_sleep,
                                 &run->finish_distance,
                                 &run->repositioning_count};
  skip_space(file);
  for (int32_t* parameter : parameters) {
    if (!read_number(file, parameter)) return false;
  }
  if (run->repositioning_count < 0) return false;
  return read_records(file, run);
}

bool read_winner_letter(std::FILE* file, char* letter) {
  return read_letter(file, letter);
}
