#include "chart.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "3_race/hare_tortoise.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/text.hpp"

namespace race_check {
namespace {

using ptk_tools::escape_markup;
using Real = long double;

constexpr std::size_t kBuckets = 500;
constexpr std::size_t kMaxRests = 1000;
constexpr std::size_t kDotsUpTo = 12;  // a line of so few points also shows its points
constexpr double kWidth = 720;
constexpr double kHeight = 400;
constexpr double kRight = 84;
constexpr double kTop = 44;
constexpr double kBottom = 48;
constexpr double kCharWidth = 7.2;  // a digit or a minus sign of the 12 px labels, generously
constexpr double kHeadroom = 0.06;  // of the span, above and below the lines

struct Parsed {
  std::optional<int64_t> finish;
  std::vector<Repositioning> records;
  std::vector<ChartPoint> samples;
};

Parsed parse(const std::string& output) {
  Parsed parsed;
  race_output::EchoedRace echoed = race_output::echoed_race(output);
  parsed.finish = echoed.finish;
  parsed.records = std::move(echoed.records);
  race_output::for_each_line(output, [&](std::string_view line) {
    race_output::ProgressPoint point;
    if (race_output::parse_progress_line(line, point)) {
      parsed.samples.push_back({point.unit, point.hare, point.turtle});
    }
  });
  return parsed;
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
  for (Real gap = 1; bands.size() > kMaxRests; gap *= 2) {
    std::vector<ChartRest> merged;
    for (const ChartRest& band : bands) {
      if (!merged.empty() && static_cast<Real>(band.from) - merged.back().to <= gap) {
        merged.back().to = band.to;
      } else {
        merged.push_back(band);
      }
    }
    bands.swap(merged);
  }
  return bands;
}

// The smallest of 1, 2, 5 times a power of ten that is at least `raw` (> 0).
Real nice_step(Real raw) {
  Real magnitude = 1;
  while (magnitude * 10 <= raw) magnitude *= 10;
  for (Real factor : {1.0L, 2.0L, 5.0L, 10.0L}) {
    if (magnitude * factor >= raw) return magnitude * factor;
  }
  return magnitude * 10;
}

int64_t clamped(Real value) {
  constexpr Real kLow = static_cast<Real>(std::numeric_limits<int64_t>::min());
  constexpr Real kHigh = static_cast<Real>(std::numeric_limits<int64_t>::max());
  if (value <= kLow) return std::numeric_limits<int64_t>::min();
  if (value >= kHigh) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(value);
}

std::string number(Real value) {
  return fmt::format("{:.1f}", static_cast<double>(value));
}

// The plot: its bounds in data and its place in the picture.
struct Scale {
  Real x_low, x_high, y_low, y_high;
  double left;  // the plot's left edge: room for the longest tick label and the axis title
  Real x(int64_t unit) const {
    return left + (kWidth - left - kRight) * (static_cast<Real>(unit) - x_low) / (x_high - x_low);
  }
  Real y(int64_t distance) const {
    return kHeight - kBottom -
           (kHeight - kTop - kBottom) * (static_cast<Real>(distance) - y_low) / (y_high - y_low);
  }
};

std::vector<int64_t> y_ticks(const Scale& s) {
  return round_ticks(clamped(std::ceil(s.y_low)), clamped(std::floor(s.y_high)), 5);
}

Scale scale_for(const ChartData& chart) {
  Real low = std::min<int64_t>(0, chart.finish);
  Real high = std::max<int64_t>(0, chart.finish);
  for (const ChartPoint& p : chart.points) {
    low = std::min({low, static_cast<Real>(p.hare), static_cast<Real>(p.turtle)});
    high = std::max({high, static_cast<Real>(p.hare), static_cast<Real>(p.turtle)});
  }
  if (high == low) high = low + 1;
  const Real room = (high - low) * kHeadroom;
  Scale s{static_cast<Real>(chart.points.front().unit), static_cast<Real>(chart.points.back().unit),
          low < 0 ? low - room : low, high + room, 0};
  if (s.x_high == s.x_low) {  // one unit: its points in the middle, under its own tick
    s.x_low -= 0.5;
    s.x_high += 0.5;
  }
  std::size_t widest = 1;
  for (int64_t tick : y_ticks(s)) widest = std::max(widest, fmt::format("{}", tick).size());
  s.left = 30 + kCharWidth * static_cast<double>(widest);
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

std::string dots(const ChartData& chart, const Scale& s, bool hare) {
  std::string svg;
  if (chart.points.size() > kDotsUpTo) return svg;
  for (const ChartPoint& p : chart.points) {
    svg +=
        fmt::format(R"(<circle class="dot {}" cx="{}" cy="{}" r="{}"/>)", hare ? "hare" : "turtle",
                    number(s.x(p.unit)), number(s.y(hare ? p.hare : p.turtle)), hare ? 5.5 : 3.5);
  }
  return svg;
}

std::string axes(const Scale& s) {
  std::string svg;
  const double bottom = kHeight - kBottom;
  svg += fmt::format(R"(<g class="axis"><line x1="{0}" y1="{1}" x2="{2}" y2="{1}"/>)"
                     R"(<line x1="{0}" y1="{3}" x2="{0}" y2="{1}"/>)",
                     number(s.left), number(bottom), number(kWidth - kRight), number(kTop));
  for (int64_t tick : round_ticks(clamped(std::ceil(s.x_low)), clamped(std::floor(s.x_high)), 6)) {
    svg += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{0}" y2="{2}"/><text x="{0}" y="{3}" )"
                       R"(text-anchor="middle">{4}</text>)",
                       number(s.x(tick)), number(bottom), number(bottom + 5), number(bottom + 18),
                       tick);
  }
  for (int64_t tick : y_ticks(s)) {
    svg += fmt::format(R"(<line x1="{0}" y1="{1}" x2="{2}" y2="{1}"/><text x="{3}" y="{4}" )"
                       R"(text-anchor="end">{5}</text>)",
                       number(s.left - 5), number(s.y(tick)), number(s.left), number(s.left - 8),
                       number(s.y(tick) + 4), tick);
  }
  svg += fmt::format(R"(<text x="{}" y="{}" text-anchor="middle">time unit</text>)",
                     number((s.left + kWidth - kRight) / 2), number(kHeight - 10));
  svg += fmt::format(
      "<text x=\"14\" y=\"{0}\" transform=\"rotate(-90 14 {0})\" "
      "text-anchor=\"middle\">distance</text></g>",
      number((kTop + bottom) / 2));
  return svg;
}

// The finish's label sits at the plot's left, above its line, or below it when the line runs
// along the plot's top.
std::string finish_line(const ChartData& chart, const Scale& s) {
  const Real y = s.y(chart.finish);
  const Real label_y = y - kTop < 16 ? y + 15 : y - 5;
  return fmt::format(R"(<line class="finish" x1="{0}" y1="{1}" x2="{2}" y2="{1}"/>)"
                     R"(<text class="label" x="{3}" y="{4}">finish {5}</text>)",
                     number(s.left), number(y), number(kWidth - kRight), number(s.left + 10),
                     number(label_y), chart.finish);
}

// The lines' names at the height of their last points, in the right margin, kept apart when
// those are close.
std::string line_names(const ChartData& chart, const Scale& s) {
  const ChartPoint& last = chart.points.back();
  Real hare_y = s.y(last.hare) + 4;
  Real turtle_y = s.y(last.turtle) + 4;
  constexpr Real kApart = 14;
  if (std::fabs(hare_y - turtle_y) < kApart) {
    const Real middle = (hare_y + turtle_y) / 2;
    const bool hare_above = last.hare >= last.turtle;
    hare_y = middle + (hare_above ? -kApart / 2 : kApart / 2);
    turtle_y = middle + (hare_above ? kApart / 2 : -kApart / 2);
  }
  const std::string x = number(kWidth - kRight + 8);
  return fmt::format(R"(<text class="label" x="{0}" y="{1}">hare</text>)"
                     R"(<text class="label" x="{0}" y="{2}">turtle</text>)",
                     x, number(hare_y), number(turtle_y));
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

// Light colours by default, dark ones where the reader's theme is dark.
const char* kStyle =
    "<style>.axis line{stroke:#868e96}.axis text,.label{font:12px sans-serif;fill:#495057}"
    ".title{font:bold 14px sans-serif;fill:#212529}"
    ".hare{fill:none;stroke:#d9480f;stroke-width:5;stroke-opacity:.6;stroke-linejoin:round}"
    ".turtle{fill:none;stroke:#2b8a3e;stroke-width:2;stroke-linejoin:round;"
    "stroke-dasharray:7 4}"
    ".dot.hare{fill:#d9480f;stroke:none}.dot.turtle{fill:#2b8a3e;stroke:none}"
    ".finish{stroke:#1c7ed6;stroke-dasharray:6 4}"
    ".rest{fill:#adb5bd;fill-opacity:.25}.mark{stroke:#fff;stroke-width:1.5}"
    ".mark.T{fill:#2b8a3e}.mark.H{fill:#d9480f}.card{fill:#f1f3f5;stroke:#adb5bd}"
    "@media (prefers-color-scheme:dark){.axis line{stroke:#868e96}"
    ".axis text,.label{fill:#ced4da}.title{fill:#f1f3f5}.hare,.mark.H,.dot.hare{stroke:#ff922b}"
    ".dot.hare,.mark.H{fill:#ff922b}.turtle{stroke:#69db7c}.dot.turtle,.mark.T{fill:#69db7c}"
    ".finish{stroke:#4dabf7}.mark{stroke:#1a1b1e}.card{fill:#25262b;stroke:#495057}"
    ".dot{stroke:none}}</style>";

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

std::vector<int64_t> round_ticks(int64_t low, int64_t high, int count) {
  std::vector<int64_t> ticks;
  if (high < low || count < 1) return ticks;
  const Real span = static_cast<Real>(high) - static_cast<Real>(low);
  const Real step = span == 0 ? 1 : nice_step(span / count);
  for (Real tick = std::ceil(static_cast<Real>(low) / step) * step;
       tick <= static_cast<Real>(high) && ticks.size() < 20; tick += step) {
    ticks.push_back(clamped(tick));
  }
  return ticks;
}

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

ChartData chart_from_output(const std::string& output) {
  const Parsed parsed = parse(output);
  ChartData chart;
  chart.finish = parsed.finish.value_or(0);
  chart.samples = parsed.samples.size();
  if (!parsed.finish || parsed.samples.empty()) {
    chart.card = "no time unit was reported: there is no race to draw";
    return chart;
  }
  chart.drawn = true;
  std::vector<int64_t> keep;
  const auto applying = static_cast<std::size_t>(
      applying_records(parsed.records.data(), static_cast<int32_t>(parsed.records.size())));
  for (std::size_t k = 0; k < applying; ++k) {
    const Repositioning& r = parsed.records[k];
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
  if (!chart.drawn || chart.points.empty()) return card_svg(chart, labels);
  const Scale s = scale_for(chart);
  std::string svg = open_svg(labels, kHeight, description(chart));
  svg += fmt::format(R"(<text class="title" x="{}" y="24">{}</text>)", number(s.left),
                     escape_markup(labels.title));
  for (const ChartRest& band : chart.rests) {
    svg += fmt::format(R"(<rect class="rest" x="{}" y="{}" width="{}" height="{}"/>)",
                       number(s.x(band.from)), number(kTop), number(s.x(band.to) - s.x(band.from)),
                       number(kHeight - kTop - kBottom));
  }
  svg += axes(s);
  svg += finish_line(chart, s);
  // The turtle's line is dashed and drawn over the hare's, so where the two coincide both show.
  for (bool hare : {true, false}) {
    svg += fmt::format(R"(<polyline class="{}" points="{}"/>)", hare ? "hare" : "turtle",
                       polyline(chart, s, hare));
    svg += dots(chart, s, hare);
  }
  svg += line_names(chart, s);
  for (const ChartMark& m : chart.repositionings) {
    const char player = m.player == 'T' ? 'T' : 'H';
    svg += fmt::format(
        R"(<circle class="mark {}" cx="{}" cy="{}" r="5"><title>unit {}: {} {:+}</title></circle>)",
        player, number(s.x(m.unit)), number(s.y(m.at)), m.unit, player == 'T' ? "turtle" : "hare",
        m.change);
  }
  return svg + "</svg>\n";
}

}  // namespace race_check
