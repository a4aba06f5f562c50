// libptk_trace.so's spin lock calls: a lock first tries the lock, so that one that has to spin
// is known (contended) and its spinning is a wait; the holder is kept in the live table as a
// mutex's owner is. A spinning thread runs: the live state never shows it blocked. The result
// is the C library's: a try that fails is followed by the C library's own lock, which spins as
// it would have.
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

// A spin lock's entry in the owner table, as a mutex's (the table keys by address alone).
sync_trace::ObjectSlot* spin_slot(pthread_spinlock_t* lock) {
  return mutex_slot(reinterpret_cast<const pthread_mutex_t*>(const_cast<int*>(lock)));
}

uint64_t address_of(pthread_spinlock_t* lock) {
  return reinterpret_cast<uint64_t>(const_cast<int*>(lock));
}

// The holder as the table knows it (a spin lock records none of its own), 0 none.
uint32_t spin_holder(const sync_trace::ObjectSlot* slot) {
  const uint64_t owner = slot != nullptr ? slot->owner.load(std::memory_order_relaxed) : 0;
  return static_cast<uint32_t>(owner >> 32);
}

}  // namespace

#pragma GCC visibility push(default)
extern "C" {

int pthread_spin_lock(pthread_spinlock_t* lock) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.spin_lock, lock);
  const uint64_t begin = now();
  sync_trace::ObjectSlot* slot = spin_slot(lock);
  const uint32_t holder = spin_holder(slot);
  int result = guard.real_call([&] { return call_or_enosys(real.spin_trylock, lock); });
  const bool contended = result == EBUSY;
  if (contended) result = guard.real_call([&] { return call_or_enosys(real.spin_lock, lock); });
  if (result == 0) note_acquired(slot);
  record(EventType::spin_lock, begin, address_of(lock), holder, 0, result,
         contended ? sync_trace::kContended : 0, __builtin_return_address(0));
  return result;
}

int pthread_spin_trylock(pthread_spinlock_t* lock) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.spin_trylock, lock);
  const uint64_t begin = now();
  sync_trace::ObjectSlot* slot = spin_slot(lock);
  const uint32_t holder = spin_holder(slot);
  const int result = guard.real_call([&] { return call_or_enosys(real.spin_trylock, lock); });
  if (result == 0) note_acquired(slot);
  record(EventType::spin_trylock, begin, address_of(lock), holder, 0, result, 0,
         __builtin_return_address(0));
  return result;
}

int pthread_spin_unlock(pthread_spinlock_t* lock) {
  resolve();
  Guard guard;
  if (!guard.traced()) return call_or_enosys(real.spin_unlock, lock);
  sync_trace::ObjectSlot* slot = spin_slot(lock);
  record(EventType::spin_unlock, now(), address_of(lock), spin_holder(slot), 0, 0, 0,
         __builtin_return_address(0));
  note_released(slot);  // while it is still held: no other thread writes it then
  const int result = guard.real_call([&] { return call_or_enosys(real.spin_unlock, lock); });
  prepare_ahead();
  return result;
}

}  // extern "C"
#pragma GCC visibility pop
