// libptk_trace.so's POSIX semaphore calls, unnamed (sem_init) and named (sem_open): each passed
// on to the C library with one Event (trace_format.hpp), and a wait's call kept in the live
// state while it waits. A wait is contended when the value was 0 at the request: it had to
// wait for a post. A post is written before it acts, so that it comes before the wait it ends.
// The waits are cancellation points as the C library's are; the tracer adds none. The chaos
// injector and the controlled scheduler leave these calls alone.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdarg.h>
#include <string.h>

#include "preload_events.hpp"
#include "preload_guard.hpp"
#include "preload_live.hpp"
#include "preload_process.hpp"
#include "preload_python.hpp"
#include "preload_real.hpp"
#include "preload_recorder.hpp"

using ptk_preload::real;
using sync_trace::EventType;

namespace {

using namespace ptk_preload;

// The value now (0 when the C library cannot say).
uint64_t value_of(sem_t* sem) {
  int value = 0;
  if (real.sem_getvalue == nullptr || real.sem_getvalue(sem, &value) != 0 || value < 0) return 0;
  return static_cast<uint64_t>(value);
}

// The threads blocked in a wait on it, as the C library counts them: the high half of its
// 64-bit word (its value is the low half).
uint32_t waiters_of(const sem_t* sem) {
  // sem_t's word is its `long` member, read as the matching unsigned type.
  const auto* word = reinterpret_cast<const unsigned long*>(sem);
  return static_cast<uint32_t>(__atomic_load_n(word, __ATOMIC_RELAXED) >> 32);
}

// A failed call's error: the semaphore calls return -1 and set errno.
int32_t error_of(int result, int error) {
  return result == 0 ? 0 : error;
}

// One wait of any kind; `wait` makes the real call (a cancellation point).
template <typename Wait>
int traced_sem_wait(Guard& guard, sem_t* sem, bool timed, void* caller, Wait wait) {
  const uint64_t begin = now();
  const uint64_t value = value_of(sem);
  const uint16_t shared_flag = shared(sem) ? sync_trace::kShared : 0;
  const uint16_t flags = static_cast<uint16_t>(
      shared_flag | (value == 0 ? sync_trace::kContended : 0) | (timed ? sync_trace::kTimed : 0));
  if (value == 0) python::note_site();  // a wait: where in a Python program, when it is one
  begin_blocking(EventType::sem_wait, address(sem), value, begin, caller, shared_flag, timed);
  int result = 0;
  int error = 0;
  CancellableCall call{EventType::sem_wait, begin, address(sem), value, flags, caller};
  pthread_cleanup_push(on_call_cancelled, &call);
  result = guard.real_call([&] {
    const int r = wait();
    error = errno;
    return r;
  });
  pthread_cleanup_pop(0);
  end_blocking();
  record(EventType::sem_wait, begin, address(sem), value, 0, error_of(result, error), flags,
         caller);
  return result;
}

// Up to 16 bytes of a name, NUL-padded, as two words.
void name_words(const char* name, uint64_t words[2]) {
  char bytes[16] = {};
  for (int i = 0; name != nullptr && i < 16 && name[i] != '\0'; ++i) bytes[i] = name[i];
  memcpy(words, bytes, sizeof bytes);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int sem_init(sem_t* sem, int process_shared, unsigned value) {
  resolve();
  if (real.sem_init == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  Guard guard;
  if (!guard.traced()) return real.sem_init(sem, process_shared, value);
  int error = 0;
  const int result = guard.real_call([&] {
    const int r = real.sem_init(sem, process_shared, value);
    error = errno;
    return r;
  });
  record(EventType::sem_init, now(), address(sem), 0, value, error_of(result, error),
         result == 0 && shared(sem) ? sync_trace::kShared : 0, __builtin_return_address(0));
  return result;
}

// The mode and the value are read only when the call creates the semaphore, as the C library
// reads them.
sem_t* sem_open(const char* name, int flags, ...) {
  resolve();
  mode_t mode = 0;
  unsigned value = 0;
  if ((flags & O_CREAT) != 0) {
    va_list more;
    va_start(more, flags);
    mode = static_cast<mode_t>(va_arg(more, unsigned));
    value = va_arg(more, unsigned);
    va_end(more);
  }
  if (real.sem_open == nullptr) {
    errno = ENOSYS;
    return SEM_FAILED;
  }
  Guard guard;
  if (!guard.traced()) return real.sem_open(name, flags, mode, value);
  int error = 0;
  sem_t* const sem = guard.real_call([&] {
    sem_t* const opened = real.sem_open(name, flags, mode, value);
    error = errno;
    return opened;
  });
  uint64_t words[2];
  name_words(name, words);
  const bool failed = sem == SEM_FAILED;
  record(EventType::sem_open, now(), failed ? 0 : address(sem), words[0], words[1],
         failed ? error : 0, sync_trace::kShared, __builtin_return_address(0));
  return sem;
}

int sem_wait(sem_t* sem) {
  resolve();
  const auto wait = [&] {
    return real.sem_wait != nullptr ? real.sem_wait(sem) : (errno = ENOSYS, -1);
  };
  Guard guard;
  if (!guard.traced()) return wait();
  return traced_sem_wait(guard, sem, false, __builtin_return_address(0), wait);
}

int sem_timedwait(sem_t* sem, const timespec* deadline) {
  resolve();
  const auto wait = [&] {
    return real.sem_timedwait != nullptr ? real.sem_timedwait(sem, deadline) : (errno = ENOSYS, -1);
  };
  Guard guard;
  if (!guard.traced()) return wait();
  return traced_sem_wait(guard, sem, true, __builtin_return_address(0), wait);
}

int sem_clockwait(sem_t* sem, clockid_t clock, const timespec* deadline) {
  resolve();
  const auto wait = [&] {
    return real.sem_clockwait != nullptr ? real.sem_clockwait(sem, clock, deadline)
                                         : (errno = ENOSYS, -1);
  };
  Guard guard;
  if (!guard.traced()) return wait();
  return traced_sem_wait(guard, sem, true, __builtin_return_address(0), wait);
}

int sem_trywait(sem_t* sem) {
  resolve();
  const auto attempt = [&] {
    return real.sem_trywait != nullptr ? real.sem_trywait(sem) : (errno = ENOSYS, -1);
  };
  Guard guard;
  if (!guard.traced()) return attempt();
  const uint64_t begin = now();
  const uint64_t value = value_of(sem);
  int error = 0;
  const int result = guard.real_call([&] {
    const int r = attempt();
    error = errno;
    return r;
  });
  record(EventType::sem_trywait, begin, address(sem), value, 0, error_of(result, error),
         shared(sem) ? sync_trace::kShared : 0, __builtin_return_address(0));
  return result;
}

int sem_post(sem_t* sem) {
  resolve();
  const auto post = [&] {
    return real.sem_post != nullptr ? real.sem_post(sem) : (errno = ENOSYS, -1);
  };
  Guard guard;
  if (!guard.traced()) return post();
  if (waiters_of(sem) > 0) python::note_site();  // it ends a wait: where, in a Python program
  sync_trace::Event* e = record(EventType::sem_post, now(), address(sem), value_of(sem), 0, 0,
                                shared(sem) ? sync_trace::kShared : 0, __builtin_return_address(0));
  int error = 0;
  const int result = guard.real_call([&] {
    const int r = post();
    error = errno;
    return r;
  });
  if (result != 0 && e != nullptr) e->result = error;
  prepare_ahead();
  return result;
}

}  // extern "C"
#pragma GCC visibility pop
