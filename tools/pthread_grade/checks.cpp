#include "checks.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "build.hpp"
#include "submission.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"
#include "tools/pthread_grade/wrapper_cases.hpp"
#include "tools/race_check/child_process.hpp"
#include "tools/race_check/crash_record.hpp"
#include "tools/race_check/json_result.hpp"
#include "tools/race_check/run_preload.hpp"
#include "tools/race_check/verdict.hpp"
#include "tools/sync_trace/report_format.hpp"

namespace pthread_grade {

namespace fs = std::filesystem;
using race_check::ChildEnd;
using race_check::ChildRequest;
using race_check::ChildResult;

namespace {

// What each exercise must print, whatever the schedule.
constexpr const char* kTreeSumOutput = "\nSum: 2000 \n";
constexpr std::size_t kOutputShown = 16 * 1024;  // of a run's output, in a check's output
// The speed check's race: 3,000 units, the turtle far ahead.
constexpr const char* kSpeedRace = "100 1 1 1000000 1 3000 0 T\n";
constexpr const char* kSpeedRaceName = "a 3,000-unit race";
constexpr int kSpeedRuns = 2;  // the fastest of these, each
constexpr int kBarrierUses = 500;
constexpr int kExploredUses = 8;

std::string pingpong_output() {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "Thread 1: Hii \nThread 2: \tHello \n";
  return text;
}

std::string counters_output() {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "2000\n";
  return text;
}

std::string capped(const std::string& text) {
  if (text.size() <= kOutputShown) return text;
  return text.substr(0, kOutputShown) + "\n[... " + std::to_string(text.size() - kOutputShown) +
         " more bytes]\n";
}

std::string shown(const std::string& bytes) {
  return ptk_tools::terminal_visible(bytes.substr(0, 200)) + (bytes.size() > 200 ? "..." : "");
}

struct Outcome {
  bool passed = false;
  std::string reason;
  std::string output;
  std::size_t cases = 0;  // of a check with partial credit: its cases, and those that passed
  std::size_t cases_passed = 0;
  std::string program_output;      // what the program printed in the scored run
  std::vector<std::string> pages;  // pages that show the failure (kept work directories only)
};

Outcome passed() {
  Outcome o;
  o.passed = true;
  return o;
}

Outcome lost(const std::string& reason, const std::string& output = "") {
  Outcome o;
  o.reason = reason;
  o.output = output;
  return o;
}

// How a run outside the controlled scheduler ended, or "" when it ended well.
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

// A check as the rubric has it, before it is run: nothing earned yet.
CheckResult blank_check(const Rubric& rubric, const char* part, const char* id) {
  CheckResult c;
  c.id = std::string(part) + "." + id;
  for (const CatalogCheck& entry : kCatalog) {
    if (std::string(entry.part) == part && std::string(entry.id) == id) c.what = entry.what;
  }
  const CheckRule& rule = rubric.rule(part, id);
  c.max_centi = static_cast<long long>(rule.points * 100 + 0.5);
  c.visibility = rule.visibility;
  return c;
}

// The request, run through the jail: nothing it starts can change a file outside `directory`.
void jail(ChildRequest& request, const std::string& jail_path, const std::string& directory) {
  std::vector<std::string> argv = {"pthread_grade_jail", directory, request.program};
  argv.insert(argv.end(), request.argv.begin(), request.argv.end());
  request.argv = std::move(argv);
  request.program = jail_path;
}

class Grader {
 public:
  Grader(const std::string& directory, const Rubric& rubric, const GradeTools& tools,
         const std::string& work, bool kept)
      : rubric_(rubric),
        tools_(tools),
        work_(work),
        kept_(kept),
        submission_(read_submission(directory)) {}

  const Submission& submission() const { return submission_; }

  PartResult barrier_part();
  PartResult wrappers_part();
  PartResult exercise_part(const char* part, const char* program, Sources sources,
                           const std::string& expected);
  PartResult counters_part();
  PartResult race_part();

