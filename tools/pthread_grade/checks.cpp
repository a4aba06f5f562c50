/*
 * Grades one learner's submission and returns the grade as parts, each a list of checks with
 * points in hundredths. grade_submission makes the boxes, constructs a Grader, which reads the
 * submission, and then calls its part methods one after another. Each part method builds its
 * programs through a cache keyed by program name, runs them through the shared LearnerRuns, and
 * turns the outcomes into check results with pass, fail, score or score_shared. Where a check on
 * the learner's barrier has a twin on the kit's, the twin is judged first, because its result
 * decides which of the two the reason blames.
 */
#include "checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include "build.hpp"
#include "runs.hpp"
#include "submission.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"
#include "tools/pthread_grade/barrier_properties.hpp"
#include "tools/pthread_grade/wrapper_cases.hpp"

namespace pthread_grade {

using race_check::ChildEnd;
using race_check::ChildResult;

namespace {

// What each exercise must print, whatever the schedule.
constexpr const char* kTreeSumOutput = "\nSum: 2000 \n";
constexpr int kBarrierUses = 500;
// Goes into the program's --uses, the expected lines and spinning_waiter alike; the three must
// agree, or a correct barrier is compared with the wrong text.
constexpr int kExploredUses = 8;
constexpr unsigned kCounterWorkers = 10;

// Ten rounds of two lines, Thread 1 first in each: twenty lines that allow no other order, so a
// schedule that lets Thread 2 speak first fails the comparison.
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

// The property suite's salt for a learner: chosen by the judge, the same in every run of the
// same rubric on the same submission, and never 0.
uint64_t salt_for(const Rubric& rubric, const std::string& learner) {
  // Hashes byte by byte, xor and then multiply, in the manner of FNV-1a; the unsigned product
  // wraps modulo 2^64, which is well defined.
  uint64_t hash = 1469598103934665603u;
  // Just the seed and the learner's name enter the salt, so changed sources keep it. The slash
  // keeps pairs apart: seed 1 with learner 23 gives "1/23", seed 12 with learner 3 gives "12/3".
  const std::string key = std::to_string(rubric.seed) + "/" + learner;
  for (const char c : key) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  // The mask keeps bits 1 to 30 and the final or sets bit 0, so the salt is odd and lies between 1
  // and 0x7fffffff. A hash of 0x180000004 is masked to 4 and becomes 5.
  return (hash & 0x7ffffffe) | 1;
}

// A check as the rubric has it, before it is run: nothing earned yet.
CheckResult blank_check(const Rubric& rubric, const char* part, const char* id) {
  // The id is the part and the check joined by a dot, as in "race.suite". A pair absent from the
  // catalog leaves `what` as constructed.
  CheckResult c;
  c.id = std::string(part) + "." + id;
  for (const CatalogCheck& entry : kCatalog) {
    // Both sides are compared as text; comparing the bare character pointers would compare
    // addresses.
    if (std::string(entry.part) == part && std::string(entry.id) == id) c.what = entry.what;
  }
  const CheckRule& rule = rubric.rule(part, id);
  // Adding 0.5 before the cast rounds to the nearest hundredth instead of cutting off: 0.29 points
  // times 100 comes out just under 29 in binary floating point, and would otherwise become 28.
  c.max_centi = static_cast<long long>(rule.points * 100 + 0.5);
  c.visibility = rule.visibility;
  return c;
}

// Holds what one learner's checks share: the submission, the builds already made and the runner.
// builder_ keeps a reference to submission_, so that member must stay declared before it, and a
// copied Grader would have a builder still pointing into the first one.
class Grader {
 public:
  Grader(const std::string& directory, const std::string& learner, const Rubric& rubric,
         const GradeTools& tools, const LearnerBoxes& boxes, const std::string& work, bool kept)
      : rubric_(rubric),
        salt_(salt_for(rubric, learner)),
        work_(work),
        submission_(read_submission(directory)),
        builder_(submission_, work,
                 BuildTools{tools.shepherd, tools.compiler, rubric.compile_seconds, boxes.compile}),
        runs_(rubric, tools, boxes, kept) {}

  // Its error must be looked at before a part method is called; grade_submission does so.
  const Submission& submission() const { return submission_; }

