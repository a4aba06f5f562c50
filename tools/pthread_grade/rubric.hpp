// The rubric: what pthread_grade checks and what each check is worth, and how hard it looks.
//
// The checks are a fixed catalog (kCatalog), grouped by Part; a rubric file sets, for any of
// them, its points and its visibility (Gradescope's "visible", "after_due_date" or "hidden"),
// and the settings below. What a file leaves out keeps the default, which is the catalog's;
// `--print-rubric` writes the whole default (default_rubric_text) as a starting point.
//
// A rubric file is JSON. An unknown key, a value of the wrong type, a negative weight or a
// setting out of its range is refused with the line it is on ("rubric.json:7: ..."), so a
// misspelt check never silently keeps its default.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_RUBRIC_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_RUBRIC_HPP

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace pthread_grade {

struct CatalogCheck {
  const char* part;  // "barrier"
  const char* id;    // "spurious": the check is "barrier.spurious"
  const char* what;  // what passing it means
  double points;     // by default
  bool partial;      // its points are shared out over its cases
};

struct CatalogPart {
  const char* id;
  const char* title;
};

inline constexpr std::array<CatalogPart, 6> kParts = {{
    {"barrier", "Barrier"},
    {"wrappers", "Checked wrappers"},
    {"tree_sum", "Tree sum"},
    {"ping_pong", "Ping-pong"},
    {"counters", "Counters"},
    {"race", "race_sim"},
}};

inline constexpr std::array<CatalogCheck, 18> kCatalog = {{
    {"barrier", "counts", "every participant count from 1 to 16 passes 500 uses in step", 8, false},
    {"barrier", "interleavings",
     "uses stay apart and what is written before an arrival is seen after the return, over "
     "explored schedules",
     8, false},
    {"barrier", "spurious", "a spurious wake-up never releases a waiter early", 6, false},
    {"barrier", "own",
     "the barrier is built from a mutex and conditions, not on a ready-made barrier "
     "(pthread_barrier_wait, std::barrier)",
     4, false},
    {"barrier", "blocks",
     "the barrier's waiters sleep on a condition: over explored schedules, none spins on the "
     "lock or runs on without a blocking call",
     4, false},
    {"wrappers", "normal_use", "correct use makes exactly the platform calls it should", 3, false},
    {"wrappers", "misuse", "every misuse ends the process with its message and status 1", 7, true},
    {"tree_sum", "exercise",
     "barrier_sum prints its 12 bytes over explored schedules, on a correct barrier", 8, false},
    {"tree_sum", "your_barrier", "barrier_sum prints its 12 bytes on your barrier", 2, false},
    {"ping_pong", "exercise",
     "barrier_pingpong prints its 330 bytes over explored schedules, on a correct barrier", 8,
     false},
    {"ping_pong", "your_barrier", "barrier_pingpong prints its 330 bytes on your barrier", 2,
     false},
    {"counters", "output", "lock_counters prints ten lines of 2000 over explored schedules", 6,
     false},
    {"counters", "terminal",
     "on a terminal the ten lines show at once, then the process pauses, alive and silent", 2,
     false},
    {"counters", "pipe", "into a pipe nothing arrives before the pause is over", 2, false},
    {"race", "suite",
     "race_check passes the race files over explored schedules, on a correct barrier", 25, true},
    {"race", "your_barrier", "the race files pass on your barrier", 2, false},
    {"race", "speed",
     "on a correct barrier, race_sim needs at most speed_factor times the kit's scheduling "
     "decisions, sleeps and yields, without busy-waiting",
     3, false},
    {"race", "edges",
     "race_sim prints the kit's choice on the race files whose output rests on what the "
     "exercise leaves open (race_lint --checks lists them)",
     0, true},
}};

inline constexpr std::array<const char*, 3> kVisibilities = {"visible", "after_due_date", "hidden"};

struct CheckRule {
  double points = 0;
  std::string visibility = "visible";
};

struct Rubric {
  unsigned seed = 1;      // the first explored schedule's seed
  unsigned explore = 30;  // schedules per explored check
  unsigned plain_runs =
      1;  // pairs of plain and chaos runs outside the controlled scheduler (not scored)
  double compile_seconds = 120;     // per build
  double run_seconds = 60;          // per run
  double pause_seconds = 2;         // how long lock_counters is watched in its pause
  double speed_factor = 10;         // a race_sim slower than this many times the kit's fails speed
  std::vector<std::string> suites;  // race suites beyond the kit's (absolute paths)
  std::vector<std::string> suite_names;    // the same, as the rubric names them
  bool kit_suite = true;                   // the kit's own races/
  std::string race_compare = "permitted";  // how race outputs are held: race_check --compare
  std::array<CheckRule, kCatalog.size()> checks;

  Rubric();
  const CheckRule& rule(const std::string& part, const std::string& check) const;
};

// The default rubric as a file: every setting and every check.
std::string default_rubric_text();
// A rubric as a file, the same way (its suites as it names them).
std::string rubric_text(const Rubric& rubric);
// What tells two rubrics apart: 16 hexadecimal digits of a hash of rubric_text, which the class
// JSON carries, so that shards graded with different rubrics are not merged.
std::string rubric_digest(const Rubric& rubric);

// Reads a rubric file's text (`name` for messages; suites relative to `base`). On a refusal,
// `error` is "NAME:LINE: why".
std::optional<Rubric> parse_rubric(const std::string& text, const std::string& name,
                                   const std::string& base, std::string& error);

}  // namespace pthread_grade

#endif
