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
#include <regex>
#include <string>
#include <vector>

#include "chrome_trace.hpp"
#include "explore.hpp"
#include "hang_report.hpp"
#include "naming.hpp"
#include "output_judge.hpp"
#include "preload_settings.hpp"
#include "pthread_kit_build_info.hpp"
#include "runner.hpp"
#include "schedule_file.hpp"
#include "schedule_result.hpp"
#include "summary.hpp"
#include "swimlane.hpp"
#include "tools/box/box_spec.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/exit_status.hpp"
#include "tools/common/program_path.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/text.hpp"

namespace sync_trace {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTracerName = ptk_preload_settings::kLibraryName;
constexpr uint64_t kDefaultCap = 1000000;
constexpr long long kMaxPid = 4194304;  // the kernel's PID_MAX_LIMIT on 64-bit systems

struct Options {
  std::vector<std::string> command;
  std::string output;
  std::string html;
  bool summary = false;
  std::optional<uint64_t> chaos;
  unsigned chaos_rate = ptk_preload_settings::kDefaultSpuriousPercent;
  bool chaos_first = false;
  uint64_t cap = kDefaultCap;
  std::string keep;  // "first", "last", or "" for the default (last under --hang)
  bool end_as_program = false;
  bool debuginfod = false;
  std::optional<double> hang;  // seconds
  bool hang_report_only = false;
  bool no_json = false;
  bool no_findings = false;
  std::optional<int> status_pid;
  // The controlled scheduler.
  std::optional<uint32_t> explore;
  std::string strategy = "random";
  uint64_t seed = 1;
  bool no_spurious = false;
  std::string expect;
  bool expect_same = false;
  std::string judge;  // --judge PROGRAM, with its --judge-arg words
  std::vector<std::string> judge_args;
  std::size_t stop_after_output = 0;
  std::string schedule_out;
  std::string replay;
  bool no_minimize = false;
  std::string result;  // --result FILE
  // A box to run the program in (--box), and what else it shows the program.
  std::string box;
  std::vector<std::string> box_read_only;
  // Made from --box once the options are read: the trace's files are the box's user's.
  uid_t trace_owner = geteuid();
  std::optional<std::pair<uid_t, gid_t>> box_ids;  // the box's user, to hand it the directory
};

constexpr double kScheduledHangSeconds = 10;  // a run stuck outside the modelled calls
constexpr std::size_t kMaxOutputBytes = std::size_t{64} << 20;  // of a scheduled run's output

void define_options(CLI::App& app, Options& o) {
  app.add_option("-o,--output", o.output,
                 "the Chrome Trace Event JSON (default: PROGRAM.trace.json here)")
      ->type_name("FILE");
  app.add_option("--html", o.html, "also write a self-contained swimlane page")->type_name("FILE");
  app.add_flag("--summary", o.summary, "print a summary of every object and thread on stderr");
  app.add_option("--chaos", o.chaos, "also turn the schedule-chaos injector on, with this seed")
      ->type_name("SEED");
  app.add_option("--chaos-rate", o.chaos_rate,
                 fmt::format("percent of condition waits that return spuriously under --chaos "
                             "(default {})",
                             ptk_preload_settings::kDefaultSpuriousPercent))
      ->check(ptk_tools::whole_number(0, 100))
      ->type_name("PERCENT");
  app.add_flag("--chaos-first", o.chaos_first,
               "no effect, kept for old scripts (the injector is part of the tracer now)");
  app.add_option("--max-events", o.cap,
                 fmt::format("events the trace keeps at most; beyond, they are counted; 0: "
                             "every event (default {})",
                             kDefaultCap))
      ->check(ptk_tools::whole_number(0, 1000000000))
      ->type_name("N");
  app.add_option("--keep", o.keep,
                 fmt::format("first: keep the first --max-events events and count the rest; "
                             "last: keep each thread's latest {} events in a ring, the part of a "
                             "run that ends in a hang or a crash (default: last under --hang, "
                             "else first)",
                             kDefaultRing))
      ->check(CLI::IsMember({"first", "last"}))
      ->type_name("first|last");
  app.add_flag("--debuginfod", o.debuginfod,
               "let the names come also from the debuginfod servers of DEBUGINFOD_URLS (by "
               "default they come only from the files on this machine: /usr/lib/debug, the "
               "-dbgsym packages)");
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
  app.add_option("--explore", o.explore,
                 "run the program under the controlled scheduler for up to N schedules, and stop "
                 "at the first that fails")
      ->check(ptk_tools::whole_number(1, 100000000))
      ->type_name("N");
  app.add_option("--strategy", o.strategy,
                 "how the scheduler decides: random, pct[:D] (depth D, default 3) or dfs[:B] "
                 "(every schedule within B preemptions, default 2)")
      ->type_name("NAME");
  app.add_option("--seed", o.seed, "the first schedule's seed; schedule k gets SEED+k (default 1)")
      ->type_name("S");
  app.add_flag("--no-spurious", o.no_spurious,
               "no spurious wake-ups among the scheduler's decisions");
  app.add_option("--expect", o.expect, "a schedule fails when the program prints other bytes")
      ->type_name("FILE");
  app.add_flag("--expect-same", o.expect_same,
               "a schedule fails when the program prints other bytes than under the first");
  app.add_option("--judge", o.judge,
                 "a schedule fails when PROGRAM, given its output on standard input, exits 1 "
                 "(0: the output is right; any other ending stops sync_trace)")
      ->type_name("PROGRAM");
  app.add_option("--judge-arg", o.judge_args,
                 "a word for --judge's command line, in order (repeat it); a schedule stopped by "
                 "--stop-after-output is judged with --cut after them")
      ->allow_extra_args(false)  // one word each time: the program's words stay its own
      ->type_name("WORD");
  app.add_option("--stop-after-output", o.stop_after_output,
                 "with --judge or --expect: stop a schedule once its output reaches BYTES, and "
                 "judge what it printed so far (under --expect, past the expected bytes it "
                 "differs)")
      ->check(ptk_tools::whole_number(1, 1ll << 40))
      ->type_name("BYTES");
  app.add_option("--schedule-out", o.schedule_out,
                 "where the failing schedule goes (default: PROGRAM.schedule here)")
      ->type_name("FILE");
  app.add_option("--replay", o.replay, "run the program once, forced to this schedule")
      ->type_name("FILE");
  app.add_flag("--no-minimize", o.no_minimize, "keep the failing schedule as it was found");
  app.add_option("--result", o.result,
                 "with --explore or --replay: write the outcome as JSON (what a caller reads, "
                 "not the standard error)")
      ->type_name("FILE");
  app.add_option("--box", o.box,
                 "run the program in the sandbox FILE describes (pthread_grade writes one), "
                 "through ptk_box; the analysis stays out of it")
      ->type_name("FILE");
  app.add_option("--box-ro", o.box_read_only,
                 "with --box: also show the program this path, read-only (a file it reads)")
      ->type_name("PATH");
  app.set_version_flag("--version", std::string("sync_trace ") + ptk_tools::kVersion);
  // Everything from the first word that is not an option on is the program's.
  app.prefix_command();
  app.footer(
      "Usage: sync_trace [OPTIONS] [--] PROGRAM [ARG...]\n"
      "       sync_trace --explore N [--strategy NAME] [--seed S] [--expect FILE | --expect-same]\n"
      "                  [--schedule-out FILE] [--] PROGRAM [ARG...]\n"
      "       sync_trace --replay FILE [--] PROGRAM [ARG...]\n"
      "       sync_trace --status PID\n"
      "Exit status: the program's (128+N when signal N ended it); 124 a hang (--hang); 2 usage;\n"
      "4 the trace or the page could not be written; 126 the program cannot be executed; 127 it\n"
      "is not found. --explore, --replay: 0 no schedule failed, 1 one did (or the replay\n"
      "diverged). --status: 0, or 1 when PID is not a traced process.\n");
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

// How the trace of a run is read: within the cap, as files of the user it ran as, and, for a
// run in a box that has ended, with no process of it running here any more.
ReadOptions read_options(const Options& o) {
  ReadOptions options;
  options.max_events = o.cap;
  options.owner = o.trace_owner;
  if (!o.box.empty()) options.host_pid = [](int) { return 0; };
  return options;
}

// A trace directory made for a run in a box is handed to the box's user (when this process is
// root, the box runs as a user of its own), with the files written into it before the run.
bool hand_to_box(const Options& o, const std::string& directory) {
  if (!o.box_ids) return true;
  const auto [uid, gid] = *o.box_ids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    if (lchown(entry.path().c_str(), uid, gid) != 0) return false;
  }
  return !error && chown(directory.c_str(), uid, gid) == 0;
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

// Naming asks the network only when --debuginfod asks it to (the program kept its own setting).
void naming_environment(const Options& o) {
  if (!o.debuginfod) unsetenv("DEBUGINFOD_URLS");
}

int print_status(int pid, const Options& o) {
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
  naming_environment(o);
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
  // `seconds`: how long; `scheduled`: the controlled scheduler says at once when no thread can
  // go on.
  HangWatch(const Options& o, const std::string& directory, double seconds, bool scheduled = false)
      : o_(o), directory_(directory), seconds_(seconds), scheduled_(scheduled) {}

  bool operator()(pid_t started, int& status) {
    if (!report_.empty()) return true;
    const uint64_t now = monotonic_now();
    ReadOptions options = read_options(o_);
    if (!o_.box.empty()) {
      // A box's processes, by the ids the tracer recorded in it.
      options.host_pid = [inside = boxed_processes(started)](int pid) {
        const auto found = inside.find(pid);
        return found == inside.end() ? 0 : found->second;
      };
    }
    const LiveCount live = count_live(directory_, now, options);
    const LiveAnalysis& a = live.analysis;
    const double limit = seconds_ * 1e9;
    // Nothing may have moved for that long either: threads woken by a broadcast are still in
    // their waits while they queue for the mutex, and each that leaves changes what is seen.
    const bool still = everything_.still(live.fingerprint, now, limit);
    const bool cycle_still = deadlock_.still(live.deadlock_fingerprint, now, limit);
    // Every thread blocked that long, or a cycle of waits that long, which nothing can end.
    const bool hung =
        (scheduled_ && schedule_deadlocked()) ||
        (still && a.all_blocked() && static_cast<double>(a.shortest_blocked_ns) >= limit) ||
        (cycle_still && a.deadlocked_count > 0 &&
         static_cast<double>(a.shortest_deadlocked_ns) >= limit);
    if (!hung) return true;
    std::string error;
    std::optional<Trace> trace = read_trace(directory_, error, now, options);
    if (!trace) return true;
    naming_environment(o_);  // the program's environment was made before it started
    name_trace(*trace);
    report_ = hang_report(*trace, now);
    at_ = now;
    if (!scheduled_) print_lines(report_);  // a scheduled run's caller says what is worth it
    if (o_.hang_report_only) return true;
    for (const int pid : live.pids) kill(pid, SIGKILL);
    status = kHangStatus;
    return false;
  }
  const std::vector<std::string>& report() const { return report_; }
  uint64_t at() const { return at_; }

 private:
  bool schedule_deadlocked() const {
    const TraceFiles files(directory_, o_.trace_owner);
    for (const ImageEntry& image : files.images()) {
      const auto records = files.schedule(image.name, false);
      if (records && (records->flags & kDeadlock) != 0) return true;
    }
    return false;
  }

  const Options& o_;
  const std::string& directory_;
  double seconds_;
  bool scheduled_;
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

// The program's run, before its trace directory: the program found, the tracer beside
// sync_trace, and no output that would replace either; nullopt with the exit status.
std::optional<RunRequest> prepare_request(const Options& o, int& status) {
  std::string why;
  const std::string program = ptk_tools::resolve_program(o.command[0], why);
  if (program.empty()) {
    std::fprintf(stderr, "sync_trace: cannot run %s: %s\n",
                 ptk_tools::terminal_visible(o.command[0]).c_str(), why.c_str());
    status = why == "not found on PATH" || why == std::strerror(ENOENT) ? 127 : 126;
    return std::nullopt;
  }
  RunRequest request;
  request.argv = o.command;
  request.argv[0] = program;
  request.program_name = o.command[0];
  request.tracer = ptk_tools::find_beside(kTracerName);
  if (request.tracer.empty()) {
    std::fprintf(stderr, "sync_trace: %s not found beside sync_trace\n", kTracerName);
    status = ptk_tools::kExitCannotRun;
    return std::nullopt;
  }
  if (o.chaos) {
    request.chaos =
        ChaosRequest{*o.chaos, o.chaos_rate, ptk_preload_settings::kDefaultYieldPercent};
  }
  if (!o.box.empty()) {
    request.launcher = ptk_tools::find_beside(ptk_box::kLauncherName);
    if (request.launcher.empty()) {
      std::fprintf(stderr, "sync_trace: %s not found beside sync_trace\n", ptk_box::kLauncherName);
      status = ptk_tools::kExitCannotRun;
      return std::nullopt;
    }
    request.box = ptk_box::BoxRun{o.box, o.box_read_only, {}, ""};
  }
  // No output may replace the program or the kit's own files it runs with.
  std::vector<std::pair<std::string, std::string>> outputs;
  if (!o.no_json) outputs.emplace_back("-o", o.output);
  if (!o.html.empty()) outputs.emplace_back("--html", o.html);
  if (!o.schedule_out.empty()) outputs.emplace_back("--schedule-out", o.schedule_out);
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"the program", program},
      {"the tracer", request.tracer},
      {"sync_trace itself", (ptk_tools::own_directory() / "sync_trace").string()}};
  if (!o.expect.empty()) inputs.emplace_back("--expect", o.expect);
  if (!o.replay.empty()) inputs.emplace_back("--replay", o.replay);
  const std::string conflict = ptk_tools::output_conflict(outputs, inputs);
  if (!conflict.empty()) {
    status = ptk_tools::usage_error("sync_trace", conflict);
    return std::nullopt;
  }
  return request;
}

// Runs the program under the tracer and writes what it recorded; the exit status, and in
// `end_signal` the signal to end by (--end-as-program) once everything here is cleaned up.
int trace_program(Options& o, int& end_signal) {
  const StopSignals signals;
  int status = 0;
  std::optional<RunRequest> prepared = prepare_request(o, status);
  if (!prepared) return status;
  RunRequest& request = *prepared;
  const std::string& program = request.argv[0];

  TraceDirectory directory;
  const bool ring = o.keep == "last" || (o.keep.empty() && o.hang.has_value());
  if (!directory.start(o.cap, ring ? kDefaultRing : 0)) {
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
  if (!hand_to_box(o, directory.path())) {
    std::fprintf(stderr, "sync_trace: cannot hand the trace directory to the box: %s\n",
                 std::strerror(errno));
    return ptk_tools::kExitWriteFailed;
  }
  HangWatch watch(o, directory.path(), o.hang.value_or(0));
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
  naming_environment(o);
  std::string error;
  std::optional<Trace> trace = read_trace(directory.path(), error, run.ended_at, read_options(o));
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

// ---- The controlled scheduler: --explore and --replay ----

// What a scheduled run needs beyond its plan.
struct Scheduling {
  const Options& o;
  const RunRequest& base;
  const StopSignals& signals;
  std::optional<std::string> expected;  // --expect's bytes, or the first run's (--expect-same)
  std::string expected_name;
  std::optional<std::pair<std::string, std::string>> first;  // the first run's output and error
  // The first run's decisions, and the calls each thread was scheduled at then (--result).
  std::optional<std::vector<ThreadCalls>> first_calls;
  uint64_t first_decisions = 0;
};

// Each thread's calls, as the scheduler's decisions show them: the thread chosen, at its call.
std::vector<ThreadCalls> calls_of(const std::vector<Decision>& decisions) {
  std::map<uint32_t, ThreadCalls> by_thread;
  for (const Decision& d : decisions) {
    if (d.kind != static_cast<uint8_t>(ChoiceKind::run)) continue;
    const std::string_view name = call_name(d.op);
    if (name.empty()) continue;
    ThreadCalls& t = by_thread[d.thread];
    t.thread = d.thread;
    ++t.calls[std::string(name)];
  }
  std::vector<ThreadCalls> threads;
  for (auto& [index, calls] : by_thread) threads.push_back(std::move(calls));
  return threads;
}

// A scheduled run's result, with its trace when it was asked to keep it.
struct ScheduledRun {
  RunVerdict verdict;
  RunResult run;
  std::string out;
  std::string err;
  std::optional<Trace> trace;
  std::size_t image = 0;  // the scheduled image's index in the trace
};

// The first line of a differing output, counted from 1.
std::size_t first_differing_line(const std::string& a, const std::string& b) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) line += a[i] == '\n';
  return line;
}

// The schedule of the image that was scheduled, and its name; its decisions only when asked
// (a long run's are hundreds of megabytes, and most runs need only the header).
std::optional<ScheduleRecords> scheduled_records(const Options& o, const std::string& directory,
                                                 std::string& image, bool decisions) {
  const TraceFiles files(directory, o.trace_owner);
  for (const ImageEntry& entry : files.images()) {
    if (auto records = files.schedule(entry.name, decisions)) {
      image = entry.name;
      return records;
    }
  }
  return std::nullopt;
}

// A hang report's line without its durations, which differ from run to run: " since 18.0
// ms", " for 2.1 s", ", came 56.1 us before the wait began".
std::string without_times(const std::string& line) {
  static const std::regex kTimes(
      R"((,? (since|for|came) [0-9.]+ (ns|us|ms|s)( before the wait began)?))");
  return std::regex_replace(line, kTimes, "");
}

// Why a run failed, from what it did.
void judge(Scheduling& c, ScheduledRun& r, const std::vector<std::string>& report) {
  RunVerdict& v = r.verdict;
  v.failed = true;
  if (!report.empty()) {
    // The report's lines after its first (which gives times) are the same in every replay.
    v.failure = "hang";
    v.reason = without_times(report.size() > 1 ? report[1] : report[0]);
    if ((v.schedule.flags & kDeadlock) != 0) v.reason = "no thread can go on: " + v.reason;
  } else if (r.run.signal != 0) {
    v.failure = fmt::format("signal {}", r.run.signal);
    v.reason = fmt::format("{}{} ({})", kKilledBySignal, r.run.signal, strsignal(r.run.signal));
  } else if (r.run.status != 0) {
    v.failure = fmt::format("status {}", r.run.status);
    v.reason = fmt::format("the program exited with status {}", r.run.status);
  } else if (c.expected && r.out != *c.expected) {
    v.failure = "output";
    v.reason = fmt::format("{}{}, from line {}", kOutputDiffers, c.expected_name,
                           first_differing_line(r.out, *c.expected));
  } else if (!c.o.judge.empty()) {
    const JudgeResult judged =
        judge_output(OutputJudge{c.o.judge, c.o.judge_args}, r.out, r.run.output_stopped);
    if (judged.verdict == JudgeVerdict::failed) {
      v.abort = 126;  // as for a program that cannot be run
      v.reason = fmt::format("--judge {}: {}", c.o.judge, judged.why);
    } else if (judged.verdict == JudgeVerdict::wrong) {
      v.failure = "output";
      v.reason = fmt::format("{}{}", kOutputRefused, fs::path(c.o.judge).filename().string());
    } else {
      v.failed = false;
    }
  } else {
    v.failed = false;
  }
}

// The schedule's preemptions, for the page to mark on the lanes of the threads that went on.
void note_preemptions(ScheduledRun& r) {
  Trace& trace = *r.trace;
  const std::vector<Decision>& decisions = r.verdict.schedule.decisions;
  const std::vector<std::string> words = preemption_words(&trace, r.image, decisions);
  std::size_t next = 0;
  for (const Decision& d : decisions) {
    if (d.preemption == 0 || next >= words.size()) continue;
    for (std::size_t t = 0; t < trace.threads.size(); ++t) {
      if (trace.threads[t].image == r.image && trace.threads[t].index == d.thread) {
        trace.preemptions.push_back({t, d.time, words[next]});
      }
    }
    ++next;
  }
}

ScheduledRun run_scheduled(Scheduling& c, const RunPlan& plan, bool keep) {
  ScheduledRun r;
  TraceDirectory directory =
      c.base.session != nullptr ? TraceDirectory(c.base.session->directory()) : TraceDirectory();
  RunVerdict& v = r.verdict;
  if (!directory.start(c.o.cap) ||
      (!plan.forced.empty() && !write_forced(directory.path(), plan.forced, plan.by_position)) ||
      (!plan.triggers.empty() && !write_triggers(directory.path(), plan.triggers))) {
    v.abort = ptk_tools::kExitWriteFailed;
    v.reason = std::string("cannot make a trace directory: ") + std::strerror(errno);
    return r;
  }
  std::error_code ignored;
  directory.note_library_code(fs::canonical(c.base.argv[0], ignored).string(),
                              library_code_ranges(c.base.argv[0]));
  if (!hand_to_box(c.o, directory.path())) {
    v.abort = ptk_tools::kExitWriteFailed;
    v.reason = std::string("cannot hand the trace directory to the box: ") + std::strerror(errno);
    return r;
  }
  RunRequest request = c.base;
  request.trace_directory = directory.path();
  // Only the program is scheduled, not what it starts: the child of this process, or in a box,
  // of the box's first process.
  request.schedule = schedule_setting(plan, c.o.box.empty() ? getpid() : 1);
  request.capture_bytes = kMaxOutputBytes;
  request.stop_after_output_bytes = c.o.stop_after_output;
  HangWatch watch(c.o, directory.path(), c.o.hang.value_or(kScheduledHangSeconds), true);
  request.watch = std::ref(watch);
  r.run = run_traced(request, c.signals);
  if (!r.run.started) {
    v.abort = r.run.start_error == ENOENT ? 127 : 126;
    v.reason = std::string("cannot run the program: ") + std::strerror(r.run.start_error);
    return r;
  }
  if (c.signals.any_signal() != 0) {
    // Asked to stop (Ctrl-C reaches the program too): no more schedules.
    v.abort = 128 + c.signals.any_signal();
    v.reason = std::string("stopped by ") + strsignal(c.signals.any_signal());
    return r;
  }
  r.out = r.run.out;
  r.err = r.run.err;
  std::string image;
  v.schedule = scheduled_records(c.o, directory.path(), image, false).value_or(ScheduleRecords{});
  if (!c.first) c.first.emplace(r.out, r.err);
  if (c.o.expect_same && !c.expected) {
    c.expected = r.out;
    c.expected_name = "the first schedule";
  }
  judge(c, r, watch.report());
  // The decisions: for a search's next prefix, a failure to shrink and keep, a run kept, and
  // the first run's calls.
  if (v.failed || keep || plan.strategy == Strategy::dfs || !c.first_calls) {
    v.schedule = scheduled_records(c.o, directory.path(), image, true).value_or(ScheduleRecords{});
  }
  if (!c.first_calls) {
    c.first_calls = calls_of(v.schedule.decisions);
    c.first_decisions = v.schedule.total;
  }
  if (!keep) return r;
  std::string error;
  r.trace = read_trace(directory.path(), error, r.run.ended_at, read_options(c.o));
  if (!r.trace) return r;
  r.trace->program_ns = r.run.ended_at - r.run.started_at;
  name_trace(*r.trace);
  r.trace->report = watch.report();
  r.trace->report_time = watch.at();
  r.trace->hang = !r.trace->report.empty();
  if (r.trace->report.empty()) {
    r.trace->report = history_findings(*r.trace);
    r.trace->report_time = r.trace->end;
  }
  for (std::size_t i = 0; i < r.trace->images.size(); ++i) {
    if (fmt::format("p{}.{}", r.trace->images[i].pid, r.trace->images[i].number) == image) {
      r.image = i;
    }
  }
  note_preemptions(r);
  return r;
}

std::string command_text(const std::vector<std::string>& command) {
  std::string text;
  for (const std::string& word : command) {
    if (!text.empty()) text += ' ';
    text += ptk_tools::shell_quoted(word);
  }
  return text;
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s%s\n", std::string(kToolPrefix).c_str(),
               ptk_tools::terminal_visible(line).c_str());
}

