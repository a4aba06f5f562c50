#include "cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "expected_output.hpp"
#include "lint.hpp"
#include "permitted.hpp"
#include "pthread_kit_build_info.hpp"
#include "tools/common/command_line.hpp"
#include "tools/common/exit_status.hpp"
#include "tools/common/output.hpp"
#include "tools/common/race_files.hpp"
#include "tools/common/read_file.hpp"
#include "tools/common/text.hpp"

namespace race_lint {
namespace {

using nlohmann::json;

// The name standard input's diagnostics carry, as compilers write it.
constexpr const char* kStandardInputName = "<stdin>";

// The largest output --match reads: a scheduled run's whole capture.
constexpr std::size_t kMaxMatchedOutputBytes = std::size_t{1} << 30;

struct Options {
  std::vector<std::string> paths;
  bool recursive = false;
  bool quiet = false;
  bool verbose = false;
  bool json = false;
  bool werror = false;
  std::string color = "auto";
  bool expected_output = false;
  bool permitted = false;
  bool match = false;
  bool checks = false;
  std::string run_path;
  bool cut = false;
  std::optional<int64_t> through_unit;
};

std::string letter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7E ? std::string(1, c) : fmt::format("\\x{:02X}", byte);
}

std::string summary_text(const FileLint& lint) {
  const Summary& s = lint.summary;
  std::string text = ptk_tools::terminal_visible(lint.path) + "\n";
  text += fmt::format(
      "  parameters: printing delay {}, turtle speed {}, hare speed {}, hare rest length {}, "
      "hare-turtle distance {}, finish {}\n",
      s.parameters[0], s.parameters[1], s.parameters[2], s.parameters[3], s.parameters[4],
      s.parameters[5]);
  text += fmt::format("  records: {} declared, {} can apply", s.records.size(), s.applying);
  for (std::size_t k = 0; k < s.applying; ++k) {
    const Repositioning& r = s.records[k];
    text += fmt::format("{} record {} ({} {:+}) in unit {}", k == 0 ? ":" : ";", k + 1,
                        letter(r.player), r.distance, r.time);
  }
  text += "\n";
  text += fmt::format("  expected winner: {}{}\n", letter(*s.winner),
                      s.never_ends ? "; the race never ends" : "");
  return text;
}

json outcome_json(const Summary& s) {
  if (s.never_ends) return {{"ends", false}};
  const Outcome& o = s.outcome;
  return {{"ends", true},       {"last_unit", o.last_unit}, {"winner", letter(o.winner)},
          {"turtle", o.turtle}, {"hare", o.hare},           {"progress_lines", o.progress_lines}};
}

// Errors, and with --werror warnings; never notes.
bool counts_against(const FileLint& lint, bool werror) {
  return std::any_of(lint.diagnostics.begin(), lint.diagnostics.end(), [&](const Diagnostic& d) {
    return d.severity == Severity::error || (werror && d.severity == Severity::warning);
  });
}

json lint_json(const FileLint& lint) {
  json diagnostics = json::array();
  for (const Diagnostic& d : lint.diagnostics) {
    diagnostics.push_back({{"line", d.line},
                           {"column", d.column},
                           {"severity", severity_name(d.severity)},
                           {"item", d.item},
                           {"message", ptk_tools::printable_utf8(d.message)}});
  }
  json file = {{"file", ptk_tools::printable_utf8(lint.path)},
               {"read", lint.summary.read},
               {"diagnostics", diagnostics}};
  if (lint.summary.read) {
    const Summary& s = lint.summary;
    json records = json::array();
    for (std::size_t k = 0; k < s.records.size(); ++k) {
      const Repositioning& r = s.records[k];
      records.push_back({{"player", letter(r.player)},
                         {"time", r.time},
                         {"distance", r.distance},
                         {"applies", k < s.applying}});
    }
    file["summary"] = {{"printing_delay", s.parameters[0]},
                       {"turtle_speed", s.parameters[1]},
                       {"hare_speed", s.parameters[2]},
                       {"hare_rest_length", s.parameters[3]},
                       {"hare_turtle_distance", s.parameters[4]},
                       {"finish_distance", s.parameters[5]},
                       {"records", records},
                       {"expected_winner", letter(*s.winner)},
                       {"never_ends", s.never_ends}};
    file["outcome"] = outcome_json(s);
  }
  return file;
}

// Every file the command line names, "-" as standard input; nullopt after a usage error.
std::optional<std::vector<std::string>> files_named(const Options& o, int& status) {
  std::vector<std::string> files;
  for (const std::string& path : o.paths) {
    if (path == "-") {
      files.push_back(path);
      continue;
    }
    std::optional<ptk_tools::PathError> error;
    const auto found = ptk_tools::find_race_files({path}, o.recursive, error);
    if (error) {
      status = ptk_tools::usage_error("race_lint", error->path + ": " + error->message);
      return std::nullopt;
    }
    for (const ptk_tools::FoundRaceFile& file : found) files.push_back(file.path.string());
  }
  if (files.empty()) {
    status = ptk_tools::usage_error("race_lint", "no race files to check");
    return std::nullopt;
  }
  return files;
}

FileLint lint_named(const std::string& path) {
  if (path != "-") return lint_file(path);
  const ptk_tools::FileBytes read = ptk_tools::read_standard_input(ptk_tools::kMaxRaceFileBytes);
  if (!read.bytes) return unreadable_lint(kStandardInputName, read.error);
  return lint_bytes(kStandardInputName, *read.bytes);
}

// The one race file `option` takes, read; nullopt with the exit `status`: a usage error for
// no file, more than one or standard input (`why_one` says why), `unreadable_status` for a file
// that cannot be read, its diagnostic on standard error.
std::optional<FileLint> one_race_file(const Options& o, const std::string& option,
                                      const char* why_one, int unreadable_status, int& status) {
  if (o.paths.size() != 1 || o.paths.front() == "-") {
    status = ptk_tools::usage_error("race_lint", option + " takes one race file" + why_one);
    return std::nullopt;
  }
  FileLint lint = lint_file(o.paths.front());
  if (lint.unreadable) {
    std::fputs(gcc_line(o.paths.front(), lint.diagnostics.front(), false).c_str(), stderr);
    status = unreadable_status;
    return std::nullopt;
  }
  return lint;
}

constexpr const char* kNoStandardInput = " (race_sim reads no standard input)";

// --expected-output: the bytes on standard output, the file's errors on standard error.
int write_expected(const Options& o) {
  int status = 0;
  const std::optional<FileLint> read =
      one_race_file(o, "--expected-output", kNoStandardInput, ptk_tools::kExitNotPassed, status);
  if (!read) return status;
  const FileLint& lint = *read;
  const std::string& path = o.paths.front();
  if (lint.summary.read && lint.summary.never_ends && !o.through_unit) {
    return ptk_tools::usage_error(
        "race_lint",
        path + ": the race never ends: --through-unit K says after which unit to stop");
  }
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  const ExpectedWrite written = write_expected_output(stdout, path, lint, o.through_unit);
  if (written.write_failed || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "race_lint: cannot write the output: %s\n", std::strerror(errno));
    return ptk_tools::kExitWriteFailed;
  }
  if (!lint.has_error()) return ptk_tools::kExitPassed;
  for (const Diagnostic& d : lint.diagnostics) {
    if (d.severity == Severity::error) std::fputs(gcc_line(path, d, false).c_str(), stderr);
  }
  return ptk_tools::kExitNotPassed;
}

