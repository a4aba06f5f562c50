/*
 * Turns one Grade into a JUnit XML report, built as a pugixml tree in memory and returned as text.
 * Lost points decide what counts as a failure, not the check's `passed` flag.
 */
#include <pugixml.hpp>
#include <sstream>

#include "outputs.hpp"
#include "tools/common/text.hpp"

namespace pthread_grade {

// A test suite per Part, a test case per check; a check that lost points is a failure whose
// message is the reason and whose text is what shows it.
std::string junit_report(const Grade& grade) {
  pugi::xml_document doc;
  auto declaration = doc.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  auto suites = doc.append_child("testsuites");
  // pugixml copies the value it is given, so the temporary string need only last for this
  // statement.
  suites.append_attribute("name") = ptk_tools::xml_legal("pthread_grade " + grade.learner).c_str();
  for (const PartResult& part : grade.parts) {
    auto suite = suites.append_child("testsuite");
    suite.append_attribute("name") = part.title.c_str();
    std::size_t failures = 0;
    // Must stay the same test as the one that adds a failure element below, or the suite's count
    // would disagree with its contents.
    for (const CheckResult& c : part.checks) failures += c.centi < c.max_centi ? 1 : 0;
    suite.append_attribute("tests") = static_cast<unsigned long long>(part.checks.size());
    suite.append_attribute("failures") = static_cast<unsigned long long>(failures);
    for (const CheckResult& c : part.checks) {
      auto test = suite.append_child("testcase");
      test.append_attribute("name") = c.id.c_str();
      test.append_attribute("classname") = ("pthread_grade." + part.id).c_str();
      if (c.centi < c.max_centi) {
        auto failure = test.append_child("failure");
        // Only the reason's first line goes here; without a newline, find gives npos and substr
        // takes it all. The element's text repeats the full reason before the output.
        failure.append_attribute("message") =
            ptk_tools::xml_legal(c.reason.substr(0, c.reason.find('\n'))).c_str();
        failure.append_child(pugi::node_pcdata)
            .set_value(ptk_tools::xml_legal(c.reason + "\n" + c.output).c_str());
      }
      // Stands outside the failure branch, so a check with full points reports its notes too.
      if (!c.notes.empty()) {
        std::string notes;
        for (const std::string& n : c.notes) notes += n + "\n";
        test.append_child("system-out")
            .append_child(pugi::node_pcdata)
            .set_value(ptk_tools::xml_legal(notes).c_str());
      }
    }
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

}  // namespace pthread_grade