// A run in which a thread held the turn too long is not exactly replayable: said, never hidden.
void say_escape(const ScheduledRun& r) {
  const ScheduleRecords& s = r.verdict.schedule;
  if ((s.flags & kEscaped) == 0) return;
  Decision at{};
  at.thread = static_cast<uint16_t>(s.escaped_thread);
  at.site = s.escaped_site;
  const std::string words = decision_words(r.trace ? &*r.trace : nullptr, r.image, at);
  const std::string who = words.substr(0, words.find(':'));
  const std::size_t where = words.find(" at ");
  say(fmt::format("not exactly replayable: {} ran {} ms{} without a scheduling point", who,
                  s.escaped_ns / 1000000,
                  where == std::string::npos ? "" : " after its call" + words.substr(where)));
}

// A program's own output, passed on as it would have been printed.
void pass_output(const std::string& out, const std::string& err) {
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
}

int keep_failing_run(const Options& o, const ScheduledRun& r, const std::string& strategy) {
  const Trace* trace = r.trace ? &*r.trace : nullptr;
  const std::vector<Decision>& decisions = r.verdict.schedule.decisions;
  const std::string path = o.schedule_out.empty()
                               ? fs::path(o.command[0]).filename().string() + ".schedule"
                               : o.schedule_out;
  const std::string text =
      schedule_text(strategy, command_text(o.command), decisions, trace, r.image);
  const std::string why = ptk_tools::write_report(output_path(path), text);
  int status = 0;
  if (!why.empty()) {
    say(fmt::format("cannot write the schedule {}: {}", path, why));
    status = ptk_tools::kExitWriteFailed;
  }
  const std::vector<std::string> preemptions = preemption_words(trace, r.image, decisions);
  say(fmt::format("fails with {} preemption{}{}", preemptions.size(),
                  preemptions.size() == 1 ? "" : "s", preemptions.empty() ? "" : ":"));
  for (const std::string& line : preemptions) say("  " + line);
  say_escape(r);
  say(fmt::format("replay: sync_trace --replay {} -- {}", ptk_tools::shell_quoted(path),
                  command_text(o.command)));
  if (trace != nullptr) {
    const int written = write_outputs(o, *trace);
    if (written != 0) status = written;
  }
  return status;
}

