/*
 * Reads a submission's sources into memory. read_submission opens the top directory once; the
 * layout's directories, and then their files, are opened relative to a descriptor already held.
 * Names pass plain_source_name before anything is opened, and each one that passes ends up in
 * files with its bytes or in problems with a reason. The error field is for a top that cannot be
 * opened or that yields neither.
 */
#include "submission.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace pthread_grade {

namespace {

// The layout's directories; "" is the submission's top.
constexpr const char* kDirectories[] = {"", "2_barrier", "3_race", "common"};

// Owns one descriptor and closes it once, hence no copies. It may hold the negative result of a
// failed open, which callers test through get().
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool has_source_extension(const std::string& name) {
  for (const char* ext : {".cpp", ".hpp", ".h", ".c"}) {
    const std::size_t n = std::strlen(ext);
    if (name.size() > n && name.compare(name.size() - n, n, ext) == 0) return true;
  }
  return false;
}

// Reads one directory entry as a source; "" when read, else why not.
std::string read_source(int directory, const std::string& name, std::string& bytes) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer. The type and size are then
  // taken from the open descriptor, so they describe the very file that is read.
  const Fd fd(openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return errno == ELOOP ? "a symbolic link" : std::strerror(errno);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (static_cast<unsigned long long>(st.st_size) > kMaxSourceBytes) {
    return "larger than 1 MiB (" + std::to_string(st.st_size) + " bytes)";
  }
  bytes.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    if (n == 0) return "";
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is tested again after each block; bytes exceeds
    // it by at most one buffer. Exactly 1048576 bytes still pass.
    if (bytes.size() > kMaxSourceBytes) return "larger than 1 MiB (it grew while read)";
  }
}

std::vector<std::string> entry_names(int directory) {
  std::vector<std::string> names;
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open. Both share one read position: a second listing through the same descriptor would start
  // where the first ended.
  const int copy = dup(directory);
  if (copy < 0) return names;
  DIR* listing = fdopendir(copy);
  if (listing == nullptr) {
    close(copy);
    return names;
  }
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  // readdir promises no order; sorting makes the choice of files within the limit repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

void read_directory(int top, const std::string& relative, Submission& out) {
  const Fd directory(relative.empty() ? dup(top)
                                      : openat(top, relative.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (directory.get() < 0) {
    // A layout directory that does not exist is no problem in itself.
    if (errno != ENOENT) {
      out.problems[relative + "/"] = errno == ELOOP || errno == ENOTDIR
                                         ? "a symbolic link or not a directory"
                                         : std::strerror(errno);
    }
    return;
  }
  std::size_t sources = 0;
  for (const std::string& name : entry_names(directory.get())) {
    if (!plain_source_name(name)) continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    // Refused sources count too: the 65th plain name and those after it are reported without being
    // opened.
    if (++sources > kMaxFilesPerDirectory) {
      out.problems[path] = "more than 64 sources in one directory";
      continue;
    }
    std::string bytes;
    const std::string why = read_source(directory.get(), name, bytes);
    if (why.empty()) {
      out.files[path] = std::move(bytes);
    } else {
      out.problems[path] = why;
    }
  }
}

}  // namespace

bool plain_source_name(const std::string& name) {
  if (name.empty() || name.size() > 100 || name[0] == '.') return false;
  for (const char c : name) {
    // No slash can pass, so a name cannot lead openat into another directory.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || c == '.';
    if (!plain) return false;
  }
  return has_source_extension(name);
}

Submission read_submission(const std::string& directory) {
  Submission out;
  const Fd top(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) {
    out.error = errno == ENOTDIR ? "not a directory" : std::strerror(errno);
    return out;
  }
  for (const char* relative : kDirectories) read_directory(top.get(), relative, out);
  // Refusals alone are not an error here, since problems already says why.
  if (out.files.empty() && out.problems.empty()) {
    out.error = "no sources of the exercise's layout (2_barrier/, 3_race/, nlocks.cpp)";
  }
  return out;
}

}  // namespace pthread_grade
