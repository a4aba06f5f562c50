/*
 * Turns one command line into a graded submission, a graded class, a merge of earlier class
 * results or a printed rubric. run_pthread_grade parses into Options, settles the mode and refuses
 * unsuitable output paths before any grading; it then loads the rubric, finds the helper programs,
 * probes the sandbox and hands over to grade_one or grade_class. A merge branches off earlier,
 * since it works from JSON alone. Both grading paths open a work directory, grade, close it and
 * then write their reports. The work directory's path is shared with a signal thread through
 * work_to_remove, so watch_signals has to run before any worker thread exists.
 */
#include "cli.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "checks.hpp"
#include "outputs.hpp"
#include "pthread_kit_build_info.hpp"
#include "rubric.hpp"
#include "runs.hpp"
#include "tools/box/box_command.hpp"
#include "tools/box/confine_settings.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/exit_status.hpp"
#include "tools/common/output.hpp"
#include "tools/common/program_path.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/scratch_directory.hpp"
#include "tools/common/text.hpp"
#include "tools/race_check/checker.hpp"
#include "tools/race_check/shepherd.hpp"

namespace pthread_grade {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "pthread_grade";
constexpr std::size_t kMaxRubricBytes = 1 << 20;
// Applies to each --merge file separately, not to their sum; merge_shards holds the grades of all
// shards in memory together.
constexpr std::size_t kMaxClassJsonBytes = std::size_t{1} << 30;

// An option left out must stay distinguishable from one given. seed and explore are optional
// because 0 is a valid seed; jobs uses 0 for "not given", which works because the command line
// accepts 1 and up. Empty strings mean the option was not asked for.
struct Options {
  std::string submission;
  std::string rubric;
  std::optional<unsigned> seed;
  std::optional<unsigned> explore;
  unsigned jobs = 0;
  std::string keep;
  std::string html, gradescope, junit, json, csv, gradescope_dir;
  std::string class_dir;
  std::string shard;
  std::vector<std::string> merge;
  bool print_rubric = false;
  std::string color = "auto";
  bool no_sandbox = false;
};

// Counts the CPUs in the affinity mask, not those of the machine: a process pinned to 2 of 64 gets
// 2. When the mask cannot be read the answer is 1, so callers can use it as a job count without a
// zero check.
unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return CPU_COUNT(&set) > 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 1;
}

