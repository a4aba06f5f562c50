// libptk_trace.so's entry points: the POSIX-thread calls a program synchronises with, and the
// waits for child processes, each passed on to the C library with one Event recorded
// (preload_events.hpp) and the live state kept (preload_live.hpp).
//
// What the program sees is what the C library gives it: the same results, and errno as the real
// call left it; the tracer adds no cancellation point (its own system calls are direct), leaves
// cancellation state and signal masks alone, and keeps no descriptor open between calls. A call
// the tracer makes itself, or one made while it starts, goes straight to the C library (a
// per-thread guard). A function the C library lacks answers ENOSYS, as it would.
//
// The same entry points serve the preload's other two uses: the chaos injector
// (preload_chaos.hpp), which works with or without tracing, and the controlled scheduler
// (preload_schedule.hpp), whose point comes first in each call (a blocking call's point is part
// of its wait, so the live state shows it blocked there). The sleeps and sched_yield are
// interposed for the scheduler only. The condition calls are exported at the version programs
// bind them to (GLIBC_2.3.2, by preload.map). A condition wait gives its mutex up and takes it
// back (inside the C library, or the scheduler; also when the thread is cancelled in it, before
// the program's cleanup handlers run): the tracer models both in the mutex's owner.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <threads.h>

#include "preload_chaos.hpp"
#include "preload_events.hpp"
#include "preload_guard.hpp"
#include "preload_live.hpp"
#include "preload_process.hpp"
#include "preload_real.hpp"
#include "preload_recorder.hpp"
#include "preload_schedule.hpp"
#include "preload_sys.hpp"
#include "preload_thread.hpp"

using ptk_preload::real;
using ptk_preload::self;
using sync_trace::EventType;
using sync_trace::ThreadEnd;

namespace {

using namespace ptk_preload;

uint16_t mutex_flags(const pthread_mutex_t* mutex, uint32_t holder, uint16_t more = 0) {
  return static_cast<uint16_t>(more | (held_by_another(holder) ? sync_trace::kContended : 0) |
                               (shared(mutex) ? sync_trace::kShared : 0));
}

uint16_t cond_flags(const pthread_cond_t* cond) {
  return shared(cond) ? sync_trace::kShared : 0;
}

// A lock of any kind that may wait: `timed` for one with a deadline (not a blocking call).
template <typename Lock>
int traced_lock(Guard& guard, EventType type, pthread_mutex_t* mutex, bool timed, void* caller,
                Lock lock) {
  const uint64_t begin = now();
  sync_trace::ObjectSlot* slot = mutex_slot(mutex);
  const uint32_t holder = holder_tid(mutex, slot);
  const uint16_t flags = mutex_flags(mutex, holder, timed ? sync_trace::kTimed : 0);
  begin_blocking(type, address(mutex), holder, begin, caller,
                 static_cast<uint16_t>(flags & sync_trace::kShared), timed);
  const int result = guard.real_call([&] {
    const int scheduled = sched::lock(mutex, timed, caller);
    if (scheduled == sched::kPassThrough && chaos_yield_before_lock()) sys::yield();
    return scheduled > 0 ? scheduled : lock();  // a scheduled timeout, or the real lock
  });
  end_blocking();
  if (took_mutex(result)) note_acquired(slot);
  record(type, begin, address(mutex), holder, 0, result, flags, caller);
  return result;
}

// An untimed lock that is neither scheduled nor perturbed is tried first: taken at once, it is
// one event with one clock read and no blocking state (the thread never blocked). Anything else
// (held by another thread, or by this one when the mutex checks for errors, or an error) is the
// whole lock as the C library makes it, whose result the program gets.
int tried_lock(Guard& guard, pthread_mutex_t* mutex, void* caller) {
  if (sched::on() || chaos_on() || real.mutex_trylock == nullptr) return EBUSY;
  sync_trace::ObjectSlot* slot = mutex_slot(mutex);
  const uint32_t holder = holder_tid(mutex, slot);
  const int result = guard.real_call([&] { return real.mutex_trylock(mutex); });
  if (!took_mutex(result)) return EBUSY;
  note_acquired(slot);
  const uint64_t at = event_clock();  // 0: the event is only counted
  const uint64_t other = held_by_another(holder) ? 0 : holder;
  const uint16_t flags = mutex_flags(mutex, 0);
  if (other == 0 && result == 0 && lock_into_pair(at, address(mutex), flags, caller)) return result;
  record(EventType::mutex_lock, at, address(mutex), other, 0, result, flags, caller, true);
  return result;
}

// The end of a condition wait, returned or cancelled: the C library took the mutex back.
void finish_cond_wait(int result, uint16_t more_flags) {
  const CondWaitInProgress& w = self.wait;
  end_blocking();
  remove_waiter(w.cond);
  if (took_mutex(result) || result == ETIMEDOUT || (more_flags & sync_trace::kCancelled) != 0) {
    note_acquired(w.mutex);
  }
  uint16_t flags = static_cast<uint16_t>(more_flags | cond_flags(w.cond));
  if (w.timed) flags |= sync_trace::kTimed;
  if (w.injected) flags |= sync_trace::kInjected;
  record(EventType::cond_wait, w.begin, address(w.cond), address(w.mutex), 0, result, flags,
         w.caller);
  self.wait.cond = nullptr;
}

// Runs when the thread is cancelled inside a condition wait, before the program's own cleanup
// handlers (which typically unlock the mutex the C library took back).
void on_wait_cancelled(void*) {
  const int saved_errno = errno;
  self.inside = true;
  self.how = ThreadEnd::cancelled;
  self.exit_site = self.wait.caller;
  finish_cond_wait(ECANCELED, sync_trace::kCancelled);
  self.inside = false;
  errno = saved_errno;
}

// A condition wait as the C library makes it, or (under chaos, for an untimed one) one that
// returns at once without a signal: the mutex given up, a yield, the mutex taken back.
template <typename Wait>
int chaos_or_real_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool timed, Wait wait) {
  static_cast<void>(cond);
  if (timed || !chaos_spurious_wake()) return wait();
  call_or_enosys(real.mutex_unlock, mutex);
  sys::yield();
  call_or_enosys(real.mutex_lock, mutex);
  self.wait.injected = true;
  return 0;
}