 private:
  const BuildResult& built(const std::string& name, Sources sources, bool kit_barrier = false,
                           bool no_pause = false);
  CheckResult check(const char* part, const char* id) const;
  static void pass(CheckResult& c) {
    c.passed = true;
    c.centi = c.max_centi;
  }
  static void fail(CheckResult& c, const Outcome& o) {
    c.passed = false;
    c.centi = 0;
    c.reason = o.reason;
    c.output = o.output;
    c.pages = o.pages;
  }
  void score(CheckResult& c, const Outcome& o) {
    if (o.passed) {
      pass(c);
    } else {
      fail(c, o);
    }
  }
  Outcome explore(const BuildResult& b, const std::vector<std::string>& args,
                  const std::string& expected, const std::string& tag, bool spurious, bool minimize,
                  unsigned schedules, const char* strategy = "random");
  void plain_notes(CheckResult& c, const BuildResult& b, const std::vector<std::string>& args,
                   const std::string& expected);
  ChildResult run(const BuildResult& b, const std::vector<std::string>& args, double seconds,
                  bool terminal = false, const std::vector<std::string>& env = {});
  std::string crash_place(const BuildResult& b, const std::vector<std::string>& args,
                          const std::string& tag, std::string& stack);
  void trace_page(const BuildResult& b, const std::vector<std::string>& args,
                  const std::string& tag, Outcome& o);
  std::string where(const BuildResult& b) const;
  Outcome race_suite(const BuildResult& b, const std::string& tag);
  Outcome speed(const BuildResult& b);

