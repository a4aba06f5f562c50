// What pthread_grade writes, one unit per format (ripgrep's way): for a learner, the terminal
// table (terminal.cpp), Gradescope's results.json (gradescope.cpp), JUnit XML (junit.cpp), the
// JSON grade (sheet.cpp) and an HTML page (pages.cpp); for a class, the CSV score sheet and the
// class's JSON (sheet.cpp), and the class page with every learner's page (pages.cpp).
//
// Every text a learner's program or file name put there is escaped for its format, so any bytes
// leave every report valid. Nothing here reads a clock or a path of the work directory: the
// same grades give the same bytes.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_OUTPUTS_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_OUTPUTS_HPP

#include <optional>
#include <string>
#include <vector>

#include "grade.hpp"

namespace pthread_grade {

// Each Part's score out of its maximum and its first lost check with the reason's first line;
// then the total; then every other lost check and every note, indented. Colour when `color`.
std::string terminal_table(const Grade& grade, bool color);

std::string gradescope_results(const Grade& grade);
std::string junit_report(const Grade& grade);
std::string grade_json(const Grade& grade);
std::string learner_page(const Grade& grade, const std::string& class_page_link);

// The class, sorted by learner: a header row ("learner", every check's id, "total"), then a row
// per learner, lines ending in "\n". RFC 4180 quoting; a cell that a spreadsheet would read as a
// formula gets a leading apostrophe.
std::string class_sheet(const std::vector<Grade>& grades);
// The class's JSON carries the digest of the rubric it was graded with (rubric_digest).
std::string class_json(const std::vector<Grade>& grades, const std::string& rubric_digest);
struct ClassResult {
  std::string rubric_digest;
  std::vector<Grade> grades;
};
// Reads class_json's text back; nullopt with `error` when it is not one, or when a grade is not
// one a grading could give: a check not of the catalog, or out of its order, or points below 0
// or above the check's maximum, a maximum above any rubric's, or a total that is not the sum.
std::optional<ClassResult> parse_class_json(const std::string& text, std::string& error);
// `pages[i]`: the link of grades[i]'s own page, relative to the class page.
std::string class_page(const std::vector<Grade>& grades, const std::vector<std::string>& pages);
// A file name for a learner's page: the name's plain characters, after its place in the class.
std::string learner_page_name(std::size_t index, const std::string& learner);

}  // namespace pthread_grade

#endif
