/*
 * Turns a rubric into the sandbox settings for one learner and writes them as spec files.
 * make_boxes picks the ids with box_user, fills one spec from compile_limits and one from
 * run_limits, and passes both through write_box, which returns the BoxUse naming the file, the
 * launcher and the ids.
 */
#include "boxes.hpp"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace pthread_grade {

namespace {

// Rounds up to a whole second and never goes below one: 0.2 gives 1 and 2.1 gives 3.
uint32_t whole_seconds(double seconds) {
  return static_cast<uint32_t>(std::ceil(std::max(1.0, seconds)));
}

std::optional<ptk_box::BoxUse> write_box(const std::string& path, ptk_box::BoxSpec spec,
                                         const std::string& launcher,
                                         const std::optional<std::pair<uint32_t, uint32_t>>& ids,
                                         std::string& why) {
  spec.uid = ids ? std::optional(ids->first) : std::nullopt;
  spec.gid = ids ? std::optional(ids->second) : std::nullopt;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << ptk_box::encode_spec(spec);
  // Closed before the test, so that a failed flush of buffered bytes counts as a failed write too.
  out.close();
  if (!out) {
    why = "cannot write " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return ptk_box::BoxUse{path, launcher, ids};
}

}  // namespace

std::optional<std::pair<uint32_t, uint32_t>> box_user(std::size_t index) {
  if (geteuid() != 0) return std::nullopt;
  // The low 12 bits hold the index and the 14 bits above them the process id: process 5 with index
  // 3 gets kBoxIds + 5 * 4096 + 3, which is 0x7a005003.
  const uint32_t id = kBoxIds + ((static_cast<uint32_t>(getpid()) & 0x3fffu) << 12) +
                      static_cast<uint32_t>(index & 0xfffu);
  return std::make_pair(id, id);
}

ptk_box::BoxLimits compile_limits(const Rubric& rubric) {
  ptk_box::BoxLimits l;
  l.memory_bytes = uint64_t{1} << 30;
  l.processes = 64;
  l.cpu_seconds = whole_seconds(rubric.compile_seconds);
  l.wall_seconds = rubric.compile_seconds + 30;
  l.file_bytes = uint64_t{64} << 20;
  l.tmp_bytes = uint64_t{256} << 20;
  return l;
}

ptk_box::BoxLimits run_limits(const Rubric& rubric) {
  ptk_box::BoxLimits l;
  l.memory_bytes = uint64_t{512} << 20;
  l.processes = 256;
  l.cpu_seconds = whole_seconds(rubric.run_seconds);
  l.wall_seconds = rubric.run_seconds + 30;
  l.open_files = 256;
  l.file_bytes = uint64_t{64} << 20;
  l.tmp_bytes = uint64_t{64} << 20;
  l.shm_bytes = uint64_t{64} << 20;
  return l;
}

std::optional<LearnerBoxes> make_boxes(const std::string& work, std::size_t index,
                                       const Rubric& rubric, const std::string& launcher,
                                       std::string& why) {
  LearnerBoxes boxes;
  // Success with both boxes empty, which callers must tell apart from the nullopt of a failed
  // write.
  if (launcher.empty()) return boxes;
  const auto ids = box_user(index);
  ptk_box::BoxSpec compile;
  compile.devices = false;
  compile.limits = compile_limits(rubric);
  ptk_box::BoxSpec run;
  run.limits = run_limits(rubric);
  const std::filesystem::path dir(work);
  boxes.compile = write_box((dir / "compile.box").string(), compile, launcher, ids, why);
  if (!boxes.compile) return std::nullopt;
  boxes.run = write_box((dir / "run.box").string(), run, launcher, ids, why);
  if (!boxes.run) return std::nullopt;
  return boxes;
}

}  // namespace pthread_grade
