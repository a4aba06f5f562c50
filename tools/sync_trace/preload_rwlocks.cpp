// libptk_trace.so's read-write lock calls: each passed on to the C library with one Event
// (trace_format.hpp) and the live state kept: the lock's writer, its read holds, and a blocked
// lock's call. A lock is contended when, at the request, a writer other than the caller held it
// (for writing, also when readers held it). The chaos injector and the controlled scheduler
// leave these calls alone: they run as the C library runs them.
#include <errno.h>
#include <pthread.h>

#include "preload_events.hpp"
#include "preload_guard.hpp"
#include "preload_live.hpp"
#include "preload_process.hpp"
#include "preload_real.hpp"
#include "preload_recorder.hpp"

using ptk_preload::real;
using sync_trace::EventType;

namespace {

using namespace ptk_preload;

// What is known of the lock before the real call is made. Both traced paths take it first, because
// by the time the call returns the caller may itself be the writer and the wait is over.
struct Request {
  uint64_t begin;
  // May be null, and request() then counts no readers.
  sync_trace::ObjectSlot* slot;
  // The writer seen at the request, 0 when there was none; the event carries this one, not the
  // thread that ends up with the lock.
  uint32_t writer;
  uint16_t flags;
};

Request request(const pthread_rwlock_t* rwlock, bool write, bool timed) {
  Request r{now(), rwlock_slot(rwlock), 0, 0};
  r.writer = rwlock_writer(rwlock, r.slot);
  // For a read-write lock the slot's `waiters` holds the number of read holds. The load is relaxed
  // and nothing stops the count changing before the real call, so the flag is a snapshot.
  const bool readers = r.slot != nullptr && r.slot->waiters.load(std::memory_order_relaxed) > 0;
  // With no writer and two read holds, a read request is not contended and a write request is. The
  // caller's own read hold counts as well, since the count does not say whose holds they are.
  const bool contended = held_by_another(r.writer) || (write && readers);
  r.flags = static_cast<uint16_t>((contended ? sync_trace::kContended : 0) |
                                  (timed ? sync_trace::kTimed : 0) |
                                  (shared(rwlock) ? sync_trace::kShared : 0));
  return r;
}

void note_taken(const Request& r, bool write) {
  if (write) {
    note_acquired(r.slot);
  } else {
    note_read_acquired(r.slot);
  }
}

// A lock that may wait: the live state shows it blocked (or timed) while it does.
template <typename Lock>
int traced_rwlock(Guard& guard, EventType type, pthread_rwlock_t* rwlock, bool timed, void* caller,
                  Lock lock) {
  // Timed and clock variants arrive with the plain rdlock or wrlock type, so this test covers them
  // too.
  const bool write = type == EventType::rwlock_wrlock;
  const Request r = request(rwlock, write, timed);
  // Must come before the real call, which may not return for a long time; the live state would
  // otherwise show nothing during the wait.
  begin_blocking(type, address(rwlock), r.writer, r.begin, caller,
                 static_cast<uint16_t>(r.flags & sync_trace::kShared), timed);
  const int result = guard.real_call(lock);
  end_blocking();
  // A timeout or any other error leaves the holds as they were, as the caller did not get the
  // lock.
  if (result == 0) note_taken(r, write);
  // Recorded after the wait, so the event has the final result, while `r.begin` still dates it
  // from the request.
  record(type, r.begin, address(rwlock), r.writer, 0, result, r.flags, caller);
  return result;
}

// A try does not wait, so no blocked state is set around it.
template <typename Try>
int traced_try(Guard& guard, EventType type, pthread_rwlock_t* rwlock, void* caller, Try attempt) {
  const bool write = type == EventType::rwlock_trywrlock;
  const Request r = request(rwlock, write, false);
  const int result = guard.real_call(attempt);
  if (result == 0) note_taken(r, write);
  // Only the shared flag is kept: the contended flag worked out in request() is dropped, and a
  // failed try shows in `result` instead.
  record(type, r.begin, address(rwlock), r.writer, 0, result,
         static_cast<uint16_t>(r.flags & sync_trace::kShared), caller);
  return result;
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int pthread_rwlock_rdlock(pthread_rwlock_t* rwlock) {
  resolve();
  Guard guard;
  const auto lock = [&] { return call_or_enosys(real.rwlock_rdlock, rwlock); };
  if (!guard.traced()) return lock();
  // The return address is taken here, in the exported function, because inside the helper it could
  // point into this library rather than at the program's call.
  return traced_rwlock(guard, EventType::rwlock_rdlock, rwlock, false, __builtin_return_address(0),
                       lock);
}

int pthread_rwlock_wrlock(pthread_rwlock_t* rwlock) {
  resolve();
  Guard guard;
  const auto lock = [&] { return call_or_enosys(real.rwlock_wrlock, rwlock); };
  if (!guard.traced()) return lock();
  return traced_rwlock(guard, EventType::rwlock_wrlock, rwlock, false, __builtin_return_address(0),
                       lock);
}

int pthread_rwlock_timedrdlock(pthread_rwlock_t* rwlock, const timespec* deadline) {
  resolve();
  Guard guard;
  const auto lock = [&] { return call_or_enosys(real.rwlock_timedrdlock, rwlock, deadline); };
  if (!guard.traced()) return lock();
  return traced_rwlock(guard, EventType::rwlock_rdlock, rwlock, true, __builtin_return_address(0),
                       lock);
}

int pthread_rwlock_timedwrlock(pthread_rwlock_t* rwlock, const timespec* deadline) {
  resolve();
  Guard guard;
  const auto lock = [&] { return call_or_enosys(real.rwlock_timedwrlock, rwlock, deadline); };
  if (!guard.traced()) return lock();
  return traced_rwlock(guard, EventType::rwlock_wrlock, rwlock, true, __builtin_return_address(0),
                       lock);
}

int pthread_rwlock_clockrdlock(pthread_rwlock_t* rwlock, clockid_t clock,
                               const timespec* deadline) {
  resolve();
  Guard guard;
  const auto lock = [&] {
    return call_or_enosys(real.rwlock_clockrdlock, rwlock, clock, deadline);
  };
  if (!guard.traced()) return lock();
  // Neither the clock nor the deadline reaches the event; only the timed flag tells this call from
  // a plain rdlock.
  return traced_rwlock(guard, EventType::rwlock_rdlock, rwlock, true, __builtin_return_address(0),
                       lock);
}

int pthread_rwlock_clockwrlock(pthread_rwlock_t* rwlock, clockid_t clock,
                               const timespec* deadline) {
  resolve();
  Guard guard;
  const auto lock = [&] {
    return call_or_enosys(real.rwlock_clockwrlock, rwlock, clock, deadline);
  };
  if (!guard.traced()) return lock();
  return traced_rwlock(guard, EventType::rwlock_wrlock, rwlock, true, __builtin_return_address(0),
                       lock);
}

int pthread_rwlock_tryrdlock(pthread_rwlock_t* rwlock) {
  resolve();
  Guard guard;
  const auto attempt = [&] { return call_or_enosys(real.rwlock_tryrdlock, rwlock); };
  if (!guard.traced()) return attempt();
  return traced_try(guard, EventType::rwlock_tryrdlock, rwlock, __builtin_return_address(0),
                    attempt);
}

int pthread_rwlock_trywrlock(pthread_rwlock_t* rwlock) {
  resolve();
  Guard guard;
  const auto attempt = [&] { return call_or_enosys(real.rwlock_trywrlock, rwlock); };
  if (!guard.traced()) return attempt();
  return traced_try(guard, EventType::rwlock_trywrlock, rwlock, __builtin_return_address(0),
                    attempt);
}

int pthread_rwlock_unlock(pthread_rwlock_t* rwlock) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.rwlock_unlock, rwlock);
  // Written before the unlock acts, so that it comes before the acquisition it allows.
  sync_trace::ObjectSlot* slot = rwlock_slot(rwlock);
  const uint32_t writer = rwlock_writer(rwlock, slot);
  // False when a read hold is given up, since the writer is then 0; the event then names no
  // writer.
  const bool mine = writer != 0 && !held_by_another(writer);
  sync_trace::Event* e =
      record(EventType::rwlock_unlock, now(), address(rwlock), mine ? writer : 0, 0, 0,
             shared(rwlock) ? sync_trace::kShared : 0, __builtin_return_address(0));
  const int result = guard.real_call([&] { return call_or_enosys(real.rwlock_unlock, rwlock); });
  if (result == 0) {
    note_rwlock_released(slot);
  } else if (e != nullptr) {
    // The event was written with result 0 before the outcome was known, so a failure is filled in
    // afterwards. `e` can be null, and then there is nothing to correct.
    e->result = result;
  }
  prepare_ahead();
  return result;
}

}  // extern "C"
#pragma GCC visibility pop
