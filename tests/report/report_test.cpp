// The charts and the HTML report: SVGs parsed back and one compared byte for byte with a golden
// file, a race of a million progress lines drawn within a bounded size, the reports rendered
// again from a saved result, and the page and a chart loaded in a real headless Chromium (its DOM
// after the page's script ran, its console, and a screenshot).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/browser.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::Browser;
using testing_support::console_lines;
using testing_support::count_of;
using testing_support::describe;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

RunResult race_check(const std::vector<std::string>& args, const std::string& directory) {
  std::vector<std::string> argv = {"race_check"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.working_directory = directory;
  return run_program(RACE_CHECK_PATH, argv, options);
}

std::vector<std::pair<double, double>> points_of(const pugi::xml_node& polyline) {
  std::vector<std::pair<double, double>> points;
  std::istringstream in(polyline.attribute("points").value());
  for (std::string pair; in >> pair;) {
    const auto comma = pair.find(',');
    points.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return points;
}

pugi::xml_node by_class(const pugi::xml_node& svg, const char* element, const char* cls) {
  return svg.find_node([&](const pugi::xml_node& n) {
    return std::string(n.name()) == element && std::string(n.attribute("class").value()) == cls;
  });
}

TEST(Chart, SmallRaceMatchesItsGoldenFile) {
  const ScratchDir scratch("ptk_chart");
  const RunResult r =
      race_check({"--chart", scratch.path(), "races/readme_example.txt"}, SOURCE_DIR);
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_EQ(read_file(scratch.file("readme_example.svg")),
            read_file(std::string(GOLDEN_DIR) + "/readme_example.svg"));
}

// Two lines with a point per progress line, the finish between the samples around it, and a
// marker with its tooltip for the repositioning.
TEST(Chart, LinesFinishAndMarkerAreWhereTheOutputSaysTheyAre) {
  const ScratchDir scratch("ptk_chart");
  ASSERT_EQ(
      race_check({"--chart", scratch.path(), "races/customary_layout.txt"}, SOURCE_DIR).exit_status,
      0);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_file(scratch.file("customary_layout.svg").c_str()));
  const pugi::xml_node svg = doc.child("svg");
  EXPECT_STREQ(svg.attribute("role").value(), "img");
  EXPECT_STREQ(svg.child("title").text().get(), "customary_layout \u2014 T won, as expected");
  EXPECT_FALSE(svg.child("desc").empty());
  const auto hare = points_of(by_class(svg, "polyline", "hare"));
  const auto turtle = points_of(by_class(svg, "polyline", "turtle"));
  ASSERT_EQ(hare.size(), 17u);  // units 0 to 16, one progress line each
  ASSERT_EQ(turtle.size(), 17u);
  // The turtle is at 58 at unit 15 and at 61 at unit 16: the finish, 60, lies two thirds of the
  // way between them.
  const double finish_y = by_class(svg, "line", "finish").attribute("y1").as_double();
  const double expected = turtle[15].second + (turtle[16].second - turtle[15].second) * 2 / 3;
  EXPECT_NEAR(finish_y, expected, 0.2);
  const pugi::xml_node mark = by_class(svg, "circle", "mark T");
  EXPECT_STREQ(mark.child("title").text().get(), "unit 5: turtle +10");
  EXPECT_NEAR(mark.attribute("cx").as_double(), turtle[5].first, 0.01);
  EXPECT_NEAR(mark.attribute("cy").as_double(), turtle[5].second, 0.01);
}

TEST(Chart, RefusedAndTimedOutFilesGetACard) {
  const ScratchDir scratch("ptk_chart");
  fs::create_directories(scratch.file("suite"));
  std::ofstream(scratch.file("suite/refused.txt")) << "1 2 3";
  std::ofstream(scratch.file("suite/endless.txt")) << "1 0 0 0 1 10 0 T";
  // Held to the verdict, the endless race runs until its timeout (not to its 1000th unit).
  race_check({"--compare", "verdict", "--timeout", "0.3", "--chart", "charts", "suite"},
             scratch.path());
  for (const char* name : {"refused", "endless"}) {
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_file(scratch.file(std::string("charts/") + name + ".svg").c_str()));
    EXPECT_TRUE(
        doc.child("svg")
            .find_node([](const pugi::xml_node& n) { return std::string(n.name()) == "polyline"; })
            .empty());
    EXPECT_FALSE(by_class(doc.child("svg"), "rect", "card").empty()) << name;
  }
  EXPECT_NE(read_file(scratch.file("charts/endless.svg")).find("TIMEOUT: no end within 0.3 s"),
            std::string::npos);
}

