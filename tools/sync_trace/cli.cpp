#include "cli.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "chrome_trace.hpp"
#include "hang_report.hpp"
#include "naming.hpp"
#include "pthread_kit_build_info.hpp"
#include "runner.hpp"
#include "summary.hpp"
#include "swimlane.hpp"
#include "tools/chaos/chaos_settings.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/exit_status.hpp"
#include "tools/common/program_path.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/text.hpp"

namespace sync_trace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTracerName = "libptk_trace.so";
constexpr uint64_t kDefaultCap = 1000000;
constexpr long long kMaxPid = 4194304;  // the kernel's PID_MAX_LIMIT on 64-bit systems

struct Options {
  std::vector<std::string> command;
  std::string output;
  std::string html;
  bool summary = false;
  std::optional<uint64_t> chaos;
  unsigned chaos_rate = ptk_chaos::kDefaultSpuriousPercent;
  bool chaos_first = false;
  uint64_t cap = kDefaultCap;
  bool end_as_program = false;
  std::optional<double> hang;  // seconds
  bool hang_report_only = false;
  bool no_json = false;
  bool no_findings = false;
  std::optional<int> status_pid;
};

void define_options(CLI::App& app, Options& o) {
  app.add_option("-o,--output", o.output,
                 "the Chrome Trace Event JSON (default: PROGRAM.trace.json here)")
      ->type_name("FILE");
  app.add_option("--html", o.html, "also write a self-contained swimlane page")->type_name("FILE");
  app.add_flag("--summary", o.summary, "print a summary of every object and thread on stderr");
  app.add_option("--chaos", o.chaos, "also load the schedule-chaos injector, with this seed")
      ->type_name("SEED");
  app.add_option("--chaos-rate", o.chaos_rate,
                 fmt::format("percent of condition waits that return spuriously under --chaos "
                             "(default {})",
                             ptk_chaos::kDefaultSpuriousPercent))
      ->check(ptk_tools::whole_number(0, 100))
      ->type_name("PERCENT");
  app.add_flag("--chaos-first", o.chaos_first,
               "preload the injector before the tracer (both orders work)");
  app.add_option("--max-events", o.cap,
                 fmt::format("events the trace keeps at most; beyond, they are counted (default "
                             "{})",
                             kDefaultCap))
      ->check(ptk_tools::whole_number(1, 1000000000))
      ->type_name("N");
  app.add_option("--hang", o.hang,
                 "when every live thread has been blocked this long, print why (the hang report) "
                 "on stderr, write it into the trace, and end the program with status 124")
      ->check(
          ptk_tools::finite_number(0, 1e6, "must be a number of seconds above 0, at most 1000000"))
      ->type_name("SECONDS");
  app.add_flag("--hang-report-only", o.hang_report_only,
               "with --hang: print and keep the report, and let the program run on");
  app.add_option("--status", o.status_pid,
                 "print what each thread of a running traced process is blocked in, and why it "
                 "may hang, then exit")
      ->check(ptk_tools::whole_number(1, kMaxPid))
      ->type_name("PID");
  app.add_flag("--no-json", o.no_json,
               "write no JSON trace (the page, the summary and the report as asked)");
  app.add_flag(
      "--no-findings", o.no_findings,
      "print no findings of a run that did not hang (they stay in the trace and the page)");
  app.add_flag("--end-as-program", o.end_as_program,
               "when a signal ended the program, end by the same signal (after writing the "
               "trace) instead of exit status 128+N, for callers that tell a crash from an exit");
  app.set_version_flag("--version", std::string("sync_trace ") + ptk_tools::kVersion);
  // Everything from the first word that is not an option on is the program's.
  app.prefix_command();
  app.footer(
      "Usage: sync_trace [OPTIONS] [--] PROGRAM [ARG...]\n"
      "       sync_trace --status PID\n"
      "Exit status: the program's (128+N when signal N ended it); 124 a hang (--hang); 2 usage;\n"
      "4 the trace or the page could not be written; 126 the program cannot be executed; 127 it\n"
      "is not found. --status: 0, or 1 when PID is not a traced process.\n");
}