void define_options(CLI::App& app, Options& o) {
  app.add_option(
         "SUBMISSION", o.submission,
         "a learner's directory: 2_barrier/, 3_race/ and nlocks.cpp, as the exercise lays them out")
      ->type_name("DIR");
  app.add_option("--rubric", o.rubric, "the rubric (JSON) in place of the default one")
      ->type_name("FILE");
  app.add_flag("--print-rubric", o.print_rubric, "write the default rubric on stdout, and stop");
  // The upper bound fits a 32-bit unsigned, whose maximum is 4294967295, even with the largest
  // --explore added: 4000000000 + 100000 = 4000100000.
  app.add_option("--seed", o.seed, "the first explored schedule's seed (default: the rubric's, 1)")
      ->check(ptk_tools::whole_number(0, 4000000000LL));
  app.add_option("--explore", o.explore, "schedules per explored check (default: the rubric's, 30)")
      ->check(ptk_tools::whole_number(1, 100000));
  app.add_option("-j,--jobs", o.jobs,
                 "submissions graded at once under --class, race files checked at once otherwise "
                 "(default: the CPUs this process may use)")
      ->check(ptk_tools::whole_number(1, 1024));
  app.add_option("--keep", o.keep,
                 "build and run in DIR (made here, must not exist) and keep it, so that the "
                 "replay commands of failing checks work")
      ->type_name("DIR");
  app.add_option("--html", o.html, "write the learner's page (--class, --merge: the class page)")
      ->type_name("FILE");
  app.add_option("--gradescope", o.gradescope, "write Gradescope's results.json")
      ->type_name("FILE");
  app.add_option("--junit", o.junit, "write a JUnit XML report")->type_name("FILE");
  app.add_option("--json", o.json, "write the grade as JSON (--class, --merge: the class's)")
      ->type_name("FILE");
  app.add_option("--class", o.class_dir, "grade every submission in DIR, one subdirectory each")
      ->type_name("DIR");
  app.add_option("--csv", o.csv, "with --class or --merge: the score sheet")->type_name("FILE");
  app.add_option("--gradescope-dir", o.gradescope_dir,
                 "with --class: each learner's results.json as DIR2/NAME/results.json")
      ->type_name("DIR2");
  app.add_option("--shard", o.shard,
                 "with --class: grade only every N-th submission, from the K-th")
      ->type_name("K/N");
  app.add_option("--merge", o.merge, "join the --json files of a class's shards into one")
      ->type_name("SHARD.json")
      ->expected(1, -1);
  app.add_flag("--no-sandbox", o.no_sandbox,
               "compile and run learner code without a box of its own: it can then read and "
               "change what the grader's user can, signal or trace the grader and other "
               "learners, and escape every bound but time and output; for a machine that cannot "
               "make a box, and code you trust");
  app.add_option("--color", o.color,
                 "colour the table: auto (on a terminal, unless NO_COLOR), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}));
  app.set_version_flag("--version", std::string("pthread_grade ") + ptk_tools::kVersion);
  app.footer(
      "Exit status: 0 every check passed (--class, --merge: every submission was graded); 1\n"
      "some did not (a submission could not be read); 2 usage or a refused rubric; 3 a program\n"
      "grading needs is missing; 4 an output could not be written; 128+N ended by signal N.");
}

// The work directory of a run that a signal ends is removed before it ends.
std::mutex work_lock;
// Empty means there is nothing for the signal thread to delete: before open_work, after
// close_work, and for the whole run under --keep, so an interrupted run leaves the kept directory
// in place.
std::string work_to_remove;  // guarded by work_lock

// Blocks the signals in the calling thread, and threads created later inherit that mask, so the
// signals stay pending until sigwait takes them here. Waiting in an ordinary thread, not in a
// handler, is what allows the mutex, the allocation and the directory removal below. A worker
// started before this call would keep the default action, and a signal could end the process
// without the cleanup.
void watch_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int signal = 0;
    sigwait(&set, &signal);
    {
      // Held through the whole removal, so that close_work, which needs the same lock first,
      // cannot start deleting the same tree meanwhile.
      std::lock_guard<std::mutex> hold(work_lock);
      std::error_code ignored;
      if (!work_to_remove.empty()) fs::remove_all(work_to_remove, ignored);
    }
    std::fprintf(stderr, "pthread_grade: stopped by %s\n", ptk_tools::signal_text(signal).c_str());
    // _exit skips static destructors and exit handlers, which would otherwise run while worker
    // threads are still grading. The status is 128 plus the signal's number, so SIGINT (2) gives
    // 130.
    _exit(ptk_tools::exit_for_signal(signal));
  }).detach();
}

// Fills every path or returns nullopt with `why` naming the first thing missing. The options are
// not consulted here, so the launcher and the confine library must be present under --no-sandbox
// as well.
std::optional<GradeTools> find_tools(std::string& why) {
  GradeTools tools;
  tools.shepherd = ptk_tools::find_beside(race_check::kShepherdName);
  tools.sync_trace = ptk_tools::find_beside("sync_trace");
  tools.race_check = ptk_tools::find_beside("race_check");
  tools.race_sim = ptk_tools::find_beside("race_sim");
  tools.race_lint = ptk_tools::find_beside("race_lint");
  tools.launcher = ptk_tools::find_beside(ptk_box::kLauncherName);
  tools.confine = ptk_tools::find_beside(ptk_confine::kLibraryName);
  tools.run_preload = ptk_tools::find_beside(race_check::kRunPreloadName);  // "" is no place
  // The tools grading cannot go on without. run_preload is left out on purpose of this list's
  // test: when it is not found its path stays empty and grading continues.
  for (const auto& [name, path] :
       {std::pair<const char*, std::string*>{"race_check_shepherd", &tools.shepherd},
        {"sync_trace", &tools.sync_trace},
        {"race_check", &tools.race_check},
        {"race_sim", &tools.race_sim},
        {"race_lint", &tools.race_lint},
        {ptk_box::kLauncherName, &tools.launcher},
        {ptk_confine::kLibraryName, &tools.confine}}) {
    if (path->empty()) {
      why = std::string(name) + " not found beside pthread_grade";
      return std::nullopt;
    }
  }
  std::string compiler_why;
  tools.compiler = ptk_tools::resolve_program("g++", compiler_why);
  if (tools.compiler.empty()) {
    why = "g++: " + compiler_why + " (Debian's g++ package has it)";
    return std::nullopt;
  }
  // The installed race files win over those of the source tree. If neither is a directory,
  // kit_races ends up empty, which is not an error here, unlike a missing program.
  const fs::path installed = ptk_tools::own_directory() / ptk_tools::kRacesFromBindir;
  std::error_code ignored;
  tools.kit_races = fs::is_directory(installed, ignored) ? installed.lexically_normal().string()
                                                         : std::string(ptk_tools::kSourceRaces);
  if (!fs::is_directory(tools.kit_races, ignored)) tools.kit_races.clear();
  return tools;
}

