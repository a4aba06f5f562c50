// The tracer's system calls, made directly (x86-64 Linux): none is a cancellation point, none
// reads or writes errno, none allocates, and each returns what the kernel returns (a negative
// errno on failure). The tracer runs inside other people's programs, so the C library's
// wrappers, which are cancellation points (open, close, write) or set errno, are not used.
//
// Descriptors the tracer opens are O_CLOEXEC, held only for the few calls that need them, and
// never left on 0, 1 or 2: a program that closed a standard stream and writes to it must get
// EBADF, not the tracer's file.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_SYS_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_SYS_HPP

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace ptk_preload::sys {

inline long call(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) {
  long result;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return result;
}

inline long arg(const void* pointer) {
  return reinterpret_cast<long>(pointer);
}

inline int as_int(long result) {
  return static_cast<int>(result);
}

inline int pid() {
  return as_int(call(SYS_getpid));
}
inline int parent_pid() {
  return as_int(call(SYS_getppid));
}
inline int tid() {
  return as_int(call(SYS_gettid));
}
inline unsigned effective_uid() {
  return static_cast<unsigned>(call(SYS_geteuid));
}

inline int close(int fd) {
  return as_int(call(SYS_close, fd));
}

// Opens `name` relative to `dir` (AT_FDCWD for the current directory) without following a link
// in its last component, close-on-exec; a descriptor that lands on 0, 1 or 2 is moved above
// them. The descriptor, or -errno.
inline int open_at(int dir, const char* name, int flags, int mode = 0) {
  int fd = as_int(call(SYS_openat, dir, arg(name), flags | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd >= 0 && fd <= 2) {
    const int moved = as_int(call(SYS_fcntl, fd, F_DUPFD_CLOEXEC, 3));
    close(fd);
    fd = moved;
  }
  return fd;
}

inline int stat_fd(int fd, struct stat& info) {
  return as_int(call(SYS_fstat, fd, arg(&info)));
}

inline int make_directory(const char* path, int mode) {
  return as_int(call(SYS_mkdirat, AT_FDCWD, arg(path), mode));
}

inline int allocate(int fd, uint64_t offset, uint64_t length) {
  return as_int(call(SYS_fallocate, fd, 0, static_cast<long>(offset), static_cast<long>(length)));
}

inline int truncate_fd(int fd, uint64_t size) {
  return as_int(call(SYS_ftruncate, fd, static_cast<long>(size)));
}

inline long read(int fd, void* buffer, std::size_t size) {
  return call(SYS_read, fd, arg(buffer), static_cast<long>(size));
}

inline long write_at(int fd, const void* buffer, std::size_t size, uint64_t offset) {
  return call(SYS_pwrite64, fd, arg(buffer), static_cast<long>(size), static_cast<long>(offset));
}

inline long write(int fd, const void* buffer, std::size_t size) {
  return call(SYS_write, fd, arg(buffer), static_cast<long>(size));
}

inline long read_link(const char* path, char* buffer, std::size_t size) {
  return call(SYS_readlinkat, AT_FDCWD, arg(path), arg(buffer), static_cast<long>(size));
}

// A shared read-write mapping of `size` bytes of `fd` from `offset`; nullptr on failure.
inline void* map_shared(int fd, std::size_t size, uint64_t offset) {
  const long result = call(SYS_mmap, 0, static_cast<long>(size), PROT_READ | PROT_WRITE, MAP_SHARED,
                           fd, static_cast<long>(offset));
  return result < 0 && result > -4096 ? nullptr : reinterpret_cast<void*>(result);
}

// A private read-only mapping of the first `size` bytes of `fd`; nullptr on failure.
inline const void* map_readonly(int fd, std::size_t size) {
  const long result = call(SYS_mmap, 0, static_cast<long>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  return result < 0 && result > -4096 ? nullptr : reinterpret_cast<const void*>(result);
}

inline void unmap(const void* address, std::size_t size) {
  call(SYS_munmap, reinterpret_cast<long>(address), static_cast<long>(size));
}

inline int advise(void* address, std::size_t size, int advice) {
  return as_int(call(SYS_madvise, arg(address), static_cast<long>(size), advice));
}

// The soft limit on the size of a file this process may write (RLIMIT_FSIZE).
inline uint64_t file_size_limit() {
  rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
  if (call(SYS_prlimit64, 0, RLIMIT_FSIZE, 0, arg(&limit)) != 0) return UINT64_MAX;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

// The calling thread gives its CPU up (sched_yield, which is not a cancellation point either).
// Copies `size` bytes at `address` of this process into `buffer`, as another process would read
// them: a bad address fails (false) instead of faulting.
inline bool read_own_memory(void* buffer, uint64_t address, std::size_t size) {
  struct iovec_words {
    uint64_t base;
    uint64_t length;
  } local{reinterpret_cast<uint64_t>(buffer), size}, remote{address, size};
  return call(SYS_process_vm_readv, pid(), arg(&local), 1, arg(&remote), 1, 0) ==
         static_cast<long>(size);
}

inline void yield() {
  call(SYS_sched_yield);
}

// Waits while *word == expected, at most `timeout_ns` (0: no bound); 0, or a negative errno
// (-ETIMEDOUT, -EAGAIN when the word had changed, -EINTR).
inline int futex_wait(const void* word, uint32_t expected, uint64_t timeout_ns) {
  timespec limit{static_cast<time_t>(timeout_ns / 1000000000u),
                 static_cast<long>(timeout_ns % 1000000000u)};
  return as_int(call(SYS_futex, arg(word), FUTEX_WAIT_PRIVATE, static_cast<long>(expected),
                     timeout_ns == 0 ? 0 : arg(&limit)));
}

inline void futex_wake(const void* word, int count) {
  call(SYS_futex, arg(word), FUTEX_WAKE_PRIVATE, count);
}

}  // namespace ptk_preload::sys

#endif