// --expect's bytes into `c`; the exit status when they cannot be read.
std::optional<int> load_expected(Scheduling& c) {
  if (c.o.expect.empty()) return std::nullopt;
  const ptk_tools::FileBytes file = ptk_tools::read_regular_file(c.o.expect, kMaxOutputBytes);
  if (!file.bytes) {
    return ptk_tools::usage_error("sync_trace",
                                  "cannot read --expect " + c.o.expect + ": " + file.error);
  }
  c.expected = *file.bytes;
  c.expected_name = c.o.expect;
  return std::nullopt;
}

// What every scheduled run shows of the first schedule, for --result.
void note_first(const Scheduling& c, ScheduleResult& result) {
  result.decisions = c.first_decisions;
  if (c.first_calls) result.threads = *c.first_calls;
}

int explore_program(Options& o, const RunRequest& request, const StopSignals& signals,
                    ScheduleResult& outcome) {
  ExploreSettings settings;
  std::string error;
  if (!parse_strategy(o.strategy, settings, error))
    return ptk_tools::usage_error("sync_trace", error);
  settings.seed = o.seed;
  settings.spurious = !o.no_spurious;
  settings.runs = *o.explore;
  Scheduling c{o, request, signals, std::nullopt, "", std::nullopt, std::nullopt, 0};
  if (const std::optional<int> refused = load_expected(c)) return *refused;
  // The first schedule in which a thread escaped the scheduler, said at the end.
  std::optional<ScheduledRun> escaped;
  uint32_t escaped_at = 0, runs_made = 0;
  const auto run = [&](const RunPlan& plan) {
    ScheduledRun r = run_scheduled(c, plan, false);
    ++runs_made;
    if (!escaped && (r.verdict.schedule.flags & kEscaped) != 0) {
      escaped_at = runs_made;
      escaped.emplace(std::move(r));
      return escaped->verdict;
    }
    return r.verdict;
  };
  const ExploreResult result = explore(settings, run);
  const std::string strategy = fmt::format("{} seed {} spurious {}", strategy_text(settings),
                                           settings.seed, settings.spurious ? "on" : "off");
  note_first(c, outcome);
  outcome.schedules = result.runs;
  outcome.escaped = escaped.has_value();
  if (result.aborted) {
    outcome.reason = result.verdict.reason;
    if (signals.any_signal() == 0) say(result.verdict.reason);
    return *result.verdict.abort;
  }
  if (result.verdict.schedule.total == 0 && !result.failed) {
    say("the program made no scheduling decision: no thread of the process started ran under the "
        "scheduler (a script that runs the program as a child of its own?)");
  }
  if (escaped) {
    say_escape(*escaped);
    say(fmt::format("(first in run {}: its schedules are not exactly replayable)", escaped_at));
  }
  if (!result.failed) {
    outcome.outcome = "passed";
    // What the program printed under its first schedule, as a plain run would have.
    if (c.first) pass_output(c.first->first, c.first->second);
    if (result.exhausted) {
      say(fmt::format("all {} schedules within {} preemptions explored: none fails", result.runs,
                      settings.parameter));
    } else if (settings.strategy == Strategy::dfs) {
      say(fmt::format("{} schedules within {} preemptions run, none fails; more are left",
                      result.runs, settings.parameter));
    } else {
      say(fmt::format("{} schedule{} run ({}, seeds {} to {}): none fails", result.runs,
                      result.runs == 1 ? "" : "s", strategy_text(settings), settings.seed,
                      settings.seed + result.runs - 1));
    }
    return 0;
  }
  outcome.outcome = "failed";
  outcome.failed_schedule = *result.failed;
  outcome.failed_seed = result.failed_seed;
  outcome.reason = result.verdict.reason;
  say(fmt::format(
      "{}{} of {}{}: {}", kScheduleFailed, *result.failed + 1, settings.runs,
      settings.strategy == Strategy::dfs ? "" : fmt::format(" (seed {})", result.failed_seed),
      result.verdict.reason));
  std::vector<Decision> decisions = result.verdict.schedule.decisions;
  uint32_t shrink_runs = 0;
  if (!o.no_minimize && (result.verdict.schedule.flags & kEscaped) == 0) {
    decisions = shrink(decisions, result.verdict.failure, settings.spurious, run, shrink_runs);
  }
  if (signals.any_signal() != 0) return 128 + signals.any_signal();
  // The kept schedule, run once more with its trace: by position, it fails as it did.
  RunPlan final_plan;
  final_plan.strategy = Strategy::dfs;
  final_plan.spurious = settings.spurious;
  final_plan.forced = forced_by_position(positions_of(decisions, decisions.size()));
  final_plan.by_position = true;
  const ScheduledRun kept = run_scheduled(c, final_plan, true);
  if (kept.verdict.abort) {
    if (signals.any_signal() == 0) say(kept.verdict.reason);
    return *kept.verdict.abort;
  }
  if (!kept.verdict.failed) {
    say("the failing schedule did not fail again: the program is not deterministic under it");
  }
  pass_output(kept.out, kept.err);  // what the program printed under the schedule kept
  if (kept.trace && kept.trace->hang) print_lines(kept.trace->report);
  const int status = keep_failing_run(o, kept, strategy);
  return status != 0 ? status : 1;
}