// One condition wait of any kind; `wait` makes the real call, which is a cancellation point.
template <typename Wait>
int traced_cond_wait(Guard& guard, pthread_cond_t* cond, pthread_mutex_t* mutex, bool timed,
                     void* caller, Wait wait) {
  const uint64_t begin = now();
  note_released(mutex);  // the wait gives the mutex up...
  add_waiter(cond);
  begin_blocking(EventType::cond_wait, address(cond), address(mutex), begin, caller,
                 cond_flags(cond), timed);
  self.wait = CondWaitInProgress{cond, mutex, begin, caller, timed, false};
  int result = 0;
  pthread_cleanup_push(on_wait_cancelled, nullptr);
  result = guard.real_call([&] {
    bool injected = false;
    const int scheduled = sched::cond_wait(cond, mutex, timed, caller, injected);
    self.wait.injected = injected;
    return scheduled != sched::kPassThrough ? scheduled
                                            : chaos_or_real_wait(cond, mutex, timed, wait);
  });
  pthread_cleanup_pop(0);
  finish_cond_wait(result, 0);  // ...and takes it back before it returns
  return result;
}

// A signal or a broadcast, recorded with the waiters it finds before the real call wakes any.
template <typename Real>
int traced_wake(Guard& guard, EventType type, pthread_cond_t* cond, void* caller, Real call) {
  const bool all = type == EventType::cond_broadcast;
  const bool scheduled = sched::wake(cond, all, caller) != sched::kPassThrough;
  record(type, now_before_release(), address(cond), 0, unwoken_waiters(cond), 0, cond_flags(cond),
         caller);
  note_wake(cond, all);
  const int result = scheduled ? 0 : guard.real_call(call);
  prepare_ahead();
  return result;
}

// A wait for a child process that blocks (not WNOHANG): live state only, no event.
template <typename Wait>
pid_t traced_process_wait(Guard& guard, pid_t pid, int options, void* caller, Wait wait) {
  if ((options & WNOHANG) != 0) return guard.real_call(wait);
  begin_blocking(EventType::process_wait, static_cast<uint64_t>(static_cast<int64_t>(pid)), 0,
                 now(), caller);
  pid_t result = 0;
  pthread_cleanup_push(on_blocking_cancelled, caller);
  result = guard.real_call(wait);
  pthread_cleanup_pop(0);
  end_blocking();
  return result;
}