  const Rubric& rubric_;
  const GradeTools& tools_;
  std::string work_;
  bool kept_;
  Submission submission_;
  std::map<std::string, BuildResult> builds_;
};

const BuildResult& Grader::built(const std::string& name, Sources sources, bool kit_barrier,
                                 bool no_pause) {
  const auto found = builds_.find(name);
  if (found != builds_.end()) return found->second;
  BuildSpec spec{name, sources, kit_barrier, no_pause};
  const BuildTools tools{tools_.shepherd, tools_.compiler, rubric_.compile_seconds};
  return builds_[name] = build(submission_, spec, work_, tools);
}

CheckResult Grader::check(const char* part, const char* id) const {
  return blank_check(rubric_, part, id);
}

// The build's directory as the learner may reach it: the kept work directory's, or a stand-in.
std::string Grader::where(const BuildResult& b) const {
  const std::string name = fs::path(b.directory).filename().string();
  return kept_ ? ptk_tools::shell_quoted(b.directory) : "DIR/" + name;
}

ChildResult Grader::run(const BuildResult& b, const std::vector<std::string>& args, double seconds,
                        bool terminal, const std::vector<std::string>& env) {
  ChildRequest request;
  request.shepherd = tools_.shepherd;
  request.program = b.program;
  request.argv = {"./" + fs::path(b.program).filename().string()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.working_directory = b.directory;
  request.timeout_seconds = seconds;
  request.max_output_bytes = 1 << 20;
  request.terminal_output = terminal;
  request.extra_env = env;
  jail(request, tools_.jail, b.directory);
  return race_check::run_child(request);
}

// The failing schedule replayed under the tracer, for its swimlane page (TAG.trace.html).
void Grader::trace_page(const BuildResult& b, const std::vector<std::string>& args,
                        const std::string& tag, Outcome& o) {
  const std::string page = (fs::path(b.directory) / (tag + ".trace.html")).string();
  ChildRequest request;
  request.shepherd = tools_.shepherd;
  request.program = tools_.sync_trace;
  request.argv = {"sync_trace",    "--replay", tag + ".schedule",
                  "--no-json",     "--html",   page,
                  "--no-findings", "--",       "./" + fs::path(b.program).filename().string()};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.working_directory = b.directory;
  request.timeout_seconds = rubric_.run_seconds;
  request.max_output_bytes = 4 << 20;
  jail(request, tools_.jail, b.directory);
  race_check::run_child(request);
  std::error_code ignored;
  if (fs::exists(page, ignored)) o.pages.push_back(page);
}

// Where a program that crashed under the scheduler crashes when run once on its own, with the
// record race_check's preload leaves: "barrier-testcase4.cpp:36 (ThreadRoutine)", or "" when that
// run did not crash (the place is then left out, not guessed).
std::string Grader::crash_place(const BuildResult& b, const std::vector<std::string>& args,
                                const std::string& tag, std::string& stack) {
  if (tools_.run_preload.empty()) return "";
  const std::string record = (fs::path(b.directory) / (tag + ".crash")).string();
  const ChildResult r = run(b, args, std::min(rubric_.run_seconds, 10.0), false,
                            {"LD_PRELOAD=" + tools_.run_preload,
                             std::string(ptk_run_preload::kCrashRecordVariable) + "=" + record});
  if (r.end != ChildEnd::signaled) return "";
  const ptk_tools::FileBytes bytes =
      ptk_tools::read_regular_file(record, race_check::kMaxCrashRecordBytes);
  const auto parsed = bytes.bytes ? race_check::parse_crash_record(*bytes.bytes) : std::nullopt;
  if (!parsed) return "";
  const race_check::CrashPlace place = race_check::crash_place(*parsed);
  stack = place.stack;
  return place.where;
}

Outcome Grader::explore(const BuildResult& b, const std::vector<std::string>& args,
                        const std::string& expected, const std::string& tag, bool spurious,
                        bool minimize, unsigned schedules, const char* strategy) {
  Outcome o;
  const fs::path expected_path = fs::path(b.directory) / (tag + ".expected");
  std::ofstream(expected_path, std::ios::binary) << expected;
  const std::string program = "./" + fs::path(b.program).filename().string();
  std::vector<std::string> argv = {"sync_trace",
                                   "--explore",
                                   std::to_string(schedules),
                                   "--strategy",
                                   strategy,
                                   "--seed",
                                   std::to_string(rubric_.seed),
                                   "--no-json",
                                   "--expect",
                                   tag + ".expected",
                                   "--schedule-out",
                                   tag + ".schedule"};
  if (!spurious) argv.push_back("--no-spurious");
  if (!minimize) argv.push_back("--no-minimize");
  argv.insert(argv.end(), {"--", program});
  argv.insert(argv.end(), args.begin(), args.end());
  ChildRequest request;
  request.shepherd = tools_.shepherd;
  request.program = tools_.sync_trace;
  request.argv = argv;
  request.working_directory = b.directory;
  request.timeout_seconds = rubric_.run_seconds;
  request.max_output_bytes = 4 << 20;
  jail(request, tools_.jail, b.directory);
  const ChildResult r = race_check::run_child(request);
  o.program_output = r.out;
  if (r.end == ChildEnd::exited && r.leftover_processes > 0) {
    o.reason = "the program left " + std::to_string(r.leftover_processes) +
               " processes running after it ended (they were killed)";
    return o;
  }
  if (r.end == ChildEnd::exited && r.exit_status == 0) {
    o.passed = true;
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
      o.output = race_check::unified_diff(expected, r.out, "expected", "the failing schedule", 40) +
                 o.output;
    }
    if (outcome.find("killed by signal") != std::string::npos) {
      std::string stack;
      const std::string place = crash_place(b, args, tag, stack);
      if (!place.empty()) {
        o.reason += "; run on its own, it crashes at " + place;
        o.output += "the crash's stack, run on its own:\n" + stack;
      }
    }
  } else if (r.end == ChildEnd::timed_out) {
    o.reason = std::to_string(schedules) + " schedules took longer than " +
               ptk_tools::seconds_text(rubric_.run_seconds);
    o.output = capped(r.err);
  } else {
    o.reason = "the controlled scheduler " + ending_text(r);
    o.output = capped(r.err);
  }
  return o;
}

// What a finished run shows against `expected`, or "" when it shows nothing wrong.
std::string seen_in(const ChildResult& r, const std::string& expected) {
  const std::string ending = ending_text(r);
  if (!ending.empty()) return "the program " + ending;
  if (r.out != expected) return "the program printed other bytes: " + shown(r.out);
  return "";
}

// Runs outside the controlled scheduler: plainly, and under the chaos injector (spurious
// wake-ups and yields, seeded). The first that shows a fault is a note.
void Grader::plain_notes(CheckResult& c, const BuildResult& b, const std::vector<std::string>& args,
                         const std::string& expected) {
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
    ChildRequest chaos;
    chaos.shepherd = tools_.shepherd;
    chaos.program = tools_.sync_trace;
    chaos.argv = {"sync_trace",
                  "--chaos",
                  std::to_string(rubric_.seed + i),
                  "--no-json",
                  "--no-findings",
                  "--",
                  "./" + fs::path(b.program).filename().string()};
    chaos.argv.insert(chaos.argv.end(), args.begin(), args.end());
    chaos.working_directory = b.directory;
    chaos.timeout_seconds = seconds;
    chaos.max_output_bytes = 1 << 20;
    jail(chaos, tools_.jail, b.directory);
    seen = seen_in(race_check::run_child(chaos), expected);
    if (!seen.empty()) {
      c.notes.push_back("a run under the chaos injector (" + count + ", seed " +
                        std::to_string(rubric_.seed + i) + "): " + seen +
                        "; not scored, since it may not come again");
      return;
    }
  }
}

// --- Barrier -------------------------------------------------------------------------------

std::string property_lines(int first, int last, int uses) {
  std::string text;
  for (int n = first; n <= last; ++n)
    text += "pass " + std::to_string(n) + " threads x " + std::to_string(uses) + " uses\n";
  return text;
}

// The property suite's first violation, which its output names ("FAIL 3 threads x 8 uses: use
// 2: thread 1 returned before thread 0 arrived"), added to the scheduler's reason.
Outcome with_violation(Outcome o) {
  if (o.passed) return o;
  const std::size_t at = o.program_output.find("FAIL ");
  if (at == std::string::npos) return o;
  const std::size_t end = o.program_output.find('\n', at);
  o.reason += "; " + ptk_tools::terminal_visible(o.program_output.substr(at, end - at));
  return o;
}

PartResult Grader::barrier_part() {
  PartResult part{"barrier", "Barrier", {}};
  CheckResult counts = check("barrier", "counts");
  CheckResult interleavings = check("barrier", "interleavings");
  CheckResult spurious = check("barrier", "spurious");
  const BuildResult& b = built("barrier_check", Sources::barrier_check);
  if (!b.built) {
    for (CheckResult* c : {&counts, &interleavings, &spurious}) fail(*c, lost(b.reason));
  } else {
    const std::vector<std::string> all = {"--uses", std::to_string(kBarrierUses)};
    score(counts, with_violation(explore(b, all, property_lines(1, 16, kBarrierUses), "counts",
                                         false, false, 1)));
    plain_notes(counts, b, all, property_lines(1, 16, kBarrierUses));
    Outcome o = passed();
    for (int n : {2, 3, 4}) {
      if (!o.passed) break;
      o = explore(b, {"--threads", std::to_string(n), "--uses", std::to_string(kExploredUses)},
                  property_lines(n, n, kExploredUses), "interleavings_" + std::to_string(n), false,
                  true, rubric_.explore);
    }
    score(interleavings, with_violation(o));
    o = passed();
    for (int n : {2, 3}) {
      if (!o.passed) break;
      o = explore(b, {"--threads", std::to_string(n), "--uses", std::to_string(kExploredUses)},
                  property_lines(n, n, kExploredUses), "spurious_" + std::to_string(n), true, true,
                  rubric_.explore);
    }
    score(spurious, with_violation(o));
  }
  part.checks = {counts, interleavings, spurious};
  return part;
}

// --- Checked wrappers ----------------------------------------------------------------------

PartResult Grader::wrappers_part() {
  PartResult part{"wrappers", "Checked wrappers", {}};
  CheckResult normal = check("wrappers", "normal_use");
  CheckResult misuse = check("wrappers", "misuse");
  const BuildResult& b = built("wrappers_probe", Sources::wrappers_probe);
  if (!b.built) {
    fail(normal, lost(b.reason));
    fail(misuse, lost(b.reason));
    part.checks = {normal, misuse};
    return part;
  }
  const double seconds = std::min(rubric_.run_seconds, 10.0);
  // Correct use: it ends normally, silent, and each operation makes its platform call.
  const ChildResult calls = run(b, {kPlatformCallsCase}, seconds);
  const ChildResult sequence = run(b, {"passing_sequence"}, seconds);
  if (!ending_text(calls).empty() || calls.out != kProbeOutput ||
      calls.err != kPlatformCallsError) {
    fail(normal,
         lost("the operations, used correctly, made other platform calls",
              "expected on standard error:\n" + std::string(kPlatformCallsError) + "got:\n" +
                  capped(calls.err) +
                  (ending_text(calls).empty() ? "" : "the probe " + ending_text(calls) + "\n")));
  } else if (!ending_text(sequence).empty() || sequence.out != kProbeOutput ||
             !sequence.err.empty()) {
    fail(normal, lost("correct use of every operation did not end normally and silently",
                      "standard error:\n" + capped(sequence.err) + ending_text(sequence) + "\n"));
  } else {
    pass(normal);
  }
  // Misuse: each case, with the records never set up zero-filled and with a pattern.
  std::size_t passed = 0, cases = 0;
  std::string lost;
  for (const WrapperCase& wc : kWrapperCases) {
    if (wc.message == nullptr) continue;
    for (const char* fill : kUnsetFills) {
      ++cases;
      const ChildResult r = run(b, {wc.name, fill}, seconds);
      const std::string expected = fatal_error_text(wc.message);
      const bool ok = r.end == ChildEnd::exited && r.exit_status == 1 && r.err == expected &&
                      r.out == kProbeOutput;
      if (ok) {
        ++passed;
        continue;
      }
      std::string got = ending_text(r).empty() ? "exit status 0" : ending_text(r);
      if (r.end == ChildEnd::exited && r.exit_status == 1) got = "exit status 1";
      lost += std::string(wc.name) + " (records never set up: " + fill + "): expected \"" +
              ptk_tools::terminal_visible(expected.substr(0, expected.size() - 1)) +
              "\" on standard error and exit status 1; got \"" + shown(r.err) + "\", " + got +
              (r.out == kProbeOutput ? "" : ", standard output " + shown(r.out)) + "\n";
    }
  }
  misuse.centi = share(misuse.max_centi, passed, cases);
  misuse.passed = passed == cases;
  if (!misuse.passed) {
    misuse.reason = std::to_string(cases - passed) + " of " + std::to_string(cases) +
                    " misuses did not end as they must; first: " + lost.substr(0, lost.find('\n'));
    misuse.output = capped(lost);
  }
  part.checks = {normal, misuse};
  return part;
}

// --- Tree sum and ping-pong ----------------------------------------------------------------

PartResult Grader::exercise_part(const char* part_id, const char* program, Sources sources,
                                 const std::string& expected) {
  PartResult part{part_id, part_id == std::string("tree_sum") ? "Tree sum" : "Ping-pong", {}};
  for (const CatalogPart& p : kParts)
    if (part_id == std::string(p.id)) part.title = p.title;
  CheckResult exercise = check(part_id, "exercise");
  CheckResult yours = check(part_id, "your_barrier");
  const BuildResult& kit = built(std::string(program) + ".kit", sources, true);
  const BuildResult& own = built(program, sources);
  if (!kit.built) {
    fail(exercise, lost(kit.reason));
  } else {
    score(exercise, explore(kit, {}, expected, "exercise", true, true, rubric_.explore));
    plain_notes(exercise, kit, {}, expected);
  }
  if (!own.built) {
    fail(yours, lost(own.reason));
  } else {
    Outcome o = explore(own, {}, expected, "your_barrier", true, true, rubric_.explore);
    if (!o.passed) {
      o.reason = exercise.passed ? std::string(program) +
                                       " fails with your barrier and passes with a correct one: "
                                       "the barrier is at fault: " +
                                       o.reason
                                 : std::string(program) +
                                       " fails with a correct barrier too: the exercise is at "
                                       "fault (" +
                                       exercise.id + "): " + o.reason;
    }
    score(yours, o);
    plain_notes(yours, own, {}, expected);
  }
  part.checks = {exercise, yours};
  return part;
}

// --- Counters -------------------------------------------------------------------------------

bool ten_number_lines(const std::string& out) {
  int lines = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    if (end == std::string::npos || end == at) return false;
    for (std::size_t i = at; i < end; ++i)
      if (!(out[i] >= '0' && out[i] <= '9') && !(i == at && out[i] == '-')) return false;
    ++lines;
    at = end + 1;
  }
  return lines == 10;
}

