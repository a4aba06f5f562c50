#include "explore.hpp"

#include <fmt/format.h>

#include <cstdlib>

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

// The trigger that makes decision i of a schedule alone (schedule_format.hpp): a preemption
// where its thread is at the same call the same time, or a spurious wake-up in the same wait.
std::optional<Trigger> trigger_for(const std::vector<Decision>& decisions, std::size_t i) {
  const Decision& d = decisions[i];
  const bool wake = d.kind == static_cast<uint8_t>(ChoiceKind::spurious);
  if (d.preemption == 0 ||
      (!wake && (d.kind != static_cast<uint8_t>(ChoiceKind::run) || d.current == kNoCurrent))) {
    return std::nullopt;
  }
  Trigger trigger{};
  trigger.magic = kScheduleMagic;
  trigger.version = kScheduleVersion;
  trigger.kind = d.kind;
  trigger.current = wake ? d.thread : d.current;
  trigger.target = d.thread;
  trigger.op = wake ? static_cast<uint8_t>(SchedOp::cond_sleep) : d.current_op;
  trigger.site = wake ? d.site_key : d.current_site;
  // Which time the thread made that call (a wake-up: began that wait), in the schedule.
  const uint8_t counted = wake ? static_cast<uint8_t>(SchedOp::cond_wait) : d.current_op;
  trigger.occurrence = wake ? 0 : 1;
  for (std::size_t j = 0; j < i; ++j) {
    const Decision& e = decisions[j];
    trigger.occurrence += e.kind == static_cast<uint8_t>(ChoiceKind::run) &&
                          e.thread == trigger.current && e.op == counted &&
                          e.site_key == trigger.site;
  }
  return trigger;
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
  // One preemption (or spurious wake-up) alone, made where the same thread is at the same call.
  if (preemption_count(best) > 1) {
    // Each kind last first; for a hang, preemptions first (a deadlock needs one, a wake-up
    // cannot make one), else spurious wake-ups first (fewer, and the cause of a waiter that
    // went on too early).
    std::vector<std::size_t> order;
    const bool hang = failure == "hang";
    for (const bool wakes : {!hang, hang}) {
      for (std::size_t i = best.size(); i-- > 0;) {
        if ((best[i].kind == static_cast<uint8_t>(ChoiceKind::spurious)) == wakes) {
          order.push_back(i);
        }
      }
    }
    for (const std::size_t i : order) {
      if (runs >= kShrinkRuns) break;
      std::optional<Trigger> trigger = trigger_for(best, i);
      if (!trigger) continue;
      // Under both base orders: which thread goes first decides where the others are.
      for (const uint8_t highest_first : {uint8_t{0}, uint8_t{1}}) {
        trigger->highest_first = highest_first;
        RunPlan plan = replay_plan({}, false, spurious);
        plan.trigger = trigger;
        std::vector<Decision> got;
        if (fails_the_same(plan, got) && preemption_count(got) < preemption_count(best)) {
          return got;
        }
      }
    }
  }
  // The shortest prefix that, continued without preemption, fails the same way.
  std::size_t low = 0, high = best.size();
  std::vector<Decision> shortest = best;
  while (low < high && runs < kShrinkRuns) {
    const std::size_t middle = low + (high - low) / 2;
    std::vector<Decision> got;
    if (fails_the_same(replay_plan(forced_by_position(positions_of(best, middle)), true, spurious),
                       got)) {
      high = middle;
      shortest = got;
    } else {
      low = middle + 1;
    }
  }
  if (preemption_count(shortest) <= preemption_count(best)) best = shortest;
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
