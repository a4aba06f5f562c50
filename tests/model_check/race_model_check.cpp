// The race itself explored with the Relacy checker: the real 3_race/hare_tortoise.cpp (and the
// real barrier) compiled against Relacy's models of pthread threads, mutexes and condition
// variables, so what is checked is the code race_sim runs. The product's own printing is kept:
// each explored run's standard output is a memory stream, compared byte for byte with what the
// test suite's sequential model of a race prints for the same race.
//
// Checked in every explored interleaving: no deadlock or livelock (Relacy's own checks); every
// actor ends (init joins all four and returns); the winner letter and the output are the
// sequential model's. Relacy checks data races only on its own rl::var variables and the race
// record's fields are plain integers, so data races on them are left to the ThreadSanitizer,
// helgrind and drd runs.
//
// Two mutants, made at build time from the same source by one textual change each, must be
// found: a hand-over whose waiter tests its flag with `if` instead of `while` (a spurious wake-up
// lets the turtle move before the hare has stepped), and a move order that differs (the progress
// report does not wait for the turtle's move). PTK_MODEL_VERBOSE=1 also prints the history of
// the mutants' failing runs.
// Standard headers come before Relacy, which redefines new, delete and malloc for what follows.
// clang-format off
#include <pthread.h>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>
#include "race_model.hpp"
#include <relacy/pthread.h>
// clang-format on

// The product joins without asking for a result, which Relacy's join model does not accept.
inline int model_join(rl::rl_pthread_t thread, void** result, rl::debug_info_param info) {
  void* ignored = nullptr;
  return rl::rl_pthread_join(thread, result != nullptr ? result : &ignored, info);
}
#undef pthread_join
#define pthread_join(thread, result) model_join(thread, result, $)
// must.hpp's allocation is not used by the race, and Relacy's malloc macros do not fit std::.
#undef malloc
#undef calloc
#undef realloc
#undef free

#include "2_barrier/barrier.cpp"
#include "common/must.hpp"
#include "3_race/race_output.hpp"
#include "relacy_search.hpp"

namespace product {
#include "3_race/hare_tortoise.cpp"
}
#undef PTHREAD_KIT_HARE_TORTOISE_HPP
#undef PTHREAD_KIT_RACE_ECHO_HPP
namespace if_handover {
#include "hare_tortoise_if_handover.cpp"
}
#undef PTHREAD_KIT_HARE_TORTOISE_HPP
#undef PTHREAD_KIT_RACE_ECHO_HPP
namespace report_first {
#include "hare_tortoise_report_first.cpp"
}

namespace {

struct RaceCase {
  const char* what;
  int32_t parameters[6];  // delay, turtle speed, hare speed, rest length, threshold, finish
  std::vector<race_model::Record> records;
};

// What the current simulation runs and expects; set before rl::simulate, read during it.
const RaceCase* current = nullptr;
std::string expected_lines;
char expected_winner = 0;

void expect(const RaceCase& race) {
  race_model::FileContents contents;
  contents.config_ok = contents.letter_ok = true;
  for (int i = 0; i < 6; ++i) contents.parameters[i] = race.parameters[i];
  contents.parameters[6] = static_cast<int32_t>(race.records.size());
  contents.records = race.records;
  contents.winner = 'T';
  const race_model::RaceResult result = race_model::run_race(contents, 1000);
  current = &race;
  expected_lines = result.lines;
  expected_winner = result.winner;
}

constexpr std::size_t kMaxRecords = 4;

// Plain arrays only in the suite: Relacy runs its member functions while it owns allocation.
template <typename Race, typename Repositioning>
void configure(Race* run, Repositioning (&table)[kMaxRecords]) {
  const RaceCase& race = *current;
  run->printing_delay = race.parameters[0];
  run->tortoise_speed = race.parameters[1];
  run->hare_speed = race.parameters[2];
  run->hare_sleep_time = race.parameters[3];
  run->hare_turtle_distance_for_sleep = race.parameters[4];
  run->finish_distance = race.parameters[5];
  std::size_t count = 0;
  for (const race_model::Record& r : race.records) {
    if (count < kMaxRecords) table[count++] = {r.player, r.time, r.distance};
  }
  run->reposition = table;
  run->repositioning_count = static_cast<int32_t>(count);
}

// One variant of the race source, by its namespace.
#define PTK_VARIANT(name, ns)                              \
  struct name {                                            \
    using Race = ns::race;                                 \
    using Repositioning = ns::Repositioning;               \
    static char run(Race* race) { return ns::init(race); } \
  };
PTK_VARIANT(Product, product)
PTK_VARIANT(IfHandover, if_handover)
PTK_VARIANT(ReportFirst, report_first)

template <typename Variant>
struct RaceSuite : rl::test_suite<RaceSuite<Variant>, 1> {
  static rl::thread_id_t const dynamic_thread_count = 4;  // the four actors; thread 0 drives