  PartResult barrier_part();
  PartResult wrappers_part();
  // Serves both tree sum and ping-pong, which differ in program, sources, expected text and number
  // of workers.
  PartResult exercise_part(const char* part, const char* program, Sources sources,
                           const std::string& expected, unsigned workers);
  PartResult counters_part();
  PartResult race_part();

 private:
  // The name alone identifies a build, so different sources or flags need a different name.
  const BuildResult& built(const std::string& name, Sources sources, bool kit_barrier = false,
                           bool no_pause = false);
  CheckResult check(const char* part, const char* id) const;
  static void pass(CheckResult& c) {
    c.passed = true;
    c.centi = c.max_centi;
  }
  // Takes all the points away, even when the outcome counts some cases as passed; score_shared is
  // the one that gives part of them.
  static void fail(CheckResult& c, const Outcome& o) {
    c.passed = false;
    c.centi = 0;
    c.reason = o.reason;
    c.output = o.output;
    c.pages = o.pages;
  }
  // A check with partial credit: its points shared out over the cases that passed.
  void score_shared(CheckResult& c, const Outcome& o) {
    // `passed` follows the whole outcome, not the credit: a check can earn points here and still
    // count as not passed, which race_part relies on when it places the blame.
    c.passed = o.passed;
    c.centi = share(c.max_centi, o.cases_passed, o.cases);
    c.reason = o.reason;
    c.output = o.output;
    c.pages = o.pages;
  }
  // All or nothing: the case counts in the outcome are not looked at.
  void score(CheckResult& c, const Outcome& o) {
    if (o.passed) {
      pass(c);
    } else {
      fail(c, o);
    }
  }
  const Rubric& rubric_;
  uint64_t salt_;  // the property suite's
  std::string work_;
  Submission submission_;
  Builder builder_;
  std::map<std::string, BuildResult> builds_;
  LearnerRuns runs_;
};

// Builds at the first request and answers later ones from the map, failures included, so a broken
// program is not compiled again and gives the same reason each time. The returned reference stays
// valid while other builds are added, since std::map does not move its elements.
const BuildResult& Grader::built(const std::string& name, Sources sources, bool kit_barrier,
                                 bool no_pause) {
  const auto found = builds_.find(name);
  if (found != builds_.end()) return found->second;
  // The right side of an assignment is evaluated first, so the entry comes into being after the
  // build has returned; a build that throws leaves no empty entry behind.
  return builds_[name] = builder_.build(BuildSpec{name, sources, kit_barrier, no_pause});
}

CheckResult Grader::check(const char* part, const char* id) const {
  return blank_check(rubric_, part, id);
}

// --- Barrier -------------------------------------------------------------------------------

std::string property_lines(int first, int last, int uses, uint64_t salt) {
  // Both ends are included: 1 to 16 gives sixteen lines, and 3 to 3 gives the single line of a run
  // with three threads.
  std::string text;
  for (int n = first; n <= last; ++n) text += pass_line(n, uses, salt) + "\n";
  return text;
}

// The property suite's first violation, which its output names ("FAIL 3 threads x 8 uses: use
// 2: thread 1 returned before thread 0 arrived"), added to the scheduler's reason.
Outcome with_violation(Outcome o) {
  if (o.passed) return o;
  const std::size_t at = o.program_output.find(kFailLineStart);
  if (at == std::string::npos) return o;
  // When the line has no newline, `end` is npos and the length stays huge; substr then stops at
  // the end of the text, so a cut-off last line is still quoted.
  const std::size_t end = o.program_output.find('\n', at);
  o.reason += "; " + ptk_tools::terminal_visible(o.program_output.substr(at, end - at));
  return o;
}

PartResult Grader::barrier_part() {
  PartResult part{"barrier", "Barrier", {}};
  CheckResult counts = check("barrier", "counts");
  CheckResult interleavings = check("barrier", "interleavings");
  CheckResult spurious = check("barrier", "spurious");
  CheckResult blocks = check("barrier", "blocks");
  const BuildResult& b = built("barrier_check", Sources::barrier_check);
  if (!b.built) {
    // These four all need the property suite's program, so one build failure decides them
    // together. The `own` check is judged further down, from the barrier's unit alone.
    for (CheckResult* c : {&counts, &interleavings, &spurious, &blocks}) fail(*c, lost(b.reason));
  } else {
    // The program and property_lines must be given the same salt, since the expected lines are
    // made from it.
    const std::string salt = std::to_string(salt_);
    const std::vector<std::string> all = {"--uses", std::to_string(kBarrierUses), "--salt", salt};
    score(counts, with_violation(runs_.explore(b, {all, property_lines(1, 16, kBarrierUses, salt_),
                                                   "counts", false, false, 1, "random", 2})));
    // Comes after the scoring, because fail() assigns the reason, output and pages and would
    // overwrite anything put there earlier.
    runs_.plain_notes(counts, b, all, property_lines(1, 16, kBarrierUses, salt_));
    // Starts as passed so that the loop is entered; afterwards it holds the first failure, or the
    // result for four threads when none failed. Larger thread counts are not explored once a
    // smaller one has failed.
    Outcome o = passed();
    for (int n : {2, 3, 4}) {
      if (!o.passed) break;
      o = runs_.explore(b, {{"--threads", std::to_string(n), "--uses",
                             std::to_string(kExploredUses), "--salt", salt},
                            property_lines(n, n, kExploredUses, salt_),
                            "interleavings_" + std::to_string(n),
                            false,
                            true,
                            rubric_.explore,
                            "random",
                            static_cast<unsigned>(n)});
    }
    score(interleavings, with_violation(o));
    // Whether the waiters of those schedules slept or spun, whether or not they failed.
    std::optional<std::string> spun;
    for (int n : {2, 3, 4}) {
      // The path must match the run name given to explore above. When the exploration stopped
      // early, the larger counts were not run here, so a missing result is passed over and not
      // held against the barrier.
      const std::optional<std::string> seen = spinning_waiter(
          (std::filesystem::path(b.directory) / ("interleavings_" + std::to_string(n) + ".result"))
              .string(),
          kExploredUses, interleavings.passed);
      // Three states: no value means no result was found, an empty text means the waiters blocked,
      // and any other text describes the spinning. A description replaces an earlier empty text
      // but not the reverse: empty for 2 and a description for 3 leaves the description, and 4 is
      // not read.
      if (seen && (!spun || !seen->empty())) spun = seen;
      if (spun && !spun->empty()) break;
    }
    if (!spun) {
      fail(blocks, lost("not known: the controlled scheduler left no result of the barrier's "
                        "waits"));
    } else if (!spun->empty()) {
      fail(blocks, lost("the barrier's waiters do not block: " + *spun));
    } else {
      pass(blocks);
    }
    // Reset, so that a failure among the interleavings does not keep this check from running.
    o = passed();
    for (int n : {2, 3}) {
      if (!o.passed) break;
      // Apart from the name and the thread counts, the first flag, true here and false for the
      // interleavings, is what sets these runs apart.
      o = runs_.explore(b, {{"--threads", std::to_string(n), "--uses",
                             std::to_string(kExploredUses), "--salt", salt},
                            property_lines(n, n, kExploredUses, salt_),
                            "spurious_" + std::to_string(n),
                            true,
                            true,
                            rubric_.explore,
                            "random",
                            static_cast<unsigned>(n)});
    }
    score(spurious, with_violation(o));
  }
  // Only this check's points: the others grade a ready-made barrier as the barrier it is.
  CheckResult own = check("barrier", "own");
  // Asked for even when the suite did not build: the barrier's unit may compile on its own, and
  // then this check can still be earned.
  const std::optional<ObjectFacts> facts = builder_.barrier_unit_facts();
  const std::string ready_made = facts ? ready_made_barrier(*facts) : "";
  if (!facts) {
    // If the suite was built, its reason is empty of use here, so the text is given directly;
    // otherwise the suite's own build reason is repeated.
    fail(own, lost(b.built ? "2_barrier/barrier.cpp does not compile" : b.reason));
  } else if (!ready_made.empty()) {
    fail(own, lost("2_barrier/barrier.cpp uses " + ready_made +
                   "; the exercise builds the barrier from a mutex and two conditions"));
  } else {
    pass(own);
  }
  // The order of the report, which differs from the order of judging: `own` is judged last but
  // stands before `blocks`.
  part.checks = {counts, interleavings, spurious, own, blocks};
  return part;
}

// --- Checked wrappers ----------------------------------------------------------------------

// What a misuse's run did otherwise than it must, each difference on its own: the ending, then
// standard error and standard output, their whitespace made visible.
std::string misuse_differences(const ChildResult& r, const std::string& expected_error) {
  // Gathers each difference separately and joins them with "; ", so a probe that exits with 0 and
  // prints nothing on standard error is told both. An exit with status 1 adds nothing about the
  // ending.
  std::vector<std::string> said;
  if (r.end == ChildEnd::exited && r.exit_status != 1) {
    said.push_back(fmt::format("exit status {}, expected 1", r.exit_status));
  } else if (r.end != ChildEnd::exited) {
    said.push_back("the probe " + ending_text(r) + ", expected exit status 1");
  }
  const auto quoted = [](const std::string& bytes) {
    // Cuts to 200 bytes before whitespace is made visible, so the quoted text can be longer than
    // 200 characters; the dots show that something was cut.
    return "\"" + ptk_tools::whitespace_visible(bytes.substr(0, 200), false) + "\"" +
           (bytes.size() > 200 ? "..." : "");
  };
  if (r.err != expected_error)
    said.push_back("standard error " + quoted(r.err) + ", expected " + quoted(expected_error));
  if (r.out != kProbeOutput)
    said.push_back("standard output " + quoted(r.out) + ", expected " + quoted(kProbeOutput));
  std::string text;
  for (const std::string& s : said) text += (text.empty() ? "" : "; ") + s;
  return text;
}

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
  // At most ten seconds for each run, however generous the rubric is, since the misuse loop starts
  // many runs one after another.
  const double seconds = std::min(rubric_.run_seconds, 10.0);
  // Correct use: it ends normally, silent, and each operation makes its platform call.
  const ChildResult calls = runs_.run(b, {kPlatformCallsCase}, seconds);
  const ChildResult sequence = runs_.run(b, {"passing_sequence"}, seconds);
  // An empty ending_text stands for a normal end. The platform calls are compared exactly, so an
  // extra, missing or reordered line on standard error fails the check.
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
  // From here on the locals `passed` and `lost` hide the functions of the same names, so neither
  // can be called below; the misuse result is filled in field by field instead.
  std::string lost;
  for (const WrapperCase& wc : kWrapperCases) {
    // A case without a message is not a misuse that must end in a fatal error, so it is neither
    // run nor counted here.
    if (wc.message == nullptr) continue;
    // Each misuse counts once per fill, and credit follows the pairs: with 6 misuses and 2 fills
    // there are 12 cases, and one that fails under a single fill costs one of the 12.
    for (const char* fill : kUnsetFills) {
      ++cases;
      const ChildResult r = runs_.run(b, {wc.name, fill}, seconds);
      const std::string expected = fatal_error_text(wc.message);
      const bool ok = r.end == ChildEnd::exited && r.exit_status == 1 && r.err == expected &&
                      r.out == kProbeOutput;
      if (ok) {
        ++passed;
        continue;
      }
      lost += std::string(wc.name) + " (records never set up: " + fill +
              "): " + misuse_differences(r, expected) + "\n";
    }
  }
  misuse.centi = share(misuse.max_centi, passed, cases);
  misuse.passed = passed == cases;
  if (!misuse.passed) {
    // Each failed case added one line ending in a newline, so cutting at the first newline leaves
    // the first case; the full list goes to the output, capped.
    misuse.reason = std::to_string(cases - passed) + " of " + std::to_string(cases) +
                    " misuses did not end as they must; first: " + lost.substr(0, lost.find('\n'));
    misuse.output = capped(lost);
  }
  part.checks = {normal, misuse};
  return part;
}

// --- Tree sum and ping-pong ----------------------------------------------------------------

PartResult Grader::exercise_part(const char* part_id, const char* program, Sources sources,
                                 const std::string& expected, unsigned workers) {
  // The title chosen here is a fallback; the loop below replaces it with the catalog's when the
  // part is listed there.
  PartResult part{part_id, part_id == std::string("tree_sum") ? "Tree sum" : "Ping-pong", {}};
  for (const CatalogPart& p : kParts)
    if (part_id == std::string(p.id)) part.title = p.title;
  CheckResult exercise = check(part_id, "exercise");
  CheckResult yours = check(part_id, "your_barrier");
  // The ".kit" suffix keeps the two builds apart in the cache and on disk: "barrier_sum.kit" has
  // the kit's barrier, "barrier_sum" the learner's.
  const BuildResult& kit = built(std::string(program) + ".kit", sources, true);
  const BuildResult& own = built(program, sources);
  if (!kit.built) {
    fail(exercise, lost(kit.reason));
  } else {
    score(exercise,
          runs_.explore(
              kit, {{}, expected, "exercise", true, true, rubric_.explore, "random", workers}));
    runs_.plain_notes(exercise, kit, {}, expected);
  }
  if (!own.built) {
    fail(yours, lost(own.reason));
  } else {
    Outcome o = runs_.explore(
        own, {{}, expected, "your_barrier", true, true, rubric_.explore, "random", workers});
    // Needs `exercise` scored already. The same program on a correct barrier is the control: if it
    // passed, what differs is the barrier, and if not, the exercise's own check is named.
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
    runs_.plain_notes(yours, own, {}, expected);
  }
  part.checks = {exercise, yours};
  return part;
}

// --- Counters -------------------------------------------------------------------------------

bool ten_number_lines(const std::string& out) {
  // Accepts exactly ten lines, each closed by a newline. The values are left alone, because the
  // sums are the `output` check's matter; here it counts whether the lines arrived.
  int lines = 0;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    // Refuses an empty line and a last line without its newline, so ten numbers of which the tenth
    // is cut short do not pass.
    if (end == std::string::npos || end == at) return false;
    // A minus sign may stand just in first place: "-12" is accepted, "1-2" is not.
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
  // Two programs from the same source: with the pause cut short for exploring schedules and for
  // seeing the end of the output, and with the real pause for seeing what shows while it lasts.
  const BuildResult& quick = built("lock_counters.no_pause", Sources::lock_counters, false, true);
  const BuildResult& real = built("lock_counters", Sources::lock_counters);
  if (!quick.built) {
    fail(output, lost(quick.reason));
  } else {
    // Priorities, not a fair coin: main's 20,000 steps against each worker's 2,000 would have
    // every worker done before main prints under a random choice at every step.
    score(output, runs_.explore(quick, {{},
                                        counters_output(),
                                        "output",
                                        true,
                                        true,
                                        rubric_.explore,
                                        "pct",
                                        kCounterWorkers}));
    runs_.plain_notes(output, quick, {}, counters_output());
  }
  if (!real.built) {
    fail(terminal, lost(real.reason));
    fail(pipe, lost(real.reason));
  } else {
    // Both watched at once: each for the pause's bound, then ended.
    ChildResult on_terminal, on_pipe;
    {
      // The thread is joined when the block closes, so both results are complete before they are
      // read, and the wait is about one pause bound instead of two. Each thread writes its own
      // result, but both call run on the same runs_, which must therefore stay usable from two
      // threads at once.
      std::jthread t([&] { on_terminal = runs_.run(real, {}, rubric_.pause_seconds, true); });
      on_pipe = runs_.run(real, {}, rubric_.pause_seconds);
    }
    const std::string bound = ptk_tools::seconds_text(rubric_.pause_seconds);
    // Being timed out is the wanted ending here: it shows that the program was still pausing when
    // the watch ended.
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
    // The lines must come, at the end: from the same program with its pause cut short.
    const ChildResult at_end =
        quick.built ? runs_.run(quick, {}, std::min(rubric_.run_seconds, 10.0)) : ChildResult{};
    if (on_pipe.end != ChildEnd::timed_out) {
      fail(pipe, lost("into a pipe, the program " + ending_text(on_pipe) +
                          " before its pause was over (watched for " + bound + ")",
                      "standard output: " + shown(on_pipe.out) + "\n"));
    } else if (!on_pipe.out.empty()) {
      // Standard output is normally fully buffered into a pipe, and ten short lines do not fill
      // the buffer. A program that flushes after each line shows them early and ends up here.
      fail(pipe, lost("into a pipe, output arrived before the pause was over (it is buffered "
                      "until the process ends)",
                      "within " + bound + " it wrote: " + shown(on_pipe.out) + "\n"));
    } else if (!quick.built || !ending_text(at_end).empty() || !ten_number_lines(at_end.out)) {
      // Tests quick.built first, because at_end is just a default value when that program was not
      // built.
      fail(pipe, lost("into a pipe, the ten lines did not arrive when the program ended (its "
                      "pause cut short)",
                      quick.built ? "it wrote: " + shown(at_end.out) + "\n" + ending_text(at_end)
                                  : quick.reason));
    } else {
      pass(pipe);
    }
  }
  part.checks = {output, terminal, pipe};
  return part;
}

// --- race_sim --------------------------------------------------------------------------------

PartResult Grader::race_part() {
  PartResult part{"race", "race_sim", {}};
  CheckResult suite = check("race", "suite");
  CheckResult yours = check("race", "your_barrier");
  CheckResult fast = check("race", "speed");
  CheckResult edges = check("race", "edges");
  const BuildResult& kit = built("race_sim.kit", Sources::race_sim, true);
  const BuildResult& own = built("race_sim", Sources::race_sim);
  if (!kit.built) {
    fail(suite, lost(kit.reason));
    fail(edges, lost(kit.reason));
    fail(fast, lost(kit.reason));
  } else {
    score_shared(suite, runs_.race_suite(kit, "suite"));
    // Judged on the kit's barrier like the suite, and likewise earns a share of its points for the
    // cases passed.
    score_shared(edges, runs_.race_suite(kit, "edges", true));
    // On a correct barrier: a barrier's own faults are the barrier's checks'.
    score(fast, runs_.speed(kit));
  }
  if (!own.built) {
    fail(yours, lost(own.reason));
  } else {
    Outcome o = runs_.race_suite(own, "your_barrier");
    // A suite that passed in part counts as not passed, so the barrier is blamed just when every
    // case of the control went through.
    if (!o.passed && suite.passed) {
      o.reason =
          "race_sim fails with your barrier and passes with a correct one: the barrier is "
          "at fault: " +
          o.reason;
    } else if (!o.passed) {
      o.reason = "race_sim fails with a correct barrier too (race.suite): " + o.reason;
    }
    // Scored whole, unlike `suite` and `edges`: one failed case on the learner's barrier costs all
    // of this check's points.
    score(yours, o);
  }
  part.checks = {suite, yours, fast, edges};
  return part;
}

}  // namespace

