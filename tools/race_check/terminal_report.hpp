// The rows and the summary race_check prints. Every text that comes from a file name, a race
// file or a program's output is shown with its control characters visible
// (ptk_tools::terminal_visible; a diff line keeps its tabs), with or without colour, so that
// nothing a program prints reaches the terminal as a command. Colour is ANSI SGR, on request.
#ifndef PTHREAD_KIT_RACE_CHECK_TERMINAL_REPORT_HPP
#define PTHREAD_KIT_RACE_CHECK_TERMINAL_REPORT_HPP

#include <string>

#include "report.hpp"

namespace race_check {

// One row (and its diff, or a crash's first frames, indented) for the terminal, ending in a
// newline.
std::string terminal_row(const ReportEntry& entry, int repeat, bool color);

// The summary: a blank line, whether the run was stopped, the counts and time, and the closing
// "N passed, N failed" line (", N skipped", ", N not run" when there are any).
std::string terminal_summary(const SuiteReport& report);

}  // namespace race_check

#endif
