// Building a learner's deliverables with one fixed, documented compiler command, each in a
// private directory of its own, and never with the learner's build files:
//
//   g++ -std=c++20 -O1 -g -pthread -w -fmax-errors=10 -fdiagnostics-color=never
//       -I. -I2_barrier -I3_race -Iptk_kit SOURCES [FLAGS] -o PROGRAM
//
// run in the build's directory, where the submission's sources (submission.hpp) lie as in the
// submission, with the kit's own files under ptk_kit/ (the property suite, the wrappers' probe)
// and, for a build "on a correct barrier", the kit's barrier in place of the learner's.
//
// Guarantees: the compiler runs under the shepherd (race_check's child_process.hpp), bounded in
// time and output, with nothing left running. A build that fails says why in its first lines:
// a missing or refused source of the layout, or the compiler's first errors; the build
// directory's path never appears in what is said.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BUILD_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BUILD_HPP

#include <string>
#include <vector>

#include "submission.hpp"

namespace pthread_grade {

inline constexpr const char* kCompilerCommand =
    "g++ -std=c++20 -O1 -g -pthread -w -fmax-errors=10 -fdiagnostics-color=never -I. -I2_barrier "
    "-I3_race -Iptk_kit SOURCES -o PROGRAM";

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
  double seconds = 120;  // per build
};

// Builds `spec` from `submission` in WORK/NAME (made here).
BuildResult build(const Submission& submission, const BuildSpec& spec, const std::string& work,
                  const BuildTools& tools);

// The layout's files a build needs from the learner.
std::vector<std::string> required_sources(Sources sources);

}  // namespace pthread_grade

#endif