// Gives a grade of the usual shape, with the catalog's parts and checks at their full maximum and
// the same reason in each, so a reader of grades needs no special case for it.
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

// Failing to make the boxes or to read the submission gives an unreadable grade and no part is
// run. `boxes` is declared before the grader and so outlives it.
Grade grade_submission(const std::string& directory, const std::string& learner, std::size_t index,
                       const Rubric& rubric, const GradeTools& tools, const std::string& work,
                       bool kept) {
  std::string why;
  const std::optional<LearnerBoxes> boxes = make_boxes(work, index, rubric, tools.launcher, why);
  if (!boxes) return unreadable_grade(learner, why, rubric);
  Grader grader(directory, learner, rubric, tools, *boxes, work, kept);
  if (!grader.submission().error.empty())
    return unreadable_grade(learner, grader.submission().error, rubric);
  Grade grade;
  grade.learner = learner;
  grade.parts.push_back(grader.barrier_part());
  grade.parts.push_back(grader.wrappers_part());
  grade.parts.push_back(
      grader.exercise_part("tree_sum", "barrier_sum", Sources::barrier_sum, kTreeSumOutput, 4));
  grade.parts.push_back(grader.exercise_part("ping_pong", "barrier_pingpong",
                                             Sources::barrier_pingpong, pingpong_output(), 2));
  grade.parts.push_back(grader.counters_part());
  grade.parts.push_back(grader.race_part());
  return grade;
}

}  // namespace pthread_grade
