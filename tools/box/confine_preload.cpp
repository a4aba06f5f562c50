// libptk_confine.so: preloaded into every run of a learner's whole program that pthread_grade
// makes (plain, traced, explored, under race_check), so that what the program can do is the same
// in every one of them and it cannot tell a judged run from another:
// - it may open the one file it is given to read (kInputVariable: race_sim's race file, or none)
//   and nothing else: any other open, fopen or creat fails with EACCES;
// - it may start no program: the exec calls, posix_spawn, system and popen fail (EACCES, or
//   the result each has for a failure).
// The refusal is the only effect: nothing is written, nothing else is intercepted, errno is the
// C library's own convention. Calls the C library or another preload makes internally do not
// pass here. No C++ library, no exceptions.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "confine_settings.hpp"

namespace {

char input_path[4096];
bool has_input = false;

__attribute__((constructor)) void start() {
  const char* input = getenv(ptk_confine::kInputVariable);
  if (input == nullptr || input[0] == '\0' || strlen(input) >= sizeof input_path) return;
  strcpy(input_path, input);
  has_input = true;
}

// Whether the program may open `path` with `flags`: its input, for reading.
bool may_open(const char* path, int flags) {
  return has_input && path != nullptr && (flags & O_ACCMODE) == O_RDONLY &&
         (flags & (O_CREAT | O_TRUNC)) == 0 && strcmp(path, input_path) == 0;
}

bool may_fopen(const char* path, const char* mode) {
  return has_input && path != nullptr && mode != nullptr && mode[0] == 'r' &&
         strchr(mode, '+') == nullptr && strcmp(path, input_path) == 0;
}

// The next definition of `name` (the C library's), looked up once into `cache`; a plain atomic
// word, not a guarded static, so that no C++ library is needed.
template <typename Function>
Function next(void*& cache, const char* name) {
  void* found = __atomic_load_n(&cache, __ATOMIC_ACQUIRE);
  if (found == nullptr) {
    found = dlsym(RTLD_NEXT, name);
    __atomic_store_n(&cache, found, __ATOMIC_RELEASE);
  }
  return reinterpret_cast<Function>(found);
}

int refused() {
  errno = EACCES;
  return -1;
}

mode_t mode_of(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

#define PTK_EXPORT extern "C" __attribute__((visibility("default")))

// Each open entry point checks its path and flags, then forwards to the C library's own
// definition of the same name. The mode is read only where the flags say one was passed.
#define PTK_OPEN(name)                                                            \
  PTK_EXPORT int name(const char* path, int flags, ...) {                         \
    va_list arguments;                                                            \
    va_start(arguments, flags);                                                   \
    const mode_t mode = mode_of(flags, arguments);                                \
    va_end(arguments);                                                            \
    if (!may_open(path, flags)) return refused();                                 \
    static void* cache = nullptr;                                                 \
    return next<int (*)(const char*, int, ...)>(cache, #name)(path, flags, mode); \
  }

#define PTK_OPENAT(name)                                                                          \
  PTK_EXPORT int name(int directory, const char* path, int flags, ...) {                          \
    va_list arguments;                                                                            \
    va_start(arguments, flags);                                                                   \
    const mode_t mode = mode_of(flags, arguments);                                                \
    va_end(arguments);                                                                            \
    if (!may_open(path, flags)) return refused();                                                 \
    static void* cache = nullptr;                                                                 \
    return next<int (*)(int, const char*, int, ...)>(cache, #name)(directory, path, flags, mode); \
  }

// What _FORTIFY_SOURCE calls in place of open: no mode argument.
#define PTK_FORTIFIED_OPEN(name)                                       \
  PTK_EXPORT int name(const char* path, int flags) {                   \
    if (!may_open(path, flags)) return refused();                      \
    static void* cache = nullptr;                                      \
    return next<int (*)(const char*, int)>(cache, #name)(path, flags); \
  }

PTK_OPEN(open)
PTK_OPEN(open64)
PTK_OPENAT(openat)
PTK_OPENAT(openat64)
PTK_FORTIFIED_OPEN(__open_2)
PTK_FORTIFIED_OPEN(__open64_2)

PTK_EXPORT int __openat_2(int directory, const char* path, int flags) {
  if (!may_open(path, flags)) return refused();
  static void* cache = nullptr;
  const auto real = next<int (*)(int, const char*, int)>(cache, "__openat_2");
  return real(directory, path, flags);
}

PTK_EXPORT int creat(const char*, mode_t) {
  return refused();
}
PTK_EXPORT int creat64(const char*, mode_t) {
  return refused();
}

#define PTK_FOPEN(name)                                                         \
  PTK_EXPORT FILE* name(const char* path, const char* mode) {                   \
    if (!may_fopen(path, mode)) {                                               \
      errno = EACCES;                                                           \
      return nullptr;                                                           \
    }                                                                           \
    static void* cache = nullptr;                                               \
    return next<FILE* (*)(const char*, const char*)>(cache, #name)(path, mode); \
  }

PTK_FOPEN(fopen)
PTK_FOPEN(fopen64)

PTK_EXPORT FILE* freopen(const char*, const char*, FILE*) {
  errno = EACCES;
  return nullptr;
}

PTK_EXPORT FILE* freopen64(const char*, const char*, FILE*) {
  errno = EACCES;
  return nullptr;
}

PTK_EXPORT int execve(const char*, char* const*, char* const*) {
  return refused();
}
PTK_EXPORT int execv(const char*, char* const*) {
  return refused();
}
PTK_EXPORT int execvp(const char*, char* const*) {
  return refused();
}
PTK_EXPORT int execvpe(const char*, char* const*, char* const*) {
  return refused();
}
PTK_EXPORT int execl(const char*, const char*, ...) {
  return refused();
}
PTK_EXPORT int execlp(const char*, const char*, ...) {
  return refused();
}
PTK_EXPORT int execle(const char*, const char*, ...) {
  return refused();
}
PTK_EXPORT int fexecve(int, char* const*, char* const*) {
  return refused();
}
PTK_EXPORT int execveat(int, const char*, char* const*, char* const*, int) {
  return refused();
}

PTK_EXPORT int posix_spawn(pid_t*, const char*, const posix_spawn_file_actions_t*,
                           const posix_spawnattr_t*, char* const*, char* const*) {
  return EACCES;
}

PTK_EXPORT int posix_spawnp(pid_t*, const char*, const posix_spawn_file_actions_t*,
                            const posix_spawnattr_t*, char* const*, char* const*) {
  return EACCES;
}

PTK_EXPORT int system(const char*) {
  return refused();
}

PTK_EXPORT FILE* popen(const char*, const char*) {
  errno = EACCES;
  return nullptr;
}