// A join of any kind (`timed`: one with a deadline, which the live state shows as running); the
// scheduler's point comes first in an untimed one.
template <typename Join>
int traced_join(Guard& guard, pthread_t thread, bool timed, void* caller, Join join) {
  const uint64_t begin = now();
  const uint32_t target = joined_index(thread);
  begin_blocking(EventType::join, static_cast<uint64_t>(thread), target, begin, caller, 0, timed);
  int result = 0;
  CancellableCall call{EventType::join,
                       begin,
                       static_cast<uint64_t>(thread),
                       target,
                       static_cast<uint16_t>(timed ? sync_trace::kTimed : 0),
                       caller};
  pthread_cleanup_push(on_call_cancelled, &call);
  result = guard.real_call([&] {
    if (!timed) sched::join(target, caller);
    return join();
  });
  pthread_cleanup_pop(0);
  end_blocking();
  if (result == 0) forget_handle(thread, target);
  record(EventType::join, begin, static_cast<uint64_t>(thread), target, 0, result,
         timed ? sync_trace::kTimed : 0, caller);
  prepare_ahead();
  return result;
}

// A function pointer as the generic type a routine of another type passes through (a C11
// thread's routine goes as a POSIX one, as the C library passes it, and is cast back before it
// is called).
template <typename Fn>
void (*generic(Fn fn))() {
  return reinterpret_cast<void (*)()>(fn);
}

// The initialisation of the pthread_once call in progress on this thread, run for the C library:
// its end is recorded before the C library marks the control done (its site: the frames out to
// the program's call). An initialisation that calls
// pthread_once itself sets the thread's call anew, so both are read at entry.
void run_once_init() {
  pthread_once_t* const once = self.once_control;
  void (*const init)() = self.once_init;
  const uint64_t begin = now();
  end_blocking();  // this thread runs it: it does not wait
  init();
  self.inside = true;
  record(EventType::once, begin, address(once), 0, 0, 0, 0, nullptr);
  self.once_ran = true;
  self.inside = false;
}

// The attributes thrd_create passes to mark a C11 thread (the C library's ATTR_C11_THREAD): its
// routine returns an int.
const pthread_attr_t* const kC11Thread =
    reinterpret_cast<const pthread_attr_t*>(static_cast<uintptr_t>(-1));

// A thread's index as records and the scheduler name it: kUnknownIndex for none.
uint32_t sched_index(int index) {
  return index >= 0 ? static_cast<uint32_t>(index)
                    : static_cast<uint32_t>(sync_trace::kUnknownIndex);
}

// Whether a thread made with these attributes can be joined (and so its handle is kept).
bool joinable(const pthread_attr_t* attributes) {
  int state = PTHREAD_CREATE_JOINABLE;
  return attributes == nullptr || pthread_attr_getdetachstate(attributes, &state) != 0 ||
         state == PTHREAD_CREATE_JOINABLE;
}

// One per live-state slot: what the new thread runs, so that no allocation is needed to start
// it (without a slot, one from the heap, freed by the thread). A slot's record is read before
// the slot can be given back: by its own thread, when it starts.
struct StartRecord {
  void* (*routine)(void*);  // a C11 thread's int (*)(void*), cast back before it is called
  void* arg;
  int index;
  int slot;
  uint32_t creator;
  bool c11;
};
StartRecord start_records[sync_trace::kMaxThreads];

void* start_thread(void* start_record) {
  StartRecord* given = static_cast<StartRecord*>(start_record);
  const StartRecord start = *given;
  if (start.slot == kNoSlot) free(given);
  self.inside = true;
  register_thread(start.index, start.slot, address(reinterpret_cast<void*>(start.routine)));
  self.how = ThreadEnd::cancelled;  // unless it returns or calls pthread_exit
  record(EventType::thread_start, now(), address(reinterpret_cast<void*>(start.routine)),
         start.creator, static_cast<uint64_t>(self.tid), 0, 0, nullptr);
  prepare_ahead();
  sched::thread_begins(sched_index(start.index));
  self.inside = false;
  // A C11 thread's result is its int, as the C library keeps it for thrd_join.
  void* result = start.c11 ? reinterpret_cast<void*>(static_cast<uintptr_t>(
                                 reinterpret_cast<thrd_start_t>(generic(start.routine))(start.arg)))
                           : start.routine(start.arg);
  self.inside = true;
  self.how = ThreadEnd::returned;
  if (!self.teardown_armed) {
    end_thread();
    release_thread_files();
  }
  self.inside = false;
  return result;
}

