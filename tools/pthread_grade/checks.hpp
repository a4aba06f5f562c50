// Grading one submission: its builds (build.hpp), then every check of the catalog
// (rubric.hpp), Part by Part, from the runs of runs.hpp, into a Grade (grade.hpp).
//
// What scores, and why it is the same every time: a check's verdict rests on runs that repeat
// exactly, given the rubric's seed: the controlled scheduler's explored schedules (sync_trace
// --explore; race_check --explore for the race files), and single-threaded or time-bounded runs
// whose outcome does not depend on the schedule (the wrappers' probe, lock_counters' pause). Runs
// outside the controlled scheduler (the rubric's plain_runs) are made too, and what they show
// that the scored runs did not is a note, never a lost point, because it may not come again.
// No check compares times: the speed check counts the scheduler's decisions, sleeps and yields on
// one explored schedule, against the kit's race_sim on the same seed.
//
// Every learner program runs under the shepherd: bounded in time (run_seconds) and output, in
// its build's directory, with nothing left running, and in the learner's boxes (boxes.hpp):
// compiled in one, run in another. Nothing is written outside the work directory.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_CHECKS_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_CHECKS_HPP

#include <string>

#include "grade.hpp"
#include "rubric.hpp"

namespace pthread_grade {

struct GradeTools {
  std::string shepherd;     // race_check_shepherd
  std::string launcher;     // ptk_box, which every compile and run of learner code goes through
                            // ("" without a sandbox: --no-sandbox)
  std::string run_preload;  // race_check's libptk_run.so, which records where a run crashed
  std::string confine;      // libptk_confine.so, preloaded into every run in a box
  std::string compiler;     // g++
  std::string sync_trace;   // the controlled scheduler
  std::string race_check;   // the race files' checker
  std::string race_sim;     // the kit's own, for the speed check
  std::string race_lint;    // the judge of the speed check's output
  std::string kit_races;    // the kit's race files ("" when not found)
  unsigned jobs = 1;        // race_check's jobs within this submission
};

// Grades the submission in `directory` as `learner`, the `index`-th of its class (its boxes'
// user), building and running in `work` (an empty private directory, which the caller removes
// unless asked to keep it). `kept` tells whether the work directory stays, so that the replay
// commands name it.
Grade grade_submission(const std::string& directory, const std::string& learner, std::size_t index,
                       const Rubric& rubric, const GradeTools& tools, const std::string& work,
                       bool kept);

// The grade of a submission that cannot be read at all (`why`): every check, lost, so that its
// row of a class sheet has every column.
Grade unreadable_grade(const std::string& learner, const std::string& why, const Rubric& rubric);

}  // namespace pthread_grade

#endif
