// wrappers_probe CASE [zero|garbage]: sets up one situation for the checked wrappers and makes
// the call under test, so that a caller can watch the process end from outside: the kit's test
// on its own wrappers, and pthread_grade on a learner's checked_sync.hpp (reached through
// wrappers_adapter.cpp, built with the learner's header). The cases and what each must print
// are wrapper_cases.hpp's. Before the
// call it writes a line to standard output without flushing it (a pipe buffers it), and an exit
// handler writes another, so the test can tell that the normal exit ran.
//
// The records that are never set up are of static storage, either left zero-filled, as a real
// program's would be (on which glibc's trylock succeeds), or filled with a byte pattern (on which
// it fails with EINVAL). A platform call that touches one of them is counted, and the exit
// handler reports it, so a wrapper that tests in the wrong order cannot pass unseen.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "tools/pthread_grade/wrappers_adapter.hpp"

// The probe is linked with --wrap for the eight pthread calls behind the wrappers, so every
// call the wrappers make is counted here before it goes on to the real one.
enum Call { kMutexInit, kLock, kTrylock, kUnlock, kCondInit, kWait, kSignal, kBroadcast, kCalls };
int calls[kCalls];
int unset_touched = 0;  // platform calls on a record that was never set up
const char* const call_names[kCalls] = {"mutex_init",   "mutex_lock",    "mutex_trylock",
                                        "mutex_unlock", "cond_init",     "cond_wait",
                                        "cond_signal",  "cond_broadcast"};

// Room for a record of the wrappers, whatever its layout (main checks that each fits).
struct alignas(64) Record {
  unsigned char bytes[1024];
};
Record unset_lock_record, unset_cond_record, lock_record, cond_record;
void* const unset_lock = &unset_lock_record;
void* const unset_cond = &unset_cond_record;

void note(const pthread_mutex_t* m) {
  if (m == ptk_lock_mutex(unset_lock)) ++unset_touched;
}
void note(const pthread_cond_t* c) {
  if (c == ptk_condition_cond(unset_cond)) ++unset_touched;
}

extern "C" {
int __real_pthread_mutex_init(pthread_mutex_t*, const pthread_mutexattr_t*);
int __real_pthread_mutex_lock(pthread_mutex_t*);
int __real_pthread_mutex_trylock(pthread_mutex_t*);
int __real_pthread_mutex_unlock(pthread_mutex_t*);
int __real_pthread_cond_init(pthread_cond_t*, const pthread_condattr_t*);
int __real_pthread_cond_wait(pthread_cond_t*, pthread_mutex_t*);
int __real_pthread_cond_signal(pthread_cond_t*);
int __real_pthread_cond_broadcast(pthread_cond_t*);

int __wrap_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) {
  note(m);
  ++calls[kMutexInit];
  return __real_pthread_mutex_init(m, a);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  note(m);
  ++calls[kLock];
  return __real_pthread_mutex_lock(m);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m) {
  note(m);
  ++calls[kTrylock];
  return __real_pthread_mutex_trylock(m);
}
int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  note(m);
  ++calls[kUnlock];
  return __real_pthread_mutex_unlock(m);
}
int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a) {
  note(c);
  ++calls[kCondInit];
  return __real_pthread_cond_init(c, a);
}
int __wrap_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  note(c);
  ++calls[kWait];
  return __real_pthread_cond_wait(c, m);
}
int __wrap_pthread_cond_signal(pthread_cond_t* c) {
  note(c);
  ++calls[kSignal];
  return __real_pthread_cond_signal(c);
}
int __wrap_pthread_cond_broadcast(pthread_cond_t* c) {
  note(c);
  ++calls[kBroadcast];
  return __real_pthread_cond_broadcast(c);
}
}

