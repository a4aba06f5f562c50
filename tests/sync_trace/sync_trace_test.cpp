// sync_trace end to end: small programs of known shapes traced, and their JSON read back event
// by event; the kit's programs and every bundled race byte for byte the same traced and
// untraced; the chaos injector stacked in either order; the format's rules on barrier_pingpong;
// the command line's refusals and exit statuses. Every run works in a private directory.
//
// The preloaded tracer runs in the plain build only: a sanitizer's runtime must come first in a
// process, so these tests skip in sanitizer builds (the tracer's logic is tested in-process in
// sync_trace_lib_test, which runs there).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/source_lines.hpp"
#include "tests/support/subprocess.hpp"
#include "trace_view.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::describe;
using testing_support::kSanitizedBuild;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::TraceView;

// What one run left behind. `trace` stays empty when no JSON file was written and `page` is an
// empty string when no page was, so a test asserts `has_value()` before it dereferences `trace`.
struct Traced {
  RunResult run;
  std::optional<TraceView> trace;
  std::string page;  // the swimlane page, when one was asked for
};

class SyncTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, and the fixtures derived from this
    // one inherit it.
    if (kSanitizedBuild) GTEST_SKIP() << "the tracer is preloaded into plain builds only";
  }

  // sync_trace OPTIONS -o DIR/t.json --html DIR/t.html -- COMMAND, from `directory` (the
  // scratch directory unless given).
  Traced trace(const std::vector<std::string>& command,
               const std::vector<std::string>& options = {}, const RunOptions& run_options = {}) {
    std::vector<std::string> argv = {"sync_trace"};
    // The caller's options go in front and "--" closes the list, so a word of `command` that looks
    // like an option reaches the program and is not read by sync_trace.
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(),
                {"-o", scratch_.file("t.json"), "--html", scratch_.file("t.html"), "--"});
    argv.insert(argv.end(), command.begin(), command.end());
    // A working directory set by the caller is kept, while the timeout is replaced whatever the
    // caller gave. The output files are named through `scratch_`, so a run started in SOURCE_DIR
    // still writes its trace into the scratch directory.
    RunOptions o = run_options;
    if (o.working_directory.empty()) o.working_directory = scratch_.path();
    o.timeout_seconds = 120;
    Traced traced;
    // Some tests call this several times. Without the removal, a run that wrote nothing would be
    // judged by the files of the run before it. Removing a file that does not exist is no error.
    fs::remove(scratch_.file("t.json"));
    fs::remove(scratch_.file("t.html"));
    traced.run = run_program(SYNC_TRACE_PATH, argv, o);
    if (fs::exists(scratch_.file("t.json"))) {
      // `json::parse` throws on malformed text, which fails the test, so each trace read here is
      // also checked for being valid JSON.
      traced.trace.emplace(json::parse(read_file(scratch_.file("t.json"))));
    }
    if (fs::exists(scratch_.file("t.html"))) traced.page = read_file(scratch_.file("t.html"));
    return traced;
  }

  // Passes the arguments as they stand, with no -o, --html or "--" added, for tests of default
  // names, refusals and standard output. It reads no files back; the caller looks for them itself.
  RunResult sync_trace(const std::vector<std::string>& args, const std::string& directory = "") {
    std::vector<std::string> argv = {"sync_trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.working_directory = directory.empty() ? scratch_.path() : directory;
    return run_program(SYNC_TRACE_PATH, argv, o);
  }

  // GoogleTest builds a new fixture object for each test, so each starts with a directory of its
  // own. Checks that a directory holds one file and nothing else depend on that.
  ScratchDir scratch_{"ptk_sync_trace"};
};

// The slices whose name matches exactly, copied in their given order. Each slice must have a
// "name": subscripting a const json object with an absent key is undefined.
std::vector<json> named(const std::vector<json>& slices, const std::string& name) {
  std::vector<json> found;
  for (const json& s : slices) {
    if (s["name"] == name) found.push_back(s);
  }
  return found;
}

// The summary's rows for an object of this name.
std::size_t object_rows(const std::string& summary, const std::string& name) {
  std::size_t rows = 0;
  std::istringstream in(summary);
  for (std::string line; std::getline(in, line);) {
    // A thread can have a row in the objects table and another in the threads table. Stopping here
    // leaves the second uncounted, so "f#1" gives 1.
    if (line == "threads:") break;
    // `rfind` from position 0 can match only at the start of the line, so this is a prefix test.
    // The space after the name ends it: "m" does not match a row for "main", nor "account.lock#1"
    // one for "account.lock#10".
    rows += line.rfind("  " + name + " ", 0) == 0;
  }
  return rows;
}

// How a wait ended, such as "acquired" or "timed out", or an empty string when the slice does not
// say. The slice must have an "args" object.
std::string how(const json& slice) {
  return slice["args"].value("how", "");
}

// ---- Shapes: one known synchronisation shape per program ----

