#include "rubric.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "tools/common/race_files.hpp"

namespace pthread_grade {

using nlohmann::json;

namespace {

// An input iterator over the text that tells how far the parser has read, so that a key's line
// is known when the parser hands the key over.
struct Cursor {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  const char* base = nullptr;
  std::size_t* read = nullptr;
  reference operator*() const {
    *read = static_cast<std::size_t>(at - base);
    return *at;
  }
  Cursor& operator++() {
    ++at;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++at;
    return before;
  }
  bool operator==(const Cursor& other) const { return at == other.at; }
  bool operator!=(const Cursor& other) const { return at != other.at; }
};

// Builds the document as nlohmann's own parser does, and keeps each key's line by its path
// ("parts/barrier/counts/points").
class LineKeeper : public nlohmann::json_sax<json> {
 public:
  LineKeeper(json& root, const std::string& text, const std::size_t& read)
      : dom_(root, false), text_(text), read_(read) {}
  bool null() override { return value_done(dom_.null()); }
  bool boolean(bool v) override { return value_done(dom_.boolean(v)); }
  bool number_integer(number_integer_t v) override { return value_done(dom_.number_integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value_done(dom_.number_unsigned(v)); }
  bool number_float(number_float_t v, const string_t& s) override {
    return value_done(dom_.number_float(v, s));
  }
  bool string(string_t& v) override { return value_done(dom_.string(v)); }
  bool binary(binary_t& v) override { return value_done(dom_.binary(v)); }
  bool start_object(std::size_t n) override {
    open_.push_back(false);
    keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) override {
    const std::string path = prefix() + k;
    lines[path] = line_now();
    if (!keys_.back().insert(k).second) {
      // nlohmann would keep the last silently: a rubric that says a thing twice is refused.
      error_line = lines[path];
      error = "\"" + path + "\" is given twice";
      duplicate = true;
      return false;
    }
    key_.push_back(k);
    return dom_.key(k);
  }
  bool end_object() override {
    open_.pop_back();
    keys_.pop_back();
    return value_done(dom_.end_object());
  }
  bool start_array(std::size_t n) override {
    open_.push_back(true);
    keys_.emplace_back();
    return dom_.start_array(n);
  }
  bool end_array() override {
    open_.pop_back();
    keys_.pop_back();
    return value_done(dom_.end_array());
  }
  bool parse_error(std::size_t position, const std::string& token,
                   const nlohmann::detail::exception& ex) override {
    error_line = line_at(position == 0 ? 0 : position - 1);
    error = ex.what();
    (void)token;
    return false;
  }

  std::map<std::string, int> lines;
  int error_line = 0;
  std::string error;
  bool duplicate = false;

 private:
  // A value ends its key's entry (an array's elements share their array's key).
  bool value_done(bool ok) {
    if (!open_.empty() && !open_.back() && !key_.empty()) key_.pop_back();
    return ok;
  }
  std::string prefix() const {
    std::string path;
    for (const std::string& k : key_) path += k + "/";
    return path;
  }
  // The parser reads forward: each line is counted once, from where the last count stopped, so
  // that parsing stays linear in the text's size.
  int line_at(std::size_t offset) {
    const std::size_t end = std::min(offset, text_.size());
    if (end < counted_) {
      counted_ = 0;
      line_ = 1;
    }
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<long>(counted_),
                                         text_.begin() + static_cast<long>(end), '\n'));
    counted_ = end;
    return line_;
  }
  int line_now() { return line_at(read_); }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  const std::string& text_;
  const std::size_t& read_;
  std::vector<bool> open_;                   // per open container: an array?
  std::vector<std::set<std::string>> keys_;  // per open container: its keys so far
  std::vector<std::string> key_;
  std::size_t counted_ = 0;  // newlines are counted up to here
  int line_ = 1;             // the line there
};

struct Refusal {
  std::string path;  // the key it is about
  std::string why;
};

const char* const kSettings[] = {"seed",         "explore",       "plain_runs",   "compile_seconds",
                                 "run_seconds",  "pause_seconds", "speed_factor", "kit_suite",
                                 "race_compare", "suites",        "parts"};

std::optional<std::size_t> catalog_index(const std::string& part, const std::string& check) {
  for (std::size_t i = 0; i < kCatalog.size(); ++i) {
    if (part == kCatalog[i].part && check == kCatalog[i].id) return i;
  }
  return std::nullopt;
}

bool known_part(const std::string& part) {
  return std::any_of(kParts.begin(), kParts.end(),
                     [&](const CatalogPart& p) { return part == p.id; });
}

std::string joined_keys(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& k : keys) text += (text.empty() ? "" : ", ") + k;
  return text;
}

