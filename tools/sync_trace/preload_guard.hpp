// What every interposed call of the preload does around the C library's function: the guard
// that decides whether the call is traced and keeps errno as the program sees it, and the
// cancellation handler of a blocking call that is a cancellation point.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_GUARD_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_GUARD_HPP

#include <errno.h>

#include <cstdint>

#include "preload_events.hpp"
#include "preload_live.hpp"
#include "preload_process.hpp"
#include "preload_thread.hpp"

namespace ptk_preload {

inline uint64_t address(const void* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

// The real function, or ENOSYS when the C library has none.
template <typename Fn, typename... Args>
inline int call_or_enosys(Fn fn, Args... args) {
  return fn == nullptr ? ENOSYS : fn(args...);
}

// Guards one interposed call: true when it is to be traced. It keeps errno as the program
// would see it: as it was on entry for the real call, and as the real call left it on return.
class Guard {
 public:
  Guard() : traced_(!self.inside), own_(self.inside) {
    if (!traced_) return;
    errno_ = self.errno_at;  // errno is this thread's for its whole life: looked up once
    if (errno_ == nullptr) errno_ = self.errno_at = __errno_location();
    saved_errno_ = *errno_;
    self.inside = true;
    if (!start_tracing()) {
      traced_ = false;
      self.inside = false;
      *errno_ = saved_errno_;
      return;
    }
    ensure_registered();  // before any owner is noted: an owner is the thread's tid
  }
  ~Guard() {
    if (!traced_) return;
    self.inside = false;
    *errno_ = saved_errno_;
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  bool traced() const { return traced_; }
  // A call the tracer makes itself: neither chaos nor the scheduler touches it.
  bool own() const { return own_; }

  // The real call, with the program's errno, outside the tracer (what it calls is traced).
  template <typename Call>
  auto real_call(Call call) {
    self.inside = false;
    *errno_ = saved_errno_;
    const auto result = call();
    saved_errno_ = *errno_;
    self.inside = true;
    return result;
  }

 private:
  bool traced_;
  bool own_;
  int* errno_ = nullptr;
  int saved_errno_ = 0;
};

// Runs when the thread is cancelled inside a blocking call that is a cancellation point (a
// join, a semaphore wait, a wait for a child): its call ends there, and so does the thread.
inline void on_blocking_cancelled(void* caller) {
  self.inside = true;
  self.how = sync_trace::ThreadEnd::cancelled;
  self.exit_site = caller;
  end_blocking();
  self.inside = false;
}

// A blocking call that is a cancellation point and a record when it returns (a join, a
// semaphore wait): the record it writes if the thread is cancelled inside it, so that the wait
// it made is a wait, ended by the cancellation (ECANCELED, kCancelled).
struct CancellableCall {
  sync_trace::EventType type;
  uint64_t begin;
  uint64_t object;
  uint64_t other;
  uint16_t flags;
  void* caller;
};

inline void on_call_cancelled(void* in_progress) {
  const CancellableCall& call = *static_cast<const CancellableCall*>(in_progress);
  self.inside = true;
  end_blocking();
  record(call.type, call.begin, call.object, call.other, 0, ECANCELED,
         static_cast<uint16_t>(call.flags | sync_trace::kCancelled), call.caller);
  self.inside = false;
  on_blocking_cancelled(call.caller);
}

}  // namespace ptk_preload

#endif
