/*
 * Builds a program from submitted sources and the kit's embedded files, or gives the reason why it
 * cannot. build looks for missing files, stages a source tree through variant, compiles through
 * unit, applies unit_refusal and then calls link; the order matters because the later steps look
 * up units that the earlier ones compiled. Staged trees and compiled units are kept per variant,
 * so builds and barrier_unit_facts share them. Compiler and linker run as child processes, in a
 * box when one is given, and the grader reads back what they leave.
 */
#include "build.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "ptk_grade_barrier_adapter_cpp.hpp"
#include "ptk_grade_barrier_adapter_hpp.hpp"
#include "ptk_grade_barrier_check_main.hpp"
#include "ptk_grade_barrier_properties_cpp.hpp"
#include "ptk_grade_barrier_properties_hpp.hpp"
#include "ptk_grade_kit_barrier_cpp.hpp"
#include "ptk_grade_kit_barrier_hpp.hpp"
#include "ptk_grade_wrappers_adapter_cpp.hpp"
#include "ptk_grade_wrappers_adapter_hpp.hpp"
#include "ptk_grade_wrappers_probe.hpp"
#include "tools/common/read_file.hpp"
#include "tools/pthread_grade/unit_rules.hpp"
#include "tools/pthread_grade/wrapper_cases.hpp"
#include "tools/race_check/child_process.hpp"
#include "tools/race_check/run_plan.hpp"

