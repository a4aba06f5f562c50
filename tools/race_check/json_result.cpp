#include "json_result.hpp"

#include <stdexcept>

#include "pthread_kit_build_info.hpp"
#include "tools/common/text.hpp"

namespace race_check {
namespace {

using nlohmann::json;
using ptk_tools::printable_utf8;

constexpr int kSchema = 1;

json letter_json(const std::optional<char>& c) {
  return c ? json(printable_utf8(std::string(1, *c))) : json();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A letter as the reports write it: itself, or "\xNN" for a byte that is not UTF-8 text.
std::optional<char> letter_from(const json& value) {
  if (value.is_null()) return std::nullopt;
  const std::string text = value.get<std::string>();
  if (text.size() == 4 && text.compare(0, 2, "\\x") == 0) {
    const int high = hex_digit(text[2]);
    const int low = hex_digit(text[3]);
    if (high < 0 || low < 0)
      throw std::invalid_argument("a letter '" + text + "' that is not \\xNN");
    return static_cast<char>(high * 16 + low);
  }
  if (text.size() != 1)
    throw std::invalid_argument("a letter '" + text + "' of more than one byte");
  return text[0];
}

Status status_from(const json& value) {
  const auto status = status_from_name(value.get<std::string>());
  if (!status) throw std::invalid_argument("an unknown status " + value.dump());
  return *status;
}

template <typename T>
std::optional<T> optional_from(const json& j, const char* key) {
  if (!j.contains(key) || j.at(key).is_null()) return std::nullopt;
  return j.at(key).get<T>();
}

}  // namespace

void to_json(json& j, const ChartData& chart) {
  json points = json::array();
  for (const ChartPoint& p : chart.points) points.push_back({p.unit, p.hare, p.turtle});
  json marks = json::array();
  for (const ChartMark& m : chart.repositionings) {
    marks.push_back({m.unit, std::string(1, m.player == 'T' ? 'T' : 'H'), m.change, m.at});
  }
  json rests = json::array();
  for (const ChartRest& r : chart.rests) rests.push_back({r.from, r.to});
  j = {{"drawn", chart.drawn},   {"card", printable_utf8(chart.card)},
       {"finish", chart.finish}, {"samples", chart.samples},
       {"points", points},       {"repositionings", marks},
       {"rests", rests}};
}

void from_json(const json& j, ChartData& chart) {
  chart = ChartData{};
  chart.drawn = j.at("drawn").get<bool>();
  chart.card = j.at("card").get<std::string>();
  chart.finish = j.at("finish").get<int64_t>();
  chart.samples = j.at("samples").get<std::size_t>();
  for (const json& p : j.at("points")) {
    chart.points.push_back(
        {p.at(0).get<int64_t>(), p.at(1).get<int64_t>(), p.at(2).get<int64_t>()});
  }
  for (const json& m : j.at("repositionings")) {
    chart.repositionings.push_back({m.at(0).get<int64_t>(),
                                    m.at(1).get<std::string>() == "T" ? 'T' : 'H',
                                    m.at(2).get<int64_t>(), m.at(3).get<int64_t>()});
  }
  for (const json& r : j.at("rests")) {
    chart.rests.push_back({r.at(0).get<int64_t>(), r.at(1).get<int64_t>()});
  }
  if (chart.drawn && chart.points.empty()) chart.drawn = false;  // nothing to draw after all
}

void to_json(json& j, const Tally& tally) {
  j = {{"count", tally.count}, {"status", status_name(tally.status)}};
}

void from_json(const json& j, Tally& tally) {
  tally.count = j.at("count").get<int>();
  tally.status = status_from(j.at("status"));
}

void to_json(json& j, const ReportEntry& entry) {
  j = {{"path", printable_utf8(entry.path)},
       {"name", printable_utf8(entry.name)},
       {"group", printable_utf8(entry.group)}};
  if (!entry.result) {
    j["status"] = entry.skipped ? kSkippedName : kNotRunName;
    return;
  }
  const FileResult& r = *entry.result;
  j.update({{"status", status_name(r.status)},
            {"reason", printable_utf8(r.reason)},
            {"expected_winner", letter_json(r.expected_winner)},
            {"computed_winner", letter_json(r.computed_winner)},
            {"seconds", r.seconds},
            {"runs", r.runs},
            {"tally", r.tally},
            {"distinct_outputs", r.distinct_outputs},
            {"diff", printable_utf8(r.diff)},
            {"stack", printable_utf8(r.stack)},
            {"output", printable_utf8(r.output)},
            {"output_bytes", r.output_bytes},
            {"error_output", printable_utf8(r.error_output)},
            {"failing_run", r.failing_run ? json(*r.failing_run) : json()},
            {"failing_error_output", printable_utf8(r.failing_error_output)},
            {"failing_seed", r.failing_seed ? json(*r.failing_seed) : json()},
            {"reproduce", printable_utf8(r.reproduce)},
            {"trace_page", printable_utf8(r.trace_page)},
            {"failing_trace_page", printable_utf8(r.failing_trace_page)},
            {"schedule", r.schedule.empty() ? json() : json(printable_utf8(r.schedule))}});
  if (r.chart) j["chart"] = *r.chart;
}

void from_json(const json& j, ReportEntry& entry) {
  entry = ReportEntry{};
  entry.path = j.at("path").get<std::string>();
  entry.name = j.at("name").get<std::string>();
  entry.group = j.at("group").get<std::string>();
  const std::string status = j.at("status").get<std::string>();
  entry.skipped = status == kSkippedName;
  if (entry.skipped || status == kNotRunName) return;
  FileResult r;
  r.status = status_from(j.at("status"));
  r.reason = j.at("reason").get<std::string>();
  r.expected_winner = letter_from(j.at("expected_winner"));
  r.computed_winner = letter_from(j.at("computed_winner"));
  r.seconds = j.at("seconds").get<double>();
  r.runs = j.at("runs").get<int>();
  r.tally = j.at("tally").get<std::vector<Tally>>();
  r.distinct_outputs = j.value("distinct_outputs", 1);
  r.diff = j.at("diff").get<std::string>();
  r.stack = j.value("stack", std::string());  // absent from results saved before it
  r.output = j.at("output").get<std::string>();
  r.output_bytes = j.at("output_bytes").get<std::size_t>();
  r.error_output = j.at("error_output").get<std::string>();
  // Results saved before these fields have neither.
  if (j.contains("failing_run") && j.at("failing_run").is_number_integer()) {
    r.failing_run = j.at("failing_run").get<int>();
  }
  r.failing_error_output = j.value("failing_error_output", std::string());
  r.failing_seed = optional_from<uint64_t>(j, "failing_seed");
  r.reproduce = j.at("reproduce").get<std::string>();
  r.trace_page = j.value("trace_page", "");
  r.failing_trace_page = j.value("failing_trace_page", "");
  r.schedule = j.contains("schedule") && j["schedule"].is_string()
                   ? j["schedule"].get<std::string>()
                   : std::string();
  r.chart = optional_from<ChartData>(j, "chart");
  entry.result = std::move(r);
}

void to_json(json& j, const SuiteReport& report) {
  const Counts c = count(report);
  json counts = {
      {"passed", c.passed}, {"failed", c.failed()}, {"skipped", c.skipped}, {"not_run", c.not_run}};
  for (Status s : kStatuses) counts[status_name(s)] = c.of(s);
  json command = json::array();
  for (const std::string& word : report.command_line) command.push_back(printable_utf8(word));
  j = {{"schema", kSchema},
       {"tool", "race_check"},
       {"version", ptk_tools::kVersion},
       {"command_line", command},
       {"race_sim", printable_utf8(report.race_sim)},
       {"compare", report.compare},
       {"repeat", report.repeat},
       {"chaos_seed", report.chaos_seed ? json(*report.chaos_seed) : json()},
       {"seconds", report.seconds},
       {"interrupted", report.interrupted},
       {"exit_status", report.exit_status},
       {"counts", counts},
       {"files", report.entries}};
}

void from_json(const json& j, SuiteReport& report) {
  if (j.value("schema", 0) != kSchema) {
    throw std::invalid_argument("not a race_check result of schema 1");
  }
  report = SuiteReport{};
  report.command_line = j.at("command_line").get<std::vector<std::string>>();
  report.race_sim = j.at("race_sim").get<std::string>();
  report.compare = j.at("compare").get<std::string>();
  report.repeat = j.at("repeat").get<int>();
  report.chaos_seed = optional_from<uint64_t>(j, "chaos_seed");
  report.seconds = j.at("seconds").get<double>();
  report.interrupted = j.at("interrupted").get<bool>();
  report.entries = j.at("files").get<std::vector<ReportEntry>>();
  // A result saved before the field existed exits as its counts say.
  report.exit_status =
      j.contains("exit_status") ? j.at("exit_status").get<int>() : exit_status_of(count(report));
}

std::string json_result(const SuiteReport& report) {
  return json(report).dump(2) + "\n";
}

std::optional<SuiteReport> parse_json_result(const std::string& text, std::string& error) {
  try {
    return json::parse(text).get<SuiteReport>();
  } catch (const std::exception& failure) {
    error = failure.what();
    return std::nullopt;
  }
}

}  // namespace race_check
