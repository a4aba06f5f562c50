#include <nlohmann/json.hpp>

#include "outputs.hpp"
#include "tools/common/text.hpp"

namespace pthread_grade {

// One test per check; its output holds the reason, then what shows it (the diff, the failing
// schedule and its replay command), then the notes.
std::string gradescope_results(const Grade& grade) {
  nlohmann::json tests = nlohmann::json::array();
  for (const PartResult& part : grade.parts) {
    for (const CheckResult& c : part.checks) {
      std::string output = c.reason.empty() ? "" : c.reason + "\n";
      if (!c.output.empty()) output += (output.empty() ? "" : "\n") + c.output;
      for (const std::string& note : c.notes) output += "note: " + note + "\n";
      for (const std::string& page : c.pages) output += "page: " + page + "\n";
      tests.push_back({{"name", part.title + ": " + c.id + " (" + c.what + ")"},
                       {"score", c.centi / 100.0},
                       {"max_score", c.max_centi / 100.0},
                       {"visibility", c.visibility},
                       {"output", ptk_tools::printable_utf8(output)}});
    }
  }
  nlohmann::json results = {{"score", grade.centi() / 100.0}, {"tests", tests}};
  if (!grade.error.empty()) {
    results["output"] = ptk_tools::printable_utf8("the submission cannot be read: " + grade.error);
  }
  return results.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace pthread_grade