// Whether a box can be made here: "" when one can, else what is missing (the launcher's probe
// says, in one line).
std::string sandbox_missing(const GradeTools& tools) {
  // The probe runs under the shepherd like learner code does, so a launcher that hangs is ended
  // after 30 seconds instead of blocking the grader.
  race_check::ChildRequest request;
  request.shepherd = tools.shepherd;
  request.program = tools.launcher;
  request.argv = {ptk_box::kLauncherName, "--probe"};
  request.timeout_seconds = 30;
  const race_check::ChildResult r = race_check::run_child(request);
  if (r.end == race_check::ChildEnd::exited && r.exit_status == 0) return "";
  // Without a newline, find gives npos and substr keeps the whole text. A probe that ended without
  // a word, by a timeout for instance, is described by how it ended, so the result is not empty
  // and the caller cannot take the failure for success.
  const std::string said = r.err.substr(0, r.err.find('\n'));
  return said.empty() ? std::string("the sandbox's probe ") + ending_text(r) : said;
}

// Returns nullopt with `status` set to the exit status, the message being already printed; on
// success `status` is left alone. Without --rubric the result starts from a default-constructed
// Rubric.
std::optional<Rubric> load_rubric(const Options& o, int& status) {
  Rubric rubric;
  if (!o.rubric.empty()) {
    const ptk_tools::FileBytes file = ptk_tools::read_regular_file(o.rubric, kMaxRubricBytes);
    if (!file.bytes) {
      status = ptk_tools::usage_error(
          kProgram, "--rubric " + ptk_tools::terminal_visible(o.rubric) + ": " + file.error);
      return std::nullopt;
    }
    std::string error;
    auto parsed = parse_rubric(*file.bytes, ptk_tools::terminal_visible(o.rubric),
                               fs::path(o.rubric).parent_path().string(), error);
    if (!parsed) {
      std::fprintf(stderr, "pthread_grade: %s\n", ptk_tools::terminal_visible(error).c_str());
      status = ptk_tools::kExitUsage;
      return std::nullopt;
    }
    rubric = *parsed;
  }
  // Applied after parsing, so the command line wins over the rubric file. The test is for
  // presence, not value, so --seed 0 takes effect. grade_class computes its digest from the rubric
  // as changed here.
  if (o.seed) rubric.seed = *o.seed;
  if (o.explore) rubric.explore = *o.explore;
  return rubric;
}

// The directory `path` would be in, its links followed: the path itself or its nearest
// ancestor that exists, made absolute and canonical, then what is below it.
fs::path resolved(const std::string& path) {
  std::error_code error;
  fs::path absolute = fs::absolute(path, error).lexically_normal();
  fs::path existing = absolute;
  fs::path rest;
  // Moves missing components from `existing` to `rest`, last one first. With /srv/ana existing,
  // /srv/ana/out/x.html gives rest "x.html/", then "out/x.html/". The slash comes from joining
  // with an empty path, so the result ends in an empty component, which within() has to allow for.
  while (!existing.empty() && !fs::exists(existing, error)) {
    rest = existing.filename() / rest;
    // The root is its own parent, so without this the loop would not end when even the root cannot
    // be examined.
    if (existing == existing.parent_path()) break;
    existing = existing.parent_path();
  }
  // Following links here is what catches an output whose path reaches the submission through a
  // symbolic link. If that fails, the unresolved path is used.
  const fs::path canonical = fs::canonical(existing, error);
  return ((error ? existing : canonical) / rest).lexically_normal();
}