// --permitted: the pattern of the outputs a correct race_sim may print for one file.
int write_pattern(const Options& o) {
  int status = 0;
  const std::optional<FileLint> read =
      one_race_file(o, "--permitted", kNoStandardInput, ptk_tools::kExitNotPassed, status);
  if (!read) return status;
  const FileLint& lint = *read;
  const std::string& path = o.paths.front();
  if (lint.summary.read && !o.through_unit &&
      permitted_ends(race_rules(lint.summary), 0).may_never_end) {
    return ptk_tools::usage_error("race_lint",
                                  path +
                                      ": a permitted run of the race never ends: "
                                      "--through-unit K says after which unit to stop");
  }
  ptk_tools::Output out(stdout);
  out.write(ptk_tools::terminal_visible(path) + ": the outputs a correct race_sim may print\n");
  const bool written = write_permitted(stdout, path, lint, o.through_unit);
  for (const OpenChoice& open : open_choices(lint, o.through_unit.value_or(0))) {
    out.write("open: " + open.what + "; the kit " + open.kit + "\n");
  }
  if (!written || out.failed() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "race_lint: cannot write the output: %s\n", std::strerror(errno));
    return ptk_tools::kExitWriteFailed;
  }
  return lint.has_error() ? ptk_tools::kExitNotPassed : ptk_tools::kExitPassed;
}