PartResult Grader::counters_part() {
  PartResult part{"counters", "Counters", {}};
  CheckResult output = check("counters", "output");
  CheckResult terminal = check("counters", "terminal");
  CheckResult pipe = check("counters", "pipe");
  const BuildResult& quick = built("lock_counters.no_pause", Sources::lock_counters, false, true);
  const BuildResult& real = built("lock_counters", Sources::lock_counters);
  if (!quick.built) {
    fail(output, lost(quick.reason));
  } else {
    // Priorities, not a fair coin: main's 20,000 steps against each worker's 2,000 would have
    // every worker done before main prints under a random choice at every step.
    score(output,
          explore(quick, {}, counters_output(), "output", true, true, rubric_.explore, "pct"));
    plain_notes(output, quick, {}, counters_output());
  }
  if (!real.built) {
    fail(terminal, lost(real.reason));
    fail(pipe, lost(real.reason));
  } else {
    // Both watched at once: each for the pause's bound, then ended.
    ChildResult on_terminal, on_pipe;
    {
      std::jthread t([&] { on_terminal = run(real, {}, rubric_.pause_seconds, true); });
      on_pipe = run(real, {}, rubric_.pause_seconds);
    }
    const std::string bound = ptk_tools::seconds_text(rubric_.pause_seconds);
    if (on_terminal.end != ChildEnd::timed_out) {
      fail(terminal, lost("on a terminal, the program " + ending_text(on_terminal) +
                              " before its pause was over (watched for " + bound + ")",
                          "standard output: " + shown(on_terminal.out) + "\n"));
    } else if (!ten_number_lines(on_terminal.out)) {
      fail(terminal, lost("on a terminal, the ten lines did not show before the pause",
                          "within " + bound + " it showed: " + shown(on_terminal.out) + "\n"));
    } else {
      pass(terminal);
    }
    if (on_pipe.end != ChildEnd::timed_out) {
      fail(pipe, lost("into a pipe, the program " + ending_text(on_pipe) +
                          " before its pause was over (watched for " + bound + ")",
                      "standard output: " + shown(on_pipe.out) + "\n"));
    } else if (!on_pipe.out.empty()) {
      fail(pipe, lost("into a pipe, output arrived before the pause was over (it is buffered "
                      "until the process ends)",
                      "within " + bound + " it wrote: " + shown(on_pipe.out) + "\n"));
    } else {
      pass(pipe);
    }
  }
  part.checks = {output, terminal, pipe};
  return part;
}