// Compares whole components, so /class/ana2 is not inside /class/ana, as a string prefix test
// would claim. A path equal to the directory counts as inside. Both arguments should come from
// resolved(), so that links and ".." are gone and both end alike.
bool within(const fs::path& path, const fs::path& directory) {
  auto p = path.begin();
  for (auto d = directory.begin(); d != directory.end(); ++d, ++p) {
    // resolved() leaves a trailing slash, which iterates as an empty last component; compared
    // literally, it would make every path below the directory look outside it.
    if (d->empty()) continue;
    if (p == path.end() || *p != *d) return false;
  }
  return true;
}

// Why the outputs asked for may not be written ("" when they may): one inside a submission
// graded (or the class), one that is the rubric or a shard read, two on one file, a directory
// or a device (other than standard output and error, and /dev/null).
std::string refused_output(const Options& o) {
  std::vector<std::pair<std::string, std::string>> outputs;
  for (const auto& [option, path] : {std::pair<const char*, const std::string*>{"--html", &o.html},
                                     {"--gradescope", &o.gradescope},
                                     {"--junit", &o.junit},
                                     {"--json", &o.json},
                                     {"--csv", &o.csv},
                                     {"--gradescope-dir", &o.gradescope_dir},
                                     {"--keep", &o.keep}}) {
    if (!path->empty()) outputs.emplace_back(option, *path);
  }
  // Under --class, --html class.html also creates the folder class_learners beside it, so that
  // folder goes through the same refusals. The name must stay equal to the one write_class_outputs
  // builds.
  if (!o.html.empty() && !o.class_dir.empty()) {
    const fs::path page(o.html);
    outputs.emplace_back("--html",
                         (page.parent_path() / (page.stem().string() + "_learners")).string());
  }
  std::vector<std::pair<std::string, std::string>> inputs;
  if (!o.rubric.empty()) inputs.emplace_back("the rubric", o.rubric);
  for (const std::string& shard : o.merge) inputs.emplace_back("a shard merged", shard);
  if (const std::string conflict = ptk_tools::output_conflict(outputs, inputs); !conflict.empty())
    return conflict;
  // Under --merge both are empty: nothing is graded, and the inside test below is skipped.
  const std::string graded = !o.class_dir.empty() ? o.class_dir : o.submission;
  const fs::path graded_path = graded.empty() ? fs::path() : resolved(graded);
  struct stat out_stat {
  }, err_stat{};
  const bool have_out = fstat(STDOUT_FILENO, &out_stat) == 0;
  const bool have_err = fstat(STDERR_FILENO, &err_stat) == 0;
  for (const auto& [option, path] : outputs) {
    const std::string shown = option + " " + ptk_tools::terminal_visible(path);
    if (!graded.empty() && within(resolved(path), graded_path)) {
      return shown + " is inside " + (o.class_dir.empty() ? "the submission" : "the class") +
             " graded; it is not written there";
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) continue;
    // A directory that exists already is --keep's own refusal ("exists already").
    const bool directory_option =
        option == "--gradescope-dir" || option == "--keep" || path.ends_with("_learners");
    if (S_ISDIR(st.st_mode) && !directory_option) return shown + ": is a directory";
    // Device and inode identify the open file whatever name it is given by, so /dev/stdout on a
    // terminal is accepted. A closed descriptor fails fstat and takes no part in the comparison.
    const bool stream =
        (have_out && st.st_dev == out_stat.st_dev && st.st_ino == out_stat.st_ino) ||
        (have_err && st.st_dev == err_stat.st_dev && st.st_ino == err_stat.st_ino) ||
        path == "/dev/null";
    if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && !stream) return shown + ": is a device";
  }
  return "";
}

