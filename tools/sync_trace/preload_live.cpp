/*
 * Records which threads hold or wait on pthread objects, and what a thread is blocked in. Objects
 * live in a fixed table in the process block, found by address and updated with atomics rather
 * than a lock. Mutex and rwlock callers fetch a slot first and pass it to the note functions; the
 * condition variable functions look up their own. Where a slot carries no owner mark, the C
 * library's own field is read instead. Blocking details go to the thread's own slot, between
 * begin_blocking and end_blocking.
 */
#include "preload_live.hpp"

#include <errno.h>
#include <string.h>

#include "preload_process.hpp"
#include "preload_thread.hpp"

namespace ptk_preload {

using sync_trace::kMaxObjects;
using sync_trace::ObjectSlot;

namespace {

// An owner word holds the thread id in its high half and the count of nested holds in this low
// half; 0 means no mark.
constexpr uint64_t kDepth = 0xffffffffu;
constexpr int kTidMask = 0x3fffffff;  // FUTEX_TID_MASK: above it, the C library's own marks

// Linear probing: a lookup ends at the first empty slot, so clearing an address would hide entries
// placed beyond it.
ObjectSlot* find_slot(const void* address, bool create) {
  if (process == nullptr || address == nullptr) return nullptr;
  const auto key = reinterpret_cast<uint64_t>(address);
  uint64_t h = key * 0x9E3779B97F4A7C15u;
  // The index comes from the bits above 40, so adding 1 << 40 moves on by one slot.
  for (uint32_t probe = 0; probe < kMaxObjects; ++probe, h += uint64_t{1} << 40) {
    ObjectSlot& slot = process->objects[(h >> 40) % kMaxObjects];
    uint64_t found = slot.address.load(std::memory_order_acquire);
    if (found == key) return &slot;
    if (found != 0) continue;
    if (!create) return nullptr;
    // If another thread fills the slot first, found now holds its address: the same object shares
    // the slot, a different one sends the probe onward.
    if (slot.address.compare_exchange_strong(found, key) || found == key) return &slot;
  }
  return nullptr;  // full: this object is not followed
}

uint64_t own_mark() {
  return static_cast<uint64_t>(static_cast<uint32_t>(self.tid)) << 32;
}

}  // namespace

ObjectSlot* mutex_slot(const pthread_mutex_t* mutex) {
  return find_slot(mutex, true);
}

uint32_t holder_tid(const pthread_mutex_t* mutex, const ObjectSlot* slot) {
  if (slot != nullptr) {
    const uint64_t owner = slot->owner.load(std::memory_order_relaxed);
    if (owner != 0) return static_cast<uint32_t>(owner >> 32);
  }
  const int tid = __atomic_load_n(&mutex->__data.__owner, __ATOMIC_RELAXED);
  // Zero, negative values and the library's special marks all come back as 0, no known holder.
  return tid > 0 && tid < kTidMask ? static_cast<uint32_t>(tid) : 0;
}

void note_acquired(ObjectSlot* slot) {
  if (slot == nullptr || self.tid == 0) return;
  const uint64_t mine = own_mark();
  const uint64_t owner = slot->owner.load(std::memory_order_relaxed);
  // For thread 7 the first hold stores 0x700000001 and a nested one 0x700000002. Another thread's
  // leftover mark is replaced at depth 1.
  slot->owner.store((owner & ~kDepth) == mine ? owner + 1 : mine | 1, std::memory_order_relaxed);
}

// Belongs before the real unlock: the load and store are separate steps, so later they could
// overwrite the next holder's mark.
void note_released(ObjectSlot* slot) {
  if (slot == nullptr || self.tid == 0) return;
  const uint64_t owner = slot->owner.load(std::memory_order_relaxed);
  if (owner == 0 || (owner & ~kDepth) != own_mark()) return;
  slot->owner.store((owner & kDepth) > 1 ? owner - 1 : 0, std::memory_order_relaxed);
}

ObjectSlot* rwlock_slot(const pthread_rwlock_t* rwlock) {
  return find_slot(rwlock, true);
}

uint32_t rwlock_writer(const pthread_rwlock_t* rwlock, const ObjectSlot* slot) {
  if (slot != nullptr) {
    const uint64_t owner = slot->owner.load(std::memory_order_relaxed);
    if (owner != 0) return static_cast<uint32_t>(owner >> 32);
  }
  const int tid = __atomic_load_n(&rwlock->__data.__cur_writer, __ATOMIC_RELAXED);
  return tid > 0 && tid < kTidMask ? static_cast<uint32_t>(tid) : 0;
}

void note_read_acquired(ObjectSlot* slot) {
  // In a rwlock's slot, waiters counts the read holds.
  if (slot != nullptr) slot->waiters.fetch_add(1, std::memory_order_relaxed);
}

void note_rwlock_released(ObjectSlot* slot) {
  if (slot == nullptr || self.tid == 0) return;
  uint64_t owner = slot->owner.load(std::memory_order_relaxed);
  if (owner != 0 && (owner & ~kDepth) == own_mark()) {
    // The exchange clears the word only if it is still our mark, so a new writer's mark survives.
    slot->owner.compare_exchange_strong(owner, 0, std::memory_order_relaxed);
    return;
  }
  int32_t readers = slot->waiters.load(std::memory_order_relaxed);
  // A failed exchange reloads readers, so the count is tested again and is not taken below zero
  // here.
  while (readers > 0 &&
         !slot->waiters.compare_exchange_weak(readers, readers - 1, std::memory_order_relaxed)) {
  }
}

void add_waiter(const pthread_cond_t* cond) {
  if (ObjectSlot* slot = find_slot(cond, true)) {
    slot->waiters.fetch_add(1, std::memory_order_relaxed);
    slot->unwoken.fetch_add(1, std::memory_order_relaxed);
  }
}

void remove_waiter(const pthread_cond_t* cond) {
  ObjectSlot* slot = find_slot(cond, false);
  if (slot == nullptr) return;
  const int32_t left = slot->waiters.fetch_sub(1, std::memory_order_relaxed) - 1;
  // A waiter that timed out or woke with no signal leaves unwoken: none can be more than the
  // waiters that are left.
  int32_t unwoken = slot->unwoken.load(std::memory_order_relaxed);
  // With three waiters and no signal, one timing out leaves 2, so unwoken drops from 3 to 2. Had a
  // signal already made it 2, it would stay.
  while (unwoken > (left > 0 ? left : 0) &&
         !slot->unwoken.compare_exchange_weak(unwoken, left > 0 ? left : 0,
                                              std::memory_order_relaxed)) {
  }
}

uint32_t unwoken_waiters(const pthread_cond_t* cond) {
  // Looks up without creating, so asking about an unused condition variable takes up no slot.
  const ObjectSlot* slot = find_slot(cond, false);
  const int32_t unwoken = slot == nullptr ? 0 : slot->unwoken.load(std::memory_order_relaxed);
  return unwoken > 0 ? static_cast<uint32_t>(unwoken) : 0;
}

void note_wake(const pthread_cond_t* cond, bool all) {
  ObjectSlot* slot = find_slot(cond, false);
  if (slot == nullptr) return;
  // A broadcast clears the whole count, while a signal takes off one and has no effect at zero.
  if (all) {
    slot->unwoken.store(0, std::memory_order_relaxed);
    return;
  }
  int32_t unwoken = slot->unwoken.load(std::memory_order_relaxed);
  while (unwoken > 0 &&
         !slot->unwoken.compare_exchange_weak(unwoken, unwoken - 1, std::memory_order_relaxed)) {
  }
}

bool shared(const pthread_cond_t* cond) {
  // Only the low bit is the process-shared flag; the bits above it hold the clock choice and
  // waiter references.
  return (__atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED) & 1) != 0;
}

