/*
 * Lays out one grade for a terminal: a line per part, the total, then the remaining losses and the
 * notes. Reasons and notes are cut to their first line and, like the learner's name, go through
 * terminal_visible before they are printed.
 */
#include <fmt/format.h>

#include "outputs.hpp"
#include "tools/common/text.hpp"

namespace pthread_grade {

namespace {

std::string first_line(const std::string& text) {
  return ptk_tools::terminal_visible(text.substr(0, text.find('\n')));
}

}  // namespace

std::string terminal_table(const Grade& grade, bool color) {
  const char* red = color ? "\033[31m" : "";
  const char* green = color ? "\033[32m" : "";
  const char* plain = color ? "\033[0m" : "";
  std::string out = ptk_tools::terminal_visible(grade.learner) + "\n";
  if (!grade.error.empty()) {
    out += "  the submission cannot be read: " + ptk_tools::terminal_visible(grade.error) + "\n";
  }
  std::string more;
  for (const PartResult& part : grade.parts) {
    const CheckResult* first = nullptr;
    for (const CheckResult& c : part.checks) {
      // The first check that lost points goes on its part's own line; later ones wait in more,
      // which follows the total.
      if (c.centi < c.max_centi && first == nullptr) {
        first = &c;
      } else if (c.centi < c.max_centi) {
        more += "  " + c.id + ": " + first_line(c.reason) + "\n";
      }
      for (const std::string& note : c.notes)
        more += "  note: " + c.id + ": " + first_line(note) + "\n";
    }
    const std::string score = points_text(part.centi()) + "/" + points_text(part.max_centi());
    // The colour codes stand outside the padded fields, because the widths would count their
    // characters and shift the columns.
    out += fmt::format("  {}{:<18}{:>9}{}", first ? red : green, part.title, score, plain);
    if (first) out += "  " + first->id + ": " + first_line(first->reason);
    out += "\n";
  }
  out += fmt::format("  {:<18}{:>9}\n", "Total",
                     points_text(grade.centi()) + "/" + points_text(grade.max_centi()));
  return out + more;
}

}  // namespace pthread_grade
