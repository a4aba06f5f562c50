#include "checker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "3_race/race_output.hpp"
#include "crash_record.hpp"
#include "expectations.hpp"
#include "run_fold.hpp"
#include "run_plan.hpp"
#include "tools/common/race_files.hpp"
#include "tools/common/race_output_parser.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/scratch_directory.hpp"
#include "tools/common/text.hpp"
#include "tools/race_lint/expected_output.hpp"
#include "tools/race_lint/lint.hpp"
#include "tools/sync_trace/report_format.hpp"
#include "tools/sync_trace/schedule_result.hpp"

namespace race_check {
namespace {

struct FileState {
  int next_run = 0;
  int finished = 0;
  bool stop = false;
  double seconds = 0;
  std::once_flag loaded;
  std::shared_ptr<const Expectation> expectation;
  std::optional<RunFold> fold;
  std::optional<FileResult> result;
  int failing_trace_run = -1;  // the run whose trace is kept as the failing one, if any
  std::string schedule;        // under explore: the failing schedule kept
};

std::string capped(const std::string& text) {
  return text.size() <= kReportOutputBytes ? text : text.substr(0, kReportOutputBytes);
}

// Refusals, timeouts and crashes get a card; every other run is drawn from its output.
ChartData chart_of(const FileResult& result, const std::string& output) {
  if (result.status == Status::error || result.status == Status::timeout) {
    ChartData card;
    card.card = std::string(status_name(result.status)) + ": " + result.reason;
    return card;
  }
  return chart_from_output(output);
}

// Exec failures that no other race file would escape: the program itself cannot be run.
bool program_cannot_run(int error) {
  return error == ENOEXEC || error == ENOENT || error == EACCES || error == EPERM ||
         error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG || error == ELIBBAD;
}

// The threads a race_sim starts beside main: the turtle, the hare, the randomizer, the report.
constexpr std::size_t kRaceActors = 4;

// Runs the program once on a race of kCalibrationUnits units, as the suite runs it.
constexpr int64_t kCalibrationUnits = 2000;

// A program that cannot be measured is taken to be as slow as race_sim on two busy cores.
constexpr double kFallbackSecondsPerUnit = 200e-6;

double measure_seconds_per_unit(const CheckSettings& settings) {
  const ptk_tools::ScratchDirectory scratch("ptk_race_check");
  if (scratch.path().empty()) return kFallbackSecondsPerUnit;
  const std::string path = scratch.path() + "/calibration.txt";
  {
    std::ofstream race(path);
    // Reported every unit, the turtle alone at speed 1: one unit of race per unit of the finish.
    race << "1\n1\n0\n0\n0\n" << kCalibrationUnits << "\n0\nT\n";
  }
  ChildRequest request;
  request.shepherd = settings.shepherd;
  request.program = settings.race_sim;
  request.argv = {"race_sim", "test-file=" + path};
  // A program that hangs costs no more than one file's default timeout here.
  request.timeout_seconds = settings.judge.timeout_seconds;
  request.interrupt_fd = settings.interrupt_fd;
  if (settings.box) request = in_box(request, *settings.box, {path});
  const ChildResult run = run_child(request);
  const bool ran_the_race = run.end == ChildEnd::exited && run.exit_status == 0 &&
                            race_output::verdict_of(run.out).ending == race_output::Ending::correct;
  if (!ran_the_race) return kFallbackSecondsPerUnit;
  return run.seconds / static_cast<double>(kCalibrationUnits);
}

class SuiteRun {
 public:
  SuiteRun(const std::vector<RaceFile>& files, const CheckSettings& settings, Observer& observer)
      : files_(files),
        settings_(settings),
        observer_(observer),
        states_(files.size()),
        order_(longest_first(files)),
        plan_(files, settings) {
    progress_.total = files.size();
  }

  CheckEnd run() {
    const int workers = std::max(1, std::min<int>(settings_.jobs, total_tasks()));
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i) threads.emplace_back([this] { work(); });
    for (std::thread& thread : threads) thread.join();
    // Stopped early: what finished after a file that did not is still reported.
    std::lock_guard<std::mutex> hold(lock_);
    for (std::size_t i = next_to_report_; i < files_.size(); ++i) {
      if (states_[i].result) hand_over(i);
    }
    // A file the stop left unfinished keeps no trace aside.
    for (std::size_t i = 0; settings_.trace && !settings_.trace->bases.empty() && i < files_.size();
         ++i) {
      if (states_[i].failing_trace_run >= 0) {
        remove_trace(trace_paths(settings_.trace->bases[i], states_[i].failing_trace_run));
      }
    }
    end_.stopped = end_.stopped || interrupted();
    return end_;
  }