// Writes `content` to `path` when one was asked for; false (said) when it could not be.
bool write_output(const std::string& option, const std::string& path, const std::string& content) {
  // An option that was not given counts as success, so callers can pass every output through here
  // and combine the results.
  if (path.empty()) return true;
  const std::string error = ptk_tools::write_report(path, content);
  if (error.empty()) return true;
  std::fprintf(stderr, "pthread_grade: %s %s: %s\n", option.c_str(),
               ptk_tools::terminal_visible(path).c_str(), error.c_str());
  return false;
}

// A private work directory, or the kept one the user named (which must not exist yet).
struct Work {
  // Holds a value only without --keep, so the reset in close_work has no effect on a kept
  // directory.
  std::optional<ptk_tools::ScratchDirectory> scratch;
  std::string path;
  bool kept = false;
};

// 0, or the exit status to end with (said).
int open_work(const Options& o, Work& work) {
  if (!o.keep.empty()) {
    // mkdir both tests and creates in one step, so an existing directory, file or link is refused
    // with no gap between check and use. Mode 0700 keeps other users out. An existing path ends as
    // a usage error, any other failure as a failed write.
    if (mkdir(o.keep.c_str(), 0700) != 0) {
      const bool exists = errno == EEXIST;
      std::fprintf(stderr, "pthread_grade: --keep %s: %s\n",
                   ptk_tools::terminal_visible(o.keep).c_str(),
                   exists ? "exists already (a new directory is made, never one reused)"
                          : std::strerror(errno));
      return exists ? ptk_tools::kExitUsage : ptk_tools::kExitWriteFailed;
    }
    // Made absolute because the programs run in their build's directory, where a relative --keep
    // would name another place.
    work.path = fs::absolute(o.keep).string();
    work.kept = true;
    return 0;
  }
  work.scratch.emplace("pthread_grade.");
  work.path = work.scratch->path();
  if (work.path.empty()) {
    std::fprintf(stderr,
                 "pthread_grade: no private directory could be made under TMPDIR or /tmp\n");
    return ptk_tools::kExitWriteFailed;
  }
  std::lock_guard<std::mutex> hold(work_lock);
  work_to_remove = work.path;
  return 0;
}

// To be called once no grading thread uses the directory. The path is cleared under the lock
// before the removal starts, so the signal thread does not walk a tree that is being deleted here.
void close_work(Work& work) {
  {
    std::lock_guard<std::mutex> hold(work_lock);
    work_to_remove.clear();
  }
  work.scratch.reset();
}

struct ClassEntry {
  std::string name;
  std::string path;
};

// The class directory's submissions, by name: every entry but the hidden ones.
std::optional<std::vector<ClassEntry>> class_entries(const std::string& dir, std::string& why) {
  std::error_code error;
  fs::directory_iterator it(dir, error);
  if (error) {
    why = error.message();
    return std::nullopt;
  }
  std::vector<ClassEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    // Plain files and links are listed too. grade_class turns them into unreadable grades, so a
    // misplaced submission shows up in the sheet instead of vanishing from it.
    entries.push_back({name, it->path().string()});
  }
  // Directory order is unspecified, and shards pick their submissions by position in this list, so
  // separate runs agree on who belongs to which shard only because it is sorted.
  std::sort(entries.begin(), entries.end(),
            [](const ClassEntry& a, const ClassEntry& b) { return a.name < b.name; });
  return entries;
}

// Accepts exactly K/N with 1 <= K <= N <= 10000. `extra` catches trailing text: "2/4" converts two
// fields, "2/4x" converts three and is refused. k and n are written only on success, so the
// caller's defaults survive a refusal.
bool parse_shard(const std::string& text, unsigned& k, unsigned& n) {
  unsigned a = 0, b = 0;
  char extra = 0;
  if (std::sscanf(text.c_str(), "%u/%u%c", &a, &b, &extra) != 2) return false;
  if (b == 0 || a == 0 || a > b || b > 10000) return false;
  k = a;
  n = b;
  return true;
}

// Returns "" for a real directory. lstat does not follow links, so an entry that is a symbolic
// link is reported as such and whatever it points to is not graded.
std::string why_unreadable(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  return "";
}

