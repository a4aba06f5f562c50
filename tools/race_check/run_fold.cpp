#include "run_fold.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace race_check {
namespace {

// What runs agree on: the status, the output under the comparison, and the program's own
// standard error (not sync_trace's lines after it).
std::size_t outcome_key(const Judgement& judgement, const ChildResult& result, CompareMode mode) {
  std::size_t key = static_cast<std::size_t>(judgement.status);
  // Every permitted output is one outcome: a correct race_sim may print any of them.
  const bool any_permitted = mode == CompareMode::permitted && judgement.status == Status::pass;
  key = key * 0x100000001B3u ^ (any_permitted ? 0 : output_digest(result.out, mode));
  const std::size_t error =
      judgement.own_error_digest.value_or(std::hash<std::string_view>{}(result.err));
  return key * 0x100000001B3u ^ error;
}

}  // namespace

void RunFold::keep(std::size_t outcome, int run, const Judgement& judgement, ChildResult& result,
                   std::optional<uint64_t> seed) {
  const auto first_run = [&](const KeptRun& k) { return outcomes_[k.outcome].first_run; };
  auto same = std::find_if(kept_.begin(), kept_.end(),
                           [&](const KeptRun& k) { return k.outcome == outcome; });
  if (same == kept_.end()) {
    if (kept_.size() == 2) {
      const auto latest = std::max_element(
          kept_.begin(), kept_.end(),
          [&](const KeptRun& a, const KeptRun& b) { return first_run(a) < first_run(b); });
      if (first_run(*latest) < run) return;
      kept_.erase(latest);
    }
    kept_.push_back(KeptRun{outcome, {}, {}, {}, {}});
    same = kept_.end() - 1;
  } else if (run != outcomes_[outcome].first_run) {
    return;
  }
  same->judgement = judgement;
  same->out = std::move(result.out);
  same->err = std::move(result.err);
  same->seed = seed;
}

void RunFold::add(int run, std::optional<uint64_t> seed, ChildResult result, Judgement judgement) {
  ++runs_;
  const std::size_t key = outcome_key(judgement, result, mode_);
  const auto [found, is_new] = outcome_of_key_.emplace(key, outcomes_.size());
  if (is_new) outcomes_.push_back(Outcome{run, 0, judgement.status});
  Outcome& outcome = outcomes_[found->second];
  outcome.first_run = std::min(outcome.first_run, run);
  ++outcome.count;
  // Before keep(), which takes the run's output and standard error.
  auto first_of_status =
      std::find_if(first_of_status_.begin(), first_of_status_.end(),
                   [&](const StatusRun& s) { return s.status == judgement.status; });
  const auto status_run = [&] {
    return StatusRun{judgement.status, run, judgement.reason,
                     judgement.status == Status::pass ? std::string()
                                                      : result.err.substr(0, kReportOutputBytes)};
  };
  if (first_of_status == first_of_status_.end()) {
    first_of_status_.push_back(status_run());
  } else if (run < first_of_status->run) {
    *first_of_status = status_run();
  }
  keep(found->second, run, judgement, result, seed);
  if (until_fail_) {
    if (run_outcome_.size() <= static_cast<std::size_t>(run)) {
      run_outcome_.resize(static_cast<std::size_t>(run) + 1, -1);
    }
    run_outcome_[static_cast<std::size_t>(run)] = static_cast<int>(found->second);
  }
  if (judgement.status != Status::pass && (!first_failing_run_ || run < *first_failing_run_)) {
    first_failing_run_ = run;
    failing_seed_ = seed;
  }
}

bool RunFold::counted_failure(const StatusRun& s) const {
  return s.status != Status::pass &&
         !(until_fail_ && first_failing_run_ && s.run > *first_failing_run_);
}

void RunFold::keep_first_failure(FileResult& result) const {
  const StatusRun* earliest = nullptr;
  for (const StatusRun& s : first_of_status_) {
    if (!counted_failure(s)) continue;
    if (earliest == nullptr || s.run < earliest->run) earliest = &s;
  }
  if (earliest == nullptr) return;
  result.failing_run = earliest->run + 1;
  result.failing_error_output = earliest->err;
}