namespace pthread_grade {

namespace fs = std::filesystem;

namespace {

// A sleep defined in the program itself is linked ahead of the C library's. Returning 0 tells the
// caller that the whole time has passed.
constexpr const char* kNoPauseSource =
    "// pthread_grade: the pause cut short, so that a run ends once it has printed.\n"
    "extern \"C\" unsigned int sleep(unsigned int) { return 0; }\n";

// What a compile box may leave for the grader to read: an object, its assembly, a program.
constexpr std::size_t kMaxOutputFileBytes = std::size_t{64} << 20;

// The kit's files of every build, under ptk_kit/: path -> text.
const std::vector<std::pair<const char*, const char*>>& kit_files() {
  // The deeper paths mirror the includes: with -Iptk_kit, an include of
  // tools/pthread_grade/barrier_adapter.hpp finds the copy under ptk_kit.
  static const std::vector<std::pair<const char*, const char*>> files = {
      {"ptk_kit/barrier_check_main.cpp", kBarrierCheckMain},
      {"ptk_kit/tools/pthread_grade/barrier_properties.hpp", kBarrierPropertiesHeader},
      {"ptk_kit/tools/pthread_grade/barrier_properties.cpp", kBarrierPropertiesBody},
      {"ptk_kit/tools/pthread_grade/barrier_adapter.hpp", kBarrierAdapterHeader},
      {"ptk_kit/barrier_adapter.cpp", kBarrierAdapterBody},
      {"ptk_kit/tools/pthread_grade/wrappers_adapter.hpp", kWrappersAdapterHeader},
      {"ptk_kit/wrappers_adapter.cpp", kWrappersAdapterBody},
      {"ptk_kit/wrappers_probe.cpp", kWrappersProbe},
      {"ptk_kit/no_pause.cpp", kNoPauseSource},
  };
  return files;
}

// The kit's units whose code is the kit's alone: compiled without the learner's directories on
// the include path, and not checked.
bool kit_alone(const std::string& source) {
  return source == "ptk_kit/barrier_check_main.cpp" ||
         source == "ptk_kit/tools/pthread_grade/barrier_properties.cpp" ||
         source == "ptk_kit/wrappers_probe.cpp" || source == "ptk_kit/no_pause.cpp";
}

// The role of a unit: a learner's source by its path, a kit adapter by the header it is built
// with; none for the kit's own units and, on a kit variant, the kit's barrier.
std::optional<UnitRole> role_of(const std::string& source, bool kit_barrier) {
  if (source == "ptk_kit/barrier_adapter.cpp") {
    return kit_barrier ? std::nullopt : std::optional(UnitRole::barrier_header);
  }
  if (source == "ptk_kit/wrappers_adapter.cpp") return UnitRole::wrappers_header;
  if (kit_barrier && source == "2_barrier/barrier.cpp") return std::nullopt;
  return role_of_source(source);
}

// A file the grader writes: made new, never through a link or over anything.
bool write_new_file(const fs::path& path, const std::string& bytes, mode_t mode) {
  std::error_code ignored;
  fs::create_directories(path.parent_path(), ignored);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  std::size_t done = 0;
  // write may take only part of the bytes or be interrupted by a signal, so the loop goes on from
  // done. Any other error leaves done short, and the function returns false.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  fchmod(fd, mode);  // whatever the umask: the box's user reads what it is shown
  return close(fd) == 0 && done == bytes.size();
}

bool starts_with(const std::string& text, const std::string& start) {
  return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The units a build links, in order.
std::vector<std::string> compiled_sources(const Submission& submission, const BuildSpec& spec) {
  std::vector<std::string> sources;
  switch (spec.sources) {
    case Sources::barrier_check:
      sources = {"ptk_kit/barrier_check_main.cpp",
                 "ptk_kit/tools/pthread_grade/barrier_properties.cpp",
                 "ptk_kit/barrier_adapter.cpp", "2_barrier/barrier.cpp"};
      break;
    case Sources::barrier_sum:
      sources = {"2_barrier/barrier-testcase4.cpp", "2_barrier/barrier.cpp"};
      break;
    case Sources::barrier_pingpong:
      sources = {"2_barrier/barrier-testcase5.cpp", "2_barrier/barrier.cpp"};
      break;
    case Sources::race_sim:
      // Takes each .cpp and .c file submitted under 3_race/, not just the two required ones, so
      // that helper units are linked as well.
      for (const auto& [path, bytes] : submission.files) {
        if (starts_with(path, "3_race/") && (ends_with(path, ".cpp") || ends_with(path, ".c")))
          sources.push_back(path);
      }
      sources.push_back("2_barrier/barrier.cpp");
      break;
    case Sources::lock_counters:
      sources = {"nlocks.cpp"};
      break;
    case Sources::wrappers_probe:
      sources = {"ptk_kit/wrappers_probe.cpp", "ptk_kit/wrappers_adapter.cpp"};
      break;
  }
  if (spec.no_pause) sources.push_back("ptk_kit/no_pause.cpp");
  return sources;
}

// Names the first required file that was not submitted; an empty string means none is lacking. A
// problem noted for the file itself wins over one noted for its directory, and plain "missing"
// comes last.
std::string missing_reason(const Submission& submission, const BuildSpec& spec) {
  for (const std::string& path : required_sources(spec.sources)) {
    // The kit supplies these files itself. The prefix ends in a dot, so
    // 2_barrier/barrier-testcase4.cpp is still required of the learner.
    if (spec.kit_barrier && starts_with(path, "2_barrier/barrier.")) continue;
    if (submission.files.count(path) != 0) continue;
    const auto problem = submission.problems.find(path);
    if (problem != submission.problems.end()) return path + ": " + problem->second;
    // The slash stays in the key: 3_race/hare_tortoise.cpp gives 3_race/. For a path without a
    // slash, npos + 1 wraps to 0 and the key is empty.
    const std::string directory = path.substr(0, path.find('/') + 1);
    const auto refused = submission.problems.find(directory);
    if (refused != submission.problems.end()) return directory + ": " + refused->second;
    return path + ": missing";
  }
  return "";
}

// The compiler's first errors: its lines up to the tenth, without the notes about where an
// included file was included from, and with the work directory's paths cut to the layout's.
std::string first_errors(const std::string& err, const std::string& work) {
  std::string lines;
  int kept = 0;
  std::size_t at = 0;
  while (at < err.size() && kept < 10) {
    const std::size_t end = std::min(err.find('\n', at), err.size());
    std::string line = err.substr(at, end - at);
    at = end + 1;
    if (line.empty() || starts_with(line, "In file included from") ||
        starts_with(line, "                 from") || starts_with(line, "compilation terminated"))
      continue;
    // With work as /w, /w/src.learner/2_barrier/barrier.cpp:3 becomes 2_barrier/barrier.cpp:3. The
    // search repeats because one line can name several paths.
    for (const char* variant : {"/src.learner/", "/src.kit/", "/obj.learner/", "/obj.kit/"}) {
      const std::string prefix = work + variant;
      for (auto found = line.find(prefix); found != std::string::npos; found = line.find(prefix))
        line.erase(found, prefix.size());
    }
    lines += line + "\n";
    ++kept;
  }
  return lines;
}

}  // namespace

std::vector<std::string> required_sources(Sources sources) {
  switch (sources) {
    case Sources::barrier_check:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp"};
    case Sources::barrier_sum:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp", "2_barrier/barrier-testcase4.cpp"};
    case Sources::barrier_pingpong:
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp", "2_barrier/barrier-testcase5.cpp"};
    case Sources::race_sim:
      // The wrappers' header only when a unit includes it: the compiler then says so.
      return {"2_barrier/barrier.hpp", "2_barrier/barrier.cpp", "3_race/hare_tortoise_runner.cpp",
              "3_race/hare_tortoise.cpp"};
    case Sources::lock_counters:
      return {"nlocks.cpp"};
    case Sources::wrappers_probe:
      return {"3_race/checked_sync.hpp"};
  }
  return {};
}

// The staged sources of one variant (the learner's barrier, or the kit's), made once.
Builder::Variant& Builder::variant(bool kit_barrier) {
  // The entry is marked staged before the work starts, so a failed staging is not tried again;
  // later calls get the same entry, and ok tells them whether it worked.
  Variant& v = variants_[kit_barrier];
  if (v.staged) return v;
  v.staged = true;
  const std::string name = kit_barrier ? "kit" : "learner";
  v.sources = (fs::path(work_) / ("src." + name)).string();
  v.objects = (fs::path(work_) / ("obj." + name)).string();
  // mkdir fails on an existing directory, so both start out new. Only the objects directory is
  // handed to the box's user, who has to write there; the sources stay the grader's.
  bool ok = mkdir(v.sources.c_str(), 0755) == 0 && mkdir(v.objects.c_str(), 0755) == 0;
  if (ok && tools_.box && tools_.box->ids)
    ok = chown(v.objects.c_str(), tools_.box->ids->first, tools_.box->ids->second) == 0;
  const fs::path base(v.sources);
  for (const auto& [path, bytes] : submission_.files) {
    // The kit's versions go to these same paths below, and write_new_file does not replace an
    // existing file.
    if (kit_barrier && starts_with(path, "2_barrier/barrier.")) continue;
    ok = write_new_file(base / path, bytes, 0644) && ok;
  }
  if (kit_barrier) {
    ok = write_new_file(base / "2_barrier/barrier.hpp", kKitBarrierHeader, 0644) && ok;
    ok = write_new_file(base / "2_barrier/barrier.cpp", kKitBarrierBody, 0644) && ok;
  }
  // Written after the submission, so a submitted file already at one of these paths makes the
  // write fail and leaves the variant not ok.
  for (const auto& [path, text] : kit_files()) ok = write_new_file(base / path, text, 0644) && ok;
  v.ok = ok;
  return v;
}

namespace {

// Prepares one compiler or linker run. argv starts with the name g++, but the executable is
// tools.compiler; relative paths in argv resolve against directory, the staged sources.
race_check::ChildRequest compiler_request(const BuildTools& tools, std::vector<std::string> argv,
                                          const std::string& directory,
                                          const std::string& writable) {
  race_check::ChildRequest request;
  request.shepherd = tools.shepherd;
  request.program = tools.compiler;
  request.argv = std::move(argv);
  request.working_directory = directory;
  request.timeout_seconds = tools.seconds;
  request.max_output_bytes = 256 * 1024;
  if (tools.box) request = race_check::in_box(request, *tools.box, {directory}, {writable});
  return request;
}

// A timeout is reported without compiler messages, and its limit loses the fraction: 20.5 reads as
// 20 s. The other two cases append what first_errors keeps.
std::string failure_text(const race_check::ChildResult& run, double seconds, const char* doing,
                         const std::string& work) {
  if (run.end == race_check::ChildEnd::timed_out) {
    return std::string("the compiler took longer than ") +
           std::to_string(static_cast<long>(seconds)) + " s";
  }
  const std::string errors = first_errors(run.err, work);
  if (run.end == race_check::ChildEnd::signaled) {
    return std::string(doing) + ":\nthe compiler was killed (signal " + std::to_string(run.signal) +
           "): it ran out of its memory or time\n" + errors;
  }
  return std::string(doing) + ":\n" + (errors.empty() ? std::string("(no message)\n") : errors);
}

}  // namespace

const Builder::Unit& Builder::unit(Variant& v, const std::string& source) {
  const auto found = v.units.find(source);
  if (found != v.units.end()) return found->second;
  // Entered before compiling, so a failure is remembered with its reason and a source is compiled
  // at most once per variant. The new entry counts in size(), so the outputs are named u1, u2 and
  // so on, and sources with equal file names do not collide.
  Unit& u = v.units[source];
  const std::string base = v.objects + "/u" + std::to_string(v.units.size());
  std::vector<std::string> argv = {"g++",
                                   "-std=c++20",
                                   "-O1",
                                   "-g",
                                   "-pthread",
                                   "-w",
                                   "-fmax-errors=10",
                                   "-fdiagnostics-color=never"};
  if (kit_alone(source)) {
    argv.push_back("-Iptk_kit");
  } else {
    // -I2_barrier is how barrier_adapter.cpp finds its plain barrier.hpp: the same adapter gets
    // the learner's header or the kit's, depending on the staged tree.
    argv.insert(argv.end(), {"-I.", "-I2_barrier", "-I3_race", "-Iptk_kit"});
  }
  // -save-temps=obj leaves the assembly beside the object as a .s file, which the inline assembly
  // and indirect branch checks below need.
  argv.insert(argv.end(), {"-c", "-save-temps=obj", source, "-o", base + ".o"});
  const race_check::ChildResult run =
      race_check::run_child(compiler_request(tools_, argv, v.sources, v.objects));
  if (run.end != race_check::ChildEnd::exited || run.exit_status != 0) {
    u.reason = failure_text(run, tools_.seconds, "does not compile", work_);
    return u;
  }
  std::optional<uid_t> owner;
  if (tools_.box && tools_.box->ids) owner = tools_.box->ids->first;
  const ptk_tools::FileBytes object =
      ptk_tools::read_untrusted_file(base + ".o", kMaxOutputFileBytes, owner);
  const ptk_tools::FileBytes assembly =
      ptk_tools::read_untrusted_file(base + ".s", kMaxOutputFileBytes, owner);
  // An unreadable object is reported ahead of unreadable assembly. facts stays empty unless both
  // files were read and read_object succeeded.
  std::string error = object.error.empty() ? assembly.error : object.error;
  std::optional<ObjectFacts> facts;
  if (object.bytes && assembly.bytes) facts = read_object(*object.bytes, error);
  if (!facts) {
    u.reason = source + ": its compiled unit cannot be read: " + error;
    return u;
  }
  u.compiled = true;
  u.object = base + ".o";
  u.code.facts = std::move(*facts);
  u.code.inline_assembly = has_inline_assembly(*assembly.bytes);
  u.code.indirect_branch = has_indirect_branch(*assembly.bytes);
  return u;
}

// Links the units of `sources` into OBJECTS/NAME, then copies it out; "" or why not.
std::string Builder::link(Variant& v, const BuildSpec& spec,
                          const std::vector<std::string>& sources, std::string& program) {
  std::vector<std::string> argv = {"g++", "-pthread"};
  // build has compiled these units already; at throws for a source that has no entry.
  for (const std::string& source : sources) argv.push_back(v.units.at(source).object);
  // --wrap=f sends undefined references to f to __wrap_f and keeps the real function reachable as
  // __real_f. Only the probe is linked this way; other programs call the library directly.
  if (spec.sources == Sources::wrappers_probe) {
    for (const char* call : kWrappedCalls) argv.push_back(std::string("-Wl,--wrap=") + call);
  }
  const std::string linked = v.objects + "/" + spec.name;
  argv.insert(argv.end(), {"-o", linked});
  const race_check::ChildResult run =
      race_check::run_child(compiler_request(tools_, argv, v.sources, v.objects));
  if (run.end != race_check::ChildEnd::exited || run.exit_status != 0)
    return failure_text(run, tools_.seconds, "does not link", work_);
  std::optional<uid_t> owner;
  if (tools_.box && tools_.box->ids) owner = tools_.box->ids->first;
  const ptk_tools::FileBytes bytes =
      ptk_tools::read_untrusted_file(linked, kMaxOutputFileBytes, owner);
  if (!bytes.bytes) return "the linked program cannot be read: " + bytes.error;
  const fs::path directory = fs::path(work_) / spec.name;
  program = (directory / spec.name).string();
  // mkdir refuses an existing directory, so a build name can be used once per work directory.
  if (mkdir(directory.c_str(), 0755) != 0 || !write_new_file(program, *bytes.bytes, 0755))
    return "the build's files could not be written";
  return "";
}

// The first problem found ends the build, with its text in reason and program left empty. On
// success program is the path of the copied binary.
BuildResult Builder::build(const BuildSpec& spec) {
  BuildResult result;
  result.directory = (fs::path(work_) / spec.name).string();
  if (const std::string missing = missing_reason(submission_, spec); !missing.empty()) {
    result.reason = missing;
    return result;
  }
  Variant& v = variant(spec.kit_barrier);
  if (!v.ok) {
    result.reason = "the build's files could not be written";
    return result;
  }
  const std::vector<std::string> sources = compiled_sources(submission_, spec);
  // The whole set is compiled before a rule is checked, since the check of one unit needs the
  // symbols that the others define.
  for (const std::string& source : sources) {
    const Unit& u = unit(v, source);
    if (!u.compiled) {
      result.reason = u.reason;
      return result;
    }
  }
  // Each learner unit, and each adapter of a learner's header, against its Part's rules.
  for (const std::string& source : sources) {
    const std::optional<UnitRole> role = role_of(source, spec.kit_barrier);
    if (!role) continue;
    // Gathers symbols from the other units that have a role. Units without one, such as the kit's
    // barrier on a kit variant, are left out.
    std::set<std::string> others;
    for (const std::string& other : sources) {
      if (other != source && role_of(other, spec.kit_barrier))
        others.insert(v.units.at(other).code.facts.defined.begin(),
                      v.units.at(other).code.facts.defined.end());
    }
    const Unit& u = v.units.at(source);
    // An adapter is judged on behalf of the header it includes, so a refusal names the learner's
    // file and not the kit's.
    const std::string shown =
        starts_with(source, "ptk_kit/barrier_adapter")    ? std::string("2_barrier/barrier.hpp")
        : starts_with(source, "ptk_kit/wrappers_adapter") ? std::string("3_race/checked_sync.hpp")
                                                          : source;
    const std::string refused = unit_refusal(*role, shown, u.code, others);
    if (!refused.empty()) {
      result.reason = refused;
      return result;
    }
  }
  // An empty reason means success. link sets program before its last step, so a failed copy can
  // leave a path behind, which is cleared here.
  result.reason = link(v, spec, sources, result.program);
  result.built = result.reason.empty();
  if (!result.built) result.program.clear();
  return result;
}

// Reports on the submitted barrier.cpp, never the kit's. It shares the staged tree and unit cache
// with build, so it compiles only when no build has done so yet; nullopt means the file is absent,
// staging failed or it does not compile.
std::optional<ObjectFacts> Builder::barrier_unit_facts() {
  const std::string source = "2_barrier/barrier.cpp";
  if (submission_.files.count(source) == 0) return std::nullopt;
  Variant& v = variant(false);
  if (!v.ok) return std::nullopt;
  const Unit& u = unit(v, source);
  if (!u.compiled) return std::nullopt;
  return u.code.facts;
}

}  // namespace pthread_grade
