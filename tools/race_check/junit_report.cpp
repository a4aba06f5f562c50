#include "junit_report.hpp"

#include <fmt/format.h>

#include <map>
#include <pugixml.hpp>
#include <sstream>

#include "tools/common/text.hpp"

namespace race_check {
namespace {

using ptk_tools::xml_legal;

std::string seconds_text(double seconds) {
  return fmt::format("{:.3f}", seconds);
}

void fill_testcase(pugi::xml_node testcase, const ReportEntry& entry, const std::string& chart) {
  if (!entry.result) {
    testcase.append_child("skipped").append_attribute("message") =
        entry.skipped ? "filtered out" : "not run: the check stopped first";
    return;
  }
  const FileResult& r = *entry.result;
  testcase.append_attribute("time") = seconds_text(r.seconds).c_str();
  const std::string reason = xml_legal(r.reason);
  const char* kind = r.status == Status::fail || r.status == Status::flaky      ? "failure"
                     : r.status == Status::error || r.status == Status::timeout ? "error"
                                                                                : nullptr;
  if (kind != nullptr) {
    pugi::xml_node problem = testcase.append_child(kind);
    problem.append_attribute("type") = status_name(r.status);
    problem.append_attribute("message") = reason.c_str();
    problem.text() = xml_legal(!r.diff.empty()    ? r.diff
                               : !r.stack.empty() ? r.stack
                                                  : r.reason)
                         .c_str();
  }
  const std::string chart_line = chart.empty() ? "" : "chart: " + chart + "\n";
  // A pass's warning (race_check --findings warn): first, where readers look.
  const std::string warning_line = is_warning(r) ? r.reason + "\n" : "";
  testcase.append_child("system-out").text() =
      xml_legal(warning_line + chart_line + r.output).c_str();
  std::string error = r.error_output;
  if (r.failing_run && !r.failing_error_output.empty()) {
    error += fmt::format("{}[run {}, the first that failed]\n", error.empty() ? "" : "\n",
                         *r.failing_run) +
             r.failing_error_output;
  }
  if (!error.empty()) {
    testcase.append_child("system-err").text() = xml_legal(error).c_str();
  }
}

}  // namespace

std::string junit_xml(const SuiteReport& report, const std::vector<std::string>* chart_paths) {
  const Counts c = count(report);
  pugi::xml_document document;
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "UTF-8";
  pugi::xml_node suites = document.append_child("testsuites");
  pugi::xml_node suite = suites.append_child("testsuite");
  for (pugi::xml_node node : {suites, suite}) {
    node.append_attribute("name") = "race_check";
    node.append_attribute("tests") = static_cast<unsigned long long>(report.entries.size());
    node.append_attribute("failures") =
        static_cast<unsigned long long>(c.of(Status::fail) + c.of(Status::flaky));
    node.append_attribute("errors") =
        static_cast<unsigned long long>(c.of(Status::error) + c.of(Status::timeout));
    node.append_attribute("skipped") = static_cast<unsigned long long>(c.skipped + c.not_run);
    node.append_attribute("time") = seconds_text(report.seconds).c_str();
  }
  pugi::xml_node properties = suite.append_child("properties");
  const auto property = [&](const char* name, const std::string& value) {
    pugi::xml_node p = properties.append_child("property");
    p.append_attribute("name") = name;
    p.append_attribute("value") = xml_legal(value).c_str();
  };
  property("race_sim", report.race_sim);
  std::string command;
  for (const std::string& word : report.command_line)
    command += (command.empty() ? "" : " ") + word;
  property("command_line", command);
  std::map<std::string, int> seen;
  for (std::size_t index = 0; index < report.entries.size(); ++index) {
    const ReportEntry& entry = report.entries[index];
    pugi::xml_node testcase = suite.append_child("testcase");
    const std::string classname = xml_legal("races." + entry.group);
    std::string name = xml_legal(entry.name);
    const int uses = ++seen[classname + '\0' + name];
    if (uses > 1) name += fmt::format(" ({})", uses);
    testcase.append_attribute("classname") = classname.c_str();
    testcase.append_attribute("name") = name.c_str();
    testcase.append_attribute("file") = xml_legal(entry.path).c_str();
    fill_testcase(testcase, entry,
                  chart_paths != nullptr ? xml_legal((*chart_paths)[index]) : std::string());
  }
  std::ostringstream out;
  document.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace race_check