std::string RunFold::why_not_passed() const {
  std::string why;
  for (const Status status : kStatuses) {
    if (status == Status::pass) continue;
    for (const StatusRun& s : first_of_status_) {
      if (s.status != status || !counted_failure(s)) continue;
      why += fmt::format("; run {} {}", s.run + 1, status_name(status));
      if (!s.reason.empty()) why += ": " + s.reason;
    }
  }
  return why;
}

std::vector<int> RunFold::counts() const {
  std::vector<int> counts;
  for (const Outcome& outcome : outcomes_) counts.push_back(outcome.count);
  if (!until_fail_ || !first_failing_run_) return counts;
  std::fill(counts.begin(), counts.end(), 0);
  for (int run = 0; run <= *first_failing_run_; ++run) {
    ++counts[static_cast<std::size_t>(run_outcome_[static_cast<std::size_t>(run)])];
  }
  return counts;
}

int RunFold::run_to_repeat() const {
  if (first_failing_run_) return *first_failing_run_;
  int first = -1;
  for (const KeptRun& kept : kept_) {
    const int run = outcomes_[kept.outcome].first_run;
    if (first < 0 || run < first) first = run;
  }
  return first < 0 ? 0 : first;
}

std::optional<uint64_t> RunFold::seed_to_repeat() const {
  if (first_failing_run_) return failing_seed_;
  const auto first =
      std::min_element(kept_.begin(), kept_.end(), [&](const KeptRun& a, const KeptRun& b) {
        return outcomes_[a.outcome].first_run < outcomes_[b.outcome].first_run;
      });
  return first == kept_.end() ? std::nullopt : first->seed;
}

FileResult RunFold::finish() {
  const std::vector<int> count = counts();
  std::vector<KeptRun*> kept;
  for (KeptRun& k : kept_) kept.push_back(&k);
  std::sort(kept.begin(), kept.end(), [&](const KeptRun* a, const KeptRun* b) {
    return outcomes_[a->outcome].first_run < outcomes_[b->outcome].first_run;
  });
  FileResult result;
  if (kept.empty()) return result;
  KeptRun& first = *kept.front();
  result.status = first.judgement.status;
  result.reason = first.judgement.reason;
  result.diff = first.judgement.diff;
  result.stack = first.judgement.stack;
  result.expected_winner = first.judgement.expected_winner;
  result.computed_winner = first.judgement.computed_winner;
  result.output_bytes = first.out.size();
  result.error_output = first.err;
  int runs = 0;
  int distinct = 0;
  for (std::size_t i = 0; i < outcomes_.size(); ++i) {
    runs += count[i];
    distinct += count[i] > 0;
  }
  result.runs = runs;
  result.distinct_outputs = distinct;
  for (Status status : kStatuses) {
    int n = 0;
    for (std::size_t i = 0; i < outcomes_.size(); ++i)
      n += outcomes_[i].status == status ? count[i] : 0;
    if (n > 0) result.tally.push_back(Tally{n, status});
  }
  // The two earliest outcomes both count whenever two outcomes do: the runs that count are the
  // earliest by number.
  if (distinct > 1 && kept.size() > 1) {
    const KeptRun& second = *kept[1];
    result.status = Status::flaky;
    result.reason =
        fmt::format("{} distinct outputs in {} runs: {}", distinct, runs, tally_line(result.tally));
    result.reason += why_not_passed();
    if (first.judgement.status == Status::pass) keep_first_failure(result);
    // Outputs that agree under the comparison, of runs of one status: their standard errors
    // differ, and the diff is of those.
    const bool only_error = first.judgement.status == second.judgement.status &&
                            outputs_agree(first.out, second.out, mode_);
    if (only_error) result.reason += "; only the standard error differs";
    result.diff =
        unified_diff(only_error ? first.err : first.out, only_error ? second.err : second.out,
                     fmt::format("run {}", outcomes_[first.outcome].first_run + 1),
                     fmt::format("run {}", outcomes_[second.outcome].first_run + 1),
                     full_diff_ ? 0 : kDiffLines);
  }
  if (first_failing_run_) result.failing_seed = failing_seed_;
  result.output = std::move(first.out);
  return result;
}

}  // namespace race_check
