// A private directory for race_check's end-to-end tests: race files, expected outputs and small
// shell stand-ins for implementations of race_sim, and race_check run inside it.
#ifndef PTHREAD_KIT_TESTS_RACE_CHECK_FIXTURE_HPP
#define PTHREAD_KIT_TESTS_RACE_CHECK_FIXTURE_HPP

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"

namespace race_check_tests {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_program;
using testing_support::RunOptions;
using testing_support::RunResult;
using testing_support::ScratchDir;

inline const std::string kCustomary = "1\n3\n9\n4\n2\n60\n1\nT 5 10\nT\n";
inline const std::string kEndless = "1\n0\n0\n0\n1\n10\n0\nT\n";
// A stand-in's body that behaves as a correct race_sim: the kit's own, built beside race_check, on
// the same arguments (so its output is what the file says, byte for byte).
inline const std::string kCorrect =
    "'" + (fs::path(RACE_CHECK_PATH).parent_path() / "race_sim").string() + "' \"$@\"";

// The summary's wall time varies; everything else is exact.
inline std::string without_time(const std::string& text) {
  return std::regex_replace(text, std::regex(R"( in [0-9]+\.[0-9]+ s)"), " in T s");
}

// Gone, or a zombie that is no longer ours to reap.
inline bool process_gone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Waits (bounded: a kill takes effect within moments, and reaping by init is not ours) until
// the process is gone.
inline bool gone_soon(pid_t pid) {
  for (int i = 0; i < 500 && !process_gone(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return process_gone(pid);
}

// How many processes run a command line that holds `needle` (processes may end meanwhile).
inline int processes_running(const std::string& needle) {
  int n = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read with read(2): a process that ends meanwhile fails the read (ESRCH), which a stream
    // would throw for. It is then not running.
    std::string cmdline;
    const int fd = open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(fd, buffer, sizeof buffer)) > 0)
      cmdline.append(buffer, static_cast<std::size_t>(got));
    close(fd);
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// The serving shepherds (race_check_shepherd --serve) of race_check `parent`: one per worker
// thread, from its first run until the thread ends, after its last run's result is kept.
inline int serving_shepherds(pid_t parent) {
  int n = 0;
  std::error_code error;
  for (auto it = fs::directory_iterator("/proc", error); !error && it != fs::directory_iterator();
       it.increment(error)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto read_all = [](const fs::path& path) {
      std::string text;
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return text;
      char buffer[4096];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
      close(fd);
      return text;
    };
    std::string cmdline = read_all(it->path() / "cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find("race_check_shepherd --serve") == std::string::npos) continue;
    const std::string stat = read_all(it->path() / "stat");  // "PID (COMM) STATE PPID ..."
    int ppid = 0;
    char state = 0;  // read past, unused
    if (stat.rfind(')') == std::string::npos ||
        std::sscanf(stat.c_str() + stat.rfind(')') + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != parent) {
      continue;
    }
    ++n;
  }
  return n;
}

// race_check started in the background, for tests that signal it or read it as it goes; killed
// when the test ends without having waited for it, so a failed test leaves nothing running.
class BackgroundRaceCheck {
 public:
  // Standard output goes to `stdout_fd`, or to the file `stdout_path` when the fd is -1.
  BackgroundRaceCheck(const std::string& directory, const std::vector<std::string>& args,
                      const std::string& stdout_path, int stdout_fd = -1) {
    std::vector<std::string> argv = {"race_check"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int out = stdout_fd >= 0
                          ? stdout_fd
                          : open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (out < 0 || dup2(out, 1) < 0 || chdir(directory.c_str()) != 0) _exit(126);
      execv(RACE_CHECK_PATH, pointers.data());
      _exit(127);
    }
  }
  ~BackgroundRaceCheck() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundRaceCheck(const BackgroundRaceCheck&) = delete;
  BackgroundRaceCheck& operator=(const BackgroundRaceCheck&) = delete;

  pid_t pid() const { return pid_; }
  // The wait status; with `usage`, its resource use (its own and its waited children's).
  int wait(rusage* usage = nullptr) {
    int status = 0;
    wait4(pid_, &status, 0, usage);
    waited_ = true;
    return status;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
};

class RaceCheck : public ::testing::Test {
 protected:
  ScratchDir scratch{"ptk_race_check"};

  void write(const std::string& relative, const std::string& bytes) const {
    const fs::path path = fs::path(scratch.path()) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // An example race, with its expected output as race_sim prints it for DIR/NAME.txt.
  void example(const std::string& dir, const std::string& example, const std::string& name,
               bool with_out = true) const {
    const std::string races = std::string(SOURCE_DIR) + "/races/";
    write(dir + "/" + name + ".txt", read_file(races + example + ".txt"));
    if (!with_out) return;
    std::string out = read_file(races + example + ".out");
    out.replace(0, out.find('\n'), "Entered filename : " + dir + "/" + name + ".txt");
    write(dir + "/" + name + ".out", out);
  }

  std::string stand_in(const std::string& name, const std::string& body) const {
    const std::string path = scratch.file(name);
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
  }

  // A race_sim that is correct on every a.txt and prints one wrong line for every other file.
  std::string fails_but_a() const {
    return stand_in("fails_but_a.sh",
                    "case \"$1\" in */a.txt) " + kCorrect + ";; *) echo 'not a race';; esac");
  }

  RunResult check(std::vector<std::string> args, RunOptions options = {}) const {
    args.insert(args.begin(), "race_check");
    options.working_directory = scratch.path();
    return run_program(RACE_CHECK_PATH, args, options);
  }

  // race_check through sh, for redirections.
  RunResult shell(const std::string& command) const {
    RunOptions options;
    options.working_directory = scratch.path();
    return run_program("/bin/sh", {"sh", "-c", command}, options);
  }

  int count_files(const std::string& suffix) const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      const std::string name = entry.path().filename().string();
      if (name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        ++n;
    }
    return n;
  }
};

}  // namespace race_check_tests

#endif
