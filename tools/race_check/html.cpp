#include "html.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "chart.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/text.hpp"

namespace race_check {
namespace {

namespace fs = std::filesystem;

using ptk_tools::escape_markup;

const char* kPageStyle = R"(
:root{color-scheme:light dark;--bg:#fff;--fg:#212529;--muted:#6c757d;--line:#dee2e6;
--pass:#2b8a3e;--fail:#c92a2a;--error:#862e9c;--warn:#e67700;--add:#d3f9d8;--del:#ffe3e3}
@media (prefers-color-scheme:dark){:root{--bg:#1a1b1e;--fg:#e9ecef;--muted:#adb5bd;
--line:#373a40;--pass:#69db7c;--fail:#ff8787;--error:#da77f2;--warn:#ffc078;--add:#1e3a24;
--del:#4a1f1f}}
body{font:15px/1.5 system-ui,sans-serif;background:var(--bg);color:var(--fg);margin:0 auto;
max-width:1100px;padding:1em 1.5em}
h1{font-size:1.6em;margin:.2em 0}h2{margin-top:1.5em}code,pre{font:13px/1.4 monospace}
pre{overflow-x:auto;padding:.6em;border:1px solid var(--line);border-radius:4px}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.3em .6em;
border-bottom:1px solid var(--line);vertical-align:top}
th button{font:inherit;font-weight:bold;background:none;border:0;color:inherit;padding:0;
cursor:pointer}
.status{font-weight:bold}.PASS{color:var(--pass)}.FAIL{color:var(--fail)}
.ERROR{color:var(--error)}.TIMEOUT,.FLAKY{color:var(--warn)}
.diff .add{background:var(--add);display:block}.diff .del{background:var(--del);display:block}
.diff .hunk{color:var(--muted);display:block}
dl{display:grid;grid-template-columns:max-content 1fr;gap:.2em 1em}dt{color:var(--muted)}
dd{margin:0}article{border-top:1px solid var(--line);padding-top:.5em}figure{margin:.5em 0}
figure svg{max-width:100%;height:auto}#filters label{margin-right:1em}
)";

const char* kPageScript = R"(
(function () {
  var table = document.getElementById('files');
  var filters = document.getElementById('filters');
  filters.hidden = false;
  var boxes = filters.querySelectorAll('input');
  function apply() {
    var shown = {};
    boxes.forEach(function (box) { shown[box.value] = box.checked; });
    document.querySelectorAll('[data-status]').forEach(function (node) {
      node.hidden = !shown[node.getAttribute('data-status')];
    });
  }
  var wanted = /^#status=([A-Z,]+)$/.exec(location.hash);
  if (wanted) {
    var list = wanted[1].split(',');
    boxes.forEach(function (box) { box.checked = list.indexOf(box.value) >= 0; });
  }
  boxes.forEach(function (box) { box.addEventListener('change', apply); });
  apply();
  table.querySelectorAll('th').forEach(function (th, column) {
    th.querySelector('button').addEventListener('click', function () {
      var ascending = th.getAttribute('aria-sort') !== 'ascending';
      table.querySelectorAll('th').forEach(function (other) { other.setAttribute('aria-sort', 'none'); });
      th.setAttribute('aria-sort', ascending ? 'ascending' : 'descending');
      var body = table.tBodies[0];
      var rows = Array.prototype.slice.call(body.rows);
      rows.sort(function (a, b) {
        var x = a.cells[column].getAttribute('data-value'), y = b.cells[column].getAttribute('data-value');
        var order = isNaN(x) || isNaN(y) ? x.localeCompare(y) : x - y;
        return ascending ? order : -order;
      });
      rows.forEach(function (row) { body.appendChild(row); });
    });
  });
})();
)";

std::string title_for(const ReportEntry& entry) {
  const FileResult& r = *entry.result;
  std::string phrase;
  if (r.status == Status::error || r.status == Status::timeout) {
    phrase = r.reason.rfind("refused", 0) == 0 ? "refused" : status_name(r.status);
  } else if (r.computed_winner && r.expected_winner) {
    phrase = *r.computed_winner == *r.expected_winner
                 ? fmt::format("{} won, as expected", *r.computed_winner)
                 : fmt::format("{} won, {} was expected", *r.computed_winner, *r.expected_winner);
    if (r.status == Status::flaky) phrase += "; the runs disagree";
    if (r.status == Status::fail && !r.diff.empty()) phrase += "; the output differs";
  } else {
    phrase = r.reason.empty() ? status_name(r.status) : r.reason;
  }
  return entry.name + " \u2014 " + phrase;
}

std::string diff_html(const std::string& diff) {
  std::string html = "<pre class=\"diff\">";
  race_output::for_each_line(diff, [&](std::string_view line) {
    const char* kind = line.rfind("@@", 0) == 0                                 ? "hunk"
                       : line.rfind("---", 0) == 0 || line.rfind("+++", 0) == 0 ? "hunk"
                       : !line.empty() && line[0] == '+'                        ? "add"
                       : !line.empty() && line[0] == '-'                        ? "del"
                                                                                : "";
    if (*kind != '\0') {
      html += fmt::format("<span class=\"{}\">{}</span>", kind, escape_markup(line));
    } else {
      html += escape_markup(line) + "\n";
    }
  });
  return html + "</pre>";
}

std::string summary_html(const SuiteReport& report) {
  const Counts c = count(report);
  std::string counts;
  for (Status s : kStatuses) {
    counts += fmt::format("<span class=\"status {0}\">{1} {0}</span> ", status_name(s), c.of(s));
  }
  std::string command;
  for (const std::string& word : report.command_line)
    command += (command.empty() ? "" : " ") + word;
  return fmt::format(
      "<header><h1>race_check report</h1><p class=\"counts\">{}</p><p><strong>{} passed, {} "
      "failed{}</strong>{}</p><dl><dt>Command line</dt><dd><code>{}</code></dd>"
      "<dt>Program under test</dt><dd><code>{}</code></dd><dt>Comparison</dt><dd>{}</dd>"
      "<dt>Runs per file</dt><dd>{}</dd>{}<dt>Time</dt><dd>{:.2f} s</dd></dl></header>\n",
      counts, c.passed, c.failed(), c.skipped > 0 ? fmt::format(", {} skipped", c.skipped) : "",
      report.interrupted ? " (interrupted)" : "", escape_markup(command),
      escape_markup(report.race_sim), escape_markup(report.compare), report.repeat,
      report.chaos_seed ? fmt::format("<dt>Chaos seed</dt><dd>{}</dd>", *report.chaos_seed) : "",
      report.seconds);
}

std::string tally_text(const FileResult& r) {
  return r.runs == 1 ? "1" : tally_line(r.tally);
}

std::string table_html(const SuiteReport& report) {
  std::string html = "<section><h2>Files</h2><p id=\"filters\" hidden>Show:";
  for (Status s : kStatuses) {
    html += fmt::format(" <label><input type=\"checkbox\" value=\"{0}\" checked> {0}</label>",
                        status_name(s));
  }
  html += "</p>\n<table id=\"files\"><thead><tr>";
  for (const char* column : {"Status", "File", "Reason", "Seconds", "Runs"}) {
    html += fmt::format("<th aria-sort=\"none\"><button type=\"button\">{}</button></th>", column);
  }
  html += "</tr></thead><tbody>\n";
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    const ReportEntry& e = report.entries[i];
    if (!e.result) continue;
    const FileResult& r = *e.result;
    const std::string status = status_name(r.status);
    html += fmt::format(
        "<tr data-status=\"{0}\"><td class=\"status {0}\" data-value=\"{0}\">{0}</td>"
        "<td data-value=\"{1}\"><a href=\"#file-{2}\">{1}</a></td><td data-value=\"{3}\">{3}</td>"
        "<td data-value=\"{4:.3f}\">{4:.3f}</td><td data-value=\"{5}\">{6}</td></tr>\n",
        status, escape_markup(e.path), i, escape_markup(r.reason), r.seconds, r.runs,
        escape_markup(tally_text(r)));
  }
  return html + "</tbody></table></section>\n";
}

// A file's path as a link from a page in `page_directory` ("" to keep it as it is): relative
// to the page where it can be, percent-encoded.
std::string link_to(const std::string& path, const std::string& page_directory) {
  std::string target = path;
  if (!page_directory.empty()) {
    const fs::path relative =
        fs::absolute(path).lexically_normal().lexically_relative(fs::absolute(page_directory));
    if (!relative.empty()) target = relative.string();
  }
  std::string url;
  for (const unsigned char c : target) {
    if (std::isalnum(c) || std::strchr("-._~/", c) != nullptr) {
      url += static_cast<char>(c);
    } else {
      url += fmt::format("%{:02X}", c);
    }
  }
  return url;
}

std::string traces_html(const FileResult& r, const std::string& page_directory) {
  if (r.trace_page.empty() && r.failing_trace_page.empty()) return "";
  std::string html = "<p class=\"traces\">Synchronisation: ";
  if (!r.trace_page.empty()) {
    html += "<a href=\"" + link_to(r.trace_page, page_directory) + "\">swimlanes of run 1</a>";
  }
  if (!r.failing_trace_page.empty()) {
    html += std::string(r.trace_page.empty() ? "" : ", ") + "<a href=\"" +
            link_to(r.failing_trace_page, page_directory) +
            "\">swimlanes of the first failing run</a>";
  }
  return html + "</p>";
}

std::string article_html(const ReportEntry& e, std::size_t i, const std::string& page_directory) {
  const FileResult& r = *e.result;
  const std::string status = status_name(r.status);
  std::string html = fmt::format(
      "<article id=\"file-{0}\" data-status=\"{1}\"><h3>{2} <span class=\"status {1}\">{1}</span>"
      "</h3>",
      i, status, escape_markup(e.path));
  if (!r.reason.empty()) html += "<p>" + escape_markup(r.reason) + "</p>";
  if (r.chart) html += "<figure>" + entry_chart_svg(e, i) + "</figure>";
  html += traces_html(r, page_directory);
  if (!r.diff.empty()) html += diff_html(r.diff);
  if (!r.stack.empty()) html += "<pre class=\"stack\">" + escape_markup(r.stack) + "</pre>";
  html += fmt::format("<details><summary>Output ({} bytes{})</summary><pre>{}</pre></details>",
                      r.output_bytes, r.output_bytes > r.output.size() ? ", the start shown" : "",
                      escape_markup(r.output));
  if (!r.error_output.empty()) {
    html += "<details><summary>Standard error</summary><pre>" + escape_markup(r.error_output) +
            "</pre></details>";
  }
  if (r.failing_run && !r.failing_error_output.empty()) {
    html += fmt::format(
        "<details><summary>Standard error of run {}, the first that failed"
        "</summary><pre>{}</pre></details>",
        *r.failing_run, escape_markup(r.failing_error_output));
  }
  return html + "</article>\n";
}

}  // namespace

std::string entry_chart_svg(const ReportEntry& entry, std::size_t index) {
  return chart_svg(*entry.result->chart,
                   ChartLabels{fmt::format("chart-{}", index), title_for(entry)});
}

std::string html_page(const SuiteReport& report, const std::string& page_directory) {
  const Counts c = count(report);
  std::string html = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>race_check: {} passed, {} failed</title><style>{}</style></head><body>\n",
      c.passed, c.failed(), kPageStyle);
  html += summary_html(report);
  html += table_html(report);
  html += "<section><h2>Races</h2>\n";
  for (std::size_t i = 0; i < report.entries.size(); ++i) {
    if (report.entries[i].result) html += article_html(report.entries[i], i, page_directory);
  }
  html += "</section>\n<script>" + std::string(kPageScript) + "</script>\n</body></html>\n";
  return html;
}

}  // namespace race_check
