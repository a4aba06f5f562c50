#include "read_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ptk_tools {
namespace {

// Reads `fd` to its end, refusing more than `max_bytes`.
FileBytes read_all(int fd, std::size_t max_bytes, std::size_t expected) {
  std::string bytes;
  bytes.reserve(expected < max_bytes ? expected : max_bytes);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {std::nullopt, std::strerror(errno)};
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > max_bytes) {
      return {std::nullopt, "larger than the " + size_text(max_bytes) + " limit"};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return {std::move(bytes), ""};
}

}  // namespace

std::string size_text(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 30) && bytes % (std::size_t{1} << 30) == 0) {
    return std::to_string(bytes >> 30) + " GiB";
  }
  if (bytes >= (std::size_t{1} << 20) && bytes % (std::size_t{1} << 20) == 0) {
    return std::to_string(bytes >> 20) + " MiB";
  }
  return std::to_string(bytes) + " bytes";
}

std::string seconds_text(double seconds) {
  std::string text = seconds < 1 ? fmt::format("{:.2f}", seconds) : fmt::format("{:.1f}", seconds);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text + " s";
}

namespace {

FileBytes read_opened(const std::string& path, std::size_t max_bytes, int extra_flags,
                      std::optional<uid_t> owner) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | extra_flags);
  if (fd < 0) {
    return {std::nullopt, errno == ELOOP && (extra_flags & O_NOFOLLOW) != 0 ? "a symbolic link"
                                                                            : std::strerror(errno)};
  }
  struct stat info {};
  FileBytes result;
  if (fstat(fd, &info) != 0) {
    result.error = std::strerror(errno);
  } else if (owner && info.st_uid != *owner) {
    result.error = "not made by the program it should come from (owned by user " +
                   std::to_string(info.st_uid) + ")";
  } else if (S_ISDIR(info.st_mode)) {
    result.error = "is a directory";
  } else if (!S_ISREG(info.st_mode)) {
    result.error = "not a regular file";
  } else if (static_cast<std::size_t>(info.st_size) > max_bytes) {
    result.error = "larger than the " + size_text(max_bytes) + " limit";
  } else {
    result = read_all(fd, max_bytes, static_cast<std::size_t>(info.st_size));
  }
  close(fd);
  return result;
}

}  // namespace

FileBytes read_regular_file(const std::string& path, std::size_t max_bytes) {
  return read_opened(path, max_bytes, 0, std::nullopt);
}

FileBytes read_untrusted_file(const std::string& path, std::size_t max_bytes,
                              std::optional<uid_t> owner) {
  return read_opened(path, max_bytes, O_NOFOLLOW, owner);
}

FileBytes read_standard_input(std::size_t max_bytes) {
  return read_all(0, max_bytes, 0);
}

}  // namespace ptk_tools