// --- race_sim --------------------------------------------------------------------------------

Outcome Grader::race_suite(const BuildResult& b, const std::string& tag) {
  Outcome o;
  const std::string json_path = (fs::path(b.directory) / (tag + ".json")).string();
  std::vector<std::string> argv = {"race_check",
                                   "--race-sim",
                                   b.program,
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
  if (rubric_.kit_suite && !tools_.kit_races.empty()) argv.push_back(tools_.kit_races);
  argv.insert(argv.end(), rubric_.suites.begin(), rubric_.suites.end());
  ChildRequest request;
  request.shepherd = tools_.shepherd;
  request.program = tools_.race_check;
  request.argv = argv;
  request.working_directory = b.directory;
  request.timeout_seconds = 3600;
  request.max_output_bytes = 16 << 20;
  jail(request, tools_.jail, b.directory);
  const ChildResult r = race_check::run_child(request);
  const ptk_tools::FileBytes saved = ptk_tools::read_regular_file(json_path, 256 << 20);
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
    std::string reason = entry.result->reason;
    const std::string dir = b.directory + "/";
    for (auto at = reason.find(dir); at != std::string::npos; at = reason.find(dir))
      reason.replace(at, dir.size(), "");
    lost +=
        entry.name + ": " + race_check::status_name(entry.result->status) + ": " + reason + "\n";
    if (!entry.result->diff.empty()) lost += capped(entry.result->diff.substr(0, 2000));
  }
  o.passed = files > 0 && passed == files;
  o.reason = o.passed ? ""
                      : std::to_string(files - passed) + " of " + std::to_string(files) +
                            " race files fail; first: " + lost.substr(0, lost.find('\n'));
  o.output = capped(lost);
  o.cases = files;
  o.cases_passed = passed;
  std::error_code ignored;
  if (!o.passed && kept_ && fs::exists(page, ignored)) o.pages.push_back(page);
  return o;
}

