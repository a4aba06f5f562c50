// Learners' submissions for pthread_grade's tests, made from the kit's own sources in a private
// directory: the exercise's layout (2_barrier/, 3_race/, common/, nlocks.cpp), with one typical
// mistake each, made by text replacements that must each match the kit's source (so a change of
// the kit's sources is noticed, not silently graded as correct).
#ifndef PTHREAD_KIT_TESTS_PTHREAD_GRADE_SUBMISSIONS_HPP
#define PTHREAD_KIT_TESTS_PTHREAD_GRADE_SUBMISSIONS_HPP

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace grade_testing {

struct Replacement {
  std::string file;  // relative to the submission
  std::string from;
  std::string to;
};

struct Mistake {
  std::string name;  // the submission's directory name
  std::vector<Replacement> replacements;
  std::vector<std::string> removed = {};  // files left out, relative to the submission
};

// The kit's sources with `mistake` made, as DIR/NAME; throws when a replacement does not match.
void make_submission(const std::string& dir, const Mistake& mistake);

// The typical mistakes, one per Part and more for the barrier, and a correct submission.
const std::vector<Mistake>& typical_mistakes();

// Correct race_sims, each making a choice the kit's does not where the exercise leaves it open:
// the Randomizer's place among the steps, and the moment the Report samples.
const std::vector<Mistake>& permitted_race_sims();

// Of a class's JSON (pthread_grade --json under --class): a learner's grade, and of a grade a
// check; they throw when there is none.
const nlohmann::json& learner(const nlohmann::json& grades, const std::string& name);
const nlohmann::json& check(const nlohmann::json& grade, const std::string& id);

}  // namespace grade_testing

#endif
