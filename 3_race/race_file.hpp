// Reads the items of a race test file from a stream, with the same acceptance as the C
// library's fscanf with "%d\n" (seven parameters), "%c %d %d\n" (each repositioning record) and
// "%c\n" (the expected winner), plus two refusals that fscanf cannot make:
// - a number outside the signed 32-bit range is refused where it stands (fscanf would store a
//   truncated value);
// - a negative repositioning count is refused before any record is read.
//
// The rules, for each item: a number skips any run of white space (space, \t, \n, \v, \f, \r),
// then takes an optional sign directly followed by one or more decimal digits, and ends at the
// first character that cannot continue it; a letter is the very next character, whatever it is;
// every item ends by skipping white space. Line breaks carry no meaning. Bytes are taken as they
// are, so a byte of 0x80 or above is a letter like any other.
//
// The repositioning table grows with the records actually present, so a count far beyond what
// the file holds costs no memory before it is refused. Its memory belongs to the race record and
// is never freed.
#ifndef PTHREAD_KIT_RACE_FILE_HPP
#define PTHREAD_KIT_RACE_FILE_HPP

#include <cstdint>
#include <cstdio>

#include "hare_tortoise.hpp"

// Reads the seven parameters and the repositioning records into `run`'s configuration fields.
// False when an item is missing, malformed or out of range; fields read before it keep their
// values.
bool read_race_config(std::FILE* file, race* run);

// Reads the expected winner letter. False at end of file.
bool read_winner_letter(std::FILE* file, char* letter);

#endif
