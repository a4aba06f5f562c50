// race_lint's command line: lints every FILE, prints its diagnostics (GCC's format) and, unless
// --quiet, a summary of what the file says; --json prints one JSON array instead.
//
// Exit status: 0 no file has an error (warnings allowed); 1 some file has an error (or a warning,
// with --werror); 2 a usage error.
#ifndef PTHREAD_KIT_RACE_LINT_CLI_HPP
#define PTHREAD_KIT_RACE_LINT_CLI_HPP

namespace race_lint {

int run_race_lint(int argc, char** argv);

}  // namespace race_lint

#endif
