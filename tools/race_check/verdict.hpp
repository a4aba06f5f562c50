// Judges one run of a race_sim against what its race file and its expected output ask for.
//
// Order of the tests, the first that applies giving the status:
// 1. TIMEOUT: the run did not end within the time limit.
// 2. ERROR: the output cap was hit, the program could not be started, it was killed by a
//    signal, it exited with a status other than 0, it wrote to standard error, or it left
//    processes running after it ended.
// 3. With an expected output (NAME.out, and a comparison other than `verdict`): PASS when the
//    output matches it (bytes, or the same lines in any order with `sorted`); that includes a
//    refusal or a wrong-output verdict that the expected output records. Otherwise ERROR for a
//    refusal that it does not expect, else FAIL: "wrong winner" when the run's verdict is wrong
//    and the expected one is not, else "output differs"; both with a unified diff.
// 4. Without one, or with `model`: the same, held to what the file says, the expected output
//    race_lint makes from the file alone (race_lint/expected_output.hpp); a FAIL names the first
//    line that differs ("line 12 differs from what the file says"). For a race that never ends
//    the run is stopped after kEndlessUnits units (ChildRequest::stop_after_output_bytes): PASS
//    when every byte so far is what the file says, FAIL when it is not or the program ends the
//    race.
// 4a. With `permitted`: held to every output a correct race_sim may print for the file
//    (race_lint/permitted.hpp), NAME.out or not. A FAIL names the first line no correct race_sim
//    prints there and the nearest one it may ("line 30 is not what a correct race_sim prints
//    there: ..."), with a diff of those two lines. A run is stopped once its output is longer
//    than any permitted one (or, where a permitted run never ends, after kEndlessUnits units): a
//    FAIL ("still running at unit N of M") unless some permitted run never ends and every line
//    so far is permitted.
// 5. With `verdict`, the run's verdict is held to the truth, what the file alone says a correct
//    race_sim concludes (race_lint's exact outcome): the reader's refusal, "Correct output."
//    when the expected letter wins, "Wrong output." with both letters when it loses. PASS when
//    they agree, and then ERROR when NAME.out records another verdict (it is stale); FAIL when
//    they differ (ERROR for a refusal the truth does not have). A race that never ends has no
//    truth: it can only be a TIMEOUT, and a verdict for it is a FAIL.
// 6. Under diagnose, a run that passed by the above but whose trace has a finding that is a
//    result ("potential deadlock: ...", "misuse: ...") is a FAIL with that finding as its reason
//    and no diff; with FindingsMode::warn it stays a PASS, its reason "warning: " and the finding.
// A TIMEOUT says whether the race never ends (proven) or should have ended, and at which unit.
// An ERROR for a refusal names, after the refusal, where race_lint finds the file wrong.
// Diffs show at most 20 lines unless the full diff is asked for, which is then whole. Outputs may
// be as large as the output cap: comparing copies no line.
#ifndef PTHREAD_KIT_RACE_CHECK_VERDICT_HPP
#define PTHREAD_KIT_RACE_CHECK_VERDICT_HPP

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "file_result.hpp"
#include "status.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/scratch_directory.hpp"
#include "tools/race_lint/lint.hpp"
#include "tools/race_lint/permitted.hpp"

