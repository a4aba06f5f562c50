// The exact outcome of a race held against the independent sequential model: on random small
// races (many endless, many long), on the bundled examples, and on races whose parameters and
// records sit near the 32-bit limits. Where the model cannot run a race to its end, the closed
// form is held to itself: evaluated unit by unit from any prefix it gives the same state and the
// same end.
#include "tools/race_lint/outcome.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/race/race_model.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/race_lint/lint.hpp"

namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

race_lint::Summary read(const std::string& bytes) {
  race_lint::FileLint lint = race_lint::lint_bytes("x.txt", bytes);
  EXPECT_TRUE(lint.summary.read) << bytes;
  return lint.summary;
}

// Holds the outcome against the model run for at most `cap` units; true when the model ended.
bool agrees_with_model(const std::string& bytes, int64_t cap) {
  const race_lint::Summary summary = read(bytes);
  const race_model::RaceResult model = race_model::run_race(race_model::reference_read(bytes), cap);
  const race_lint::Outcome& o = summary.outcome;
  if (!model.ended) {
    // Still running after `cap` units: endless, or it ends later.
    EXPECT_TRUE(summary.never_ends || o.last_unit >= cap) << bytes;
    return false;
  }
  EXPECT_FALSE(summary.never_ends) << "flagged endless, but ends:\n" << bytes;
  EXPECT_EQ(o.last_unit, model.units - 1) << bytes;
  EXPECT_EQ(o.winner, model.winner) << bytes;
  EXPECT_EQ(o.turtle, model.turtle) << bytes;
  EXPECT_EQ(o.hare, model.hare) << bytes;
  EXPECT_EQ(o.progress_lines, model.progress_lines) << bytes;
  return true;
}

struct RandomRaces {
  std::mt19937 rng;
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  std::string race(int max_speed, int max_finish, int max_time) {
    std::string text;
    for (int value : {pick(-4, 4), pick(-2, max_speed), pick(-2, max_speed), pick(-3, 5),
                      pick(-4, 4), pick(-3, max_finish)}) {
      text += std::to_string(value) + " ";
    }
    const int count = pick(0, 4);
    text += std::to_string(count) + "\n";
    for (int k = 0; k < count; ++k) {
      text += std::string(1, "TTHx"[pick(0, 3)]) + " " + std::to_string(pick(-1, max_time)) + " " +
              std::to_string(pick(-12, 14)) + "\n";
    }
    return text + "TH"[pick(0, 1)] + "\n";
  }
};

// Small races: every one that ends in the model gets its exact end, and every one the outcome
// proves endless is still running in the model after 5,000 units. The races the model does not
// finish within that are run further when the outcome says they end.
TEST(ExactOutcome, AgreesWithTheModelOnRandomRaces) {
  int endless = 0;
  int long_races = 0;
  for (uint32_t seed : {11u, 12u, 13u, 14u}) {
    RandomRaces random{std::mt19937(seed)};
    for (int i = 0; i < 3000; ++i) {
      const std::string bytes = random.race(6, 40, 12);
      if (agrees_with_model(bytes, 5000)) continue;
      const race_lint::Summary summary = read(bytes);
      if (summary.never_ends) {
        ++endless;
        continue;
      }
      ++long_races;
      ASSERT_TRUE(agrees_with_model(bytes, summary.outcome.units() + 1)) << bytes;
    }
  }
  EXPECT_GT(endless, 500);
  RecordProperty("endless", endless);
  RecordProperty("longer_than_5000_units", long_races);
}

// The race whose hare runs once, when the first record makes the gap negative, and never again.
TEST(ExactOutcome, HareThatRunsOnceIsEndless) {
  const std::string bytes = "-1\n0\n3\n-1\n-1\n19\n2\nT 4 2\nT 8 -6\nH\n";
  const race_lint::FileLint lint = race_lint::lint_bytes("x.txt", bytes);
  ASSERT_TRUE(lint.summary.never_ends);
  EXPECT_EQ(lint.summary.endless_from.unit, 9);
  EXPECT_EQ(lint.summary.endless_from.hare, 3);
  EXPECT_FALSE(race_model::run_race(race_model::reference_read(bytes), 100000).ended);
  ASSERT_EQ(lint.diagnostics.size(), 1u);
  EXPECT_EQ(race_lint::gcc_line("x.txt", lint.diagnostics[0], false),
            "x.txt:6:1: warning: the finish distance: the race never ends: from unit 9 on, the "
            "turtle (at -4, speed 0) and the hare (at 3, never running again) stay below 19\n");
}

TEST(ExactOutcome, BundledExamplesAgreeWithTheModel) {
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(SOURCE_DIR) + "/races")) {
    if (entry.path().extension() != ".txt") continue;
    const std::string bytes = testing_support::read_file(entry.path().string());
    if (race_lint::lint_bytes("x.txt", bytes).has_error()) continue;
    EXPECT_TRUE(agrees_with_model(bytes, 1000000)) << entry.path();
  }
}