// A stand-in prints a million progress lines; the chart stays small and keeps the extremes.
TEST(Chart, MillionProgressLinesGiveABoundedChart) {
  const ScratchDir scratch("ptk_chart");
  const std::string stand_in = scratch.file("million.sh");
  std::ofstream(stand_in)
      << "#!/bin/sh\nprintf '| Total distance  : 2000000    |\\n'\n"
         "awk 'BEGIN { for (u = 0; u < 1000000; u++) { h = (u == 123457) ? 3000000 : u; "
         "printf \"Hare distance %d and turtle distance %d at time unit %d\\n\", h, 2 * u, u } }'\n"
         "echo 'Correct output.'\n";
  chmod(stand_in.c_str(), 0755);
  fs::create_directories(scratch.file("suite"));
  std::ofstream(scratch.file("suite/big.txt")) << "1 2 1 0 1 2000000 0 T";
  const RunResult r = race_check({"--race-sim", stand_in, "--compare", "verdict", "--max-output",
                                  "200000000", "--chart", "charts", "suite"},
                                 scratch.path());
  ASSERT_EQ(r.exit_status, 0) << r.out;
  const std::string svg = read_file(scratch.file("charts/big.svg"));
  EXPECT_LT(svg.size(), std::size_t{400} << 10);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(svg.c_str()));
  const auto hare = points_of(by_class(doc.child("svg"), "polyline", "hare"));
  EXPECT_LE(hare.size(), 3100u);
  EXPECT_GE(hare.size(), 500u);
  // The spike at unit 123457 (3,000,000, where every other point is at most 999,999) is kept:
  // the highest point stands far above the next.
  std::vector<double> heights;
  for (const auto& p : hare) heights.push_back(p.second);
  std::sort(heights.begin(), heights.end());
  EXPECT_LT(heights[0], heights[1] - 100)
      << "no spike: the highest points are " << heights[0] << " and " << heights[1];
}

TEST(Reports, RenderedAgainFromTheSavedResultAreTheSameBytes) {
  const ScratchDir scratch("ptk_report");
  const std::string first = scratch.file("first");
  const std::string again = scratch.file("again");
  const RunResult run = race_check({"--json", first + ".json", "--html", first + ".html", "--chart",
                                    first + "_charts", "--junit", first + ".xml", "races/"},
                                   SOURCE_DIR);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  const RunResult render =
      race_check({"--from-json", first + ".json", "--html", again + ".html", "--chart",
                  first + "_charts_again", "--junit", again + ".xml"},
                 SOURCE_DIR);
  ASSERT_EQ(render.exit_status, 0) << render.err;
  EXPECT_EQ(read_file(first + ".html"), read_file(again + ".html"));
  for (const auto& entry : fs::directory_iterator(first + "_charts")) {
    EXPECT_EQ(read_file(entry.path().string()),
              read_file(first + "_charts_again/" + entry.path().filename().string()))
        << entry.path();
  }
  // The JUnit report names each chart; apart from the directory the two agree.
  std::string junit = read_file(again + ".xml");
  EXPECT_NE(junit.find("chart: " + first + "_charts_again/customary_layout.svg"),
            std::string::npos);
  junit = std::regex_replace(junit, std::regex("_charts_again/"), "_charts/");
  EXPECT_EQ(read_file(first + ".xml"), junit);
  EXPECT_EQ(
      race_check({"--from-json", scratch.file("missing.json"), "--html", "x.html"}, SOURCE_DIR)
          .exit_status,
      2);
}

