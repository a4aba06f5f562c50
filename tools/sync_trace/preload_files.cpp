/*
 * Checks, opens, grows and copies files through sys:: calls that return errors as negative errno
 * values. copy_into builds on the others: open_in creates the target, and reserve_space gets room
 * for each piece before it is written. joined_path and decimal_name only build strings.
 */
#include "preload_files.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "preload_sys.hpp"

namespace ptk_preload {

bool is_own_file(int fd, FileIdentity& identity) {
  struct stat info {};
  if (sys::stat_fd(fd, info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != sys::effective_uid()) {
    return false;
  }
  // Filled only after the checks above, so a refused file never becomes the one later calls
  // compare with.
  if (identity.inode == 0) {
    identity = {static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
  }
  return identity.device == info.st_dev && identity.inode == info.st_ino;
}

int open_in(const char* directory, const char* name, int flags, int mode) {
  // O_PATH gives a starting point for the lookup without needing read permission on the directory.
  const int dir = sys::open_at(AT_FDCWD, directory, O_PATH | O_DIRECTORY);
  if (dir < 0) return dir;
  const int fd = sys::open_at(dir, name, flags, mode);
  sys::close(dir);
  return fd;
}

bool reserve_space(int fd, uint64_t offset, uint64_t length) {
  if (length == 0) return true;
  // Growing a file past the limit raises SIGXFSZ in the program: the limit is asked first.
  if (offset + length > sys::file_size_limit()) return false;
  const int allocated = sys::allocate(fd, offset, length);
  if (allocated == 0) return true;
  if (allocated != -EOPNOTSUPP) return false;
  // A file system that cannot allocate: zeros written are space it has given.
  static const char zeros[16384] = {};
  for (uint64_t done = 0; done < length;) {
    // A length of 40000 goes out as 16384, 16384 and 7232 bytes.
    const uint64_t piece = length - done < sizeof zeros ? length - done : sizeof zeros;
    const long n = sys::write_at(fd, zeros, piece, offset + done);
    if (n == -EINTR) continue;
    // Zero bytes written also counts as failure, or the loop could spin forever.
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

void copy_into(const char* from, const char* directory, const char* name) {
  const int in = sys::open_at(AT_FDCWD, from, O_RDONLY);
  if (in < 0) return;
  // O_EXCL makes an existing name fail, so nothing is overwritten.
  const int out = open_in(directory, name, O_WRONLY | O_CREAT | O_EXCL);
  char buffer[4096];
  uint64_t offset = 0;
  for (long n; out >= 0 && (n = sys::read(in, buffer, sizeof buffer)) != 0;) {
    if (n == -EINTR) continue;
    if (n < 0) break;
    const uint64_t size = static_cast<uint64_t>(n);
    if (!reserve_space(out, offset, size) || sys::write_at(out, buffer, size, offset) != n) break;
    offset += size;
  }
  if (out >= 0) sys::close(out);
  sys::close(in);
}

char* joined_path(const char* directory, const char* name) {
  const size_t a = strlen(directory);
  const size_t b = strlen(name);
  char* path = static_cast<char*>(malloc(a + b + 2));
  if (path == nullptr) return nullptr;
  memcpy(path, directory, a);
  path[a] = '/';
  memcpy(path + a + 1, name, b + 1);
  return path;
}

void decimal_name(char* out, const char* prefix, uint64_t value) {
  size_t at = 0;
  // At most 8 prefix characters, 20 digits and the NUL make 29 bytes, within the 32 of `out`.
  while (prefix[at] != '\0' && at < 8) {
    out[at] = prefix[at];
    ++at;
  }
  char digits[24];
  int count = 0;
  // Digits come out lowest first, 305 as 5, 0, 3, and are then copied backwards; zero still gives
  // one digit.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) out[at++] = digits[--count];
  out[at] = '\0';
}

}  // namespace ptk_preload
