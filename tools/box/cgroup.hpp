// A box's own control group, beneath the launcher's, that bounds its memory (swap included) and
// its processes: cgroup v2 (memory.max, memory.swap.max, pids.max) where the unified hierarchy
// has both controllers for the launcher's group, else cgroup v1's memory and pids hierarchies
// (memory.limit_in_bytes, memory.memsw.limit_in_bytes, pids.max). Only a launcher that may write
// there (root, or a delegated group) gets one; elsewhere made() is false with why, and the box
// is bounded by rlimits alone.
//
// Owned by the launcher: its destructor kills whatever is still in the group and removes it, so
// no group is left behind by a box that ended, was stopped, or outlived its wall time. A group is
// named after its launcher (ptk_box.PID), and one whose launcher was killed outright (SIGKILL)
// is removed by the next launcher that makes a group beside it.
#ifndef PTHREAD_KIT_TOOLS_BOX_CGROUP_HPP
#define PTHREAD_KIT_TOOLS_BOX_CGROUP_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "box_spec.hpp"

namespace ptk_box {

class BoxCgroup {
 public:
  BoxCgroup() = default;
  // A group for one box, named after `tag`; not made() when it cannot be, with `why`.
  BoxCgroup(const BoxLimits& limits, const std::string& tag, std::string& why);
  ~BoxCgroup();
  BoxCgroup(const BoxCgroup&) = delete;
  BoxCgroup& operator=(const BoxCgroup&) = delete;

  bool made() const { return !directories_.empty(); }
  // "v2", "v1" or "none".
  const char* kind() const { return kind_; }
  // Moves the calling process into the group (in the box's first process, before it execs);
  // false when it could not be moved. Only open, write and close: safe after fork.
  bool join() const;
  // Whether the group's memory bound was reached (the kernel killed a process of it for it).
  bool memory_exhausted() const;

 private:
  void remove();
  std::vector<std::string> directories_;  // one per hierarchy
  std::vector<std::string> procs_files_;  // their cgroup.procs
  std::string memory_events_;             // memory.events (v2) or memory.oom_control (v1)
  const char* kind_ = "none";
};

}  // namespace ptk_box

#endif