// Where an output named on the command line is written: "-" is standard output.
std::string output_path(const std::string& named) {
  return named == "-" ? "/dev/stdout" : named;
}

int write_outputs(const Options& o, const Trace& trace) {
  int status = 0;
  if (!o.no_json) {
    ptk_tools::ReportStream out(output_path(o.output));
    if (out.error().empty()) write_chrome_trace(trace, o.command, out);
    const std::string why = out.error().empty() ? out.commit() : out.error();
    if (!why.empty()) {
      std::fprintf(stderr, "sync_trace: cannot write the trace %s: %s\n",
                   ptk_tools::terminal_visible(o.output).c_str(), why.c_str());
      status = ptk_tools::kExitWriteFailed;
    }
  }
  if (!o.html.empty()) {
    const std::string why =
        ptk_tools::write_report(output_path(o.html), swimlane_page(trace, o.command));
    if (!why.empty()) {
      std::fprintf(stderr, "sync_trace: cannot write the page %s: %s\n",
                   ptk_tools::terminal_visible(o.html).c_str(), why.c_str());
      status = ptk_tools::kExitWriteFailed;
    }
  }
  if (o.summary) std::fputs(summary_text(trace).c_str(), stderr);
  return status;
}

// Ends this process by `signal`, as the program ended, without a core file of our own.
[[noreturn]] void end_by_signal(int signal) {
  std::fflush(nullptr);
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal);
  _exit(128 + signal);  // a signal whose default is to go on
}

void print_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    std::fprintf(stderr, "%s\n", ptk_tools::terminal_visible(line).c_str());
  }
}