std::optional<Refusal> read_number(const json& value, const std::string& path, double low,
                                   double high, double& out) {
  if (!value.is_number()) return Refusal{path, "must be a number"};
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < low || v > high) {
    return Refusal{path,
                   "must be from " + fmt::format("{}", low) + " to " + fmt::format("{}", high)};
  }
  out = v;
  return std::nullopt;
}

std::optional<Refusal> read_whole(const json& value, const std::string& path, unsigned low,
                                  unsigned high, unsigned& out) {
  if (!value.is_number_integer() || value.get<long long>() < low || value.get<long long>() > high) {
    return Refusal{
        path, "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high)};
  }
  out = static_cast<unsigned>(value.get<long long>());
  return std::nullopt;
}

std::optional<Refusal> read_check(const json& value, const std::string& path, CheckRule& rule) {
  if (!value.is_object()) return Refusal{path, "must be an object of points and visibility"};
  for (const auto& [key, item] : value.items()) {
    const std::string at = path + "/" + key;
    if (key == "points") {
      if (auto r = read_number(item, at, 0, 1e6, rule.points)) return r;
    } else if (key == "visibility") {
      const bool known =
          item.is_string() && std::find(kVisibilities.begin(), kVisibilities.end(),
                                        item.get<std::string>()) != kVisibilities.end();
      if (!known) return Refusal{at, "must be \"visible\", \"after_due_date\" or \"hidden\""};
      rule.visibility = item.get<std::string>();
    } else {
      return Refusal{at, "unknown key \"" + key + "\" (a check has points and visibility)"};
    }
  }
  return std::nullopt;
}

std::optional<Refusal> read_parts(const json& parts, Rubric& rubric) {
  if (!parts.is_object()) return Refusal{"parts", "must be an object of Parts"};
  for (const auto& [part, checks] : parts.items()) {
    const std::string path = "parts/" + part;
    if (!known_part(part)) {
      std::vector<std::string> names;
      for (const CatalogPart& p : kParts) names.emplace_back(p.id);
      return Refusal{path,
                     "unknown Part \"" + part + "\" (the Parts are " + joined_keys(names) + ")"};
    }
    if (!checks.is_object()) return Refusal{path, "must be an object of checks"};
    for (const auto& [check, value] : checks.items()) {
      const auto index = catalog_index(part, check);
      if (!index) {
        std::vector<std::string> names;
        for (const CatalogCheck& c : kCatalog)
          if (part == c.part) names.emplace_back(c.id);
        return Refusal{path + "/" + check, "unknown check \"" + check + "\" of " + part +
                                               " (its checks are " + joined_keys(names) + ")"};
      }
      if (auto r = read_check(value, path + "/" + check, rubric.checks[*index])) return r;
    }
  }
  return std::nullopt;
}

std::optional<Refusal> read_suites(const json& value, const std::string& base, Rubric& rubric) {
  if (!value.is_array()) return Refusal{"suites", "must be a list of directories or race files"};
  for (const json& item : value) {
    if (!item.is_string() || item.get<std::string>().empty())
      return Refusal{"suites", "must be a list of directories or race files"};
    const std::string suite =
        std::filesystem::absolute(std::filesystem::path(base) / item.get<std::string>()).string();
    // A suite that is not there, or holds no race file, would cost every learner its points.
    std::optional<ptk_tools::PathError> missing;
    const auto found = ptk_tools::find_race_files({suite}, false, missing);
    if (missing) return Refusal{"suites", item.get<std::string>() + ": " + missing->message};
    if (found.empty()) return Refusal{"suites", item.get<std::string>() + ": holds no race files"};
    rubric.suites.push_back(suite);
    rubric.suite_names.push_back(item.get<std::string>());
  }
  return std::nullopt;
}

std::optional<Refusal> read_rubric(const json& root, const std::string& base, Rubric& rubric) {
  if (!root.is_object()) return Refusal{"", "a rubric is a JSON object"};
  for (const auto& [key, value] : root.items()) {
    std::optional<Refusal> r;
    if (key == "seed") {
      r = read_whole(value, key, 0, 4000000000u, rubric.seed);
    } else if (key == "explore") {
      r = read_whole(value, key, 1, 100000, rubric.explore);
    } else if (key == "plain_runs") {
      r = read_whole(value, key, 0, 1000, rubric.plain_runs);
    } else if (key == "compile_seconds") {
      r = read_number(value, key, 1, 3600, rubric.compile_seconds);
    } else if (key == "run_seconds") {
      r = read_number(value, key, 1, 3600, rubric.run_seconds);
    } else if (key == "pause_seconds") {
      r = read_number(value, key, 0.1, 600, rubric.pause_seconds);
    } else if (key == "speed_factor") {
      r = read_number(value, key, 1, 1e6, rubric.speed_factor);
    } else if (key == "kit_suite") {
      if (!value.is_boolean())
        r = Refusal{key, "must be true or false"};
      else
        rubric.kit_suite = value.get<bool>();
    } else if (key == "race_compare") {
      if (!value.is_string() || (value != "permitted" && value != "exact"))
        r = Refusal{key,
                    "must be \"permitted\" (any output a correct race_sim may print) or "
                    "\"exact\" (the bytes of the kit's race_sim)"};
      else
        rubric.race_compare = value.get<std::string>();
    } else if (key == "suites") {
      r = read_suites(value, base, rubric);
    } else if (key == "parts") {
      r = read_parts(value, rubric);
    } else {
      std::vector<std::string> names(std::begin(kSettings), std::end(kSettings));
      r = Refusal{key, "unknown key \"" + key + "\" (the keys are " + joined_keys(names) + ")"};
    }
    if (r) return r;
  }
  return std::nullopt;
}

}  // namespace

