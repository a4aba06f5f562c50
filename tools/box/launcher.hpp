// ptk_box's work: one program run in a box (box_spec.hpp) with bubblewrap, and ended as the
// program ended, so that whoever started the launcher sees the program's own exit status or
// signal.
//
//   launcher (the caller's child, outside)
//     └─ bwrap (as the box's user when the launcher is root; --die-with-parent)
//          └─ ptk_box_init (process 1 of the box: its limits, then the program; init_protocol.hpp)
//               └─ the program
//
// Guarantees:
// - Every path the box sees beyond the system's is opened by the launcher and handed to
//   bubblewrap as a descriptor, so a box run as its own user needs no right to the directories
//   above it; a path that cannot be opened is refused before anything runs.
// - The box ends when the program ends (init kills what it left), when the launcher gets
//   SIGTERM, SIGINT or SIGHUP, when its wall time is over, or when the launcher dies (every
//   process below it has a parent-death SIGKILL). Its control group, when one was made, is
//   emptied and removed before the launcher ends.
// - A launcher that is root runs the box only as the spec's own user; without one it refuses.
// - The launcher ends with kBoxFailed (box_command.hpp) and one line on standard error when the
//   box cannot be made, with 127 (not found) or 126 when the program cannot be executed in it.
#ifndef PTHREAD_KIT_TOOLS_BOX_LAUNCHER_HPP
#define PTHREAD_KIT_TOOLS_BOX_LAUNCHER_HPP

#include <string>
#include <vector>

#include "box_command.hpp"
#include "box_spec.hpp"

namespace ptk_box {

struct Launch {
  std::string bwrap;  // bubblewrap's absolute path
  std::string init;   // ptk_box_init's absolute path
  BoxSpec spec;
  ParsedCommand command;
  std::vector<std::string> environment;  // the program's (box_environment)
};

// How the launcher is to end: as the program did, or with a status and a line of why.
struct Ending {
  int exit_status = kBoxFailed;
  int signal = 0;     // when not 0, end by it
  std::string error;  // said on standard error before ending, when not ""
};

Ending run_in_box(const Launch& launch);

// The kinds of bound a box gets here: "cgroup v1", "cgroup v2" or "rlimits" for memory and
// processes, and whether the box has a user of its own: for --probe and the man page's claims.
struct BoxReadiness {
  bool ready = false;
  std::string why;  // when not ready: what is missing
  std::string bounds;
  bool own_user = false;
};

// Makes a box with `spec` that runs /bin/true; whether it worked, and with what.
BoxReadiness probe_box(const std::string& bwrap, const std::string& init, const BoxSpec& spec);

}  // namespace ptk_box

#endif
