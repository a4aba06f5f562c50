// checked_sync_probe CASE: sets up one situation for the checked wrappers and makes the call
// under test, so that the test can watch the process end from outside. Before the call it
// writes a line to standard output without flushing it (a pipe buffers it), and an exit
// handler writes another, so the test can tell that the normal exit ran.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "../../3_race/checked_sync.hpp"

// The probe is linked with --wrap for the eight pthread calls behind the wrappers, so every
// call the wrappers make is counted here before it goes on to the real one.
enum Call { kMutexInit, kLock, kTrylock, kUnlock, kCondInit, kWait, kSignal, kBroadcast, kCalls };
int calls[kCalls];
const char* const call_names[kCalls] = {"mutex_init",   "mutex_lock",    "mutex_trylock",
                                        "mutex_unlock", "cond_init",     "cond_wait",
                                        "cond_signal",  "cond_broadcast"};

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
  ++calls[kMutexInit];
  return __real_pthread_mutex_init(m, a);
}
int __wrap_pthread_mutex_lock(pthread_mutex_t* m) {
  ++calls[kLock];
  return __real_pthread_mutex_lock(m);
}
int __wrap_pthread_mutex_trylock(pthread_mutex_t* m) {
  ++calls[kTrylock];
  return __real_pthread_mutex_trylock(m);
}
int __wrap_pthread_mutex_unlock(pthread_mutex_t* m) {
  ++calls[kUnlock];
  return __real_pthread_mutex_unlock(m);
}
int __wrap_pthread_cond_init(pthread_cond_t* c, const pthread_condattr_t* a) {
  ++calls[kCondInit];
  return __real_pthread_cond_init(c, a);
}
int __wrap_pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
  ++calls[kWait];
  return __real_pthread_cond_wait(c, m);
}
int __wrap_pthread_cond_signal(pthread_cond_t* c) {
  ++calls[kSignal];
  return __real_pthread_cond_signal(c);
}
int __wrap_pthread_cond_broadcast(pthread_cond_t* c) {
  ++calls[kBroadcast];
  return __real_pthread_cond_broadcast(c);
}
}

namespace {

// Records that were never set up: no marker, and a mutex and condition full of garbage, which
// would hang or crash any platform call that touched them.
struct lock never_set_up_lock() {
  struct lock l;
  std::memset(&l, 0xA5, sizeof l);
  return l;
}

struct condition never_set_up_condition() {
  struct condition c;
  std::memset(&c, 0xA5, sizeof c);
  return c;
}

struct lock l;
struct condition c;
int ready = 0;

// Ends platform_calls' single wait: the mutex is free only once the waiter is asleep on c.
void* signal_later(void*) {
  __real_pthread_mutex_lock(&l.mutex);
  __real_pthread_cond_signal(&c.cond);
  __real_pthread_mutex_unlock(&l.mutex);
  return nullptr;
}

void* signal_when_ready(void*) {
  lock_acquire(&l);
  ready = 1;
  cond_signal(&c, &l);
  lock_release(&l);
  return nullptr;
}

// Every operation with every check passing, including a wait that a signal ends.
void passing_sequence() {
  lock_init(&l);
  cond_init(&c);
  lock_acquire(&l);
  pthread_t signaller;
  pthread_create(&signaller, nullptr, signal_when_ready, nullptr);
  while (ready == 0) cond_wait(&c, &l);
  cond_broadcast(&c, &l);
  cond_signal(&c, &l);
  lock_release(&l);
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
  count_calls("lock_init", [] { lock_init(&l); });
  count_calls("cond_init", [] { cond_init(&c); });
  count_calls("lock_acquire", [] { lock_acquire(&l); });
  count_calls("cond_signal", [] { cond_signal(&c, &l); });
  count_calls("cond_broadcast", [] { cond_broadcast(&c, &l); });
  pthread_t signaller;
  pthread_create(&signaller, nullptr, signal_later, nullptr);
  count_calls("cond_wait", [] { cond_wait(&c, &l); });
  count_calls("lock_release", [] { lock_release(&l); });
  pthread_join(signaller, nullptr);
}

const std::map<std::string, std::function<void()>>& cases() {
  static const std::map<std::string, std::function<void()>> table = {
      {"lock_acquire_not_set_up",
       [] {
         struct lock x = never_set_up_lock();
         lock_acquire(&x);
       }},
      {"lock_release_not_set_up",
       [] {
         struct lock x = never_set_up_lock();
         lock_release(&x);
       }},
      {"lock_release_free",
       [] {
         lock_init(&l);
         lock_release(&l);
       }},
      {"cond_wait_free_lock_condition_not_set_up",
       [] {
         struct condition x = never_set_up_condition();
         lock_init(&l);
         cond_wait(&x, &l);
       }},
      {"cond_wait_held_condition_not_set_up",
       [] {
         struct condition x = never_set_up_condition();
         lock_init(&l);
         lock_acquire(&l);
         cond_wait(&x, &l);
       }},
      {"cond_wait_lock_not_set_up",
       [] {
         struct lock x = never_set_up_lock();
         cond_init(&c);
         cond_wait(&c, &x);
       }},
      {"cond_signal_free_lock",
       [] {
         lock_init(&l);
         cond_init(&c);
         cond_signal(&c, &l);
       }},
      {"cond_signal_held_condition_not_set_up",
       [] {
         struct condition x = never_set_up_condition();
         lock_init(&l);
         lock_acquire(&l);
         cond_signal(&x, &l);
       }},
      {"cond_signal_lock_not_set_up",
       [] {
         struct lock x = never_set_up_lock();
         cond_init(&c);
         cond_signal(&c, &x);
       }},
      {"cond_broadcast_free_lock",
       [] {
         lock_init(&l);
         cond_init(&c);
         cond_broadcast(&c, &l);
       }},
      {"cond_broadcast_neither_set_up",
       [] {
         struct lock x = never_set_up_lock();
         struct condition y = never_set_up_condition();
         cond_broadcast(&y, &x);
       }},
      {"cond_broadcast_lock_not_set_up",
       [] {
         struct lock x = never_set_up_lock();
         cond_init(&c);
         cond_broadcast(&c, &x);
       }},
      {"assert_satisfied",
       [] {
         checked_sync_assert(1, "one");
         checked_sync_assert(2, "two");
         checked_sync_assert(-1, "minus one");
       }},
      {"assert_message_is_text", [] { checked_sync_assert(0, "100% %s %d %n done"); }},
      {"passing_sequence", passing_sequence},
      {"platform_calls", platform_calls},
  };
  return table;
}

void exit_handler() {
  std::printf("exit handler ran\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || cases().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: checked_sync_probe CASE\n");
    return 2;
  }
  std::atexit(exit_handler);
  std::printf("before the call\n");
  cases().at(argv[1])();
  return 0;
}
