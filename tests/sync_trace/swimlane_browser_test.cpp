// The swimlane page in a real headless Chromium: its DOM after the page's script ran (lanes,
// arrows, the summary tables), zoom and highlight driven by a script added to a copy of the
// page, a large trace drawn on a canvas, hostile names kept as text, no console errors, and
// screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/browser.hpp"
#include "tests/support/scratch_dir.hpp"
#include "tests/support/source_lines.hpp"
#include "tests/support/subprocess.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::console_lines;
using testing_support::count_of;
using testing_support::describe;
using testing_support::kSanitizedBuild;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Each test follows one path: page_of traces a program and yields its page, page_data reads the
// JSON embedded in that page, and dump_dom returns the markup after the scripts have run. Expected
// counts come from the JSON where thread timing changes them from run to run.
class Swimlane : public testing_support::Browser {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from here, so in a sanitized build neither the browser's set-up nor the
    // test body runs.
    if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
    Browser::SetUp();
  }

  // Traces `command` and returns the page's path.
  std::string page_of(const std::vector<std::string>& command, const std::string& name = "page") {
    // The path to run is passed separately, so the first element only fills argv[0]. The "--"
    // keeps the traced command's own options from being read as the tracer's.
    std::vector<std::string> argv = {
        "sync_trace", "-o", scratch_.file(name + ".json"), "--html", scratch_.file(name + ".html"),
        "--"};
    argv.insert(argv.end(), command.begin(), command.end());
    RunOptions options;
    // A relative name in `command`, such as test-file=long.txt, is found in the scratch directory,
    // so a test must write that file before it calls page_of.
    options.working_directory = scratch_.path();
    const RunResult r = run_program(SYNC_TRACE_PATH, argv, options);
    // EXPECT, since gtest's ASSERT macros need a function that returns void. After a failed trace
    // the path is still returned and the test goes on.
    EXPECT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    return scratch_.file(name + ".html");
  }

  // A copy of the page with `script` run after the page's own, for tests that drive it.
  std::string driven(const std::string& page, const std::string& script) {
    std::string html = read_file(page);
    // The last "</body>" is taken, so the same text earlier in the page does not matter. Scripts
    // run in document order, so the added one finds the `swimlane` object already defined. Without
    // the tag, insert would throw out_of_range.
    const auto end = html.rfind("</body>");
    html.insert(end, "<script>" + script + "</script>\n");
    const std::string copy = page + ".driven.html";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the browser opens it.
    std::ofstream(copy) << html;
    return copy;
  }

  // The JSON is what lies between this exact opening tag and the next "</script>". A change in the
  // tag's attributes or their order breaks the search, and a literal "</script>" inside the data
  // would cut the JSON short.
  static json page_data(const std::string& page) {
    const std::string html = read_file(page);
    const std::string open = "<script type=\"application/json\" id=\"trace-data\">";
    const auto begin = html.find(open) + open.size();
    return json::parse(html.substr(begin, html.find("</script>", begin) - begin));
  }

  // Gives the first match in the whole DOM, with entities left undecoded. A missing attribute and
  // an empty one both give "", on which a caller's std::stoi throws and fails the test. `name`
  // goes into the regular expression unescaped, so it must hold no special characters.
  static std::string attribute(const std::string& dom, const std::string& name) {
    std::smatch m;
    std::regex_search(dom, m, std::regex(name + "=\"([^\"]*)\""));
    return m.size() > 1 ? m[1].str() : "";
  }

  ScratchDir scratch_{"ptk_swimlane"};
};