// The kit's race_sim and the learner's on the same long race: the fastest of kSpeedRuns each. A
// learner's run is cut short once it is past the factor (it has failed by then).
Outcome Grader::speed(const BuildResult& b) {
  Outcome o;
  const fs::path race = fs::path(b.directory) / "speed_race.txt";
  std::ofstream(race, std::ios::binary) << kSpeedRace;
  const BuildResult kit{true, tools_.race_sim, b.directory, ""};
  const std::vector<std::string> args = {"test-file=speed_race.txt"};
  double kit_best = 1e9, own_best = 1e9;
  for (int i = 0; i < kSpeedRuns; ++i) {
    const ChildResult k = run(kit, args, rubric_.run_seconds);
    if (!ending_text(k).empty()) {
      o.passed = true;  // nothing to compare with: the kit's own program did not run
      o.output = "the kit's race_sim " + ending_text(k) + "; speed not compared\n";
      return o;
    }
    kit_best = std::min(kit_best, k.seconds);
  }
  const double bound = std::min(rubric_.run_seconds, kit_best * rubric_.speed_factor + 0.5);
  for (int i = 0; i < kSpeedRuns; ++i) {
    const ChildResult r = run(b, args, bound);
    if (r.end == ChildEnd::timed_out) {
      own_best = bound;
      break;
    }
    if (!ending_text(r).empty()) {
      o.reason = "speed: race_sim " + ending_text(r) + " on " + kSpeedRaceName;
      return o;
    }
    own_best = std::min(own_best, r.seconds);
  }
  const double factor = own_best / std::max(kit_best, 1e-6);
  o.passed = factor <= rubric_.speed_factor;
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", factor);
  if (!o.passed) {
    o.reason = own_best >= bound
                   ? "speed: race_sim did not finish " + std::string(kSpeedRaceName) + " in " +
                         ptk_tools::seconds_text(bound) + ", more than " +
                         points_text(static_cast<long long>(rubric_.speed_factor * 100)) +
                         "x a correct program's time"
                   : std::string("speed: ") + text + "x slower than a correct program on " +
                         kSpeedRaceName;
  }
  char times[128];
  std::snprintf(times, sizeof times, "fastest of %d runs: yours %.3f s%s, the kit's %.3f s\n",
                kSpeedRuns, own_best, own_best >= bound ? " (stopped)" : "", kit_best);
  o.output = times;
  return o;
}

