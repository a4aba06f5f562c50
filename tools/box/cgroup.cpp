/*
 * Makes a control group for one box, moves processes into it and takes it away again. The
 * constructor finds the cgroup mounts and the launcher's own place in them, tries the v2 hierarchy
 * first and then a pair of v1 groups, and leaves the lists of paths empty when neither works.
 * Those lists are the object's state: join() writes to each procs file, and remove() kills,
 * deletes and clears. memory_exhausted() reads a file inside the group, so it has to be asked
 * before the object is destroyed.
 */
#include "cgroup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace ptk_box {

namespace {

struct Mount {
  std::string point;
  std::string type;     // "cgroup2" or "cgroup"
  std::string options;  // the super options: v1's controllers are among them
};

std::vector<Mount> cgroup_mounts() {
  std::vector<Mount> mounts;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // The number of optional fields before " - " varies, so the line is split there and each half
    // read from its start. "30 25 0:26 / /sys/fs/cgroup rw shared:4 - cgroup2 cgroup2 rw" gives
    // the point /sys/fs/cgroup and the type cgroup2.
    const std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream before(line.substr(0, dash)), after(line.substr(dash + 3));
    std::string id, parent, device, root, point, type, source, options;
    before >> id >> parent >> device >> root >> point;
    after >> type >> source >> options;
    if (type == "cgroup2" || type == "cgroup") mounts.push_back({point, type, options});
  }
  return mounts;
}

// The launcher's group in each hierarchy: "" for v2's, a controller's name for v1's.
std::string own_group(const std::string& controller) {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Lines look like "4:memory:/a" in v1 and "0::/a" in v2. Only the first two colons separate
    // fields, so a path may contain more of them.
    const std::size_t first = line.find(':');
    const std::size_t second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // Commas around both sides make the match whole names only: "cpu" is not found in "cpuset".
    if (controller.empty()
            ? controllers.empty()
            : ("," + controllers + ",").find("," + controller + ",") != std::string::npos) {
      return path;
    }
  }
  return "";
}

bool has_option(const std::string& options, const std::string& name) {
  return ("," + options + ",").find("," + name + ",") != std::string::npos;
}

// A file that can't be opened reads as "", which the callers take as no controllers, no processes
// or no events.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const std::string& path, const std::string& text) {
  // No O_CREAT: a control file that isn't there is a failure to report.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write for the whole value, because the kernel parses each write to a control file by
  // itself.
  const bool whole = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that the descriptor is released after a failed write too.
  return close(fd) == 0 && whole;
}

bool has_word(const std::string& text, const std::string& word) {
  std::istringstream words(text);
  std::string w;
  while (words >> w)
    if (w == word) return true;
  return false;
}

void pause_briefly() {
  // One millisecond, in nanoseconds.
  const timespec wait{0, 1000000};
  nanosleep(&wait, nullptr);
}

// Whether a name of a box's (ptk_box.PID...) is that of a launcher that has ended.
bool launcher_gone(const std::string& name) {
  // 8 is the length of "ptk_box.", which the caller has already matched. strtol stops at the first
  // non-digit, so "ptk_box.123.4" gives 123.
  const long pid = std::strtol(name.c_str() + 8, nullptr, 10);
  // Signal 0 only asks whether the process exists. EPERM means it does, under another user, so
  // ESRCH alone counts as gone.
  return pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Removes the groups beside `dir` that a launcher killed outright (SIGKILL) left behind.
void remove_stale_groups(const std::string& parent) {
  std::error_code error;
  // With the error code, a directory that can't be opened gives an empty loop and no exception.
  for (const auto& entry : std::filesystem::directory_iterator(parent, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("ptk_box.", 0) != 0 || !launcher_gone(name)) continue;
    std::istringstream pids(read_text(entry.path().string() + "/cgroup.procs"));
    // kill() with 0 would signal the launcher's own process group, hence the test for a positive
    // pid.
    for (int pid = 0; pids >> pid;)
      if (pid > 0) kill(pid, SIGKILL);
    // Tried once, without waiting: if a killed process is still leaving, the group stays for a
    // later launcher to remove.
    rmdir(entry.path().c_str());
  }
}

}  // namespace