struct ShapeCase {
  // Becomes the last part of the test's name, so it must be unique in the table and hold nothing
  // but letters, digits and underscores.
  const char* label;
  std::vector<std::string> args;  // after the program
  bool cxx = false;               // the C++ fixture, not the C one
  // The status expected from sync_trace, which passes on the program's own: 3 for exit_mid. A
  // program ended by a signal counts as 128 plus the signal's number, so kill_mid gives 128 + 9 =
  // 137.
  int status = 0;
  // Given the trace and the --summary sync_trace printed.
  std::function<void(const TraceView&, const std::string&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the label in a failure, where it
// would otherwise dump the bytes of the struct.
void PrintTo(const ShapeCase& c, std::ostream* out) {
  *out << c.label;
}

class Shapes : public SyncTrace, public ::testing::WithParamInterface<ShapeCase> {};

// Makes the checks that hold for each shape, whatever it does: exit status, silent standard
// output, nothing unexpected on standard error, a trace and a page, and arrows bound at both ends.
// Then the case's own `check` looks at the shape itself.
TEST_P(Shapes, TraceHoldsTheShape) {
  const ShapeCase& c = GetParam();
  std::vector<std::string> command = {c.cxx ? SHAPES_CXX_PATH : SHAPES_PATH};
  command.insert(command.end(), c.args.begin(), c.args.end());
  const Traced traced = trace(command, {"--summary"});
  ASSERT_TRUE(traced.run.exited) << describe(traced.run);
  EXPECT_EQ(traced.run.exit_status, c.status) << describe(traced.run);
  // The shapes print nothing, so any text here would have come from the tracer or sync_trace.
  // DashIsStandardOutput relies on the same silence of "handoff".
  EXPECT_EQ(traced.run.out, "");
  // The findings of the run, if any, then the summary: nothing else.
  const std::size_t summary = traced.run.err.find("sync_trace: ");
  // Must stop the test when it fails: with `npos` the `substr` below would take the whole of
  // standard error as findings.
  ASSERT_NE(summary, std::string::npos) << traced.run.err;
  std::istringstream before(traced.run.err.substr(0, summary));
  for (std::string line; std::getline(before, line);) {
    EXPECT_TRUE(line.rfind("potential deadlock: ", 0) == 0 || line.rfind("misuse: ", 0) == 0)
        << "only findings and the summary: " << traced.run.err;
  }
  // Needed before the dereferences below, and it holds for the programs that exit or are killed
  // midway too: they must still leave a readable trace.
  ASSERT_TRUE(traced.trace.has_value()) << "no trace";
  EXPECT_FALSE(traced.page.empty());
  // Every wake arrow runs forward in time, from a release's slice into the wait it ends.
  for (const auto& [from, to] : traced.trace->flow_times()) EXPECT_LE(from, to);
  // An arrow end that lies in no slice comes back as a null value, so these two checks say that
  // each arrow starts and ends inside a slice.
  for (const TraceView::Edge& edge : traced.trace->edges()) {
    EXPECT_FALSE(edge.from.is_null());
    EXPECT_FALSE(edge.to.is_null());
  }
  c.check(*traced.trace, traced.run.err);
}

// Shared by the program that exits midway and the one that is killed. Taker is still waiting for
// the lock when the process ends, so its slice has to be closed without a release: it is marked
// "unfinished" and no arrow leads to it.
void expect_unfinished_lock(const TraceView& t, const std::string&) {
  const std::vector<json> locks = t.slices("mutex");
  ASSERT_EQ(locks.size(), 1u);
  EXPECT_EQ(locks[0]["name"], "lock the_lock");
  EXPECT_EQ(t.thread(locks[0]["tid"]), "Taker#1");
  EXPECT_EQ(how(locks[0]), "unfinished");
  // Durations are in microseconds, so the bound is one nanosecond: the slice must have real length
  // and not be a mere mark at the moment the wait began.
  EXPECT_GT(locks[0]["dur"].get<double>(), 0.001) << "it lasts until the program ended";
  EXPECT_TRUE(t.edges().empty());
}

// The one wait of `kind`: its title, its thread, how it ended, and an arrow into it from the
// release `from` by main.
void expect_handed_off(const TraceView& t, const char* kind, const std::string& title,
                       const std::string& thread, const std::string& from) {
  const std::vector<json> waits = t.slices(kind);
  // An ASSERT in a helper returns from the helper alone. The caller's remaining checks still run,
  // but the lines below never index an empty vector.
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["name"], title);
  EXPECT_EQ(t.thread(waits[0]["tid"]), thread);
  EXPECT_EQ(how(waits[0]), "acquired");
  // Compared up to the colon, so that lines may be added to shapes.c without breaking the test.
  EXPECT_EQ(waits[0]["args"]["released_by"].get<std::string>().rfind("main at shapes.c:", 0), 0u)
      << waits[0].dump();
  int arrows = 0;
  for (const auto& edge : t.edges()) {
    // An edge holds copies of the slices at its ends, so whole JSON values are compared. Arrows
    // into other waits, such as a join, are passed over.
    if (edge.to != waits[0]) continue;
    ++arrows;
    EXPECT_EQ(edge.from_thread, "main");
    EXPECT_EQ(edge.from["name"], from);
  }
  EXPECT_EQ(arrows, 1);
}

// One row per program: label, arguments, which fixture, expected status, and the check of its
// trace. The check gets the whole of standard error as `summary`, findings included.
const ShapeCase kShapes[] = {
    {"MutexHandOff",
     {"handoff"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> locks = t.slices("mutex");
       // Slices stand for waits, not for acquisitions: main takes the same lock without waiting
       // and so adds none.
       ASSERT_EQ(locks.size(), 1u) << "only Taker's lock waited";
       EXPECT_EQ(locks[0]["name"], "lock the_lock");
       EXPECT_EQ(t.thread(locks[0]["tid"]), "Taker#1");
       EXPECT_EQ(how(locks[0]), "acquired");
       EXPECT_EQ(locks[0]["args"]["site"].get<std::string>().rfind("shapes.c:", 0), 0u);
       EXPECT_EQ(locks[0]["args"]["released_by"].get<std::string>().rfind("main at shapes.c:", 0),
                 0u);
       // The arrow is looked for among all of them, and the total is left open, since a handoff
       // may share its trace with other arrows.
       bool handed = false;
       for (const auto& edge : t.edges()) {
         if (edge.to == locks[0]) {
           handed = true;
           EXPECT_EQ(edge.from_thread, "main");
           EXPECT_EQ(edge.from["name"], "unlock the_lock");
         }
       }
       EXPECT_TRUE(handed) << "an arrow from main's unlock to Taker's lock";
     }},
    {"SignalWakesOne",
     {"signal_one"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> waits = t.slices("condition");
       ASSERT_EQ(waits.size(), 1u);
       EXPECT_EQ(waits[0]["name"], "wait queue.not_empty");
       EXPECT_EQ(waits[0]["args"]["mutex"], "queue.lock");
       EXPECT_EQ(t.thread(waits[0]["tid"]), "Consumer#1");
       EXPECT_EQ(how(waits[0]), "signalled");
       // Unlocks, signals, broadcasts, posts and thread exits all share the "release" category, so
       // the signal is picked out by its full name.
       const std::vector<json> signals = named(t.slices("release"), "signal queue.not_empty");
       ASSERT_EQ(signals.size(), 1u);
       // The number of threads waiting at the moment of the signal; SignalWithNoWaiter expects 0
       // in the same field.
       EXPECT_EQ(signals[0]["args"]["waiters"], 1);
       int arrows = 0;
       for (const auto& edge : t.edges()) {
         if (edge.to == waits[0]) {
           ++arrows;
           EXPECT_EQ(edge.from, signals[0]);
         }
       }
       EXPECT_EQ(arrows, 1);
     }},
    {"BroadcastWakesThree",
     {"broadcast_three"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> waits = t.slices("condition");
       ASSERT_EQ(waits.size(), 3u);
       // Collected as a set and compared with three names below: three waits giving three
       // different names means that each thread waited once.
       std::set<std::string> woken;
       for (const json& w : waits) {
         EXPECT_EQ(how(w), "broadcast");
         EXPECT_EQ(w["args"]["object"], "gate.open")
             << "a heap object is named by the struct the waiters point to";
         woken.insert(t.thread(w["tid"]));
       }
       EXPECT_EQ(woken, (std::set<std::string>{"Waiter#1", "Waiter#2", "Waiter#3"}));
       std::vector<json> broadcasts;
       for (const json& r : t.slices("release")) {
         if (r["name"].get<std::string>().rfind("broadcast ", 0) == 0) broadcasts.push_back(r);
       }
       ASSERT_EQ(broadcasts.size(), 1u);
       EXPECT_EQ(broadcasts[0]["args"]["waiters"], 3);
       // Follows the arrows the other way, from the one broadcast outwards. Comparing with `woken`
       // shows that no waiter was left out and no other thread was reached.
       std::set<std::string> reached;
       for (const auto& edge : t.edges()) {
         if (edge.from == broadcasts[0]) reached.insert(edge.to_thread);
       }
       EXPECT_EQ(reached, woken) << "one arrow from the broadcast to each waiter";
     }},
    {"SignalWithNoWaiter",
     {"signal_no_waiter"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> signals = named(t.slices("release"), "signal lonely");
       // A signal that wakes no one is still recorded as a release. It has ended no wait, so no
       // arrow may start from it.
       ASSERT_EQ(signals.size(), 1u);
       EXPECT_EQ(signals[0]["args"]["waiters"], 0);
       EXPECT_TRUE(t.waits().empty());
       EXPECT_TRUE(t.edges().empty());
     }},
    {"TimedWaitTimesOut",
     {"timed_out"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> waits = t.slices("condition");
       ASSERT_EQ(waits.size(), 1u);
       EXPECT_EQ(waits[0]["name"], "wait lonely");
       EXPECT_EQ(how(waits[0]), "timed out");
       EXPECT_EQ(waits[0]["args"]["timed"], true);
       // The deadline ended this wait and no thread did, so there is no release an arrow could
       // come from.
       EXPECT_TRUE(t.edges().empty());
     }},
    {"PlatformBarrierOfFour",
     {"barrier_four"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> waits = t.slices("barrier");
       // All four arrivals have a slice, even the last, which has no one left to wait for: its
       // slice is where the arrows to the other three start.
       ASSERT_EQ(waits.size(), 4u);
       std::set<int> arrivals;
       int serial = 0;
       std::vector<json> last;
       for (const json& w : waits) {
         EXPECT_EQ(w["name"], "barrier start_line");
         arrivals.insert(w["args"]["arrival"].get<int>());
         // POSIX gives the serial return value to one thread per use but does not say which. The
         // sum must therefore be 1, and it is deliberately not tied to the last arrival.
         serial += w["args"].value("serial", false) ? 1 : 0;
         if (how(w) == "last arrival") {
           last.push_back(w);
         } else {
           EXPECT_EQ(how(w), "released");
         }
       }
       EXPECT_EQ(arrivals, (std::set<int>{1, 2, 3, 4}));
       EXPECT_EQ(serial, 1);
       ASSERT_EQ(last.size(), 1u);
       EXPECT_EQ(last[0]["args"]["arrival"], 4);
       int arrows = 0;
       for (const auto& edge : t.edges()) {
         // Counts arrows out of the last arrival alone: four threads less itself makes 3. None may
         // lead back to the thread they start from.
         if (edge.from != last[0]) continue;
         ++arrows;
         EXPECT_NE(edge.to_thread, t.thread(last[0]["tid"]));
         EXPECT_EQ(edge.to["cat"], "barrier");
       }
       EXPECT_EQ(arrows, 3) << "the last arrival releases the other three";
     }},
    {"Join",
     {"join"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> joins = t.slices("join");
       ASSERT_EQ(joins.size(), 1u);
       EXPECT_EQ(joins[0]["name"], "join Sleeper#1");
       EXPECT_EQ(t.thread(joins[0]["tid"]), "main");
       EXPECT_EQ(how(joins[0]), "joined");
       const std::vector<TraceView::Edge> edges = t.edges();
       // A fixed total is possible here because nothing but the join waits: the single arrow runs
       // from the thread's exit to main's join.
       ASSERT_EQ(edges.size(), 1u);
       EXPECT_EQ(edges[0].from["name"], "exit Sleeper#1");
       EXPECT_EQ(edges[0].from_thread, "Sleeper#1");
       EXPECT_EQ(edges[0].to, joins[0]);
       // main's create names the thread it made.
       std::vector<std::string> created;
       for (const json& e : t.events()) {
         if (e.value("ph", "") == "i" && e.value("name", "") == "create")
           created.push_back(e["args"]["thread"].get<std::string>());
       }
       EXPECT_EQ(created, std::vector<std::string>{"Sleeper#1"});
     }},
    {"ForkAndExec",
     {"fork_exec", SHAPES_CXX_PATH},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       // An exec keeps the process id, so two processes hold three program images: the parent, the
       // forked child, and the program the child turned into. The summary counts images and gives
       // 3; the trace groups by process and gives 2.
       ASSERT_EQ(t.process_names().size(), 2u) << "the parent and the child";
       std::set<std::string> names;
       for (const auto& [pid, name] : t.process_names()) {
         // Process names start with the process id, which changes from run to run. Stripping it
         // turns "1234 sync_trace_shapes" into "sync_trace_shapes".
         names.insert(std::regex_replace(name, std::regex(R"(^\d+ )"), ""));
       }
       EXPECT_EQ(names, (std::set<std::string>{"sync_trace_shapes",
                                               "sync_trace_shapes \u2192 sync_trace_shapes_cxx"}));
       std::map<std::string, int> instants;
       for (const json& e : t.events()) {
         if (e["ph"] == "i") ++instants[e["name"].get<std::string>()];
       }
       EXPECT_EQ(instants["fork"], 1);
       EXPECT_EQ(instants["exec"], 1);
       // The exec'd image's main thread goes on in the child's lane: one name per lane.
       std::map<std::pair<long, long>, int> lane_names;
       // Counts the name records of each (process, thread) pair. If the image after the exec named
       // its main thread again, the child's lane would have a count of 2.
       for (const json& e : t.events()) {
         if (e.value("ph", "") == "M" && e.value("name", "") == "thread_name")
           ++lane_names[{e["pid"].get<long>(), e["tid"].get<long>()}];
       }
       EXPECT_EQ(lane_names.size(), 2u);
       for (const auto& [lane, count] : lane_names) EXPECT_EQ(count, 1) << lane.first;
       // After the fork each process has its own copy of the lock, so one name stands for two
       // objects and takes two rows.
       EXPECT_EQ(object_rows(summary, "the_lock"), 2u) << "parent and child each locked it\n"
                                                       << summary;
       EXPECT_EQ(object_rows(summary, "counter_lock"), 1u)
           << "the exec'd program goes on being traced\n"
           << summary;
       EXPECT_NE(summary.find("3 threads in 3 process images"), std::string::npos) << summary;
     }},
    {"StdMutexAndConditionVariable",
     {"condition_variable"},
     true,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> waits = t.slices("condition");
       ASSERT_EQ(waits.size(), 1u);
       EXPECT_EQ(waits[0]["name"], "wait ready_cv");
       EXPECT_EQ(waits[0]["args"]["mutex"], "counter_lock");
       EXPECT_EQ(t.thread(waits[0]["tid"]), "Consumer#1")
           << "a std::thread is named by the program's first function it runs";
       EXPECT_EQ(how(waits[0]), "signalled");
       EXPECT_EQ(named(t.slices("release"), "signal ready_cv").size(), 1u);
     }},
    // A std::mutex queue: many waits, every one ended by a release before it, each placed at
    // the program's own line (the lock_guard's, the wait's), never inside the C++ library.
    {"StdBoundedQueue",
     {"bounded_queue", "300"},
     true,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       // Gathers the sites of all kinds of wait, joins included. Each must lie in the fixture's
       // source file, while at least one must lie in `push` or `pop`.
       std::set<std::string> sites;
       for (const json& w : t.waits()) sites.insert(w["args"]["site"].get<std::string>());
       ASSERT_FALSE(sites.empty());
       for (const std::string& site : sites) {
         EXPECT_EQ(site.rfind("shapes_cxx.cpp:", 0), 0u) << site;
       }
       EXPECT_TRUE(std::any_of(
           sites.begin(), sites.end(),
           [](const std::string& site) {
             return std::regex_match(
                 site, std::regex(R"(shapes_cxx\.cpp:\d+ \(BoundedQueue::(push|pop)\))"));
           }))
           << "a wait at its line in the queue's own function: " << testing::PrintToString(sites);
       // A loose lower bound: how often the threads really block depends on scheduling, so no
       // exact count can be expected.
       EXPECT_GT(t.edges().size(), 20u);
     }},
    // Process-shared objects across fork: a signal in the parent ends the child's wait, and the
    // barrier's uses join the two processes.
    {"SharedConditionAcrossFork",
     {"shared_cond"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> waits = t.slices("condition");
       ASSERT_EQ(waits.size(), 1u);
       EXPECT_EQ(how(waits[0]), "signalled");
       const std::vector<json> signals = t.slices("release");
       ASSERT_EQ(signals.size(), 1u);
       EXPECT_EQ(signals[0]["args"]["waiters"], 1) << "the child's waiter, seen from the parent";
       // The process ids show that the signal and the wait belong to different processes, so the
       // arrow found below crosses from one to the other.
       EXPECT_NE(signals[0]["pid"], waits[0]["pid"]);
       ASSERT_EQ(t.edges().size(), 1u);
       EXPECT_EQ(t.edges()[0].to, waits[0]);
     }},
    {"SharedBarrierAcrossFork",
     {"shared_barrier"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       // Two processes using the barrier three times make 2 x 3 = 6 slices. In each use the last
       // arrival releases the one other, which makes 3 arrows.
       EXPECT_EQ(t.slices("barrier").size(), 6u);
       const std::vector<TraceView::Edge> edges = t.edges();
       ASSERT_EQ(edges.size(), 3u) << "one per use: the last arrival releases the other";
       for (const TraceView::Edge& edge : edges) {
         EXPECT_NE(edge.from["pid"], edge.to["pid"]) << "each use joins the two processes";
       }
     }},
    {"ShortCNames",
     {"short_names"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       // These names are as short as names get, so the match depends on the space that
       // `object_rows` puts after them.
       for (const char* name : {"m", "c", "b", "rm"}) {
         EXPECT_EQ(object_rows(summary, name), 1u) << name << ": a C global is its own name\n"
                                                   << summary;
       }
       EXPECT_EQ(object_rows(summary, "f#1"), 1u) << summary;
       EXPECT_EQ(summary.find("unsigned"), std::string::npos) << summary;
       std::set<std::string> threads;
       for (const auto& [tid, name] : t.thread_names()) threads.insert(name);
       EXPECT_EQ(threads, (std::set<std::string>{"main", "f#1"}));
     }},
    // Heap objects by the struct the functions that use them point to, told apart by their
    // address order: the same names in every run.
    {"HeapObjectsByTheirStruct",
     {"bank"},
     false,
     0,
     [](const TraceView& t, const std::string& summary) {
       EXPECT_EQ(object_rows(summary, "account.lock#1"), 1u) << summary;
       EXPECT_EQ(object_rows(summary, "account.lock#2"), 1u) << summary;
       // The finding is printed ahead of the summary and found here because `summary` is all of
       // standard error. The text stops at "shapes.c:" so that line numbers may move.
       EXPECT_NE(summary.find("potential deadlock: Teller#1 took account.lock#1 then "
                              "account.lock#2 (shapes.c:"),
                 std::string::npos)
           << summary;
       EXPECT_FALSE(t.slices("release").empty());
     }},
    {"SemaphoreHandOff",
     {"sem_handoff"},
     false,
     0,
     [](const TraceView& t, const std::string& summary) {
       expect_handed_off(t, "semaphore", "sem_wait items", "SemTaker#1", "post items");
       EXPECT_EQ(object_rows(summary, "items"), 1u) << summary;
     }},
    {"ReadWriteLockHandOff",
     {"rwlock_handoff"},
     false,
     0,
     [](const TraceView& t, const std::string& summary) {
       expect_handed_off(t, "rwlock", "wrlock table_lock", "RwWriter#1", "unlock table_lock");
       EXPECT_EQ(object_rows(summary, "table_lock"), 1u) << summary;
     }},
    {"OnceWaitsForTheInitialisation",
     {"once"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       // A once has no unlock or post: the end of the initialising function is the release, and it
       // carries the title "initialised init_once".
       expect_handed_off(t, "once", "once init_once", "OnceWaiter#1", "initialised init_once");
     }},
    {"SpinLockCountsEveryAcquisition",
     {"spin"},
     false,
     0,
     [](const TraceView& t, const std::string& summary) {
       // The table counts all acquisitions, including those that found the lock free, so the
       // number is exact. The slices checked below hold just the ones that waited, and there may
       // be none in a given run.
       EXPECT_TRUE(std::regex_search(summary, std::regex("\n  counter_spin +spin lock +2001 ")))
           << summary;
       for (const json& w : t.slices("spin")) {  // the locks that found it held, if any
         EXPECT_EQ(w["name"], "spin counter_spin");
         EXPECT_EQ(how(w), "acquired");
       }
     }},
    {"C11ThreadsAreTracedAsTheirPosixCalls",
     {"c11"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> locks = t.slices("mutex");
       // Only the first lock wait is pinned down; how many there are is left open.
       ASSERT_FALSE(locks.empty());
       EXPECT_EQ(locks[0]["name"], "lock c11_lock");
       EXPECT_EQ(t.thread(locks[0]["tid"]), "C11Worker#1");
       EXPECT_EQ(locks[0]["args"]["site"].get<std::string>().rfind("shapes.c:", 0), 0u);
       const std::vector<json> waits = t.slices("condition");
       ASSERT_EQ(waits.size(), 1u);
       EXPECT_EQ(waits[0]["name"], "wait c11_ready");
       EXPECT_EQ(how(waits[0]), "signalled");
       EXPECT_FALSE(named(t.slices("release"), "exit C11Worker#1").empty());
     }},
    {"TimedJoinTimesOutThenJoins",
     {"timed_join"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       const std::vector<json> joins = t.slices("join");
       // The thread is joined more than once: a timed join that gives up and a join that succeeds
       // are waits, while a try that returns at once as busy leaves no slice. Indexing them as 0
       // and 1 relies on the slices coming in order of time.
       ASSERT_EQ(joins.size(), 2u) << "the busy try is no wait";
       EXPECT_EQ(how(joins[0]), "timed out");
       EXPECT_TRUE(joins[0]["args"].value("timed", false));
       EXPECT_EQ(how(joins[1]), "joined");
       EXPECT_EQ(joins[1]["name"], "join Lingerer#1");
     }},
    {"LatchWaitsThroughSyscall",
     {"latch"},
     true,
     0,
     [](const TraceView& t, const std::string& summary) {
       const std::vector<json> waits = t.slices("futex");
       // This wait reaches the kernel through `syscall` and not through a pthread function, so it
       // has a category of its own and its release is titled "wake".
       ASSERT_EQ(waits.size(), 1u) << summary;
       EXPECT_EQ(waits[0]["name"], "futex wait go");
       EXPECT_EQ(t.thread(waits[0]["tid"]), "Latcher#1");
       EXPECT_EQ(how(waits[0]), "woken");
       int arrows = 0;
       for (const auto& edge : t.edges()) {
         if (edge.to != waits[0]) continue;
         ++arrows;
         EXPECT_EQ(edge.from_thread, "main");
         EXPECT_EQ(edge.from["name"], "wake go");
       }
       EXPECT_EQ(arrows, 1);
     }},
    {"ExitInTheMiddle", {"exit_mid"}, false, 3, expect_unfinished_lock},
    {"KilledInTheMiddle", {"kill_mid"}, false, 128 + 9, expect_unfinished_lock},
    {"GlobalsByTheirNames",
     {"names"},
     false,
     0,
     [](const TraceView& t, [[maybe_unused]] const std::string& summary) {
       // Covers a plain global, a struct's member, an array element with its index, and a
       // file-local variable. One row each means that no two of them were merged.
       for (const char* name :
            {"the_lock", "queue.lock", "table.locks[2]", "file_local", "queue.not_empty"}) {
         EXPECT_EQ(object_rows(summary, name), 1u) << name << "\n" << summary;
       }
       EXPECT_EQ(named(t.slices("release"), "signal queue.not_empty").size(), 1u);
     }},
};