constexpr int kSetName = 15;  // PR_SET_NAME (<sys/prctl.h> declares prctl variadic)

// The name a thread was given: its index, and up to 16 bytes of the name, NUL-padded.
void note_thread_name(uint32_t index, const char* name, void* caller) {
  if (name == nullptr) return;
  char bytes[16] = {};
  for (int i = 0; i < 16 && name[i] != '\0'; ++i) bytes[i] = name[i];
  uint64_t words[2];
  memcpy(words, bytes, sizeof words);
  record(EventType::thread_name, now(), index, words[0], words[1], 0, 0, caller);
}

// The calls behind the exported ones, with the caller's return address: the POSIX calls and
// the C11 ones that the C library makes of them share them.
int lock_mutex(pthread_mutex_t* mutex, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) {
    if (!guard.own() && chaos_yield_before_lock()) sys::yield();
    return call_or_enosys(real.mutex_lock, mutex);
  }
  const int tried = tried_lock(guard, mutex, caller);
  if (took_mutex(tried)) return tried;
  return traced_lock(guard, EventType::mutex_lock, mutex, false, caller,
                     [&] { return call_or_enosys(real.mutex_lock, mutex); });
}

int timedlock_mutex(pthread_mutex_t* mutex, const timespec* deadline, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.mutex_timedlock, mutex, deadline);
  return traced_lock(guard, EventType::mutex_timedlock, mutex, true, caller,
                     [&] { return call_or_enosys(real.mutex_timedlock, mutex, deadline); });
}

int trylock_mutex(pthread_mutex_t* mutex, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.mutex_trylock, mutex);
  const int scheduled = sched::trylock(mutex, caller);
  const uint64_t begin = now();
  sync_trace::ObjectSlot* slot = mutex_slot(mutex);
  const uint32_t holder = holder_tid(mutex, slot);
  const int result =
      scheduled > 0 ? scheduled
                    : guard.real_call([&] { return call_or_enosys(real.mutex_trylock, mutex); });
  if (took_mutex(result)) note_acquired(slot);
  record(EventType::mutex_trylock, begin, address(mutex), holder, 0, result,
         shared(mutex) ? sync_trace::kShared : 0, caller);
  return result;
}

int unlock_mutex(pthread_mutex_t* mutex, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.mutex_unlock, mutex);
  sched::unlock(mutex, caller);
  // Written before the unlock acts, so that it comes before the acquisition it allows; its
  // result once the call returned.
  const uint64_t at = event_clock_before_release();
  sync_trace::ObjectSlot* slot = mutex_slot(mutex);
  const uint32_t owner = holder_tid(mutex, slot);
  const uint16_t flags = shared(mutex) ? sync_trace::kShared : 0;
  const bool mine = owner == static_cast<uint32_t>(self.tid);
  const PairedUnlock paired =
      mine ? pair_with_lock(at, address(mutex), owner, flags, caller) : PairedUnlock{};
  sync_trace::Event* e =
      paired.record != nullptr
          ? nullptr
          : record(EventType::mutex_unlock, at, address(mutex), owner, 0, 0, flags, caller);
  if (mine) note_released(slot);  // while it is still held: no other thread writes it then
  const int result = guard.real_call([&] { return call_or_enosys(real.mutex_unlock, mutex); });
  if (result != 0) {
    if (mine) note_acquired(slot);  // still held, as it was
    if (e != nullptr) e->result = result;
    if (paired.record != nullptr) set_paired_result(paired, result);
  }
  prepare_ahead();
  return result;
}

int wait_cond(pthread_cond_t* cond, pthread_mutex_t* mutex, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) {
    const auto wait = [&] { return call_or_enosys(real.cond_wait, cond, mutex); };
    return guard.own() ? wait() : chaos_or_real_wait(cond, mutex, false, wait);
  }
  return traced_cond_wait(guard, cond, mutex, false, caller,
                          [&] { return call_or_enosys(real.cond_wait, cond, mutex); });
}

int timedwait_cond(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline,
                   void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.cond_timedwait, cond, mutex, deadline);
  return traced_cond_wait(guard, cond, mutex, true, caller, [&] {
    return call_or_enosys(real.cond_timedwait, cond, mutex, deadline);
  });
}

