#include "swimlane.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chrome_trace.hpp"
#include "summary.hpp"
#include "tools/common/text.hpp"

namespace sync_trace {
namespace {

using nlohmann::json;

#include "ptk_swimlane_css.hpp"  // kStyle, from swimlane.css
#include "ptk_swimlane_js.hpp"   // kScript, from swimlane.js
using ptk_tools::escape_markup;
using ptk_tools::printable_utf8;

double us(const Trace& trace, uint64_t time) {
  return time > trace.start ? static_cast<double>(time - trace.start) / 1000.0 : 0.0;
}

int kind_code(WaitKind kind) {
  return static_cast<int>(kind);
}

// Each fatal signal, in words: "Randomizer#3 was killed by SIGSEGV (11) at null_letter.cpp:91
// (operator())".
std::vector<std::string> crash_words(const Trace& trace) {
  std::vector<std::string> words;
  for (const Instant& instant : trace.instants) {
    if (instant.type != EventType::fatal_signal) continue;
    words.push_back(
        printable_utf8(fmt::format("{} was killed by {} at {}", trace.threads[instant.thread].name,
                                   ptk_tools::signal_text(static_cast<int>(instant.aux)),
                                   trace.site(instant.thread, instant.site))));
  }
  return words;
}

// The page's data: compact arrays, every text valid UTF-8.
json page_data(const Trace& trace, const std::vector<std::string>& command) {
  json data;
  std::string title;
  for (const std::string& word : command) title += (title.empty() ? "" : " ") + word;
  data["title"] = printable_utf8(title);
  data["end"] = us(trace, trace.end);
  json processes = json::array();
  for (const Image& image : trace.images) {
    processes.push_back(
        {{"pid", image.pid}, {"name", printable_utf8(image.name)}, {"shown", !image.folded}});
  }
  data["processes"] = processes;
  json threads = json::array();
  for (const Thread& thread : trace.threads) {
    threads.push_back({{"process", thread.image},
                       {"name", printable_utf8(thread.name)},
                       {"shown", is_shown(trace, thread)}});
  }
  data["threads"] = threads;
  json objects = json::array();
  for (const ObjectStats& object : trace.objects) objects.push_back(printable_utf8(object.name));
  data["objects"] = objects;
  std::map<std::string, std::size_t> site_index;
  json sites = json::array();
  const auto site_of = [&](std::size_t thread, uint64_t address) -> std::size_t {
    const std::string text = printable_utf8(trace.site(thread, address));
    const auto [it, inserted] = site_index.emplace(text, sites.size());
    if (inserted) sites.push_back(text);
    return it->second;
  };
  const auto object_of = [&](std::size_t thread, uint64_t address) -> long {
    const auto it = trace.object_index.find({trace.threads[thread].image, address});
    return it == trace.object_index.end() ? -1 : static_cast<long>(it->second);
  };
  json releases = json::array();
  for (const Release& release : trace.releases) {
    releases.push_back({release.thread, printable_utf8(release_title(trace, release)),
                        us(trace, release.time), object_of(release.thread, release.object),
                        site_of(release.thread, release.site), release.waiters});
  }
  json waits = json::array();
  for (const Wait& wait : trace.waits) {
    waits.push_back({wait.thread, kind_code(wait.kind), us(trace, wait.begin), us(trace, wait.end),
                     object_of(wait.thread, wait.object), site_of(wait.thread, wait.site[0]),
                     wait_end_name(wait.how),
                     wait.released_by ? static_cast<long>(*wait.released_by) : -1L,
                     wait.how == WaitEnd::injected ? 1 : 0});
  }
  json preemptions = json::array();
  for (const Preemption& p : trace.preemptions) {
    preemptions.push_back({p.thread, us(trace, p.time), printable_utf8(p.words)});
  }
  json crashes = json::array();
  for (const std::string& words : crash_words(trace)) crashes.push_back(words);
  json crash_marks = json::array();
  std::size_t crash = 0;
  for (const Instant& instant : trace.instants) {
    if (instant.type != EventType::fatal_signal) continue;
    crash_marks.push_back({instant.thread, us(trace, instant.time), crashes[crash++]});
  }
  data["waits"] = waits;
  data["releases"] = releases;
  data["preemptions"] = preemptions;
  data["crashes"] = crash_marks;
  data["sites"] = sites;
  return data;
}

// The hang report or the history's findings, above the lanes; then a schedule's preemptions.
std::string report_section(const Trace& trace) {
  std::string html;
  if (!trace.report.empty()) {
    std::string text;
    for (const std::string& line : trace.report) {
      text += escape_markup(printable_utf8(line)) + "\n";
    }
    html = fmt::format("<section id=\"report\"><h2>{}</h2><pre>{}</pre></section>\n",
                       trace.hang ? "Why it hangs" : "Seen in the run", text);
  }
  const std::vector<std::string> untraced = not_traced_lines(trace);
  if (!untraced.empty()) {
    html += "<section id=\"untraced\"><h2>Not traced</h2><pre>";
    for (const std::string& line : untraced) html += escape_markup(printable_utf8(line)) + "\n";
    html += "</pre></section>\n";
  }
  const std::vector<std::string> crashes = crash_words(trace);
  if (!crashes.empty()) {
    html += "<section id=\"crash\"><h2>The program crashed (marked on the lane)</h2><pre>";
    for (const std::string& words : crashes) html += escape_markup(words) + "\n";
    html += "</pre></section>\n";
  }
  if (!trace.preemptions.empty()) {
    html += fmt::format(
        "<section id=\"preemptions\"><h2>The schedule fails with {} "
        "preemption{} (marked on the lanes)</h2><pre>",
        trace.preemptions.size(), trace.preemptions.size() == 1 ? "" : "s");
    for (const Preemption& p : trace.preemptions) {
      html += escape_markup(printable_utf8(p.words)) + "\n";
    }
    html += "</pre></section>\n";
  }
  return html;
}

std::string summary_tables(const Trace& trace) {
  const SummaryRows rows = summary_rows(trace, false);
  std::string html =
      "<section id=\"summary\"><h2>Objects</h2><table id=\"objects\"><thead><tr><th>Object</th>"
      "<th>Kind</th><th>Acquired</th><th>Contended</th><th>Waits</th><th>Total wait</th>"
      "<th>Longest</th><th>Signals</th><th>No waiter</th><th>Spurious</th><th>Injected</th>"
      "</tr></thead><tbody>\n";
  for (const ObjectRow& r : rows.objects) {
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escape_markup(r.object->name), r.kind, r.acquired, r.contended, r.waits, r.total, r.longest,
        r.signals, r.no_waiter, r.spurious, r.injected);
  }
  html +=
      "</tbody></table><h2>Threads</h2><table id=\"threads\"><thead><tr><th>Thread</th>"
      "<th>Process</th><th>Lifetime</th><th>Blocked</th>";
  for (int k = 0; k < kWaitKinds; ++k) {  // "Mutex", "Condition", ...
    std::string kind = wait_kind_name(static_cast<WaitKind>(k));
    kind[0] = static_cast<char>(kind[0] - 'a' + 'A');
    html += "<th>" + kind + "</th>";
  }
  html += "</tr></thead><tbody>\n";
  for (const ThreadRow& r : rows.threads) {
    const Thread& t = trace.threads[r.thread];
    html += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td>", escape_markup(t.name),
                        escape_markup(trace.images[t.image].name), r.lifetime, r.blocked);
    for (const std::string& cell : r.by_kind) html += "<td>" + cell + "</td>";
    html += "</tr>\n";
  }
  return html + "</tbody></table></section>\n";
}

}  // namespace