// The label completes the test's name, as in Programs/Shapes.TraceHoldsTheShape/MutexHandOff.
INSTANTIATE_TEST_SUITE_P(Programs, Shapes, ::testing::ValuesIn(kShapes),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- The kit's programs and races: unchanged by tracing ----

struct ProgramCase {
  const char* label;
  std::string path;
  std::vector<std::string> args;
  bool no_pause = false;  // lock_counters' pause cut short by a preload of its own
};

void PrintTo(const ProgramCase& c, std::ostream* out) {
  *out << c.label;
}

class Unchanged : public SyncTrace, public ::testing::WithParamInterface<ProgramCase> {};

// Runs the program bare and then traced, with the same directory and environment, and compares
// status, standard output and standard error. No --summary is passed, so sync_trace itself has
// nothing to add to standard error.
TEST_P(Unchanged, OutputIsByteForByteTheUntracedOne) {
  const ProgramCase& c = GetParam();
  RunOptions options;
  options.working_directory = SOURCE_DIR;
  // Set in the options that both runs share, so the shortened pause is no difference between them;
  // the tracer has to put itself beside this preload and not in place of it.
  if (c.no_pause) options.extra_env = {{"LD_PRELOAD", NO_PAUSE_PATH}};
  std::vector<std::string> argv = {c.path};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult untraced = run_program(c.path, argv, options);
  std::vector<std::string> command = {c.path};
  command.insert(command.end(), c.args.begin(), c.args.end());
  const Traced traced = trace(command, {}, options);
  ASSERT_TRUE(traced.run.exited) << describe(traced.run);
  EXPECT_EQ(traced.run.exit_status, untraced.exit_status);
  EXPECT_EQ(traced.run.out, untraced.out);
  EXPECT_EQ(traced.run.err, untraced.err);
  ASSERT_TRUE(traced.trace.has_value());
  // Guards against an empty success: had the tracer not been loaded, the output would be unchanged
  // as well, but there would be no waits.
  EXPECT_FALSE(traced.trace->waits().empty()) << "each of them synchronises";
}

// The race file is a relative path, which works because both runs start in SOURCE_DIR.
INSTANTIATE_TEST_SUITE_P(
    Kit, Unchanged,
    ::testing::Values(ProgramCase{"barrier_sum", BARRIER_SUM_PATH, {}},
                      ProgramCase{"barrier_pingpong", BARRIER_PINGPONG_PATH, {}},
                      ProgramCase{"lock_counters", LOCK_COUNTERS_PATH, {}, true},
                      ProgramCase{
                          "race_sim", RACE_SIM_PATH, {"test-file=races/readme_example.txt"}}),
    [](const auto& info) { return std::string(info.param.label); });

// Standard output is held against the .out file stored beside each race, and standard error and
// the exit status against an untraced run. EXPECT is used throughout, so one failing race does not
// hide the others.
TEST_F(SyncTrace, EveryBundledRacePrintsItsExpectedOutput) {
  RunOptions options;
  options.working_directory = SOURCE_DIR;
  int races = 0;
  for (const auto& entry : fs::directory_iterator(std::string(SOURCE_DIR) + "/races")) {
    if (entry.path().extension() != ".txt") continue;
    ++races;
    const std::string name = entry.path().stem().string();
    const std::string argument = "test-file=races/" + name + ".txt";
    const RunResult untraced = run_program(RACE_SIM_PATH, {RACE_SIM_PATH, argument}, options);
    const Traced traced = trace({RACE_SIM_PATH, argument}, {}, options);
    EXPECT_EQ(traced.run.out, read_file(std::string(SOURCE_DIR) + "/races/" + name + ".out"))
        << name;
    EXPECT_EQ(traced.run.err, untraced.err) << name;
    EXPECT_EQ(traced.run.exit_status, untraced.exit_status) << name;
    EXPECT_TRUE(traced.trace.has_value()) << name;
  }
  // A loop over an empty or wrong directory would pass without testing anything; this makes sure
  // that the races were found.
  EXPECT_GT(races, 20);
}

// The program's environment is its own, plus the preload and the trace directory; debuginfod
// settings too are left to it (only sync_trace's own naming ignores them).
TEST_F(SyncTrace, ProgramKeepsItsEnvironmentAndStreams) {
  RunOptions options;
  options.extra_env = {{"DEBUGINFOD_URLS", "http://example.invalid"},
                       {"LD_PRELOAD", NO_PAUSE_PATH},
                       {"PTK_SAMPLE", "a b\tc"}};
  const RunResult untraced = run_program("/usr/bin/env", {"env"}, options);
  const Traced traced = trace({"/usr/bin/env"}, {}, options);
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  // Splits the listing into a multiset: the order of the variables is free, but one that appears
  // twice would still count as a difference.
  const auto lines = [](const std::string& text) {
    std::multiset<std::string> set;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) set.insert(line);
    return set;
  };
  std::multiset<std::string> expected = lines(untraced.out);
  std::multiset<std::string> got = lines(traced.run.out);
  std::string trace_dir;
  // Takes the two variables that tracing may change out of `got`. `erase` returns the next
  // element, so the iterator is advanced by hand only when nothing was erased.
  for (auto it = got.begin(); it != got.end();) {
    if (it->rfind("PTK_TRACE_DIR=", 0) == 0) {
      // "PTK_TRACE_DIR=" is 14 characters long; the rest is the directory, which must be gone by
      // the time sync_trace returns.
      trace_dir = it->substr(14);
      it = got.erase(it);
    } else if (it->rfind("LD_PRELOAD=", 0) == 0) {
      EXPECT_TRUE(std::regex_match(
          *it, std::regex("LD_PRELOAD=/.*/libptk_trace\\.so:" + std::string(NO_PAUSE_PATH))))
          << *it << ": the tracer first, then what was there";
      it = got.erase(it);
    } else {
      ++it;
    }
  }
  // The untraced run has the preload as the test set it, and the traced one was checked and
  // removed above. What remains must be equal, including the value with a space and a tab.
  expected.erase(std::string("LD_PRELOAD=") + NO_PAUSE_PATH);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(trace_dir.empty());
  EXPECT_FALSE(fs::exists(trace_dir)) << "the raw trace is removed";
  EXPECT_EQ(traced.run.err, "");
}

