/*
 * Decides from what a path leads to whether a report goes straight to it or is staged in a
 * temporary file beside it. A ReportStream settles this and opens its descriptor on construction,
 * gathers pieces in a buffer that flush empties, and renames at commit; write_report runs these
 * steps for one string. The first failure is kept as text in error_, and from then on writes and
 * the rename are skipped. Separately, output_conflict compares paths by text and by device and
 * inode, so a run can be refused before it opens its outputs.
 */
#include "report_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "text.hpp"

namespace ptk_tools {
namespace {

namespace fs = std::filesystem;

// Reads errno, so it must run before any other call that can change it; open_temporary calls it
// ahead of close and unlink for that reason.
std::string error_text() {
  return std::strerror(errno);
}

bool write_all(int fd, std::string_view content) {
  std::size_t written = 0;
  while (written < content.size()) {
    // A pipe or a nearly full disk may take only part: if 4 of 10 bytes go, the next call starts
    // at offset 4 with 6 left.
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

// The standard streams by name: written through whatever they are.
bool names_a_standard_stream(const std::string& path) {
  // Compared as text, before links are followed: /dev/stdout is itself a link on Linux, and
  // following it could end at a redirected file that would then be renamed over.
  const fs::path lexical = fs::path(path).lexically_normal();
  const std::string text = lexical.string();
  return text == "/dev/stdout" || text == "/dev/stderr" || text.rfind("/dev/fd/", 0) == 0 ||
         text.rfind("/proc/self/fd/", 0) == 0;
}

// Follows symbolic links (at most 40, as the kernel does) to the path they end at, which may not
// exist yet; "" on a loop.
std::string follow_links(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    const fs::path target = fs::read_symlink(path, error);
    if (error) return path;
    // A relative target counts from the link's own directory: out/latest leading to run1.txt
    // becomes out/run1.txt.
    path = (target.is_absolute() ? target : fs::path(path).parent_path() / target).string();
  }
  return "";
}

// Where a report goes: written through (a device, a FIFO, a standard stream), or into a
// temporary file beside its target, with the mode it should end with.
struct Destination {
  bool through = false;
  std::string path;  // what is opened (through) or the target (replaced)
  mode_t mode = 0;
  std::string error;
};

Destination destination_of(const std::string& path) {
  if (names_a_standard_stream(path)) return {true, path, 0, ""};
  const std::string target = follow_links(path);
  if (target.empty()) return {false, "", 0, "too many levels of symbolic links"};
  struct stat info {};
  if (stat(target.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {false, "", 0, "is a directory"};
    if (!S_ISREG(info.st_mode)) return {true, target, 0, ""};
    // A file its owner may not write is not replaced, as cp would not write it.
    if (faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
      return {false, "", 0, error_text()};
    return {false, target, static_cast<mode_t>(info.st_mode & 07777), ""};
  }
  // ENOENT only means that nothing is there yet. If the directory is missing too, mkstemp fails
  // later and gives the reason.
  if (errno != ENOENT) return {false, "", 0, error_text()};
  // The mask can only be read by setting it, so it is put back at once. mkstemp creates files with
  // mode 0600, so the usual mode is worked out here: a mask of 022 gives 0644.
  const mode_t mask = umask(0);
  umask(mask);
  return {false, target, static_cast<mode_t>(0666 & ~mask), ""};
}

int open_through(const std::string& path, std::string& error) {
  // Without O_NONBLOCK, opening a FIFO that has no reader would wait; with it the open fails with
  // ENXIO.
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    error = errno == ENXIO ? "no process reads it" : error_text();
    return -1;
  }
  // Blocking again for the writes: a full pipe should make write wait, where EAGAIN would count as
  // a failure in write_all.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_temporary(const std::string& target, mode_t mode, std::string& temporary,
                   std::string& error) {
  // The same directory keeps both names on one file system, which rename requires. A bare name
  // such as report.html has an empty parent, hence ".".
  fs::path directory = fs::path(target).parent_path();
  if (directory.empty()) directory = ".";
  temporary = (directory / ".ptkXXXXXX").string();
  const int fd = mkstemp(temporary.data());
  if (fd < 0 || fchmod(fd, mode) != 0) {
    error = error_text();
    if (fd >= 0) {
      close(fd);
      unlink(temporary.c_str());
    }
    // An empty name tells the destructor that there is nothing to remove.
    temporary.clear();
    return -1;
  }
  return fd;
}

}  // namespace

std::string write_report(const std::string& path, std::string_view content) {
  ReportStream stream(path);
  stream.write(content);
  return stream.commit();
}

ReportStream::ReportStream(const std::string& path) {
  const Destination where = destination_of(path);
  if (!where.error.empty()) {
    error_ = where.error;
    return;
  }
  if (where.through) {
    fd_ = open_through(where.path, error_);
  } else {
    target_ = where.path;
    fd_ = open_temporary(where.path, where.mode, temporary_, error_);
  }
}

ReportStream::~ReportStream() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

bool ReportStream::flush() {
  if (!error_.empty() || fd_ < 0) return false;
  if (!write_all(fd_, buffer_)) error_ = error_text();
  buffer_.clear();
  return error_.empty();
}

bool ReportStream::write(std::string_view text) {
  if (!error_.empty()) return false;
  buffer_.append(text);
  // Flushes once the buffer holds 1 MiB (1048576 bytes); one large piece may take it well past
  // that before it is written.
  return buffer_.size() < (std::size_t{1} << 20) || flush();
}

std::string ReportStream::commit() {
  if (error_.empty()) flush();
  // Some file systems report a failed write only at close, so its result is checked before the old
  // file is replaced.
  if (error_.empty() && close(fd_) != 0) error_ = error_text();
  fd_ = -1;
  if (error_.empty() && !temporary_.empty()) {
    // If the rename fails, the name stays set and the destructor removes the temporary file.
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
      error_ = error_text();
    } else {
      temporary_.clear();
    }
  }
  return error_;
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

std::string output_conflict(const std::vector<std::pair<std::string, std::string>>& outputs,
                            const std::vector<std::pair<std::string, std::string>>& inputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (outputs[i].second == "-") continue;
    const auto identity = identity_of(outputs[i].second);
    for (std::size_t j = 0; j < i; ++j) {
      // Two paths with no file both give nullopt, and these compare equal; testing identity first
      // keeps them from passing for one file.
      const bool same = outputs[j].second == outputs[i].second ||
                        (identity && identity == identity_of(outputs[j].second));
      if (same && outputs[j].first != outputs[i].first) {
        return fmt::format("{} and {} both name {}", outputs[j].first, outputs[i].first,
                           terminal_visible(outputs[i].second));
      }
    }
    // Likewise, a missing input would match a missing output here.
    if (!identity) continue;
    for (const auto& [what, input] : inputs) {
      if (identity_of(input) == identity) {
        return fmt::format("{} {} is {} of this run; it is not overwritten", outputs[i].first,
                           terminal_visible(outputs[i].second), what);
      }
    }
  }
  return "";
}

}  // namespace ptk_tools
