/*
 * Adds up a grade's points and converts the grade to and from JSON. Totals are not stored: a Grade
 * sums its parts and a PartResult its checks on each call, so a changed check shows at once. The
 * JSON conversions nest the same way, nlohmann's library picking the overload for each vector's
 * element type.
 */
#include "grade.hpp"

#include <fmt/format.h>

namespace pthread_grade {

long long PartResult::centi() const {
  long long sum = 0;
  for (const CheckResult& c : checks) sum += c.centi;
  return sum;
}

long long PartResult::max_centi() const {
  long long sum = 0;
  for (const CheckResult& c : checks) sum += c.max_centi;
  return sum;
}

long long Grade::centi() const {
  long long sum = 0;
  for (const PartResult& p : parts) sum += p.centi();
  return sum;
}

long long Grade::max_centi() const {
  long long sum = 0;
  for (const PartResult& p : parts) sum += p.max_centi();
  return sum;
}

std::string points_text(long long centi) {
  const bool negative = centi < 0;
  // Negates in unsigned arithmetic, because -centi would overflow for the smallest long long.
  const unsigned long long magnitude = negative ? 0ull - static_cast<unsigned long long>(centi)
                                                : static_cast<unsigned long long>(centi);
  // Starts from two decimals, so the dot stops the stripping of zeros: 1250 goes from 12.50 to
  // 12.5, and 1000 from 10.00 through "10." to 10.
  std::string text =
      fmt::format("{}{}.{:02}", negative ? "-" : "", magnitude / 100, magnitude % 100);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

long long share(long long max_centi, std::size_t passed, std::size_t cases) {
  // No cases earn nothing, which also keeps the division below from dividing by zero.
  if (cases == 0) return 0;
  // Multiplies first so that rounding happens once: 500 hundredths with 2 of 3 cases passed give
  // 1000 / 3 = 333.
  return max_centi * static_cast<long long>(passed) / static_cast<long long>(cases);
}

void to_json(nlohmann::json& j, const CheckResult& c) {
  j = {{"id", c.id},
       {"what", c.what},
       {"points", c.centi / 100.0},
       {"centi", c.centi},
       {"max_centi", c.max_centi},
       {"max_points", c.max_centi / 100.0},
       {"visibility", c.visibility},
       {"passed", c.passed},
       {"reason", c.reason},
       {"output", c.output},
       {"notes", c.notes},
       {"pages", c.pages}};
}

// Reads the whole hundredths and ignores the decimal points; at() throws when a key is missing.
void from_json(const nlohmann::json& j, CheckResult& c) {
  j.at("id").get_to(c.id);
  j.at("what").get_to(c.what);
  j.at("centi").get_to(c.centi);
  j.at("max_centi").get_to(c.max_centi);
  j.at("visibility").get_to(c.visibility);
  j.at("passed").get_to(c.passed);
  j.at("reason").get_to(c.reason);
  j.at("output").get_to(c.output);
  j.at("notes").get_to(c.notes);
  j.at("pages").get_to(c.pages);
}

void to_json(nlohmann::json& j, const PartResult& p) {
  j = {{"id", p.id},
       {"title", p.title},
       {"points", p.centi() / 100.0},
       {"max_points", p.max_centi() / 100.0},
       {"checks", p.checks}};
}

void from_json(const nlohmann::json& j, PartResult& p) {
  j.at("id").get_to(p.id);
  j.at("title").get_to(p.title);
  j.at("checks").get_to(p.checks);
}

void to_json(nlohmann::json& j, const Grade& g) {
  j = {{"learner", g.learner},
       {"error", g.error},
       {"points", g.centi() / 100.0},
       {"max_points", g.max_centi() / 100.0},
       {"parts", g.parts}};
}

void from_json(const nlohmann::json& j, Grade& g) {
  j.at("learner").get_to(g.learner);
  j.at("error").get_to(g.error);
  j.at("parts").get_to(g.parts);
}

}  // namespace pthread_grade
