// The rubric: the default one written and read back is the default; a file sets what it names
// and keeps the rest; and every refusal names its line.
#include "tools/pthread_grade/rubric.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using pthread_grade::default_rubric_text;
using pthread_grade::kCatalog;
using pthread_grade::parse_rubric;
using pthread_grade::Rubric;

TEST(Rubric, TheDefaultWrittenAndReadBackIsTheDefault) {
  std::string error;
  const auto parsed = parse_rubric(default_rubric_text(), "default", "/base", error);
  ASSERT_TRUE(parsed) << error;
  const Rubric defaults;
  EXPECT_EQ(parsed->seed, defaults.seed);
  EXPECT_EQ(parsed->explore, defaults.explore);
  EXPECT_EQ(parsed->plain_runs, defaults.plain_runs);
  EXPECT_EQ(parsed->pause_seconds, defaults.pause_seconds);
  EXPECT_EQ(parsed->speed_factor, defaults.speed_factor);
  EXPECT_TRUE(parsed->suites.empty());
  double total = 0;
  for (std::size_t i = 0; i < kCatalog.size(); ++i) {
    EXPECT_EQ(parsed->checks[i].points, kCatalog[i].points) << kCatalog[i].id;
    EXPECT_EQ(parsed->checks[i].visibility, "visible");
    total += parsed->checks[i].points;
  }
  EXPECT_EQ(total, 100);
}

TEST(Rubric, AFileSetsWhatItNamesAndKeepsTheRest) {
  std::string error;
  const auto parsed = parse_rubric(R"({
    "seed": 7, "explore": 5, "suites": ["races"],
    "parts": {"barrier": {"spurious": {"points": 12.5, "visibility": "hidden"}}}
  })",
                                   "r.json", SOURCE_DIR, error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_EQ(parsed->seed, 7u);
  EXPECT_EQ(parsed->explore, 5u);
  ASSERT_EQ(parsed->suites.size(), 1u);
  EXPECT_EQ(parsed->suites[0], std::string(SOURCE_DIR) + "/races");
  EXPECT_EQ(parsed->rule("barrier", "spurious").points, 12.5);
  EXPECT_EQ(parsed->rule("barrier", "spurious").visibility, "hidden");
  EXPECT_EQ(parsed->rule("barrier", "counts").points, 8);
  EXPECT_EQ(parsed->rule("race", "suite").points, 25);
}

struct Refusal {
  const char* name;
  const char* text;
  const char* error;
};

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, WithItsLine) {
  std::string error;
  EXPECT_FALSE(parse_rubric(GetParam().text, "r.json", "/", error));
  EXPECT_EQ(error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rubric, Refused,
    ::testing::Values(
        Refusal{"UnknownKey", "{\n  \"seed\": 1,\n  \"sede\": 2\n}",
                "r.json:3: sede: unknown key \"sede\" (the keys are seed, explore, plain_runs, "
                "compile_seconds, run_seconds, pause_seconds, speed_factor, kit_suite, "
                "race_compare, suites, "
                "parts)"},
        Refusal{"RaceCompareNotAMode", "{\n\"race_compare\": \"sorted\"}",
                "r.json:2: race_compare: must be \"permitted\" (any output a correct race_sim "
                "may print) or \"exact\" (the bytes of the kit's race_sim)"},
        Refusal{"UnknownPart", "{\"parts\": {\n\"barier\": {}}}",
                "r.json:2: parts/barier: unknown Part \"barier\" (the Parts are barrier, wrappers, "
                "tree_sum, ping_pong, counters, race)"},
        Refusal{"UnknownCheck", "{\"parts\": {\"barrier\": {\n\n \"spurios\": {\"points\": 1}}}}",
                "r.json:3: parts/barrier/spurios: unknown check \"spurios\" of barrier (its checks "
                "are counts, interleavings, spurious, own, blocks)"},
        Refusal{"PointsNotANumber",
                "{\"parts\": {\"race\": {\"suite\": {\n  \"points\": \"ten\"}}}}",
                "r.json:2: parts/race/suite/points: must be a number"},
        Refusal{"NegativePoints", "{\"parts\": {\"race\": {\"suite\": {\"points\": -1}}}}",
                "r.json:1: parts/race/suite/points: must be from 0 to 1000000"},
        Refusal{"UnknownVisibility",
                "{\"parts\": {\"race\": {\"suite\": {\n\"visibility\": \"secret\"}}}}",
                "r.json:2: parts/race/suite/visibility: must be \"visible\", \"after_due_date\" "
                "or \"hidden\""},
        Refusal{"UnknownKeyOfACheck", "{\"parts\": {\"race\": {\"suite\": {\"weight\": 2}}}}",
                "r.json:1: parts/race/suite/weight: unknown key \"weight\" (a check has points "
                "and visibility)"},
        Refusal{"SeedNotWhole", "{\n\"seed\": 1.5}",
                "r.json:2: seed: must be a whole number from 0 to 4000000000"},
        Refusal{"NotJson", "{\n\"seed\": 1,\n}",
                "r.json:3: not JSON: [json.exception.parse_error.101] parse error at line 3, "
                "column 1: syntax error while parsing object key - unexpected '}'; expected "
                "string literal"},
        Refusal{"NotAnObject", "[1, 2]", "r.json:1: a rubric is a JSON object"},
        // Every learner would lose the suite's points for the rubric's mistake.
        Refusal{"ASuiteThatIsNotThere", "{\n\"suites\": [\"/nowhere/races\"]}",
                "r.json:2: suites: /nowhere/races: No such file or directory"},
        Refusal{"ASuiteWithoutRaceFiles", "{\n\n\"suites\": [\"/proc/self/fdinfo\"]}",
                "r.json:3: suites: /proc/self/fdinfo: holds no race files"},
        // nlohmann's parser would keep the second silently.
        Refusal{"AKeyTwice", "{\"seed\": 1,\n \"seed\": 2}", "r.json:2: \"seed\" is given twice"},
        Refusal{"ACheckTwice",
                "{\"parts\": {\"race\": {\"suite\": {\"points\": 1},\n\"suite\": {}}}}",
                "r.json:2: \"parts/race/suite\" is given twice"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