int signal_cond(pthread_cond_t* cond, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.cond_signal, cond);
  return traced_wake(guard, EventType::cond_signal, cond, caller,
                     [&] { return call_or_enosys(real.cond_signal, cond); });
}

int broadcast_cond(pthread_cond_t* cond, void* caller) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.cond_broadcast, cond);
  return traced_wake(guard, EventType::cond_broadcast, cond, caller,
                     [&] { return call_or_enosys(real.cond_broadcast, cond); });
}

int create_thread(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                  void* arg, void* caller, bool c11) {
  resolve();
  // Untraced, a C11 thread is made as thrd_create makes it: with the C library's mark for one.
  const pthread_attr_t* untraced = c11 ? kC11Thread : attributes;
  Guard guard;
  if (!guard.traced() || process == nullptr) {
    return call_or_enosys(real.create, thread, untraced, routine, arg);
  }
  sched::create(caller);
  const int index = claim_index();
  const int slot = index >= 0 ? claim_slot() : kNoSlot;
  StartRecord* start = slot != kNoSlot ? &start_records[slot]
                                       : static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
  // Live from now on, before it first runs: a thread that has not started yet is running, so
  // that it can never make the others look hung.
  note_starting(index, slot, true);
  if (start == nullptr) {
    // Not even a record to start it with: it runs untraced, counted live for good, so that the
    // image is never taken for hung.
    return guard.real_call(
        [&] { return call_or_enosys(real.create, thread, untraced, routine, arg); });
  }
  *start = StartRecord{routine, arg, index, slot, static_cast<uint32_t>(self.index), c11};
  sched::created(sched_index(index), true);  // before it can first run
  // Written with the time it was asked at: the new thread may run before the call returns, and
  // its life (and its wait to run) counts from here.
  const uint64_t asked = now();
  // A C11 thread's attributes are the defaults, as thrd_create asks; start_thread calls it.
  const int result = guard.real_call([&] {
    return call_or_enosys(real.create, thread, c11 ? nullptr : attributes, start_thread, start);
  });
  if (result == 0) {
    const uint32_t named = sched_index(index);
    if (joinable(c11 ? nullptr : attributes)) note_handle(named, *thread);
    record(EventType::thread_create, asked, static_cast<uint64_t>(*thread), named,
           address(reinterpret_cast<void*>(routine)), 0, 0, caller);
  } else {
    sched::created(sched_index(index), false);
    note_starting(index, slot, false);
    if (slot == kNoSlot) free(start);
  }
  prepare_ahead();
  return result;
}

int detach_thread(pthread_t thread) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.detach, thread);
  const uint32_t index = joined_index(thread);
  const int result = guard.real_call([&] { return call_or_enosys(real.detach, thread); });
  if (result == 0) forget_handle(thread, index);
  return result;
}

[[noreturn]] void exit_thread(void* value, void* caller) {
  resolve();
  {
    Guard guard;
    if (guard.traced()) {
      self.how = ThreadEnd::exited;
      self.exit_site = caller;
      if (!self.teardown_armed) end_thread();
    }
  }
  real.exit(value);
  __builtin_unreachable();
}

// A C11 call's result, from the POSIX call's error, as the C library maps it.
int thrd_result(int error) {
  switch (error) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}

}  // namespace

// Only these are exported (the library is built with hidden visibility), unversioned but for
// the condition calls (preload.map), so that they interpose whatever version a program binds.
#pragma GCC visibility push(default)
extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  return lock_mutex(mutex, __builtin_return_address(0));
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* deadline) {
  return timedlock_mutex(mutex, deadline, __builtin_return_address(0));
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.mutex_clocklock, mutex, clock, deadline);
  return traced_lock(guard, EventType::mutex_timedlock, mutex, true, __builtin_return_address(0),
                     [&] { return call_or_enosys(real.mutex_clocklock, mutex, clock, deadline); });
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  return trylock_mutex(mutex, __builtin_return_address(0));
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  return unlock_mutex(mutex, __builtin_return_address(0));
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  return wait_cond(cond, mutex, __builtin_return_address(0));
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
  return timedwait_cond(cond, mutex, deadline, __builtin_return_address(0));
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const timespec* deadline) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.cond_clockwait, cond, mutex, clock, deadline);
  return traced_cond_wait(guard, cond, mutex, true, __builtin_return_address(0), [&] {
    return call_or_enosys(real.cond_clockwait, cond, mutex, clock, deadline);
  });
}

