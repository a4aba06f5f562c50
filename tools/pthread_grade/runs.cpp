#include "runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/box/confine_settings.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"
#include "tools/race_check/crash_record.hpp"
#include "tools/race_check/json_result.hpp"
#include "tools/race_check/run_plan.hpp"
#include "tools/race_check/run_preload.hpp"
#include "tools/race_check/verdict.hpp"
#include "tools/race_lint/permitted.hpp"
#include "tools/sync_trace/report_format.hpp"
#include "tools/sync_trace/schedule_result.hpp"

namespace pthread_grade {

namespace fs = std::filesystem;
using race_check::ChildEnd;
using race_check::ChildRequest;
using race_check::ChildResult;

namespace {

constexpr std::size_t kOutputShown = 16 * 1024;
// The speed check's race: 3,000 units, the turtle far ahead.
constexpr const char* kSpeedRace = "100 1 1 1000000 1 3000 0 T\n";
constexpr double kSpeedRaceUnits = 3000;
constexpr const char* kSpeedRaceName = "a 3,000-unit race";
constexpr const char* kSpeedRaceFile = "speed_race.txt";
constexpr double kKitSpeedSeconds = 120;

// The program of a build as it is named in its own directory.
std::string own_name(const BuildResult& b) {
  return "./" + fs::path(b.program).filename().string();
}

}  // namespace

std::string capped(const std::string& text) {
  if (text.size() <= kOutputShown) return text;
  return text.substr(0, kOutputShown) + "\n[... " + std::to_string(text.size() - kOutputShown) +
         " more bytes]\n";
}

std::string shown(const std::string& bytes) {
  return ptk_tools::terminal_visible(bytes.substr(0, 200)) + (bytes.size() > 200 ? "..." : "");
}

Outcome passed() {
  Outcome o;
  o.passed = true;
  return o;
}

Outcome lost(const std::string& reason, const std::string& output) {
  Outcome o;
  o.reason = reason;
  o.output = output;
  return o;
}

std::string ending_text(const ChildResult& run) {
  switch (run.end) {
    case ChildEnd::exited:
      if (run.exit_status != 0) return "ended with status " + std::to_string(run.exit_status);
      return "";
    case ChildEnd::signaled:
      return "was killed by " + ptk_tools::signal_text(run.signal);
    case ChildEnd::timed_out:
      return "did not end within " + ptk_tools::seconds_text(run.seconds);
    case ChildEnd::output_limit:
      return "wrote more than its output limit";
    case ChildEnd::spawn_failed:
      return std::string("could not be started: ") + std::strerror(run.spawn_error);
    default:
      return "was stopped";
  }
}

namespace {

// sync_trace's --result record at `path`, read as any file a run's directory holds; nullopt
// with `error`.
std::optional<sync_trace::ScheduleResult> schedule_result(const std::string& path,
                                                          std::string& error) {
  const ptk_tools::FileBytes file = ptk_tools::read_regular_file(path, 16 << 20);
  error = file.error;
  if (!file.bytes) return std::nullopt;
  return sync_trace::decode_result(*file.bytes, error);
}

// How often thread `t` was scheduled at any of `calls` (as the result names them).
uint64_t calls_of(const sync_trace::ThreadCalls& t, std::initializer_list<const char*> calls) {
  uint64_t total = 0;
  for (const char* call : calls) {
    const auto found = t.calls.find(call);
    if (found != t.calls.end()) total += found->second;
  }
  return total;
}

// Why a run that sync_trace passed did not run under the scheduler as a program of `threads`
// threads beside main must ("the program escaped the scheduler: ..."), or "".
std::string escaped_scheduler(const std::string& result_path, unsigned threads) {
  std::string error;
  const std::optional<sync_trace::ScheduleResult> result = schedule_result(result_path, error);
  if (!result) return "the controlled scheduler left no result (" + error + ")";
  const std::string escaped = "the program escaped the scheduler: ";
  if (result->outcome != "passed" || result->exit_status != 0)
    return "the controlled scheduler's result says " + result->outcome;
  if (result->decisions == 0) return escaped + "it made no scheduling decision";
  // A thread under control took a lock, or arrived at a platform barrier, which is modelled.
  unsigned locking = 0;
  for (const sync_trace::ThreadCalls& t : result->threads)
    if (t.thread != 0 && calls_of(t, {"lock", "barrier"}) > 0) ++locking;
  if (locking < threads) {
    return escaped + std::to_string(locking) +
           " of its threads beside main took a lock or met at a barrier under it, " +
           std::to_string(threads) + " must";
  }
  if (result->escaped) return escaped + "a thread ran on without a scheduling point";
  return "";
}

}  // namespace

std::optional<std::string> spinning_waiter(const std::string& result_path, unsigned uses,
                                           bool uses_kept_apart) {
  std::string error;
  const std::optional<sync_trace::ScheduleResult> result = schedule_result(result_path, error);
  if (!result) return std::nullopt;
  if (result->escaped)
    return "a thread ran on without a scheduling point: a waiter that loops on a value without "
           "a blocking call";
  uint64_t blocked = 0, locks = 0, busiest = 0;
  uint32_t busiest_thread = 0;
  for (const sync_trace::ThreadCalls& t : result->threads) {
    if (t.thread == 0) continue;
    blocked += calls_of(t, {"cond_wait", "barrier"});
    const uint64_t mine = calls_of(t, {"lock", "trylock", "yield"});
    locks += mine;
    if (mine > busiest) {
      busiest = mine;
      busiest_thread = t.thread;
    }
  }
  if (uses_kept_apart && blocked == 0) {
    return fmt::format(
        "in {} uses no waiter slept on a condition; the threads took a lock or yielded {} times "
        "instead: the waits go round a loop",
        uses, locks);
  }
  if (busiest > kMaxLocksPerUse * uses) {
    return fmt::format(
        "thread {} took a lock or yielded {} times in {} uses: its waits go round a loop that "
        "takes the lock again instead of sleeping on a condition",
        busiest_thread, busiest, uses);
  }
  return std::string();
}

namespace {

// What a finished run shows against `expected`, or "" when it shows nothing wrong.
std::string seen_in(const ChildResult& r, const std::string& expected) {
  const std::string ending = ending_text(r);
  if (!ending.empty()) return "the program " + ending;
  if (r.out != expected) return "the program printed other bytes: " + shown(r.out);
  return "";
}

}  // namespace

// The build's directory as the learner may reach it: the kept work directory's, or a stand-in.
std::string LearnerRuns::where(const BuildResult& b) const {
  const std::string name = fs::path(b.directory).filename().string();
  return kept_ ? ptk_tools::shell_quoted(b.directory) : "DIR/" + name;
}

// A judge (sync_trace, race_check) with `argv` then `args`, run in the build's directory, outside
// every box.
ChildRequest LearnerRuns::judge(const BuildResult& b, const std::string& program,
                                std::vector<std::string> argv, const std::vector<std::string>& args,
                                double seconds, std::size_t max_output) const {
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRequest request;
  request.shepherd = tools_.shepherd;
  request.program = program;
  request.argv = std::move(argv);
  request.working_directory = b.directory;
  request.timeout_seconds = seconds;
  request.max_output_bytes = max_output;
  // The programs it runs in the box are confined; the judge itself is not.
  if (boxes_.run && !tools_.confine.empty())
    request.extra_env = {std::string(ptk_box::kPreloadVariable) + "=" + tools_.confine};
  return request;
}

// What tells a judge to run the program in the learner's box, shown `read_only` too.
std::vector<std::string> LearnerRuns::box_options(const std::vector<std::string>& read_only) const {
  if (!boxes_.run) return {};
  std::vector<std::string> options = {"--box", boxes_.run->spec};
  for (const std::string& path : read_only) options.insert(options.end(), {"--box-ro", path});
  return options;
}

ChildResult LearnerRuns::run(const BuildResult& b, const std::vector<std::string>& args,
                             double seconds, bool terminal, const std::vector<std::string>& env,
                             const std::vector<std::string>& read_only,
                             const std::vector<std::string>& writable) {
  std::vector<std::string> argv = {own_name(b)};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRequest request;
  request.shepherd = tools_.shepherd;
  request.program = b.program;
  request.argv = std::move(argv);
  request.working_directory = b.directory;
  request.timeout_seconds = seconds;
  request.max_output_bytes = 1 << 20;
  request.terminal_output = terminal;
  request.extra_env = env;
  if (boxes_.run) {
    // Confined: it may open only the file it is given to read (a race file: read_only's first).
    if (!tools_.confine.empty()) {
      const auto preload =
          std::find_if(request.extra_env.begin(), request.extra_env.end(),
                       [](const std::string& e) { return e.rfind("LD_PRELOAD=", 0) == 0; });
      if (preload == request.extra_env.end()) {
        request.extra_env.push_back("LD_PRELOAD=" + tools_.confine);
      } else {
        *preload += ":" + tools_.confine;
      }
      if (!read_only.empty()) {
        request.extra_env.push_back(std::string(ptk_confine::kInputVariable) + "=" +
                                    fs::path(read_only.front()).filename().string());
      }
    }
    request = race_check::in_box(request, *boxes_.run, read_only, writable);
  }
  return race_check::run_child(request);
}

// The failing schedule replayed under the tracer, for its swimlane page (TAG.trace.html).
void LearnerRuns::trace_page(const BuildResult& b, const std::vector<std::string>& args,
                             const std::string& tag, Outcome& o) {
  const std::string page = (fs::path(b.directory) / (tag + ".trace.html")).string();
  std::vector<std::string> argv = {"sync_trace"};
  const std::vector<std::string> box = box_options();
  argv.insert(argv.end(), box.begin(), box.end());
  argv.insert(argv.end(), {"--replay", tag + ".schedule", "--no-json", "--html", page,
                           "--no-findings", "--", own_name(b)});
  race_check::run_child(judge(b, tools_.sync_trace, argv, args, rubric_.run_seconds, 4 << 20));
  std::error_code ignored;
  if (fs::exists(page, ignored)) o.pages.push_back(page);
}

// Where a program that crashed under the scheduler crashes when run once on its own, with the
// record race_check's preload leaves: "barrier-testcase4.cpp:36 (ThreadRoutine)", or "" when that
// run did not crash (the place is then left out, not guessed).
std::string LearnerRuns::crash_place(const BuildResult& b, const std::vector<std::string>& args,
                                     const std::string& tag, std::string& stack) {
  if (tools_.run_preload.empty()) return "";
  // The record is the box's to write: in a directory of its own, read without following a link.
  const fs::path records = fs::path(b.directory) / (tag + ".crash.d");
  std::error_code ignored;
  fs::create_directory(records, ignored);
  std::optional<uid_t> owner;
  if (boxes_.run && boxes_.run->ids) {
    owner = boxes_.run->ids->first;
    if (chown(records.c_str(), boxes_.run->ids->first, boxes_.run->ids->second) != 0) return "";
  }
  const std::string record = (records / "crash").string();
  const ChildResult r = run(b, args, std::min(rubric_.run_seconds, 10.0), false,
                            {"LD_PRELOAD=" + tools_.run_preload,
                             std::string(ptk_run_preload::kCrashRecordVariable) + "=" + record},
                            {}, {records.string()});
  if (r.end != ChildEnd::signaled) return "";
  const ptk_tools::FileBytes bytes =
      ptk_tools::read_untrusted_file(record, race_check::kMaxCrashRecordBytes, owner);
  const auto parsed = bytes.bytes ? race_check::parse_crash_record(*bytes.bytes) : std::nullopt;
  if (!parsed) return "";
  const race_check::CrashPlace place = race_check::crash_place(*parsed);
  stack = place.stack;
  return place.where;
}

Outcome LearnerRuns::explore(const BuildResult& b, const ExploreCheck& check) {
  Outcome o;
  const std::vector<std::string>& args = check.args;
  const std::string& expected = check.expected;
  const std::string& tag = check.tag;
  const fs::path expected_path = fs::path(b.directory) / (tag + ".expected");
  std::ofstream(expected_path, std::ios::binary) << expected;
  const fs::path result_path = fs::path(b.directory) / (tag + ".result");
  const std::string program = own_name(b);
  std::vector<std::string> argv = {"sync_trace"};
  const std::vector<std::string> box = box_options();
  argv.insert(argv.end(), box.begin(), box.end());
  argv.insert(argv.end(),
              {"--explore", std::to_string(check.schedules), "--strategy", check.strategy, "--seed",
               std::to_string(rubric_.seed), "--no-json", "--expect", tag + ".expected",
               "--schedule-out", tag + ".schedule", "--result", result_path.string()});
  if (!check.spurious) argv.push_back("--no-spurious");
  if (!check.minimize) argv.push_back("--no-minimize");
  argv.insert(argv.end(), {"--", program});
  const ChildResult r =
      race_check::run_child(judge(b, tools_.sync_trace, argv, args, rubric_.run_seconds, 4 << 20));
  o.program_output = r.out;
  if (r.end == ChildEnd::exited && r.leftover_processes > 0) {
    o.reason = "the program left " + std::to_string(r.leftover_processes) +
               " processes running after it ended (they were killed)";
    return o;
  }
  if (r.end == ChildEnd::exited && r.exit_status == 0) {
    o.reason = escaped_scheduler(result_path.string(), check.threads);
    o.passed = o.reason.empty();
    return o;
  }
  std::string command = "sync_trace --replay " + tag + ".schedule -- " + program;
  for (const std::string& a : args) command += " " + ptk_tools::shell_quoted(a);
  if (r.end == ChildEnd::exited && r.exit_status == 1) {
    const std::string outcome = sync_trace::schedule_outcome(r.err);
    o.reason = outcome.empty() ? "a schedule failed" : outcome;
    o.output = capped(r.err) + "replay, in " + where(b) +
               (kept_ ? "" : " (pthread_grade --keep DIR keeps the builds)") + ": " + command +
               "\n";
    if (kept_) trace_page(b, args, tag, o);
    if (outcome.find(sync_trace::kOutputDiffers) != std::string::npos) {
      o.output = ptk_tools::whitespace_visible_diff(race_check::unified_diff(
                     expected, r.out, "expected", "the failing schedule", 40)) +
                 o.output;
    }
    if (outcome.find(sync_trace::kKilledBySignal) != std::string::npos) {
      std::string stack;
      const std::string place = crash_place(b, args, tag, stack);
      if (!place.empty()) {
        o.reason += "; run on its own, it crashes at " + place;
        o.output += "the crash's stack, run on its own:\n" + stack;
      }
    }
  } else if (r.end == ChildEnd::timed_out) {
    o.reason = std::to_string(check.schedules) + " schedules took longer than " +
               ptk_tools::seconds_text(rubric_.run_seconds);
    o.output = capped(r.err);
  } else {
    o.reason = "the controlled scheduler " + ending_text(r);
    o.output = capped(r.err);
  }
  return o;
}

// Runs outside the controlled scheduler: plainly, and under the chaos injector (spurious
// wake-ups and yields, seeded). The first that shows a fault is a note.
void LearnerRuns::plain_notes(CheckResult& c, const BuildResult& b,
                              const std::vector<std::string>& args, const std::string& expected) {
  if (!c.passed) return;  // the scored runs already say what is wrong
  const double seconds = std::min(rubric_.run_seconds, 10.0);
  for (unsigned i = 0; i < rubric_.plain_runs; ++i) {
    const std::string count = std::to_string(i + 1) + " of " + std::to_string(rubric_.plain_runs);
    std::string seen = seen_in(run(b, args, seconds), expected);
    if (!seen.empty()) {
      c.notes.push_back("a plain run (" + count + "): " + seen +
                        "; not scored, since it may not come again");
      return;
    }
    std::vector<std::string> argv = {"sync_trace"};
    const std::vector<std::string> box = box_options();
    argv.insert(argv.end(), box.begin(), box.end());
    argv.insert(argv.end(), {"--chaos", std::to_string(rubric_.seed + i), "--no-json",
                             "--no-findings", "--", own_name(b)});
    seen = seen_in(race_check::run_child(judge(b, tools_.sync_trace, argv, args, seconds, 1 << 20)),
                   expected);
    if (!seen.empty()) {
      c.notes.push_back("a run under the chaos injector (" + count + ", seed " +
                        std::to_string(rubric_.seed + i) + "): " + seen +
                        "; not scored, since it may not come again");
      return;
    }
  }
}

namespace {

// `text` with the paths of the grader's machine as the learner reaches them: the build's
// directory as the directory the command runs in, the kit's race files as races/, a rubric's
// suite as the rubric names it.
std::string replaced_prefix(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Why an edge file is one: what is open, and the kit's choice, which the file holds a run to.
// It does not say that the failure comes from it: a fault of the learner's fails an edge too.
std::string edge_reason(const std::string& path) {
  const std::vector<race_lint::OpenChoice> open =
      race_lint::open_choices(race_lint::lint_file(path), race_lint::kCheckedEndlessUnits);
  std::string text;
  for (const race_lint::OpenChoice& choice : open)
    text += (text.empty() ? "" : "; ") +
            fmt::format("the exercise leaves {} open; the kit {}", choice.what, choice.kit);
  return "(" + text + ")";
}

}  // namespace

std::string LearnerRuns::learner_paths(const BuildResult& b, std::string text) const {
  text = replaced_prefix(std::move(text), b.directory + "/", "");
  if (!tools_.kit_races.empty())
    text = replaced_prefix(std::move(text), (fs::path(tools_.kit_races) / "").string(), "races/");
  // A suite is a directory of race files, or one race file.
  std::error_code ignored;
  for (std::size_t i = 0; i < rubric_.suites.size() && i < rubric_.suite_names.size(); ++i) {
    const bool directory = fs::is_directory(rubric_.suites[i], ignored);
    text = replaced_prefix(
        std::move(text),
        directory ? (fs::path(rubric_.suites[i]) / "").string() : rubric_.suites[i],
        directory ? (fs::path(rubric_.suite_names[i]) / "").string() : rubric_.suite_names[i]);
  }
  return text;
}

// A race file as the learner sees it: as learner_paths shows paths, and by its name alone when
// it lies in none of the suites.
std::string LearnerRuns::race_file_shown(const BuildResult& b, const std::string& path) const {
  const std::string shown = learner_paths(b, path);
  return fs::path(shown).is_absolute() ? fs::path(path).filename().string() : shown;
}

Outcome LearnerRuns::race_suite(const BuildResult& b, const std::string& tag, bool edges) {
  Outcome o;
  const std::string json_path = (fs::path(b.directory) / (tag + ".json")).string();
  std::vector<std::string> argv = {"race_check",
                                   "--race-sim",
                                   own_name(b),
                                   "--compare",
                                   rubric_.race_compare,
                                   "--edges",
                                   edges ? "only" : "exclude",
                                   "--explore",
                                   std::to_string(rubric_.explore),
                                   "--seed",
                                   std::to_string(rubric_.seed),
                                   "--no-minimize",
                                   "--schedules",
                                   (fs::path(b.directory) / (tag + ".schedules")).string(),
                                   "--json",
                                   json_path,
                                   "-j",
                                   std::to_string(tools_.jobs),
                                   "-q",
                                   "--color",
                                   "never"};
  const std::string page = (fs::path(b.directory) / (tag + ".html")).string();
  if (kept_) argv.insert(argv.end(), {"--html", page});
  const std::vector<std::string> box = box_options();
  argv.insert(argv.end(), box.begin(), box.end());
  if (rubric_.kit_suite && !tools_.kit_races.empty()) argv.push_back(tools_.kit_races);
  argv.insert(argv.end(), rubric_.suites.begin(), rubric_.suites.end());
  const ChildResult r =
      race_check::run_child(judge(b, tools_.race_check, argv, {}, 3600, 16 << 20));
  // Only a race_check that checked the files (0: all passed, 1: some did not) has a result.
  const bool checked = r.end == ChildEnd::exited && (r.exit_status == 0 || r.exit_status == 1);
  const ptk_tools::FileBytes saved =
      checked ? ptk_tools::read_untrusted_file(json_path, 256 << 20, geteuid())
              : ptk_tools::FileBytes{};
  std::string error;
  const auto report =
      saved.bytes ? race_check::parse_json_result(*saved.bytes, error) : std::nullopt;
  if (!report) {
    o.reason =
        "race_check " + (ending_text(r).empty() ? std::string("left no result") : ending_text(r));
    o.output = capped(r.err);
    return o;
  }
  std::size_t files = 0, passed = 0;
  std::string lost;
  for (const race_check::ReportEntry& entry : report->entries) {
    if (!entry.result) continue;
    ++files;
    if (entry.result->status == race_check::Status::pass) {
      ++passed;
      continue;
    }
    std::string reason = learner_paths(b, entry.result->reason);
    if (edges) reason = reason + " " + edge_reason(entry.path);
    lost += race_file_shown(b, entry.path) + ": " + race_check::status_name(entry.result->status) +
            ": " + reason + "\n";
    if (!entry.result->diff.empty())
      lost += capped(
          ptk_tools::whitespace_visible_diff(learner_paths(b, entry.result->diff.substr(0, 2000))));
  }
  // No edge file among the suites is no fault; no other file is.
  o.passed = (files > 0 || edges) && passed == files;
  if (!o.passed && files > 0) {
    // The replay commands name races/ from the build's directory: a kept one links the kit's.
    std::error_code ignored;
    if (kept_ && !tools_.kit_races.empty())
      fs::create_directory_symlink(tools_.kit_races, fs::path(b.directory) / "races", ignored);
    lost += "replay, in " + where(b) +
            (kept_ ? "" : " (pthread_grade --keep DIR keeps the builds, races/ linked there)") +
            ", with the command each file gives\n";
  }
  o.reason = o.passed ? ""
                      : std::to_string(files - passed) + " of " + std::to_string(files) +
                            (edges ? " edge files differ from the kit's choices; first: "
                                   : " race files fail; first: ") +
                            lost.substr(0, lost.find('\n'));
  if (files == 0 && !edges) o.reason = "no race file to check: the suites hold none but edges";
  o.output = capped(lost);
  o.cases = files;
  o.cases_passed = passed;
  std::error_code ignored;
  if (!o.passed && kept_ && fs::exists(page, ignored)) o.pages.push_back(page);
  return o;
}

// One explored schedule of race_sim `b` (the learner's, in its box; or the kit's, `boxed` false)
// on the speed race, its output judged by race_lint: what the scheduler's result says.
LearnerRuns::SpeedRun LearnerRuns::speed_run(const BuildResult& b, const std::string& tag,
                                             bool boxed) {
  SpeedRun s;
  const fs::path race = fs::path(b.directory) / kSpeedRaceFile;
  const fs::path result_path = fs::path(b.directory) / (tag + ".result");
  std::vector<std::string> argv = {"sync_trace"};
  if (boxed) {
    const std::vector<std::string> box = box_options({race.string()});
    argv.insert(argv.end(), box.begin(), box.end());
  }
  // No injected wake-ups: they test a barrier, which this check does not.
  argv.insert(argv.end(), {"--explore",
                           "1",
                           "--seed",
                           std::to_string(rubric_.seed),
                           "--no-json",
                           "--no-spurious",
                           "--no-minimize",
                           "--result",
                           result_path.string(),
                           "--judge",
                           tools_.race_lint,
                           "--judge-arg",
                           "--match",
                           "--judge-arg",
                           kSpeedRaceFile,
                           "--schedule-out",
                           tag + ".schedule",
                           "--",
                           boxed ? own_name(b) : b.program,
                           std::string("test-file=") + kSpeedRaceFile});
  // The kit's own run is the yardstick, not the learner: it gets at least kKitSpeedSeconds, so
  // that a short run_seconds bounds only the learner's.
  const double seconds =
      boxed ? rubric_.run_seconds : std::max(rubric_.run_seconds, kKitSpeedSeconds);
  ChildRequest request = judge(b, tools_.sync_trace, argv, {}, seconds, 4 << 20);
  if (boxed)
    request.extra_env.push_back(std::string(ptk_confine::kInputVariable) + "=" + kSpeedRaceFile);
  s.child = race_check::run_child(request);
  std::string error;
  s.result = schedule_result(result_path.string(), error);
  return s;
}

namespace {

// How often a run's threads were scheduled at `call`.
uint64_t calls_of(const sync_trace::ScheduleResult& r, const char* call) {
  uint64_t total = 0;
  for (const sync_trace::ThreadCalls& t : r.threads) total += calls_of(t, {call});
  return total;
}

std::string per_unit(uint64_t count) {
  return fmt::format("{:.1f}", static_cast<double>(count) / kSpeedRaceUnits);
}

}  // namespace

// The learner's race_sim and the kit's on the same long race, each under one explored schedule
// from the rubric's seed: what the scheduler counts repeats exactly on any machine, where a
// time would not. The learner's fails when it hangs, busy-waits, or needs more than speed_factor
// times the kit's scheduling decisions, sleeps or yields.
Outcome LearnerRuns::speed(const BuildResult& b) {
  Outcome o;
  std::ofstream(fs::path(b.directory) / kSpeedRaceFile, std::ios::binary) << kSpeedRace;
  const BuildResult kit_build{true, tools_.race_sim, b.directory, ""};
  const SpeedRun kit = speed_run(kit_build, "speed.kit", false);
  if (!kit.result || kit.result->outcome != "passed") {
    // Nothing to compare with: no point for what was not seen.
    o.reason =
        "speed: not known: the kit's own race_sim did not run under the controlled scheduler" +
        (kit.result && !kit.result->reason.empty() ? " (" + kit.result->reason + ")" : "");
    o.output = capped(kit.child.err);
    return o;
  }
  const SpeedRun own = speed_run(b, "speed", true);
  const std::string on = std::string(" on ") + kSpeedRaceName;
  if (own.child.end == ChildEnd::timed_out) {
    o.reason = std::string("speed: race_sim did not finish ") + kSpeedRaceName + " in " +
               ptk_tools::seconds_text(rubric_.run_seconds) +
               " (the rubric's run_seconds) under the controlled scheduler";
    return o;
  }
  if (!own.result || own.result->outcome == "error") {
    o.reason = "speed: the controlled scheduler could not run race_sim" + on +
               (own.result && !own.result->reason.empty() ? ": " + own.result->reason : "");
    o.output = capped(own.child.err);
    return o;
  }
  const sync_trace::ScheduleResult& r = *own.result;
  if (r.outcome != "passed") {
    o.reason = "speed: race_sim fails" + on + ": " + r.reason;
    o.output = "replay, in " + where(b) +
               (kept_ ? "" : " (pthread_grade --keep DIR keeps the builds)") +
               ": sync_trace --replay speed.schedule -- " + own_name(b) +
               " test-file=" + kSpeedRaceFile + "\n";
    return o;
  }
  if (r.escaped) {
    o.reason = "speed: race_sim busy-waits" + on +
               ": a thread ran on without a scheduling point (a loop that waits without "
               "blocking)";
    return o;
  }
  const double factor = rubric_.speed_factor;
  struct Measure {
    const char* what;
    uint64_t yours;
    uint64_t kits;
  };
  const Measure measures[] = {
      {"scheduling decisions", r.decisions, kit.result->decisions},
      {"sleep calls", calls_of(r, "sleep"), calls_of(*kit.result, "sleep")},
      {"sched_yield calls", calls_of(r, "yield"), calls_of(*kit.result, "yield")},
  };
  for (const Measure& m : measures) {
    o.output += fmt::format("{} per unit: yours {}, the kit's {}\n", m.what, per_unit(m.yours),
                            per_unit(m.kits));
  }
  o.passed = true;
  for (const Measure& m : measures) {
    if (static_cast<double>(m.yours) <= factor * static_cast<double>(m.kits)) continue;
    o.passed = false;
    o.reason =
        fmt::format("speed: race_sim makes {} {} per unit{}, more than {}x a correct program's {}",
                    per_unit(m.yours), m.what, on,
                    points_text(static_cast<long long>(factor * 100)), per_unit(m.kits));
    break;
  }
  return o;
}

}  // namespace pthread_grade