bool write_class_outputs(const Options& o, const std::vector<Grade>& grades,
                         const std::string& digest) {
  bool ok = write_output("--csv", o.csv, class_sheet(grades));
  // The call stands before "&& ok" so that it runs even after an earlier failure: one unwritable
  // output does not cost the others.
  ok = write_output("--json", o.json, class_json(grades, digest)) && ok;
  if (!o.html.empty()) {
    const fs::path page(o.html);
    const std::string folder = page.stem().string() + "_learners";
    std::vector<std::string> links;
    std::error_code ignored;
    // The error can be ignored because a folder that is missing makes the page writes below fail,
    // and those are reported.
    fs::create_directories(page.parent_path() / folder, ignored);
    for (std::size_t i = 0; i < grades.size(); ++i) {
      const std::string name = learner_page_name(i, grades[i].learner);
      // Links are relative to the class page, and each learner page links back through "../", so
      // the page and its folder can be moved together. They are collected in the order of
      // `grades`, which class_page receives alongside.
      links.push_back(folder + "/" + name);
      ok = write_output("--html", (page.parent_path() / folder / name).string(),
                        learner_page(grades[i], "../" + page.filename().string())) &&
           ok;
    }
    ok = write_output("--html", o.html, class_page(grades, links)) && ok;
  }
  return ok;
}

int grade_class(const Options& o, const Rubric& rubric, const GradeTools& base_tools) {
  std::string why;
  const auto entries = class_entries(o.class_dir, why);
  if (!entries)
    return ptk_tools::usage_error(
        kProgram, "--class " + ptk_tools::terminal_visible(o.class_dir) + ": " + why);
  // The default 1/1 selects everything, since i % 1 is 0 for every i.
  unsigned k = 1, n = 1;
  if (!o.shard.empty() && !parse_shard(o.shard, k, n))
    return ptk_tools::usage_error(kProgram, "--shard " + ptk_tools::terminal_visible(o.shard) +
                                                ": must be K/N with 1 <= K <= N");
  std::vector<ClassEntry> mine;
  // Deals the sorted entries out in turn. With five entries a to e, shard 2/3 takes the positions
  // where i % 3 is 1, which are b and e. The N shards are disjoint and together cover the class,
  // provided each run sees the same directory.
  for (std::size_t i = 0; i < entries->size(); ++i)
    if (i % n == k - 1) mine.push_back((*entries)[i]);
  Work work;
  if (const int status = open_work(o, work); status != 0) return status;
  GradeTools tools = base_tools;
  // The parallelism is spent across submissions here; leaving each one its own set of jobs would
  // multiply the two.
  tools.jobs = 1;
  // No more workers than submissions: 8 jobs for 3 submissions start 3. An empty class still gets
  // one worker, which finds no index and ends.
  const unsigned jobs = std::max(
      1u, std::min<unsigned>(o.jobs ? o.jobs : usable_cpus(),
                             static_cast<unsigned>(std::max<std::size_t>(1, mine.size()))));
  // Sized before the workers start and not resized while they run. Each worker writes only the
  // slots whose index it drew from `next`, so no lock is needed and the order stays by name
  // whatever finishes first.
  std::vector<Grade> grades(mine.size());
  std::atomic<std::size_t> next{0};
  {
    // The enclosing block is the wait: destroying the jthreads at its end joins them. Without it
    // close_work and the reports would run while grades are still being filled.
    std::vector<std::jthread> workers;
    for (unsigned j = 0; j < jobs; ++j) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < mine.size(); i = next++) {
          // Named by position, so a learner's directory name does not reach the build paths. The
          // same index selects the box's user in grade_submission.
          const std::string dir = (fs::path(work.path) / std::to_string(i)).string();
          std::error_code ignored;
          fs::create_directories(dir, ignored);
          const std::string problem = why_unreadable(mine[i].path);
          grades[i] = problem.empty() ? grade_submission(mine[i].path, mine[i].name, i, rubric,
                                                         tools, dir, work.kept)
                                      : unreadable_grade(mine[i].name, problem, rubric);
          // Removed after each submission, so the disk holds at most one work tree per worker
          // instead of the whole class's.
          if (!work.kept) fs::remove_all(dir, ignored);
          std::fprintf(stderr, "%s: %s/%s\n", ptk_tools::terminal_visible(mine[i].name).c_str(),
                       points_text(grades[i].centi()).c_str(),
                       points_text(grades[i].max_centi()).c_str());
        }
      });
    }
  }
  close_work(work);
  bool ok = write_class_outputs(o, grades, rubric_digest(rubric));
  if (!o.gradescope_dir.empty()) {
    for (const Grade& g : grades) {
      const fs::path dir = fs::path(o.gradescope_dir) / g.learner;
      std::error_code ignored;
      fs::create_directories(dir, ignored);
      ok = write_output("--gradescope-dir", (dir / "results.json").string(),
                        gradescope_results(g)) &&
           ok;
    }
  }
  // The status tells whether the class was read and written, not how it scored: lost points do not
  // change it, while one unreadable entry does.
  if (!ok) return ptk_tools::kExitWriteFailed;
  const bool all_read =
      std::all_of(grades.begin(), grades.end(), [](const Grade& g) { return g.error.empty(); });
  return all_read ? ptk_tools::kExitPassed : ptk_tools::kExitNotPassed;
}

