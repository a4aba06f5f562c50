// The tools' work per item at two sizes: race_lint on a file of N records, the exact end of a
// race of N records near unit 2^31, and race_check's folding of N repeats that all differ. Linear
// work keeps the time per item the same at both sizes; work that walks what came before for every
// item would grow with N.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tools/race_check/run_fold.hpp"
#include "tools/race_lint/lint.hpp"
#include "tools/race_lint/outcome.hpp"

namespace {

bool smoke() {
  return std::getenv("PTK_BENCH_SMOKE") != nullptr;
}

std::string race_file(int64_t records) {
  std::string text = "1 3 9 4 2 2000000000 " + std::to_string(records) + "\n";
  for (int64_t k = 0; k < records; ++k) text += "T " + std::to_string(k) + " 1\n";
  return text + "T\n";
}

void BM_LintRecords(benchmark::State& state) {
  const std::string bytes = race_file(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(race_lint::lint_bytes("x.txt", bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["records"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_LintRecords)
    ->Name("tools/lint_records")
    ->Arg(smoke() ? 2000 : 25000)
    ->Arg(smoke() ? 16000 : 200000)
    ->Unit(benchmark::kMillisecond);

// How a race ends whose records sit just below unit 2^31, and which ends after them: the hare
// runs every 1,000 units at speed 1 towards a finish of 2,000,000,000.
void BM_RaceOutcome(benchmark::State& state) {
  const int64_t records = state.range(0);
  std::vector<Repositioning> table;
  for (int64_t k = 0; k < records; ++k) {
    table.push_back(Repositioning{k % 2 == 0 ? 'T' : 'H',
                                  static_cast<int32_t>(2147483647 - records + 1 + k), 1});
  }
  const race_lint::RaceRules rules{1, 0, 1, 999, 1, 2000000000, table};
  for (auto _ : state) benchmark::DoNotOptimize(race_lint::race_outcome(rules));
  state.SetItemsProcessed(state.iterations() * records);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_RaceOutcome)
    ->Name("tools/race_outcome")
    ->Arg(4)
    ->Arg(smoke() ? 400 : 4000)
    ->Unit(benchmark::kMicrosecond);

void BM_FoldDistinctRuns(benchmark::State& state) {
  const int runs = static_cast<int>(state.range(0));
  for (auto _ : state) {
    race_check::RunFold fold(race_check::CompareMode::exact, false, false);
    for (int run = runs - 1; run >= 0; --run) {
      race_check::ChildResult result;
      result.end = race_check::ChildEnd::exited;
      result.exit_status = 0;
      result.out = std::to_string(run) + "\nCorrect output.\n";
      race_check::Judgement judgement;
      judgement.status = race_check::Status::pass;
      fold.add(run, std::nullopt, std::move(result), std::move(judgement));
    }
    benchmark::DoNotOptimize(fold.finish());
  }
  state.SetItemsProcessed(state.iterations() * runs);
  state.counters["runs"] = runs;
}
BENCHMARK(BM_FoldDistinctRuns)
    ->Name("tools/fold_distinct_runs")
    ->Arg(smoke() ? 1000 : 4000)
    ->Arg(smoke() ? 8000 : 32000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