// --match: whether the output on standard input is one a correct race_sim may print.
int match_output(const Options& o) {
  int status = 0;
  const std::optional<FileLint> read = one_race_file(
      o, "--match", "; the output comes on standard input", ptk_tools::kExitUsage, status);
  if (!read) return status;
  const FileLint& lint = *read;
  const std::string& path = o.paths.front();
  const ptk_tools::FileBytes output = ptk_tools::read_standard_input(kMaxMatchedOutputBytes);
  if (!output.bytes) {
    return ptk_tools::usage_error("race_lint", "standard input: " + output.error);
  }
  const PermittedMatch m =
      match_permitted(o.run_path.empty() ? path : o.run_path, lint, *output.bytes, o.cut);
  if (!m.followed) {
    return ptk_tools::usage_error("race_lint", path + ": more permitted runs than can be followed");
  }
  if (m.permitted) return ptk_tools::kExitPassed;
  ptk_tools::Output out(stdout);
  if (m.seen) {
    out.write(
        fmt::format("line {}: {}; a correct race_sim may print {}\n", m.line,
                    ptk_tools::terminal_visible(*m.seen),
                    m.nearest.empty() ? "nothing more" : ptk_tools::terminal_visible(m.nearest)));
  } else {
    out.write(fmt::format("the output ends after line {}; a correct race_sim goes on with {}\n",
                          m.line - 1, ptk_tools::terminal_visible(m.nearest)));
  }
  return ptk_tools::kExitNotPassed;
}

// --checks: the race check each file is graded in, and why an edge is one.
int write_checks(const std::vector<std::string>& files) {
  ptk_tools::Output out(stdout);
  bool unreadable = false;
  for (const std::string& path : files) {
    const FileLint lint = lint_named(path);
    const std::string shown = ptk_tools::terminal_visible(lint.path);
    if (lint.unreadable) {
      unreadable = true;
      std::fputs(gcc_line(lint.path, lint.diagnostics.front(), false).c_str(), stderr);
      continue;
    }
    // As far as a checked run of a race that never ends goes: race_check's stop.
    const std::vector<OpenChoice> open = open_choices(lint, kCheckedEndlessUnits);
    if (open.empty()) {
      out.write(shown + ": " + kSuiteCheck + "\n");
      continue;
    }
    std::string line = shown + ": " + kEdgesCheck;
    for (const OpenChoice& choice : open) line += ": " + choice.what + "; the kit " + choice.kit;
    out.write(line + "\n");
  }
  if (out.failed() || std::fflush(stdout) != 0) {
    std::fprintf(stderr, "race_lint: cannot write the output: %s\n", std::strerror(errno));
    return ptk_tools::kExitWriteFailed;
  }
  return unreadable ? ptk_tools::kExitNotPassed : ptk_tools::kExitPassed;
}

}  // namespace

