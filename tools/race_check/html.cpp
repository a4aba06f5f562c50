#include "html.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <sstream>

#include "chart.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/text.hpp"

namespace race_check {
namespace {

namespace fs = std::filesystem;

#include "ptk_report_page_css.hpp"  // kPageStyle, from report_page.css
#include "ptk_report_page_js.hpp"   // kPageScript, from report_page.js

using ptk_tools::escape_markup;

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
  return ptk_tools::url_path(target);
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
