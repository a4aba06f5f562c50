// What a machine holds of boxes (tools/box) whose launchers have ended, for the tests that make
// boxes: nothing of a box may outlive its launcher. Other tests' boxes may be running at the same
// time: a trace is named after its launcher (ptk_box.PID...), and only those of launchers that
// are gone count.
#ifndef PTHREAD_KIT_TESTS_SUPPORT_BOX_TRACES_HPP
#define PTHREAD_KIT_TESTS_SUPPORT_BOX_TRACES_HPP

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace testing_support {

// The launcher a trace of a box is named after (ptk_box.PID...).
inline long launcher_of(const std::string& name) {
  return std::strtol(name.c_str() + 8, nullptr, 10);
}

// Whether the launcher a trace of a box is named after (ptk_box.PID...) has ended.
inline bool launcher_gone(const std::string& name) {
  const long pid = launcher_of(name);
  return pid <= 0 || (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

// What the machine holds of boxes whose launchers have ended (other tests' boxes may be running,
// and some may have been killed outright): stages, control groups, and any mount of a box's (none
// is ever the host's). With `launchers`, only those of these launchers, ended or not.
inline std::set<std::string> traces_of_boxes(const std::set<long>* launchers = nullptr) {
  const auto counts = [&](const std::string& name) {
    return name.rfind("ptk_box.", 0) == 0 &&
           (launchers != nullptr ? launchers->count(launcher_of(name)) != 0 : launcher_gone(name));
  };
  std::set<std::string> found;
  std::error_code ignored;
  for (const auto& e : std::filesystem::directory_iterator("/tmp", ignored)) {
    const std::string name = e.path().filename().string();
    if (counts(name)) found.insert(e.path().string());
  }
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/memory", "/sys/fs/cgroup/pids"}) {
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it.depth() > 4) it.disable_recursion_pending();
      const std::string name = it->path().filename().string();
      if (counts(name)) found.insert(it->path().string());
    }
  }
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find("ptk_box") != std::string::npos) found.insert(line);
  }
  return found;
}

// The traces there are now that `before` did not hold (a launcher that ended since may have
// removed some of those, which is no concern of the caller's).
inline std::set<std::string> new_traces_of_boxes(const std::set<std::string>& before) {
  std::set<std::string> added;
  for (const std::string& trace : traces_of_boxes())
    if (before.count(trace) == 0) added.insert(trace);
  return added;
}

}  // namespace testing_support

#endif
