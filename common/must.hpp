// Set-up steps that a program cannot run without. Each program starts a fixed set of threads
// that meet at barriers or hand work to each other; a thread that never starts would leave the
// others waiting for ever, and memory that cannot be had would be a null dereference. Either
// failure ends the process instead: a message on standard error, then exit(EXIT_FAILURE), which
// still writes out what the program had buffered on standard output.
#ifndef PTHREAD_KIT_MUST_HPP
#define PTHREAD_KIT_MUST_HPP

#include <errno.h>
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

[[noreturn]] inline void must_fail(const char* what, int error) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, std::strerror(error));
  std::exit(EXIT_FAILURE);
}

// pthread_create with default attributes.
inline void must_start_thread(pthread_t* thread, void* (*routine)(void*), void* arg) {
  const int error = pthread_create(thread, nullptr, routine, arg);
  if (error != 0) must_fail("cannot start a thread", error);
}

// realloc to `size` bytes (at least one); the old block is gone on success.
inline void* must_reallocate(void* memory, std::size_t size) {
  void* moved = std::realloc(memory, size == 0 ? 1 : size);
  if (moved == nullptr) must_fail("cannot allocate memory", ENOMEM);
  return moved;
}

// malloc of `size` bytes (at least one).
inline void* must_allocate(std::size_t size) {
  return must_reallocate(nullptr, size);
}

#endif
