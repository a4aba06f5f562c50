// The scheduler's search and its files, in-process: the dfs backtracking over a fake tree of
// decisions (every schedule within the bound exactly once, then done), option costs, the
// strategies' names, shrinking against a fake run, and the schedule file's text read back (and
// refused when it is not one), and the trigger file as written and as the preload reads it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/sync_trace/explore.hpp"
#include "tools/sync_trace/schedule_file.hpp"

namespace {

using namespace sync_trace;

// A run decision with `options` threads that could run, the first the one at the point.
Decision run_decision(uint16_t options, uint16_t position, bool current_first = true) {
  Decision d{};
  d.kind = static_cast<uint8_t>(ChoiceKind::run);
  d.options = options;
  d.run_options = options;
  d.position = position;
  d.current_first = current_first;
  d.preemption = current_first && position > 0;
  d.thread = position;
  d.current = 0;
  return d;
}

// A program whose every run makes `depth` decisions of `width` options each, forced to a
// prefix and going on with position 0: the run a dfs search gets back.
std::vector<Decision> fake_run(const std::vector<uint16_t>& prefix, std::size_t depth,
                               uint16_t width) {
  std::vector<Decision> decisions;
  for (std::size_t i = 0; i < depth; ++i) {
    decisions.push_back(run_decision(width, i < prefix.size() ? prefix[i] : 0));
  }
  return decisions;
}

TEST(Dfs, RunsEveryScheduleWithinTheBoundOnceThenStops) {
  const struct {
    std::size_t depth;
    uint16_t width;
    uint32_t bound;
    std::size_t schedules;  // sum over k <= bound of C(depth, k) * (width - 1)^k
  } kTrees[] = {
      {3, 2, 0, 1}, {3, 2, 1, 4}, {3, 2, 3, 8}, {4, 3, 1, 9}, {4, 3, 2, 33}, {1, 1, 5, 1},
  };
  for (const auto& tree : kTrees) {
    std::set<std::vector<uint16_t>> seen;
    std::vector<uint16_t> prefix;
    for (int guard = 0; guard < 10000; ++guard) {
      const std::vector<Decision> run = fake_run(prefix, tree.depth, tree.width);
      EXPECT_TRUE(seen.insert(positions_of(run, run.size())).second) << "a schedule run twice";
      EXPECT_LE(preemption_count(run), tree.bound);
      const auto next = next_prefix(run, tree.bound);
      if (!next) break;
      prefix = *next;
    }
    EXPECT_EQ(seen.size(), tree.schedules)
        << "depth " << tree.depth << " width " << tree.width << " bound " << tree.bound;
  }
}

TEST(Dfs, OptionCosts) {
  Decision d = run_decision(3, 0);
  d.spurious_options = 2;
  d.options = 6;  // 3 run, 2 spurious, and (say) a timeout
  EXPECT_EQ(option_cost(d, 0), 0u) << "the thread at the point goes on";
  EXPECT_EQ(option_cost(d, 2), 1u) << "another thread: a preemption";
  EXPECT_EQ(option_cost(d, 4), 1u) << "a spurious wake-up";
  EXPECT_EQ(option_cost(d, 5), 0u) << "a timeout, when nothing else could run";
  d.current_first = 0;
  EXPECT_EQ(option_cost(d, 2), 0u) << "the thread at the point was blocked: a free choice";
  Decision wake{};
  wake.kind = static_cast<uint8_t>(ChoiceKind::wake);
  wake.options = 3;
  EXPECT_EQ(option_cost(wake, 2), 0u) << "which waiter a signal wakes is POSIX's to choose";
}

TEST(Strategies, NamesAndTheirRefusals) {
  const struct {
    const char* text;
    bool ok;
    Strategy strategy;
    uint32_t parameter;
  } kNames[] = {
      {"random", true, Strategy::random, 0},    {"pct", true, Strategy::pct, 3},
      {"pct:5", true, Strategy::pct, 5},        {"dfs", true, Strategy::dfs, 2},
      {"dfs:0", true, Strategy::dfs, 0},        {"pct:0", false, Strategy::random, 0},
      {"pct:17", false, Strategy::random, 0},   {"dfs:x", false, Strategy::random, 0},
      {"random:2", false, Strategy::random, 0}, {"", false, Strategy::random, 0},
      {"dfs:", false, Strategy::random, 0},     {"pct:99999999999", false, Strategy::random, 0},
  };
  for (const auto& n : kNames) {
    ExploreSettings s;
    std::string error;
    EXPECT_EQ(parse_strategy(n.text, s, error), n.ok) << n.text << ": " << error;
    if (!n.ok) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_EQ(s.strategy, n.strategy) << n.text;
    EXPECT_EQ(s.parameter, n.parameter) << n.text;
  }
}

// A fake program that fails exactly when, among its 6 decisions, position 1 is chosen at
// decision 4: the shrunk schedule has that one preemption and no other.
TEST(Shrink, KeepsOnlyThePreemptionThatMatters) {
  const auto run = [](const RunPlan& plan) {
    std::vector<uint16_t> prefix;
    for (const Forced& f : plan.forced) prefix.push_back(f.position);
    RunVerdict v;
    v.schedule.decisions = fake_run(prefix, 6, 2);
    v.failed = v.schedule.decisions[4].position == 1;
    v.failure = v.failed ? "deadlock" : "";
    return v;
  };
  std::vector<Decision> failing;
  for (uint16_t i = 0; i < 6; ++i) failing.push_back(run_decision(2, 1));
  uint32_t runs = 0;
  const std::vector<Decision> shrunk = shrink(failing, "deadlock", true, run, runs);
  EXPECT_EQ(preemption_count(shrunk), 1u);
  EXPECT_EQ(shrunk[4].position, 1);
  EXPECT_LE(runs, kShrinkRuns);
}

// A fake program of 40 decisions, each where thread 0 is at a call of its own (a lock from site
// 100 + i) and may be set aside for thread 1, that fails only when it is set aside at both
// decisions 2 and 5 (a waiter woken early, and then the thread that goes first, say). Its runs
// follow a forced prefix, then triggers, else go on without preempting. The failing schedule
// preempts everywhere: shrinking must find the pair, and no single preemption or prefix can
// stand for it.
TEST(Shrink, FindsThePairOfPreemptionsThatMatters) {
  constexpr uint16_t kDecisions = 40;  // too many for a search of every pair within the runs
  const auto decision = [](uint16_t i, uint16_t position) {
    Decision d = run_decision(2, position);
    d.current_op = static_cast<uint8_t>(SchedOp::lock);
    d.current_site = 100u + i;
    d.op = static_cast<uint8_t>(SchedOp::lock);
    d.site_key = position == 0 ? 100u + i : 0u;  // thread 1 is elsewhere
    return d;
  };
  std::vector<std::vector<Trigger>> trigger_runs;
  const auto run = [&](const RunPlan& plan) {
    RunVerdict v;
    std::size_t next_trigger = 0;
    for (uint16_t i = 0; i < kDecisions; ++i) {
      uint16_t position = 0;
      if (i < plan.forced.size()) {
        position = plan.forced[i].position;
      } else if (next_trigger < plan.triggers.size() &&
                 plan.triggers[next_trigger].site == 100u + i &&
                 plan.triggers[next_trigger].current == 0) {
        position = 1;
        ++next_trigger;
      }
      v.schedule.decisions.push_back(decision(i, position));
    }
    if (!plan.triggers.empty()) trigger_runs.push_back(plan.triggers);
    v.failed = v.schedule.decisions[2].position == 1 && v.schedule.decisions[5].position == 1;
    v.failure = v.failed ? "output" : "";
    return v;
  };
  std::vector<Decision> failing;
  for (uint16_t i = 0; i < kDecisions; ++i) failing.push_back(decision(i, 1));
  uint32_t runs = 0;
  const std::vector<Decision> shrunk = shrink(failing, "output", true, run, runs);
  EXPECT_EQ(preemption_count(shrunk), 2u);
  EXPECT_EQ(shrunk[2].position, 1);
  EXPECT_EQ(shrunk[5].position, 1);
  EXPECT_LE(runs, kShrinkRuns);
  ASSERT_FALSE(trigger_runs.empty());
  for (const auto& triggers : trigger_runs) {
    EXPECT_LE(triggers.size(), kMaxTriggers);
    for (const Trigger& t : triggers) {
      EXPECT_EQ(t.magic, kScheduleMagic);
      EXPECT_EQ(t.occurrence, 1u) << "each call is made once";
    }
  }
}

TEST(ScheduleFile, TextReadsBackAsItsDecisions) {
  std::vector<Decision> decisions = {run_decision(1, 0), run_decision(2, 1)};
  decisions[0].op = static_cast<uint8_t>(SchedOp::start);
  decisions[1].op = static_cast<uint8_t>(SchedOp::lock);
  decisions[1].thread = 3;
  decisions[1].step = 1;
  const std::string text =
      schedule_text("random seed 4 spurious on", "prog a b", decisions, nullptr, 0);
  EXPECT_EQ(text,
            "pthread-kit schedule 1\n"
            "strategy random seed 4 spurious on\n"
            "command prog a b\n"
            "preemptions 1\n"
            "decisions 2\n"
            "# (1) after main starts, thread#3 runs and locks\n"
            "0 run 0 start\tmain: starts\n"
            "1 run 3 lock\tthread#3: locks\n");
  std::string error;
  const std::optional<Schedule> back = parse_schedule(text, error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->strategy, "random seed 4 spurious on");
  EXPECT_EQ(back->preemptions, 1u);
  ASSERT_EQ(back->steps.size(), 2u);
  EXPECT_EQ(back->steps[1].thread, 3);
  EXPECT_EQ(back->steps[1].op, SchedOp::lock);
  EXPECT_EQ(back->steps[1].words, "thread#3: locks");
}

TEST(ScheduleFile, RefusesWhatIsNotOne) {
  const struct {
    const char* text;
    const char* error;
  } kBad[] = {
      {"", "line 1: not a schedule"},
      {"pthread-kit schedule 2\n", "line 1: not a schedule"},
      {"pthread-kit schedule 1\n0 run\n", "line 2: a decision is"},
      {"pthread-kit schedule 1\n0 run 99999 lock\n", "line 2: a decision is"},
      {"pthread-kit schedule 1\n0 run -1 lock\n", "line 2: a decision is"},
      {"pthread-kit schedule 1\n0 jump 1 lock\n", "line 2: unknown decision kind \"jump\""},
      {"pthread-kit schedule 1\n# fine\n\n0 run 1 fly\n", "line 4: unknown call \"fly\""},
      {"pthread-kit schedule 1\n0 run 1 lock\n\x01\xff\n", "line 3: a decision is"},
  };
  for (const auto& bad : kBad) {
    std::string error;
    EXPECT_FALSE(parse_schedule(bad.text, error)) << bad.text;
    EXPECT_EQ(error.rfind(bad.error, 0), 0u) << error;
  }
}

Trigger a_trigger(uint16_t current, uint32_t occurrence) {
  Trigger t{};
  t.magic = kScheduleMagic;
  t.version = kScheduleVersion;
  t.current = current;
  t.target = 2;
  t.kind = static_cast<uint8_t>(ChoiceKind::run);
  t.op = t.anchor_op = static_cast<uint8_t>(SchedOp::lock);
  t.site = t.anchor_site = 0x1234;
  t.occurrence = occurrence;
  return t;
}

// What sync_trace writes the preload reads back, record for record; anything else (a torn
// record, too many, another version, nothing) is no trigger at all, not part of one.
TEST(TriggerFile, ReadsBackWhatWasWrittenAndNothingElse) {
  const testing_support::ScratchDir dir("ptk_trigger");
  const std::vector<Trigger> two = {a_trigger(1, 3), a_trigger(4, 1)};
  ASSERT_TRUE(write_triggers(dir.path(), two));
  const std::string bytes = testing_support::read_file(dir.file("trigger"));
  ASSERT_EQ(bytes.size(), 2 * sizeof(Trigger));
  std::vector<Trigger> file(kMaxTriggers + 1);
  std::memcpy(file.data(), bytes.data(), bytes.size());
  Trigger out[kMaxTriggers] = {};
  ASSERT_EQ(triggers_in(file.data(), bytes.size(), out), 2u);
  EXPECT_EQ(out[0].current, 1);
  EXPECT_EQ(out[0].occurrence, 3u);
  EXPECT_EQ(out[1].current, 4);
  EXPECT_FALSE(write_triggers(dir.path(), two)) << "a trigger file is never overwritten";

  Trigger old = a_trigger(1, 1);
  old.version = kScheduleVersion - 1;
  std::vector<Trigger> five(kMaxTriggers + 1, a_trigger(1, 1));
  const struct {
    std::vector<Trigger> records;
    uint64_t size;
    const char* what;
  } kRefused[] = {
      {{a_trigger(1, 1)}, 0, "nothing"},
      {{a_trigger(1, 1)}, sizeof(Trigger) - 1, "a torn record"},
      {{a_trigger(1, 1), a_trigger(2, 1)}, sizeof(Trigger) + 8, "a whole one and a torn one"},
      {five, five.size() * sizeof(Trigger), "more than kMaxTriggers"},
      {{a_trigger(1, 1), old}, 2 * sizeof(Trigger), "one of another version"},
  };
  for (const auto& c : kRefused) {
    Trigger none[kMaxTriggers] = {};
    EXPECT_EQ(triggers_in(c.records.data(), c.size, none), 0u) << c.what;
    EXPECT_EQ(none[0].magic, 0u) << c.what << ": nothing copied";
  }
  const testing_support::ScratchDir other("ptk_trigger");
  errno = 0;
  EXPECT_FALSE(write_triggers(other.path(), five));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
