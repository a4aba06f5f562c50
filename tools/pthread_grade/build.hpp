// Building a learner's deliverables with one fixed, documented compiler command, never with the
// learner's build files. Each unit is compiled once, on its own, in the learner's compile box
// (when there is one: tools/box), run in the sources' staged directory:
//
//   g++ -std=c++20 -O1 -g -pthread -w -fmax-errors=10 -fdiagnostics-color=never
//       -I. -I2_barrier -I3_race -Iptk_kit -c -save-temps=obj SOURCE -o OBJECT
//
// (the kit's own units with -Iptk_kit alone, so that no header of the learner's reaches them),
// then checked (unit_rules.hpp), then linked (g++ -pthread OBJECTS -o PROGRAM) in the box too.
// The kit's files lie under ptk_kit/ (the property suite, the adapters, the wrappers' probe);
// a build "on a correct barrier" has the kit's barrier in place of the learner's.
//
// Where things are, under the work directory WORK (every directory but the boxes' own is
// made by the grader, and holds only what the grader wrote):
//   WORK/src.learner, WORK/src.kit   the staged sources, shown to the compile box read-only
//   WORK/obj.learner, WORK/obj.kit   the compile box's only writable directory
//   WORK/NAME/NAME                   a program, copied out of the box's directory (a regular
//                                    file the box's user made, read without following a link)
//
// Guarantees: the compiler runs under the shepherd (race_check's child_process.hpp), bounded in
// time and output and, in its box, in memory; nothing is left running. A build that fails says
// why in its first lines: a missing or refused source of the layout, the unit and the symbol a
// unit may not use, or the compiler's or the linker's first errors; no path of the work
// directory appears in what is said.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BUILD_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BUILD_HPP

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "submission.hpp"
#include "tools/box/box_command.hpp"
#include "unit_rules.hpp"

namespace pthread_grade {

inline constexpr const char* kCompilerCommand =
    "g++ -std=c++20 -O1 -g -pthread -w -fmax-errors=10 -fdiagnostics-color=never -I. -I2_barrier "
    "-I3_race -Iptk_kit -c SOURCE";

// Where a build's sources come from.
enum class Sources {
  barrier_check,     // the property suite on the learner's barrier
  barrier_sum,       // 2_barrier/barrier-testcase4.cpp with 2_barrier/barrier.cpp
  barrier_pingpong,  // 2_barrier/barrier-testcase5.cpp with 2_barrier/barrier.cpp
  race_sim,          // every 3_race/*.cpp and *.c, with 2_barrier/barrier.cpp
  lock_counters,     // nlocks.cpp
  wrappers_probe,    // the kit's probe on 3_race/checked_sync.hpp
};

struct BuildSpec {
  std::string name;  // the program's name, and its directory's
  Sources sources = Sources::barrier_sum;
  bool kit_barrier = false;  // the kit's barrier in place of the learner's
  bool no_pause = false;     // sleep() returns at once (the pause cut short)
};

struct BuildResult {
  bool built = false;
  std::string program;    // absolute path, when built
  std::string directory;  // the build's directory (absolute)
  std::string reason;     // why not built
};

struct BuildTools {
  std::string shepherd;
  std::string compiler;  // absolute path of g++
  double seconds = 120;  // per compile or link
  // The compile box (no sandbox: none), and its user, who is handed the object directories.
  std::optional<ptk_box::BoxUse> box;
};

// One learner's builds, sharing each unit's object between the programs that link it.
class Builder {
 public:
  Builder(const Submission& submission, std::string work, BuildTools tools)
      : submission_(submission), work_(std::move(work)), tools_(std::move(tools)) {}

  // Builds `spec` in WORK/NAME (made here).
  BuildResult build(const BuildSpec& spec);
  // What the learner's barrier unit (2_barrier/barrier.cpp), compiled, reaches; nullopt when it
  // is missing or does not compile.
  std::optional<ObjectFacts> barrier_unit_facts();

 private:
  struct Unit {
    bool compiled = false;
    std::string reason;  // why not
    std::string object;  // its path, when compiled
    UnitCode code;
  };
  struct Variant {
    bool staged = false;
    bool ok = false;
    std::string sources;  // WORK/src.NAME
    std::string objects;  // WORK/obj.NAME
    std::map<std::string, Unit> units;
  };
  Variant& variant(bool kit_barrier);
  const Unit& unit(Variant& v, const std::string& source);
  std::string link(Variant& v, const BuildSpec& spec, const std::vector<std::string>& sources,
                   std::string& program);

  const Submission& submission_;
  std::string work_;
  BuildTools tools_;
  std::map<bool, Variant> variants_;
};

// The layout's files a build needs from the learner.
std::vector<std::string> required_sources(Sources sources);

}  // namespace pthread_grade

#endif