BoxCgroup::BoxCgroup(const BoxLimits& limits, const std::string& tag, std::string& why) {
  const std::vector<Mount> mounts = cgroup_mounts();
  const std::string name = "ptk_box." + tag;
  const std::string memory = std::to_string(limits.memory_bytes) + "\n";
  const std::string processes = std::to_string(limits.processes) + "\n";
  // cgroup v2, where the launcher's group hands both controllers down.
  for (const Mount& m : mounts) {
    if (m.type != "cgroup2") continue;
    const std::string parent = m.point + own_group("");
    const std::string offered = read_text(parent + "/cgroup.subtree_control");
    // A child group gets memory.max and pids.max only when its parent lists those controllers in
    // subtree_control.
    if (!has_word(offered, "memory") || !has_word(offered, "pids")) continue;
    remove_stale_groups(parent);
    const std::string dir = parent + "/" + name;
    // A failure here isn't final: the loop goes on, and the v1 hierarchies are tried after it.
    if (mkdir(dir.c_str(), 0755) != 0) continue;
    directories_.push_back(dir);
    procs_files_.push_back(dir + "/cgroup.procs");
    memory_events_ = dir + "/memory.events";
    kind_ = "v2";
    if (write_text(dir + "/memory.max", memory) && write_text(dir + "/pids.max", processes)) {
      // The result is ignored on purpose, as the file is absent on kernels without swap
      // accounting.
      write_text(dir + "/memory.swap.max", "0\n");
      return;
    }
    // The message is built before remove(), whose own calls would change errno.
    why = "cannot set the limits of " + dir + ": " + std::strerror(errno);
    remove();
    return;
  }
  // cgroup v1: a group in the memory hierarchy and one in the pids hierarchy.
  for (const char* controller : {"memory", "pids"}) {
    for (const Mount& m : mounts) {
      if (m.type != "cgroup" || !has_option(m.options, controller)) continue;
      remove_stale_groups(m.point + own_group(controller));
      const std::string dir = m.point + own_group(controller) + "/" + name;
      // This controller then has no group, and the count after the loops turns that into a
      // failure.
      if (mkdir(dir.c_str(), 0755) != 0) break;
      directories_.push_back(dir);
      procs_files_.push_back(dir + "/cgroup.procs");
      bool set = false;
      if (std::strcmp(controller, "memory") == 0) {
        memory_events_ = dir + "/memory.oom_control";
        set = write_text(dir + "/memory.limit_in_bytes", memory);
        // The combined memory and swap bound may not be below the memory bound, so it is lowered
        // second. Its file exists only where swap is accounted.
        if (set && access((dir + "/memory.memsw.limit_in_bytes").c_str(), F_OK) == 0)
          set = write_text(dir + "/memory.memsw.limit_in_bytes", memory);
      } else {
        set = write_text(dir + "/pids.max", processes);
      }
      if (!set) {
        why = "cannot set the limits of " + dir + ": " + std::strerror(errno);
        remove();
        return;
      }
      break;
    }
  }
  // Both bounds or neither: a lone memory or pids group is removed again below.
  if (directories_.size() == 2) {
    kind_ = "v1";
    return;
  }
  why = directories_.empty() ? "no control group with memory and pids controllers can be made here"
                             : "cgroup v1 has no memory or no pids hierarchy to make a group in";
  remove();
}

BoxCgroup::~BoxCgroup() {
  remove();
}

bool BoxCgroup::join() const {
  char pid[32];
  const int length = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
  // With no group made the list is empty and the answer is true, so callers that care ask made()
  // as well.
  for (const std::string& file : procs_files_) {
    const int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = write(fd, pid, static_cast<std::size_t>(length)) == length;
    close(fd);
    if (!written) return false;
  }
  return true;
}

bool BoxCgroup::memory_exhausted() const {
  if (memory_events_.empty()) return false;
  // "oom_kill N" among its lines, in v2's memory.events as in v1's memory.oom_control.
  std::istringstream text(read_text(memory_events_));
  std::string key;
  long long count = 0;
  // Both files are pairs of a word and a number. "oom 1 oom_kill 1" gives true; "oom_kill_disable
  // 0" is another key and doesn't match.
  while (text >> key >> count)
    if (key == "oom_kill" && count > 0) return true;
  return false;
}

void BoxCgroup::remove() {
  for (std::size_t i = directories_.size(); i-- > 0;) {
    const std::string& dir = directories_[i];
    // Whatever is left is killed, then the group, empty, removed (a killed process leaves it a
    // moment after its signal).
    for (int attempt = 0; attempt < 2000; ++attempt) {
      // rmdir fails while the group still has processes. The list is read anew on each attempt,
      // which catches children forked since the last, and 2000 pauses of a millisecond bound the
      // wait at roughly two seconds a group.
      if (rmdir(dir.c_str()) == 0 || errno == ENOENT) break;
      std::istringstream pids(read_text(dir + "/cgroup.procs"));
      for (int pid = 0; pids >> pid;)
        if (pid > 0) kill(pid, SIGKILL);
      pause_briefly();
    }
  }
  // Makes made() false and a second call harmless, as when the destructor follows a constructor
  // that gave up.
  directories_.clear();
  procs_files_.clear();
  memory_events_.clear();
}

}  // namespace ptk_box