// The trace directory a running process writes to, from its environment (read bounded: it is
// the process's to make as large as it likes); "" when it has none or names a relative one.
std::string trace_directory_of(int pid) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!in) return "";
  constexpr std::size_t kMaxEnvironment = 16u << 20;
  std::string environment;
  char buffer[65536];
  while (environment.size() < kMaxEnvironment) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() <= 0) break;
    environment.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  const std::string key = "PTK_TRACE_DIR=";
  std::size_t at = 0;
  while (at < environment.size()) {
    const std::size_t end = environment.find('\0', at);
    const std::string entry = environment.substr(at, end == std::string::npos ? end : end - at);
    if (entry.rfind(key, 0) == 0) {
      const std::string directory = entry.substr(key.size());
      return directory.rfind('/', 0) == 0 ? directory : "";
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

// The effective user of a process, from /proc; nullopt when it is gone.
std::optional<uid_t> user_of(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    unsigned real = 0, effective = 0;
    if (std::sscanf(line.c_str(), "Uid: %u %u", &real, &effective) == 2) return effective;
  }
  return std::nullopt;
}

int print_status(int pid) {
  const std::string directory = trace_directory_of(pid);
  const std::optional<uid_t> user = user_of(pid);
  std::string error;
  std::optional<Trace> trace;
  // Only a directory the process's own user made private, as sync_trace makes it: another user
  // could have planted anything in one that is not.
  ReadOptions options;
  options.owner = user.value_or(0);
  options.require_private = true;
  if (!directory.empty() && user) trace = read_trace(directory, error, monotonic_now(), options);
  if (!trace) {
    std::fprintf(stderr, "sync_trace: process %d is not traced by sync_trace%s%s\n", pid,
                 error.empty() ? "" : ": ", error.c_str());
    return 1;
  }
  unsetenv("DEBUGINFOD_URLS");
  name_trace(*trace);
  for (const std::string& line : status_report(*trace, monotonic_now())) {
    std::printf("%s\n", ptk_tools::terminal_visible(line).c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : ptk_tools::kExitWriteFailed;
}

// The watch of a run under --hang: the report once every live thread, or every thread of a
// cycle of waits, has been blocked long enough, then (unless only the report is asked for) the
// end of every traced process.
class HangWatch {
 public:
  HangWatch(const Options& o, const std::string& directory) : o_(o), directory_(directory) {}

  bool operator()(pid_t, int& status) {
    if (!report_.empty()) return true;
    const uint64_t now = monotonic_now();
    const LiveCount live = count_live(directory_, now);
    const LiveAnalysis& a = live.analysis;
    const double limit = *o_.hang * 1e9;
    // Nothing may have moved for that long either: threads woken by a broadcast are still in
    // their waits while they queue for the mutex, and each that leaves changes what is seen.
    const bool still = everything_.still(live.fingerprint, now, limit);
    const bool cycle_still = deadlock_.still(live.deadlock_fingerprint, now, limit);
    // Every thread blocked that long, or a cycle of waits that long, which nothing can end.
    const bool hung =
        (still && a.all_blocked() && static_cast<double>(a.shortest_blocked_ns) >= limit) ||
        (cycle_still && a.deadlocked_count > 0 &&
         static_cast<double>(a.shortest_deadlocked_ns) >= limit);
    if (!hung) return true;
    std::string error;
    ReadOptions options;
    options.max_events = o_.cap;
    std::optional<Trace> trace = read_trace(directory_, error, now, options);
    if (!trace) return true;
    unsetenv("DEBUGINFOD_URLS");  // the program's environment was made before it started
    name_trace(*trace);
    report_ = hang_report(*trace, now);
    at_ = now;
    print_lines(report_);
    if (o_.hang_report_only) return true;
    for (const int pid : live.pids) kill(pid, SIGKILL);
    status = kHangStatus;
    return false;
  }
  const std::vector<std::string>& report() const { return report_; }
  uint64_t at() const { return at_; }

 private:
  const Options& o_;
  const std::string& directory_;
  std::vector<std::string> report_;
  uint64_t at_ = 0;
  // How long a fingerprint of the live state has stayed the same.
  struct Stillness {
    uint64_t fingerprint = 0;
    uint64_t since = 0;
    bool still(uint64_t seen, uint64_t now, double limit) {
      if (seen != fingerprint || since == 0) {
        fingerprint = seen;
        since = now;
      }
      return static_cast<double>(now - since) >= limit;
    }
  };
  Stillness everything_;
  Stillness deadlock_;
};

// Runs the program under the tracer and writes what it recorded; the exit status, and in
// `end_signal` the signal to end by (--end-as-program) once everything here is cleaned up.
int trace_program(Options& o, int& end_signal) {
  const StopSignals signals;
  std::string why;
  const std::string program = ptk_tools::resolve_program(o.command[0], why);
  if (program.empty()) {
    std::fprintf(stderr, "sync_trace: cannot run %s: %s\n",
                 ptk_tools::terminal_visible(o.command[0]).c_str(), why.c_str());
    return why == "not found on PATH" || why == std::strerror(ENOENT) ? 127 : 126;
  }
  RunRequest request;
  request.argv = o.command;
  request.argv[0] = program;
  request.program_name = o.command[0];
  request.tracer = ptk_tools::find_beside(kTracerName);
  if (request.tracer.empty()) {
    std::fprintf(stderr, "sync_trace: %s not found beside sync_trace\n", kTracerName);
    return ptk_tools::kExitCannotRun;
  }
  if (o.chaos) {
    const std::string library = ptk_tools::find_beside(ptk_chaos::kLibraryName);
    if (library.empty()) {
      std::fprintf(stderr, "sync_trace: cannot run under --chaos: %s not found beside sync_trace\n",
                   ptk_chaos::kLibraryName);
      return ptk_tools::kExitCannotRun;
    }
    request.chaos = ChaosRequest{library, *o.chaos, o.chaos_rate, ptk_chaos::kDefaultYieldPercent,
                                 o.chaos_first};
  }
  // Neither output may replace the program or the kit's own files it runs with.
  std::vector<std::pair<std::string, std::string>> outputs;
  if (!o.no_json) outputs.emplace_back("-o", o.output);
  if (!o.html.empty()) outputs.emplace_back("--html", o.html);
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"the program", program},
      {"the tracer", request.tracer},
      {"sync_trace itself", (ptk_tools::own_directory() / "sync_trace").string()}};
  if (request.chaos) inputs.emplace_back("the schedule-chaos injector", request.chaos->library);
  const std::string conflict = ptk_tools::output_conflict(outputs, inputs);
  if (!conflict.empty()) return ptk_tools::usage_error("sync_trace", conflict);

  TraceDirectory directory;
  if (!directory.start(o.cap)) {
    // No trace can be had, but the program runs all the same, untraced, with its own output.
    const std::string reason = std::strerror(errno);
    RunRequest untraced = request;
    untraced.tracer.clear();
    untraced.chaos.reset();
    const RunResult run = run_traced(untraced, signals);
    std::fprintf(stderr,
                 "sync_trace: cannot make a trace directory: %s; the program ran untraced\n",
                 reason.c_str());
    return run.started ? ptk_tools::kExitWriteFailed : run.start_error == ENOENT ? 127 : 126;
  }
  request.trace_directory = directory.path();
  // The tracer compares the program it runs in with this path, as /proc/self/exe names it.
  std::error_code ignored;
  directory.note_library_code(fs::canonical(program, ignored).string(),
                              library_code_ranges(program));
  HangWatch watch(o, directory.path());
  if (o.hang) request.watch = std::ref(watch);
  const RunResult run = run_traced(request, signals);
  if (!run.started) {
    std::fprintf(stderr, "sync_trace: cannot run %s: %s\n",
                 ptk_tools::terminal_visible(o.command[0]).c_str(), std::strerror(run.start_error));
    return run.start_error == ENOENT ? 127 : 126;
  }
  // A stop signal after the program ended: the trace is finished, then sync_trace ends by it.
  const auto ending = [&](int status) {
    if (signals.finish_signal() != 0) return 128 + signals.finish_signal();
    if (status == 0 && o.end_as_program && run.signal != 0) end_signal = run.signal;
    return status != 0 ? status : run.status;
  };
  // Naming never asks the network (the program kept its own setting).
  unsetenv("DEBUGINFOD_URLS");
  std::string error;
  ReadOptions options;
  options.max_events = o.cap;
  std::optional<Trace> trace = read_trace(directory.path(), error, run.ended_at, options);
  if (!trace) {
    std::fprintf(stderr, "sync_trace: %s\n", error.c_str());
    return ending(0);
  }
  trace->program_ns = run.ended_at - run.started_at;
  name_trace(*trace);
  // The hang report, or what the history shows of a run that did not hang.
  trace->report = watch.report();
  trace->report_time = watch.at();
  trace->hang = !trace->report.empty();
  if (trace->report.empty()) {
    trace->report = history_findings(*trace);
    trace->report_time = trace->end;
    if (!o.no_findings) print_lines(trace->report);
  }
  return ending(write_outputs(o, *trace));
}

}  // namespace

