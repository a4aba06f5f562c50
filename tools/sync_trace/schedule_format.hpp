// The controlled scheduler's files, shared by the preload (which writes and reads them) and
// sync_trace: binary, versioned and size-checked like the trace's own files.
//
//   IMAGE/schedule   written by the scheduler of the image sync_trace started: a header, then
//                    one Decision per scheduling decision, in the order they were made
//   forced           written by sync_trace before the run: the decisions the scheduler is to
//                    make (a replay, or a search's prefix); after them it goes on by its strategy
//   trigger          written by sync_trace before a shrinking run: the deviations to make (below)
//
// A decision picks one option among those the scheduler had. The options are ordered so that a
// position names the same choice in every run of the same program with the same decisions so
// far: for a `run` decision the thread at the point first when it can go on (no preemption),
// then the others that can run by index; then spurious wake-ups of unwoken condition waiters,
// by index; and only when nothing can run, the timeouts of timed waits and sleeps, by index.
// For a `wake` decision (which waiter a signal wakes), the waiters in the order they began.
#ifndef PTHREAD_KIT_SYNC_TRACE_SCHEDULE_FORMAT_HPP
#define PTHREAD_KIT_SYNC_TRACE_SCHEDULE_FORMAT_HPP

#include <atomic>
#include <cstdint>

namespace sync_trace {

inline constexpr uint32_t kScheduleMagic = 0x53435450;  // "PTCS"
inline constexpr uint32_t kScheduleVersion = 2;
inline constexpr uint32_t kMaxDecisions = 1u << 22;  // kept; beyond, counted
inline constexpr uint32_t kMaxForced = 1u << 22;
inline constexpr uint64_t kScheduleHeaderBytes = 4096;  // the decisions start on the next page

enum class Strategy : uint32_t { random = 1, pct = 2, dfs = 3 };

// What a thread is about to do at a scheduling point.
enum class SchedOp : uint8_t {
  start = 1,   // a new thread's first step
  lock,        // mutex lock (any kind; a timed one can time out)
  trylock,     //
  unlock,      //
  cond_wait,   // the call: gives the mutex up
  relock,      // a woken condition waiter taking its mutex back
  cond_sleep,  // a condition waiter not yet woken
  signal,      //
  broadcast,   //
  barrier,     // barrier arrival
  barrier_sleep,
  join,     //
  create,   //
  yield,    // sched_yield
  sleep,    // a sleep call: goes on only when nothing else can
  destroy,  // mutex or condition destroy
};

enum class ChoiceKind : uint8_t {
  run = 1,   // which thread goes on
  spurious,  // a condition waiter woken without a signal
  timeout,   // a timed wait or a sleep ends by its deadline (only when nothing else can run)
  wake,      // which waiter a signal wakes
};

struct Decision {
  uint32_t step;              // 0, 1, ...
  uint16_t thread;            // the chosen thread (the one that goes on, or the waiter woken)
  uint16_t current;           // the thread that was at the point (kNoCurrent for none)
  uint8_t kind;               // ChoiceKind
  uint8_t op;                 // the chosen thread's SchedOp
  uint8_t preemption;         // 1 when the choice set a thread that could go on aside
  uint8_t forced;             // 1 when it was forced (replay or prefix)
  uint16_t options;           // how many there were
  uint16_t position;          // the chosen one's
  uint16_t run_options;       // of them, threads that could run
  uint16_t spurious_options;  // then spurious wake-ups
  uint8_t current_first;      // 1 when option 0 is `current` going on (a run decision)
  uint8_t current_op;         // the SchedOp `current` was at (0 for none)
  uint8_t reserved[2];
  uint64_t object;        // the op's object (mutex, condition, barrier, thread handle), or 0
  uint64_t site;          // the op's call site (a return address), or 0
  uint64_t time;          // CLOCK_MONOTONIC ns when it was made
  uint64_t current_site;  // where `current` was, as a site key (see Trigger)
  uint64_t site_key;      // `site` as a site key
};
static_assert(sizeof(Decision) == 64);

inline constexpr uint16_t kNoCurrent = 0xffff;

enum ScheduleFlags : uint32_t {
  kDeadlock = 1,  // no thread could go on while some were blocked in modelled calls
  kEscaped = 2,   // a thread held the turn past the bound without a scheduling point
  kDiverged = 4,  // a forced decision was not among the options
  kOverflow = 8,  // more decisions than kMaxDecisions: the rest were not kept
};

struct ScheduleHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t header_size;         // sizeof(ScheduleHeader)
  uint32_t decision_size;       // sizeof(Decision)
  std::atomic<uint32_t> count;  // decisions written (at most kMaxDecisions)
  std::atomic<uint32_t> flags;  // ScheduleFlags
  uint64_t total;               // decisions made, kept or not
  uint32_t diverged_step;       // the first forced decision that was not possible
  uint16_t diverged_thread;     // what it asked for
  uint8_t diverged_kind;
  uint8_t reserved0;
  uint32_t escaped_thread;  // the first thread that held the turn too long
  uint32_t reserved1;
  uint64_t escaped_site;  // where it was last seen at a point
  uint64_t escaped_ns;    // how long the others had waited
  uint64_t reserved2[4];
};
static_assert(sizeof(ScheduleHeader) == 96);