int merge_shards(const Options& o) {
  std::vector<Grade> grades;
  std::string digest;
  for (const std::string& path : o.merge) {
    const ptk_tools::FileBytes file = ptk_tools::read_regular_file(path, kMaxClassJsonBytes);
    // Starts as the read error, so the message below is right in both cases: an unread file leaves
    // `shard` empty with this text, and a file that was read has parse_class_json supply its own.
    std::string error = file.error;
    std::optional<ClassResult> shard;
    if (file.bytes) shard = parse_class_json(*file.bytes, error);
    if (!shard)
      return ptk_tools::usage_error(kProgram,
                                    "--merge " + ptk_tools::terminal_visible(path) + ": " + error);
    // An empty digest means no shard has been accepted yet. Grades from different rubrics may
    // differ in checks and points, so they are refused instead of being put in one sheet.
    if (!digest.empty() && shard->rubric_digest != digest) {
      return ptk_tools::usage_error(kProgram, "--merge " + ptk_tools::terminal_visible(path) +
                                                  ": graded with another rubric than " +
                                                  ptk_tools::terminal_visible(o.merge.front()));
    }
    digest = shard->rubric_digest;
    grades.insert(grades.end(), shard->grades.begin(), shard->grades.end());
  }
  // Restores the order by name that an unsharded run has, and brings equal names together, which
  // the neighbour comparison below relies on.
  std::stable_sort(grades.begin(), grades.end(),
                   [](const Grade& a, const Grade& b) { return a.learner < b.learner; });
  // Also catches the same shard file given twice. Nothing has been written at this point, so a
  // refused merge leaves earlier outputs as they were.
  for (std::size_t i = 1; i < grades.size(); ++i) {
    if (grades[i].learner == grades[i - 1].learner)
      return ptk_tools::usage_error(
          kProgram,
          "--merge: " + ptk_tools::terminal_visible(grades[i].learner) + " is in two shards");
  }
  if (!write_class_outputs(o, grades, digest)) return ptk_tools::kExitWriteFailed;
  const bool all_read =
      std::all_of(grades.begin(), grades.end(), [](const Grade& g) { return g.error.empty(); });
  return all_read ? ptk_tools::kExitPassed : ptk_tools::kExitNotPassed;
}

