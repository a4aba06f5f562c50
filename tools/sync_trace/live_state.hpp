// What the processes' live state says (the ProcessBlocks of a trace directory, read while the
// program runs or after it was stopped), in one place for the --hang watch, --status and the
// hang report:
// - live: a thread of a running image that started and has not exited; threads without a slot
//   (created while kMaxThreads others lived) are live and, as far as anyone knows, running;
// - blocked: in a traced call without a deadline (mutex or read-write lock, condition or
//   semaphore wait, barrier wait, join of a thread it follows that has not ended), or in a wait
//   for a child process whose live threads are all blocked (a wait for any child: all of them
//   traced and blocked); anything else is running, a traced wait with a deadline too;
// - waits for: a mutex's holder or a read-write lock's writer (its image's owner table, else
//   the owner the C library named at the request, in any image; no one for a private mutex
//   whose owner is of another process: a fork copied it locked), a joined thread; a write lock
//   of a lock held for reading waits for every reader, when the caller knows them (ReadHolders:
//   the history's); a semaphore wait for no one thread;
// - deadlocked: on a cycle of such waits, every thread of it blocked: it can never end, whatever
//   the other threads do (a writer waits for all its readers, so one reader on the cycle is
//   enough).
#ifndef PTHREAD_KIT_SYNC_TRACE_LIVE_STATE_HPP
#define PTHREAD_KIT_SYNC_TRACE_LIVE_STATE_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "trace_format.hpp"

namespace sync_trace {

struct LiveImage {
  int pid = 0;
  int parent_pid = 0;
  bool running = false;                 // the process runs this image now
  uint32_t unslotted_live = 0;          // its live threads without a slot
  std::map<uint64_t, uint32_t> owners;  // mutex address -> owner tid
};

struct LiveThread {
  std::size_t image = 0;  // index into the images
  uint32_t index = 0;
  int tid = 0;
  ThreadState state = ThreadState::unused;
  EventType call{};    // while blocked
  uint16_t flags = 0;  // of the object waited on (kShared)
  uint64_t object = 0;
  uint64_t other = 0;
  uint64_t since = 0;
  uint64_t site = 0;
  // Running as far as the tracer knows, but inside a futex wait of the kernel's (a C11 or C++
  // library wait the tracer does not follow, a direct futex call): from /proc, when the trace
  // was read while the process ran.
  bool in_untraced_wait = false;
};

// Whether the kernel shows thread `tid` of process `pid` inside a futex wait now.
bool in_futex_wait(int pid, int tid);

// Fills a LiveThread from a slot of image `image`.
LiveThread live_thread(const ThreadSlot& slot, std::size_t image);
// Fills a LiveImage from a process block: its owners are the mutexes its table says are held.
LiveImage live_image(const ProcessBlock& block, bool running);

// The threads that hold each read-write lock for reading, by (image, lock), as thread indexes.
using ReadHolders = std::map<std::pair<std::size_t, uint64_t>, std::vector<std::size_t>>;

struct LiveAnalysis {
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<bool> live;              // per thread
  std::vector<bool> blocked;           // per thread
  std::vector<std::size_t> waits_for;  // per thread: the thread it waits for, or kNone
  // Per thread: a write lock's readers it waits for, all of them (waits_for is then kNone).
  std::vector<std::vector<std::size_t>> waits_for_readers;
  std::vector<bool> deadlocked;  // per thread
  // The cycles of waits, each from its lowest thread in the order of its waits; no thread is
  // on two (the first found keeps it).
  std::vector<std::vector<std::size_t>> cycles;
  std::size_t live_count = 0;  // with the threads without a slot
  std::size_t blocked_count = 0;
  std::size_t deadlocked_count = 0;
  uint64_t shortest_blocked_ns = 0;     // of the blocked, the shortest time blocked at `now`
  uint64_t shortest_deadlocked_ns = 0;  // likewise of the deadlocked
  bool all_blocked() const { return live_count > 0 && blocked_count == live_count; }
};

LiveAnalysis analyse_live(const std::vector<LiveImage>& images,
                          const std::vector<LiveThread>& threads, uint64_t now,
                          const ReadHolders* readers = nullptr);

// The holder of the mutex a blocked lock waits for (its image's owner table, else the owner
// named at the request), in any image; LiveAnalysis::kNone when unknown.
std::size_t holder_of(const std::vector<LiveImage>& images, const std::vector<LiveThread>& threads,
                      const LiveThread& lock);

// The thread with kernel id `tid`, of image `prefer` if it has one there, else of any image
// (the last); LiveAnalysis::kNone when none has.
std::size_t thread_with_tid(const std::vector<LiveThread>& threads, uint32_t tid,
                            std::size_t prefer);

}  // namespace sync_trace

#endif