  typename Variant::Race record{};
  typename Variant::Race* run = &record;
  typename Variant::Repositioning table[kMaxRecords] = {};
  std::FILE* saved_stdout = nullptr;
  std::FILE* capture = nullptr;
  char* captured = nullptr;
  std::size_t captured_size = 0;

  void before() {
    configure(run, table);
    std::fflush(stdout);
    saved_stdout = stdout;
    capture = open_memstream(&captured, &captured_size);
    stdout = capture;
  }

  void thread(unsigned) {
    const char winner = Variant::run(run);
    std::fflush(stdout);
    RL_ASSERT(winner == expected_winner);
    RL_ASSERT(captured_size == expected_lines.size());
    RL_ASSERT(std::memcmp(captured, expected_lines.data(), captured_size) == 0);
  }

  void after() {
    stdout = saved_stdout;
    std::fclose(capture);
    std::free(captured);  // allocated by the C library's memory stream
    captured = nullptr;
    for (barrier_t* b : {&run->barrier_time, &run->barrier_loop}) {
      pthread_cond_destroy(&b->barrier_reached);
      pthread_cond_destroy(&b->barrier_leaving);
      pthread_mutex_destroy(&b->lock);
    }
    pthread_mutex_destroy(&run->winner_lock);
    for (auto* lock : {&run->haredone_t, &run->repositiondone_t, &run->turtledone_t}) {
      pthread_mutex_destroy(lock);
    }
    for (auto* cond : {&run->hareDoneCond, &run->repositionDoneCond, &run->turtleDoneCond}) {
      pthread_cond_destroy(cond);
    }
  }
};

using model_check::Search;

template <typename Variant>
bool check(const RaceCase& race, const Search& search, bool expect_pass, rl::iteration_t* explored,
           const char* variant) {
  expect(race);
  const bool verbose = expect_pass || std::getenv("PTK_MODEL_VERBOSE") != nullptr;
  const model_check::SearchResult result =
      model_check::simulate<RaceSuite<Variant>>(search, verbose ? &std::cerr : nullptr);
  *explored += result.iterations;
  std::fprintf(stderr, "%-13s %-38s %-24s %s after %llu iterations\n", variant, race.what,
               rl::format(search.scheduler), result.passed ? "passed" : "FAILED",
               static_cast<unsigned long long>(result.iterations));
  return result.passed == expect_pass;
}

// Races decided in unit 0 are explored exhaustively; longer ones at random, with spurious
// wake-ups.
const std::vector<RaceCase>& one_unit_races() {
  static const std::vector<RaceCase> cases = {
      {"one unit, report every unit", {1, 1, 1, 0, 1, 1}, {}},
      {"repositioning in unit 0", {1, 0, 1, 0, 1, 2}, {{'T', 0, 2}}},
      {"both finish in unit 0", {1, 2, 2, 0, 1, 2}, {}},
  };
  return cases;
}

const std::vector<RaceCase>& races() {
  static const std::vector<RaceCase> cases = {
      {"three units, report every unit", {1, 1, 1, 0, 1, 3}, {}},
      {"repositioning in unit 0", {1, 1, 1, 0, 1, 3}, {{'T', 0, 1}}},
      {"hare rests two units", {1, 1, 2, 2, 1, 4}, {{'H', 1, 1}}},
      {"both finish in unit 0", {1, 2, 2, 0, 1, 2}, {}},
      {"printing delay 0", {0, 1, 1, 0, 1, 3}, {}},
      {"printing delay 2", {2, 1, 1, 0, 1, 3}, {{'T', 1, 1}}},
      {"hare never runs (threshold 0)", {1, 1, 1, 2, 0, 3}, {}},
  };
  return cases;
}

}  // namespace

int main() {
  bool ok = true;
  rl::iteration_t explored = 0;
  // Context bound 0: every order in which the five threads can go on whenever one blocks.
  const Search exhaustive{rl::sched_bound, 0, 0};
  const Search random{rl::sched_random, 0, 200000};
  for (const RaceCase& race : one_unit_races()) {
    ok &= check<Product>(race, exhaustive, true, &explored, "race_sim");
  }
  for (const RaceCase& race : races())
    ok &= check<Product>(race, random, true, &explored, "race_sim");
  // The mutants: each must be caught on the race that shows its fault. A mutant whose change no
  // longer applies to the source is the product itself, and says so.
  for (const char* stale : {if_handover::kStaleMutant, report_first::kStaleMutant}) {
    if (stale != nullptr) {
      std::fprintf(stderr, "%s\n", stale);
      ok = false;
    }
  }
  ok &= check<IfHandover>(races()[6], random, false, &explored, "if-handover");
  ok &= check<ReportFirst>(races()[0], random, false, &explored, "report-first");
  std::fprintf(stderr, "%llu iterations explored in all; %s\n",
               static_cast<unsigned long long>(explored),
               ok ? "every result as expected" : "UNEXPECTED RESULT");
  return ok ? 0 : 1;
}