int run_sync_trace(int argc, char** argv) {
  CLI::App app(
      "Runs a pthread program and shows how it synchronises: who waited on what, for "
      "how long, and who woke it.",
      "sync_trace");
  Options o;
  define_options(app, o);
  if (const auto status = ptk_tools::parse_command_line(app, argc, argv, "sync_trace")) {
    return *status;
  }
  o.command = app.remaining();
  if (!o.command.empty() && o.command.front() == "--") o.command.erase(o.command.begin());
  if (o.status_pid) {
    if (!o.command.empty()) return ptk_tools::usage_error("sync_trace", "--status runs nothing");
    return print_status(*o.status_pid);
  }
  if (o.command.empty()) return ptk_tools::usage_error("sync_trace", "no PROGRAM given");
  if (o.no_json && app.count("--output") > 0) {
    return ptk_tools::usage_error("sync_trace", "--no-json writes no trace: -o does not apply");
  }
  if (o.hang_report_only && !o.hang) {
    return ptk_tools::usage_error("sync_trace", "--hang-report-only needs --hang");
  }
  if (o.output.empty()) {
    o.output = fs::path(o.command[0]).filename().string() + ".trace.json";
  }
  if (!o.no_json && o.output == "-" && o.html == "-") {
    return ptk_tools::usage_error("sync_trace", "-o - and --html - both want standard output");
  }
  // Ending by the program's signal comes last, once the trace directory is gone.
  int end_signal = 0;
  const int status = trace_program(o, end_signal);
  if (end_signal != 0) end_by_signal(end_signal);
  return status;
}

}  // namespace sync_trace
