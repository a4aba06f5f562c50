#include "run_plan.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "run_preload.hpp"
#include "tools/box/box_command.hpp"
#include "tools/box/confine_settings.hpp"
#include "tools/common/text.hpp"
#include "tools/sync_trace/preload_settings.hpp"
#include "tools/sync_trace/report_format.hpp"

namespace race_check {
namespace {

// LD_PRELOAD for a run: `first` (libptk_run.so, or ""), then `then` (the chaos
// injector, or the preloads race_check was given, or "").
std::string preload_entry(const std::string& first, const std::string& then) {
  return "LD_PRELOAD=" + first + (first.empty() || then.empty() ? "" : ":") + then;
}

std::vector<std::string> chaos_environment(const ChaosSettings& chaos, uint64_t seed,
                                           const std::string& run_preload) {
  return {preload_entry(run_preload, chaos.library),
          fmt::format("{}={}", ptk_preload_settings::kSeedVariable, seed),
          fmt::format("{}={}", ptk_preload_settings::kSpuriousVariable, chaos.spurious_percent),
          fmt::format("{}={}", ptk_preload_settings::kYieldVariable, chaos.yield_percent)};
}

}  // namespace

TracePaths trace_paths(const std::string& base, int run) {
  if (run == 0) return {base + ".trace.json", base + ".html"};
  const std::filesystem::path path(base);
  const std::string hidden =
      (path.parent_path() / fmt::format(".{}.run{}", path.filename().string(), run)).string();
  return {hidden + ".trace.json", hidden + ".html"};
}

TracePaths failing_trace_paths(const std::string& base) {
  return {base + ".failing.trace.json", base + ".failing.html"};
}

void remove_trace(const TracePaths& paths) {
  std::error_code ignored;
  std::filesystem::remove(paths.json, ignored);
  std::filesystem::remove(paths.page, ignored);
}

RunPlan::RunPlan(const std::vector<RaceFile>& files, const CheckSettings& settings)
    : files_(files), settings_(settings) {
  if (settings_.explore) schedule_stage_.emplace("ptk_race_check");
  if (!settings_.run_preload.empty()) crash_stage_.emplace("ptk_race_check");
  // A stage that could not be made (a full TMPDIR, say) is none: nothing is written elsewhere.
  if (schedule_stage_ && schedule_stage_->path().empty()) schedule_stage_.reset();
  if (crash_stage_ && crash_stage_->path().empty()) crash_stage_.reset();
  // A box's own user writes the crash records; one that cannot be given the stage writes none.
  if (crash_stage_ && settings_.box && settings_.box->ids &&
      chown(crash_stage_->path().c_str(), settings_.box->ids->first, settings_.box->ids->second) !=
          0) {
    crash_stage_.reset();
  }
}

JudgeSettings RunPlan::limits(const Expectation& expectation) const {
  JudgeSettings limits = settings_.judge;
  limits.compare = expectation.compare;
  limits.timeout_seconds = expectation.timeout_seconds;
  limits.max_output_bytes = expectation.max_output_bytes;
  return limits;
}

ChildRequest RunPlan::request(std::size_t index, const Expectation& expectation, int run,
                              std::optional<uint64_t> seed) const {
  const RaceFile& file = files_[index];
  const JudgeSettings limits = this->limits(expectation);
  const std::string run_path = expectation.stage ? expectation.recorded_path : file.run_path;
  ChildRequest request;
  request.shepherd = settings_.shepherd;
  request.program = settings_.race_sim;
  request.argv = {"race_sim", "test-file=" + run_path};
  if (settings_.trace) {
    request.program = settings_.trace->sync_trace;
    request.argv = traced_argv(index, run, run_path, limits);
  }
  request.working_directory =
      expectation.stage ? expectation.stage->path() : file.run_directory.string();
  request.timeout_seconds = limits.timeout_seconds;
  if (settings_.explore) {
    request.program = settings_.explore->sync_trace;
    request.argv = explore_argv(index, expectation, run_path);
    // Every schedule gets the time a plain run gets.
    const ScheduleSettings& e = *settings_.explore;
    const double schedules =
        e.runs == 0 ? 1.0 : static_cast<double>(e.runs + sync_trace::kMaxShrinkRuns + 1);
    request.timeout_seconds = std::min(kMaxTimeoutSeconds, limits.timeout_seconds * schedules);
  }
  request.max_output_bytes = limits.max_output_bytes;
  request.interrupt_fd = settings_.interrupt_fd;
  if (!settings_.explore && expectation.never_ends && held_to_model(expectation, limits.compare)) {
    request.stop_after_output_bytes = expectation.model->size();
  }
  // Past every permitted output's length a run can only be wrong.
  if (!settings_.explore && limits.compare == CompareMode::permitted &&
      expectation.permitted_bytes > 0) {
    request.stop_after_output_bytes = expectation.permitted_bytes + 1;
  }
  // Line-buffered output costs a write per line: only for races of a few lines (and those
  // that never end, which only a timeout stops); a long one's output arrives a buffer at a
  // time anyway, and loses at most its last buffer when it is stopped.
  const bool short_race = !expectation.last_unit || *expectation.last_unit <= kLineBufferedUnits;
  const std::string& preload = settings_.run_preload;
  if (seed) {
    request.extra_env = chaos_environment(*settings_.chaos, *seed, preload);
  } else if (!preload.empty()) {
    const char* inherited = std::getenv("LD_PRELOAD");
    request.extra_env = {preload_entry(preload, inherited ? inherited : "")};
  }
  if (!preload.empty()) {
    if (short_race)
      request.extra_env.push_back(std::string(ptk_run_preload::kLineBufferedVariable) + "=1");
    const std::string record = crash_record_path(index, run);
    if (!record.empty()) {
      request.extra_env.push_back(std::string(ptk_run_preload::kCrashRecordVariable) + "=" +
                                  record);
    }
  }
  return request;
}

ChildRequest in_box(ChildRequest request, const ptk_box::BoxUse& settings,
                    std::vector<std::string> read_only, std::vector<std::string> writable) {
  ptk_box::BoxRun box{settings.spec, std::move(read_only), std::move(writable),
                      request.working_directory};
  box.read_only.push_back(request.program);
  request.extra_env =
      ptk_box::launcher_environment(request.extra_env, std::getenv(ptk_box::kPreloadVariable));
  request.extra_env.push_back("LD_PRELOAD=");  // none of race_check's own for the launcher
  request.argv = ptk_box::box_command(settings.launcher, box, request.program, request.argv);
  request.program = settings.launcher;
  return request;
}

ChildRequest RunPlan::boxed_request(std::size_t index, const Expectation& expectation, int run,
                                    std::optional<uint64_t> seed) const {
  ChildRequest request = this->request(index, expectation, run, seed);
  if (!settings_.box) return request;
  const std::string run_path =
      expectation.stage ? expectation.recorded_path : files_[index].run_path;
  const std::string race_file =
      (std::filesystem::path(request.working_directory) / run_path).lexically_normal().string();
  // The one file the program may open, for a confinement preload it is given.
  request.extra_env.push_back(std::string(ptk_confine::kInputVariable) + "=" + run_path);
  if (request.program != settings_.race_sim) {
    // sync_trace runs race_sim in the box itself, and needs the race file shown to it.
    request.argv.insert(request.argv.begin() + 1,
                        {"--box", settings_.box->spec, "--box-ro", race_file});
    return request;
  }
  std::vector<std::string> writable;
  if (crash_stage_) writable.push_back(crash_stage_->path());
  return in_box(request, *settings_.box, {race_file}, writable);
}

// A run under sync_trace: it ends as race_sim would have, prints nothing of its own but a hang
// report, and keeps its trace only where --trace asks.
std::vector<std::string> RunPlan::traced_argv(std::size_t index, int run,
                                              const std::string& run_path,
                                              const JudgeSettings& limits) const {
  // The findings of a run that did not hang reach race_check only under --diagnose, on the
  // run's standard error after the program's (verdict.hpp takes them apart).
  std::vector<std::string> argv = {"sync_trace", "--end-as-program"};
  if (!settings_.trace->diagnose) argv.push_back("--no-findings");
  if (settings_.trace->diagnose) {
    argv.insert(argv.end(),
                {"--hang", fmt::format("{}", std::max(0.1, limits.timeout_seconds / 2))});
  }
  if (settings_.trace->bases.empty()) {
    argv.push_back("--no-json");
  } else {
    const TracePaths paths = trace_paths(settings_.trace->bases[index], run);
    argv.insert(argv.end(), {"-o", paths.json, "--html", paths.page});
  }
  argv.insert(argv.end(), {"--", settings_.race_sim, "test-file=" + run_path});
  return argv;
}

std::string RunPlan::reproduce(std::size_t index, const Expectation& expectation, int run,
                               std::optional<uint64_t> seed) const {
  ChildRequest request = this->request(index, expectation, run, seed);
  if (settings_.explore) {
    request.program = settings_.race_sim;
    request.argv = {"race_sim", "test-file=" + (expectation.stage ? expectation.recorded_path
                                                                  : files_[index].run_path)};
  }
  std::optional<Staging> staging;
  if (expectation.stage) staging = Staging{files_[index].display, expectation.recorded_path};
  return reproduce_command(request, settings_.run_preload, staging);
}

std::string RunPlan::crash_record_path(std::size_t index, int run) const {
  if (!crash_stage_) return "";
  return fmt::format("{}/{}.{}.crash", crash_stage_->path(), index, run);
}

std::string RunPlan::staged_schedule(std::size_t index) const {
  if (!schedule_stage_) return "";
  return fmt::format("{}/{}.schedule", schedule_stage_->path(), index);
}

std::string RunPlan::staged_result(std::size_t index) const {
  if (!schedule_stage_ || !settings_.box) return "";
  return fmt::format("{}/{}.result", schedule_stage_->path(), index);
}

std::vector<std::string> RunPlan::explore_argv(std::size_t index, const Expectation& expectation,
                                               const std::string& run_path) const {
  const ScheduleSettings& e = *settings_.explore;
  std::vector<std::string> argv = {"sync_trace", "--no-json"};
  if (const std::string result = staged_result(index); !result.empty()) {
    argv.insert(argv.end(), {"--result", result});
  }
  if (e.runs == 0) {
    argv.insert(argv.end(), {"--replay", e.replay});
  } else {
    argv.insert(argv.end(),
                {"--explore", std::to_string(e.runs), "--strategy", e.strategy, "--seed",
                 std::to_string(e.seed), "--schedule-out", staged_schedule(index)});
    // Without a stage the schedule is kept nowhere (a device is never written), rather than
    // beside the program.
    if (argv.back().empty()) argv.back() = "/dev/null";
    if (!e.minimize) argv.push_back("--no-minimize");
  }
  const std::string expected = expected_output_argument(index, expectation);
  if (expectation.compare == CompareMode::permitted && expectation.permitted) {
    // Each schedule's output is held to the file by race_lint; schedules may print different
    // outputs, each one a correct race_sim may print.
    argv.insert(argv.end(),
                {"--judge", e.race_lint, "--judge-arg", "--match", "--judge-arg",
                 files_[index].display, "--judge-arg", "--run-path", "--judge-arg", run_path});
    if (expectation.permitted_bytes > 0) {
      argv.insert(argv.end(),
                  {"--stop-after-output", std::to_string(expectation.permitted_bytes + 1)});
    }
  } else if (!expected.empty()) {
    argv.insert(argv.end(), {"--expect", expected});
    // A run that goes on past every expected byte differs already: it is stopped there rather
    // than at the time limit.
    argv.insert(argv.end(),
                {"--stop-after-output", std::to_string(expectation.output->size() + 1)});
  } else if (e.runs > 0) {
    argv.push_back("--expect-same");
  }
  argv.insert(argv.end(), {"--", settings_.race_sim, "test-file=" + run_path});
  return argv;
}

// NAME.out as the child, run where the file runs, names it (as the row then shows it); ""
// when the file is not held to one.
std::string RunPlan::expected_output_argument(std::size_t index,
                                              const Expectation& expectation) const {
  const std::optional<std::filesystem::path>& out = files_[index].expected_output;
  if (!out || !expectation.output || settings_.judge.compare != CompareMode::exact) {
    return "";
  }
  // A staged run starts in its stage, where a relative path would name nothing.
  if (expectation.stage) return std::filesystem::absolute(*out).string();
  std::error_code error;
  const std::filesystem::path shown = std::filesystem::relative(
      std::filesystem::absolute(*out, error), files_[index].run_directory, error);
  return error || shown.empty() ? std::filesystem::absolute(*out).string() : shown.string();
}

namespace {

// An environment entry as the program should see it by hand: without race_check's helper.
std::optional<std::string> program_entry(const std::string& entry, const std::string& run_preload) {
  for (const char* own :
       {ptk_run_preload::kLineBufferedVariable, ptk_run_preload::kCrashRecordVariable}) {
    if (entry.rfind(std::string(own) + "=", 0) == 0) return std::nullopt;
  }
  const std::string preload = "LD_PRELOAD=";
  if (run_preload.empty() || entry.rfind(preload, 0) != 0) return entry;
  std::string kept;
  std::string_view rest = std::string_view(entry).substr(preload.size());
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(':'), rest.size());
    const std::string_view library = rest.substr(0, end);
    if (library != run_preload && !library.empty()) {
      if (!kept.empty()) kept += ':';
      kept.append(library);
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (kept.empty()) return std::nullopt;
  return preload + kept;
}

}  // namespace

std::string reproduce_command(const ChildRequest& request, const std::string& run_preload,
                              const std::optional<Staging>& staging) {
  using ptk_tools::shell_quoted;
  std::string command;
  if (staging) {
    const std::filesystem::path recorded(staging->recorded_path);
    command = "cd \"$(mktemp -d)\" && ";
    if (!recorded.parent_path().empty()) {
      command += "mkdir -p " + shell_quoted(recorded.parent_path().string()) + " && ";
    }
    command += "cp " + shell_quoted(std::filesystem::absolute(staging->race_file).string()) + " " +
               shell_quoted(staging->recorded_path) + " && ";
  } else {
    const std::string directory =
        request.working_directory.empty() ? "." : request.working_directory;
    command = "cd " + shell_quoted(directory) + " && ";
  }
  for (const std::string& entry : request.extra_env) {
    if (const auto kept = program_entry(entry, run_preload)) {
      command += shell_quoted(*kept);
      command += ' ';
    }
  }
  command += shell_quoted(request.program);
  for (std::size_t k = 1; k < request.argv.size(); ++k) {
    command += ' ';
    command += shell_quoted(request.argv[k]);
  }
  return command;
}

}  // namespace race_check
