// How pthread_grade runs a learner's programs, and what each kind of run says: a run on its own,
// the controlled scheduler's explored schedules (sync_trace --explore), runs outside it (plain and
// under the chaos injector), race_check on the race files, and the speed comparison.
//
// Every run goes through the shepherd (bounded in time and output, nothing left running), in the
// build's directory, with the program named relatively, so that no path of the work directory
// reaches a reason. The learner's program runs in its box (boxes.hpp), shown only itself, what
// it reads and the preloads; the judges that run it (sync_trace, race_check) run outside it and
// are told the box. What the grader writes for a run (the expected output, a race file) it
// writes into the build's directory, which no box may write.
// A failing explored schedule's outcome is sync_trace's own line (report_format.hpp); with a
// kept work directory, its swimlane page is made by replaying it.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_RUNS_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_RUNS_HPP

#include <optional>
#include <string>
#include <vector>

#include "boxes.hpp"
#include "build.hpp"
#include "checks.hpp"
#include "grade.hpp"
#include "rubric.hpp"
#include "tools/race_check/child_process.hpp"
#include "tools/sync_trace/schedule_result.hpp"

namespace pthread_grade {

// What a check's runs came to.
struct Outcome {
  bool passed = false;
  std::string reason;
  std::string output;
  std::size_t cases = 0;  // of a check with partial credit: its cases, and those that passed
  std::size_t cases_passed = 0;
  std::string program_output;      // what the program printed in the scored run
  std::vector<std::string> pages;  // pages that show the failure (kept work directories only)
};

// Whether a barrier's waiters block, from the first schedule of an explored check (its --result
// at `result_path`) of `uses` uses by two or more threads. A thread that ran on without a
// scheduling point, or took a lock or yielded more than kMaxLocksPerUse times a use (a waiter
// that sleeps takes the lock once a phase), spins. So does a barrier that kept the uses apart
// (`uses_kept_apart`: its properties held) while no thread ever slept on a condition or in the
// platform's barrier, since each use has an arrival that is not its last and must wait; a broken
// barrier may never wait for other reasons, which its own checks name. "" when they block, else
// what was seen; nullopt when there is no result to tell.
inline constexpr uint64_t kMaxLocksPerUse = 4;
std::optional<std::string> spinning_waiter(const std::string& result_path, unsigned uses,
                                           bool uses_kept_apart);

Outcome passed();
Outcome lost(const std::string& reason, const std::string& output = "");

// How a run ended, or "" when it exited with status 0: "was killed by SIGSEGV", ...
std::string ending_text(const race_check::ChildResult& run);
// Bytes as a reason shows them: visible, at most 200 of them.
std::string shown(const std::string& bytes);
// A run's output as a check's output shows it: at most 16 KiB, the rest counted.
std::string capped(const std::string& text);

// An explored check: the program's arguments, what every schedule must print, and `tag`, which
// names the expected output, the schedule, the result and the pages in the build's directory.
struct ExploreCheck {
  std::vector<std::string> args;
  std::string expected;
  std::string tag;
  bool spurious = true;
  bool minimize = true;
  unsigned schedules = 1;
  const char* strategy = "random";
  unsigned threads = 1;  // the threads the program starts beside main
};

class LearnerRuns {
 public:
  LearnerRuns(const Rubric& rubric, const GradeTools& tools, const LearnerBoxes& boxes, bool kept)
      : rubric_(rubric), tools_(tools), boxes_(boxes), kept_(kept) {}

  // The program once, on its own (or on a pseudo-terminal), with `env` added, in its box, shown
  // `read_only` too (the first: the one file it may open, which the program is given by its name
  // alone, in the build's directory) and allowed to write `writable`.
  race_check::ChildResult run(const BuildResult& b, const std::vector<std::string>& args,
                              double seconds, bool terminal = false,
                              const std::vector<std::string>& env = {},
                              const std::vector<std::string>& read_only = {},
                              const std::vector<std::string>& writable = {});
  // Up to `schedules` schedules from the rubric's seed, each held to `expected`. It passes only
  // when no schedule failed and the scheduler controlled the program: it made decisions, and
  // ran at least `threads` threads beside main, each of which took a lock or met at the
  // platform's barrier.
  Outcome explore(const BuildResult& b, const ExploreCheck& check);
  // For a check that passed: what the rubric's plain and chaos runs showed, as notes.
  void plain_notes(CheckResult& c, const BuildResult& b, const std::vector<std::string>& args,
                   const std::string& expected);
  // race_check --explore with `b` as the race_sim, on the kit's and the rubric's race files,
  // held to the rubric's race_compare: the files every correct race_sim prints alike, or
  // (`edges`) only those whose output rests on what the exercise leaves open, each failure then
  // saying what is open and what the kit chose.
  Outcome race_suite(const BuildResult& b, const std::string& tag, bool edges = false);
  // `b` against the kit's race_sim on a long race, by what the controlled scheduler counts.
  Outcome speed(const BuildResult& b);

 private:
  struct SpeedRun {
    race_check::ChildResult child;
    std::optional<sync_trace::ScheduleResult> result;  // nullopt: sync_trace left none
  };
  SpeedRun speed_run(const BuildResult& b, const std::string& tag, bool boxed);
  std::string where(const BuildResult& b) const;
  std::string race_file_shown(const BuildResult& b, const std::string& path) const;
  std::string learner_paths(const BuildResult& b, std::string text) const;
  race_check::ChildRequest judge(const BuildResult& b, const std::string& program,
                                 std::vector<std::string> argv,
                                 const std::vector<std::string>& args, double seconds,
                                 std::size_t max_output) const;
  std::vector<std::string> box_options(const std::vector<std::string>& read_only = {}) const;
  std::string crash_place(const BuildResult& b, const std::vector<std::string>& args,
                          const std::string& tag, std::string& stack);
  void trace_page(const BuildResult& b, const std::vector<std::string>& args,
                  const std::string& tag, Outcome& o);

  const Rubric& rubric_;
  const GradeTools& tools_;
  const LearnerBoxes& boxes_;
  bool kept_;
};

}  // namespace pthread_grade

#endif