int grade_one(const Options& o, const Rubric& rubric, GradeTools tools) {
  Work work;
  if (const int status = open_work(o, work); status != 0) return status;
  // With a single submission the jobs go to race_check's work inside it, the opposite of
  // grade_class.
  tools.jobs = o.jobs ? o.jobs : usable_cpus();
  // "class/ana" gives "ana" directly. "class/ana/" has an empty filename and "." stays ".", so
  // both go through the absolute path: from /home/ana, "." becomes "/home/ana/", whose parent_path
  // is "/home/ana", and the name is "ana".
  const std::string name = fs::path(o.submission).lexically_normal().filename().string();
  const std::string learner =
      name.empty() || name == "."
          ? fs::absolute(o.submission).lexically_normal().parent_path().filename().string()
          : name;
  const Grade grade =
      grade_submission(o.submission, learner, 0, rubric, tools, work.path, work.kept);
  close_work(work);
  std::fputs(terminal_table(grade, ptk_tools::use_color(o.color, STDOUT_FILENO)).c_str(), stdout);
  // An output below may itself be standard output, written past this buffer, so the table is
  // flushed first to keep the order.
  std::fflush(stdout);
  bool ok = write_output("--gradescope", o.gradescope, gradescope_results(grade));
  ok = write_output("--junit", o.junit, junit_report(grade)) && ok;
  ok = write_output("--json", o.json, grade_json(grade)) && ok;
  ok = write_output("--html", o.html, learner_page(grade, "")) && ok;
  if (!ok) return ptk_tools::kExitWriteFailed;
  // Full marks alone are not enough: a grade with an error and no parts would have 0 of 0 points,
  // hence the second test.
  return grade.centi() == grade.max_centi() && grade.error.empty() ? ptk_tools::kExitPassed
                                                                   : ptk_tools::kExitNotPassed;
}

}  // namespace

int run_pthread_grade(int argc, char** argv) {
  ptk_tools::ignore_sigpipe();
  CLI::App app{
      "Grades a learner's whole submission of the thread exercises, Part by Part, or a whole "
      "class."};
  Options o;
  define_options(app, o);
  if (auto status = ptk_tools::parse_command_line(app, argc, argv, kProgram)) return *status;
  // Handled before the modes are counted, so it needs no submission. The flush is checked because
  // a full disk may show itself only when the buffer is written out.
  if (o.print_rubric) {
    std::fputs(default_rubric_text().c_str(), stdout);
    return std::fflush(stdout) == 0 ? ptk_tools::kExitPassed : ptk_tools::kExitWriteFailed;
  }
  const int modes =
      (o.submission.empty() ? 0 : 1) + (o.class_dir.empty() ? 0 : 1) + (o.merge.empty() ? 0 : 1);
  if (modes != 1)
    return ptk_tools::usage_error(kProgram, "give one of SUBMISSION, --class DIR, --merge FILES");
  // Concerns the single submission only: --csv is also valid with --merge, as its sheet is built
  // from the joined grades.
  if (o.class_dir.empty() && o.merge.empty() &&
      (!o.csv.empty() || !o.gradescope_dir.empty() || !o.shard.empty()))
    return ptk_tools::usage_error(kProgram, "--csv, --gradescope-dir and --shard go with --class");
  if (const std::string refused = refused_output(o); !refused.empty())
    return ptk_tools::usage_error(kProgram, refused);
  if (!o.merge.empty()) return merge_shards(o);
  int status = 0;
  const auto rubric = load_rubric(o, status);
  if (!rubric) return status;
  std::string why;
  const auto tools = find_tools(why);
  if (!tools) {
    std::fprintf(stderr, "pthread_grade: %s\n", why.c_str());
    return ptk_tools::kExitCannotRun;
  }
  GradeTools grading = *tools;
  // An empty launcher is the signal to the checks that no box is used. The probe runs only on the
  // other branch, so a machine that cannot make a box is still able to grade with --no-sandbox.
  if (o.no_sandbox) {
    grading.launcher.clear();
  } else if (const std::string missing = sandbox_missing(grading); !missing.empty()) {
    std::fprintf(stderr,
                 "pthread_grade: %s\npthread_grade: learner code runs only in a box of its own; "
                 "--no-sandbox grades without one (see --help for what it gives up)\n",
                 ptk_tools::terminal_visible(missing).c_str());
    return ptk_tools::kExitCannotRun;
  }
  // Placed after the probe and the early returns, which have no work directory to clean up, and
  // before grade_class starts its workers, which must inherit the blocked signals.
  watch_signals();
  return o.class_dir.empty() ? grade_one(o, *rubric, grading) : grade_class(o, *rubric, grading);
}

}  // namespace pthread_grade