int run_race_lint(int argc, char** argv) {
  CLI::App app(
      "Says where and why race files are wrong, and warns about what they probably "
      "do not mean.",
      "race_lint");
  Options o;
  app.add_option("PATH", o.paths, "race files, directories of them (every *.txt), or - for stdin")
      ->required()
      ->type_name("PATH");
  app.add_flag("-r,--recursive", o.recursive, "take *.txt from subdirectories too");
  app.add_flag("-q,--quiet", o.quiet, "print only the diagnostics");
  app.add_flag("-v,--verbose", o.verbose,
               "also say how each race ends: its last unit, winner and distances");
  app.add_flag("--json", o.json,
               "print one JSON array: per file its diagnostics, summary and outcome");
  app.add_flag("--werror", o.werror,
               "count warnings as errors for the exit status (notes never count)");
  app.add_option("--color", o.color, "colour: auto (on a terminal, unless NO_COLOR), always, never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  CLI::Option* expected = app.add_flag(
      "--expected-output", o.expected_output,
      "print exactly what a correct race_sim prints for the one PATH (run as test-file=PATH), "
      "made from the file alone; its errors go to standard error");
  CLI::Option* permitted = app.add_flag(
      "--permitted", o.permitted,
      "print, unit by unit, every output a correct race_sim may print for the one PATH: which "
      "lines, in which orders, with which distances, and what the file rests on that the rules "
      "leave open");
  CLI::Option* match = app.add_flag(
      "--match", o.match,
      "read a run's output on standard input: exit 0 when a correct race_sim may print it for "
      "the one PATH, 1 when not (saying where)");
  app.add_option("--run-path", o.run_path,
                 "with --match: the path the run was given (test-file=P), as its first line "
                 "shows it (default: PATH)")
      ->needs(match)
      ->type_name("P");
  app.add_flag("--cut", o.cut, "with --match: the run was stopped; its output may end anywhere")
      ->needs(match);
  CLI::Option* checks = app.add_flag(
      "--checks", o.checks,
      "print, for each file, the race check of pthread_grade it is graded in: race.suite, or "
      "race.edges with what its output rests on that the rules leave open, and the kit's "
      "choice");
  checks->excludes(expected)->excludes(permitted)->excludes(match);
  CLI::Option* through = app.add_option(
      "--through-unit", o.through_unit,
      "with --expected-output or --permitted: stop after unit K if the race still runs (needed "
      "for a race that never ends)");
  through->check(CLI::NonNegativeNumber)->type_name("K");
  expected->excludes(permitted);
  match->excludes(expected)->excludes(permitted)->excludes(through);
  for (const char* other : {"--json", "--quiet", "--verbose", "--werror"}) {
    checks->excludes(app.get_option(other));
  }
  for (const char* other : {"--json", "--recursive", "--quiet", "--verbose", "--werror"}) {
    expected->excludes(app.get_option(other));
    permitted->excludes(app.get_option(other));
    match->excludes(app.get_option(other));
  }
  app.set_version_flag("--version", std::string("race_lint ") + ptk_tools::kVersion);
  app.footer(ptk_tools::kRaceLintExitStatuses);
  if (const auto status = ptk_tools::parse_command_line(app, argc, argv, "race_lint")) {
    return *status;
  }
  ptk_tools::ignore_sigpipe();
  if (o.through_unit && !o.expected_output && !o.permitted) {
    return ptk_tools::usage_error("race_lint",
                                  "--through-unit requires --expected-output or --permitted");
  }
  if (o.expected_output) return write_expected(o);
  if (o.permitted) return write_pattern(o);
  if (o.match) return match_output(o);
  int status = ptk_tools::kExitPassed;
  const auto files = files_named(o, status);
  if (!files) return status;
  if (o.checks) return write_checks(*files);
  const bool color = !o.json && ptk_tools::use_color(o.color, 1);
  ptk_tools::Output out(stdout);
  bool failed = false;
  json all = json::array();
  for (const std::string& path : *files) {
    const FileLint lint = lint_named(path);
    failed = failed || counts_against(lint, o.werror);
    if (o.json) {
      all.push_back(lint_json(lint));
      continue;
    }
    for (const Diagnostic& d : lint.diagnostics) out.write(gcc_line(lint.path, d, color));
    if (!o.quiet && lint.summary.read) out.write(summary_text(lint));
    if (o.verbose && lint.summary.read) out.write(outcome_line(lint));
    if (out.failed()) break;
  }
  if (o.json) out.write(all.dump(2, ' ', false, json::error_handler_t::replace) + "\n");
  if (out.failed()) {
    std::fprintf(stderr, "race_lint: cannot write the output: %s\n", out.error().c_str());
    return ptk_tools::kExitWriteFailed;
  }
  return failed ? ptk_tools::kExitNotPassed : ptk_tools::kExitPassed;
}

}  // namespace race_lint
