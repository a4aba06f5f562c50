#include "explore.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "schedule_file.hpp"

namespace sync_trace {
namespace {

RunPlan plan_for(const ExploreSettings& s, uint32_t run, uint64_t first_steps) {
  RunPlan plan;
  plan.seed = s.seed + run;
  plan.strategy = s.strategy;
  plan.spurious = s.spurious;
  plan.depth = s.strategy == Strategy::pct ? (s.parameter == 0 ? kDefaultDepth : s.parameter) : 1;
  plan.pct_steps = run == 0 ? kFirstPctSteps : first_steps;
  return plan;
}

// A run forced to `forced`, going on without preemption after it.
RunPlan replay_plan(std::vector<Forced> forced, bool by_position, bool spurious) {
  RunPlan plan;
  plan.strategy = Strategy::dfs;
  plan.depth = 1;
  plan.spurious = spurious;
  plan.forced = std::move(forced);
  plan.by_position = by_position;
  return plan;
}

}  // namespace

bool parse_strategy(const std::string& text, ExploreSettings& settings, std::string& error) {
  error = strategy_error(text);
  if (!error.empty()) return false;
  const std::size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  settings.strategy = name == "pct"   ? Strategy::pct
                      : name == "dfs" ? Strategy::dfs
                                      : Strategy::random;
  settings.parameter = name == "pct" ? kDefaultDepth : name == "dfs" ? kDefaultBound : 0;
  if (colon != std::string::npos) {
    settings.parameter = static_cast<uint32_t>(std::strtoul(text.c_str() + colon + 1, nullptr, 10));
  }
  return true;
}

std::string strategy_text(const ExploreSettings& s) {
  switch (s.strategy) {
    case Strategy::pct:
      return fmt::format("pct:{}", s.parameter);
    case Strategy::dfs:
      return fmt::format("dfs:{}", s.parameter);
    default:
      return "random";
  }
}

std::string schedule_setting(const RunPlan& plan, int parent) {
  return fmt::format("{} {} {} {} {} {}", static_cast<uint32_t>(plan.strategy), plan.seed,
                     plan.spurious ? 1 : 0, plan.depth, plan.pct_steps, parent);
}

uint32_t option_cost(const Decision& d, uint16_t position) {
  if (d.kind == static_cast<uint8_t>(ChoiceKind::wake)) return 0;
  if (position < d.run_options) return d.current_first != 0 && position > 0 ? 1 : 0;
  if (position < d.run_options + d.spurious_options) return 1;
  return 0;  // a timeout, when nothing could run
}

std::optional<std::vector<uint16_t>> next_prefix(const std::vector<Decision>& decisions,
                                                 uint32_t bound) {
  std::vector<uint32_t> spent(decisions.size() + 1, 0);  // cost of the decisions before i
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    spent[i + 1] = spent[i] + option_cost(decisions[i], decisions[i].position);
  }
  for (std::size_t j = decisions.size(); j-- > 0;) {
    const Decision& d = decisions[j];
    for (uint32_t p = d.position + 1u; p < d.options; ++p) {
      if (spent[j] + option_cost(d, static_cast<uint16_t>(p)) > bound) continue;
      std::vector<uint16_t> prefix = positions_of(decisions, j);
      prefix.push_back(static_cast<uint16_t>(p));
      return prefix;
    }
  }
  return std::nullopt;
}

std::vector<uint16_t> positions_of(const std::vector<Decision>& decisions, std::size_t count) {
  std::vector<uint16_t> positions;
  positions.reserve(count);
  for (std::size_t i = 0; i < count && i < decisions.size(); ++i) {
    positions.push_back(decisions[i].position);
  }
  return positions;
}

ExploreResult explore(const ExploreSettings& settings, const RunSchedule& run) {
  ExploreResult result;
  uint64_t first_steps = 0;
  std::vector<uint16_t> prefix;
  const uint32_t bound = settings.parameter;
  for (uint32_t k = 0; k < settings.runs; ++k) {
    RunPlan plan = plan_for(settings, k, first_steps);
    if (settings.strategy == Strategy::dfs) {
      plan.forced = forced_by_position(prefix);
      plan.by_position = true;
    }
    result.verdict = run(plan);
    if (result.verdict.abort) {
      result.aborted = true;
      return result;
    }
    result.runs = k + 1;
    if (k == 0) first_steps = result.verdict.schedule.total;
    if (result.verdict.failed) {
      result.failed = k;
      result.failed_seed = plan.seed;
      result.plan = plan;
      return result;
    }
    if (settings.strategy == Strategy::dfs) {
      const auto next = next_prefix(result.verdict.schedule.decisions, bound);
      if (!next) {
        result.exhausted = true;
        return result;
      }
      prefix = *next;
    }
  }
  return result;
}