PartResult Grader::race_part() {
  PartResult part{"race", "race_sim", {}};
  CheckResult suite = check("race", "suite");
  CheckResult yours = check("race", "your_barrier");
  CheckResult fast = check("race", "speed");
  const BuildResult& kit = built("race_sim.kit", Sources::race_sim, true);
  const BuildResult& own = built("race_sim", Sources::race_sim);
  if (!kit.built) {
    fail(suite, lost(kit.reason));
  } else {
    const Outcome o = race_suite(kit, "suite");
    suite.passed = o.passed;
    suite.centi = share(suite.max_centi, o.cases_passed, o.cases);
    suite.reason = o.reason;
    suite.output = o.output;
    suite.pages = o.pages;
  }
  if (!own.built) {
    fail(yours, lost(own.reason));
    fail(fast, lost(own.reason));
  } else {
    Outcome o = race_suite(own, "your_barrier");
    if (!o.passed && suite.passed) {
      o.reason =
          "race_sim fails with your barrier and passes with a correct one: the barrier is "
          "at fault: " +
          o.reason;
    } else if (!o.passed) {
      o.reason = "race_sim fails with a correct barrier too (race.suite): " + o.reason;
    }
    score(yours, o);
    score(fast, speed(own));
  }
  part.checks = {suite, yours, fast};
  return part;
}

}  // namespace

Grade unreadable_grade(const std::string& learner, const std::string& why, const Rubric& rubric) {
  Grade grade;
  grade.learner = learner;
  grade.error = why;
  for (const CatalogPart& p : kParts) {
    PartResult part{p.id, p.title, {}};
    for (const CatalogCheck& c : kCatalog) {
      if (std::string(c.part) != p.id) continue;
      CheckResult r = blank_check(rubric, c.part, c.id);
      r.reason = "the submission cannot be read: " + why;
      part.checks.push_back(r);
    }
    grade.parts.push_back(part);
  }
  return grade;
}

Grade grade_submission(const std::string& directory, const std::string& learner,
                       const Rubric& rubric, const GradeTools& tools, const std::string& work,
                       bool kept) {
  Grader grader(directory, rubric, tools, work, kept);
  if (!grader.submission().error.empty())
    return unreadable_grade(learner, grader.submission().error, rubric);
  Grade grade;
  grade.learner = learner;
  grade.parts.push_back(grader.barrier_part());
  grade.parts.push_back(grader.wrappers_part());
  grade.parts.push_back(
      grader.exercise_part("tree_sum", "barrier_sum", Sources::barrier_sum, kTreeSumOutput));
  grade.parts.push_back(grader.exercise_part("ping_pong", "barrier_pingpong",
                                             Sources::barrier_pingpong, pingpong_output()));
  grade.parts.push_back(grader.counters_part());
  grade.parts.push_back(grader.race_part());
  return grade;
}

}  // namespace pthread_grade