bool shared(const pthread_barrier_t* barrier) {
  // The C library's barrier: in, current_round, count, shared, out.
  int flag = 0;
  memcpy(&flag, reinterpret_cast<const char*>(barrier) + 3 * sizeof(int), sizeof flag);
  return flag != 0;
}

bool shared(const pthread_rwlock_t* rwlock) {
  return __atomic_load_n(&rwlock->__data.__shared, __ATOMIC_RELAXED) != 0;
}

bool shared(const sem_t* sem) {
  // The C library's semaphore: a 64-bit value and waiter count, then its futex flag, which is
  // 0 (FUTEX_SHARED) for a process-shared or a named one.
  int futex_private = 0;
  memcpy(&futex_private, reinterpret_cast<const char*>(sem) + sizeof(uint64_t),
         sizeof futex_private);
  return futex_private == 0;
}

// Writes through process unchecked, so it must already point to the child's block.
void copy_owners(const sync_trace::ProcessBlock& parent, int parent_tid, int child_tid) {
  const uint64_t from = static_cast<uint64_t>(static_cast<uint32_t>(parent_tid)) << 32;
  const uint64_t to = static_cast<uint64_t>(static_cast<uint32_t>(child_tid)) << 32;
  for (uint32_t i = 0; i < kMaxObjects; ++i) {
    const uint64_t address = parent.objects[i].address.load(std::memory_order_relaxed);
    const uint64_t owner = parent.objects[i].owner.load(std::memory_order_relaxed);
    if (address == 0) continue;
    // Every address in its place, owned or not: the same hash and the same probe order.
    ObjectSlot& slot = process->objects[i];
    slot.address.store(address, std::memory_order_relaxed);
    // A hold by parent thread 100 at depth 2 becomes one by the child's thread at depth 2; other
    // threads' marks are copied unchanged.
    slot.owner.store((owner & ~kDepth) == from ? to | (owner & kDepth) : owner,
                     std::memory_order_relaxed);
  }
}

void begin_blocking(sync_trace::EventType call, uint64_t object, uint64_t other, uint64_t since,
                    void* caller, uint16_t flags, bool timed) {
  sync_trace::ThreadSlot* slot = own_slot();
  if (slot == nullptr || self.ended) return;
  // The call takes the low 16 bits and the flags the high 16: call 5 with flags 2 gives 0x20005.
  slot->call.store(static_cast<uint32_t>(call) | static_cast<uint32_t>(flags) << 16,
                   std::memory_order_relaxed);
  slot->object.store(object, std::memory_order_relaxed);
  slot->other.store(other, std::memory_order_relaxed);
  slot->since.store(since, std::memory_order_relaxed);
  slot->site.store(reinterpret_cast<uint64_t>(caller), std::memory_order_relaxed);
  // Stored last with release order, so a reader that acquires this state also sees the details
  // written above.
  slot->state.store(static_cast<uint32_t>(timed ? sync_trace::ThreadState::timed
                                                : sync_trace::ThreadState::blocked),
                    std::memory_order_release);
}

void end_blocking() {
  sync_trace::ThreadSlot* slot = own_slot();
  if (slot == nullptr || self.ended) return;
  // Only the state changes; the old call details remain, so they mean something only while the
  // state is blocked or timed.
  slot->state.store(static_cast<uint32_t>(sync_trace::ThreadState::running),
                    std::memory_order_release);
}

}  // namespace ptk_preload
