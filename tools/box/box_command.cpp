/*
 * Turns one box run into the launcher's argument list, reads that list back, and filters the
 * environment at each hop towards the program. The two builders share one option prefix and
 * parse_box_command accepts what they emit, so an option added to one side has to be added to the
 * other. Options come in name and value pairs, ended either by "--" and the program's arguments or
 * by a final --serve. Preloads travel under kPreloadVariable from launcher_environment() on, and
 * LD_PRELOAD itself survives only in program_environment().
 */
#include "box_command.hpp"

#include <cstring>

#include "box_spec.hpp"

namespace ptk_box {

namespace {

constexpr const char* kSpecOption = "--spec";
constexpr const char* kReadOnlyOption = "--ro";
constexpr const char* kWritableOption = "--rw";
constexpr const char* kDirectoryOption = "--chdir";
constexpr const char* kProgramOption = "--program";
constexpr const char* kServeOption = "--serve";

bool starts_with(const char* text, const char* start) {
  return std::strncmp(text, start, std::strlen(start)) == 0;
}

// The launcher and what the box is: its spec, what it shows, where it starts.
std::vector<std::string> box_options(const std::string& launcher, const BoxRun& run) {
  std::vector<std::string> command = {launcher, kSpecOption, run.spec};
  for (const std::string& path : run.read_only)
    command.insert(command.end(), {kReadOnlyOption, path});
  for (const std::string& path : run.writable)
    command.insert(command.end(), {kWritableOption, path});
  // An empty directory has to be left out, not passed as "": the parser runs the value through
  // bindable_path(), which refuses an empty path.
  if (!run.directory.empty()) command.insert(command.end(), {kDirectoryOption, run.directory});
  return command;
}

}  // namespace

std::vector<std::string> box_command(const std::string& launcher, const BoxRun& run,
                                     const std::string& program,
                                     const std::vector<std::string>& argv) {
  std::vector<std::string> command = box_options(launcher, run);
  // The "--" closes the options, so argv may itself hold "--" or "--ro" without being taken for
  // one.
  command.insert(command.end(), {kProgramOption, program, "--"});
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::vector<std::string> box_session_command(const std::string& launcher, const BoxRun& run) {
  std::vector<std::string> command = box_options(launcher, run);
  // Has to stay last: the parser takes --serve as a session only when nothing follows it.
  command.push_back(kServeOption);
  return command;
}

std::optional<ParsedCommand> parse_box_command(const std::vector<std::string>& args,
                                               std::string& error) {
  ParsedCommand parsed;
  std::size_t at = 0;
  // Only even positions are tested as options, so a "--" standing where a value belongs is read as
  // that value and does not end the loop.
  for (; at < args.size() && args[at] != "--"; at += 2) {
    const std::string& option = args[at];
    // The one option without a value. With anything after it, as in {"--serve", "x"}, it falls
    // through to the unknown option error.
    if (option == kServeOption && at + 1 == args.size()) {
      parsed.serve = true;
      if (parsed.run.spec.empty()) {
        error = std::string(kSpecOption) + " is needed";
        return std::nullopt;
      }
      return parsed;
    }
    if (at + 1 >= args.size()) {
      error = option + " needs a value";
      return std::nullopt;
    }
    const std::string& value = args[at + 1];
    // Stays null for single-valued options; for --ro and --rw it names the list that gets the path
    // once the path has passed its check below.
    std::vector<std::string>* list = nullptr;
    if (option == kSpecOption) {
      parsed.run.spec = value;
    } else if (option == kReadOnlyOption) {
      list = &parsed.run.read_only;
    } else if (option == kWritableOption) {
      list = &parsed.run.writable;
    } else if (option == kDirectoryOption) {
      parsed.run.directory = value;
    } else if (option == kProgramOption) {
      parsed.program = value;
    } else {
      error = "unknown option " + option;
      return std::nullopt;
    }
    // The spec file may be named by any path, relative ones too; every other value has to be
    // absolute and plain.
    const bool is_path = option != kSpecOption;
    const std::string why = is_path ? bindable_path(value) : "";
    if (!why.empty()) {
      error = option + " " + value + ": " + why;
      return std::nullopt;
    }
    if (list != nullptr) list->push_back(value);
  }
  // Catches both a missing "--" (at equals the size) and one with nothing after it, so a parsed
  // program has at least its argv[0].
  if (at >= args.size() || at + 1 >= args.size()) {
    error = "no program given (after --)";
    return std::nullopt;
  }
  if (parsed.run.spec.empty() || parsed.program.empty()) {
    error = std::string(kSpecOption) + " and " + kProgramOption + " are needed";
    return std::nullopt;
  }
  parsed.argv.assign(args.begin() + static_cast<long>(at) + 1, args.end());
  return parsed;
}

std::vector<std::string> launcher_environment(const std::vector<std::string>& program_environment,
                                              const char* inherited) {
  const std::string name = std::string(kPreloadVariable) + "=";
  std::string preloads;
  std::string given = inherited != nullptr ? inherited : "";
  std::vector<std::string> env;
  for (const std::string& entry : program_environment) {
    // 11 is the length of "LD_PRELOAD=". Both variables are taken out of the list here and come
    // back as one entry at the end.
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      preloads = entry.substr(11);
    } else if (entry.rfind(name, 0) == 0) {
      given = entry.substr(name.size());
    } else {
      env.push_back(entry);
    }
  }
  // LD_PRELOAD's libraries come first: LD_PRELOAD=/a.so with an inherited /b.so gives /a.so:/b.so.
  // When both are empty, no entry is added.
  if (!given.empty()) preloads += (preloads.empty() ? "" : ":") + given;
  if (!preloads.empty()) env.push_back(name + preloads);
  return env;
}

std::vector<std::string> preload_paths(const std::string& list) {
  std::vector<std::string> paths;
  std::size_t at = 0;
  while (at <= list.size()) {
    // Without a further separator the end is the list's size, and the next start lies past it,
    // which stops the loop. Empty pieces are skipped: "a.so::b.so" gives a.so and b.so.
    const std::size_t end = std::min(list.find_first_of(": ", at), list.size());
    if (end > at) paths.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  return paths;
}

std::vector<std::string> box_environment(char** launcher_environment) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/tmp"};
  // The array has to end with a null pointer, as environ does.
  for (char** entry = launcher_environment; *entry != nullptr; ++entry) {
    if (starts_with(*entry, "PTK_") || starts_with(*entry, "CHAOS_")) env.emplace_back(*entry);
  }
  return env;
}

std::vector<std::string> program_environment(const std::vector<std::string>& environment) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TMPDIR=/tmp", "HOME=/tmp"};
  for (const std::string& entry : environment) {
    const char* text = entry.c_str();
    // The carrier variable is dropped although it may match PTK_, since the program is to see its
    // preloads as LD_PRELOAD alone.
    if ((starts_with(text, "PTK_") && !starts_with(text, kPreloadVariable)) ||
        starts_with(text, "CHAOS_") || starts_with(text, "LD_PRELOAD=")) {
      env.push_back(entry);
    }
  }
  return env;
}

}  // namespace ptk_box
