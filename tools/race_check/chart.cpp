#include "chart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>

#include "report.hpp"

namespace race_check {
namespace {

constexpr std::size_t kBuckets = 500;
constexpr std::size_t kMaxRests = 1000;
constexpr double kWidth = 720;
constexpr double kHeight = 400;
constexpr double kLeft = 72;
constexpr double kRight = 84;
constexpr double kTop = 44;
constexpr double kBottom = 48;

struct Record {
  char player;
  int64_t time;
  int64_t distance;
};

bool starts_with(const std::string& line, const char* prefix) {
  return line.compare(0, std::strlen(prefix), prefix) == 0;
}

// The records that apply: in table order, each in the unit of its time, while the times rise
// from 0 up.
std::vector<Record> applying(const std::vector<Record>& records) {
  std::vector<Record> chain;
  int64_t previous = -1;
  for (const Record& r : records) {
    if (r.time <= previous) break;
    chain.push_back(r);
    previous = r.time;
  }
  return chain;
}

struct Parsed {
  bool finish_seen = false;
  int64_t finish = 0;
  std::vector<Record> records;
  std::vector<ChartPoint> samples;
};

// "NUMBER" at `at` in `line`, then `then`; moves `at` past both.
bool take_number(std::string_view line, std::size_t& at, int64_t& value, std::string_view then) {
  const char* begin = line.data() + at;
  const auto [end, error] = std::from_chars(begin, line.data() + line.size(), value);
  if (error != std::errc()) return false;
  at += static_cast<std::size_t>(end - begin);
  if (line.substr(at, then.size()) != then) return false;
  at += then.size();
  return true;
}

// "Hare distance %d and turtle distance %d at time unit %d", read without copying the line:
// races print millions of them.
bool progress_line(std::string_view line, ChartPoint& point) {
  constexpr std::string_view kStart = "Hare distance ";
  if (line.substr(0, kStart.size()) != kStart) return false;
  std::size_t at = kStart.size();
  return take_number(line, at, point.hare, " and turtle distance ") &&
         take_number(line, at, point.turtle, " at time unit ") &&
         take_number(line, at, point.unit, "") && at == line.size();
}

Parsed parse(const std::string& output) {
  Parsed parsed;
  bool in_table = false;
  const std::string_view text(output);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ChartPoint point{};
    if (progress_line(line, point)) {
      parsed.samples.push_back(point);
      continue;
    }
    const std::string copy(line);
    long long a = 0, b = 0;
    if (starts_with(copy, "| Total distance  :") &&
        std::sscanf(copy.c_str() + 19, "%lld", &a) == 1) {
      parsed.finish = a;
      parsed.finish_seen = true;
    } else if (starts_with(copy, "| player |")) {
      in_table = true;
    } else if (in_table && copy.size() > 9 && starts_with(copy, "| ") &&
               std::sscanf(copy.c_str() + 8, " | %lld | %lld |", &a, &b) == 2) {
      parsed.records.push_back({copy[7], a, b});
    } else if (starts_with(copy, "+--------- Race Begins")) {
      in_table = false;
    }
  }
  return parsed;
}

// Keeps each bucket's first, last, lowest and highest samples of both lines, and `keep`.
std::vector<ChartPoint> decimate(const std::vector<ChartPoint>& samples,
                                 const std::vector<int64_t>& keep) {
  if (samples.size() <= 6 * kBuckets) return samples;
  std::vector<bool> chosen(samples.size(), false);
  const std::size_t per_bucket = (samples.size() + kBuckets - 1) / kBuckets;
  for (std::size_t first = 0; first < samples.size(); first += per_bucket) {
    const std::size_t last = std::min(samples.size(), first + per_bucket) - 1;
    std::size_t hare_low = first, hare_high = first, turtle_low = first, turtle_high = first;
    for (std::size_t i = first; i <= last; ++i) {
      if (samples[i].hare < samples[hare_low].hare) hare_low = i;
      if (samples[i].hare > samples[hare_high].hare) hare_high = i;
      if (samples[i].turtle < samples[turtle_low].turtle) turtle_low = i;
      if (samples[i].turtle > samples[turtle_high].turtle) turtle_high = i;
    }
    for (std::size_t i : {first, last, hare_low, hare_high, turtle_low, turtle_high})
      chosen[i] = true;
  }
  for (int64_t unit : keep) {
    const auto at = std::lower_bound(samples.begin(), samples.end(), unit,
                                     [](const ChartPoint& p, int64_t u) { return p.unit < u; });
    if (at != samples.end()) chosen[static_cast<std::size_t>(at - samples.begin())] = true;
  }
  std::vector<ChartPoint> points;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (chosen[i]) points.push_back(samples[i]);
  }
  return points;
}

