// What pthread_grade writes, in-process: points as the sheets show them, the sheet's quoting,
// the class's JSON read back as written, and reports that stay valid whatever bytes a learner's
// program or name holds.
#include "tools/pthread_grade/outputs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <string>

#include "tests/support/browser.hpp"
#include "tools/pthread_grade/checks.hpp"
#include "tools/pthread_grade/rubric.hpp"

namespace {

using pthread_grade::CheckResult;
using pthread_grade::Grade;
using pthread_grade::PartResult;
using pthread_grade::points_text;
using pthread_grade::share;

TEST(Points, HundredthsAsTheSheetsShowThem) {
  const std::pair<long long, const char*> cases[] = {{0, "0"},     {700, "7"},  {671, "6.71"},
                                                     {250, "2.5"}, {5, "0.05"}, {-150, "-1.5"}};
  for (const auto& [centi, text] : cases) EXPECT_EQ(points_text(centi), text);
  EXPECT_EQ(share(700, 22, 24), 641);  // rounded down, never above what was earned
  EXPECT_EQ(share(2500, 46, 46), 2500);
  EXPECT_EQ(share(2500, 0, 0), 0);
}

// A learner whose every check is the catalog's, one lost with a hostile reason.
Grade sample(const std::string& learner) {
  Grade g;
  g.learner = learner;
  for (const auto& p : pthread_grade::kParts) {
    PartResult part{p.id, p.title, {}};
    for (const auto& c : pthread_grade::kCatalog) {
      if (std::string(c.part) != p.id) continue;
      CheckResult r;
      r.id = std::string(c.part) + "." + c.id;
      r.what = c.what;
      r.max_centi = static_cast<long long>(c.points * 100);
      r.centi = r.max_centi;
      r.passed = true;
      r.visibility = "visible";
      part.checks.push_back(r);
    }
    g.parts.push_back(part);
  }
  CheckResult& lost = g.parts[0].checks[2];
  lost.centi = 0;
  lost.passed = false;
  lost.reason = "bytes \xff\xfe and </pre><script>x</script> & \x01";
  lost.output = "]]> <failure> \"quoted\"\n";
  lost.notes = {"seen once"};
  return g;
}

TEST(ClassSheet, AHeaderThenARowPerLearnerQuotedAsRfc4180) {
  const std::string sheet = pthread_grade::class_sheet({sample("ada"), sample("=cmd,\"x\"\n")});
  const std::string header =
      "learner,barrier.counts,barrier.interleavings,barrier.spurious,barrier.own,barrier.blocks,"
      "wrappers.normal_use,"
      "wrappers.misuse,tree_sum.exercise,tree_sum.your_barrier,ping_pong.exercise,"
      "ping_pong.your_barrier,counters.output,counters.terminal,counters.pipe,race.suite,"
      "race.your_barrier,race.speed,race.edges,total,notes\n";
  EXPECT_EQ(sheet, header + "ada,8,8,0,4,4,3,7,8,2,8,2,6,2,2,25,2,3,0,94,\n" +
                       "\"'=cmd,\"\"x\"\"\n\",8,8,0,4,4,3,7,8,2,8,2,6,2,2,25,2,3,0,94,\n");
  // A check lost that is worth nothing shows in the notes; a note of a plain run does not, since
  // it may not come again.
  Grade edges = sample("eve");
  CheckResult& lost = edges.parts.back().checks.back();
  lost.passed = false;
  lost.reason = "1 of 9 edge files differ from the kit's choices; first: races/x.txt, y\nmore";
  const std::string row = pthread_grade::class_sheet({edges});
  EXPECT_EQ(row.substr(row.find('\n') + 1),
            "eve,8,8,0,4,4,3,7,8,2,8,2,6,2,2,25,2,3,0,94,\"race.edges: 1 of 9 edge files differ "
            "from the kit's choices; first: races/x.txt, y\"\n");
  // A submission that cannot be read: its one reason, not again for every check.
  const std::string unread = pthread_grade::class_sheet({pthread_grade::unreadable_grade(
      "zed", "2_barrier/: a symbolic link", pthread_grade::Rubric())});
  EXPECT_EQ(unread.substr(unread.find('\n') + 1),
            "zed,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,the submission cannot be read: 2_barrier/: "
            "a symbolic link\n");
}

TEST(ClassJson, ReadBackIsWhatWasWritten) {
  const std::vector<Grade> grades = {sample("ada"), sample("bob")};
  const std::string text = pthread_grade::class_json(grades, "0123456789abcdef");
  std::string error;
  const auto read = pthread_grade::parse_class_json(text, error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->rubric_digest, "0123456789abcdef");
  EXPECT_EQ(pthread_grade::class_json(read->grades, read->rubric_digest), text);
  EXPECT_FALSE(pthread_grade::parse_class_json("{\"tool\": \"race_check\"}", error));
  EXPECT_EQ(error, "not a class result of pthread_grade (schema 2)");
  EXPECT_FALSE(pthread_grade::parse_class_json("not json", error));
}

// A shard edited by hand (or forged by a learner who saw one) is refused when read back.
struct Forgery {
  const char* name;
  void (*change)(Grade&);
  const char* says;
};

class ForgedShard : public ::testing::TestWithParam<Forgery> {};

TEST_P(ForgedShard, IsRefusedWithWhy) {
  Grade g = sample("mallory");
  GetParam().change(g);
  std::string error;
  EXPECT_FALSE(pthread_grade::parse_class_json(pthread_grade::class_json({g}, "d"), error));
  EXPECT_NE(error.find(GetParam().says), std::string::npos) << error;
  EXPECT_NE(error.find("mallory"), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Grades, ForgedShard,
    ::testing::Values(
        Forgery{"PointsAboveTheMaximum", [](Grade& g) { g.parts[0].checks[0].centi = 99999999; },
                "barrier.counts has points out of its range"},
        Forgery{"AMaximumNoRubricGives",
                [](Grade& g) {
                  g.parts[0].checks[0].max_centi = 1000000000;
                  g.parts[0].checks[0].centi = 1000000000;
                },
                "barrier.counts has points out of its range"},
        Forgery{"NegativePoints", [](Grade& g) { g.parts[0].checks[2].centi = -100; },
                "barrier.spurious has points out of its range"},
        Forgery{"PassedWithoutItsPoints", [](Grade& g) { g.parts[1].checks[0].centi = 0; },
                "wrappers.normal_use passed without its points"},
        Forgery{"ACheckOfItsOwn", [](Grade& g) { g.parts[0].checks[0].id = "barrier.bonus"; },
                "not the catalog's next (barrier.bonus)"},
        Forgery{"ACheckTwice", [](Grade& g) { g.parts[0].checks.push_back(g.parts[0].checks[0]); },
                "not the catalog's next (barrier.counts)"},
        Forgery{"ACheckLeftOut", [](Grade& g) { g.parts.back().checks.pop_back(); },
                "checks of the catalog are missing"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Gradescope, ATestPerCheckWithItsReasonAndOutput) {
  const auto results = nlohmann::json::parse(pthread_grade::gradescope_results(sample("ada")));
  EXPECT_EQ(results.at("score"), 94.0);
  ASSERT_EQ(results.at("tests").size(), pthread_grade::kCatalog.size());
  const auto& lost = results.at("tests")[2];
  EXPECT_EQ(lost.at("name"),
            "Barrier: barrier.spurious (a spurious wake-up never releases a "
            "waiter early)");
  EXPECT_EQ(lost.at("score"), 0.0);
  EXPECT_EQ(lost.at("max_score"), 6.0);
  EXPECT_EQ(lost.at("visibility"), "visible");
  EXPECT_EQ(lost.at("output"),
            "bytes \\xFF\\xFE and </pre><script>x</script> & \\x01\n\n]]> <failure> "
            "\"quoted\"\nnote: seen once\n");
}

TEST(Junit, ASuitePerPartAndAFailurePerLostCheck) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(pthread_grade::junit_report(sample("ada")).c_str()));
  const auto suites = doc.child("testsuites");
  EXPECT_EQ(std::distance(suites.children("testsuite").begin(), suites.children("testsuite").end()),
            6);
  const auto barrier = suites.child("testsuite");
  EXPECT_STREQ(barrier.attribute("name").value(), "Barrier");
  EXPECT_EQ(barrier.attribute("failures").as_int(), 1);
  const auto failure =
      barrier.find_child_by_attribute("testcase", "name", "barrier.spurious").child("failure");
  EXPECT_STREQ(failure.attribute("message").value(),
               "bytes \\xFF\\xFE and </pre><script>x</script> & \\x01");
}

TEST(TerminalTable, EachPartItsScoreAndFirstLostCheck) {
  EXPECT_EQ(pthread_grade::terminal_table(sample("ada"), false),
            "ada\n"
            "  Barrier               24/30  barrier.spurious: bytes \\xFF\\xFE and "
            "</pre><script>x</script> & \\x01\n"
            "  Checked wrappers      10/10\n"
            "  Tree sum              10/10\n"
            "  Ping-pong             10/10\n"
            "  Counters              10/10\n"
            "  race_sim              30/30\n"
            "  Total                94/100\n"
            "  note: barrier.spurious: seen once\n");
}

// The first lost check's diff, its first eight lines, under its row; the rest is in the page.
TEST(TerminalTable, TheFirstLinesOfTheFirstLostChecksDiff) {
  Grade g = sample("ada");
  CheckResult& lost = g.parts[0].checks[2];
  lost.output =
      "2 schedules failed\n--- expected\n+++ the failing schedule\n@@ -1,3 +1,3 @@\n a\n"
      "-b\u2420\n+b\n c\n d\n e\n\x1b[2J\n";
  const std::string table = pthread_grade::terminal_table(g, false);
  EXPECT_NE(table.find("barrier.spurious: bytes \\xFF\\xFE and </pre><script>x</script> & \\x01\n"
                       "      --- expected\n"
                       "      +++ the failing schedule\n"
                       "      @@ -1,3 +1,3 @@\n"
                       "       a\n"
                       "      -b\u2420\n"
                       "      +b\n"
                       "       c\n"
                       "       d\n"
                       "  Checked wrappers"),
            std::string::npos)
      << table;
}

TEST(LearnerPage, EveryTextIsEscaped) {
  const std::string page = pthread_grade::learner_page(sample("<b>ada</b>"), "");
  EXPECT_EQ(page.find("<script>x"), std::string::npos);
  EXPECT_EQ(page.find("<b>ada"), std::string::npos);
  EXPECT_NE(page.find("&lt;/pre&gt;&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(pthread_grade::learner_page_name(2, "a b/../\n"), "003-a_b_____.html");
}

}  // namespace

namespace {

using testing_support::Browser;
using testing_support::count_of;
using testing_support::describe;
using testing_support::ScratchDir;

// The class page as pthread_grade writes it (learner pages beside it), for the browser.
std::string write_class_page(const ScratchDir& scratch, std::vector<Grade> grades) {
  std::vector<std::string> links;
  std::filesystem::create_directories(scratch.file("class_learners"));
  for (std::size_t i = 0; i < grades.size(); ++i) {
    links.push_back("class_learners/" + pthread_grade::learner_page_name(i, grades[i].learner));
    std::ofstream(scratch.file(links.back()))
        << pthread_grade::learner_page(grades[i], "../class.html");
  }
  std::ofstream(scratch.file("class.html")) << pthread_grade::class_page(grades, links);
  return scratch.file("class.html");
}

std::vector<Grade> three_learners() {
  Grade full = sample("cleo");
  full.parts[0].checks[2].centi = full.parts[0].checks[2].max_centi;
  Grade low = sample("<b>ada</b>");
  for (auto& c : low.parts[5].checks) c.centi = 0;
  return {low, sample("bob"), full};
}

TEST_F(Browser, TheClassPageSortsByAColumnAndLinksEachLearner) {
  const ScratchDir scratch("ptk_grade_page");
  const std::string page = write_class_page(scratch, three_learners());
  std::string console;
  // Column 7 is the total; descending.
  const std::string dom = dump_dom("file://" + page + "#sort=-7", &console);
  EXPECT_TRUE(testing_support::console_lines(console).empty()) << console;
  const std::size_t cleo = dom.find(">cleo</a>"), bob = dom.find(">bob</a>"),
                    ada = dom.find("&lt;b&gt;ada&lt;/b&gt;</a>");
  ASSERT_NE(cleo, std::string::npos) << dom;
  ASSERT_NE(ada, std::string::npos) << dom;
  EXPECT_LT(cleo, bob);
  EXPECT_LT(bob, ada);
  EXPECT_EQ(count_of(dom, "<svg width=\"220\""), 6u);  // a histogram per Part
  EXPECT_NE(dom.find("href=\"class_learners/003-cleo.html\""), std::string::npos);
  // The notes column: a run's note, which no score shows.
  EXPECT_NE(dom.find("<p class=\"note\">barrier.spurious: seen once</p>"), std::string::npos)
      << dom;
  const std::string learner =
      dump_dom("file://" + scratch.file("class_learners/001-_b_ada__b_.html"));
  EXPECT_NE(learner.find("Total: <strong>64 / 100</strong>"), std::string::npos) << learner;
  EXPECT_EQ(learner.find("<script>x"), std::string::npos);
  const auto shot = chromium(
      {"--window-size=1200,900", "--screenshot=" + scratch.file("shot.png"), "file://" + page});
  ASSERT_TRUE(std::filesystem::exists(scratch.file("shot.png"))) << describe(shot);
  EXPECT_GT(std::filesystem::file_size(scratch.file("shot.png")), std::size_t{10000});
  if (const char* keep = std::getenv("PTK_KEEP_SCREENSHOT")) {
    std::filesystem::copy_file(scratch.file("shot.png"), keep,
                               std::filesystem::copy_options::overwrite_existing);
    chromium({"--window-size=1200,1400", "--screenshot=" + std::string(keep) + ".learner.png",
              "file://" + scratch.file("class_learners/001-_b_ada__b_.html")});
  }
}

}  // namespace
