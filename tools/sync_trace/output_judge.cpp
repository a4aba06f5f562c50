/*
 * Runs an external judge on one run's output and turns the way it ends into a verdict. The output
 * is first written whole to an in-memory file, which then becomes the child's standard input, so a
 * judge that reads late or not at all cannot block the writer as a full pipe would. Control then
 * passes to the spawn and to a wait that lasts until the child ends. A failure at any of these
 * steps comes back as a failed verdict with its reason, never as right or wrong.
 */
#include "output_judge.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace sync_trace {
namespace {

// The output in a file of this process's own, at its start: the judge's standard input.
int input_file(std::string_view output) {
  const int fd = memfd_create("sync_trace judge input", MFD_CLOEXEC);
  if (fd < 0) return -1;
  std::size_t done = 0;
  while (done < output.size()) {
    const ssize_t n = write(fd, output.data() + done, output.size() - done);
    // An interrupted write stored nothing, so it is retried from the same offset; a short write
    // moves done on by what was stored.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  // The child's descriptor shares this file offset: without the rewind the judge would begin at
  // the end and read nothing.
  if (lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

JudgeResult failed(std::string why) {
  return JudgeResult{JudgeVerdict::failed, std::move(why)};
}

pid_t start(const OutputJudge& judge, bool cut, int input, int& error) {
  std::vector<std::string> words = {judge.program};
  words.insert(words.end(), judge.args.begin(), judge.args.end());
  if (cut) words.emplace_back(kCutWord);
  std::vector<char*> argv;
  // These pointers lead into words, which must not grow or go away before the spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The judge starts with every signal at its default and none blocked, whatever sync_trace
  // handles or blocks while a program runs.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno, hence the separate out
  // parameter.
  error = posix_spawn(&pid, judge.program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error == 0 ? pid : -1;
}

}  // namespace

JudgeResult judge_output(const OutputJudge& judge, std::string_view output, bool cut) {
  const int input = input_file(output);
  if (input < 0) return failed(std::string("cannot hand it the output: ") + strerror(errno));
  int error = 0;
  const pid_t pid = start(judge, cut, input, error);
  // The child holds its own duplicate, so closing here takes nothing from it.
  close(input);
  if (pid < 0) return failed(std::string("cannot start it: ") + strerror(error));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return failed(std::string("cannot wait for it: ") + strerror(errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {JudgeVerdict::right, ""};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 1) return {JudgeVerdict::wrong, ""};
  if (WIFEXITED(status))
    return failed(fmt::format("it exited with status {}", WEXITSTATUS(status)));
  // With no wait options set, a child that did not exit can only have been killed by a signal.
  return failed(fmt::format("it was killed by signal {}", WTERMSIG(status)));
}

}  // namespace sync_trace
