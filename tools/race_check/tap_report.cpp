#include "tap_report.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "tools/common/race_output_parser.hpp"
#include "tools/common/text.hpp"

namespace race_check {

std::string tap_plan(std::size_t tests, int version) {
  return fmt::format("TAP version {}\n1..{}\n", version, tests);
}

std::string tap_line(std::size_t number, const ReportEntry& entry) {
  const std::string description = ptk_tools::tap_description(entry.path);
  if (!entry.result) {
    return fmt::format("ok {} - {} # SKIP {}\n", number, description,
                       entry.skipped ? "filtered out" : "not run");
  }
  const FileResult& r = *entry.result;
  if (r.status == Status::pass) {
    // A pass's warning (race_check --findings warn): a diagnostic line under it.
    const std::string note =
        is_warning(r) ? "# " + ptk_tools::terminal_visible(r.reason) + "\n" : "";
    return fmt::format("ok {} - {}\n{}", number, description, note);
  }
  // The YAML block's strings are JSON strings, which YAML reads as double-quoted scalars.
  std::string line = fmt::format("not ok {} - {}\n  ---\n  status: {}\n  reason: {}\n", number,
                                 description, status_name(r.status),
                                 nlohmann::json(ptk_tools::terminal_visible(r.reason)).dump());
  for (const auto& [name, text] : {std::pair{"diff", &r.diff}, std::pair{"stack", &r.stack}}) {
    if (text->empty()) continue;
    line += fmt::format("  {}: |\n", name);
    race_output::for_each_line(*text, [&](std::string_view text_line) {
      line += "    " + ptk_tools::terminal_visible(text_line, true) + "\n";
    });
  }
  return line + "  ...\n";
}

std::string tap_bail_out(const std::string& reason) {
  return "Bail out! " + ptk_tools::terminal_visible(reason) + "\n";
}

}  // namespace race_check