// Units between consecutive samples in which the hare did not move on, merged into bands.
std::vector<ChartRest> rests(const std::vector<ChartPoint>& samples) {
  std::vector<ChartRest> bands;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i].hare != samples[i - 1].hare) continue;
    if (!bands.empty() && bands.back().to >= samples[i - 1].unit) {
      bands.back().to = samples[i].unit;
    } else {
      bands.push_back({samples[i - 1].unit, samples[i].unit});
    }
  }
  // Too many bands for a picture: close the smallest gaps between them until they fit.
  for (int64_t gap = 1; bands.size() > kMaxRests; gap *= 2) {
    std::vector<ChartRest> merged;
    for (const ChartRest& band : bands) {
      if (!merged.empty() && band.from - merged.back().to <= gap) {
        merged.back().to = band.to;
      } else {
        merged.push_back(band);
      }
    }
    bands.swap(merged);
  }
  return bands;
}

int64_t nice_step(int64_t span, int count) {
  const double raw = static_cast<double>(span) / count;
  double magnitude = 1;
  while (magnitude * 10 <= raw) magnitude *= 10;
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (magnitude * factor >= raw)
      return std::max<int64_t>(1, static_cast<int64_t>(magnitude * factor));
  }
  return static_cast<int64_t>(magnitude * 10);
}

std::string number(double value) {
  return fmt::format("{:.1f}", value);
}

struct Scale {
  int64_t x_low, x_high, y_low, y_high;
  double x(int64_t unit) const {
    return kLeft + (kWidth - kLeft - kRight) * static_cast<double>(unit - x_low) /
                       static_cast<double>(x_high - x_low);
  }
  double y(int64_t distance) const {
    return kHeight - kBottom -
           (kHeight - kTop - kBottom) * static_cast<double>(distance - y_low) /
               static_cast<double>(y_high - y_low);
  }
};

Scale scale_for(const ChartData& chart) {
  Scale s{chart.points.front().unit, chart.points.back().unit, std::min<int64_t>(0, chart.finish),
          std::max<int64_t>(0, chart.finish)};
  for (const ChartPoint& p : chart.points) {
    s.y_low = std::min({s.y_low, p.hare, p.turtle});
    s.y_high = std::max({s.y_high, p.hare, p.turtle});
  }
  if (s.x_high == s.x_low) s.x_high = s.x_low + 1;
  if (s.y_high == s.y_low) s.y_high = s.y_low + 1;
  return s;
}

std::string polyline(const ChartData& chart, const Scale& s, bool hare) {
  std::string points;
  for (const ChartPoint& p : chart.points) {
    if (!points.empty()) points += ' ';
    points += number(s.x(p.unit)) + "," + number(s.y(hare ? p.hare : p.turtle));
  }
  return points;
}

