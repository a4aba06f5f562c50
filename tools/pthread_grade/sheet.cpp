/*
 * Turns grades into text: one grade as JSON, or a class as a CSV table or as JSON. The table takes
 * its columns from kCatalog, so each row has the same shape whatever results a learner has.
 * parse_class_json reads back what class_json wrote, and needs the same tool name and schema
 * number.
 */
#include <nlohmann/json.hpp>

#include "outputs.hpp"
#include "rubric.hpp"

namespace pthread_grade {

using nlohmann::json;

namespace {

constexpr int kClassSchema = 1;

std::string csv_cell(const std::string& text) {
  std::string cell = text;
  // A spreadsheet reads a cell that starts so as a formula: a learner's name must stay a name.
  if (!cell.empty() && (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@'))
    cell = "'" + cell;
  // The apostrophe went on before quoting, so it lands inside the quotes: =A,B becomes "'=A,B".
  if (cell.find_first_of(",\"\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

// Bytes that are not valid UTF-8 are replaced; with its default handler dump() would throw on
// them.
std::string dumped(const json& j) {
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::string grade_json(const Grade& grade) {
  return dumped(json(grade));
}

std::string class_sheet(const std::vector<Grade>& grades) {
  std::string out = "learner";
  for (const CatalogCheck& c : kCatalog) out += std::string(",") + c.part + "." + c.id;
  out += ",total\n";
  for (const Grade& g : grades) {
    out += csv_cell(g.learner);
    for (const CatalogCheck& c : kCatalog) {
      const std::string id = std::string(c.part) + "." + c.id;
      std::string cell;
      // Results are matched by the full PART.ID; without a match the cell stays empty, which keeps
      // the later columns in place.
      for (const PartResult& p : g.parts)
        for (const CheckResult& r : p.checks)
          if (r.id == id) cell = points_text(r.centi);
      out += "," + cell;
    }
    out += "," + points_text(g.centi()) + "\n";
  }
  return out;
}

std::string class_json(const std::vector<Grade>& grades) {
  return dumped(json{{"schema", kClassSchema}, {"tool", "pthread_grade"}, {"learners", grades}});
}

std::optional<std::vector<Grade>> parse_class_json(const std::string& text, std::string& error) {
  const json j = json::parse(text, nullptr, false);
  // The object test must come before value(), which throws on other JSON types.
  if (j.is_discarded() || !j.is_object()) {
    error = "not JSON";
    return std::nullopt;
  }
  if (j.value("tool", "") != "pthread_grade" || j.value("schema", 0) != kClassSchema) {
    error = "not a class result of pthread_grade (schema 1)";
    return std::nullopt;
  }
  // One malformed grade rejects the whole class.
  try {
    return j.at("learners").get<std::vector<Grade>>();
  } catch (const json::exception& e) {
    error = std::string("a learner's grade is not whole: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace pthread_grade
