#include <nlohmann/json.hpp>

#include "outputs.hpp"
#include "rubric.hpp"

namespace pthread_grade {

using nlohmann::json;

namespace {

constexpr int kClassSchema = 2;
// A check is worth at most 1e6 points (rubric.hpp), in hundredths.
constexpr long long kMaxCheckCenti = 100000000;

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

// What a row's points cannot show: each check lost that is worth no points (race.edges by
// default), with the first line of its reason. Only what repeats goes in, so that the sheet is
// the same bytes every time: a plain or chaos run's note is on the pages and in the JSON.
std::string sheet_notes(const Grade& g) {
  // Every check of a submission that cannot be read gives that one reason.
  if (!g.error.empty()) return "the submission cannot be read: " + g.error;
  std::string notes;
  for (const PartResult& p : g.parts) {
    for (const CheckResult& r : p.checks) {
      if (r.passed || r.max_centi != 0) continue;
      if (!notes.empty()) notes += "; ";
      notes += r.id + ": " + r.reason.substr(0, r.reason.find('\n'));
    }
  }
  return notes;
}

}  // namespace

std::string grade_json(const Grade& grade) {
  return dumped(json(grade));
}

std::string class_sheet(const std::vector<Grade>& grades) {
  std::string out = "learner";
  for (const CatalogCheck& c : kCatalog) out += std::string(",") + c.part + "." + c.id;
  out += ",total,notes\n";
  for (const Grade& g : grades) {
    out += csv_cell(g.learner);
    for (const CatalogCheck& c : kCatalog) {
      const std::string id = std::string(c.part) + "." + c.id;
      std::string cell;
      for (const PartResult& p : g.parts)
        for (const CheckResult& r : p.checks)
          if (r.id == id) cell = points_text(r.centi);
      out += "," + cell;
    }
    out += "," + points_text(g.centi()) + "," + csv_cell(sheet_notes(g)) + "\n";
  }
  return out;
}

std::string class_json(const std::vector<Grade>& grades, const std::string& rubric_digest) {
  return dumped(json{{"schema", kClassSchema},
                     {"tool", "pthread_grade"},
                     {"rubric", rubric_digest},
                     {"learners", grades}});
}

namespace {

// Why `grade` is not one a grading gives, or "".
std::string impossible(const Grade& grade) {
  std::size_t next = 0;  // the catalog's checks, in order
  for (const PartResult& part : grade.parts) {
    for (const CheckResult& c : part.checks) {
      if (next >= kCatalog.size() || part.id != kCatalog[next].part ||
          c.id != std::string(kCatalog[next].part) + "." + kCatalog[next].id) {
        return "a check that is not the catalog's next (" + c.id + ")";
      }
      ++next;
      if (c.max_centi < 0 || c.max_centi > kMaxCheckCenti || c.centi < 0 || c.centi > c.max_centi)
        return c.id + " has points out of its range";
      if (c.passed && c.centi != c.max_centi) return c.id + " passed without its points";
    }
  }
  if (next != kCatalog.size()) return "checks of the catalog are missing";
  return "";
}

}  // namespace

std::optional<ClassResult> parse_class_json(const std::string& text, std::string& error) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not JSON";
    return std::nullopt;
  }
  if (j.value("tool", "") != "pthread_grade" || j.value("schema", 0) != kClassSchema ||
      !j.contains("rubric") || !j.at("rubric").is_string()) {
    error = "not a class result of pthread_grade (schema 2)";
    return std::nullopt;
  }
  ClassResult result;
  try {
    result.rubric_digest = j.at("rubric").get<std::string>();
    result.grades = j.at("learners").get<std::vector<Grade>>();
  } catch (const json::exception& e) {
    error = std::string("a learner's grade is not whole: ") + e.what();
    return std::nullopt;
  }
  for (const Grade& g : result.grades) {
    const std::string why = impossible(g);
    if (!why.empty()) {
      error = "the grade of " + g.learner + " is not one pthread_grade gives: " + why;
      return std::nullopt;
    }
  }
  return result;
}

}  // namespace pthread_grade
