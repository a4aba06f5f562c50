#include "expectations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "3_race/race_output.hpp"
#include "tools/common/race_files.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/report_file.hpp"
#include "tools/common/scratch_directory.hpp"
#include "tools/race_lint/expected_output.hpp"
#include "tools/race_lint/permitted.hpp"

namespace race_check {
namespace {

// The path NAME.out's first line records ("Entered filename : PATH"), when it is one a suite
// can be staged under: relative, not climbing with "..", not empty.
std::string recorded_run_path(const std::string& out) {
  const std::string prefix = race_output::kEnteredFilename;
  if (out.compare(0, prefix.size(), prefix) != 0) return "";
  const std::size_t end = out.find('\n');
  if (end == std::string::npos) return "";
  const std::string path = out.substr(prefix.size(), end - prefix.size());
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return "";
  for (const auto& part : std::filesystem::path(path)) {
    if (part == "..") return "";
  }
  if (std::filesystem::path(path).filename().empty()) return "";
  return path;
}

// The truth a file holds a run's verdict to (verdict.hpp), from its exact outcome.
std::optional<race_output::Verdict> truth_of(const race_lint::FileLint& lint) {
  race_output::Verdict truth;
  if (lint.has_error()) {
    truth.ending = race_output::Ending::refused;
    truth.refusal = race_output::kWrongFormat;
    return truth;
  }
  if (!lint.summary.read || lint.summary.never_ends) return std::nullopt;
  const char expected = *lint.summary.winner;
  const char winner = lint.summary.outcome.winner;
  truth.ending =
      expected == winner ? race_output::Ending::correct : race_output::Ending::wrong_winner;
  if (expected != winner) {
    truth.expected = expected;
    truth.computed = winner;
  }
  return truth;
}

// A suite that moved is run under the path its NAME.out records, from a private directory.
void stage_moved_suite(const RaceFile& file, const std::string& race, Expectation& e) {
  const std::string recorded = recorded_run_path(*e.output);
  if (recorded.empty() || recorded == file.run_path) return;
  auto stage = std::make_shared<ptk_tools::ScratchDirectory>("ptk_race_check");
  if (stage->path().empty()) return;
  const std::filesystem::path copy = std::filesystem::path(stage->path()) / recorded;
  std::error_code error;
  std::filesystem::create_directories(copy.parent_path(), error);
  if (error || !ptk_tools::write_report(copy.string(), race).empty()) return;
  e.recorded_path = recorded;
  e.stage = std::move(stage);
}

// Limits the user left to race_check grow with what the race is known to need.
void fit_limits(const race_lint::Summary& summary, const RaceFile& file,
                const CheckSettings& settings, const std::function<double()>& seconds_per_unit,
                Expectation& e) {
  const bool long_race = summary.outcome.units() > kUnitsWorthMeasuring;
  const double per_unit = !settings.judge.timeout_given && long_race ? seconds_per_unit() : 0;
  const FileLimits limits = fitted_limits(summary, file.run_path.size(), settings.judge, per_unit);
  e.timeout_seconds = limits.timeout_seconds;
  e.max_output_bytes = limits.max_output_bytes;
}

// What the file says the output is, once for all its runs (Expectation::model).
void make_model(const race_lint::FileLint& lint, const std::string& run_path, Expectation& e) {
  // An endless race's runs stop after kEndlessUnits units; an ending race's output longer than
  // the cap cannot pass, so one byte past it is enough to say it differs.
  const std::optional<int64_t> through =
      e.never_ends ? std::optional<int64_t>(kEndlessUnits - 1) : std::nullopt;
  const std::size_t limit = e.never_ends ? SIZE_MAX : e.max_output_bytes + 1;
  race_lint::ExpectedPrefix model =
      race_lint::expected_output_prefix(run_path, lint, limit, through);
  e.model = std::move(model.bytes);
  e.model_whole = model.whole && !e.never_ends;
}

// The most bytes a permitted run prints through `units` units with `progress` progress lines,
// every distance at its widest, and the longest ending.
std::size_t permitted_bytes(std::size_t header, int64_t units, int64_t progress) {
  constexpr uint64_t kWidestDistance = 11;  // "-2147483648"
  constexpr uint64_t kWidestUnit = 20;
  const uint64_t turtle_line = sizeof race_output::kTurtleLine;
  const uint64_t progress_line =
      sizeof race_output::kProgressHare + sizeof race_output::kProgressTurtle +
      sizeof race_output::kProgressUnit - 2 + 2 * kWidestDistance + kWidestUnit;
  const uint64_t ending = sizeof race_output::kRaceEnds + sizeof race_output::kWrong +
                          sizeof race_output::kExpectedWas + sizeof race_output::kYouOutput + 8;
  const uint64_t total = header + static_cast<uint64_t>(units) * turtle_line +
                         static_cast<uint64_t>(progress) * progress_line + ending;
  return static_cast<std::size_t>(std::min<uint64_t>(total, kMaxOutputLimit));
}

// What a run under `permitted` is held to, once for all its runs (Expectation::permitted). A
// race whose permitted runs are too many to follow is held to the kit's own output instead.
void hold_to_permitted(const race_lint::FileLint& lint, const std::string& run_path,
                       Expectation& e) {
  race_lint::PermittedEnds ends;
  if (lint.summary.read) {
    ends = race_lint::permitted_ends(race_lint::race_rules(lint.summary), kEndlessUnits);
  }
  if (!ends.followed) {
    e.compare = CompareMode::model;
    return;
  }
  e.permitted = std::make_shared<const race_lint::FileLint>(lint);
  e.permitted_path = run_path;
  e.permitted_never_ends = ends.may_never_end;
  const std::size_t header =
      race_lint::expected_output_prefix(run_path, lint, SIZE_MAX, -1).bytes.size();
  if (ends.may_never_end) {
    const int64_t delay = lint.summary.parameters[0];
    e.permitted_bytes =
        permitted_bytes(header, kEndlessUnits,
                        race_lint::progress_lines(static_cast<int32_t>(delay), kEndlessUnits - 1));
  } else if (ends.may_end) {
    e.last_unit = ends.latest_last_unit;
    e.permitted_bytes =
        permitted_bytes(header, ends.latest_last_unit + 1, ends.most_progress_lines);
  }
}

}  // namespace

// At least the bytes race_sim prints for a race that ends: every distance at its widest.
uint64_t known_output_bytes(const race_lint::Summary& s, std::size_t path_bytes) {
  constexpr uint64_t kWidestDistance = 11;  // "-2147483648"
  const uint64_t unit_digits = fmt::formatted_size("{}", s.outcome.last_unit);
  // Each line's newline takes the place of the text's NUL.
  const uint64_t turtle_line = sizeof race_output::kTurtleLine;
  const uint64_t progress_line =
      sizeof race_output::kProgressHare + sizeof race_output::kProgressTurtle +
      sizeof race_output::kProgressUnit - 2 + 2 * kWidestDistance + unit_digits;
  const uint64_t table_line = sizeof race_output::kTableRule + 2 * kWidestDistance;
  const uint64_t tables = table_line * (s.records.size() + 16);
  const auto units = static_cast<uint64_t>(s.outcome.units());
  const auto progress = static_cast<uint64_t>(s.outcome.progress_lines);
  return path_bytes + tables + units * turtle_line + progress * progress_line;
}

FileLimits fitted_limits(const race_lint::Summary& summary, std::size_t path_bytes,
                         const JudgeSettings& settings, double seconds_per_unit) {
  FileLimits limits{settings.timeout_seconds, settings.max_output_bytes};
  if (!summary.read || summary.never_ends) return limits;
  if (!settings.max_output_given) {
    const uint64_t known = known_output_bytes(summary, path_bytes);
    const uint64_t room = known + known / 8 + (uint64_t{1} << 20);
    if (room > limits.max_output_bytes) {
      limits.max_output_bytes = static_cast<std::size_t>(std::min<uint64_t>(room, kMaxOutputLimit));
    }
  }
  if (!settings.timeout_given) {
    const double needed = 3 * static_cast<double>(summary.outcome.units()) * seconds_per_unit;
    limits.timeout_seconds = std::max(limits.timeout_seconds, std::min(needed, kMaxTimeoutSeconds));
  }
  return limits;
}

std::shared_ptr<const Expectation> load_expectation(
    const RaceFile& file, const CheckSettings& settings,
    const std::function<double()>& seconds_per_unit) {
  auto expectation = std::make_shared<Expectation>();
  expectation->compare = settings.judge.compare;
  expectation->timeout_seconds = settings.judge.timeout_seconds;
  expectation->max_output_bytes = settings.judge.max_output_bytes;
  const ptk_tools::FileBytes race =
      ptk_tools::read_regular_file(file.display, ptk_tools::kMaxRaceFileBytes);
  if (!race.bytes) {
    expectation->unreadable = race.error;
    return expectation;
  }
  // One reading with race_sim's own reader gives the expected winner, how the race ends and,
  // for a file it refuses, where and why.
  const race_lint::FileLint lint = race_lint::lint_bytes(file.display, *race.bytes);
  expectation->winner = lint.summary.winner;
  expectation->lint_error = race_lint::first_error(lint);
  expectation->truth = truth_of(lint);
  if (lint.summary.read) {
    expectation->never_ends = lint.summary.never_ends;
    if (!lint.summary.never_ends) {
      expectation->last_unit = lint.summary.outcome.last_unit;
      fit_limits(lint.summary, file, settings, seconds_per_unit, *expectation);
    }
  }
  if (file.expected_output) {
    expectation->output_name = file.name + ".out";
    const ptk_tools::FileBytes out =
        ptk_tools::read_regular_file(file.expected_output->string(), expectation->max_output_bytes);
    if (!out.bytes) {
      expectation->unreadable = expectation->output_name + ": " + out.error;
      return expectation;
    }
    expectation->output = std::move(out.bytes);
  }
  // A blessed NAME.out records the path the file runs as now; a checked one, the path it was
  // made with.
  if (settings.bless == Bless::all || (settings.bless == Bless::missing && !file.expected_output)) {
    expectation->blessing = true;
    expectation->previous_output = std::move(expectation->output);
    expectation->output.reset();
    // A blessed output is what the file says, in the kit's order or (sorted) in any.
    expectation->compare =
        settings.judge.compare == CompareMode::sorted ? CompareMode::sorted : CompareMode::model;
  } else if (expectation->output && settings.judge.compare != CompareMode::model &&
             settings.judge.compare != CompareMode::permitted) {
    stage_moved_suite(file, *race.bytes, *expectation);
  }
  if (expectation->compare == CompareMode::permitted) {
    hold_to_permitted(lint, file.run_path, *expectation);
  }
  if (file_held_to_model(expectation->output.has_value(), expectation->compare)) {
    make_model(lint, file.run_path, *expectation);
  }
  return expectation;
}

}  // namespace race_check