std::string axes(const Scale& s) {
  std::string svg;
  const double bottom = kHeight - kBottom;
  svg += fmt::format(R"(<g class="axis"><line x1="{0}" y1="{1}" x2="{2}" y2="{1}"/>)"
                     R"(<line x1="{0}" y1="{3}" x2="{0}" y2="{1}"/>)",
                     number(kLeft), number(bottom), number(kWidth - kRight), number(kTop));
  for (int64_t tick : round_ticks(s.x_low, s.x_high, 6)) {
    svg += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}"/><text x="{0}" y="{3}" )"
                       R"(text-anchor="middle">{4}</text>)",
                       number(s.x(tick)), number(bottom), number(bottom + 5), number(bottom + 18),
                       tick);
  }
  for (int64_t tick : round_ticks(s.y_low, s.y_high, 5)) {
    svg += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}"/><text x="{3}" y="{4}" )"
                       R"(text-anchor="end">{5}</text>)",
                       number(kLeft - 5), number(s.y(tick)), number(kLeft), number(kLeft - 8),
                       number(s.y(tick) + 4), tick);
  }
  svg += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle">time unit</text>)",
                     number((kLeft + kWidth - kRight) / 2), number(kHeight - 10));
  svg += fmt::format(
      "<text x=\"14\" y=\"{0}\" transform=\"rotate(-90 14 {0})\" "
      "text-anchor=\"middle\">distance</text></g>",
      number((kTop + bottom) / 2));
  return svg;
}

std::string description(const ChartData& chart) {
  std::string text = fmt::format(
      "Distances of the hare and the turtle at {} sampled time units, from unit {} to unit {}; "
      "the finish is at {}.",
      chart.samples, chart.points.front().unit, chart.points.back().unit, chart.finish);
  const ChartPoint& last = chart.points.back();
  text += fmt::format(" At unit {} the hare is at {} and the turtle at {}.", last.unit, last.hare,
                      last.turtle);
  if (!chart.rests.empty())
    text += fmt::format(" The hare rests in {} stretches.", chart.rests.size());
  for (const ChartMark& m : chart.repositionings) {
    text += fmt::format(" Unit {}: the {} is moved by {:+}.", m.unit,
                        m.player == 'T' ? "turtle" : "hare", m.change);
  }
  return text;
}

const char* kStyle =
    "<style>.axis line{stroke:#888}.axis text,.label{font:12px sans-serif;fill:#555}"
    ".title{font:bold 14px sans-serif;fill:#333}.hare{fill:none;stroke:#d9480f;stroke-width:2}"
    ".turtle{fill:none;stroke:#2b8a3e;stroke-width:2}.finish{stroke:#1c7ed6;stroke-dasharray:6 4}"
    ".rest{fill:#adb5bd;fill-opacity:.25}.mark{stroke:#fff;stroke-width:1.5}"
    ".mark.T{fill:#2b8a3e}.mark.H{fill:#d9480f}.card{fill:#f1f3f5;stroke:#adb5bd}</style>";

std::string open_svg(const ChartLabels& labels, double height, const std::string& desc) {
  const std::string id = escape_markup(labels.id);
  return fmt::format(
      R"(<svg xmlns="http://www.w3.org/2000/svg" width="{0}" height="{1}" viewBox="0 0 {0} {1}" )"
      R"(role="img" aria-labelledby="{2}-title {2}-desc"><title id="{2}-title">{3}</title>)"
      R"(<desc id="{2}-desc">{4}</desc>{5})",
      number(kWidth), number(height), id, escape_markup(labels.title), escape_markup(desc), kStyle);
}

// A card's line is cut to what its width shows; the whole text stays in its description.
std::string card_line(const std::string& card) {
  constexpr std::size_t kFits = 110;
  if (card.size() <= kFits) return card;
  std::size_t cut = kFits;
  while (cut > 0 && (static_cast<unsigned char>(card[cut]) & 0xC0) == 0x80) --cut;  // UTF-8
  return card.substr(0, cut) + "\u2026";
}