// Values a test can push to the limits with.
int32_t edge(std::mt19937& rng) {
  static const int32_t kEdges[] = {kMin, kMin + 1, -2, -1, 0, 1, 2, 3, kMax - 1, kMax};
  std::uniform_int_distribution<int> which(0, 12);
  const int k = which(rng);
  if (k < 10) return kEdges[k];
  return std::uniform_int_distribution<int32_t>(kMin, kMax)(rng);
}

std::string limit_race(std::mt19937& rng) {
  std::string text;
  for (int i = 0; i < 6; ++i) text += std::to_string(edge(rng)) + " ";
  std::uniform_int_distribution<int> count(0, 3);
  const int n = count(rng);
  text += std::to_string(n) + "\n";
  std::uniform_int_distribution<int32_t> late(kMax - 40, kMax);
  for (int k = 0; k < n; ++k) {
    const int32_t time = k == 0 && rng() % 2 ? static_cast<int32_t>(rng() % 8) : late(rng);
    text += std::string(1, "TH"[rng() % 2]) + " " + std::to_string(time) + " " +
            std::to_string(edge(rng)) + "\n";
  }
  return text + "T\n";
}

// The closed form from the start, and stepped one unit at a time from the closed form's state at
// `unit`, reach the same states and the same end.
void consistent_from(const race_lint::RaceRules& rules, int64_t unit, const std::string& bytes) {
  const race_lint::Advance whole = race_lint::advance(rules, {}, std::nullopt);
  race_lint::Advance at = race_lint::advance(rules, {}, unit);
  for (int k = 1; k <= 50 && !at.ended; ++k) {
    at = race_lint::step_unit(rules, at.state);
    const race_lint::Advance direct = race_lint::advance(rules, {}, unit + k);
    ASSERT_EQ(at.ended.has_value(), direct.ended.has_value()) << bytes << "unit " << unit + k;
    if (at.ended) {
      ASSERT_EQ(*at.ended, *direct.ended) << bytes;
    } else {
      ASSERT_EQ(at.state, direct.state) << bytes << "unit " << unit + k;
    }
  }
  const race_lint::Advance rest = race_lint::advance(rules, at.state, std::nullopt);
  ASSERT_EQ(rest.ended.has_value(), whole.ended.has_value()) << bytes;
  if (rest.ended) {
    EXPECT_EQ(*rest.ended, *whole.ended) << bytes;
  }
}

TEST(ExactOutcome, RacesNearTheLimits) {
  std::mt19937 rng(2026);
  int checked_by_model = 0;
  for (int i = 0; i < 4000; ++i) {
    const std::string bytes = limit_race(rng);
    const race_lint::Summary summary = read(bytes);
    if (agrees_with_model(bytes, 5000)) {
      ++checked_by_model;
      continue;
    }
    const race_lint::RaceRules rules = race_lint::race_rules(summary);
    std::vector<int64_t> units = {0,
                                  1,
                                  7,
                                  1000,
                                  int64_t{kMax} - 45,
                                  int64_t{kMax} - 1,
                                  kMax,
                                  int64_t{kMax} + 1,
                                  int64_t{1} << 40};
    for (const Repositioning& r : rules.records) {
      units.insert(units.end(), {int64_t{r.time} - 1, r.time, int64_t{r.time} + 1});
    }
    if (!summary.never_ends) units.push_back(std::max<int64_t>(summary.outcome.last_unit - 3, 0));
    for (const int64_t unit : units) {
      if (unit < 0) continue;
      consistent_from(rules, unit, bytes);
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(checked_by_model, 500);
  RecordProperty("checked_by_model", checked_by_model);
}

// The slowest finishes the 32-bit limits allow end where the arithmetic says, below 2^63.
TEST(ExactOutcome, SlowestFinishes) {
  struct Case {
    std::string bytes;
    int64_t last_unit;
    char winner;
  };
  const std::vector<Case> cases = {
      // the turtle, from the lowest distance at speed 1
      {"1 1 0 0 0 2147483647 1\nT 0 -2147483648\nT\n", (int64_t{1} << 32) - 2, 'T'},
      // the hare, one move in every 2^31 units, from the lowest distance
      {"1 0 1 2147483647 1 2147483647 1\nH 0 -2147483648\nH\n",
       (int64_t{1} << 31) * ((int64_t{1} << 32) - 2), 'H'},
      // the same after a record at the last unit a record can have
      {"1 0 1 2147483647 1 2147483647 2\nH 0 -2147483648\nT 2147483647 0\nH\n",
       (int64_t{1} << 31) * ((int64_t{1} << 32) - 2), 'H'},
  };
  for (const Case& c : cases) {
    const race_lint::Summary s = read(c.bytes);
    ASSERT_FALSE(s.never_ends) << c.bytes;
    EXPECT_EQ(s.outcome.last_unit, c.last_unit) << c.bytes;
    EXPECT_EQ(s.outcome.winner, c.winner) << c.bytes;
    EXPECT_GT(s.outcome.units(), race_lint::kLongRaceUnits);
  }
}

}  // namespace