int pthread_cond_signal(pthread_cond_t* cond) {
  return signal_cond(cond, __builtin_return_address(0));
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  return broadcast_cond(cond, __builtin_return_address(0));
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.mutex_destroy, mutex);
  sched::destroy(mutex, __builtin_return_address(0));
  const uint32_t owner = holder_tid(mutex);
  const int result = guard.real_call([&] { return call_or_enosys(real.mutex_destroy, mutex); });
  record(EventType::mutex_destroy, now(), address(mutex), owner, 0, result, 0,
         __builtin_return_address(0));
  return result;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.cond_destroy, cond);
  sched::destroy(cond, __builtin_return_address(0));
  const uint32_t waiting = unwoken_waiters(cond);
  const int result = guard.real_call([&] { return call_or_enosys(real.cond_destroy, cond); });
  record(EventType::cond_destroy, now(), address(cond), 0, waiting, result, 0,
         __builtin_return_address(0));
  return result;
}

int pthread_barrier_init(pthread_barrier_t* barrier, const pthread_barrierattr_t* attributes,
                         unsigned count) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.barrier_init, barrier, attributes, count);
  const int result = guard.real_call(
      [&] { return call_or_enosys(real.barrier_init, barrier, attributes, count); });
  if (result == 0) sched::barrier_init(barrier, count);
  record(EventType::barrier_init, now(), address(barrier), 0, count, result,
         result == 0 && shared(barrier) ? sync_trace::kShared : 0, __builtin_return_address(0));
  return result;
}

int pthread_barrier_wait(pthread_barrier_t* barrier) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.barrier_wait, barrier);
  void* caller = __builtin_return_address(0);
  const uint64_t begin = now();
  const uint16_t flags = shared(barrier) ? sync_trace::kShared : 0;
  begin_blocking(EventType::barrier_wait, address(barrier), 0, begin, caller, flags);
  const int result = guard.real_call([&] {
    const int scheduled = sched::barrier_wait(barrier, caller);
    return scheduled != sched::kPassThrough ? scheduled
                                            : call_or_enosys(real.barrier_wait, barrier);
  });
  end_blocking();
  record(EventType::barrier_wait, begin, address(barrier), 0, 0, result, flags, caller);
  prepare_ahead();
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* arg) {
  return create_thread(thread, attributes, routine, arg, __builtin_return_address(0), false);
}

// A once control that is done returns at once and is not recorded. The C library runs the
// initialisation through the tracer's, which records its end before the C library marks the
// control done and wakes the calls that wait (a release comes before the waits it ends); a call
// that did not run it waited for the thread that did (the C library's state: bit 1 done, bit 0
// running).
int pthread_once(pthread_once_t* once, void (*init)()) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.once, once, init);
  if ((__atomic_load_n(once, __ATOMIC_ACQUIRE) & 2) != 0) {
    return guard.real_call([&] { return call_or_enosys(real.once, once, init); });
  }
  void* caller = __builtin_return_address(0);
  const uint64_t begin = now();
  begin_blocking(EventType::once, address(once), 0, begin, caller);
  const bool outer_ran = self.once_ran;
  self.once_ran = false;
  self.once_control = once;
  self.once_init = init;
  const int result =
      guard.real_call([&] { return call_or_enosys(real.once, once, run_once_init); });
  end_blocking();
  if (!self.once_ran) {
    record(EventType::once, begin, address(once), 0, 0, result, sync_trace::kContended, caller);
  }
  self.once_ran = outer_ran;
  prepare_ahead();
  return result;
}

int pthread_setname_np(pthread_t thread, const char* name) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.setname, thread, name);
  const int result = guard.real_call([&] { return call_or_enosys(real.setname, thread, name); });
  if (result == 0) {
    const uint32_t index = pthread_equal(thread, pthread_self()) ? static_cast<uint32_t>(self.index)
                                                                 : joined_index(thread);
    note_thread_name(index, name, __builtin_return_address(0));
  }
  return result;
}