struct ForcedHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t count;        // Forced entries that follow
  uint32_t by_position;  // 1: follow positions (a search's prefix); 0: threads (a replay)
};

struct Forced {
  uint16_t thread;
  uint16_t position;
  uint8_t kind;  // ChoiceKind
  uint8_t op;    // SchedOp the chosen thread must be at (0: any)
  uint16_t reserved;
};
static_assert(sizeof(Forced) == 8);

// The deviations to make in a run that otherwise goes on without preempting (the file `trigger`
// of the trace directory, written by sync_trace when it shrinks a schedule): 1 to kMaxTriggers
// Triggers, made in their order. Trigger k is armed once trigger k-1 has been made (the first
// from the start); from then on it counts the times thread `current` makes the call
// `anchor_op` from `anchor_site` (its anchor, a call the thread makes whatever the schedule).
//
// A preemption (its anchor is its own call): the `occurrence`-th time thread `current` is at a
// point of call `op` from `site` (or the first time after that another thread can go on), it
// is set aside: `target` goes on if it can (else the next thread that can), and from then on
// `current` goes on only when no thread that was not set aside can (a delay, as PCT lowers a
// priority). A spurious trigger instead wakes `current` without a signal in its first wait at
// `site` once its anchor (the call before that wait began: taking the wait's mutex, say, which
// a waiter under `if` makes whether it then waits or not) has been made `occurrence` times,
// once another thread can go on, and lets it go on next. With `highest_first` in the first trigger,
// a thread that blocks hands the turn to the highest index that can go on, not the lowest (the
// other base order). A site key is a call site's offset in the main program where it lies there
// (the same in every run, whatever the address space's layout), else the address itself.
inline constexpr uint32_t kMaxTriggers = 4;

struct Trigger {
  uint32_t magic;  // kScheduleMagic
  uint32_t version;
  uint16_t current;
  uint16_t target;
  uint8_t op;
  uint8_t highest_first;  // read from the first trigger only
  uint8_t kind;           // ChoiceKind: run (a preemption) or spurious
  uint8_t anchor_op;      // SchedOp
  uint32_t occurrence;    // 1 for the first time
  uint64_t site;
  uint64_t anchor_site;
};
static_assert(sizeof(Trigger) == 40);

// The triggers of a trigger file's `size` bytes at `bytes` into `out` (room for kMaxTriggers);
// how many: 0 unless the bytes are 1 to kMaxTriggers whole records, each of this version.
inline uint32_t triggers_in(const Trigger* bytes, uint64_t size, Trigger* out) {
  if (size == 0 || size % sizeof(Trigger) != 0 || size > kMaxTriggers * sizeof(Trigger)) return 0;
  const auto count = static_cast<uint32_t>(size / sizeof(Trigger));
  for (uint32_t i = 0; i < count; ++i) {
    if (bytes[i].magic != kScheduleMagic || bytes[i].version != kScheduleVersion) return 0;
  }
  for (uint32_t i = 0; i < count; ++i) out[i] = bytes[i];
  return count;
}

}  // namespace sync_trace

#endif
