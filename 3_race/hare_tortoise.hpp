// One turtle-and-hare race, run in lock-stepped time units by five threads: the driver (init, on
// the caller's thread) and the actors Turtle, Hare, Randomizer and Report.
//
// Time-unit protocol. Every unit has a check phase and a move phase, split by the five-party
// barriers barrier_time (opens the move phase) and barrier_loop (closes the unit).
// - Check phase: every thread makes the stop test under winner_lock; if either distance is at
//   or past finish_distance they all see the same verdict and all end, so nobody is ever left at
//   a barrier. Otherwise the driver advances timeUnit and clears the three hand-over flags, and
//   the Turtle copies turtle_dist into turtle_prev_dist. No distance changes in a check phase.
// - Move phase, in one fixed order so that the output is the same bytes on every run: the
//   Randomizer applies the repositioning due in this unit, then the Hare rests or runs (its rest
//   decision sees that repositioning), then the Turtle moves and prints its line, then the Report
//   reads the end-of-unit distances and, in a report unit, prints its progress line. Each step
//   hands over to the next through a flag, a mutex and a condition variable; the waiter re-tests
//   its flag after every wake-up.
//
// Locking: winner_lock guards winner_decided, every stop test, and in the move phase every
// access to turtle_dist and hare_dist (each change is read, add and write within one hold).
// haredone_t guards hareDone, repositiondone_t guards repositionDone, turtledone_t guards
// turtleDone. No thread ever holds two locks at once. timeUnit, turtle_prev_dist and the flag
// resets are written only in check phases and ordered by the barriers.
//
// Arithmetic: every change of a distance saturates at the 32-bit limits, so a distance past the
// finish stays past it; the hare's gap and its rest length are computed in 64 bits.
//
// Ownership: the caller owns the race record (the runner takes it from the heap and never frees
// it); the reader fills the configuration, init sets up everything else. Synchronisation members
// are never destroyed.
#ifndef PTHREAD_KIT_HARE_TORTOISE_HPP
#define PTHREAD_KIT_HARE_TORTOISE_HPP

#include <pthread.h>

#include <cstdint>

#include "2_barrier/barrier.hpp"

// The winner letters. A repositioning record moves the turtle when its player is 'T' and the
// hare for any other character.
constexpr char turtle_letter = 'T';
constexpr char hare_letter = 'H';

struct Repositioning {
  char player;
  int32_t time;      // the unit in which it applies
  int32_t distance;  // added to the player's distance; negative moves back
};

// How many records of a table can apply, the first that many: the Randomizer takes the records
// in table order, each in the unit whose number equals its time, so they apply while their times
// rise strictly from 0; the first record whose time is not above the one before it (for the
// first record: below 0) is never reached, and neither is any record after it. An applying
// record applies if the race is still running in its unit. The one statement of this rule for
// the tools.
inline int32_t applying_records(const Repositioning* records, int32_t count) {
  int64_t previous = -1;
  for (int32_t k = 0; k < count; ++k) {
    if (records[k].time <= previous) return k;
    previous = records[k].time;
  }
  return count;
}

// Whether the Report prints a progress line in `unit`: in every unit that is a multiple of the
// printing delay (a negative delay has the same multiples as its magnitude), and in unit 0 alone
// for a delay of 0, which has no multiples to divide by.
inline bool is_report_unit(int64_t unit, int32_t printing_delay) {
  if (printing_delay == 0) return unit == 0;
  return unit % printing_delay == 0;
}

struct race {
  // Configuration: written by the reader before the race, read-only afterwards.
  int32_t printing_delay;  // report units are the multiples of it (0: unit 0 only)
  int32_t tortoise_speed;
  int32_t hare_speed;
  int32_t hare_sleep_time;
  int32_t hare_turtle_distance_for_sleep;
  int32_t finish_distance;
  Repositioning* reposition;  // repositioning_count records in file order
  int32_t repositioning_count;

  // Run state.
  int64_t timeUnit;  // -1 before unit 0; 64 bits so that a race that never ends cannot overflow
  int32_t turtle_dist;
  int32_t hare_dist;
  int32_t turtle_prev_dist;

  // Synchronisation.
  barrier_t barrier_time;
  barrier_t barrier_loop;
  int32_t winner_decided;  // read and written by the driver only, under winner_lock
  pthread_mutex_t winner_lock;
  pthread_mutex_t haredone_t;
  int32_t hareDone;  // Hare -> Turtle
  pthread_cond_t hareDoneCond;
  pthread_mutex_t repositiondone_t;
  int32_t repositionDone;  // Randomizer -> Hare
  pthread_cond_t repositionDoneCond;
  pthread_mutex_t turtledone_t;
  int32_t turtleDone;  // Turtle -> Report
  pthread_cond_t turtleDoneCond;
};

// Runs the race on the calling thread and returns the winner letter once the four actors have
// ended. When both distances reach the finish in the same unit the turtle wins. A race in which
// neither can reach the finish runs until the process is stopped. A thread that cannot be started
// ends the process with a message on standard error and a non-zero status.
char init(race* run);

void* Turtle(void* arg);
void* Hare(void* arg);
void* Randomizer(void* arg);
void* Report(void* arg);

#endif