int replay_program(Options& o, const RunRequest& request, const StopSignals& signals,
                   ScheduleResult& outcome) {
  const ptk_tools::FileBytes file = ptk_tools::read_regular_file(o.replay, kMaxOutputBytes);
  std::string error;
  std::optional<Schedule> schedule;
  if (file.bytes) schedule = parse_schedule(*file.bytes, error);
  if (!schedule) {
    return ptk_tools::usage_error(
        "sync_trace", "cannot replay " + o.replay + ": " + (file.bytes ? error : file.error));
  }
  Scheduling c{o, request, signals, std::nullopt, "", std::nullopt, std::nullopt, 0};
  if (const std::optional<int> refused = load_expected(c)) return *refused;
  RunPlan plan;
  plan.strategy = Strategy::dfs;
  plan.spurious = !o.no_spurious;
  plan.forced = forced_by_thread(*schedule);
  const ScheduledRun r = run_scheduled(c, plan, true);
  note_first(c, outcome);
  outcome.schedules = 1;
  outcome.escaped = (r.verdict.schedule.flags & kEscaped) != 0;
  outcome.reason = r.verdict.reason;
  if (r.verdict.abort) {
    if (signals.any_signal() == 0) say(r.verdict.reason);
    return *r.verdict.abort;
  }
  pass_output(r.out, r.err);
  int status = r.verdict.failed ? 1 : 0;
  outcome.outcome = r.verdict.failed ? "failed" : "passed";
  if (r.verdict.failed) outcome.failed_schedule = 0;
  const ScheduleRecords& s = r.verdict.schedule;
  if ((s.flags & kDiverged) != 0 && s.diverged_step < schedule->steps.size()) {
    const std::string& expected = schedule->steps[s.diverged_step].words;
    const Trace* trace = r.trace ? &*r.trace : nullptr;
    const std::string got = s.diverged_step < s.decisions.size()
                                ? decision_words(trace, r.image, s.decisions[s.diverged_step])
                                : "the program's end";
    say(fmt::format("{}{}: expected {}, got {}", kReplayDiverged, s.diverged_step,
                    expected.empty() ? "thread " + std::to_string(s.diverged_thread) : expected,
                    got));
    outcome.outcome = "failed";
    outcome.failed_schedule = 0;
    outcome.reason = fmt::format("{}{}", kReplayDiverged, s.diverged_step);
    say("a program diverges when what it does depends on more than its synchronisation: a data "
        "race, the clock, or random numbers");
    status = 1;
  } else if (r.verdict.failed) {
    say(std::string(kReplayFails) + r.verdict.reason);
  }
  if (r.trace && r.trace->hang) print_lines(r.trace->report);
  say_escape(r);
  if (r.trace) {
    const int written = write_outputs(o, *r.trace);
    if (written != 0) status = written;
  }
  return status;
}