// prctl's other options pass through untouched; the registers of the arguments a caller did not
// pass are passed on as the C library's own prctl passes them, unread by the kernel.
int prctl(int option, unsigned long a2, unsigned long a3, unsigned long a4, unsigned long a5) {
  resolve();
  if (real.prctl == nullptr) {  // a system call's error, not a pthread result
    errno = ENOSYS;
    return -1;
  }
  if (option != kSetName) return real.prctl(option, a2, a3, a4, a5);
  Guard guard;
  if (!guard.traced()) return real.prctl(option, a2, a3, a4, a5);
  const int result = guard.real_call([&] { return real.prctl(option, a2, a3, a4, a5); });
  if (result == 0) {
    note_thread_name(static_cast<uint32_t>(self.index), reinterpret_cast<const char*>(a2),
                     __builtin_return_address(0));
  }
  return result;
}

int pthread_join(pthread_t thread, void** result_out) {
  resolve();
  Guard guard;
  const auto join = [&] { return call_or_enosys(real.join, thread, result_out); };
  if (!guard.traced()) return join();
  return traced_join(guard, thread, false, __builtin_return_address(0), join);
}

int pthread_timedjoin_np(pthread_t thread, void** result_out, const timespec* deadline) {
  resolve();
  Guard guard;
  const auto join = [&] { return call_or_enosys(real.timedjoin, thread, result_out, deadline); };
  if (!guard.traced()) return join();
  return traced_join(guard, thread, true, __builtin_return_address(0), join);
}

int pthread_clockjoin_np(pthread_t thread, void** result_out, clockid_t clock,
                         const timespec* deadline) {
  resolve();
  Guard guard;
  const auto join = [&] {
    return call_or_enosys(real.clockjoin, thread, result_out, clock, deadline);
  };
  if (!guard.traced()) return join();
  return traced_join(guard, thread, true, __builtin_return_address(0), join);
}

// A join that never waits: recorded only when it joined.
int pthread_tryjoin_np(pthread_t thread, void** result_out) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.tryjoin, thread, result_out);
  const uint64_t begin = now();
  const uint32_t target = joined_index(thread);
  const int result =
      guard.real_call([&] { return call_or_enosys(real.tryjoin, thread, result_out); });
  if (result == 0) {
    forget_handle(thread, target);
    record(EventType::join, begin, static_cast<uint64_t>(thread), target, 0, 0, 0,
           __builtin_return_address(0));
  }
  return result;
}

// A detached thread is never joined: its handle is forgotten, so that it takes no place among
// the joinable ones and is not matched with a later thread given the same handle.
int pthread_detach(pthread_t thread) {
  return detach_thread(thread);
}

void pthread_exit(void* value) {
  exit_thread(value, __builtin_return_address(0));
}

int sched_yield() {
  resolve();
  Guard guard;
  const auto yield = [&] { return call_or_enosys(real.sched_yield); };
  if (!guard.traced()) return yield();
  if (sched::yield(__builtin_return_address(0)) != sched::kPassThrough) return 0;
  return guard.real_call(yield);
}

// Under the scheduler a sleep is a point that goes on once nothing else can run: time is the
// schedule's, and the call returns at once, its whole time slept.
int nanosleep(const timespec* duration, timespec* remaining) {
  resolve();
  Guard guard;
  const auto sleep = [&] {
    return real.nanosleep != nullptr ? real.nanosleep(duration, remaining) : (errno = ENOSYS, -1);
  };
  if (!guard.traced()) return sleep();
  if (sched::sleep(__builtin_return_address(0)) != sched::kPassThrough) return 0;
  return guard.real_call(sleep);
}

int clock_nanosleep(clockid_t clock, int flags, const timespec* time, timespec* remaining) {
  resolve();
  Guard guard;
  const auto sleep = [&] {
    return call_or_enosys(real.clock_nanosleep, clock, flags, time, remaining);
  };
  if (!guard.traced()) return sleep();
  if (sched::sleep(__builtin_return_address(0)) != sched::kPassThrough) return 0;
  return guard.real_call(sleep);
}

int usleep(useconds_t microseconds) {
  resolve();
  Guard guard;
  const auto sleep = [&] {
    return real.usleep != nullptr ? real.usleep(microseconds) : (errno = ENOSYS, -1);
  };
  if (!guard.traced()) return sleep();
  if (sched::sleep(__builtin_return_address(0)) != sched::kPassThrough) return 0;
  return guard.real_call(sleep);
}

