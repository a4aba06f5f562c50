// race_check's command line and its whole run: options, suite, checks, rows, reports and exit
// status (tools/common/exit_status.hpp). main only calls run_race_check.
//
// - SIGINT, SIGTERM and SIGHUP stop the run alike: no run starts after them, every child is
//   stopped with everything it started, the rows of every finished file, the summary and the
//   reports are written, and the exit status is 128 + the signal's number. SIGPIPE is ignored:
//   a failed write of the rows (a closed pipe, a full disk) stops the run the same way, the
//   reports that can still be written are written, and the exit status is 4.
// - Report paths never destroy an input: a report path that is a race file, an expected output
//   or the program under test is refused before anything runs, as are two reports on one file
//   or on standard output.
// - The program under test is resolved once, at start, as a shell would: a name with a slash
//   from the current directory, a bare name on PATH.
#ifndef PTHREAD_KIT_RACE_CHECK_CLI_HPP
#define PTHREAD_KIT_RACE_CHECK_CLI_HPP

namespace race_check {

int run_race_check(int argc, char** argv);

}  // namespace race_check

#endif