int schedule_program(Options& o) {
  const StopSignals signals;
  int status = 0;
  std::optional<RunRequest> request = prepare_request(o, status);
  if (!request) return status;
  // In a box, every schedule runs in one, made once.
  std::optional<ptk_tools::ScratchDirectory> session_directory;
  std::optional<BoxSession> session;
  if (request->box) {
    session_directory.emplace("sync_trace_session",
                              access("/dev/shm", W_OK | X_OK) == 0 ? "/dev/shm" : "/tmp");
    if (session_directory->path().empty()) {
      say(std::string("cannot make a directory for the box: ") + std::strerror(errno));
      return ptk_tools::kExitWriteFailed;
    }
    session.emplace(*request, session_directory->path(), o.box_ids);
    if (!session->started()) {
      say(std::string("cannot start the box: ") + std::strerror(session->start_error()));
      return ptk_tools::kExitCannotRun;
    }
    request->session = &*session;
  }
  ScheduleResult outcome;
  status = o.replay.empty() ? explore_program(o, *request, signals, outcome)
                            : replay_program(o, *request, signals, outcome);
  if (o.result.empty()) return status;
  outcome.exit_status = status;
  const std::string why = ptk_tools::write_report(o.result, encode_result(outcome));
  if (why.empty()) return status;
  say(fmt::format("cannot write the result {}: {}", o.result, why));
  return ptk_tools::kExitWriteFailed;
}

}  // namespace