namespace {

// The records that were never set up, zero-filled or garbage (see the top of the file).
void fill_unset_records(const std::string& fill) {
  if (fill == "garbage") {
    std::memset(unset_lock, 0xA5, ptk_lock_size());
    std::memset(unset_cond, 0xA5, ptk_condition_size());
  }
}

void* const l = &lock_record;
void* const c = &cond_record;
int ready = 0;

// Ends platform_calls' single wait: the mutex is free only once the waiter is asleep on c.
void* signal_later(void*) {
  __real_pthread_mutex_lock(ptk_lock_mutex(l));
  __real_pthread_cond_signal(ptk_condition_cond(c));
  __real_pthread_mutex_unlock(ptk_lock_mutex(l));
  return nullptr;
}

void* signal_when_ready(void*) {
  ptk_lock_acquire(l);
  ready = 1;
  ptk_cond_signal(c, l);
  ptk_lock_release(l);
  return nullptr;
}

// Every operation with every check passing, including a wait that a signal ends.
void passing_sequence() {
  ptk_lock_init(l);
  ptk_cond_init(c);
  ptk_lock_acquire(l);
  pthread_t signaller;
  pthread_create(&signaller, nullptr, signal_when_ready, nullptr);
  while (ready == 0) ptk_cond_wait(c, l);
  ptk_cond_broadcast(c, l);
  ptk_cond_signal(c, l);
  ptk_lock_release(l);
  pthread_join(signaller, nullptr);
}

// Runs `operation` on one thread and prints the platform calls it made.
void count_calls(const char* name, const std::function<void()>& operation) {
  int before[kCalls];
  std::memcpy(before, calls, sizeof calls);
  operation();
  std::fprintf(stderr, "%s:", name);
  for (int call = 0; call < kCalls; ++call) {
    if (calls[call] != before[call])
      std::fprintf(stderr, " %s=%d", call_names[call], calls[call] - before[call]);
  }
  std::fprintf(stderr, "\n");
}

// Each operation, with every check passing, makes its one platform call (plus the held test's
// trylock where it has one) and prints nothing. The counts go to standard error.
void platform_calls() {
  count_calls("lock_init", [] { ptk_lock_init(l); });
  count_calls("cond_init", [] { ptk_cond_init(c); });
  count_calls("lock_acquire", [] { ptk_lock_acquire(l); });
  count_calls("cond_signal", [] { ptk_cond_signal(c, l); });
  count_calls("cond_broadcast", [] { ptk_cond_broadcast(c, l); });
  pthread_t signaller;
  pthread_create(&signaller, nullptr, signal_later, nullptr);
  count_calls("cond_wait", [] { ptk_cond_wait(c, l); });
  count_calls("lock_release", [] { ptk_lock_release(l); });
  pthread_join(signaller, nullptr);
}

const std::map<std::string, std::function<void()>>& cases() {
  static const std::map<std::string, std::function<void()>> table = {
      {"lock_acquire_not_set_up", [] { ptk_lock_acquire(unset_lock); }},
      {"lock_release_not_set_up", [] { ptk_lock_release(unset_lock); }},
      {"lock_release_free",
       [] {
         ptk_lock_init(l);
         ptk_lock_release(l);
       }},
      {"cond_wait_free_lock_condition_not_set_up",
       [] {
         ptk_lock_init(l);
         ptk_cond_wait(unset_cond, l);
       }},
      {"cond_wait_held_condition_not_set_up",
       [] {
         ptk_lock_init(l);
         ptk_lock_acquire(l);
         ptk_cond_wait(unset_cond, l);
       }},
      {"cond_wait_lock_not_set_up",
       [] {
         ptk_cond_init(c);
         ptk_cond_wait(c, unset_lock);
       }},
      {"cond_signal_free_lock",
       [] {
         ptk_lock_init(l);
         ptk_cond_init(c);
         ptk_cond_signal(c, l);
       }},
      {"cond_signal_held_condition_not_set_up",
       [] {
         ptk_lock_init(l);
         ptk_lock_acquire(l);
         ptk_cond_signal(unset_cond, l);
       }},
      {"cond_signal_lock_not_set_up",
       [] {
         ptk_cond_init(c);
         ptk_cond_signal(c, unset_lock);
       }},
      {"cond_broadcast_free_lock",
       [] {
         ptk_lock_init(l);
         ptk_cond_init(c);
         ptk_cond_broadcast(c, l);
       }},
      {"cond_broadcast_neither_set_up", [] { ptk_cond_broadcast(unset_cond, unset_lock); }},
      {"cond_broadcast_lock_not_set_up",
       [] {
         ptk_cond_init(c);
         ptk_cond_broadcast(c, unset_lock);
       }},
#ifdef WRAPPERS_PROBE_ASSERT_CASES
      // The fatal check by the kit's own name: a learner's may be named otherwise.
      {"assert_satisfied",
       [] {
         ptk_checked_sync_assert(1, "one");
         ptk_checked_sync_assert(2, "two");
         ptk_checked_sync_assert(-1, "minus one");
       }},
      {"assert_message_is_text", [] { ptk_checked_sync_assert(0, "100% %s %d %n done"); }},
#endif
      {"passing_sequence", passing_sequence},
      {"platform_calls", platform_calls},
  };
  return table;
}

void exit_handler() {
  std::printf("exit handler ran\n");
  if (unset_touched != 0) {
    std::printf("platform calls on records that were never set up: %d\n", unset_touched);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string fill = argc == 3 ? argv[2] : "garbage";
  if (argc < 2 || argc > 3 || cases().count(argv[1]) == 0 ||
      (fill != "zero" && fill != "garbage")) {
    std::fprintf(stderr, "usage: wrappers_probe CASE [zero|garbage]\n");
    return 2;
  }
  if (ptk_lock_size() > sizeof(Record) || ptk_condition_size() > sizeof(Record)) {
    std::fprintf(stderr, "wrappers_probe: a lock or a condition is over %zu bytes\n",
                 sizeof(Record));
    return 2;
  }
  fill_unset_records(fill);
  std::atexit(exit_handler);
  std::printf("before the call\n");
  cases().at(argv[1])();
  return 0;
}
