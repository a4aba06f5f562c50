#include "preload_events.hpp"

#include <execinfo.h>

#include <atomic>

#include "preload_process.hpp"
#include "preload_recorder.hpp"
#include "preload_thread.hpp"

namespace ptk_preload {

using sync_trace::Event;
using sync_trace::EventType;
using sync_trace::kSiteFrames;

namespace {

// Whether a call site is the program's own, through the thread's small cache.
bool own_site(uintptr_t caller) {
  const int slot = static_cast<int>((caller >> 4) % ThreadLocal::kSiteCache);
  if (self.cached_site[slot] != caller) {
    self.cached_site[slot] = caller;
    self.cached_own[slot] = in_own_code(caller);
  }
  return self.cached_own[slot];
}

// Whether a site is one frame: the program's own code, or all that can be told of it (the
// program's code unknown). What a paired record holds of a site.
bool one_frame(uintptr_t site) {
  return own_site(site) || !program_code_known();
}

// The call site: the return address into the caller, or, when that lies outside the program's
// own code (in libstdc++ or the C library, or in the C++ library's code compiled into the
// program), the first frames that lie in it.
void call_site(uint64_t* site, void* caller) {
  for (int i = 0; i < kSiteFrames; ++i) site[i] = 0;
  site[0] = reinterpret_cast<uint64_t>(caller);
  if (one_frame(reinterpret_cast<uintptr_t>(caller))) return;
  // The program's own frame is most often a few frames out: a short walk first, the whole one
  // only when that finds none (a walk costs by the frames it takes).
  void* frames[32];
  int depth = backtrace(frames, 8);
  int first = 0;
  while (first < depth && !in_own_code(reinterpret_cast<uintptr_t>(frames[first]))) ++first;
  if (first == depth && depth == 8) {
    depth = backtrace(frames, 32);
    first = 0;
    while (first < depth && !in_own_code(reinterpret_cast<uintptr_t>(frames[first]))) ++first;
  }
  if (first == depth) return;
  for (int i = 0; i < kSiteFrames && first + i < depth; ++i) {
    site[i] = reinterpret_cast<uint64_t>(frames[first + i]);
  }
}

void publish_time(Event* e, uint64_t time) {
  std::atomic_ref<uint64_t>(e->time).store(time, std::memory_order_release);
}

// A thread that started in a library (std::thread starts in libstdc++) is named by the first
// function of the program it runs. The tracer cannot tell the program's own functions from the
// library templates compiled into it, so it records the thread's program frames, outermost
// first, in stack_root events of kSiteFrames each (aux: their order), once; the namer chooses.
void note_root_stack() {
  constexpr int kMaxDepth = 64;
  constexpr int kMaxRootEvents = 4;
  void* frames[kMaxDepth];
  const int depth = backtrace(frames, kMaxDepth);
  uint64_t outermost_first[kSiteFrames * kMaxRootEvents] = {};
  int kept = 0;
  for (int i = depth - 1; i >= 0 && kept < kSiteFrames * kMaxRootEvents; --i) {
    if (in_program(reinterpret_cast<uintptr_t>(frames[i]))) {
      outermost_first[kept++] = reinterpret_cast<uint64_t>(frames[i]);
    }
  }
  for (int first = 0, order = 0; first < kept; first += kSiteFrames, ++order) {
    Event* e = next_event();
    if (e == nullptr) return;
    *e = Event{};
    e->begin = now();
    e->aux = static_cast<uint64_t>(order);
    for (int i = 0; i < kSiteFrames && first + i < kept; ++i)
      e->site[i] = outermost_first[first + i];
    e->type = EventType::stack_root;
    publish_time(e, e->begin);
  }
}

// Whether an event is a moment rather than a call that may block: its time is its begin, and
// the clock is read once for it.
bool is_instant(EventType type) {
  switch (type) {
    case EventType::mutex_lock:
    case EventType::mutex_timedlock:
    case EventType::cond_wait:
    case EventType::barrier_wait:
    case EventType::join:
    case EventType::rwlock_rdlock:
    case EventType::rwlock_wrlock:
    case EventType::sem_wait:
    case EventType::futex_wait:
    case EventType::spin_lock:
    case EventType::once:
      return false;
    default:
      return true;
  }
}

}  // namespace

namespace {

// A difference that a second pair keeps in 32 bits: of times (never negative) and of sites.
bool fits_delta(uint64_t from, uint64_t to) {
  return to >= from && to - from <= UINT32_MAX;
}
bool fits_offset(uint64_t from, uint64_t to) {
  const auto offset = static_cast<int64_t>(to - from);
  return offset >= INT32_MIN && offset <= INT32_MAX;
}
uint64_t offset_word(uint64_t from, uint64_t to) {
  return static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(to - from)));
}