std::string swimlane_page(const Trace& trace, const std::vector<std::string>& command) {
  std::string data = page_data(trace, command).dump();
  // The data sits in a script element: no "<" may let its text end the element.
  std::string safe;
  safe.reserve(data.size());
  for (char c : data) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  std::string title;
  for (const std::string& word : command) title += (title.empty() ? "" : " ") + word;
  std::string script = kScript;
  const std::string token = "CANVAS_ABOVE";
  script.replace(script.find(token), token.size(), std::to_string(kCanvasAbove));
  const std::size_t shown = thread_count(trace);
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>sync_trace: {}</title><style>{}</style></head><body>\n"
      "<header><h1>sync_trace: <code>{}</code></h1><p class=\"muted\">{} threads in {} process "
      "image{}, {} blocked intervals, {} wake arrows, {} events ({} dropped)</p>"
      "<p id=\"legend\"><span><i class=\"k0\" style=\"background:var(--mutex)\"></i>mutex</span>"
      "<span><i style=\"background:var(--condition)\"></i>condition</span>"
      "<span><i style=\"background:var(--barrier)\"></i>barrier</span>"
      "<span><i style=\"background:var(--join)\"></i>join</span>"
      "<span><i style=\"background:var(--rwlock)\"></i>rwlock</span>"
      "<span><i style=\"background:var(--semaphore)\"></i>semaphore</span>"
      "<span><i style=\"background:var(--futex)\"></i>futex</span>"
      "<span><i style=\"background:var(--spin)\"></i>spin</span>"
      "<span><i style=\"background:var(--once)\"></i>once</span>"
      "<span><i style=\"background:var(--arrow);height:2px\"></i>wake</span>"
      "<span><i style=\"background:var(--crash);width:.4em\"></i>fatal signal</span></p>"
      "<p id=\"help\" class=\"muted\">Wheel or + and - to zoom, drag or the arrow keys to pan, 0 "
      "for the whole run; click an interval to highlight every event of its object.</p></header>\n"
      "{}<section><div id=\"timeline\"></div><div id=\"card\" hidden></div></section>\n{}"
      "<script type=\"application/json\" id=\"trace-data\">{}</script>\n<script>{}</script>\n"
      "</body></html>\n",
      escape_markup(title), kStyle, escape_markup(title), shown, trace.images.size(),
      trace.images.size() == 1 ? "" : "s", trace.waits.size(),
      std::count_if(trace.waits.begin(), trace.waits.end(),
                    [](const Wait& w) { return w.released_by.has_value(); }),
      trace.events, trace.dropped, report_section(trace), summary_tables(trace), safe, script);
}

}  // namespace sync_trace
