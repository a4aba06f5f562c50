// race_check's command line and its whole run: options, suite, checks, rows, reports and exit
// status. main only calls run_race_check.
//
// Exit status: 0 every file passed; 1 some file did not; 2 a usage error (unknown option, bad
// value, missing PATH); 3 the program under test (or the chaos injector) cannot be run; 130
// interrupted by SIGINT, after killing every child's process group and printing the rows
// finished so far and the summary.
#ifndef PTHREAD_KIT_RACE_CHECK_CLI_HPP
#define PTHREAD_KIT_RACE_CHECK_CLI_HPP

namespace race_check {

inline constexpr int kExitPassed = 0;
inline constexpr int kExitNotPassed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCannotRun = 3;
inline constexpr int kExitInterrupted = 130;

int run_race_check(int argc, char** argv);

}  // namespace race_check

#endif