void publish_flags(Event* e, uint16_t more) {
  std::atomic_ref<uint16_t>(e->flags).store(static_cast<uint16_t>(e->flags | more),
                                            std::memory_order_release);
}

}  // namespace

bool lock_into_pair(uint64_t time, uint64_t mutex, uint16_t flags, void* caller) {
  Event* pair = newest_event();
  if (pair == nullptr || time == 0 || pair->type != EventType::mutex_lock ||
      (pair->flags & (sync_trace::kPaired | sync_trace::kSecondLock)) != sync_trace::kPaired ||
      (pair->flags & sync_trace::kShared) != (flags & sync_trace::kShared) ||
      (flags & sync_trace::kContended) != 0 || pair->begin != pair->time || pair->other != 0 ||
      pair->result != 0 || pair->site[3] != 0 || pair->aux < pair->time ||
      !fits_delta(pair->aux, time)) {
    return false;
  }
  const auto site = reinterpret_cast<uintptr_t>(caller);
  if (!fits_offset(pair->site[0], site) || !one_frame(site) || !take_without_slot()) return false;
  pair->begin = mutex;
  pair->other = time - pair->aux;
  pair->site[3] = offset_word(pair->site[0], site);
  publish_flags(pair, sync_trace::kSecondLock);
  return true;
}

PairedUnlock pair_with_lock(uint64_t time, uint64_t mutex, uint32_t owner, uint16_t flags,
                            void* caller) {
  Event* lock = newest_event();
  if (lock == nullptr || time == 0 || lock->type != EventType::mutex_lock ||
      (lock->flags & sync_trace::kShared) != (flags & sync_trace::kShared)) {
    return {};
  }
  const auto site = reinterpret_cast<uintptr_t>(caller);
  if ((lock->flags & (sync_trace::kSecondLock | sync_trace::kSecondUnlock)) ==
      sync_trace::kSecondLock) {
    // The second lock's unlock, by the owner that unlocked the first.
    const uint64_t locked = sync_trace::second_lock_time(*lock);
    if (lock->begin != mutex || owner != sync_trace::paired_owner(*lock) ||
        !fits_delta(locked, time) || !fits_offset(lock->site[1], site) || !one_frame(site) ||
        !take_without_slot()) {
      return {};
    }
    lock->other |= (time - locked) << 32;
    lock->site[3] |= offset_word(lock->site[1], site) << 32;
    publish_flags(lock, sync_trace::kSecondUnlock);
    return {lock, true};
  }
  if (lock->object != mutex || lock->result != 0 || (lock->flags & sync_trace::kPaired) != 0 ||
      lock->site[1] != 0 || lock->site[2] != 0 || lock->site[3] != 0 || lock->time > time) {
    return {};
  }
  if (!one_frame(site) || !take_without_slot()) return {};  // its site takes more frames
  lock->site[1] = site;
  lock->site[2] = owner;
  lock->aux = time;
  // Published last: a reader that sees the mark and not the time takes the lock alone.
  publish_flags(lock, sync_trace::kPaired);
  return {lock, false};
}

void set_paired_result(const PairedUnlock& paired, int32_t result) {
  Event* e = paired.record;
  if (paired.second) {
    e->result = result;
  } else {
    e->site[2] = (e->site[2] & UINT32_MAX) | uint64_t{static_cast<uint32_t>(result)} << 32;
  }
}

Event* record(EventType type, uint64_t begin, uint64_t object, uint64_t other, uint64_t aux,
              int32_t result, uint16_t flags, void* caller, bool at_begin) {
  // Named from the first call the thread's own code makes: at its start, none of it runs yet.
  if (!self.named && self.index > 0 && type != EventType::thread_start &&
      type != EventType::thread_exit) {
    const uint64_t routine = self.routine;
    if (routine == 0 || !in_program(static_cast<uintptr_t>(routine))) note_root_stack();
    self.named = true;
  }
  Event* e = next_event();
  if (e == nullptr) return nullptr;
  e->begin = begin;
  e->object = object;
  e->other = other;
  e->aux = aux;
  call_site(e->site, caller);
  e->type = type;
  e->flags = flags;
  e->result = result;
  publish_time(e, is_instant(type) || at_begin ? begin : now());
  return e;
}

Event* record_words(EventType type, uint64_t object, uint64_t other, uint64_t aux,
                    const uint64_t (&words)[kSiteFrames]) {
  Event* e = next_event();
  if (e == nullptr) return nullptr;
  *e = Event{};
  e->begin = now();
  e->object = object;
  e->other = other;
  e->aux = aux;
  for (int i = 0; i < kSiteFrames; ++i) e->site[i] = words[i];
  e->type = type;
  publish_time(e, e->begin);
  return e;
}

}  // namespace ptk_preload
