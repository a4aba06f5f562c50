// Exploring a program's schedules under the controlled scheduler (preload_schedule.hpp): the
// strategies' runs, the bounded search, and the shrinking of a failing schedule. The runs
// themselves are the caller's (a function given a RunPlan), so that this unit is only the
// search: what to run next, when to stop, and which failing schedule is the simplest.
//
// - random and pct: run k gets seed S+k; pct's step count k is the first run's decisions.
// - dfs: stateless depth-first search of the schedules whose decisions cost at most `bound`
//   (a preemption or a spurious wake-up costs 1; the choice among waiters, or among timeouts
//   when nothing else can run, costs nothing); each run is forced by position to a prefix and
//   goes on without preempting. It ends when every schedule within the bound has been run.
// - Shrinking: first the shortest prefix of the failing schedule that, continued without
//   preemption, fails the same way (bisection): its last deviation (a preemption or a spurious
//   wake-up) is one the failure needs. Then runs that go on without preempting but for one or
//   two deviations of the failing schedule, each made where the same thread is at the same call
//   the same time (Triggers, schedule_format.hpp), under both base orders: that last deviation
//   alone; the schedule's last 4 alone (past the prefix it may have failed another way); the 7
//   nearest before it alone (for a hang preemptions first, else wake-ups and preemptions in
//   turn); for a hang, each thread blocked in a lock at the end set aside the last time it
//   reached that lock, for another of them; each pair of those 8, nearest first; then every
//   other alone, last first. A run that fails the same way is cut to its own shortest failing
//   prefix (a thread a trigger set aside stays behind, and the preemptions that keep it there
//   are consequences); the first with one preemption, else the first pair, is kept. Failing
//   those, the search above with bounds 0, 1, ... below the schedule's preemptions, each bound
//   whole. At most kShrinkRuns runs: past them, the best so far.
#ifndef PTHREAD_KIT_SYNC_TRACE_EXPLORE_HPP
#define PTHREAD_KIT_SYNC_TRACE_EXPLORE_HPP

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "report_format.hpp"
#include "schedule_format.hpp"
#include "trace_files.hpp"

namespace sync_trace {

inline constexpr uint32_t kDefaultDepth = 3;      // pct
inline constexpr uint32_t kDefaultBound = 2;      // dfs
inline constexpr uint64_t kFirstPctSteps = 1000;  // pct's step estimate for its first run
inline constexpr uint32_t kShrinkRuns = kMaxShrinkRuns;

struct ExploreSettings {
  Strategy strategy = Strategy::random;
  uint32_t parameter = 0;  // pct: the depth; dfs: the bound (0: the default)
  uint64_t seed = 1;
  bool spurious = true;
  uint32_t runs = 1;
};

// "random", "pct:3", "dfs:2" into settings; false with `error`.
bool parse_strategy(const std::string& text, ExploreSettings& settings, std::string& error);
std::string strategy_text(const ExploreSettings& settings);

struct RunPlan {
  uint64_t seed = 0;
  Strategy strategy = Strategy::random;
  uint32_t depth = kDefaultDepth;
  uint64_t pct_steps = 0;
  bool spurious = true;
  std::vector<Forced> forced;
  bool by_position = false;
  std::vector<Trigger> triggers;  // the deviations to make, in order (shrinking)
};

// PTK_SCHEDULE's value for a run whose scheduled process is a child of `parent`.
std::string schedule_setting(const RunPlan& plan, int parent);

struct RunVerdict {
  // No more runs, with this exit status: sync_trace was asked to stop, or cannot make a run at
  // all (no trace directory); then `reason` says why.
  std::optional<int> abort;
  bool failed = false;
  std::string failure;  // how it failed, to tell "the same way": "deadlock", "status 1", ...
  std::string reason;   // in words, for the person
  ScheduleRecords schedule;
};

using RunSchedule = std::function<RunVerdict(const RunPlan&)>;

// What decision `d` would have cost with `position` chosen.
uint32_t option_cost(const Decision& d, uint16_t position);

// The prefix (positions) of the next schedule within `bound` after the run that made
// `decisions`; nullopt when none is left.
std::optional<std::vector<uint16_t>> next_prefix(const std::vector<Decision>& decisions,
                                                 uint32_t bound);

struct ExploreResult {
  uint32_t runs = 0;               // schedules run
  std::optional<uint32_t> failed;  // the failing run's number (0-based)
  uint64_t failed_seed = 0;
  RunVerdict verdict;      // the failing run's, or the last run's
  RunPlan plan;            // the failing run's plan
  bool exhausted = false;  // dfs: every schedule within the bound was run
  bool aborted = false;    // a run said to stop (RunVerdict::abort): `verdict` is it
};

ExploreResult explore(const ExploreSettings& settings, const RunSchedule& run);

// The simplest schedule found that fails as `failing` did (its decisions; the plan that
// replays it by position is forced_by_position of their positions).
std::vector<Decision> shrink(const std::vector<Decision>& failing, const std::string& failure,
                             bool spurious, const RunSchedule& run, uint32_t& runs);

std::vector<uint16_t> positions_of(const std::vector<Decision>& decisions, std::size_t count);

}  // namespace sync_trace

#endif