TEST_F(Swimlane, PingpongPageHasALaneForEachThreadAndAnArrowForEachWake) {
  const std::string page = page_of({BARRIER_PINGPONG_PATH});
  const json data = page_data(page);
  std::size_t arrows = 0;
  std::size_t by_kind[4] = {};
  for (const json& w : data["waits"]) {
    // Column 7 is negative for a wait that has no arrow: rows with 5, -1 and 0 there add 2. Column
    // 1 is the kind and indexes by_kind, so it must be 0 to 3.
    arrows += w[7].get<long>() >= 0;
    ++by_kind[w[1].get<std::size_t>()];
  }
  std::string console;
  const std::string dom = dump_dom("file://" + page, &console);
  // A single console line of any sort that console_lines keeps fails the test.
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_EQ(attribute(dom, "data-mode"), "svg");
  EXPECT_EQ(count_of(dom, "<g class=\"lane\""), 3u) << "main and the two workers";
  EXPECT_EQ(count_of(dom, "<g class=\"process\""), 1u);
  EXPECT_EQ(count_of(dom, "<path class=\"arrow\""), arrows);
  // Without a lower bound, a page with no arrows and data with none would agree at 0.
  EXPECT_GT(arrows, 40u);
  for (int kind = 0; kind < 4; ++kind) {
    // The pattern leaves the class attribute open after the kind, so a rectangle with further
    // classes still counts.
    EXPECT_EQ(count_of(dom, "<rect class=\"wait k" + std::to_string(kind)), by_kind[kind]) << kind;
  }
  // The joins are fixed by the program, so their number is exact; the condition waits depend on
  // scheduling and get only a lower bound.
  EXPECT_EQ(by_kind[3], 2u) << "main's joins";
  EXPECT_GT(by_kind[1], 40u) << "the barriers' condition waits";
  for (const char* lane : {">main<", ">ThreadRoutine#1<", ">ThreadRoutine#2<"}) {
    EXPECT_NE(dom.find(lane), std::string::npos) << lane;
  }
  EXPECT_NE(dom.find("<table id=\"objects\">"), std::string::npos);
  EXPECT_NE(dom.find("<td>b1.barrier_reached</td>"), std::string::npos);
  EXPECT_NE(dom.find("<table id=\"threads\">"), std::string::npos);
  const RunResult shot = chromium(
      {"--window-size=1400,900", "--screenshot=" + scratch_.file("shot.png"), "file://" + page});
  // ASSERT, because fs::file_size throws on a missing file and the browser's error text would then
  // not be shown.
  ASSERT_TRUE(fs::exists(scratch_.file("shot.png"))) << shot.err;
  EXPECT_GT(fs::file_size(scratch_.file("shot.png")), std::size_t{30000}) << "a blank page";
}