Rubric::Rubric() {
  for (std::size_t i = 0; i < kCatalog.size(); ++i) checks[i].points = kCatalog[i].points;
}

const CheckRule& Rubric::rule(const std::string& part, const std::string& check) const {
  return checks.at(catalog_index(part, check).value());
}

std::string default_rubric_text() {
  return rubric_text(Rubric());
}

std::string rubric_digest(const Rubric& rubric) {
  uint64_t hash = 1469598103934665603u;  // FNV-1a
  for (const char c : rubric_text(rubric))
    hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return fmt::format("{:016x}", hash);
}

std::string rubric_text(const Rubric& rubric) {
  // In the catalog's order, which nlohmann's sorted objects would lose: written by hand.
  std::string text = "{\n";
  text += "  \"seed\": " + std::to_string(rubric.seed) + ",\n";
  text += "  \"explore\": " + std::to_string(rubric.explore) + ",\n";
  text += "  \"plain_runs\": " + std::to_string(rubric.plain_runs) + ",\n";
  text += "  \"compile_seconds\": " + fmt::format("{}", rubric.compile_seconds) + ",\n";
  text += "  \"run_seconds\": " + fmt::format("{}", rubric.run_seconds) + ",\n";
  text += "  \"pause_seconds\": " + fmt::format("{}", rubric.pause_seconds) + ",\n";
  text += "  \"speed_factor\": " + fmt::format("{}", rubric.speed_factor) + ",\n";
  text += std::string("  \"kit_suite\": ") + (rubric.kit_suite ? "true" : "false") + ",\n";
  text += "  \"race_compare\": \"" + rubric.race_compare + "\",\n";
  text += "  \"suites\": " + json(rubric.suite_names).dump() + ",\n";
  text += "  \"parts\": {\n";
  for (std::size_t p = 0; p < kParts.size(); ++p) {
    text += std::string("    \"") + kParts[p].id + "\": {\n";
    bool first = true;
    for (std::size_t i = 0; i < kCatalog.size(); ++i) {
      if (std::string(kCatalog[i].part) != kParts[p].id) continue;
      text += first ? "" : ",\n";
      first = false;
      text += std::string("      \"") + kCatalog[i].id +
              "\": {\"points\": " + fmt::format("{}", rubric.checks[i].points) +
              ", \"visibility\": \"" + rubric.checks[i].visibility + "\"}";
    }
    text += p + 1 < kParts.size() ? "\n    },\n" : "\n    }\n";
  }
  text += "  }\n}\n";
  return text;
}

std::optional<Rubric> parse_rubric(const std::string& text, const std::string& name,
                                   const std::string& base, std::string& error) {
  json root;
  std::size_t read = 0;
  LineKeeper keeper(root, text, read);
  const Cursor first{text.data(), text.data(), &read};
  const Cursor last{text.data() + text.size(), text.data(), &read};
  if (!json::sax_parse(first, last, &keeper)) {
    error = name + ":" + std::to_string(keeper.error_line) + ": " +
            (keeper.duplicate ? "" : "not JSON: ") + keeper.error;
    return std::nullopt;
  }
  Rubric rubric;
  if (auto refusal = read_rubric(root, base, rubric)) {
    const auto line = keeper.lines.find(refusal->path);
    error = name + ":" + std::to_string(line == keeper.lines.end() ? 1 : line->second) + ": " +
            (refusal->path.empty() ? "" : refusal->path + ": ") + refusal->why;
    return std::nullopt;
  }
  return rubric;
}

}  // namespace pthread_grade
