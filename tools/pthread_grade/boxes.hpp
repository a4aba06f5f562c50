// A learner's boxes (tools/box): one for the compiler, one for every run of its programs, each
// a spec file in the learner's work directory that the launcher, race_check and sync_trace are
// given. Under root, every learner of a grading run gets a user and group of its own (kBoxIds
// upward, from the grader's process id and the learner's place in the class), who owns nothing
// outside its boxes; under another user, the boxes run as that user.
//
// What a box allows and bounds by default (the man page's table):
//   compile: memory 1 GiB, 64 processes, CPU and wall time the rubric's compile_seconds (and 30 s
//            more of wall), 64 MiB a file, a /tmp of 256 MiB, /dev/null alone for a device;
//   run:     memory 512 MiB, 256 processes (threads count), CPU and wall time the rubric's
//            run_seconds (and 30 s more of wall), 256 open files, 64 MiB a file, a /tmp and a
//            /dev/shm of 64 MiB each.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BOXES_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BOXES_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rubric.hpp"
#include "tools/box/box_command.hpp"
#include "tools/box/box_spec.hpp"

namespace pthread_grade {

inline constexpr uint32_t kBoxIds = 0x7a000000u;

struct LearnerBoxes {
  std::optional<ptk_box::BoxUse> compile;  // none: no sandbox (--no-sandbox)
  std::optional<ptk_box::BoxUse> run;
};

// The user and group of learner `index`'s boxes, when this process is root.
std::optional<std::pair<uint32_t, uint32_t>> box_user(std::size_t index);

ptk_box::BoxLimits compile_limits(const Rubric& rubric);
ptk_box::BoxLimits run_limits(const Rubric& rubric);

// Writes the two spec files into `work` (the learner's own directory); nullopt with `why` when
// one cannot be written. `launcher` "" : no sandbox, and no box.
std::optional<LearnerBoxes> make_boxes(const std::string& work, std::size_t index,
                                       const Rubric& rubric, const std::string& launcher,
                                       std::string& why);

}  // namespace pthread_grade

#endif