TEST_F(Swimlane, ZoomAndHighlightDrivenByScript) {
  const std::string page = page_of({BARRIER_PINGPONG_PATH});
  // The second quarter of the span the waits cover, whenever the program's start-up ended.
  double first = 1e300, last = 0;
  const json data = page_data(page);
  for (const json& w : data["waits"]) {
    first = std::min(first, w[2].get<double>());
    last = std::max(last, w[3].get<double>());
  }
  // With waits from 100 to 500 the quarter is 100 and the view runs from 200 to 300, which leaves
  // waits outside it on both sides unless they are bunched.
  const double quarter = (last - first) / 4;
  const double view_from = first + quarter, view_to = first + 2 * quarter;
  const std::string from = std::to_string(view_from), to = std::to_string(view_to);
  std::string console;
  // The order in the script matters: the visible rectangles are counted after the zoom, by their
  // display style, as hidden ones stay in the DOM. Column 4 of the first wait is the object to
  // highlight. The counts go into attributes of the body because the dumped markup is all that
  // comes back.
  const std::string dom = dump_dom(
      "file://" + driven(page, "swimlane.zoom(" + from + "," + to +
                                   ");"
                                   "var shown = Array.prototype.filter.call("
                                   "document.querySelectorAll('rect.wait'),"
                                   "function (r) { return r.style.display !== 'none'; }).length;"
                                   "swimlane.highlight(JSON.parse(document.getElementById("
                                   "'trace-data').textContent).waits[0][4]);"
                                   "document.body.setAttribute('data-shown', shown);"
                                   "document.body.setAttribute('data-total',"
                                   "document.querySelectorAll('rect.wait').length);"),
      &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  char expected[64];
  // Formatted from the strings handed to the script, not from the original doubles, so both sides
  // round the same number: 200.12345678 is passed as 200.123457 and shown as 200.123.
  std::snprintf(expected, sizeof expected, "%.3f-%.3f", std::stod(from), std::stod(to));
  EXPECT_EQ(attribute(dom, "data-view"), expected);
  const int shown = std::stoi(attribute(dom, "data-shown"));
  const int total = std::stoi(attribute(dom, "data-total"));
  // Both bounds are needed: a zoom that hid everything would pass the upper one alone, and a zoom
  // that did nothing would pass the lower one.
  EXPECT_GT(shown, 0);
  EXPECT_LT(shown, total) << "a quarter of the run shows fewer intervals";
  // The leading space and closing quote match the word only as the last of several classes, not as
  // a word elsewhere in the page.
  EXPECT_GT(count_of(dom, " highlight\""), 0u) << "the first wait's object's events";
  EXPECT_GT(count_of(dom, " dim\""), 0u) << "the others";
}

TEST_F(Swimlane, LargeTraceIsDrawnOnACanvas) {
  std::ofstream(scratch_.file("long.txt")) << "100 1 1 1000000 1 400 0 T\n";
  const std::string page = page_of({RACE_SIM_PATH, "test-file=long.txt"});
  // Checks the premise first: with a small trace the canvas checks below would fail for a
  // misleading reason.
  ASSERT_GT(page_data(page)["waits"].size(), 3000u);
  std::string console;
  const std::string dom = dump_dom("file://" + driven(page, "swimlane.zoom(0, 100);"), &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_EQ(attribute(dom, "data-mode"), "canvas");
  EXPECT_EQ(attribute(dom, "data-view"), "0.000-100.000");
  EXPECT_EQ(count_of(dom, "<canvas"), 1u);
  EXPECT_EQ(count_of(dom, "<rect class=\"wait"), 0u) << "no element per interval";
  // Lanes remain SVG groups in canvas mode; only the intervals lose their elements.
  EXPECT_EQ(count_of(dom, "<g class=\"lane\""), 5u) << "main and the four actors";
  const RunResult shot = chromium(
      {"--window-size=1400,900", "--screenshot=" + scratch_.file("long.png"), "file://" + page});
  EXPECT_GT(fs::file_size(scratch_.file("long.png")), std::size_t{30000}) << shot.err;
}

// The page of a failing schedule kept by --explore marks its preemption on the lane of the
// thread that went on, and lists it in words.
TEST_F(Swimlane, ExploredScheduleMarksItsPreemptions) {
  // page_of does not fit here, since it expects exit status 0 and passes no exploring options.
  const std::vector<std::string> argv = {"sync_trace",
                                         "--explore",
                                         "50",
                                         "--schedule-out",
                                         scratch_.file("abba.schedule"),
                                         "-o",
                                         scratch_.file("abba.json"),
                                         "--html",
                                         scratch_.file("abba.html"),
                                         SCHED_BUGS_PATH,
                                         "abba"};
  RunOptions options;
  options.working_directory = scratch_.path();
  const RunResult r = run_program(SYNC_TRACE_PATH, argv, options);
  ASSERT_EQ(r.exit_status, 1) << describe(r);
  const std::string page = scratch_.file("abba.html");
  const json data = page_data(page);
  // ASSERT, since indexing past the end of a const json array is undefined.
  ASSERT_EQ(data["preemptions"].size(), 1u);
  // A preemption's first column is an index into `threads`, so a 2 there means that threads[2]
  // must be ba#2.
  EXPECT_EQ(data["threads"][data["preemptions"][0][0].get<std::size_t>()]["name"], "ba#2");
  std::string console;
  const std::string dom = dump_dom("file://" + page, &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_EQ(count_of(dom, "<rect class=\"preemption\""), 1u);
  EXPECT_NE(dom.find("The schedule fails with 1 preemption (marked on the lanes)"),
            std::string::npos);
  // The source line is written out, so moving that lock in sched_bugs.c means changing this text.
  EXPECT_NE(dom.find("(1) after ab#1 locks a at sched_bugs.c:26 (ab), ba#2 runs and starts"),
            std::string::npos);
  const RunResult shot = chromium(
      {"--window-size=1200,700", "--screenshot=" + scratch_.file("abba.png"), "file://" + page});
  EXPECT_GT(fs::file_size(scratch_.file("abba.png")), std::size_t{20000}) << shot.err;
}

// A thread that crashes: its lane has the mark, the page says where, and the trace keeps the
// fatal signal with its place; the program still ends by the signal.
TEST_F(Swimlane, ACrashIsMarkedOnItsLane) {
  const std::vector<std::string> argv = {"sync_trace",
                                         "-o",
                                         scratch_.file("crash.json"),
                                         "--html",
                                         scratch_.file("crash.html"),
                                         "--",
                                         SHAPES_PATH,
                                         "crash"};
  RunOptions options;
  options.working_directory = scratch_.path();
  const RunResult r = run_program(SYNC_TRACE_PATH, argv, options);
  ASSERT_TRUE(r.exited) << describe(r);
  // A death by signal is reported the way a shell does, as 128 plus the signal's number: 139 for
  // SIGSEGV, 11.
  EXPECT_EQ(r.exit_status, 128 + 11) << describe(r);
  const std::string page = scratch_.file("crash.html");
  const json data = page_data(page);
  ASSERT_EQ(data["crashes"].size(), 1u);
  EXPECT_EQ(data["threads"][data["crashes"][0][0].get<std::size_t>()]["name"], "Crasher#1");
  // The line is looked up by its text, so shapes.c can change around it as long as this statement
  // stays.
  const std::string line = std::to_string(ptk_test::line_containing(
      std::string(SOURCE_DIR) + "/tests/sync_trace/shapes.c", "*nowhere = 1;"));
  const std::string words =
      "Crasher#1 was killed by SIGSEGV (11) at shapes.c:" + line + " (Crasher)";
  EXPECT_EQ(data["crashes"][0][2], words);
  // The trace file and the page are separate outputs, so the signal is checked in both. The match
  // is on raw text and needs JSON without spaces after the colon.
  EXPECT_NE(read_file(scratch_.file("crash.json")).find("\"name\":\"fatal signal\""),
            std::string::npos);
  std::string console;
  const std::string dom = dump_dom("file://" + page, &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_EQ(count_of(dom, "<rect class=\"crash\""), 1u);
  EXPECT_NE(dom.find("The program crashed (marked on the lane)"), std::string::npos);
  EXPECT_NE(dom.find(words), std::string::npos);
  const RunResult shot = chromium(
      {"--window-size=1200,500", "--screenshot=" + scratch_.file("crash.png"), "file://" + page});
  EXPECT_GT(fs::file_size(scratch_.file("crash.png")), std::size_t{15000}) << shot.err;
}

// A shell and an env shim that only exec on the way to the program have no lanes: the page
// opens on the program's own, and the summary counts its threads alone.
TEST_F(Swimlane, ImagesThatOnlyExecHaveNoLanes) {
  const std::string page =
      page_of({"/bin/sh", "-c", std::string("exec env ") + SHAPES_PATH + " handoff"});
  const json data = page_data(page);
  // The shell, env and the program, in that order: each exec replaces the image and adds an entry.
  ASSERT_EQ(data["processes"].size(), 3u);
  EXPECT_FALSE(data["processes"][0]["shown"].get<bool>());
  EXPECT_FALSE(data["processes"][1]["shown"].get<bool>());
  EXPECT_TRUE(data["processes"][2]["shown"].get<bool>());
  std::string console;
  // The title carries the script's result out. Quotes are not escaped in element text, so the JSON
  // can be searched for as it stands.
  const std::string dom = dump_dom(
      "file://" + driven(page, "document.title = JSON.stringify(swimlane.counts());"), &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_NE(dom.find("<title>{\"lanes\":2,"), std::string::npos) << dom.substr(0, 400);
  // The two hidden images still count as images, though their threads are left out.
  EXPECT_NE(dom.find("2 threads in 3 process images"), std::string::npos);
}

// What the trace did not see is a section of the page whose long line wraps within the page: it
// is no wider than its section.
TEST_F(Swimlane, WhatWasNotTracedWrapsInThePage) {
  const std::string page = page_of({SHAPES_PATH, "hidden_wait"});
  std::string console;
  // scrollWidth exceeds clientWidth when a line overflows. An empty section would not overflow
  // either, so the script also reports that there is text.
  const std::string dom = dump_dom(
      "file://" + driven(page,
                         "const text = document.querySelector('#untraced pre');"
                         "document.title = JSON.stringify({wide: text.scrollWidth > "
                         "text.clientWidth, section: text.textContent.length > 0});"),
      &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_NE(dom.find("<title>{\"wide\":false,\"section\":true}</title>"), std::string::npos)
      << dom.substr(0, 400);
  EXPECT_NE(dom.find("time off the CPU outside traced waits: HiddenWaiter#1"), std::string::npos);
}

TEST_F(Swimlane, HostileNamesStayText) {
  // Read as markup, this name would make an image that fails to load, and its handler would set
  // the title to 1.
  const std::string hostile = scratch_.file("x<img src=x onerror=\"document.title=1\">&.prog");
  fs::copy_file(SHAPES_PATH, hostile);
  const std::string page = page_of({hostile, "handoff"});
  std::string console;
  const std::string dom = dump_dom("file://" + page, &console);
  EXPECT_EQ(console_lines(console), std::vector<std::string>{});
  EXPECT_EQ(count_of(dom, "<img"), 0u);
  EXPECT_EQ(count_of(dom, "<script"), 2u) << "the data and the page's script";
  // Shows that the name reached the page in escaped form; the checks for absent tags would also
  // pass if it had been dropped.
  EXPECT_NE(dom.find("&lt;img src=x onerror="), std::string::npos);
  EXPECT_EQ(dom.find("<title>1</title>"), std::string::npos);
}

}  // namespace
