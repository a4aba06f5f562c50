/*
 * Makes one test program out of a submission: it checks that the needed files are there, lays them
 * out with the kit's own in a directory for this build, and runs g++ in it through run_child. The
 * build stops at the first obstacle and leaves its reason in the result; only a compiler exit
 * status of 0 sets built and the program's path. The kind of sources selects both the files that
 * must exist and the files that are compiled, in two separate switches that have to be changed
 * together.
 */
#include "build.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "ptk_grade_barrier_check_main.hpp"
#include "ptk_grade_barrier_properties_cpp.hpp"
#include "ptk_grade_barrier_properties_hpp.hpp"
#include "ptk_grade_kit_barrier_cpp.hpp"
#include "ptk_grade_kit_barrier_hpp.hpp"
#include "ptk_grade_wrappers_probe.hpp"
#include "tools/pthread_grade/wrapper_cases.hpp"
#include "tools/race_check/child_process.hpp"

namespace pthread_grade {

namespace fs = std::filesystem;

namespace {

// Linked into the program, this definition is used in place of the C library's sleep. It needs
// extern "C" so that its name is not mangled, and returns 0 as if the full time had passed.
constexpr const char* kNoPauseSource =
    "// pthread_grade: the pause cut short, so that a run ends once it has printed.\n"
    "extern \"C\" unsigned int sleep(unsigned int) { return 0; }\n";

bool write_file(const fs::path& path, const std::string& bytes) {
  std::error_code ignored;
  // A failure here needs no report of its own: the file then cannot be opened, and the stream
  // tests false at the end.
  fs::create_directories(path.parent_path(), ignored);
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

bool starts_with(const std::string& text, const std::string& start) {
  // compare stops at the end of a shorter text and finds it unequal, so no length test is needed.
  return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  // The length is tested first because the subtraction is unsigned and would wrap round for a
  // shorter text.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::vector<std::string> compiled_sources(const Submission& submission, const BuildSpec& spec) {
  switch (spec.sources) {
    case Sources::barrier_check:
      return {"ptk_kit/barrier_check_main.cpp",
              "ptk_kit/tools/pthread_grade/barrier_properties.cpp", "2_barrier/barrier.cpp"};
    case Sources::barrier_sum:
      return {"2_barrier/barrier-testcase4.cpp", "2_barrier/barrier.cpp"};
    case Sources::barrier_pingpong:
      return {"2_barrier/barrier-testcase5.cpp", "2_barrier/barrier.cpp"};
    case Sources::race_sim: {
      std::vector<std::string> sources;
      // Takes every C or C++ source under 3_race/, subdirectories included, so that files a
      // learner added are linked as well. Headers are staged but not named to the compiler.
      for (const auto& [path, bytes] : submission.files) {
        if (starts_with(path, "3_race/") && (ends_with(path, ".cpp") || ends_with(path, ".c")))
          sources.push_back(path);
      }
      sources.push_back("2_barrier/barrier.cpp");
      return sources;
    }
    case Sources::lock_counters:
      return {"nlocks.cpp"};
    case Sources::wrappers_probe:
      return {"ptk_kit/wrappers_probe.cpp"};
  }
  return {};
}

std::string missing_reason(const Submission& submission, const BuildSpec& spec) {
  for (const std::string& path : required_sources(spec.sources)) {
    // stage supplies both barrier files in this case. The final dot matters: it matches
    // barrier.hpp and barrier.cpp but not barrier-testcase4.cpp, which the submission must still
    // bring.
    if (spec.kit_barrier && starts_with(path, "2_barrier/barrier.")) continue;
    if (submission.files.count(path) != 0) continue;
    const auto problem = submission.problems.find(path);
    if (problem != submission.problems.end()) return path + ": " + problem->second;
    // A problem may be recorded for a whole directory, under a key with its slash:
    // "3_race/checked_sync.hpp" gives "3_race/". For a path without a slash, npos + 1 wraps to 0
    // and the key is empty.
    const std::string directory = path.substr(0, path.find('/') + 1);
    const auto refused = submission.problems.find(directory);
    if (refused != submission.problems.end()) return directory + ": " + refused->second;
    return path + ": missing";
  }
  return "";
}

// Lays the build's files out in its directory; false when one could not be written.
bool stage(const Submission& submission, const BuildSpec& spec, const fs::path& directory) {
  bool ok = true;
  // The write stands before "&& ok" so that it is still tried after an earlier failure; the other
  // way round, the first failure would skip the rest.
  for (const auto& [path, bytes] : submission.files) ok = write_file(directory / path, bytes) && ok;
  // Written after the submission's files, so the kit's barrier replaces a submitted one. The files
  // under ptk_kit follow for the same reason.
  if (spec.kit_barrier) {
    ok = write_file(directory / "2_barrier/barrier.hpp", kKitBarrierHeader) && ok;
    ok = write_file(directory / "2_barrier/barrier.cpp", kKitBarrierBody) && ok;
  }
  const fs::path kit = directory / "ptk_kit";
  ok = write_file(kit / "barrier_check_main.cpp", kBarrierCheckMain) && ok;
  ok = write_file(kit / "tools/pthread_grade/barrier_properties.hpp", kBarrierPropertiesHeader) &&
       ok;
  ok = write_file(kit / "tools/pthread_grade/barrier_properties.cpp", kBarrierPropertiesBody) && ok;
  ok = write_file(kit / "wrappers_probe.cpp", kWrappersProbe) && ok;
  if (spec.no_pause) ok = write_file(kit / "no_pause.cpp", kNoPauseSource) && ok;
  return ok;
}

// The compiler's first errors: its lines up to the tenth, without the notes about where an
// included file was included from.
std::string first_errors(const std::string& err) {
  std::string lines;
  int kept = 0;
  std::size_t at = 0;
  while (at < err.size() && kept < 10) {
    // The last line may lack a newline; find then gives npos, which is cut to the size, and the
    // step to end + 1 ends the loop.
    const std::size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    at = end + 1;
    if (line.empty() || starts_with(line, "In file included from") ||
        starts_with(line, "                 from") || starts_with(line, "compilation terminated"))
      continue;
    lines += line + "\n";
    ++kept;
  }
  return lines;
}

}  // namespace

// Names what the submission must provide, headers included, whereas compiled_sources names what
// the compiler is given. The wrappers probe, for one, needs only a header from the learner,
// because its source is the kit's.
std::vector<std::string> required_sources(Sources sources) {
  switch (sources) {
    case Sources::barrier_check:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp"};
    case Sources::barrier_sum:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp", "2_barrier/barrier-testcase4.cpp"};
    case Sources::barrier_pingpong:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp", "2_barrier/barrier-testcase5.cpp"};
    case Sources::race_sim:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp", "3_race/hare_tortoise_runner.cpp",
              "3_race/hare_tortoise.cpp", "3_race/checked_sync.hpp"};
    case Sources::lock_counters:
      return {"nlocks.cpp"};
    case Sources::wrappers_probe:
      return {"3_race/checked_sync.hpp"};
  }
  return {};
}

BuildResult build(const Submission& submission, const BuildSpec& spec, const std::string& work,
                  const BuildTools& tools) {
  BuildResult result;
  // The name serves as directory and as program file, so builds that share a work directory need
  // different names to stay apart.
  const fs::path directory = fs::path(work) / spec.name;
  result.directory = directory.string();
  if (const std::string missing = missing_reason(submission, spec); !missing.empty()) {
    result.reason = missing;
    return result;
  }
  if (!stage(submission, spec, directory)) {
    result.reason = "the build's files could not be written";
    return result;
  }
  // Warnings and colours are turned off because the compiler's output is quoted in the reason. The
  // include paths are relative and hold only with the build directory as working directory;
  // -Iptk_kit lets "tools/pthread_grade/barrier_properties.hpp" be found in the staged copy.
  std::vector<std::string> argv = {"g++",
                                   "-std=c++20",
                                   "-O1",
                                   "-g",
                                   "-pthread",
                                   "-w",
                                   "-fmax-errors=10",
                                   "-fdiagnostics-color=never",
                                   "-I.",
                                   "-I2_barrier",
                                   "-I3_race",
                                   "-Iptk_kit"};
  for (const std::string& source : compiled_sources(submission, spec)) argv.push_back(source);
  if (spec.no_pause) argv.push_back("ptk_kit/no_pause.cpp");
  if (spec.sources == Sources::wrappers_probe) {
    // Makes the linker send undefined references to a call to __wrap_ plus its name, and those to
    // __real_ plus its name to the original. It works here because one g++ command both compiles
    // and links.
    for (const char* call : kWrappedCalls) argv.push_back(std::string("-Wl,--wrap=") + call);
  }
  argv.insert(argv.end(), {"-o", spec.name});
  race_check::ChildRequest request;
  request.shepherd = tools.shepherd;
  request.program = tools.compiler;
  request.argv = argv;
  request.working_directory = directory.string();
  request.timeout_seconds = tools.seconds;
  request.max_output_bytes = 256 * 1024;
  const race_check::ChildResult run = race_check::run_child(request);
  // Tested before the general failure below, which would otherwise call a timeout a compile error.
  // The limit is cut to whole seconds for the message: 60.5 shows as 60 s.
  if (run.end == race_check::ChildEnd::timed_out) {
    result.reason =
        "the compiler took longer than " + std::to_string(static_cast<long>(tools.seconds)) + " s";
  } else if (run.end != race_check::ChildEnd::exited || run.exit_status != 0) {
    // This branch also covers a compiler that did not exit normally. It may have printed nothing,
    // or only lines that first_errors drops, so a placeholder keeps the reason from ending bare.
    const std::string errors = first_errors(run.err);
    result.reason =
        "does not compile:\n" + (errors.empty() ? std::string("(no message)\n") : errors);
  } else {
    result.built = true;
    // The same file that -o names relative to the working directory, given here by its path under
    // the work directory.
    result.program = (directory / spec.name).string();
  }
  return result;
}

}  // namespace pthread_grade
