#include <fmt/format.h>

#include <array>
#include <filesystem>

#include "outputs.hpp"
#include "rubric.hpp"
#include "tools/common/text.hpp"

namespace pthread_grade {

namespace {

using ptk_tools::escape_markup;

constexpr const char* kStyle = R"(
body { font: 15px/1.45 system-ui, sans-serif; margin: 2em; color: #1d1d1f; max-width: 70em; }
h1 { font-size: 1.5em; } h2 { font-size: 1.15em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: 0.5em 0; }
th, td { border-bottom: 1px solid #ddd; padding: 0.3em 0.7em; text-align: left; vertical-align: top; }
th { background: #f3f3f5; } td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
td.num { white-space: nowrap; } table.checks { width: 100%; } table.checks td:first-child { width: 40%; }
tr.lost td.score { color: #b3261e; font-weight: 600; } tr.full td.score { color: #1b7f3b; }
pre { background: #f6f6f8; padding: 0.6em; overflow-x: auto; white-space: pre-wrap; word-break: break-word; max-height: 24em; }
.reason { overflow-wrap: anywhere; } .note { color: #6b5900; }
td.reason, td.notes { min-width: 13em; } td.notes { overflow-wrap: break-word; } td.notes p { margin: 0 0 0.3em; }
th.sortable { cursor: pointer; } th.sortable::after { content: " \2195"; color: #999; }
.hist { display: inline-block; margin: 0 1.5em 1em 0; } .hist svg { display: block; }
)";

// Sorts the class table by a column when its heading is clicked (numbers as numbers), or as the
// address asks: #sort=N by column N from 0, #sort=-N the other way.
constexpr const char* kSortScript = R"(
function sortBy(th, column, down) {
  var body = th.closest('table').tBodies[0];
  var rows = Array.prototype.slice.call(body.rows);
  th.dataset.down = down;
  rows.sort(function (a, b) {
    var x = a.cells[column].dataset.v || a.cells[column].textContent;
    var y = b.cells[column].dataset.v || b.cells[column].textContent;
    var nx = parseFloat(x), ny = parseFloat(y);
    var order = (!isNaN(nx) && !isNaN(ny)) ? nx - ny : x.localeCompare(y);
    return down ? order : -order;
  });
  rows.forEach(function (row) { body.appendChild(row); });
}
var headings = document.querySelectorAll('th.sortable');
headings.forEach(function (th, column) {
  th.addEventListener('click', function () { sortBy(th, column, th.dataset.down !== 'true'); });
});
var asked = location.hash.match(/^#sort=(-?)([0-9]+)$/);
if (asked && headings[+asked[2]]) sortBy(headings[+asked[2]], +asked[2], asked[1] !== '-');
)";

std::string page(const std::string& title, const std::string& body, bool script) {
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
         escape_markup(title) + "</title><style>" + kStyle + "</style></head><body>\n" + body +
         (script ? std::string("<script>") + kSortScript + "</script>\n" : "") + "</body></html>\n";
}

std::string score_text(long long centi, long long max_centi) {
  return points_text(centi) + " / " + points_text(max_centi);
}

// The Part's scores of the class in ten bins of its maximum, as bars.
std::string histogram(const std::vector<Grade>& grades, std::size_t part_index) {
  std::array<int, 10> bins{};
  std::string title;
  for (const Grade& g : grades) {
    if (part_index >= g.parts.size()) continue;
    const PartResult& p = g.parts[part_index];
    title = p.title;
    const long long max = p.max_centi();
    const long long bin = max == 0 ? 9 : std::min<long long>(9, p.centi() * 10 / max);
    ++bins[static_cast<std::size_t>(bin)];
  }
  const int highest = std::max(1, *std::max_element(bins.begin(), bins.end()));
  std::string svg = fmt::format(
      "<div class=\"hist\"><strong>{}</strong><svg width=\"220\" height=\"100\" role=\"img\" "
      "aria-label=\"{} scores\">",
      escape_markup(title), escape_markup(title));
  for (std::size_t i = 0; i < bins.size(); ++i) {
    const int h = bins[i] * 80 / highest;
    svg += fmt::format(
        "<rect x=\"{}\" y=\"{}\" width=\"19\" height=\"{}\" fill=\"#4a6fa5\"><title>{}-{}%: "
        "{}</title></rect>",
        i * 22, 82 - h, h, i * 10, i * 10 + 10, bins[i]);
  }
  svg +=
      "<text x=\"0\" y=\"97\" font-size=\"10\">0%</text><text x=\"190\" y=\"97\" "
      "font-size=\"10\">100%</text></svg></div>";
  return svg;
}

}  // namespace

std::string learner_page_name(std::size_t index, const std::string& learner) {
  std::string name = fmt::format("{:03}-", index + 1);
  for (const char c : learner.substr(0, 60)) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
  }
  return name + ".html";
}

std::string learner_page(const Grade& grade, const std::string& class_page_link) {
  std::string body = "<h1>pthread_grade: " + escape_markup(grade.learner) + "</h1>\n";
  if (!class_page_link.empty())
    body += "<p><a href=\"" + escape_markup(ptk_tools::url_path(class_page_link)) +
            "\">the class</a></p>\n";
  if (!grade.error.empty())
    body += "<p class=\"reason\">The submission cannot be read: " + escape_markup(grade.error) +
            "</p>\n";
  body += "<p>Total: <strong>" + score_text(grade.centi(), grade.max_centi()) + "</strong></p>\n";
  body += "<table><thead><tr><th>Part</th><th class=\"num\">Score</th></tr></thead><tbody>\n";
  for (const PartResult& p : grade.parts) {
    body += "<tr class=\"" + std::string(p.centi() < p.max_centi() ? "lost" : "full") +
            "\"><td><a href=\"#" + p.id + "\">" + escape_markup(p.title) +
            "</a></td><td class=\"num score\">" + score_text(p.centi(), p.max_centi()) +
            "</td></tr>\n";
  }
  body += "</tbody></table>\n";
  for (const PartResult& p : grade.parts) {
    body += "<h2 id=\"" + p.id + "\">" + escape_markup(p.title) + ": " +
            score_text(p.centi(), p.max_centi()) +
            "</h2>\n<table class=\"checks\"><thead><tr><th>Check</th><th "
            "class=\"num\">Points</th><th>Why points were lost</th></tr></thead><tbody>\n";
    for (const CheckResult& c : p.checks) {
      body += "<tr class=\"" + std::string(c.centi < c.max_centi ? "lost" : "full") +
              "\"><td><code>" + escape_markup(c.id) + "</code><br><small>" + escape_markup(c.what) +
              "</small></td><td class=\"num score\">" + score_text(c.centi, c.max_centi) +
              "</td><td class=\"reason\">" + escape_markup(c.reason);
      if (!c.output.empty()) body += "<pre>" + escape_markup(c.output) + "</pre>";
      for (const std::string& p : c.pages)
        body += "<p><a href=\"file://" + escape_markup(ptk_tools::url_path(p)) + "\">" +
                escape_markup(std::filesystem::path(p).filename().string()) + "</a></p>";
      for (const std::string& n : c.notes)
        body += "<p class=\"note\">note: " + escape_markup(n) + "</p>";
      body += "</td></tr>\n";
    }
    body += "</tbody></table>\n";
  }
  return page("pthread_grade: " + grade.learner, body, false);
}

std::string class_page(const std::vector<Grade>& grades, const std::vector<std::string>& pages) {
  std::string body =
      fmt::format("<h1>pthread_grade: the class ({} submissions)</h1>\n", grades.size());
  if (!grades.empty()) {
    body += "<h2>Scores by Part</h2>\n";
    for (std::size_t i = 0; i < grades.front().parts.size(); ++i) body += histogram(grades, i);
  }
  body +=
      "<h2>Learners</h2>\n<p>Click a heading to sort.</p>\n<table><thead><tr><th "
      "class=\"sortable\">Learner</th>";
  if (!grades.empty()) {
    for (const PartResult& p : grades.front().parts)
      body += "<th class=\"sortable num\">" + escape_markup(p.title) + "</th>";
  }
  body +=
      "<th class=\"sortable num\">Total</th><th>First lost check</th><th>Notes</th></tr>"
      "</thead><tbody>\n";
  for (std::size_t i = 0; i < grades.size(); ++i) {
    const Grade& g = grades[i];
    const std::string link = i < pages.size() ? pages[i] : "";
    body += "<tr><td>" +
            (link.empty() ? escape_markup(g.learner)
                          : "<a href=\"" + escape_markup(ptk_tools::url_path(link)) + "\">" +
                                escape_markup(g.learner) + "</a>") +
            "</td>";
    std::string first, notes;
    for (const PartResult& p : g.parts) {
      body += fmt::format("<td class=\"num\" data-v=\"{}\">{}</td>", points_text(p.centi()),
                          score_text(p.centi(), p.max_centi()));
      for (const CheckResult& c : p.checks) {
        if (first.empty() && c.centi < c.max_centi)
          first = c.id + ": " + c.reason.substr(0, c.reason.find('\n'));
        // What the points do not show: a lost check worth nothing, and the runs' notes.
        if (!c.passed && c.max_centi == 0)
          notes += "<p>" + escape_markup(c.id + ": " + c.reason.substr(0, 300)) + "</p>";
        for (const std::string& n : c.notes)
          notes += "<p class=\"note\">" + escape_markup(c.id + ": " + n.substr(0, 300)) + "</p>";
      }
    }
    if (!g.error.empty()) first = "the submission cannot be read: " + g.error;
    body += fmt::format(
        "<td class=\"num\" data-v=\"{}\">{}</td><td class=\"reason\">{}</td><td "
        "class=\"notes\">{}</td></tr>\n",
        points_text(g.centi()), score_text(g.centi(), g.max_centi()),
        escape_markup(first.substr(0, 300)), notes);
  }
  body += "</tbody></table>\n";
  return page("pthread_grade: the class", body, true);
}

}  // namespace pthread_grade
