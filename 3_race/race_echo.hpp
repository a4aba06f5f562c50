// Every line race_sim prints, written by one function each, on any stream: race_sim writes them
// to standard output, race_lint's expected output writes the same calls to its own stream, so the
// two cannot drift apart. The texts and formats are race_output.hpp's.
//
// Each function writes whole lines with a single stdio call, so that lines written by different
// threads to one stream are never mixed. Results of the writes are left to the caller to find
// with ferror(): race_sim ignores them, a tool that streams checks them.
#ifndef PTHREAD_KIT_RACE_ECHO_HPP
#define PTHREAD_KIT_RACE_ECHO_HPP

#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "hare_tortoise.hpp"
#include "race_output.hpp"

void echo_invalid_file_format(std::FILE* out);
void echo_entered_filename(std::FILE* out, const char* path);
void echo_couldnt_open(std::FILE* out, const char* path);
void echo_wrong_format(std::FILE* out);

// The parameter table: the six parameters of `run`'s configuration between two rules.
void echo_parameter_table(std::FILE* out, race* run);
// The repositioning table's title, its header and one row per record; not its closing rule.
void echo_repositioning_table(std::FILE* out, const race* run);
// The closing rule of the repositioning table and the race banner.
void echo_race_begins(std::FILE* out);

// The actors' lines, inline: the model checks compile the actors' source on its own.
inline void echo_turtle_line(std::FILE* out) {
  std::fprintf(out, "%s\n", race_output::kTurtleLine);
}

inline void echo_progress_line(std::FILE* out, int32_t hare, int32_t turtle, int64_t unit) {
  std::fprintf(out, "%s%d%s%d%s%" PRId64 "\n", race_output::kProgressHare, hare,
               race_output::kProgressTurtle, turtle, race_output::kProgressUnit, unit);
}

// The race-end line and the verdict on the winner `computed` against the letter `expected`.
void echo_race_ends(std::FILE* out, char expected, char computed);

#endif