TEST_F(SyncTrace, DefaultTraceIsNamedAfterTheProgramHere) {
  // Calls `sync_trace` and not `trace`, which would add -o: with no name given, the trace goes to
  // the working directory under the program's file name.
  const RunResult r = sync_trace({SHAPES_PATH, "handoff"});
  ASSERT_EQ(r.exit_status, 0) << describe(r);
  EXPECT_TRUE(fs::exists(scratch_.file("sync_trace_shapes.trace.json")));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(scratch_.path())) {
    left.push_back(entry.path().filename().string());
  }
  // The order of a directory listing is unspecified, which does not matter when exactly one entry
  // is expected. A raw trace or temporary file left behind would make a second.
  EXPECT_EQ(left, std::vector<std::string>{"sync_trace_shapes.trace.json"}) << "nothing else";
}

// ---- The chaos injector, in either order ----

class Chaos : public SyncTrace, public ::testing::WithParamInterface<bool> {};

// Runs with the injector loaded before or after the tracer. In both orders the race must print its
// usual output, each injected wake must be marked as such, and the summary must agree with the
// trace.
TEST_P(Chaos, InjectedWakesAreLabelledAndCounted) {
  RunOptions options;
  options.working_directory = SOURCE_DIR;
  std::vector<std::string> flags = {"--chaos", "7", "--chaos-rate", "50", "--summary"};
  if (GetParam()) flags.push_back("--chaos-first");
  const Traced traced =
      trace({RACE_SIM_PATH, "test-file=races/readme_example.txt"}, flags, options);
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  EXPECT_EQ(traced.run.out, read_file(std::string(SOURCE_DIR) + "/races/readme_example.out"));
  ASSERT_TRUE(traced.trace.has_value());
  std::size_t injected = 0;
  for (const json& w : traced.trace->slices("condition")) {
    const bool labelled = w["args"].value("injected", false);
    // The flag and the way the wait ended must agree in both directions: neither may appear
    // without the other.
    EXPECT_EQ(labelled, how(w) == "injected");
    EXPECT_FALSE(labelled && w["args"].contains("released_by")) << "no one released it";
    injected += labelled;
  }
  // Without at least one injected wake, the checks in the loop and the sums below would hold
  // trivially.
  EXPECT_GT(injected, 0u);
  // The summary's injected column adds up to the same.
  std::size_t summed = 0;
  std::istringstream in(traced.run.err);
  bool objects = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "objects:") objects = true;
    if (line == "threads:") objects = false;
    std::smatch m;
    // The greedy `.*` leaves the group just the last number of the row: from "condition 12 3 5" it
    // takes 5. `objects` limits the search to the lines between "objects:" and "threads:".
    if (objects && std::regex_search(line, m, std::regex(R"(condition .* (\d+)$)"))) {
      summed += std::stoul(m[1]);
    }
  }
  EXPECT_EQ(summed, injected) << traced.run.err;
}

