// Command-line manners shared by our tools: parsing with CLI11 so that --help and --version exit
// 0 and any other problem is one line on standard error and exit status 2; and colour only when
// asked for, or on a terminal without NO_COLOR (an explicit --color always wins over NO_COLOR).
#ifndef PTHREAD_KIT_TOOLS_COMMAND_LINE_HPP
#define PTHREAD_KIT_TOOLS_COMMAND_LINE_HPP

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

namespace ptk_tools {

inline constexpr int kExitUsage = 2;

// "PROGRAM: MESSAGE (see PROGRAM --help)" on standard error; returns the usage exit status.
inline int usage_error(const char* program, const std::string& message) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", program, message.c_str(), program);
  return kExitUsage;
}

// Parses; nullopt to go on, else the exit status to end with.
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv,
                                             const char* program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return usage_error(program, e.what());
  }
  return std::nullopt;
}

// `setting` is auto, always or never; auto means a terminal on `fd`, no NO_COLOR, no dumb TERM.
inline bool use_color(const std::string& setting, int fd) {
  if (setting == "always") return true;
  if (setting == "never") return false;
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  const char* term = std::getenv("TERM");
  return isatty(fd) != 0 && !(term != nullptr && std::string(term) == "dumb");
}

}  // namespace ptk_tools

#endif
