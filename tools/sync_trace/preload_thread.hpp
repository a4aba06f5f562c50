// The tracer's state of one thread: plain data in initial-exec TLS (constant-initialised, so
// that a preloaded library touches it without an allocation), read and written by that thread
// only, except in the fork child, which inherits the forking thread's copy and resets it.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_THREAD_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_THREAD_HPP

#include <pthread.h>

#include <cstdint>

#include "trace_format.hpp"

namespace ptk_preload {

inline constexpr int kUnregistered = -1;  // index: the tracer has not seen this thread yet
inline constexpr int kNoIndex = -2;       // index: creation numbers ran out; events dropped
inline constexpr int kNoSlot = -1;        // slot: every live slot was taken (counted live)

// Where the thread's events go: a window of its file mapped shared, and slots of it reserved
// under the event cap and backed by file space allocated ahead of need.
struct RecorderState {
  sync_trace::Event* window = nullptr;
  uint64_t window_base = 0;    // the file slot of window[0]
  uint32_t used = 0;           // slots of the window written
  uint32_t budget = 0;         // slots after them reserved under the cap and backed by space
  uint32_t next_grant = 0;     // how many to reserve next time
  uint64_t file_bytes = 0;     // the file's size, all of it allocated
  uint64_t file_device = 0;    // the file, once opened: a descriptor that names anything else is
  uint64_t file_inode = 0;     // not the tracer's, and recording stops
  bool off = false;            // recording stopped for good (no space, a limit, the file taken)
  bool cap_reached = false;    // the cap is used up: later events are only counted
  bool wrapped = false;        // a ring that is full: each event takes the oldest one's place
  bool in_segment = false;     // the window is the thread's segment (kSegmentEvents slots)
  bool segment_tried = false;  // it took its segment, or found none
  uint64_t segment = 0;        // which, while in_segment
};

// A condition wait in progress, for its cancellation handler; `injected` when the chaos injector
// or the scheduler cut it short without a signal.
struct CondWaitInProgress {
  pthread_cond_t* cond = nullptr;
  pthread_mutex_t* mutex = nullptr;
  uint64_t begin = 0;
  void* caller = nullptr;
  bool timed = false;
  bool injected = false;
};

struct ThreadLocal {
  int index = kUnregistered;  // creation number in the image (0 is main): names its file
  int slot = kNoSlot;         // its live-state slot in the image's ProcessBlock while it lives
  int tid = 0;
  uint64_t routine = 0;         // its start routine (0: main, or a thread the tracer did not start)
  uint64_t registered_at = 0;   // when the tracer took it in (main: when its image started)
  bool inside = false;          // in the tracer's own code: calls pass straight through
  bool named = false;           // the thread's root stack has been recorded
  bool ended = false;           // its end is recorded and its slot says exited
  bool teardown_armed = false;  // the thread-exit handler will run for it
  bool unslotted = false;       // live without a slot: counted in the image's unslotted_live
  sync_trace::ThreadEnd how = sync_trace::ThreadEnd::unknown;
  void* exit_site = nullptr;  // pthread_exit's caller, or the wait it was cancelled in
  int* errno_at = nullptr;    // the thread's errno, looked up once: it stays put for its life
  RecorderState recorder;
  CondWaitInProgress wait;
  // The pthread_once call in progress on this thread: its control and initialisation, for the
  // tracer's own initialisation that runs it; once_ran when it did.
  pthread_once_t* once_control = nullptr;
  void (*once_init)() = nullptr;
  bool once_ran = false;
  uint64_t chaos_stream = 0;  // the chaos injector's draws (preload_chaos.hpp); 0 before the first
  // The last call sites asked about, and whether each is the program's own code: most calls come
  // from a few sites, and the answer is a search of the library's code ranges.
  static constexpr int kSiteCache = 8;
  uintptr_t cached_site[kSiteCache] = {};
  bool cached_own[kSiteCache] = {};
  // The Python code objects this thread has described in its file (preload_python.hpp), the
  // last kPythonCodes of them, and whether each is the library's.
  static constexpr int kPythonCodes = 32;
  uint64_t python_code[kPythonCodes] = {};
  bool python_library[kPythonCodes] = {};
  uint32_t python_next = 0;
};

extern constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadLocal self;

}  // namespace ptk_preload

#endif