// `Bool()` gives false and then true, so the suite runs once as TracerFirst and once as
// InjectorFirst.
INSTANTIATE_TEST_SUITE_P(Orders, Chaos, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "InjectorFirst" : "TracerFirst");
});

// ---- The format's rules, on barrier_pingpong ----

TEST_F(SyncTrace, PingpongTraceFollowsTheFormatsRules) {
  const Traced traced = trace({BARRIER_PINGPONG_PATH});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  ASSERT_TRUE(traced.trace.has_value());
  const TraceView& t = *traced.trace;
  EXPECT_EQ(t.document()["displayTimeUnit"], "ns");
  // The counts and pairings below need a whole trace, so nothing may have been dropped at the cap.
  EXPECT_EQ(t.document()["otherData"]["events_dropped"], 0);
  // Metadata first; every thread and process that has events is named.
  bool past_metadata = false;
  // Lower than any real time, so that a first event at 0 passes. Equal times are accepted too, as
  // two events may share one.
  double last_ts = -1;
  std::set<long> pids, tids;
  for (const json& e : t.events()) {
    ASSERT_TRUE(e.contains("ph") && e.contains("pid")) << e;
    if (e["ph"] == "M") {
      EXPECT_FALSE(past_metadata) << "metadata after timed events: " << e;
      continue;
    }
    past_metadata = true;
    ASSERT_TRUE(e.contains("ts") && e.contains("tid") && e.contains("name") && e.contains("cat"))
        << e;
    EXPECT_GE(e["ts"].get<double>(), last_ts) << "sorted by time: " << e;
    last_ts = e["ts"].get<double>();
    pids.insert(e["pid"].get<long>());
    tids.insert(e["tid"].get<long>());
    if (e["ph"] == "X") {
      EXPECT_GT(e["dur"].get<double>(), 0) << e;
    }
    // "bp": "e" binds the end of an arrow to the slice that encloses it. Without it a viewer
    // attaches the end to the next slice that starts, which would be the wrong one.
    if (e["ph"] == "f") {
      EXPECT_EQ(e["bp"], "e") << e;
    }
  }
  for (long pid : pids) EXPECT_EQ(t.process_names().count(pid), 1u) << pid;
  for (long tid : tids) EXPECT_EQ(t.thread_names().count(tid), 1u) << tid;
  std::set<std::string> threads;
  for (const auto& [tid, name] : t.thread_names()) threads.insert(name);
  EXPECT_EQ(threads, (std::set<std::string>{"main", "ThreadRoutine#1", "ThreadRoutine#2"}));
  // Slices on one thread nest or follow each other; never half overlap.
  std::map<long, std::vector<std::pair<double, double>>> by_thread;
  // Waits and releases share a thread's lane in a viewer, so their spans are put in one list per
  // thread before they are compared.
  for (const json& s : t.waits()) {
    by_thread[s["tid"]].emplace_back(s["ts"].get<double>(),
                                     s["ts"].get<double>() + s["dur"].get<double>());
  }
  for (const json& s : t.slices("release")) {
    by_thread[s["tid"]].emplace_back(s["ts"].get<double>(),
                                     s["ts"].get<double>() + s["dur"].get<double>());
  }
  for (auto& [tid, spans] : by_thread) {
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
      // Beside a span of 0 to 10, one of 10 to 12 comes after it and one of 2 to 5 lies inside it.
      // One of 4 to 12 is neither, since it starts before 10 and ends after it, and so fails.
      const bool after = spans[i].first >= spans[i - 1].second;
      const bool inside = spans[i].second <= spans[i - 1].second;
      EXPECT_TRUE(after || inside) << "thread " << tid << " at " << spans[i].first;
    }
  }
  // Every flow has one start and one end, each bound to a slice: from a release (or a barrier's
  // last arrival) to the end of the wait it ended.
  EXPECT_EQ(t.flow_starts(), t.flow_ends());
  const std::vector<TraceView::Edge> edges = t.edges();
  EXPECT_EQ(edges.size(), t.flow_starts());
  EXPECT_GT(edges.size(), 40u);
  for (const auto& edge : edges) {
    ASSERT_FALSE(edge.from.is_null()) << "a flow start bound to no slice";
    ASSERT_FALSE(edge.to.is_null()) << "a flow end bound to no slice";
    EXPECT_NE(edge.to["cat"], "release");
    EXPECT_TRUE(edge.from["cat"] == "release" || edge.from["cat"] == "barrier") << edge.from;
    // The release must begin no later than the end of the wait, not its start: the thread was
    // usually waiting long before.
    EXPECT_LE(edge.from["ts"].get<double>(),
              edge.to["ts"].get<double>() + edge.to["dur"].get<double>());
    EXPECT_EQ(edge.to["args"]["released_by"].get<std::string>().rfind(edge.from_thread, 0), 0u)
        << "the wait names who released it";
  }
}

