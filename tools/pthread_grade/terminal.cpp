/*
 * Lays out one learner's grade as text for a terminal: a row for each part, the total, then what
 * did not fit in the rows. A part's row carries its first check below full points, followed by the
 * head of that check's diff. Later such checks, and the notes of every check, gather in a second
 * string that is appended after the total. The learner's name, the error, reasons, notes and diff
 * lines pass through terminal_visible first.
 */
#include <fmt/format.h>

#include "outputs.hpp"
#include "tools/common/text.hpp"

namespace pthread_grade {

namespace {

constexpr int kDiffLinesShown = 8;

std::string first_line(const std::string& text) {
  return ptk_tools::terminal_visible(text.substr(0, text.find('\n')));
}

// The first lines of a check's diff (from its "--- " line), indented under its row; "" when its
// output holds no diff.
std::string diff_head(const std::string& output) {
  // The search includes the newline, so "--- " counts at the start of a line alone. Such a match
  // begins one byte early, hence the + 1 below.
  const std::size_t start = output.rfind("--- ", 0) == 0 ? 0 : output.find("\n--- ");
  if (start == std::string::npos) return "";
  std::string head;
  std::size_t at = start == 0 ? 0 : start + 1;
  for (int lines = 0; lines < kDiffLinesShown && at < output.size(); ++lines) {
    const std::size_t end = std::min(output.find('\n', at), output.size());
    head += "      " + ptk_tools::terminal_visible(output.substr(at, end - at)) + "\n";
    at = end + 1;
  }
  return head;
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
      // A check worth 0 points cannot be below its maximum, so losing it does not turn the row
      // red.
      if (c.centi < c.max_centi && first == nullptr) {
        first = &c;
      } else if (c.centi < c.max_centi) {
        more += "  " + c.id + ": " + first_line(c.reason) + "\n";
      }
      for (const std::string& note : c.notes)
        more += "  note: " + c.id + ": " + first_line(note) + "\n";
    }
    const std::string score = points_text(part.centi()) + "/" + points_text(part.max_centi());
    // The colour codes stand outside the padded fields, so the widths 18 and 9 line up with the
    // Total row.
    out += fmt::format("  {}{:<18}{:>9}{}", first ? red : green, part.title, score, plain);
    if (first) out += "  " + first->id + ": " + first_line(first->reason);
    out += "\n";
    if (first) out += diff_head(first->output);
  }
  out += fmt::format("  {:<18}{:>9}\n", "Total",
                     points_text(grade.centi()) + "/" + points_text(grade.max_centi()));
  return out + more;
}

}  // namespace pthread_grade