// --box's spec, read once: the user the box runs as owns the trace's files. The exit status
// when it cannot be used.
std::optional<int> load_box(Options& o) {
  if (o.box.empty()) {
    if (!o.box_read_only.empty())
      return ptk_tools::usage_error("sync_trace", "--box-ro needs --box");
    return std::nullopt;
  }
  const ptk_tools::FileBytes file = ptk_tools::read_regular_file(o.box, ptk_box::kMaxSpecBytes);
  std::string error = file.error;
  std::optional<ptk_box::BoxSpec> spec;
  if (file.bytes) spec = ptk_box::decode_spec(*file.bytes, error);
  if (!spec) return ptk_tools::usage_error("sync_trace", "--box " + o.box + ": " + error);
  for (std::string& path : o.box_read_only) {
    std::error_code ignored;
    path = fs::absolute(path, ignored).lexically_normal().string();
    const std::string why = ptk_box::bindable_path(path);
    if (!why.empty()) return ptk_tools::usage_error("sync_trace", "--box-ro " + path + ": " + why);
  }
  o.box = fs::absolute(o.box).string();
  if (geteuid() == 0 && spec->uid && spec->gid) {
    o.box_ids = std::make_pair(static_cast<uid_t>(*spec->uid), static_cast<gid_t>(*spec->gid));
    o.trace_owner = *spec->uid;
  }
  return std::nullopt;
}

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
  if (o.cap == 0) o.cap = kNoCap;
  if (o.status_pid) {
    if (!o.command.empty()) return ptk_tools::usage_error("sync_trace", "--status runs nothing");
    return print_status(*o.status_pid, o);
  }
  if (o.command.empty()) return ptk_tools::usage_error("sync_trace", "no PROGRAM given");
  if (const std::optional<int> refused = load_box(o)) return *refused;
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
  const bool scheduled = o.explore || !o.replay.empty();
  if (!scheduled && (!o.judge.empty() || !o.judge_args.empty() || o.stop_after_output > 0)) {
    return ptk_tools::usage_error("sync_trace",
                                  "--judge, --judge-arg and --stop-after-output judge "
                                  "schedules: they need --explore or --replay");
  }
  if (scheduled) {
    if (o.explore && !o.replay.empty()) {
      return ptk_tools::usage_error("sync_trace", "--explore and --replay: one at a time");
    }
    if (!o.expect.empty() && o.expect_same) {
      return ptk_tools::usage_error("sync_trace", "--expect or --expect-same: not both");
    }
    if (!o.judge.empty() && (!o.expect.empty() || o.expect_same)) {
      return ptk_tools::usage_error("sync_trace", "--judge, or --expect or --expect-same: one");
    }
    if (o.judge.empty() && !o.judge_args.empty()) {
      return ptk_tools::usage_error("sync_trace", "--judge-arg needs --judge");
    }
    if (o.stop_after_output > 0 && o.judge.empty() && o.expect.empty()) {
      return ptk_tools::usage_error("sync_trace", "--stop-after-output needs --judge or --expect");
    }
    if (o.chaos || o.hang_report_only) {
      return ptk_tools::usage_error(
          "sync_trace",
          "the scheduler makes its own decisions: not with --chaos or --hang-report-only");
    }
    return schedule_program(o);
  }
  // Ending by the program's signal comes last, once the trace directory is gone.
  int end_signal = 0;
  const int status = trace_program(o, end_signal);
  if (end_signal != 0) end_by_signal(end_signal);
  return status;
}

}  // namespace sync_trace