// The page's data: the arrows between the workers, in time, go round the two barriers in turn
// (b1, b2, b1, ...: eleven uses of b1 and ten of b2), each from one worker to the other.
TEST_F(SyncTrace, PingpongPageArrowsAlternateBetweenTheWorkers) {
  const Traced traced = trace({BARRIER_PINGPONG_PATH});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  const std::string open = "<script type=\"application/json\" id=\"trace-data\">";
  // The page carries its data as JSON inside a script element. The text between the opening tag
  // and the next closing tag is cut out and parsed, so the data must not contain a closing tag
  // itself.
  const auto begin = traced.page.find(open);
  ASSERT_NE(begin, std::string::npos);
  const auto end = traced.page.find("</script>", begin);
  const json data = json::parse(traced.page.substr(begin + open.size(), end - begin - open.size()));
  std::vector<std::pair<double, std::string>> arrows;  // (end of the wait, barrier)
  // Rows are arrays that refer to other tables by index: 0 is the waiting thread, 3 the end of the
  // wait, 4 the object, and 7 the release that ended it.
  for (const json& w : data["waits"]) {
    // A negative index means that no release ended the wait. It has to be skipped before the value
    // is read as an unsigned index below.
    if (w[7].get<long>() < 0) continue;
    const json& release = data["releases"][w[7].get<std::size_t>()];
    const std::string object = data["objects"][w[4].get<std::size_t>()];
    const std::string from = data["threads"][release[0].get<std::size_t>()]["name"];
    const std::string to = data["threads"][w[0].get<std::size_t>()]["name"];
    // Each barrier is made of several objects named with its prefix, "b1." or "b2."; joins and
    // other objects play no part in the alternation.
    if (object.rfind("b1.", 0) != 0 && object.rfind("b2.", 0) != 0) continue;
    EXPECT_NE(from, to);
    if (from != "main" && to != "main") {
      EXPECT_TRUE((from == "ThreadRoutine#1" && to == "ThreadRoutine#2") ||
                  (from == "ThreadRoutine#2" && to == "ThreadRoutine#1"))
          << from << " -> " << to;
    }
    // The first two characters, "b1" or "b2", are enough from here on; with the time in front, the
    // pairs sort in order of time.
    arrows.emplace_back(w[3].get<double>(), object.substr(0, 2));
  }
  std::sort(arrows.begin(), arrows.end());
  std::vector<std::string> uses;
  for (const auto& [time, barrier] : arrows) {
    // One use of a barrier can produce several arrows, so neighbours with the same name are folded
    // into one: b1, b1, b2 becomes b1, b2.
    if (uses.empty() || uses.back() != barrier) uses.push_back(barrier);
  }
  // Eleven uses of b1 and ten of b2 make 21. The sequence starts and ends with b1, so even
  // positions are b1 and odd ones b2.
  ASSERT_EQ(uses.size(), 21u);
  for (std::size_t i = 0; i < uses.size(); ++i) EXPECT_EQ(uses[i], i % 2 == 0 ? "b1" : "b2") << i;
}

TEST_F(SyncTrace, CapKeepsTheFirstEventsAndCountsTheRest) {
  const Traced traced = trace({BARRIER_PINGPONG_PATH}, {"--max-events", "50"});
  // Reaching the cap is no failure: the program runs to its end, the status stays 0, and the loss
  // is reported in the trace and on the page.
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  ASSERT_TRUE(traced.trace.has_value());
  const json& other = traced.trace->document()["otherData"];
  EXPECT_EQ(other["events_kept"], 50);
  EXPECT_GT(other["events_dropped"].get<int>(), 100);
  EXPECT_EQ(other["event_cap"], 50);
  EXPECT_NE(traced.page.find("dropped"), std::string::npos);
}

// ---- The command line ----

struct RefusalCase {
  const char* label;
  std::vector<std::string> args;  // "@" is the scratch directory
  // 2 marks a command line that is refused and 4 a trace that cannot be written. 126 and 127
  // follow the shell's convention for a program that cannot be run and one that is not found.
  int status;
  std::string message;  // in stderr
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.label;
}

