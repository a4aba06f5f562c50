#include "swimlane.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "chrome_trace.hpp"
#include "summary.hpp"
#include "tools/common/text.hpp"

namespace sync_trace {
namespace {

using nlohmann::json;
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
    processes.push_back({{"pid", image.pid}, {"name", printable_utf8(image.name)}});
  }
  data["processes"] = processes;
  json threads = json::array();
  for (const Thread& thread : trace.threads) {
    threads.push_back({{"process", thread.image},
                       {"name", printable_utf8(thread.name)},
                       {"shown", thread.tid != 0}});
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
  std::string html =
      "<section id=\"summary\"><h2>Objects</h2><table id=\"objects\"><thead><tr><th>Object</th>"
      "<th>Kind</th><th>Acquired</th><th>Contended</th><th>Waits</th><th>Total wait</th>"
      "<th>Longest</th><th>Signals</th><th>No waiter</th><th>Spurious</th><th>Injected</th>"
      "</tr></thead><tbody>\n";
  for (const ObjectStats& o : trace.objects) {
    const bool mutex = o.kind == ObjectKind::mutex;
    const bool cond = o.kind == ObjectKind::condition;
    const char* kind = mutex                           ? "mutex"
                       : cond                          ? "condition"
                       : o.kind == ObjectKind::barrier ? "barrier"
                                                       : "thread";
    const std::string contended =
        mutex && o.acquisitions > 0
            ? fmt::format("{:.1f}%", 100.0 * static_cast<double>(o.contended) /
                                         static_cast<double>(o.acquisitions))
            : "-";
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td>"
        "<td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
        escape_markup(o.name), kind, mutex ? std::to_string(o.acquisitions) : "-", contended,
        mutex ? o.contended : o.waits, duration_text(o.total_wait), duration_text(o.longest_wait),
        cond ? std::to_string(o.signals) : "-",
        cond ? std::to_string(o.signals_without_waiter) : "-",
        cond ? std::to_string(o.spurious) : "-", cond ? std::to_string(o.injected) : "-");
  }
  html +=
      "</tbody></table><h2>Threads</h2><table id=\"threads\"><thead><tr><th>Thread</th>"
      "<th>Process</th><th>Lifetime</th><th>Blocked</th><th>Mutex</th><th>Condition</th>"
      "<th>Barrier</th><th>Join</th></tr></thead><tbody>\n";
  for (std::size_t i = 0; i < trace.threads.size(); ++i) {
    const Thread& t = trace.threads[i];
    if (t.tid == 0) continue;
    const ThreadStats& s = trace.thread_stats[i];
    uint64_t blocked = 0;
    for (uint64_t b : s.blocked) blocked += b;
    html += fmt::format(
        "<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}"
        "</td></tr>\n",
        escape_markup(t.name), escape_markup(trace.images[t.image].name), duration_text(s.lifetime),
        s.lifetime == 0 ? "-"
                        : fmt::format("{:.1f}%", 100.0 * static_cast<double>(blocked) /
                                                     static_cast<double>(s.lifetime)),
        duration_text(s.blocked[0]), duration_text(s.blocked[1]), duration_text(s.blocked[2]),
        duration_text(s.blocked[3]));
  }
  return html + "</tbody></table></section>\n";
}