std::string card_svg(const ChartData& chart, const ChartLabels& labels) {
  return open_svg(labels, 80, chart.card) +
         fmt::format(R"(<rect class="card" x="1" y="1" width="{}" height="78" rx="6"/>)"
                     R"(<text class="title" x="16" y="32">{}</text>)"
                     R"(<text class="label" x="16" y="56">{}</text></svg>)",
                     number(kWidth - 2), escape_markup(labels.title),
                     escape_markup(card_line(chart.card))) +
         "\n";
}

}  // namespace

std::string escape_markup(const std::string& text) {
  const std::string valid = printable_utf8(text);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::vector<int64_t> round_ticks(int64_t low, int64_t high, int count) {
  const int64_t step = nice_step(high - low, count);
  int64_t first = low / step * step;
  if (first < low) first += step;
  std::vector<int64_t> ticks;
  for (int64_t tick = first; tick <= high && ticks.size() < 20; tick += step) ticks.push_back(tick);
  return ticks;
}

ChartData chart_from_output(const std::string& output) {
  const Parsed parsed = parse(output);
  ChartData chart;
  chart.finish = parsed.finish;
  chart.samples = parsed.samples.size();
  if (!parsed.finish_seen || parsed.samples.empty()) {
    chart.card = "no time unit was reported: there is no race to draw";
    return chart;
  }
  chart.drawn = true;
  std::vector<int64_t> keep;
  for (const Record& r : applying(parsed.records)) {
    if (r.time > parsed.samples.back().unit) break;
    keep.push_back(r.time);
    const auto sample = std::lower_bound(parsed.samples.begin(), parsed.samples.end(), r.time,
                                         [](const ChartPoint& p, int64_t u) { return p.unit < u; });
    const int64_t at =
        sample == parsed.samples.end() ? 0 : (r.player == 'T' ? sample->turtle : sample->hare);
    chart.repositionings.push_back({r.time, r.player == 'T' ? 'T' : 'H', r.distance, at});
  }
  chart.points = decimate(parsed.samples, keep);
  chart.rests = rests(parsed.samples);
  return chart;
}

std::string chart_svg(const ChartData& chart, const ChartLabels& labels) {
  if (!chart.drawn) return card_svg(chart, labels);
  const Scale s = scale_for(chart);
  std::string svg = open_svg(labels, kHeight, description(chart));
  svg += fmt::format(R"(<text class="title" x="{}" y="24">{}</text>)", number(kLeft),
                     escape_markup(labels.title));
  for (const ChartRest& band : chart.rests) {
    svg += fmt::format(R"(<rect class="rest" x="{}" y="{}" width="{}" height="{}"/>)",
                       number(s.x(band.from)), number(kTop), number(s.x(band.to) - s.x(band.from)),
                       number(kHeight - kTop - kBottom));
  }
  svg += axes(s);
  const double finish_y = s.y(chart.finish);
  svg += fmt::format(R"(<line class="finish" x1="{0}" y1="{1}" x2="{2}" y2="{1}"/>)"
                     R"(<text class="label" x="{3}" y="{4}">finish {5}</text>)",
                     number(kLeft), number(finish_y), number(kWidth - kRight), number(kLeft + 6),
                     number(finish_y - 5), chart.finish);
  for (bool hare : {true, false}) {
    const ChartPoint& last = chart.points.back();
    svg +=
        fmt::format(R"(<polyline class="{0}" points="{1}"/>)"
                    R"(<text class="label" x="{2}" y="{3}">{0}</text>)",
                    hare ? "hare" : "turtle", polyline(chart, s, hare), number(s.x(last.unit) + 4),
                    number(s.y(hare ? last.hare : last.turtle) + (hare ? -4 : 12)));
  }
  for (const ChartMark& m : chart.repositionings) {
    svg += fmt::format(
        R"(<circle class="mark {}" cx="{}" cy="{}" r="5"><title>unit {}: {} {:+}</title></circle>)",
        m.player, number(s.x(m.unit)), number(s.y(m.at)), m.unit,
        m.player == 'T' ? "turtle" : "hare", m.change);
  }
  return svg + "</svg>\n";
}

}  // namespace race_check