 private:
  int total_tasks() const {
    const long long tasks = static_cast<long long>(files_.size()) * settings_.repeat;
    return tasks > 1 << 20 ? 1 << 20 : static_cast<int>(tasks);
  }

  bool interrupted() const { return settings_.interrupt != nullptr && settings_.interrupt->load(); }

  // Under the lock: no run starts after this, and running ones are cut short.
  void stop() {
    end_.stopped = true;
    if (settings_.stop) settings_.stop();
  }

  // Runs start longest first, judged by the size of their expected output (a race's length
  // shows in it), so that a long race does not start last and hold up the end of the suite.
  // Reports keep the suite's order all the same.
  static std::vector<std::size_t> longest_first(const std::vector<RaceFile>& files) {
    std::vector<std::uintmax_t> cost(files.size(), 0);
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::error_code ignored;
      if (files[i].expected_output)
        cost[i] = std::filesystem::file_size(*files[i].expected_output, ignored);
      if (cost[i] == static_cast<std::uintmax_t>(-1)) cost[i] = 0;
    }
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return cost[a] > cost[b]; });
    return order;
  }

  // The next run to start, under the lock: file by file, skipping files that stopped early.
  bool take_task(std::size_t& file, int& run) {
    while (next_slot_ < order_.size()) {
      FileState& state = states_[order_[next_slot_]];
      if (!state.stop && state.next_run < settings_.repeat) {
        file = order_[next_slot_];
        run = state.next_run++;
        return true;
      }
      ++next_slot_;
    }
    return false;
  }

  void work() {
    for (;;) {
      std::size_t file = 0;
      int run = 0;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (end_.stopped || interrupted() || !take_task(file, run)) return;
        ++progress_.running;
      }
      FileState& state = states_[file];
      std::call_once(state.loaded, [&] {
        state.expectation =
            load_expectation(files_[file], settings_, [this] { return seconds_per_unit(); });
      });
      if (!state.expectation->unreadable.empty()) {
        std::lock_guard<std::mutex> hold(lock_);
        --progress_.running;
        unreadable(file);
        continue;
      }
      const std::optional<uint64_t> seed =
          settings_.chaos
              ? std::optional<uint64_t>(settings_.chaos->seed + static_cast<uint64_t>(run))
              : std::nullopt;
      const JudgeSettings limits = plan_.limits(*state.expectation);
      ChildResult result = run_child(plan_.boxed_request(file, *state.expectation, run, seed));
      take_crash_record(file, run, result);
      Judgement judgement = judge(result, *state.expectation, limits);
      if (judgement.status == Status::pass) check_scheduled(file, *state.expectation, judgement);
      if (state.expectation->stage) {
        judgement.reason += judgement.reason.empty() ? "" : "; ";
        judgement.reason += "run as " + state.expectation->recorded_path + ", the path " +
                            files_[file].name + ".out records";
      }
      std::lock_guard<std::mutex> hold(lock_);
      --progress_.running;
      if (result.end == ChildEnd::interrupted) continue;
      if (result.end == ChildEnd::spawn_failed && program_cannot_run(result.spawn_error)) {
        if (end_.cannot_run == 0) end_.cannot_run = result.spawn_error;
        stop();
        continue;
      }
      keep_schedule(file, judgement);
      record(file, run, seed, std::move(result), std::move(judgement));
      observer_.progress(progress_);
    }
  }

  // What one unit of the program under test costs, measured once on a race of known length.
  double seconds_per_unit() {
    std::call_once(measured_, [&] { seconds_per_unit_ = measure_seconds_per_unit(settings_); });
    return seconds_per_unit_;
  }

  // Under --box --explore: a file whose schedules passed passes only when, for a race the file
  // lets run, the scheduler ran the program and its four actors, each taking a lock.
  void check_scheduled(std::size_t index, const Expectation& expectation,
                       Judgement& judgement) const {
    const std::string path = plan_.staged_result(index);
    if (path.empty()) return;
    const ptk_tools::FileBytes file = ptk_tools::read_regular_file(path, 16 << 20);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::string error = file.error;
    std::optional<sync_trace::ScheduleResult> result;
    if (file.bytes) result = sync_trace::decode_result(*file.bytes, error);
    std::string escaped;
    if (!result) {
      escaped = "the controlled scheduler left no result (" + error + ")";
    } else if (!expectation.lint_error.empty()) {
      return;  // a file the reader refuses starts no thread
    } else if (result->decisions == 0) {
      escaped = "the program escaped the scheduler: it made no scheduling decision";
    } else {
      std::size_t locking = 0;
      for (const sync_trace::ThreadCalls& t : result->threads) {
        const auto lock = t.calls.find("lock");
        if (t.thread != 0 && lock != t.calls.end() && lock->second > 0) ++locking;
      }
      if (locking < kRaceActors) {
        escaped = "the program escaped the scheduler: " + std::to_string(locking) +
                  " of its threads beside main took a lock under it, " +
                  std::to_string(kRaceActors) + " must";
      }
    }
    if (escaped.empty()) return;
    judgement.status = Status::fail;
    judgement.reason = escaped;
    judgement.diff.clear();
  }

  // The crash record the run left, read (never through a link, never a file another user made)
  // and removed.
  void take_crash_record(std::size_t index, int run, ChildResult& result) const {
    const std::string path = plan_.crash_record_path(index, run);
    if (path.empty()) return;
    std::optional<uid_t> owner;
    if (settings_.box && settings_.box->ids) owner = settings_.box->ids->first;
    const ptk_tools::FileBytes record =
        ptk_tools::read_untrusted_file(path, kMaxCrashRecordBytes, owner);
    if (record.bytes) result.crash_record = *record.bytes;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }

  // Under the lock: a failing schedule sync_trace wrote is kept as SCHEDULES/NAME.schedule.
  // The whole command that replays a kept schedule: the program and the comparison too, as the
  // command line named them, so that it replays what failed and not the default race_sim.
  std::string replay_command(const std::string& schedule, const RaceFile& file) const {
    std::string command = "race_check";
    for (const std::string& word : settings_.replay_options)
      command += fmt::format(" {}", ptk_tools::shell_quoted(word));
    return fmt::format("{} --replay {} {}", command, ptk_tools::shell_quoted(schedule),
                       ptk_tools::shell_quoted(file.display));
  }

  void keep_schedule(std::size_t index, Judgement& judgement) {
    if (!settings_.explore || settings_.explore->runs == 0) return;
    const std::filesystem::path staged = plan_.staged_schedule(index);
    std::error_code error;
    if (!std::filesystem::exists(staged, error)) return;
    const std::filesystem::path kept =
        std::filesystem::path(settings_.explore->schedules) / (files_[index].name + ".schedule");
    std::filesystem::create_directories(kept.parent_path(), error);
    if (!error) std::filesystem::rename(staged, kept, error);
    if (error) {
      judgement.reason += "; the schedule could not be kept: " + error.message();
      return;
    }
    const std::string shown = std::filesystem::relative(kept, error).string();
    states_[index].schedule = error || shown.empty() ? kept.string() : shown;
    judgement.reason += "; schedule " + states_[index].schedule +
                        "; replay: " + replay_command(states_[index].schedule, files_[index]);
  }

  // Under the lock: a file that cannot be read is an ERROR at once, with no run.
  void unreadable(std::size_t file) {
    FileState& state = states_[file];
    if (state.result || state.finished > 0) return;
    state.stop = true;
    FileResult result;
    result.status = Status::error;
    result.reason = state.expectation->unreadable;
    result.tally = {Tally{1, Status::error}};
    result.runs = 1;
    if (settings_.charts) result.chart = chart_of(result, "");
    result.reproduce = plan_.reproduce(file, *state.expectation, 0, std::nullopt);
    state.finished = 1;
    complete(file, std::move(result));
  }

  // Under the lock: folds one run into its file, and finishes the file after its last run.
  void record(std::size_t file, int run, std::optional<uint64_t> seed, ChildResult result,
              Judgement judgement) {
    FileState& state = states_[file];
    state.seconds += result.seconds;
    ++state.finished;
    if (!state.fold)
      state.fold.emplace(settings_.judge.compare, settings_.until_fail, settings_.judge.full_diff);
    if (settings_.trace && !settings_.trace->bases.empty()) {
      keep_trace(file, run, judgement.status != Status::pass);
    }
    state.fold->add(run, seed, std::move(result), std::move(judgement));
    if (settings_.until_fail && state.fold->failed()) state.stop = true;
    const int planned = state.stop ? state.next_run : settings_.repeat;
    if (state.finished == planned) finish(file);
  }

  // Under the lock: the first run's trace stays; of the later failing runs, the one with the
  // lowest number so far is kept aside; every other is removed.
  void keep_trace(std::size_t file, int run, bool failed) {
    if (run == 0) return;
    FileState& state = states_[file];
    const std::string& base = settings_.trace->bases[file];
    if (failed && (state.failing_trace_run < 0 || run < state.failing_trace_run)) {
      if (state.failing_trace_run >= 0) remove_trace(trace_paths(base, state.failing_trace_run));
      state.failing_trace_run = run;
    } else {
      remove_trace(trace_paths(base, run));
    }
  }

  // The pages a file's result names, with the failing run's trace in its place.
  void place_traces(std::size_t file, FileResult& result) {
    const FileState& state = states_[file];
    const std::string& base = settings_.trace->bases[file];
    std::error_code error;
    if (std::filesystem::exists(trace_paths(base, 0).page, error)) {
      result.trace_page = trace_paths(base, 0).page;
    }
    if (state.failing_trace_run < 0) return;
    const TracePaths kept = trace_paths(base, state.failing_trace_run);
    const TracePaths failing = failing_trace_paths(base);
    std::filesystem::rename(kept.json, failing.json, error);
    std::filesystem::rename(kept.page, failing.page, error);
    if (!error) result.failing_trace_page = failing.page;
    states_[file].failing_trace_run = -1;
  }

  void finish(std::size_t file) {
    FileState& state = states_[file];
    FileResult result = state.fold->finish();
    if (settings_.trace && !settings_.trace->bases.empty()) place_traces(file, result);
    result.seconds = state.seconds;
    if (state.expectation->blessing) bless(file, *state.expectation, result);
    if (settings_.charts) result.chart = chart_of(result, result.output);  // the whole output
    result.output = capped(result.output);
    result.error_output = capped(result.error_output);
    result.failing_error_output = capped(result.failing_error_output);
    result.reproduce = plan_.reproduce(file, *state.expectation, state.fold->run_to_repeat(),
                                       state.fold->seed_to_repeat());
    result.schedule = state.schedule;
    if (!state.schedule.empty()) {
      result.reproduce = replay_command(state.schedule, files_[file]);
    }
    state.fold.reset();
    state.expectation.reset();
    complete(file, std::move(result));
  }

  // Under the lock: a run that passed against the file's truth becomes its NAME.out.
  void bless(std::size_t index, const Expectation& expectation, FileResult& result) {
    const RaceFile& file = files_[index];
    const std::string name = file.name + ".out";
    if (result.status != Status::pass) {
      result.reason = "not blessed: " + result.reason;
      return;
    }
    if (expectation.never_ends) {
      result.reason =
          "not blessed: the race never ends (proven), so no run prints its whole output";
      return;
    }
    // Beside the race file as it was named: where NAME.out is found, when there is one.
    const std::filesystem::path path = std::filesystem::path(file.display).parent_path() / name;
    // A NAME.out that links to the race file or to the program is never written through.
    const std::string conflict = ptk_tools::output_conflict(
        {{"--bless", path.string()}},
        {{"the race file", file.display}, {"the program under test", settings_.race_sim}});
    const std::string error =
        conflict.empty() ? ptk_tools::write_report(path.string(), result.output) : std::string();
    if (!conflict.empty() || !error.empty()) {
      result.status = Status::error;
      result.reason = "not blessed: " + (conflict.empty() ? name + ": " + error : conflict);
      return;
    }
    const std::string how = !expectation.previous_output                    ? "wrote "
                            : *expectation.previous_output == result.output ? "unchanged: "
                                                                            : "changed: ";
    result.reason = "blessed: " + how + name + (result.reason.empty() ? "" : "; " + result.reason);
  }

  // Under the lock: the file's result is ready; hand over every result now in order.
  void complete(std::size_t file, FileResult result) {
    ++progress_.done;
    if (result.status != Status::pass) ++progress_.not_passed;
    states_[file].result = std::move(result);
    // A result waits here only until every file before it is done; then the observer owns it.
    while (next_to_report_ < files_.size() && states_[next_to_report_].result) {
      hand_over(next_to_report_);
      ++next_to_report_;
    }
    observer_.progress(progress_);
  }

  void hand_over(std::size_t file) {
    if (!output_failed_ && !observer_.file_done(file, std::move(*states_[file].result))) {
      output_failed_ = true;
      stop();
    }
    states_[file].result.reset();
  }

  const std::vector<RaceFile>& files_;
  const CheckSettings& settings_;
  Observer& observer_;
  std::mutex lock_;
  std::vector<FileState> states_;  // guarded by lock_, but for each file's once-loaded expectation
  const std::vector<std::size_t> order_;  // the order runs start in
  std::size_t next_slot_ = 0;             // guarded by lock_: the next place in order_
  std::size_t next_to_report_ = 0;        // guarded by lock_
  Progress progress_;                     // guarded by lock_
  CheckEnd end_;                          // guarded by lock_
  std::once_flag measured_;
  double seconds_per_unit_ = 0;  // written once, under measured_
  bool output_failed_ = false;   // guarded by lock_
  const RunPlan plan_;           // how each run is made, and its stages
};

}  // namespace

CheckEnd check_suite(const std::vector<RaceFile>& files, const CheckSettings& settings,
                     Observer& observer) {
  return SuiteRun(files, settings, observer).run();
}

}  // namespace race_check