const char* kStyle = R"(
:root{color-scheme:light dark;--bg:#fff;--fg:#212529;--muted:#6c757d;--line:#dee2e6;
--lane:#f8f9fa;--mutex:#e8590c;--condition:#1971c2;--barrier:#2f9e44;--join:#9c36b5;
--release:#495057;--arrow:#c92a2a;--highlight:#fab005;--crash:#212529}
@media (prefers-color-scheme:dark){:root{--bg:#1a1b1e;--fg:#e9ecef;--muted:#adb5bd;
--line:#373a40;--lane:#25262b;--mutex:#ff922b;--condition:#4dabf7;--barrier:#69db7c;
--join:#da77f2;--release:#ced4da;--arrow:#ff8787;--highlight:#ffd43b;--crash:#f8f9fa}}
body{font:14px/1.45 system-ui,sans-serif;background:var(--bg);color:var(--fg);margin:0 auto;
max-width:1400px;padding:1em 1.5em}
h1{font-size:1.4em;margin:.2em 0}h2{font-size:1.15em;margin-top:1.4em}
code{font:13px monospace}.muted{color:var(--muted)}
#legend span{display:inline-block;margin-right:1.2em}
#legend i{display:inline-block;width:1.6em;height:.8em;margin-right:.35em;vertical-align:middle}
#timeline{position:relative;border:1px solid var(--line);border-radius:4px;user-select:none;
overflow:hidden;cursor:grab}
#timeline.dragging{cursor:grabbing}
svg text{fill:var(--fg);font:12px sans-serif}svg .ruler text{fill:var(--muted);font-size:11px}
svg .ruler line{stroke:var(--line)}svg .lane rect.track{fill:var(--lane)}
svg .process text{font-weight:bold}
svg text.label{fill:#fff;font-size:11px;pointer-events:none}
.k0{fill:var(--mutex)}.k1{fill:var(--condition)}.k2{fill:var(--barrier)}.k3{fill:var(--join)}
rect.release{fill:var(--release)}
rect.preemption{fill:var(--arrow);opacity:.9}
rect.crash{fill:var(--crash)}
path.arrow{stroke:var(--arrow);stroke-width:1.2;fill:none;opacity:.8}
.injected{stroke:var(--highlight);stroke-width:2}
.dim{opacity:.18}.highlight{stroke:var(--highlight);stroke-width:2;opacity:1}
#card{position:absolute;pointer-events:none;background:var(--bg);color:var(--fg);
border:1px solid var(--line);border-radius:4px;padding:.4em .6em;font-size:13px;max-width:30em;
box-shadow:0 2px 8px rgba(0,0,0,.25);z-index:2}
table{border-collapse:collapse;width:100%}th,td{text-align:left;padding:.25em .5em;
border-bottom:1px solid var(--line)}td+td,th+th{text-align:right}
#help{font-size:13px}
#report pre{border-left:4px solid var(--arrow);padding:.4em .8em;white-space:pre-wrap}
)";

// The page's script: draws the lanes and the arrows for the view, and handles the zoom, the
// pan, the hover card and the highlight.
const char* kScript = R"JS(
(function () {
  var data = JSON.parse(document.getElementById('trace-data').textContent);
  var box = document.getElementById('timeline');
  var card = document.getElementById('card');
  var LABEL = 170, LANE = 30, GAP = 8, HEAD = 22, RULER = 24;
  var width = Math.max(600, box.clientWidth || 1100);
  var useCanvas = data.waits.length + data.releases.length > CANVAS_ABOVE;
  // The whole run, from its first blocked interval or release on (the program's start-up
  // before that shows nothing); a link's #view=FROM-TO (in microseconds) opens that window.
  var first = data.end;
  data.waits.forEach(function (w) { first = Math.min(first, w[2]); });
  data.releases.forEach(function (r) { first = Math.min(first, r[2]); });
  var whole = {from: Math.max(0, first - (data.end - first) * 0.02), to: Math.max(data.end, 0.001)};
  var view = {from: whole.from, to: whole.to};
  var asked = /^#view=([0-9.]+)-([0-9.]+)$/.exec(location.hash);
  if (asked && +asked[2] > +asked[1]) view = {from: +asked[1], to: +asked[2]};
  var highlighted = -1;
  // Lanes: one per shown thread, grouped by process in the order the processes started.
  var lanes = [], laneOf = {}, rows = [], y = RULER;
  data.processes.forEach(function (p, pi) {
    rows.push({kind: 'process', name: p.name, y: y});
    y += HEAD;
    data.threads.forEach(function (t, ti) {
      if (t.process !== pi || !t.shown) return;
      laneOf[ti] = lanes.length;
      lanes.push({thread: ti, y: y});
      rows.push({kind: 'lane', name: t.name, y: y, thread: ti});
      y += LANE;
    });
    y += GAP;
  });
  var height = y + 4;
  function x(t) { return LABEL + (t - view.from) / (view.to - view.from) * (width - LABEL - 10); }
  function timeAt(px) { return view.from + (px - LABEL) / (width - LABEL - 10) * (view.to - view.from); }
  var NS = 'http://www.w3.org/2000/svg';
  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function text(parent, x0, y0, value, cls) {
    var t = el('text', {x: x0, y: y0}, parent);
    if (cls) t.setAttribute('class', cls);
    t.textContent = value;
    return t;
  }
  function niceStep(span) {
    var raw = span / 8, m = Math.pow(10, Math.floor(Math.log10(raw)));
    return [1, 2, 5, 10].map(function (f) { return f * m; }).find(function (s) { return s >= raw; });
  }
  function label(t) {
    if (Math.abs(view.to - view.from) >= 2000) return (t / 1000).toFixed(2) + ' ms';
    return t.toFixed(1) + ' \u00b5s';
  }
  var svg, rectsG, arrowsG, rulerG, labelsG, canvas;
  function build() {
    box.textContent = '';
    svg = el('svg', {width: width, height: height, role: 'img',
                     'aria-label': 'swimlanes of ' + lanes.length + ' threads'}, box);
    rulerG = el('g', {'class': 'ruler'}, svg);
    rows.forEach(function (r) {
      if (r.kind === 'process') {
        var g = el('g', {'class': 'process'}, svg);
        text(g, 4, r.y + 15, r.name);
      } else {
        var lane = el('g', {'class': 'lane', 'data-thread': r.thread}, svg);
        el('rect', {'class': 'track', x: LABEL, y: r.y + 3, width: width - LABEL - 10, height: LANE - 6}, lane);
        text(lane, 8, r.y + 17, r.name);
      }
    });
    if (useCanvas) {
      var fo = el('foreignObject', {x: 0, y: 0, width: width, height: height}, svg);
      canvas = document.createElement('canvas');
      canvas.width = width; canvas.height = height;
      canvas.style.position = 'absolute'; canvas.style.left = '0'; canvas.style.top = '0';
      box.appendChild(canvas);
      fo.remove();
    } else {
      var clip = el('clipPath', {id: 'plot'}, el('defs', {}, svg));
      el('rect', {x: LABEL, y: 0, width: width - LABEL - 10, height: height}, clip);
      rectsG = el('g', {'class': 'waits', 'clip-path': 'url(#plot)'}, svg);
      data.waits.forEach(function (w, i) {
        if (laneOf[w[0]] === undefined) return;
        var r = el('rect', {'class': 'wait k' + w[1] + (w[8] ? ' injected' : ''), 'data-wait': i,
                            'data-object': w[4], height: LANE - 10}, rectsG);
        r.setAttribute('y', lanes[laneOf[w[0]]].y + 5);
      });
      // Each interval's object, written inside it where it is wide enough.
      labelsG = el('g', {'class': 'labels', 'clip-path': 'url(#plot)'}, svg);
      data.waits.forEach(function (w, i) {
        if (laneOf[w[0]] === undefined || data.objects[w[4]] === undefined) return;
        var t = text(labelsG, 0, lanes[laneOf[w[0]]].y + LANE / 2 + 4, data.objects[w[4]], 'label');
        t.setAttribute('data-wait', i);
      });
      data.releases.forEach(function (rel, i) {
        if (laneOf[rel[0]] === undefined) return;
        var r = el('rect', {'class': 'release', 'data-release': i, 'data-object': rel[3],
                            width: 2, height: LANE - 6}, rectsG);
        r.setAttribute('y', lanes[laneOf[rel[0]]].y + 3);
      });
      data.preemptions.forEach(function (p, i) {
        if (laneOf[p[0]] === undefined) return;
        var r = el('rect', {'class': 'preemption', 'data-preemption': i, width: 4,
                            height: LANE}, rectsG);
        r.setAttribute('y', lanes[laneOf[p[0]]].y);
      });
      data.crashes.forEach(function (c, i) {
        if (laneOf[c[0]] === undefined) return;
        var r = el('rect', {'class': 'crash', 'data-crash': i, width: 6, height: LANE}, rectsG);
        r.setAttribute('y', lanes[laneOf[c[0]]].y);
      });
      arrowsG = el('g', {'class': 'arrows', 'clip-path': 'url(#plot)'}, svg);
      var defs = el('defs', {}, svg);
      var marker = el('marker', {id: 'head', viewBox: '0 0 8 8', refX: 7, refY: 4,
                                 markerWidth: 6, markerHeight: 6, orient: 'auto'}, defs);
      el('path', {d: 'M0,0 L8,4 L0,8 z', 'class': 'head'}, marker).style.fill = 'var(--arrow)';
      data.waits.forEach(function (w, i) {
        if (w[7] < 0) return;
        var rel = data.releases[w[7]];
        if (laneOf[w[0]] === undefined || laneOf[rel[0]] === undefined) return;
        el('path', {'class': 'arrow', 'data-wait': i, 'marker-end': 'url(#head)'}, arrowsG);
      });
    }
    var arrows = data.waits.filter(function (w) { return w[7] >= 0; }).length;
    box.setAttribute('data-mode', useCanvas ? 'canvas' : 'svg');
    box.setAttribute('data-lanes', lanes.length);
    box.setAttribute('data-arrows', arrows);
    draw();
  }
  function visible(a, b) { return b >= view.from && a <= view.to; }
  function laneY(thread) { return lanes[laneOf[thread]].y; }
  function draw() {
    rulerG.textContent = '';
    var step = niceStep(view.to - view.from);
    for (var t = Math.ceil(view.from / step) * step; t <= view.to; t += step) {
      el('line', {x1: x(t), x2: x(t), y1: RULER - 6, y2: height}, rulerG);
      text(rulerG, x(t) + 2, 14, label(t));
    }
    if (useCanvas) {
      box.setAttribute('data-view', view.from.toFixed(3) + '-' + view.to.toFixed(3));
      drawCanvas();
      return;
    }
    var left = LABEL, right = width - 10;
    Array.prototype.forEach.call(rectsG.children, function (r) {
      var i, a, b;
      if (r.hasAttribute('data-wait')) {
        var w = data.waits[+r.getAttribute('data-wait')]; a = w[2]; b = w[3];
      } else if (r.hasAttribute('data-preemption')) {
        a = b = data.preemptions[+r.getAttribute('data-preemption')][1];
      } else if (r.hasAttribute('data-crash')) {
        a = b = data.crashes[+r.getAttribute('data-crash')][1];
      } else {
        var rel = data.releases[+r.getAttribute('data-release')]; a = b = rel[2];
      }
      var show = visible(a, b);
      r.style.display = show ? '' : 'none';
      if (!show) return;
      var x0 = Math.max(left, x(a)), x1 = Math.min(right, x(b));
      r.setAttribute('x', x0);
      if (r.hasAttribute('data-wait')) r.setAttribute('width', Math.max(1, x1 - x0));
    });
    Array.prototype.forEach.call(labelsG.children, function (t) {
      var w = data.waits[+t.getAttribute('data-wait')];
      var x0 = Math.max(left, x(w[2])), x1 = Math.min(right, x(w[3]));
      var fits = visible(w[2], w[3]) && x1 - x0 > t.textContent.length * 6.6 + 8;
      t.style.display = fits ? '' : 'none';
      if (fits) t.setAttribute('x', x0 + 4);
    });
    Array.prototype.forEach.call(arrowsG.children, function (p) {
      var w = data.waits[+p.getAttribute('data-wait')], rel = data.releases[w[7]];
      var show = visible(Math.min(rel[2], w[3]), Math.max(rel[2], w[3]));
      p.style.display = show ? '' : 'none';
      if (!show) return;
      var x0 = x(rel[2]), y0 = laneY(rel[0]) + LANE / 2, x1 = x(w[3]), y1 = laneY(w[0]) + LANE / 2;
      p.setAttribute('d', 'M' + x0 + ',' + y0 + ' C' + (x0 + 20) + ',' + y0 + ' ' + (x1 - 20) + ',' + y1 + ' ' + x1 + ',' + y1);
    });
    box.setAttribute('data-view', view.from.toFixed(3) + '-' + view.to.toFixed(3));
    applyHighlight();
  }
  function cssColor(name) { return getComputedStyle(document.documentElement).getPropertyValue(name); }
  function drawCanvas() {
    var ctx = canvas.getContext('2d');
    ctx.clearRect(0, 0, width, height);
    var colors = ['--mutex', '--condition', '--barrier', '--join'].map(cssColor);
    var marked = cssColor('--highlight');
    // Level of detail: per lane and colour, intervals closer than a pixel merge into one run.
    var runs = {};
    function paint(run) {
      ctx.globalAlpha = run.dim ? 0.18 : 1;
      ctx.fillStyle = run.color;
      ctx.fillRect(run.x0, run.y + 5, Math.max(1, run.x1 - run.x0), LANE - 10);
    }
    data.waits.forEach(function (w) {
      if (laneOf[w[0]] === undefined || !visible(w[2], w[3])) return;
      var x0 = Math.max(LABEL, x(w[2])), x1 = Math.min(width - 10, x(w[3]));
      var mine = highlighted >= 0 && w[4] === highlighted;
      var dim = highlighted >= 0 && !mine;
      var key = w[0] + ':' + w[1] + ':' + mine, run = runs[key];
      if (run && x0 - run.x1 < 1) { run.x1 = Math.max(run.x1, x1); return; }
      if (run) paint(run);
      runs[key] = {x0: x0, x1: x1, y: laneY(w[0]), color: mine ? marked : colors[w[1]], dim: dim};
    });
    for (var k in runs) paint(runs[k]);
    ctx.globalAlpha = 1;
    ctx.fillStyle = cssColor('--arrow');
    data.preemptions.forEach(function (p) {
      if (laneOf[p[0]] === undefined || !visible(p[1], p[1])) return;
      ctx.fillRect(x(p[1]) - 2, laneY(p[0]), 4, LANE);
    });
    ctx.fillStyle = cssColor('--crash');
    data.crashes.forEach(function (c) {
      if (laneOf[c[0]] === undefined || !visible(c[1], c[1])) return;
      ctx.fillRect(x(c[1]) - 3, laneY(c[0]), 6, LANE);
    });
    // Arrows: at most one per pair of lanes and four pixels of their end, so a zoomed-out view
    // shows where wakes happen without painting every one.
    ctx.strokeStyle = cssColor('--arrow');
    var seen = {}, lines = [];
    data.waits.forEach(function (w) {
      if (w[7] < 0) return;
      var rel = data.releases[w[7]];
      if (laneOf[w[0]] === undefined || laneOf[rel[0]] === undefined) return;
      if (!visible(rel[2], rel[2]) || !visible(w[3], w[3])) return;
      var x1 = x(w[3]), key = laneOf[rel[0]] + ':' + laneOf[w[0]] + ':' + Math.round(x1 / 4);
      if (seen[key]) return;
      seen[key] = true;
      lines.push([x(rel[2]), laneY(rel[0]) + LANE / 2, x1, laneY(w[0]) + LANE / 2]);
    });
    // The denser the arrows, the fainter each, so that the lanes stay readable beneath.
    ctx.globalAlpha = Math.max(0.08, Math.min(0.7, 150 / Math.max(1, lines.length)));
    ctx.beginPath();
    lines.forEach(function (l) { ctx.moveTo(l[0], l[1]); ctx.lineTo(l[2], l[3]); });
    ctx.stroke();
    ctx.globalAlpha = 1;
  }
  // The interval under a point of the canvas: the shortest wait of that lane that holds its time.
  function waitAt(px, py) {
    var lane = -1;
    lanes.forEach(function (l, i) { if (py >= l.y && py < l.y + LANE) lane = i; });
    if (lane < 0 || px < LABEL) return -1;
    var t = timeAt(px), slack = (view.to - view.from) / (width - LABEL - 10) * 2, best = -1;
    data.waits.forEach(function (w, i) {
      if (laneOf[w[0]] !== lane || w[2] > t + slack || w[3] < t - slack) return;
      if (best < 0 || w[3] - w[2] < data.waits[best][3] - data.waits[best][2]) best = i;
    });
    return best;
  }
  function applyHighlight() {
    if (useCanvas) { drawCanvas(); return; }
    Array.prototype.forEach.call(rectsG.children, function (r) {
      var o = +r.getAttribute('data-object');
      r.classList.toggle('dim', highlighted >= 0 && o !== highlighted);
      r.classList.toggle('highlight', highlighted >= 0 && o === highlighted);
    });
  }
  function zoom(from, to) {
    if (!(to > from)) return;
    view.from = from; view.to = to;
    draw();
  }
  function zoomBy(factor, at) {
    var a = at - (at - view.from) * factor, b = at + (view.to - at) * factor;
    zoom(Math.max(-data.end, a), Math.min(2 * data.end + 1, b));
  }
  function pan(fraction) {
    var d = (view.to - view.from) * fraction;
    zoom(view.from + d, view.to + d);
  }
  box.addEventListener('wheel', function (e) {
    e.preventDefault();
    var rect = box.getBoundingClientRect();
    zoomBy(e.deltaY < 0 ? 0.8 : 1.25, timeAt(e.clientX - rect.left));
  }, {passive: false});
  var dragFrom = null;
  box.addEventListener('mousedown', function (e) { dragFrom = {x: e.clientX, from: view.from, to: view.to}; box.classList.add('dragging'); });
  window.addEventListener('mouseup', function () { dragFrom = null; box.classList.remove('dragging'); });
  window.addEventListener('mousemove', function (e) {
    if (dragFrom) {
      var dt = (e.clientX - dragFrom.x) / (width - LABEL - 10) * (dragFrom.to - dragFrom.from);
      zoom(dragFrom.from - dt, dragFrom.to - dt);
    }
  });
  document.addEventListener('keydown', function (e) {
    var middle = (view.from + view.to) / 2;
    if (e.key === '+' || e.key === '=') zoomBy(0.8, middle);
    else if (e.key === '-') zoomBy(1.25, middle);
    else if (e.key === 'ArrowLeft') pan(-0.2);
    else if (e.key === 'ArrowRight') pan(0.2);
    else if (e.key === '0') zoom(whole.from, whole.to);
  });
  function show(e, lines) {
    card.textContent = '';
    lines.forEach(function (l, i) {
      var d = document.createElement('div');
      if (i === 0) d.style.fontWeight = 'bold';
      d.textContent = l;
      card.appendChild(d);
    });
    var rect = box.getBoundingClientRect();
    card.style.left = (e.clientX - rect.left + 12) + 'px';
    card.style.top = (e.clientY - rect.top + 12) + 'px';
    card.hidden = false;
  }
  // The wait under the pointer: its element, or on a canvas, the hit test.
  function waitUnder(e) {
    var t = e.target;
    if (useCanvas) {
      var rect = box.getBoundingClientRect();
      return waitAt(e.clientX - rect.left, e.clientY - rect.top);
    }
    return t.hasAttribute && t.hasAttribute('data-wait') && t.tagName === 'rect' ? +t.getAttribute('data-wait') : -1;
  }
  box.addEventListener('mousemove', function (e) {
    var t = e.target, under = waitUnder(e);
    if (under >= 0) {
      var w = data.waits[under];
      var lines = [data.objects[w[4]] !== undefined ? data.objects[w[4]] : 'object',
                   ['mutex', 'condition', 'barrier', 'join'][w[1]] + ' wait of ' +
                     ((w[3] - w[2]) >= 1000 ? ((w[3] - w[2]) / 1000).toFixed(3) + ' ms' : (w[3] - w[2]).toFixed(3) + ' \u00b5s') +
                     ', ' + w[6],
                   'at ' + data.sites[w[5]]];
      if (w[7] >= 0) {
        var rel = data.releases[w[7]];
        lines.push('released by ' + data.threads[rel[0]].name + ' (' + rel[1] + ') at ' + data.sites[rel[4]]);
      }
      show(e, lines);
    } else if (t.hasAttribute && t.hasAttribute('data-preemption')) {
      show(e, [data.preemptions[+t.getAttribute('data-preemption')][2]]);
    } else if (t.hasAttribute && t.hasAttribute('data-crash')) {
      show(e, [data.crashes[+t.getAttribute('data-crash')][2]]);
    } else if (t.hasAttribute && t.hasAttribute('data-release')) {
      var r = data.releases[+t.getAttribute('data-release')];
      show(e, [r[1], 'by ' + data.threads[r[0]].name + ' at ' + data.sites[r[4]]]);
    } else {
      card.hidden = true;
    }
  });
  box.addEventListener('click', function (e) {
    var t = e.target, under = useCanvas ? waitUnder(e) : -1;
    var o = under >= 0 ? data.waits[under][4]
          : t.hasAttribute && t.hasAttribute('data-object') ? +t.getAttribute('data-object') : -1;
    highlighted = o === highlighted ? -1 : o;
    applyHighlight();
  });
  window.swimlane = {
    zoom: zoom,
    view: function () { return {from: view.from, to: view.to}; },
    counts: function () {
      return {lanes: lanes.length, waits: data.waits.length, releases: data.releases.length,
              preemptions: data.preemptions.length, crashes: data.crashes.length,
              arrows: data.waits.filter(function (w) { return w[7] >= 0; }).length,
              canvas: useCanvas};
    },
    highlight: function (object) { highlighted = object; applyHighlight(); }
  };
  build();
})();
)JS";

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
  std::size_t shown = 0;
  for (const Thread& t : trace.threads) shown += t.tid != 0;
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