namespace race_check {

// How output is held to what is expected: exact bytes or sorted lines (of NAME.out, else of what
// the file says), the verdict alone, exact bytes of what the file says whether or not there is a
// NAME.out, or any output a correct race_sim may print for the file (race_lint/permitted.hpp),
// NAME.out or not.
enum class CompareMode { exact, sorted, verdict, model, permitted };

// A run of a race that never ends is stopped once it has printed this many units, as the file
// says them.
inline constexpr int64_t kEndlessUnits = race_lint::kCheckedEndlessUnits;

// What a finding that is a result does to a run whose output is right (step 6 above).
enum class FindingsMode { fail, warn };

// The largest limits a run may have: --timeout and --max-output, and what a race's known length
// may grow them to.
inline constexpr double kMaxTimeoutSeconds = 1e6;
inline constexpr unsigned long long kMaxOutputLimit = 1ull << 32;

// Lines a diff shows unless the whole diff is asked for.
inline constexpr std::size_t kDiffLines = 20;

struct Expectation {
  std::optional<std::string> output;  // the bytes of NAME.out
  std::string output_name;            // "NAME.out", for the diff's header
  std::optional<char> winner;         // the file's expected winner letter, when it can be read
  std::string lint_error;             // race_lint's first error in the file, or ""
  std::string unreadable;  // why the race file or NAME.out cannot be read ("" when they can):
                           // such a file is not run
  // The truth (see above): nullopt for a race that never ends, or when the file is unread.
  std::optional<race_output::Verdict> truth;
  bool never_ends = false;  // proven
  // What the file says the output is (race_lint's expected output for the path the run is
  // given), made once per file where it is held to it (file_held_to_model): the whole output
  // (`model_whole`), or its first bytes past the output cap; for a race that never ends, its
  // first kEndlessUnits units, after which a run is stopped. nullopt otherwise.
  std::optional<std::string> model;
  bool model_whole = false;
  // Under `permitted`: the file as race_sim's reader takes it, which a run's output is held to,
  // and the path the run is given; whether some permitted run never ends (its runs stop after
  // kEndlessUnits units), and the output no permitted run's reaches (a run is stopped past it).
  std::shared_ptr<const race_lint::FileLint> permitted;
  std::string permitted_path;
  bool permitted_never_ends = false;
  std::size_t permitted_bytes = 0;
  std::optional<int64_t> last_unit;  // the unit the race ends in, when it ends
  // A moved suite: the path NAME.out records, run from `stage`, which holds a copy of the race
  // file under it ("" and null when the file runs as usual).
  std::string recorded_path;
  std::shared_ptr<ptk_tools::ScratchDirectory> stage;
  // With --bless or --bless-all: this file's NAME.out is written from the run; `output` is then
  // empty and the NAME.out there was, if any, is `previous_output`.
  bool blessing = false;
  std::optional<std::string> previous_output;
  // This file's comparison: the settings', or, for a file being blessed, what the file says
  // (exact, or sorted under `sorted`).
  CompareMode compare = CompareMode::exact;
  // This file's limits: the settings', or, where the user gave none, grown to its known length.
  double timeout_seconds = kDefaultTimeoutSeconds;
  std::size_t max_output_bytes = kDefaultMaxOutputBytes;
};

struct JudgeSettings {
  CompareMode compare = CompareMode::exact;
  bool full_diff = false;
  double timeout_seconds = kDefaultTimeoutSeconds;
  std::size_t max_output_bytes = 0;
  // Limits the user gave hold for every file. Otherwise a file whose race is known to run
  // longer gets 3 times its units at `seconds_per_unit` (measured once, when first needed), and
  // room for its known output.
  bool timeout_given = false;
  bool max_output_given = false;
  // Runs go through sync_trace --hang (race_check --diagnose): its exit status and report mean
  // the run hung, which is a TIMEOUT whose reason is the report's diagnosis.
  bool diagnose = false;
  FindingsMode findings = FindingsMode::fail;
  // Runs are sync_trace --explore or --replay (checker.hpp's ScheduleSettings): a schedule that
  // failed is a FAIL with sync_trace's reason (and the output's diff, if it differs); sync_trace's
  // own lines are not the program's standard error.
  bool explore = false;
  // Runs record where a fatal signal struck them (libptk_run.so is preloaded): a crash's row
  // names the place, or says that nothing was recorded.
  bool crash_records = false;
};

struct Judgement {
  Status status = Status::error;
  std::string reason;  // one line; empty for a plain PASS
  std::string diff;    // unified diff, or empty
  std::string stack;   // a crash's stack (crash_record.hpp), or empty
  std::optional<char> expected_winner;
  std::optional<char> computed_winner;
  // Under diagnose: what sync_trace found that explains a run that did not pass (a wake-up the
  // chaos injector made that a waiter went on after), else "".
  std::string explanation;
  // When the run's standard error held sync_trace's own lines (findings, a schedule's outcome):
  // a digest of the program's own, which is what runs agree on (run_fold.hpp).
  std::optional<std::size_t> own_error_digest;
};

// Whether a file is held to what it says (step 4), under a comparison: without a NAME.out under
// `exact` or `sorted`, and always under `model`.
bool file_held_to_model(bool has_expected_output, CompareMode compare);

// Whether a run is: the file is, and its expected output was made.
bool held_to_model(const Expectation& expectation, CompareMode compare);

Judgement judge(const ChildResult& run, const Expectation& expectation,
                const JudgeSettings& settings);

// A unified diff of two texts by lines, with 3 lines of context; at most `max_lines` lines
// (0: all, and then the whole of both texts is compared), the rest counted in a last line.
std::string unified_diff(std::string_view from, std::string_view to, const std::string& from_label,
                         const std::string& to_label, std::size_t max_lines);

// Whether two outputs agree under a comparison: the same bytes, the same lines in any order, or
// the same verdict or refusal.
bool outputs_agree(std::string_view a, std::string_view b, CompareMode mode);

// A 64-bit digest of an output under a comparison: outputs that agree under it have the same
// digest (the converse holds but for a collision, one chance in 2^64 per pair).
std::size_t output_digest(std::string_view output, CompareMode mode);

}  // namespace race_check

#endif