unsigned sleep(unsigned seconds) {
  resolve();
  Guard guard;
  const auto sleep = [&] { return real.sleep != nullptr ? real.sleep(seconds) : seconds; };
  if (!guard.traced()) return sleep();
  if (sched::sleep(__builtin_return_address(0)) != sched::kPassThrough) return 0;
  return guard.real_call(sleep);
}

pid_t waitpid(pid_t pid, int* status, int options) {
  resolve();
  if (real.waitpid == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  Guard guard;
  if (!guard.traced()) return real.waitpid(pid, status, options);
  return traced_process_wait(guard, pid, options, __builtin_return_address(0),
                             [&] { return real.waitpid(pid, status, options); });
}

pid_t wait(int* status) {
  resolve();
  if (real.wait == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  Guard guard;
  if (!guard.traced()) return real.wait(status);
  return traced_process_wait(guard, -1, 0, __builtin_return_address(0),
                             [&] { return real.wait(status); });
}

pid_t wait4(pid_t pid, int* status, int options, struct rusage* usage) {
  resolve();
  if (real.wait4 == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  Guard guard;
  if (!guard.traced()) return real.wait4(pid, status, options, usage);
  return traced_process_wait(guard, pid, options, __builtin_return_address(0),
                             [&] { return real.wait4(pid, status, options, usage); });
}

// C11 threads: the C library makes them of its pthread calls, but inside itself, where no
// preload sees them; here they are made of the traced ones, their errors mapped as it maps
// them.
int thrd_create(thrd_t* thread, thrd_start_t routine, void* arg) {
  return thrd_result(create_thread(reinterpret_cast<pthread_t*>(thread), nullptr,
                                   reinterpret_cast<void* (*)(void*)>(generic(routine)), arg,
                                   __builtin_return_address(0), true));
}

int thrd_join(thrd_t thread, int* result_out) {
  resolve();
  void* result = nullptr;
  Guard guard;
  const auto join = [&] { return call_or_enosys(real.join, thread, &result); };
  const int error = guard.traced()
                        ? traced_join(guard, thread, false, __builtin_return_address(0), join)
                        : join();
  if (error == 0 && result_out != nullptr)
    *result_out = static_cast<int>(reinterpret_cast<uintptr_t>(result));
  return thrd_result(error);
}

int thrd_detach(thrd_t thread) {
  return thrd_result(detach_thread(thread));
}

void thrd_exit(int result) {
  exit_thread(reinterpret_cast<void*>(static_cast<uintptr_t>(result)), __builtin_return_address(0));
}

int mtx_lock(mtx_t* mutex) {
  return thrd_result(
      lock_mutex(reinterpret_cast<pthread_mutex_t*>(mutex), __builtin_return_address(0)));
}

int mtx_timedlock(mtx_t* __restrict mutex, const timespec* __restrict deadline) {
  return thrd_result(timedlock_mutex(reinterpret_cast<pthread_mutex_t*>(mutex), deadline,
                                     __builtin_return_address(0)));
}

int mtx_trylock(mtx_t* mutex) {
  return thrd_result(
      trylock_mutex(reinterpret_cast<pthread_mutex_t*>(mutex), __builtin_return_address(0)));
}

int mtx_unlock(mtx_t* mutex) {
  return thrd_result(
      unlock_mutex(reinterpret_cast<pthread_mutex_t*>(mutex), __builtin_return_address(0)));
}

int cnd_wait(cnd_t* cond, mtx_t* mutex) {
  return thrd_result(wait_cond(reinterpret_cast<pthread_cond_t*>(cond),
                               reinterpret_cast<pthread_mutex_t*>(mutex),
                               __builtin_return_address(0)));
}

int cnd_timedwait(cnd_t* __restrict cond, mtx_t* __restrict mutex,
                  const timespec* __restrict deadline) {
  return thrd_result(timedwait_cond(reinterpret_cast<pthread_cond_t*>(cond),
                                    reinterpret_cast<pthread_mutex_t*>(mutex), deadline,
                                    __builtin_return_address(0)));
}

int cnd_signal(cnd_t* cond) {
  return thrd_result(
      signal_cond(reinterpret_cast<pthread_cond_t*>(cond), __builtin_return_address(0)));
}

int cnd_broadcast(cnd_t* cond) {
  return thrd_result(
      broadcast_cond(reinterpret_cast<pthread_cond_t*>(cond), __builtin_return_address(0)));
}

}  // extern "C"
#pragma GCC visibility pop
