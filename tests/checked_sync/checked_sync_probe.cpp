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

const std::map<std::string, std::function<void()>>& cases() {
  static const std::map<std::string, std::function<void()>> table = {
      {"lock_acquire_not_set_up", [] {
         struct lock x = never_set_up_lock();
         lock_acquire(&x);
       }},
      {"lock_release_not_set_up", [] {
         struct lock x = never_set_up_lock();
         lock_release(&x);
       }},
      {"lock_release_free", [] {
         lock_init(&l);
         lock_release(&l);
       }},
      {"cond_wait_free_lock_condition_not_set_up", [] {
         struct condition x = never_set_up_condition();
         lock_init(&l);
         cond_wait(&x, &l);
       }},
      {"cond_wait_held_condition_not_set_up", [] {
         struct condition x = never_set_up_condition();
         lock_init(&l);
         lock_acquire(&l);
         cond_wait(&x, &l);
       }},
      {"cond_wait_lock_not_set_up", [] {
         struct lock x = never_set_up_lock();
         cond_init(&c);
         cond_wait(&c, &x);
       }},
      {"cond_signal_free_lock", [] {
         lock_init(&l);
         cond_init(&c);
         cond_signal(&c, &l);
       }},
      {"cond_signal_held_condition_not_set_up", [] {
         struct condition x = never_set_up_condition();
         lock_init(&l);
         lock_acquire(&l);
         cond_signal(&x, &l);
       }},
      {"cond_signal_lock_not_set_up", [] {
         struct lock x = never_set_up_lock();
         cond_init(&c);
         cond_signal(&c, &x);
       }},
      {"cond_broadcast_free_lock", [] {
         lock_init(&l);
         cond_init(&c);
         cond_broadcast(&c, &l);
       }},
      {"cond_broadcast_neither_set_up", [] {
         struct lock x = never_set_up_lock();
         struct condition y = never_set_up_condition();
         cond_broadcast(&y, &x);
       }},
      {"cond_broadcast_lock_not_set_up", [] {
         struct lock x = never_set_up_lock();
         cond_init(&c);
         cond_broadcast(&c, &x);
       }},
      {"assert_satisfied", [] {
         checked_sync_assert(1, "one");
         checked_sync_assert(2, "two");
         checked_sync_assert(-1, "minus one");
       }},
      {"assert_message_is_text", [] { checked_sync_assert(0, "100% %s %d %n done"); }},
      {"passing_sequence", passing_sequence},
  };
  return table;
}

void exit_handler() { std::printf("exit handler ran\n"); }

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
