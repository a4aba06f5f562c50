// One event written: its fields, its call site (the return address into the caller, or, when
// that lies in a library, the first frames in the program's own code), and its time written
// last, so that a reader never takes a half-written event for a whole one.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_EVENTS_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_EVENTS_HPP

#include <cstdint>

#include "preload_clock.hpp"
#include "preload_thread.hpp"
#include "trace_format.hpp"

namespace ptk_preload {

// Writes an event of the calling thread; the event (for a result known only later), or
// nullptr when it was dropped. The first event of a thread that started in a library
// (std::thread) is preceded by its stack_root records. A call that may block gets its end time
// now, unless `at_begin` (it returned at once: a lock taken at its first try).
sync_trace::Event* record(sync_trace::EventType type, uint64_t begin, uint64_t object,
                          uint64_t other, uint64_t aux, int32_t result, uint16_t flags,
                          void* caller, bool at_begin = false);

// A lock taken at once (at `time`, with `flags`, from `caller`) held in the thread's newest
// record when that holds a pair of a lock also taken at once and nothing more, and the
// differences of their times and sites fit the record (trace_format.hpp's kSecondLock): false
// when the lock needs a record of its own.
bool lock_into_pair(uint64_t time, uint64_t mutex, uint16_t flags, void* caller);

// An unlock held in the record of its lock, and which of the record's unlocks it is.
struct PairedUnlock {
  sync_trace::Event* record = nullptr;
  bool second = false;
};
// An unlock (at `time`, by a thread that `owner` says holds the mutex, from `caller`) held in
// the thread's newest record when that is its lock of the same mutex, taken and not yet paired,
// and both call sites are one frame each (or, for a record's second lock, when the first
// unlock's owner and the differences fit): the record (whose unlock result the caller may still
// set), or a null record when the unlock needs a record of its own.
PairedUnlock pair_with_lock(uint64_t time, uint64_t mutex, uint32_t owner, uint16_t flags,
                            void* caller);
// The unlock's result, once known, in the record pair_with_lock returned.
void set_paired_result(const PairedUnlock& paired, int32_t result);

// The time for an event about to be recorded, or 0 when it will be dropped (the cap is used up,
// or recording stopped): an event that is only counted costs no clock read.
inline bool keeps_events() {
  const RecorderState& r = self.recorder;
  return r.budget > 0 || (!r.off && !r.cap_reached);
}
inline uint64_t event_clock() {
  return keeps_events() ? now() : 0;
}
// The same for an event written before a call that may release another thread
// (now_before_release).
inline uint64_t event_clock_before_release() {
  return keeps_events() ? now_before_release() : 0;
}

// Writes a moment of the calling thread whose site words carry other data than call sites
// (python_code's text, python_site's root); nullptr when it was dropped.
sync_trace::Event* record_words(sync_trace::EventType type, uint64_t object, uint64_t other,
                                uint64_t aux, const uint64_t (&words)[sync_trace::kSiteFrames]);

}  // namespace ptk_preload

#endif
