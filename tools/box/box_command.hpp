// One run in a box, as the tools that start one say it to ptk_box, the launcher: the box's
// spec file, what this run adds to it (the program, the file it reads, a trace directory it
// writes), the directory it starts in, and the program with its arguments. The command line is
// made and read here only:
//
//   ptk_box --spec FILE [--ro PATH]... [--rw DIR]... [--chdir DIR] --program PATH -- ARGV...
//
// PATH is executed, with ARGV (ARGV[0] is the name the program sees) as its arguments.
// The program's environment is the launcher's, filtered by box_environment(); the preloads meant
// for the program travel as kPreloadVariable, so that neither the launcher nor the box's first
// process loads them (launcher_environment() renames LD_PRELOAD so), and the launcher shows each
// of them to the program, read-only, where it is.
#ifndef PTHREAD_KIT_TOOLS_BOX_BOX_COMMAND_HPP
#define PTHREAD_KIT_TOOLS_BOX_BOX_COMMAND_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "init_protocol.hpp"

namespace ptk_box {

inline constexpr const char* kLauncherName = "ptk_box";
// The exit status of a launcher that could not make the box or start the program in it (then
// it says why on standard error); otherwise it ends as the program did.
inline constexpr int kBoxFailed = 125;

// The program's LD_PRELOAD on the way to it: the box's first process hands it on as LD_PRELOAD.
inline constexpr const char* kPreloadVariable = ptk_box_init::kPreloadVariable;

// A box that a tool runs programs in: its spec file, the launcher, and the box's own user when
// the tool is root (who is then handed what the box may write).
struct BoxUse {
  std::string spec;
  std::string launcher;
  std::optional<std::pair<uint32_t, uint32_t>> ids;
};

struct BoxRun {
  std::string spec;                    // the spec file (box_spec.hpp)
  std::vector<std::string> read_only;  // beyond the spec's
  std::vector<std::string> writable;
  std::string directory;  // where the program starts; "" for /
};

// A session: a box that runs one program after another, each asked for on a SOCK_SEQPACKET
// socket that the caller gives the launcher as descriptor kSessionFd (init_protocol.hpp says
// what passes on it), as sync_trace runs its schedules:
//
//   ptk_box --spec FILE [--ro PATH]... [--rw DIR]... [--chdir DIR] --serve
//
// The box ends when the caller closes its end (or at the box's wall time).
inline constexpr int kSessionFd = 3;
std::vector<std::string> box_session_command(const std::string& launcher, const BoxRun& run);

// PROGRAM with ARGS (argv[0] first, as the program is to see it; `program` is executed) run
// through `launcher` in the box of `run`.
std::vector<std::string> box_command(const std::string& launcher, const BoxRun& run,
                                     const std::string& program,
                                     const std::vector<std::string>& argv);

struct ParsedCommand {
  BoxRun run;
  std::string program;
  std::vector<std::string> argv;
  bool serve = false;  // a session (box_session_command): no program of its own
};

// Reads box_command's arguments (after the launcher's own name); nullopt with `error`.
std::optional<ParsedCommand> parse_box_command(const std::vector<std::string>& args,
                                               std::string& error);

// The launcher's environment for a program whose environment is `program_environment`: the
// same, LD_PRELOAD renamed kPreloadVariable, after the preloads that variable already names
// there or, when it names none there, in `inherited` (the caller's own kPreloadVariable: the
// preloads a caller was given for the programs it runs in boxes).
std::vector<std::string> launcher_environment(const std::vector<std::string>& program_environment,
                                              const char* inherited = nullptr);

// The libraries of an LD_PRELOAD-like list (separated by ':' or ' ').
std::vector<std::string> preload_paths(const std::string& list);

// A program's environment as it is in a box: its kit's settings (PTK_*, CHAOS_*) and its
// LD_PRELOAD kept, everything else dropped, and PATH, TMPDIR and HOME the box's (a session's
// runs get theirs so).
std::vector<std::string> program_environment(const std::vector<std::string>& environment);

// The box's environment, from the launcher's: the kit's own settings (PTK_*, CHAOS_*, the
// program's preloads as kPreloadVariable) kept, everything else dropped (LD_PRELOAD too), and
// PATH, TMPDIR and HOME set to the box's, so that nothing of the judge's environment reaches a
// learner's program and every run sees the same.
std::vector<std::string> box_environment(char** launcher_environment);

}  // namespace ptk_box

#endif
