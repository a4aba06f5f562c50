// One learner's grade: every check of every Part with its points, its reason and what shows it,
// and the whole class's grades. The JSON form (to_json/from_json, nlohmann's convention) is
// what --json writes and --merge reads back, so a grade written and read back is the same.
//
// Points are kept in hundredths (`centi`), whole numbers, so that a partial check's share, the
// sums and the sheets are exact and the same on every machine: 7 points over 24 cases, 23
// passed, is 671 hundredths (rounded down), never a float that prints differently elsewhere.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_GRADE_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_GRADE_HPP

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pthread_grade {

struct CheckResult {
  std::string id;       // "barrier.spurious"
  std::string what;     // what passing it means
  long long centi = 0;  // points earned, in hundredths
  long long max_centi = 0;
  std::string visibility;  // Gradescope's
  bool passed = false;
  std::string reason;  // why points were lost; "" when none were
  std::string output;  // what shows it: a diff, the failing schedule, the replay command
  std::vector<std::string> notes;  // what was seen that does not score (plain runs)
  // Pages that show a failure (the race report, the failing schedule's swimlane), absolute
  // paths in the kept work directory; none unless it is kept.
  std::vector<std::string> pages;
};

struct PartResult {
  std::string id;
  std::string title;
  std::vector<CheckResult> checks;
  long long centi() const;
  long long max_centi() const;
};

struct Grade {
  std::string learner;  // the submission's directory name
  std::string error;    // why it could not be graded at all ("" when it was)
  std::vector<PartResult> parts;
  long long centi() const;
  long long max_centi() const;
};

// "12.5", "7", "6.71": hundredths as the sheets show them.
std::string points_text(long long centi);

// The share of `max_centi` that `passed` of `cases` earn, rounded down.
long long share(long long max_centi, std::size_t passed, std::size_t cases);

void to_json(nlohmann::json& j, const CheckResult& c);
void from_json(const nlohmann::json& j, CheckResult& c);
void to_json(nlohmann::json& j, const PartResult& p);
void from_json(const nlohmann::json& j, PartResult& p);
void to_json(nlohmann::json& j, const Grade& g);
void from_json(const nlohmann::json& j, Grade& g);

}  // namespace pthread_grade

#endif