class Refusals : public SyncTrace, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusals, ExitStatusAndMessage) {
  const RefusalCase& c = GetParam();
  // The stream is a temporary, so the file is written and closed by the end of this line. It is
  // created without execute permission, which is what the NotExecutable case needs.
  std::ofstream(scratch_.file("not_executable")) << "#!/bin/sh\n";
  // The cases that aim an output at the program use this copy, so a failure would damage the
  // scratch file and not the built fixture.
  fs::copy_file(SHAPES_PATH, scratch_.file("program"));
  std::vector<std::string> args;
  // "@" is replaced wherever it stands in a word, so "@/program" becomes the copy's full path and
  // "@" alone the directory.
  for (const std::string& a : c.args)
    args.push_back(std::regex_replace(a, std::regex("@"), scratch_.path()));
  const RunResult r = sync_trace(args);
  ASSERT_TRUE(r.exited) << describe(r);
  EXPECT_EQ(r.exit_status, c.status) << describe(r);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  // Checked in all cases, not just those that name the program as an output: a refused run must
  // leave its bytes as they were.
  EXPECT_EQ(read_file(scratch_.file("program")), read_file(SHAPES_PATH)) << "never overwritten";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refusals,
    ::testing::Values(
        RefusalCase{"NoProgram", {"--summary"}, 2, "no PROGRAM given"},
        RefusalCase{"NotFound", {"no_such_program_here"}, 127, "not found on PATH"},
        RefusalCase{"NotExecutable", {"@/not_executable"}, 126, "cannot run"},
        RefusalCase{"ADirectory", {"@"}, 126, "not a regular file"},
        RefusalCase{"TraceOverTheProgram",
                    {"-o", "@/program", "@/program", "handoff"},
                    2,
                    "is the program of this run"},
        RefusalCase{"PageOverTheProgram",
                    {"--html", "@/program", "@/program", "handoff"},
                    2,
                    "is the program of this run"},
        RefusalCase{"TraceAndPageOneFile",
                    {"-o", "@/x", "--html", "@/x", "@/program", "handoff"},
                    2,
                    "both name"},
        RefusalCase{"UnwritableTrace",
                    {"-o", "@/no/such/dir/t.json", "@/program", "handoff"},
                    4,
                    "cannot write the trace"},
        RefusalCase{"BadCap", {"--max-events", "-1", "@/program"}, 2, "max-events"},
        RefusalCase{"BothOnStandardOutput",
                    {"-o", "-", "--html", "-", "@/program", "handoff"},
                    2,
                    "-o - and --html - both want standard output"},
        RefusalCase{"JudgeWithoutSchedules",
                    {"--judge", "/bin/true", "@/program", "handoff"},
                    2,
                    "they need --explore or --replay"},
        RefusalCase{
            "JudgeAndExpect",
            {"--explore", "1", "--judge", "/bin/true", "--expect-same", "@/program", "handoff"},
            2,
            "--judge, or --expect or --expect-same: one"},
        RefusalCase{"StopWithoutJudge",
                    {"--explore", "1", "--stop-after-output", "10", "@/program", "handoff"},
                    2,
                    "--stop-after-output needs --judge or --expect"},
        RefusalCase{"StatusOfPidZero",
                    {"--status", "0"},
                    2,
                    "sync_trace: --status: '0' must be a whole number from 1 to 4194304"}),
    [](const auto& info) { return std::string(info.param.label); });

// The kit's own files are never replaced by a trace: a copy of the kit, so that a failure could
// not break the build's own.
TEST_F(SyncTrace, TraceNeverReplacesTheKitsOwnFiles) {
  const std::string kit = scratch_.file("kit");
  fs::create_directory(kit);
  const fs::path built = fs::path(SYNC_TRACE_PATH).parent_path();
  fs::copy_file(SYNC_TRACE_PATH, kit + "/sync_trace");
  fs::copy_file(built / "libptk_trace.so", kit + "/libptk_trace.so");
  const std::string before = read_file(kit + "/libptk_trace.so");
  // Three options that write a file, each aimed at one of the kit's own: the trace, the page, and
  // the schedule. All must be refused with status 2 before anything is written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", kit + "/libptk_trace.so"},
        std::vector<std::string>{"--html", kit + "/sync_trace"},
        std::vector<std::string>{"--explore", "1", "--schedule-out", kit + "/libptk_trace.so"}}) {
    std::vector<std::string> argv = {"sync_trace"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.insert(argv.end(), {SHAPES_PATH, "handoff"});
    RunOptions o;
    o.working_directory = scratch_.path();
    const RunResult r = run_program(kit + "/sync_trace", argv, o);
    EXPECT_EQ(r.exit_status, 2) << describe(r);
    EXPECT_NE(r.err.find("of this run; it is not overwritten"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(kit + "/libptk_trace.so"), before);
}

// The names of the objects in a --summary, as its table gives them.
std::set<std::string> summary_objects(const std::string& summary) {
  std::set<std::string> names;
  std::istringstream in(summary);
  bool in_table = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "threads:") break;
    if (line.rfind("  object ", 0) == 0) {
      in_table = true;
      continue;
    }
    std::smatch row;
    // Rows count only after the header line. The name is followed by at least two spaces and the
    // kind, so a name with single spaces stays whole, such as "mutex#1 at stripped_shapes+0x1a2b".
    // Kinds not listed in the pattern, such as semaphores, are left out.
    if (in_table &&
        std::regex_match(line, row,
                         std::regex(R"(  (.*\S)\s{2,}(mutex|condition|barrier|thread)\s.*)"))) {
      names.insert(row[1]);
    }
  }
  return names;
}

// race_sim's heap record names its objects by their members, run after run.
TEST_F(SyncTrace, RaceSimsObjectsHaveOneNameInEveryRun) {
  // The three sets must be equal, which they could not be if a heap address, different in each
  // run, found its way into a name.
  std::vector<std::set<std::string>> runs;
  for (int run = 0; run < 3; ++run) {
    const Traced traced = trace(
        {RACE_SIM_PATH, std::string("test-file=") + SOURCE_DIR + "/races/customary_layout.txt"},
        {"--summary"});
    ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
    runs.push_back(summary_objects(traced.run.err));
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[1], runs[2]);
  for (const char* name : {"race.winner_lock", "race.hareDoneCond", "race.barrier_time.lock",
                           "race.barrier_loop.barrier_reached", "Turtle#1"}) {
    EXPECT_EQ(runs[0].count(name), 1u) << name << ": " << testing::PrintToString(runs[0]);
  }
}

// On a stripped program (no symbols, no debug information) every object and site is named by
// module and offset: the same in every run, whatever the load address, and what addr2line takes
// for the unstripped program's line.
TEST_F(SyncTrace, AStrippedProgramIsNamedByModuleAndOffset) {
  // A copy is stripped, so the symbols of the built fixture stay in place for the other tests.
  const std::string stripped = scratch_.file("stripped_shapes");
  fs::copy_file(SHAPES_PATH, stripped);
  const RunResult strip = run_program("/usr/bin/strip", {"strip", "--strip-all", stripped});
  ASSERT_EQ(strip.exit_status, 0) << describe(strip);
  std::vector<std::set<std::string>> runs;
  for (int run = 0; run < 2; ++run) {
    const Traced traced = trace({stripped, "handoff"}, {"--summary"});
    ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
    runs.push_back(summary_objects(traced.run.err));
  }
  EXPECT_EQ(runs[0], runs[1]);
  const std::regex by_offset("mutex#1 at stripped_shapes\\+0x[0-9a-f]+");
  // One matching name is enough, because the table also has rows for other objects, such as
  // threads, whose names have another form.
  EXPECT_TRUE(std::any_of(runs[0].begin(), runs[0].end(), [&](const std::string& name) {
    return std::regex_match(name, by_offset);
  })) << testing::PrintToString(runs[0]);
}

// Names the program gives its threads are their lanes' names: by prctl, by pthread_setname_np on
// itself or on another thread; one name given twice is told apart by the creation numbers.
TEST_F(SyncTrace, ThreadsKeepTheNamesTheProgramGaveThem) {
  const Traced traced = trace({SHAPES_PATH, "named"}, {"--summary"});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  ASSERT_TRUE(traced.trace);
  std::set<std::string> names;
  for (const auto& [tid, name] : traced.trace->thread_names()) names.insert(name);
  // A name used once stays bare. The two helpers start at #2 because the number is that of the
  // thread's creation and not a count per name.
  EXPECT_EQ(names, (std::set<std::string>{"boss", "worker", "helper#2", "helper#3"}))
      << traced.run.err;
}

// A named semaphore is named by the name it was opened under, and its post ends the wait in
// the same process.
TEST_F(SyncTrace, NamedSemaphoreIsItsName) {
  // Named semaphores are visible across the system, so this process's id keeps tests running side
  // by side apart. With a process id up to 4194304 the name has at most 5 + 7 = 12 characters.
  const std::string name = "/ptk-" + std::to_string(getpid());  // within the 16 bytes kept
  const Traced traced = trace({SHAPES_PATH, "named_sem", name}, {"--summary"});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  ASSERT_TRUE(traced.trace);
  const std::vector<json> waits = traced.trace->slices("semaphore");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["name"], "sem_wait " + name);
  EXPECT_EQ(how(waits[0]), "acquired");
  EXPECT_EQ(object_rows(traced.run.err, name), 1u) << traced.run.err;
}

