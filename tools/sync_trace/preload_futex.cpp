// libptk_trace.so's syscall(): the futex waits and wakes a program makes through the C library's
// syscall() (libstdc++'s std::atomic::wait, and std::latch, std::barrier and
// std::counting_semaphore built on it) are traced, with one Event each, and a wait is kept in
// the live state while it waits; every other system call, and every other futex operation,
// passes straight through. The call is made as the C library's syscall() makes it: the
// system call itself, its error in errno and -1 returned; the registers of arguments a caller
// did not pass are passed on, unread by the kernel. Nothing is looked up first, so that a call
// made while the program or the loader starts needs nothing of the tracer. syscall() is no
// cancellation point, and the tracer adds none.
#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>

#include "preload_events.hpp"
#include "preload_guard.hpp"
#include "preload_live.hpp"
#include "preload_process.hpp"
#include "preload_real.hpp"
#include "preload_recorder.hpp"
#include "preload_sys.hpp"

using sync_trace::EventType;

namespace {

using namespace ptk_preload;

constexpr long kCommand = FUTEX_CMD_MASK;

bool is_wait(long op) {
  const long command = op & kCommand;
  return command == FUTEX_WAIT || command == FUTEX_WAIT_BITSET;
}

bool is_wake(long op) {
  const long command = op & kCommand;
  return command == FUTEX_WAKE || command == FUTEX_WAKE_BITSET;
}

// The system call as syscall() makes it: -1 with errno set for an error (-4095 to -1).
long as_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  const long result = sys::call(number, a1, a2, a3, a4, a5, a6);
  if (result < 0 && result >= -4095) {
    errno = static_cast<int>(-result);
    return -1;
  }
  return result;
}

// The call, with its error as the C library's syscall() leaves it in errno.
template <typename Call>
long traced_call(Guard& guard, int& error, Call call) {
  return guard.real_call([&] {
    const long result = call();
    error = result == -1 ? errno : 0;
    return result;
  });
}

}  // namespace

// Named syscall in the object file; the C++ name differs from <unistd.h>'s variadic declaration,
// whose arguments arrive in the same registers.
extern "C" long ptk_syscall(long number, long a1, long a2, long a3, long a4, long a5,
                            long a6) __asm__("syscall") __attribute__((visibility("default")));

extern "C" {

long ptk_syscall(long number, long a1, long a2, long a3, long a4, long a5, long a6) {
  const auto call = [&] { return as_syscall(number, a1, a2, a3, a4, a5, a6); };
  if (number != SYS_futex || (!is_wait(a2) && !is_wake(a2))) return call();
  ptk_preload::resolve();
  Guard guard;
  if (!guard.traced()) return call();
  void* caller = __builtin_return_address(0);
  const auto word = static_cast<uint64_t>(a1);
  int error = 0;
  if (is_wake(a2)) {
    sync_trace::Event* e =
        record(EventType::futex_wake, now(), word, 0, static_cast<uint64_t>(a3), 0, 0, caller);
    const long result = traced_call(guard, error, call);
    if (result == -1 && e != nullptr) e->result = error;
    prepare_ahead();
    return result;
  }
  const bool timed = a4 != 0;
  const uint64_t begin = now();
  const auto expected = static_cast<uint64_t>(static_cast<uint32_t>(a3));
  begin_blocking(EventType::futex_wait, word, expected, begin, caller, 0, timed);
  const long result = traced_call(guard, error, call);
  end_blocking();
  record(EventType::futex_wait, begin, word, expected, 0, result == -1 ? error : 0,
         timed ? sync_trace::kTimed : 0, caller);
  return result;
}

}  // extern "C"
