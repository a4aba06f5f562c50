// The tracer's files in the trace directory, opened and grown so that nothing the program does
// or lacks turns into a change of what it does:
// - every file is opened without following a link, and used only while it is a regular file of
//   this user (and, once known, the very file first opened: same device and inode);
// - space is allocated before it is written (fallocate, or zeros written where the file system
//   cannot allocate), never past RLIMIT_FSIZE, so that a full or small file system or a file
//   size limit means "no more events" (counted as dropped), never SIGBUS or SIGXFSZ in the
//   program;
// - descriptors are closed before the call that opened them returns (preload_sys.hpp).
// Paths are built in memory taken once when an image starts, never in fixed buffers.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_FILES_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_FILES_HPP

#include <cstddef>
#include <cstdint>

namespace ptk_preload {

// What a descriptor must name to be used.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;  // 0: not known yet, taken from the file itself
};

// Whether `fd` is a regular file owned by this user, and the file `identity` names (filled in
// when it names none yet).
bool is_own_file(int fd, FileIdentity& identity);

// Opens `name` in the directory `directory` (a path); the descriptor or a negative errno.
int open_in(const char* directory, const char* name, int flags, int mode = 0600);

// Makes [offset, offset + length) of `fd` allocated space. False when it cannot be had.
bool reserve_space(int fd, uint64_t offset, uint64_t length);

// Copies what can be read from `from` into the new file `name` of `directory`.
void copy_into(const char* from, const char* directory, const char* name);

// "DIRECTORY/NAME" in memory from malloc (nullptr when there is none).
char* joined_path(const char* directory, const char* name);

// Writes `value` in decimal after `prefix` into `out` (room for 32 characters).
void decimal_name(char* out, const char* prefix, uint64_t value);

}  // namespace ptk_preload

#endif
