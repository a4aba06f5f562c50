#include "gradescope_report.hpp"

#include <nlohmann/json.hpp>

#include "tools/common/text.hpp"

namespace race_check {

std::string gradescope_json(const SuiteReport& report, double points) {
  using nlohmann::json;
  json tests = json::array();
  double score = 0;
  for (const ReportEntry& entry : report.entries) {
    if (!entry.result) continue;
    const FileResult& r = *entry.result;
    const bool passed = r.status == Status::pass;
    std::string output =
        std::string(status_name(r.status)) + (r.reason.empty() ? "" : ": " + r.reason);
    if (!r.diff.empty()) output += "\n" + r.diff;
    if (!r.stack.empty()) output += "\n" + r.stack;
    if (passed) score += points;
    tests.push_back({{"name", ptk_tools::printable_utf8(entry.path)},
                     {"score", passed ? points : 0.0},
                     {"max_score", points},
                     {"status", passed ? "passed" : "failed"},
                     {"output", ptk_tools::printable_utf8(output)},
                     {"output_format", "text"}});
  }
  const json result = {{"score", score}, {"execution_time", report.seconds}, {"tests", tests}};
  return result.dump(2) + "\n";
}

}  // namespace race_check