// Debian's python3 with threading: its Queue, Barrier, Condition and join waits are semaphore
// waits, shown on the threads named by their targets at the program's own lines, with the
// library call each line made.
TEST_F(SyncTrace, PythonThreadingWaitsAtThePythonLines) {
  const std::string python = "/usr/bin/python3";
  // Where there is no executable Python at this path the test is skipped, not failed.
  if (access(python.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << python;
  const Traced traced = trace({python, PYTHON_THREADS_PATH});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  EXPECT_EQ(traced.run.out, "consumer got 42\n");
  ASSERT_TRUE(traced.trace);
  std::set<std::string> names;
  for (const auto& [tid, name] : traced.trace->thread_names()) names.insert(name);
  EXPECT_TRUE(names.count("consumer#1")) << "named by its target";
  // Finds a line's number by its text, so the script can be edited without changing the numbers
  // here.
  const auto line_of = [](const std::string& text) {
    return ptk_test::line_containing(PYTHON_THREADS_PATH, text);
  };
  // (thread, site): the waits each thread must have made, whichever others it made (the
  // program orders these three; the others may or may not wait).
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"consumer#1",
       fmt::format("python_threads.py:{} (consumer) in Queue.get", line_of("item = items.get()"))},
      {"consumer#1",
       fmt::format("python_threads.py:{} (consumer) in Condition.wait", line_of("ready.wait()"))},
      {"main", fmt::format("python_threads.py:{} (main) in Thread.join", line_of("last.join()"))},
  };
  // Holds the (thread, site) pairs of the semaphore waits. The expected pairs have to be among
  // them; extra waits are allowed, since the timing of the others varies.
  std::set<std::pair<std::string, std::string>> seen;
  for (const json& wait : traced.trace->slices("semaphore")) {
    seen.insert({traced.trace->thread(wait["tid"]), wait["args"]["site"].get<std::string>()});
  }
  for (const auto& wait : expected) {
    EXPECT_TRUE(seen.count(wait)) << wait.first << " " << wait.second << "\n"
                                  << testing::PrintToString(seen);
  }
  EXPECT_NE(traced.page.find("python_threads.py"), std::string::npos);
}

// A thread gives its slot back when it ends: a program that makes more threads over its life
// than there are slots is traced whole, and the summary's thread table ends with the count of
// the threads that blocked too little to list.
TEST_F(SyncTrace, ThreadsPastTheSlotsAreTracedWhole) {
  const Traced traced = trace({SHAPES_PATH, "many_threads", "1100"}, {"--summary"});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  const std::string& err = traced.run.err;
  // 1100 threads and main make 1101, and 6600 events are six for each of the 1100. Exact numbers
  // show that nothing was lost when a slot was used again.
  EXPECT_NE(err.find("sync_trace: 1101 threads in 1 process image, 6600 events kept, 0 dropped"),
            std::string::npos)
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("\n  the_lock +mutex +1100 ")));
  // 1101 threads less the 1081 summed up here leaves 20 with rows of their own.
  EXPECT_NE(err.find("\n  1081 more threads, each with less than 0.1% of the time blocked\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("threads past"), std::string::npos);
  ASSERT_TRUE(traced.trace.has_value());
  std::size_t lanes = 0;
  for (const json& e : traced.trace->events()) {
    // Adds 1 for each name record, so the sum is the number of lanes: threads that reused a slot
    // must not share one.
    lanes += e.value("ph", "") == "M" && e.value("name", "") == "thread_name";
  }
  EXPECT_EQ(lanes, 1101u);
}

// A wait the tracer cannot see (a direct futex call) is said, in the summary and on the page, as
// the time its thread spent off the CPU outside traced waits: at least the 30 ms it waited.
TEST_F(SyncTrace, AWaitTheTracerCannotSeeIsSaid) {
  const Traced traced = trace({SHAPES_PATH, "hidden_wait"}, {"--summary"});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  // HiddenWaiter#1 comes first: main's join, most of its life, is traced. A loaded machine may
  // keep main off the CPU a while too (starting, or making the thread), and then it follows.
  const std::regex line(
      "\ntime off the CPU outside traced waits: HiddenWaiter#1 ([0-9.]+) ms \\([0-9.]+%\\)"
      "(, main [0-9.]+ [mu]?s \\([0-9.]+%\\))?; asleep, in input or output, waiting for a child "
      "process, or waiting where the tracer cannot see \\(a direct futex call, statically linked "
      "code\\)\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(traced.run.err, found, line)) << traced.run.err;
  // Load can only lengthen the wait, so a lower bound is the one safe comparison.
  EXPECT_GE(std::stod(found[1].str()), 30.0);
  const std::size_t section = traced.page.find("<section id=\"untraced\">");
  ASSERT_NE(section, std::string::npos);
  // The search starts at the section, so the same words earlier on the page would not satisfy it.
  EXPECT_NE(traced.page.find("time off the CPU outside traced waits: HiddenWaiter#1", section),
            std::string::npos);
}

// "-" is standard output: the trace comes after what the program printed.
TEST_F(SyncTrace, DashIsStandardOutput) {
  const RunResult r = sync_trace({"-o", "-", SHAPES_PATH, "handoff"});
  EXPECT_EQ(r.exit_status, 0) << describe(r);
  // The handoff program prints nothing of its own, so the whole of standard output must parse as
  // one JSON document.
  const json trace = json::parse(r.out);
  EXPECT_EQ(trace["otherData"]["tool"], "sync_trace");
  EXPECT_FALSE(fs::exists(scratch_.file("-")));
}

// A program whose path has a newline in it is still named: /proc/self/maps writes the newline
// as "\012".
TEST_F(SyncTrace, ProgramPathWithANewlineIsNamed) {
  // The newline is in the directory's name, so the path of the program contains it although its
  // file name is plain.
  const std::string odd = scratch_.file("two\nlines");
  fs::create_directory(odd);
  fs::copy_file(SHAPES_PATH, odd + "/shapes");
  const Traced traced = trace({odd + "/shapes", "names"}, {"--summary"});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  EXPECT_EQ(object_rows(traced.run.err, "the_lock"), 1u) << traced.run.err;
  EXPECT_EQ(object_rows(traced.run.err, "queue.lock"), 1u) << traced.run.err;
}

TEST_F(SyncTrace, HelpAndVersion) {
  const RunResult help = sync_trace({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  EXPECT_NE(help.out.find("Usage: sync_trace [OPTIONS] [--] PROGRAM [ARG...]"), std::string::npos);
  const RunResult version = sync_trace({"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out.rfind("sync_trace ", 0), 0u);
}

// Options after the program are the program's.
TEST_F(SyncTrace, WordsAfterTheProgramAreItsOwn) {
  const Traced traced = trace({"/bin/echo", "--summary", "-o", "x"});
  EXPECT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  // echo prints back the words it was given. Had sync_trace taken --summary or -o for itself, they
  // would be absent here and a file x would have appeared.
  EXPECT_EQ(traced.run.out, "--summary -o x\n");
  EXPECT_FALSE(fs::exists(scratch_.file("x")));
}

// A program named with markup and control characters: the JSON stays valid and the names stay
// text.
TEST_F(SyncTrace, HostileProgramNameStaysText) {
  // The name mixes a quote, markup, a control character and the byte 0xff, which is never valid in
  // UTF-8. The parser in `trace` rejects invalid UTF-8 and raw control characters, so the name
  // must have been escaped or replaced in the JSON.
  const std::string hostile = scratch_.file("a\"<b>&\x01\xff.prog");
  fs::copy_file(SHAPES_PATH, hostile);
  const Traced traced = trace({hostile, "handoff"});
  ASSERT_EQ(traced.run.exit_status, 0) << describe(traced.run);
  ASSERT_TRUE(traced.trace.has_value()) << "valid JSON";
  // Searches the whole page, the embedded data included, so the name may not appear as raw markup
  // in either. The next check makes sure that it is shown in escaped form and not simply left out.
  EXPECT_EQ(traced.page.find("<b>"), std::string::npos);
  EXPECT_NE(traced.page.find("&lt;b&gt;&amp;"), std::string::npos);
}

}  // namespace