namespace {

// The deviations nearest a failure's last one (itself included) that shrinking tries alone and
// in pairs: 8 make 8 + 28 tries, each under two base orders.
constexpr std::size_t kNearDeviations = 8;
constexpr std::size_t kTailDeviations = 4;  // the failing schedule's last ones, tried alone
constexpr std::size_t kCycleTriggers = 4;   // a deadlock's threads set aside where they block

bool is_wake(const Decision& d) {
  return d.kind == static_cast<uint8_t>(ChoiceKind::spurious);
}

// Whether a trigger can make decision d again: a spurious wake-up, or a preemption of a thread
// at a point.
bool can_trigger(const Decision& d) {
  return d.preemption != 0 && (is_wake(d) || (d.kind == static_cast<uint8_t>(ChoiceKind::run) &&
                                              d.current != kNoCurrent));
}

// A trigger of `kind` for thread `current` at call `op` from `site`, for `target`; its anchor is
// that call, its occurrence still to be counted.
Trigger make_trigger(uint8_t kind, uint16_t current, uint16_t target, uint8_t op, uint64_t site) {
  Trigger trigger{};
  trigger.magic = kScheduleMagic;
  trigger.version = kScheduleVersion;
  trigger.kind = kind;
  trigger.current = current;
  trigger.target = target;
  trigger.op = trigger.anchor_op = op;
  trigger.site = trigger.anchor_site = site;
  return trigger;
}

// How many times, among decisions [from, to), the trigger's thread made its anchor call.
uint32_t anchor_calls(const std::vector<Decision>& decisions, std::size_t from, std::size_t to,
                      const Trigger& trigger) {
  uint32_t calls = 0;
  for (std::size_t j = from; j < to; ++j) {
    const Decision& e = decisions[j];
    calls += e.kind == static_cast<uint8_t>(ChoiceKind::run) && e.thread == trigger.current &&
             e.op == trigger.anchor_op && e.site_key == trigger.anchor_site;
  }
  return calls;
}

// A spurious wake-up's anchor (schedule_format.hpp): the waiter's call before it began the wait
// it is woken from (decision i); the wait's own beginning when there is none.
void set_wake_anchor(const std::vector<Decision>& decisions, std::size_t i, Trigger& trigger) {
  trigger.anchor_op = static_cast<uint8_t>(SchedOp::cond_wait);
  trigger.anchor_site = trigger.site;
  const auto of_waiter = [&](const Decision& e) {
    return e.kind == static_cast<uint8_t>(ChoiceKind::run) && e.thread == trigger.current;
  };
  bool began = false;  // the decision where the wait began is behind
  for (std::size_t j = i; j-- > 0;) {
    const Decision& e = decisions[j];
    if (!of_waiter(e)) continue;
    if (began) {
      trigger.anchor_op = e.op;
      trigger.anchor_site = e.site_key;
      return;
    }
    began = e.op == static_cast<uint8_t>(SchedOp::cond_wait) && e.site_key == trigger.site;
  }
}

// The trigger that makes decision i of a schedule again (schedule_format.hpp), its occurrence
// counted from decision `from` (where the trigger before it was made; 0 for the first): a
// preemption where its thread is at the same call the same time, or a spurious wake-up in the
// same wait.
std::optional<Trigger> trigger_for(const std::vector<Decision>& decisions, std::size_t from,
                                   std::size_t i) {
  const Decision& d = decisions[i];
  if (!can_trigger(d)) return std::nullopt;
  const bool wake = is_wake(d);
  Trigger trigger = wake ? make_trigger(d.kind, d.thread, d.thread,
                                        static_cast<uint8_t>(SchedOp::cond_sleep), d.site_key)
                         : make_trigger(d.kind, d.current, d.thread, d.current_op, d.current_site);
  if (wake) set_wake_anchor(decisions, i, trigger);
  // Which time the thread made its anchor call since `from` (a preemption: this time too).
  trigger.occurrence = (wake ? 0 : 1) + anchor_calls(decisions, from, i, trigger);
  return trigger;
}

// The triggers that make decisions `chosen` (ascending) of a schedule again, in order.
std::optional<std::vector<Trigger>> triggers_for(const std::vector<Decision>& decisions,
                                                 const std::vector<std::size_t>& chosen) {
  std::vector<Trigger> triggers;
  std::size_t from = 0;
  for (const std::size_t i : chosen) {
    const auto trigger = trigger_for(decisions, from, i);
    if (!trigger) return std::nullopt;
    triggers.push_back(*trigger);
    from = i;
  }
  return triggers;
}

// The `most` deviations before decision `last` that a trigger can make again, in the order to
// try them, nearest first: for a hang preemptions before wake-ups (a deadlock needs a
// preemption, a wake-up cannot make one), else the two kinds in turn, wake-ups first (the cause
// of a waiter that went on too early).
std::vector<std::size_t> deviations_before(const std::vector<Decision>& decisions, std::size_t last,
                                           bool hang, std::size_t most) {
  std::vector<std::size_t> of_kind[2];  // [0]: the kind tried first
  for (std::size_t i = last; i-- > 0 && of_kind[0].size() + of_kind[1].size() < 2 * most;) {
    if (!can_trigger(decisions[i])) continue;
    auto& list = of_kind[is_wake(decisions[i]) == hang ? 1 : 0];
    if (list.size() < most) list.push_back(i);
  }
  std::vector<std::size_t> order;
  const auto take = [&](const std::vector<std::size_t>& list, std::size_t k) {
    if (k < list.size() && order.size() < most) order.push_back(list[k]);
  };
  for (std::size_t k = 0; k < most; ++k) {
    take(of_kind[0], k);
    if (!hang) take(of_kind[1], k);
  }
  for (std::size_t k = 0; hang && k < most; ++k) take(of_kind[1], k);
  return order;
}

// The last decision of the first `count` that a trigger can make again (a deviation).
std::optional<std::size_t> last_deviation(const std::vector<Decision>& decisions,
                                          std::size_t count) {
  for (std::size_t i = std::min(count, decisions.size()); i-- > 0;) {
    if (can_trigger(decisions[i])) return i;
  }
  return std::nullopt;
}

// For a hang: the threads blocked at the end in a lock (in a deadlock, its threads), each set
// aside the last time it reached that lock when it could still take it, for another of them
// (the other half of a cycle of two, say): at most kCycleTriggers.
std::vector<Trigger> cycle_triggers(const std::vector<Decision>& decisions) {
  struct End {
    uint16_t thread;
    uint8_t op;
    uint64_t site;
  };
  std::vector<End> blocked;
  std::vector<uint16_t> seen;  // threads whose last point is behind
  for (std::size_t i = decisions.size(); i-- > 0;) {
    const Decision& d = decisions[i];
    const bool known = std::find(seen.begin(), seen.end(), d.thread) != seen.end();
    if (d.kind == static_cast<uint8_t>(ChoiceKind::run) && !known) seen.push_back(d.thread);
    if (d.current == kNoCurrent || d.current_first != 0 ||
        std::find(seen.begin(), seen.end(), d.current) != seen.end()) {
      continue;
    }
    // d.current's last point, where it could not go on, and it never ran again.
    seen.push_back(d.current);
    if (d.current_op == static_cast<uint8_t>(SchedOp::lock)) {
      blocked.push_back({d.current, d.current_op, d.current_site});
    }
  }
  std::vector<Trigger> triggers;
  for (const End& aside : blocked) {
    for (const End& other : blocked) {
      if (other.thread == aside.thread || triggers.size() >= kCycleTriggers) continue;
      Trigger t = make_trigger(static_cast<uint8_t>(ChoiceKind::run), aside.thread, other.thread,
                               aside.op, aside.site);
      t.occurrence = 1 + anchor_calls(decisions, 0, decisions.size(), t);
      triggers.push_back(t);
    }
  }
  return triggers;
}

}  // namespace

