#include "cli.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "chart_names.hpp"
#include "checker.hpp"
#include "gradescope_report.hpp"
#include "html.hpp"
#include "json_result.hpp"
#include "junit_report.hpp"
#include "pthread_kit_build_info.hpp"
#include "report.hpp"
#include "shepherd.hpp"
#include "suite.hpp"
#include "tap_report.hpp"
#include "terminal_report.hpp"
#include "tools/box/box_command.hpp"
#include "tools/box/box_spec.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/exit_status.hpp"
#include "tools/common/output.hpp"
#include "tools/common/program_path.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/text.hpp"
#include "tools/race_lint/permitted.hpp"
#include "tools/sync_trace/preload_settings.hpp"
#include "tools/sync_trace/report_format.hpp"

namespace race_check {
namespace {

namespace fs = std::filesystem;
using ptk_tools::kExitCannotRun;
using ptk_tools::kExitUsage;
using ptk_tools::kExitWriteFailed;

struct Options {
  std::vector<std::string> paths;
  std::string race_sim;
  std::string compare = "exact";
  bool full_diff = false;
  double timeout = kDefaultTimeoutSeconds;
  std::size_t max_output = kDefaultMaxOutputBytes;
  bool timeout_given = false;  // the user's limits are hard; the defaults grow with a race
  bool max_output_given = false;
  int jobs = 0;
  std::string filter;
  std::string edges = "include";  // include, exclude or only the files with an open choice
  bool list = false;
  bool recursive = false;
  int repeat = 1;
  bool until_fail = false;
  bool bless = false;
  bool bless_all = false;
  std::optional<uint64_t> chaos;
  unsigned chaos_rate = ptk_preload_settings::kDefaultSpuriousPercent;
  std::string junit;
  std::string json;
  std::string gradescope;
  double points = 1;
  bool tap = false;
  int tap_version = kDefaultTapVersion;
  std::string color = "auto";
  bool quiet = false;
  std::string chart_dir;
  std::string trace_dir;
  bool diagnose = false;
  std::string findings;  // "" unless given: fail or warn
  std::string html;
  std::string from_json;
  std::optional<uint32_t> explore;
  std::string strategy = "random";
  uint64_t seed = 1;
  std::string schedules = "race_check.schedules";
  std::string replay;
  bool no_minimize = false;
  std::string box;
};

// The options that only a run uses, which --from-json refuses.
constexpr const char* kRunOnlyOptions[] = {
    "--race-sim",    "--compare",    "--full-diff", "--timeout",   "--max-output", "--jobs",
    "--filter",      "--edges",      "--list",      "--recursive", "--repeat",     "--until-fail",
    "--chaos",       "--chaos-rate", "--trace",     "--diagnose",  "--bless",      "--bless-all",
    "--explore",     "--strategy",   "--seed",      "--schedules", "--replay",     "--findings",
    "--no-minimize", "--box"};

// Lock-free, so the signal handler may set them; the workers read them.
std::atomic<bool> interrupted{false};
std::atomic<int> stopping_signal{0};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
int interrupt_pipe[2] = {-1, -1};

void stop_runs() {
  interrupted.store(true);
  const char byte = 1;
  const ssize_t ignored = write(interrupt_pipe[1], &byte, 1);
  static_cast<void>(ignored);
}

void on_signal(int signal) {
  int none = 0;
  stopping_signal.compare_exchange_strong(none, signal);
  stop_runs();
}

void install_signal_handlers() {
  if (pipe2(interrupt_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  ptk_tools::ignore_sigpipe();
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
}

void define_options(CLI::App& app, Options& o) {
  app.add_option("PATH", o.paths, "race files, or directories of them (every *.txt)")
      ->type_name("PATH");
  app.add_option("--race-sim", o.race_sim,
                 "the program under test (default: the race_sim beside race_check); a name "
                 "without a slash is looked for on PATH")
      ->type_name("PROGRAM");
  app.add_option("--compare", o.compare,
                 "how output is held to NAME.out, or without one to what the file says: exact "
                 "bytes, sorted lines, verdict only, model (exact bytes of what the file says, "
                 "NAME.out or not), or permitted (any output a correct race_sim may print for "
                 "the file: race_lint --permitted shows them)")
      ->check(CLI::IsMember({"exact", "sorted", "verdict", "model", "permitted"}))
      ->type_name("MODE");
  app.add_flag("--full-diff", o.full_diff, "show whole diffs, not their first 20 lines");
  app.add_option(
         "--timeout", o.timeout,
         fmt::format("seconds a run may take, for every file (default {}, or 3 times a long "
                     "race's known length at the program's measured speed; at most {:.0f})",
                     kDefaultTimeoutSeconds, kMaxTimeoutSeconds))
      ->check(ptk_tools::finite_number(
          0, kMaxTimeoutSeconds,
          fmt::format("must be a number of seconds above 0 and at most {:.0f}",
                      kMaxTimeoutSeconds)))
      ->type_name("SECONDS");
  app.add_option("--max-output", o.max_output,
                 fmt::format("bytes a run may write before it is stopped, for every file "
                             "(default {}, or a race's known output and room; at most {})",
                             ptk_tools::size_text(kDefaultMaxOutputBytes),
                             ptk_tools::size_text(kMaxOutputLimit)))
      ->check(ptk_tools::whole_number(1, static_cast<long long>(kMaxOutputLimit)))
      ->type_name("BYTES");
  app.add_option("-j,--jobs", o.jobs, "runs at once (default: the CPUs this process may use)")
      ->check(ptk_tools::whole_number(1, 1024))
      ->type_name("N");
  app.add_option("--filter", o.filter, "check only files whose path matches this ECMAScript regex")
      ->type_name("REGEX");
  app.add_option("--edges", o.edges,
                 "include, exclude or check only the edge files: those whose output rests on "
                 "what race_sim's rules leave open (race_lint --checks lists them)")
      ->check(CLI::IsMember({"include", "exclude", "only"}))
      ->type_name("MODE");
  app.add_flag("--list", o.list, "print the files that would be checked, and stop");
  app.add_flag("-r,--recursive", o.recursive, "take *.txt from subdirectories too");
  app.add_option("--repeat", o.repeat, "run each file K times; differing runs make it FLAKY")
      ->type_name("K")
      ->check(ptk_tools::whole_number(1, 1000000));
  app.add_flag("--until-fail", o.until_fail, "stop a file's repeats at its first failing run");
  app.add_flag("--bless", o.bless,
               "write NAME.out from the program's output for files that have none, where the run "
               "ends as the file says it must");
  app.add_flag("--bless-all", o.bless_all,
               "the same for every file, saying which NAME.out changed");
  app.add_option("--chaos", o.chaos,
                 "run under the schedule-chaos injector; run k gets seed SEED+k")
      ->type_name("SEED");
  app.add_option("--chaos-rate", o.chaos_rate,
                 fmt::format("percent of condition waits that return spuriously under --chaos "
                             "(default {})",
                             ptk_preload_settings::kDefaultSpuriousPercent))
      ->check(ptk_tools::whole_number(0, 100))
      ->type_name("PERCENT");
  app.add_option("--explore", o.explore,
                 "run each file under sync_trace's controlled scheduler for up to N schedules; "
                 "schedule k gets seed SEED+k")
      ->check(ptk_tools::whole_number(1, 100000000))
      ->type_name("N");
  app.add_option("--strategy", o.strategy,
                 "the scheduler's strategy under --explore: random, pct[:D] or dfs[:B]")
      ->type_name("NAME");
  app.add_option("--seed", o.seed, "the first schedule's seed under --explore (default 1)")
      ->type_name("S");
  app.add_flag("--no-minimize", o.no_minimize,
               "under --explore, keep a failing schedule as it was found, unshrunk (faster when "
               "many files fail)");
  app.add_option("--schedules", o.schedules,
                 "where failing schedules are kept, as NAME.schedule (default "
                 "race_check.schedules, made only when one is kept)")
      ->type_name("DIR");
  app.add_option("--replay", o.replay,
                 "run the one FILE named forced to this schedule (from --explore)")
      ->type_name("SCHEDULE");
  app.add_option("--box", o.box,
                 "run the program in the sandbox FILE describes (pthread_grade writes one), "
                 "through ptk_box, shown only the race file it runs")
      ->type_name("FILE");
  app.add_option("--junit", o.junit, "write a JUnit XML report to FILE (- for stdout)")
      ->type_name("FILE");
  app.add_option("--json", o.json, "write the JSON result (schema 1) to FILE (- for stdout)")
      ->type_name("FILE");
  app.add_option("--gradescope", o.gradescope,
                 "write Gradescope's results.json to FILE (- for stdout)")
      ->type_name("FILE");
  app.add_option("--points", o.points, "points per file in the Gradescope report (default 1)")
      ->check(ptk_tools::finite_number(-1, 1e6, "must be a number from 0 to 1000000"))
      ->type_name("P");
  app.add_flag("--tap", o.tap, "print TAP on stdout instead of the rows");
  app.add_option("--tap-version", o.tap_version,
                 "the TAP version --tap writes: 13 (default; what Debian's prove reads) or 14")
      ->check(CLI::IsMember({13, 14}))
      ->type_name("N");
  app.add_option("--chart", o.chart_dir,
                 "write one SVG chart per file into DIR (DIR/NAME.svg, names kept apart)")
      ->type_name("DIR");
  app.add_option("--html", o.html, "write a self-contained HTML report to FILE (- for stdout)")
      ->type_name("FILE");
  app.add_option("--trace", o.trace_dir,
                 "run every file under sync_trace, writing its trace and swimlane page into DIR "
                 "(DIR/NAME.trace.json, DIR/NAME.html; with --repeat, the first failing run's "
                 "too, as DIR/NAME.failing.*)")
      ->type_name("DIR");
  app.add_flag("--diagnose", o.diagnose,
               "run every file under sync_trace --hang, so that a run whose threads are all "
               "blocked for half the timeout ends early as a TIMEOUT that says why (a deadlock, "
               "a lost wake-up, a barrier short of arrivals), with the whole report; a run whose "
               "output is right but whose trace has a potential deadlock or a misuse is a FAIL "
               "with that finding as its reason");
  app.add_option("--findings", o.findings,
                 "with --diagnose, what a potential deadlock or a misuse does to a run whose "
                 "output is right: fail (the default), or warn (it passes, with the finding as a "
                 "warning in every report)")
      ->check(CLI::IsMember({"fail", "warn"}))
      ->type_name("WHAT");
  app.add_option("--from-json", o.from_json,
                 "run nothing: render the reports (--html, --chart, --junit, --gradescope, "
                 "--json, --tap) from a saved --json result, and exit as that run did")
      ->type_name("FILE");
  app.add_option("--color", o.color,
                 "colour the rows: auto (on a terminal, unless NO_COLOR), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  app.add_flag("-q,--quiet", o.quiet, "print only rows that did not pass, and the summary");
  app.set_version_flag("--version", std::string("race_check ") + ptk_tools::kVersion);
  app.footer(
      "Statuses: PASS, FAIL (wrong winner, output differs, no verdict in the output), ERROR\n"
      "(refused without a NAME.out expecting it, not a regular file, killed by a signal, non-zero\n"
      "exit, output on stderr, output limit, left processes running), TIMEOUT, FLAKY (repeats\n"
      "disagree); files never run because the check stopped are NOT RUN in the reports.\n" +
      std::string(ptk_tools::kRaceCheckExitStatuses));
}

int usage_error(const std::string& message) {
  return ptk_tools::usage_error("race_check", message);
}

// Where each stream-writing output goes: standard output is for at most one of them.
struct Streams {
  bool tap = false;
  std::vector<std::string> on_stdout;  // the options that write to standard output
};

Streams standard_output_users(const Options& o) {
  Streams streams;
  streams.tap = o.tap;
  if (o.tap) streams.on_stdout.push_back("--tap");
  for (const auto& [name, path] : {std::pair<const char*, const std::string*>{"--json", &o.json},
                                   {"--junit", &o.junit},
                                   {"--gradescope", &o.gradescope},
                                   {"--html", &o.html}}) {
    if (*path == "-") streams.on_stdout.push_back(std::string(name) + " -");
  }
  return streams;
}

// Prints rows (or TAP lines) in suite order and, on a terminal, the one-line progress display.
class TerminalObserver : public Observer {
 public:
  TerminalObserver(const Options& options, const std::vector<std::size_t>& selected,
                   SuiteReport& report, ptk_tools::Output& rows)
      : options_(options),
        selected_(selected),
        report_(report),
        rows_(rows),
        color_(ptk_tools::use_color(options.color, fileno(rows.stream()))),
        show_progress_(isatty(2) != 0 && !options.tap) {}

  bool file_done(std::size_t index, FileResult result) override {
    ReportEntry& entry = report_.entries[selected_[index]];
    entry.result = std::move(result);
    erase_progress();
    if (options_.tap) {
      flush_skipped_before(selected_[index]);
      rows_.write(tap_line(selected_[index] + 1, entry));
    } else if (!options_.quiet || entry.result->status != Status::pass) {
      rows_.write(terminal_row(entry, options_.repeat, color_));
    }
    draw_progress();
    return !rows_.failed();
  }

  void progress(const Progress& progress) override {
    last_ = progress;
    draw_progress();
  }

  void finish() {
    erase_progress();
    if (options_.tap) flush_skipped_before(report_.entries.size());
  }

 private:
  // TAP numbers every file, the filtered-out ones too, in suite order.
  void flush_skipped_before(std::size_t end) {
    for (; tap_next_ < end; ++tap_next_) {
      const ReportEntry& entry = report_.entries[tap_next_];
      if (entry.skipped) rows_.write(tap_line(tap_next_ + 1, entry));
    }
    ++tap_next_;
  }
  void erase_progress() {
    if (show_progress_ && drawn_) std::fputs("\r\033[K", stderr);
    drawn_ = false;
  }
  void draw_progress() {
    if (!show_progress_) return;
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %zu running, %zu failed", last_.done, last_.total,
                 last_.running, last_.not_passed);
    drawn_ = true;
  }

  const Options& options_;
  const std::vector<std::size_t>& selected_;
  SuiteReport& report_;
  ptk_tools::Output& rows_;
  bool color_;
  bool show_progress_;
  bool drawn_ = false;
  Progress last_;
  std::size_t tap_next_ = 0;
};

std::optional<std::regex> compile_filter(const std::string& filter, std::string& error) {
  if (filter.empty()) return std::nullopt;
  try {
    return std::regex(filter, std::regex::ECMAScript);
  } catch (const std::regex_error& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

// The charts' paths, one per entry ("" for an entry without a chart).
std::vector<std::string> chart_paths(const Options& o, const SuiteReport& report,
                                     bool drawable_only) {
  std::vector<std::string> stems;
  for (const ReportEntry& entry : report.entries) stems.push_back(entry.name);
  const std::vector<std::string> names = chart_file_names(stems);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    const ReportEntry& entry = report.entries[i];
    const bool drawable = entry.result && entry.result->chart;
    paths.push_back(!o.chart_dir.empty() && (drawable || !drawable_only)
                        ? (fs::path(o.chart_dir) / names[i]).string()
                        : "");
  }
  return paths;
}

// Each entry's trace base, DIR/NAME (absolute), named as its chart is; "" without --trace.
std::vector<std::string> trace_bases(const Options& o, const SuiteReport& report) {
  std::vector<std::string> stems;
  for (const ReportEntry& entry : report.entries) stems.push_back(entry.name);
  const std::vector<std::string> names = chart_file_names(stems);
  std::vector<std::string> bases;
  for (const std::string& name : names) {
    const std::string stem = name.substr(0, name.size() - std::string_view(".svg").size());
    bases.push_back(o.trace_dir.empty() ? "" : fs::absolute(fs::path(o.trace_dir) / stem).string());
  }
  return bases;
}

// Writes every report asked for; false when one could not be written (said on stderr).
bool write_reports(const Options& o, const SuiteReport& report, ptk_tools::Output& out) {
  bool ok = true;
  const auto write = [&](const std::string& path, const std::string& what,
                         const std::string& content) {
    const std::string why = path == "-" ? (out.write(content) ? "" : out.error())
                                        : ptk_tools::write_report(path, content);
    if (!why.empty()) {
      std::fprintf(stderr, "race_check: cannot write the %s %s: %s\n", what.c_str(),
                   ptk_tools::terminal_visible(path).c_str(), why.c_str());
      ok = false;
    }
  };
  const std::vector<std::string> charts = chart_paths(o, report, true);
  if (!o.chart_dir.empty()) {
    std::error_code error;
    fs::create_directories(o.chart_dir, error);
    for (std::size_t i = 0; i < report.entries.size(); ++i) {
      if (!charts[i].empty()) write(charts[i], "chart", entry_chart_svg(report.entries[i], i));
    }
  }
  if (!o.html.empty()) {
    const std::string directory = o.html == "-" ? "" : fs::absolute(o.html).parent_path().string();
    write(o.html, "page", html_page(report, directory));
  }
  if (!o.junit.empty())
    write(o.junit, "JUnit report", junit_xml(report, o.chart_dir.empty() ? nullptr : &charts));
  if (!o.gradescope.empty())
    write(o.gradescope, "Gradescope report", gradescope_json(report, o.points));
  if (!o.json.empty()) write(o.json, "JSON result", json_result(report));
  return ok;
}

// Refuses report paths that would overwrite an input of the run or each other; "" when none.
std::string report_path_conflict(const Options& o, const SuiteReport& report,
                                 const std::vector<std::pair<std::string, std::string>>& inputs) {
  std::vector<std::pair<std::string, std::string>> outputs;  // option, path
  for (const auto& [name, path] : {std::pair<const char*, const std::string*>{"--json", &o.json},
                                   {"--junit", &o.junit},
                                   {"--gradescope", &o.gradescope},
                                   {"--html", &o.html}}) {
    if (!path->empty() && *path != "-") outputs.emplace_back(name, *path);
  }
  for (const std::string& chart : chart_paths(o, report, false)) {
    if (!chart.empty()) outputs.emplace_back("--chart", chart);
  }
  for (const std::string& base : trace_bases(o, report)) {
    if (base.empty()) continue;
    for (const char* suffix : {".trace.json", ".html", ".failing.trace.json", ".failing.html"}) {
      outputs.emplace_back("--trace", base + suffix);
    }
  }
  return ptk_tools::output_conflict(outputs, inputs);
}

CheckSettings check_settings(const Options& o, const std::string& race_sim,
                             const std::string& shepherd, const std::string& chaos_library) {
  CheckSettings settings;
  settings.race_sim = race_sim;
  settings.shepherd = shepherd;
  settings.judge.compare = o.compare == "sorted"      ? CompareMode::sorted
                           : o.compare == "verdict"   ? CompareMode::verdict
                           : o.compare == "model"     ? CompareMode::model
                           : o.compare == "permitted" ? CompareMode::permitted
                                                      : CompareMode::exact;
  if (!o.race_sim.empty()) settings.replay_options = {"--race-sim", o.race_sim};
  if (o.compare != "exact")
    settings.replay_options.insert(settings.replay_options.end(), {"--compare", o.compare});
  settings.judge.full_diff = o.full_diff;
  settings.judge.timeout_seconds = o.timeout;
  settings.judge.max_output_bytes = o.max_output;
  settings.judge.timeout_given = o.timeout_given;
  settings.judge.max_output_given = o.max_output_given;
  settings.judge.diagnose = o.diagnose;
  settings.judge.findings = o.findings == "warn" ? FindingsMode::warn : FindingsMode::fail;
  settings.jobs = o.jobs > 0 ? o.jobs : usable_cpus();
  settings.repeat = o.repeat;
  settings.until_fail = o.until_fail;
  settings.bless = o.bless_all ? Bless::all : o.bless ? Bless::missing : Bless::none;
  if (o.chaos) {
    settings.chaos = ChaosSettings{*o.chaos, chaos_library, o.chaos_rate,
                                   ptk_preload_settings::kDefaultYieldPercent};
  }
  settings.charts = !o.chart_dir.empty() || !o.html.empty() || !o.json.empty();
  settings.interrupt = &interrupted;
  settings.interrupt_fd = interrupt_pipe[0];
  settings.stop = stop_runs;
  return settings;
}

// --box's spec, read and checked once; nullopt with `error`.
std::optional<ptk_box::BoxUse> box_settings(const std::string& path, const std::string& launcher,
                                            std::string& error) {
  const ptk_tools::FileBytes file = ptk_tools::read_regular_file(path, ptk_box::kMaxSpecBytes);
  error = file.error;
  std::optional<ptk_box::BoxSpec> spec;
  if (file.bytes) spec = ptk_box::decode_spec(*file.bytes, error);
  if (!spec) return std::nullopt;
  ptk_box::BoxUse box{fs::absolute(path).lexically_normal().string(), launcher, std::nullopt};
  if (geteuid() == 0 && spec->uid && spec->gid) box.ids = std::make_pair(*spec->uid, *spec->gid);
  return box;
}

// The helper programs and libraries a run needs; "" with the message when one is missing.
struct Helpers {
  std::string shepherd;
  std::string chaos_library;
  std::string sync_trace;
  std::string run_preload;  // "" when it is not there: runs go without it
  std::string launcher;     // ptk_box, under --box
  std::string race_lint;    // the judge of each schedule's output, under --compare permitted
};
std::optional<Helpers> find_helpers(const Options& o, std::string& why) {
  Helpers helpers;
  helpers.run_preload = ptk_tools::find_beside(kRunPreloadName);
  helpers.shepherd = ptk_tools::find_beside(kShepherdName);
  if (!o.box.empty()) {
    helpers.launcher = ptk_tools::find_beside(ptk_box::kLauncherName);
    if (helpers.launcher.empty()) {
      why = std::string("cannot run under --box: ") + ptk_box::kLauncherName +
            " not found beside race_check";
      return std::nullopt;
    }
  }
  if (helpers.shepherd.empty()) {
    why = std::string(kShepherdName) + " not found beside race_check";
    return std::nullopt;
  }
  if (o.chaos) {
    helpers.chaos_library = ptk_tools::find_beside(ptk_preload_settings::kLibraryName);
    if (helpers.chaos_library.empty()) {
      why = std::string("cannot run under --chaos: ") + ptk_preload_settings::kLibraryName +
            " not found beside race_check";
      return std::nullopt;
    }
  }
  if (!o.trace_dir.empty() || o.diagnose || o.explore || !o.replay.empty()) {
    helpers.sync_trace = ptk_tools::find_beside("sync_trace");
    if (helpers.sync_trace.empty()) {
      why = std::string("cannot run under ") +
            (o.explore           ? "--explore"
             : !o.replay.empty() ? "--replay"
             : o.diagnose        ? "--diagnose"
                                 : "--trace") +
            ": sync_trace not found beside race_check";
      return std::nullopt;
    }
  }
  if ((o.explore || !o.replay.empty()) && o.compare == "permitted") {
    helpers.race_lint = ptk_tools::find_beside("race_lint");
    if (helpers.race_lint.empty()) {
      why =
          "cannot judge schedules under --compare permitted: race_lint not found beside "
          "race_check";
      return std::nullopt;
    }
  }
  return helpers;
}

// Whether --edges keeps `file`: an edge is a file with an open choice (race_lint's rule), looked
// at as far as a run of it goes. A file that cannot be read is kept either way, so that its row
// says why.
bool edges_kept(const Options& o, const RaceFile& file) {
  if (o.edges == "include") return true;
  const race_lint::FileLint lint = race_lint::lint_file(file.display);
  return lint.unreadable || race_lint::is_edge(lint, kEndlessUnits) == (o.edges == "only");
}

int check(Options& o, const std::vector<RaceFile>& files, const std::vector<std::string>& argv,
          const std::string& race_sim) {
  std::string filter_error;
  const std::optional<std::regex> filter = compile_filter(o.filter, filter_error);
  if (!filter_error.empty()) return usage_error("--filter: " + filter_error);

  SuiteReport report;
  report.command_line = argv;
  report.race_sim = o.race_sim;
  report.compare = o.compare;
  report.repeat = o.repeat;
  report.chaos_seed = o.chaos;
  std::vector<RaceFile> selected_files;
  std::vector<std::size_t> selected;
  std::vector<std::pair<std::string, std::string>> inputs = {{"the program under test", race_sim}};
  for (std::size_t i = 0; i < files.size(); ++i) {
    ReportEntry entry{files[i].display, files[i].name, files[i].group, std::nullopt, false};
    if ((filter && !std::regex_search(files[i].display, *filter)) || !edges_kept(o, files[i])) {
      entry.skipped = true;
    } else {
      selected.push_back(i);
      selected_files.push_back(files[i]);
      inputs.emplace_back("a race file", files[i].display);
      if (files[i].expected_output) {
        inputs.emplace_back("an expected output", files[i].expected_output->string());
      }
    }
    report.entries.push_back(std::move(entry));
  }
  // Files left out as edges, or as no edges, are not a mistake of the command line: the suite
  // has none of those to check.
  const bool edges_left_none = !files.empty() && o.edges != "include" && !filter;
  if (selected.empty() && !edges_left_none) return usage_error("no race files to check");
  ptk_tools::Output out(stdout);
  if (o.list) {
    for (const RaceFile& file : selected_files)
      out.write(ptk_tools::terminal_visible(file.display) + "\n");
    return out.failed() ? kExitWriteFailed : ptk_tools::kExitPassed;
  }
  const std::string conflict = report_path_conflict(o, report, inputs);
  if (!conflict.empty()) return usage_error(conflict);
  std::string why;
  const std::optional<Helpers> helpers = find_helpers(o, why);
  if (!helpers) {
    std::fprintf(stderr, "race_check: %s\n", why.c_str());
    return kExitCannotRun;
  }
  install_signal_handlers();
  const bool rows_on_stdout = standard_output_users(o).on_stdout.empty() || o.tap;
  ptk_tools::Output err(stderr);
  ptk_tools::Output& rows = rows_on_stdout ? out : err;
  if (o.tap) rows.write(tap_plan(files.size(), o.tap_version));
  TerminalObserver observer(o, selected, report, rows);
  const auto start = std::chrono::steady_clock::now();
  CheckSettings settings = check_settings(o, race_sim, helpers->shepherd, helpers->chaos_library);
  // A path with a space or a colon cannot be one entry of LD_PRELOAD.
  if (kPreloadsIntoRuns && ptk_tools::takes_our_preload(race_sim) &&
      helpers->run_preload.find_first_of(" :") == std::string::npos) {
    settings.run_preload = helpers->run_preload;
    settings.judge.crash_records = !settings.run_preload.empty();
  }
  if (!o.trace_dir.empty()) {
    std::error_code error;
    fs::create_directories(o.trace_dir, error);
    if (error) {
      std::fprintf(stderr, "race_check: cannot make the trace directory %s: %s\n",
                   ptk_tools::terminal_visible(o.trace_dir).c_str(), error.message().c_str());
      return kExitWriteFailed;
    }
    const std::vector<std::string> bases = trace_bases(o, report);
    settings.trace = TraceSettings{helpers->sync_trace, {}, o.diagnose};
    for (std::size_t index : selected) settings.trace->bases.push_back(bases[index]);
  } else if (o.diagnose && !o.explore && o.replay.empty()) {
    settings.trace = TraceSettings{helpers->sync_trace, {}, true};
  }
  if (!o.box.empty()) {
    std::string error;
    const std::optional<ptk_box::BoxUse> box = box_settings(o.box, helpers->launcher, error);
    if (!box) return usage_error("--box " + o.box + ": " + error);
    settings.box = box;
  }
  if (o.explore || !o.replay.empty()) {
    // The scheduler knows a deadlock at once: --diagnose adds nothing to it.
    std::error_code ignored;
    ScheduleSettings e;
    e.sync_trace = helpers->sync_trace;
    e.race_lint = helpers->race_lint;
    e.runs = o.explore.value_or(0);
    e.strategy = o.strategy;
    e.seed = o.seed;
    e.minimize = !o.no_minimize;
    e.schedules = fs::absolute(o.schedules, ignored).string();
    if (!o.replay.empty()) e.replay = fs::absolute(o.replay, ignored).string();
    settings.explore = e;
    settings.judge.explore = true;
  }
  const CheckEnd end = check_suite(selected_files, settings, observer);
  report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  observer.finish();
  if (end.cannot_run != 0) {
    std::fprintf(stderr, "race_check: cannot run the program under test %s: %s\n",
                 ptk_tools::terminal_visible(o.race_sim).c_str(), std::strerror(end.cannot_run));
    return kExitCannotRun;
  }
  const int signal = stopping_signal.load();
  report.interrupted = end.stopped;
  report.exit_status = signal != 0     ? ptk_tools::exit_for_signal(signal)
                       : rows.failed() ? kExitWriteFailed
                                       : exit_status_of(count(report));
  if (o.tap && end.stopped) rows.write(tap_bail_out(signal != 0 ? "interrupted" : "stopped"));
  if (!o.tap) rows.write(terminal_summary(report));
  const bool reports_written = write_reports(o, report, out);
  if (rows.failed()) {
    std::fprintf(stderr, "race_check: cannot write the rows: %s\n", rows.error().c_str());
  }
  return reports_written && !out.failed() ? report.exit_status : kExitWriteFailed;
}

// Renders the reports of a saved result without running anything; exits as the saved run did.
int render_saved(const CLI::App& app, const Options& o) {
  if (!o.paths.empty()) return usage_error("--from-json runs nothing: it takes no PATH");
  for (const char* option : kRunOnlyOptions) {
    if (app.count(option) > 0) {
      return usage_error(std::string("--from-json runs nothing: ") + option + " does not apply");
    }
  }
  const ptk_tools::FileBytes text = ptk_tools::read_regular_file(o.from_json, std::size_t{1} << 30);
  if (!text.bytes) return usage_error("--from-json " + o.from_json + ": " + text.error);
  std::string error;
  const std::optional<SuiteReport> report = parse_json_result(*text.bytes, error);
  if (!report) return usage_error("--from-json " + o.from_json + ": " + error);
  std::vector<std::pair<std::string, std::string>> inputs = {{"the saved result", o.from_json}};
  const std::string conflict = report_path_conflict(o, *report, inputs);
  if (!conflict.empty()) return usage_error(conflict);
  ptk_tools::ignore_sigpipe();
  ptk_tools::Output out(stdout);
  ptk_tools::Output err(stderr);
  ptk_tools::Output& rows = standard_output_users(o).on_stdout.empty() || o.tap ? out : err;
  if (o.tap) {
    rows.write(tap_plan(report->entries.size(), o.tap_version));
    for (std::size_t i = 0; i < report->entries.size(); ++i) {
      if (report->entries[i].result || report->entries[i].skipped)
        rows.write(tap_line(i + 1, report->entries[i]));
    }
    if (report->interrupted) rows.write(tap_bail_out("interrupted"));
  } else {
    rows.write(terminal_summary(*report));
  }
  const bool written = write_reports(o, *report, out);
  return written && !out.failed() && !rows.failed() ? report->exit_status : kExitWriteFailed;
}

}  // namespace

int run_race_check(int argc, char** argv) {
  CLI::App app("Checks race files against a race_sim: statuses, diffs, repeats, reports.",
               "race_check");
  Options o;
  define_options(app, o);
  if (const auto status = ptk_tools::parse_command_line(app, argc, argv, "race_check")) {
    return *status;
  }
  o.timeout_given = app.count("--timeout") > 0;
  o.max_output_given = app.count("--max-output") > 0;
  const Streams streams = standard_output_users(o);
  if (streams.on_stdout.size() > 1) {
    return usage_error(streams.on_stdout[0] + " and " + streams.on_stdout[1] +
                       " both want standard output");
  }
  if (!o.from_json.empty()) return render_saved(app, o);
  if (o.paths.empty()) return usage_error("no PATH given");
  if (o.explore || !o.replay.empty()) {
    const char* what = o.explore ? "--explore" : "--replay";
    if (o.explore && !o.replay.empty()) return usage_error("--explore and --replay: one at a time");
    if (o.chaos || o.repeat > 1 || o.bless || o.bless_all || !o.trace_dir.empty()) {
      return usage_error(
          std::string(what) +
          " makes its own schedules: not with --chaos, --repeat, --bless or --trace");
    }
  }
  if (o.no_minimize && !o.explore) return usage_error("--no-minimize goes with --explore");
  if (!o.findings.empty() && !o.diagnose) {
    return usage_error("--findings needs --diagnose: only its runs have findings");
  }
  if (o.explore) {
    const std::string why = sync_trace::strategy_error(o.strategy);
    if (!why.empty()) return usage_error("--strategy: " + why);
  }
  if ((o.bless || o.bless_all) && (o.repeat > 1 || o.chaos)) {
    return usage_error(std::string(o.bless_all ? "--bless-all" : "--bless") +
                       " takes one plain run per file: not with --repeat or --chaos");
  }
  std::optional<ptk_tools::PathError> missing;
  const std::vector<RaceFile> files = collect_suite(o.paths, o.recursive, missing);
  if (missing) {
    return usage_error(ptk_tools::terminal_visible(missing->path) + ": " + missing->message);
  }
  if (!o.replay.empty() && files.size() != 1) {
    return usage_error("--replay SCHEDULE takes the one race FILE it was made with");
  }
  if (!o.replay.empty()) {
    // Refused here, not as a row: sync_trace reads it again, bounded the same way.
    const ptk_tools::FileBytes schedule =
        ptk_tools::read_regular_file(o.replay, ptk_tools::kMaxRaceFileBytes);
    if (!schedule.bytes) {
      return usage_error("--replay " + ptk_tools::terminal_visible(o.replay) + ": " +
                         schedule.error);
    }
  }
  if (o.race_sim.empty()) o.race_sim = (ptk_tools::own_directory() / "race_sim").string();
  std::string race_sim;
  if (!o.list) {
    std::string why;
    race_sim = ptk_tools::resolve_program(o.race_sim, why);
    if (race_sim.empty()) {
      std::fprintf(stderr, "race_check: cannot run the program under test %s: %s\n",
                   ptk_tools::terminal_visible(o.race_sim).c_str(), why.c_str());
      return kExitCannotRun;
    }
  }
  return check(o, files, std::vector<std::string>(argv, argv + argc), race_sim);
}

}  // namespace race_check
