// The form of sync_trace's hang report, as its readers need it: the first line of a hang, the
// kinds a finding starts with, the exit status of a run --hang ended, and how to take the
// diagnosis (the first finding) from the report's lines; and the lines in which --explore and
// --replay say how a schedule failed. hang_report.hpp writes the report;
// race_check reads it through this unit.
#ifndef PTHREAD_KIT_SYNC_TRACE_REPORT_FORMAT_HPP
#define PTHREAD_KIT_SYNC_TRACE_REPORT_FORMAT_HPP

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace sync_trace {

inline constexpr std::array<std::string_view, 9> kFindingKinds = {
    "deadlock", "abandoned lock", "all asleep",         "lost wake-up", "semaphore",
    "futex",    "barrier short",  "potential deadlock", "misuse"};
inline constexpr std::string_view kHangLine = "hang: ";
// sync_trace's exit status when --hang ended the program, as timeout(1) has it.
inline constexpr int kHangStatus = 124;

// Of report lines, the first finding ("deadlock: ..."), or "" when there is none.
std::string first_finding(const std::vector<std::string>& lines);

// A report's lines, from the text sync_trace printed; empty when the text is not a hang report
// (its first line is not kHangLine's).
std::vector<std::string> hang_report_lines(std::string_view text);

// A run's standard error under sync_trace: the program's own, and the findings sync_trace
// printed after it ended (the trailing lines that start with a finding's kind).
struct SplitError {
  std::string program;
  std::vector<std::string> findings;
};
SplitError split_findings(std::string_view err);

// What sync_trace --explore and --replay say of their schedules, on standard error after
// "sync_trace: ": a failing schedule (explore), a failing or diverging replay.
inline constexpr std::string_view kToolPrefix = "sync_trace: ";
inline constexpr std::string_view kScheduleFailed = "failed on schedule ";
inline constexpr std::string_view kReplayFails = "the replay fails: ";
inline constexpr std::string_view kReplayDiverged = "replay diverged at step ";
// How a reason begins when the schedule's output was not the one expected.
inline constexpr std::string_view kOutputDiffers = "the program printed other bytes than ";
// How a reason begins when --judge refused the schedule's output; the judge's name follows.
inline constexpr std::string_view kOutputRefused = "the program's output was refused by --judge ";
// How a reason begins when a signal ended the schedule's program.
inline constexpr std::string_view kKilledBySignal = "the program was killed by signal ";

// The runs --explore N makes at most: N, then at most kMaxShrinkRuns to shrink a failing
// schedule, then the one that keeps it.
inline constexpr unsigned kMaxShrinkRuns = 100;

// Why a --strategy is not one ("the strategies are ..."), or "" when it is: random, pct[:D]
// with D from 1 to 16, dfs[:B] with B from 0 to 1000.
std::string strategy_error(std::string_view text);

// The first such line of `err` (without "sync_trace: "), or "" when there is none.
std::string schedule_outcome(std::string_view err);

// The kinds of finding that are results, not explanations: a run whose output is right but
// whose trace has one is wrong all the same (race_check --diagnose).
inline constexpr std::array<std::string_view, 2> kResultFindingKinds = {"potential deadlock",
                                                                        "misuse"};
// The first finding of those kinds, or "" when there is none.
std::string result_finding(const std::vector<std::string>& findings);

// The finding that names what the chaos injector's wake-up changed, or "" when none does.
std::string injected_wake_finding(const std::vector<std::string>& findings);

}  // namespace sync_trace

#endif
