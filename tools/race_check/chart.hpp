// Pictures of a race, drawn from the run's own output (the tables it echoes and its progress
// lines), so a chart shows what the program under test did, not what it should have done.
//
// Guarantees:
// - Bounded size: at most about 3,000 points per line, whatever the number of progress lines;
//   the samples are decimated in buckets that keep each bucket's first, last, lowest and
//   highest points, and every unit with a repositioning; rest shadings are merged down to at
//   most 1,000 bands.
// - Deterministic bytes for the same output and status.
// - A run that printed no progress line gets a card saying why instead of a chart.
// - Every text in the SVG is escaped; the SVG has a title, a description, role="img" and an
//   accessible name, so it can be read without being seen.
#ifndef PTHREAD_KIT_RACE_CHECK_CHART_HPP
#define PTHREAD_KIT_RACE_CHECK_CHART_HPP

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace race_check {

struct ChartPoint {
  int64_t unit;
  int64_t hare;
  int64_t turtle;
};

struct ChartMark {
  int64_t unit;
  char player;  // 'T' for the turtle, any other letter the hare
  int64_t change;
  int64_t at;  // the moved player's distance at that unit's end, where it was sampled
};

struct ChartRest {
  int64_t from;
  int64_t to;
};

struct ChartData {
  bool drawn = false;  // false: `card` says why there is no chart
  std::string card;
  int64_t finish = 0;
  std::size_t samples = 0;  // progress lines read
  std::vector<ChartPoint> points;
  std::vector<ChartMark> repositionings;
  std::vector<ChartRest> rests;
};

// Reads the chart's data from a run's standard output; one without a race gets a card.
ChartData chart_from_output(const std::string& output);

struct ChartLabels {
  std::string id;     // unique within a page: prefixes the SVG's element ids
  std::string title;  // "hare_wins — H won, as expected"
};

std::string chart_svg(const ChartData& chart, const ChartLabels& labels);

// Round tick values covering [low, high], about `count` of them.
std::vector<int64_t> round_ticks(int64_t low, int64_t high, int count);

// Text made safe for XML and HTML, as element content or inside double quotes.
std::string escape_markup(const std::string& text);

}  // namespace race_check

#endif