TEST_F(Browser, ExamplePageLoadsCleanlyWithEveryRowAndChart) {
  const ScratchDir scratch("ptk_report");
  const std::string page = scratch.file("report.html");
  ASSERT_EQ(race_check({"--html", page, "races/"}, SOURCE_DIR).exit_status, 0);
  std::size_t examples = 0;
  for (const auto& entry : fs::directory_iterator(std::string(SOURCE_DIR) + "/races")) {
    examples += entry.path().extension() == ".txt";
  }
  std::string console;
  const std::string dom = dump_dom("file://" + page, &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_EQ(count_of(dom, "<tr data-status=\"PASS\">"), examples) << dom.substr(0, 2000);
  EXPECT_EQ(count_of(dom, "<article id=\"file-"), examples);
  EXPECT_EQ(count_of(dom, "<svg "), examples);
  EXPECT_EQ(count_of(dom, "<polyline "), 2 * count_of(dom, "class=\"finish\""));
  EXPECT_GT(count_of(dom, "class=\"finish\""), examples / 2);
  EXPECT_EQ(count_of(dom, "<p id=\"filters\">"), 1u) << "the script shows the filter";
  const RunResult shot = chromium(
      {"--window-size=1200,900", "--screenshot=" + scratch.file("shot.png"), "file://" + page});
  ASSERT_TRUE(fs::exists(scratch.file("shot.png"))) << shot.err;
  EXPECT_GT(fs::file_size(scratch.file("shot.png")), std::size_t{20000}) << "a blank page";
}

TEST_F(Browser, StatusFilterHidesTheOtherRows) {
  const ScratchDir scratch("ptk_report");
  fs::create_directories(scratch.file("suite"));
  std::ofstream(scratch.file("suite/a.txt")) << "1 3 9 4 2 60 1 T 5 10 T";
  std::ofstream(scratch.file("suite/b.txt")) << "1 3 9 4 2 60 1 T 5 10 H";
  std::ofstream(scratch.file("suite/c.txt")) << "1 2";
  // b and c are held to expected outputs that their race and refusal contradict.
  std::ofstream(scratch.file("suite/b.out")) << "Correct output.\n";
  std::ofstream(scratch.file("suite/c.out")) << "Correct output.\n";
  race_check({"--html", "report.html", "suite"}, scratch.path());
  const std::string dom = dump_dom("file://" + scratch.file("report.html") + "#status=FAIL");
  EXPECT_EQ(count_of(dom, "<tr data-status=\"PASS\" hidden=\"\">"), 1u) << dom;
  EXPECT_EQ(count_of(dom, "<tr data-status=\"ERROR\" hidden=\"\">"), 1u);
  EXPECT_EQ(count_of(dom, "<tr data-status=\"FAIL\">"), 1u);
  EXPECT_EQ(count_of(dom, "<article id=\"file-1\" data-status=\"FAIL\">"), 1u);
  EXPECT_NE(dom.find("wrong winner: expected H, computed T"), std::string::npos);
}

// A file named <b>&.txt and an output that tries to close the page's script stay text.
TEST_F(Browser, FileNamesAndOutputsCannotBreakThePage) {
  const ScratchDir scratch("ptk_report");
  fs::create_directories(scratch.file("suite"));
  std::ofstream(scratch.file("suite/<b>&.txt")) << "1 3 9 4 2 60 1 T 5 10 T";
  const std::string stand_in = scratch.file("hostile.sh");
  std::ofstream(stand_in) << "#!/bin/sh\necho '</script><script>document.title=\"broken\"</script>"
                             "<img src=x onerror=\"document.title=1\">'\necho 'Correct output.'\n";
  chmod(stand_in.c_str(), 0755);
  ASSERT_EQ(
      race_check({"--race-sim", stand_in, "--compare", "verdict", "--html", "report.html", "suite"},
                 scratch.path())
          .exit_status,
      0);
  std::string console;
  const std::string dom = dump_dom("file://" + scratch.file("report.html"), &console);
  EXPECT_EQ(count_of(dom, "<script"), 1u) << "only the page's own script";
  EXPECT_EQ(count_of(dom, "<img"), 0u);
  EXPECT_EQ(count_of(dom, "<b>"), 0u);
  EXPECT_NE(dom.find("<title>race_check: 1 passed, 0 failed</title>"), std::string::npos);
  EXPECT_NE(dom.find("suite/&lt;b&gt;&amp;.txt"), std::string::npos);
  EXPECT_NE(dom.find("&lt;/script&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
}

TEST_F(Browser, ChartRendersOnItsOwn) {
  const ScratchDir scratch("ptk_report");
  ASSERT_EQ(race_check({"--chart", scratch.path(), "races/hare_wins.txt"}, SOURCE_DIR).exit_status,
            0);
  const std::string svg = scratch.file("hare_wins.svg");
  std::string console;
  const std::string dom = dump_dom("file://" + svg, &console);
  EXPECT_EQ(count_of(dom, "<polyline"), 2u) << dom.substr(0, 500);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  chromium({"--window-size=760,440", "--screenshot=" + scratch.file("chart.png"), "file://" + svg});
  EXPECT_GT(fs::file_size(scratch.file("chart.png")), std::size_t{8000});
}

}  // namespace
