// ptk_box: runs one program in a box (box_command.hpp, launcher.hpp).
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "box_command.hpp"
#include "init_protocol.hpp"
#include "launcher.hpp"
#include "pthread_kit_build_info.hpp"
#include "tools/common/program_path.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"

extern char** environ;

namespace {

constexpr const char* kUsage =
    "usage: ptk_box --spec FILE [--ro PATH]... [--rw DIR]... [--chdir DIR] --program PATH -- "
    "ARGV...\n"
    "       ptk_box --spec FILE [--ro PATH]... [--rw DIR]... --serve   (a session on fd 3)\n"
    "       ptk_box --probe [--spec FILE]\n"
    "Runs PATH, with ARGV as its arguments, in the box FILE describes, and ends as it ended;\n"
    "--probe says whether a box can be made here, and with which bounds. Exit status 125: the\n"
    "box could not be made; 126 or 127: the program could not be executed in it.\n";

int fail(const std::string& why) {
  std::fprintf(stderr, "ptk_box: %s\n", ptk_tools::terminal_visible(why).c_str());
  return ptk_box::kBoxFailed;
}

[[noreturn]] void end_by_signal(int signal_number) {
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(signal_number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
  _exit(128 + signal_number);
}

bool find_helpers(std::string& bwrap, std::string& init, std::string& why) {
  std::string bwrap_why;
  bwrap = ptk_tools::resolve_program("bwrap", bwrap_why);
  if (bwrap.empty()) {
    why = "bubblewrap (bwrap) " + bwrap_why + ": Debian's bubblewrap package has it";
    return false;
  }
  init = ptk_tools::find_beside(ptk_box_init::kInitName);
  if (init.empty()) {
    why = std::string(ptk_box_init::kInitName) + " not found beside ptk_box";
    return false;
  }
  return true;
}

std::optional<ptk_box::BoxSpec> load_spec(const std::string& path, std::string& why) {
  const ptk_tools::FileBytes file = ptk_tools::read_regular_file(path, ptk_box::kMaxSpecBytes);
  if (!file.bytes) {
    why = path + ": " + file.error;
    return std::nullopt;
  }
  std::string error;
  auto spec = ptk_box::decode_spec(*file.bytes, error);
  if (!spec) why = path + ": " + error;
  return spec;
}

int probe(const std::vector<std::string>& args) {
  ptk_box::BoxSpec spec;
  std::string why;
  if (args.size() == 3 && args[1] == "--spec") {
    auto loaded = load_spec(args[2], why);
    if (!loaded) return fail(why);
    spec = *loaded;
  } else if (args.size() != 1) {
    std::fputs(kUsage, stderr);
    return ptk_box::kBoxFailed;
  }
  if (geteuid() == 0 && !spec.uid) {
    spec.uid = 0x7a000000u;  // a user of the probe's own
    spec.gid = 0x7a000000u;
  }
  std::string bwrap, init;
  if (!find_helpers(bwrap, init, why)) return fail(why);
  const ptk_box::BoxReadiness r = ptk_box::probe_box(bwrap, init, spec);
  if (!r.ready) return fail("cannot make a box here: " + r.why);
  std::printf("box: ready; memory and processes bounded by %s; %s\n", r.bounds.c_str(),
              r.own_user ? "a user of its own" : "the caller's user");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? ptk_box::kBoxFailed : 0;
  }
  if (args[0] == "--version") {
    std::printf("ptk_box %s\n", ptk_tools::kVersion);
    return 0;
  }
  if (args[0] == "--probe") return probe(args);
  signal(SIGPIPE, SIG_IGN);
  std::string error;
  std::optional<ptk_box::ParsedCommand> command = ptk_box::parse_box_command(args, error);
  if (!command) return fail(error + " (see ptk_box --help)");
  ptk_box::Launch launch;
  if (!find_helpers(launch.bwrap, launch.init, error)) return fail(error);
  auto spec = load_spec(command->run.spec, error);
  if (!spec) return fail(error);
  launch.spec = std::move(*spec);
  launch.command = std::move(*command);
  launch.environment = ptk_box::box_environment(environ);
  // The program's preloads are shown to it where they are.
  if (const char* preloads = getenv(ptk_box::kPreloadVariable)) {
    for (const std::string& library : ptk_box::preload_paths(preloads)) {
      if (!ptk_box::bindable_path(library).empty()) return fail(library + ": not a plain path");
      launch.command.run.read_only.push_back(library);
    }
  }
  const ptk_box::Ending e = ptk_box::run_in_box(launch);
  if (!e.error.empty()) fail(e.error);
  if (e.signal != 0) end_by_signal(e.signal);
  return e.exit_status;
}