std::vector<Decision> shrink(const std::vector<Decision>& failing, const std::string& failure,
                             bool spurious, const RunSchedule& run, uint32_t& runs) {
  std::vector<Decision> best = failing;
  const auto fails_the_same = [&](const RunPlan& plan, std::vector<Decision>& out) {
    if (runs >= kShrinkRuns) return false;
    ++runs;
    const RunVerdict v = run(plan);
    if (v.abort) runs = kShrinkRuns;  // no more runs
    if (!v.failed || v.failure != failure) return false;
    out = v.schedule.decisions;
    return true;
  };
  // The shortest prefix of a failing schedule that, continued without preemption, fails the
  // same way (bisection; the schedule itself when none is shorter): its last deviation is one
  // the failure needs, and the preemptions after it are gone.
  const auto shortest_prefix = [&](const std::vector<Decision>& schedule, std::size_t& length) {
    std::size_t low = 0;
    length = schedule.size();
    std::vector<Decision> shortest = schedule;
    while (low < length && runs < kShrinkRuns) {
      const std::size_t middle = low + (length - low) / 2;
      std::vector<Decision> got;
      const RunPlan plan =
          replay_plan(forced_by_position(positions_of(schedule, middle)), true, spurious);
      if (fails_the_same(plan, got)) {
        length = middle;
        shortest = std::move(got);
      } else {
        low = middle + 1;
      }
    }
    return preemption_count(shortest) <= preemption_count(schedule) ? shortest : schedule;
  };
  std::size_t high = 0;
  best = shortest_prefix(best, high);
  // Deviations of the failing schedule made again by triggers, in a run that otherwise goes on
  // without preempting, under both base orders (which thread goes first decides where the
  // others are); true when that fails the same way with fewer preemptions than `best`. A
  // thread a trigger set aside stays behind: the preemptions that keep it there are
  // consequences, and the run is cut to its own shortest failing prefix, without them.
  const auto attempt_triggers = [&](std::vector<Trigger> triggers) {
    for (const uint8_t highest_first : {uint8_t{0}, uint8_t{1}}) {
      triggers[0].highest_first = highest_first;
      RunPlan plan = replay_plan({}, false, spurious);
      plan.triggers = triggers;
      std::vector<Decision> got;
      if (!fails_the_same(plan, got)) continue;
      std::size_t length = 0;
      got = shortest_prefix(got, length);
      if (preemption_count(got) < preemption_count(best)) {
        best = std::move(got);
        return true;
      }
    }
    return false;
  };
  std::set<std::vector<std::size_t>> tried;
  const auto attempt = [&](const std::vector<std::size_t>& chosen) {
    if (!tried.insert(chosen).second) return false;
    const auto triggers = triggers_for(failing, chosen);
    return triggers && attempt_triggers(*triggers);
  };
  // The prefix's last deviation alone, the failing schedule's own last ones (where it went on
  // past that point it may have failed another, simpler way), and the ones nearest before it;
  // then pairs of those nearest (a waiter woken too early, and the thread that then goes first,
  // say), nearest first; then, for one alone, every other deviation of the failing schedule,
  // last first. The prefix's decisions are the failing schedule's.
  const std::optional<std::size_t> last = last_deviation(failing, high);
  const bool hang = failure == "hang";
  if (last && preemption_count(best) > 1) {
    std::vector<std::size_t> near{*last};
    for (const std::size_t i : deviations_before(failing, *last, hang, kNearDeviations - 1)) {
      near.push_back(i);
    }
    std::vector<std::size_t> alone{*last};
    for (std::size_t i = failing.size(); i-- > high && alone.size() <= kTailDeviations;) {
      if (can_trigger(failing[i])) alone.push_back(i);
    }
    alone.insert(alone.end(), near.begin() + 1, near.end());
    for (const std::size_t i : alone) {
      if (attempt({i}) && preemption_count(best) <= 1) return best;
    }
    // A deadlock: each thread of it set aside where it blocked at last, for another of them.
    for (const Trigger& t : hang ? cycle_triggers(failing) : std::vector<Trigger>{}) {
      if (attempt_triggers({t}) && preemption_count(best) <= 1) return best;
    }
    for (std::size_t b = 1; b < near.size() && preemption_count(best) > 2; ++b) {
      for (std::size_t a = 0; a < b && preemption_count(best) > 2; ++a) {
        attempt({std::min(near[a], near[b]), std::max(near[a], near[b])});
      }
    }
    for (const std::size_t i : deviations_before(failing, failing.size(), hang, failing.size())) {
      if (runs >= kShrinkRuns || preemption_count(best) <= 1) break;
      attempt({i});
    }
  }
  // Then the schedules of fewer preemptions, bound by bound, each bound searched whole (within
  // the runs left): the first that fails the same way has the fewest.
  for (uint32_t bound = 0; bound < preemption_count(best) && runs < kShrinkRuns; ++bound) {
    std::vector<uint16_t> prefix;
    for (;;) {
      std::vector<Decision> got;
      RunPlan plan = replay_plan(forced_by_position(prefix), true, spurious);
      if (runs >= kShrinkRuns) break;
      ++runs;
      const RunVerdict v = run(plan);
      if (v.failed && v.failure == failure) {
        best = v.schedule.decisions;
        return best;
      }
      const auto next = next_prefix(v.schedule.decisions, bound);
      if (!next) break;
      prefix = *next;
    }
  }
  return best;
}

}  // namespace sync_trace
