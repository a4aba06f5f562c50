// The trace as the preloaded tracer writes it and sync_trace reads it: plain records in files of
// a private trace directory, so that a program that ends by _exit, abort, a crash or SIGKILL
// still leaves every event it recorded (the files are shared mappings, written as events
// happen), and so that another process can read a live program's state while it runs.
//
// The directory (PTK_TRACE_DIR, made by sync_trace with mode 0700) holds:
//   control            one ControlBlock: the event cap, the events handed out under it, and the
//                      drops no process block could count
//   library_code       written by sync_trace before the program starts (may be absent): one
//                      LibraryCodeHeader, then its CodeRanges: the functions of the program that
//                      its author did not write (the C++ library's templates and inline
//                      functions compiled into it), so that the tracer places a call from one
//                      of them at the program's own frame that called it
//   p<PID>.<N>/        one per process image (N counts the images a pid has run: exec makes a
//                      new one), holding
//     process          one ProcessBlock: pid, parent, program, start, its live threads' state
//                      and its mutexes' owners
//     maps             /proc/self/maps as it was when the image started (for naming addresses)
//     segments         the first events of the image's threads, a Segment each (at most
//                      kMaxSegments, handed out in the order threads first record): a thread
//                      that records no more than a segment holds never makes a file of its own
//                      (a thread's file costs more than a short thread's whole life); the
//                      others go on in t<INDEX>
//     t<INDEX>         the events of the image's thread INDEX (its creation number, never
//                      reused) after its segment's, Event records in the order they
//                      were recorded, each thread writing only its own file; the first record
//                      whose time is 0 ends the file (space is reserved ahead of need). In a
//                      ring (ControlBlock::ring), the file wraps: the oldest record is the one
//                      after the newest, and a record whose time is 0 is one being rewritten
//
// Versioning: every block starts with the magic, the version and the sizes of the records it
// holds; a reader or a tracer that finds another version or other sizes does not use the
// directory. The layout is fixed by static_asserts below, as a shared-memory ABI must be.
//
// Every field is naturally aligned and of fixed size; the records carry no pointers into the
// writer's memory but the addresses they report. Counters that several threads or processes
// update are std::atomic of lock-free types, placed in shared mappings.
//
// Threads are named in records by their index in their image (creation order, 0 for main; a
// thread's index is never reused, its live-state slot is: see ProcessBlock) and,
// where another process may hold what they wait on, by their kernel thread id (tid): a mutex's
// owner is a tid, so that an owner in another process, or one that a fork copied into a child
// where it does not exist, is still named.
#ifndef PTHREAD_KIT_SYNC_TRACE_TRACE_FORMAT_HPP
#define PTHREAD_KIT_SYNC_TRACE_TRACE_FORMAT_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace sync_trace {

inline constexpr uint32_t kFormatMagic = 0x50544B54;  // "PTKT"
inline constexpr uint32_t kFormatVersion = 8;

// What an event records. A blocking call is one event, written when it returns, with both its
// begin and its end; a call that may release a waiter is written before it acts (its time taken
// before the real call), so that in the order of recording a release always comes before the
// wait it ends.
enum class EventType : uint16_t {
  thread_start = 1,  // object: the start routine; other: the creating thread's index; aux: its
                     // tid
  thread_exit,       // object: the thread's handle; result: a ThreadEnd; site: where
                     // pthread_exit was called or the cancelled wait was; flags: kTimes when
                     // other and aux hold how it spent its life
  thread_create,     // object: the new handle; other: the new thread's index; aux: routine;
                     // time: when pthread_create was called (the thread may start before it
                     // returns)
  join,              // object: the joined handle; other: its thread index (kUnknownIndex);
                     // result; flags: kTimed for pthread_timedjoin_np and pthread_clockjoin_np,
                     // kCancelled (result ECANCELED) when the joiner was cancelled in it
                     // (pthread_tryjoin_np is written only when it joined)
  mutex_lock,        // object: the mutex; other: its holder's tid at the request (0 none);
                     // result: 0, EOWNERDEAD (taken all the same) or the error;
                     // flags: kContended when another thread held it; kPaired when the record
                     // holds the unlock that followed, kSecondLock and kSecondUnlock when it
                     // holds a second pair too (see kPaired)
  mutex_trylock,     // object: the mutex; other: the holder's tid; result: 0 or the error
  mutex_timedlock,   // object: the mutex; other, result, flags as mutex_lock, and kTimed
  mutex_unlock,      // object: the mutex; other: its owner's tid (0 none); result: the
                     // call's, filled in once it returned
  cond_wait,         // object: the condition; other: the mutex; result: 0, ETIMEDOUT or
                     // ECANCELED; flags: kTimed, kInjected, kCancelled
  cond_signal,       // object: the condition; aux: the waiters not yet woken at that moment
  cond_broadcast,    // likewise
  barrier_init,      // object: the platform barrier; aux: its count
  barrier_wait,      // object: the platform barrier; result: the call's (SERIAL or 0)
  fork_child,        // in the child's first image: other: the parent's pid
  exec,              // never written: what the reader shows where an exec's image starts
  mutex_destroy,     // object: the mutex; other: its owner's tid (0 none); result
  cond_destroy,      // object: the condition; aux: its waiters not yet woken; result
  stack_root,        // site: a thread's frames in the program, outermost first; aux: this
                     // record's order among them (for naming std::thread)
  process_wait,      // never written: the live state's call while a thread waits for a
                     // child process (object: the pid asked for, as waitpid has it: -1 any
                     // child, 0 or less a group)
  fatal_signal,      // the thread took a signal that ends the process (a fault or an abort):
                     // other: the signal; object: the faulting address; result: its si_code;
                     // site: the faulting instruction's address plus one, then the return
                     // addresses above it, so that every frame reads as a return address
  thread_name,       // a thread was given a name (pthread_setname_np, prctl PR_SET_NAME):
                     // object: its index in the image (kUnknownIndex: a thread the tracer did
                     // not see); other, then aux: the name's bytes, at most 16, NUL-padded
  rwlock_rdlock,     // object: the read-write lock; other: its writer's tid at the request (0
                     // none); result; flags: kContended when it could not be taken at once,
                     // kTimed for a timed or clock lock
  rwlock_wrlock,     // likewise, for writing
  rwlock_tryrdlock,  // object, other as rwlock_rdlock; result: 0 or the error
  rwlock_trywrlock,  // likewise, for writing
  rwlock_unlock,     // object: the lock; other: its writer's tid (0: a reader's unlock);
                     // result: the call's, filled in once it returned
  sem_init,          // object: the semaphore; aux: its value; result
  sem_open,          // object: the semaphore sem_open returned (0 when it failed); other, then
                     // aux: the name's first 16 bytes, NUL-padded; result: 0 or the error
  sem_wait,          // object: the semaphore; other: its value at the request; result: 0 or the
                     // error; flags: kContended when the value was 0 (the call had to wait),
                     // kTimed for sem_timedwait and sem_clockwait, kCancelled (result
                     // ECANCELED) when the thread was cancelled in it
  sem_trywait,       // object, other as sem_wait; result: 0 or the error (EAGAIN)
  sem_post,          // object: the semaphore; other: its value before the post; result: the
                     // call's, filled in once it returned
  // CPython 3.11's own frames, for a program that is that interpreter: where in the Python
  // program a thread waits, as the C frames (all in the interpreter) cannot say.
  python_code,   // a code object, described once per thread: object: its address; other: its
                 // first line | kPythonLibrary when it is the interpreter's library's or an
                 // installed package's; aux: this record's part | the parts in all << 8; site:
                 // 32 bytes of "FILE\0QUALNAME" (the file's base name), NUL-padded
  futex_wait,    // a FUTEX_WAIT or FUTEX_WAIT_BITSET made through the C library's syscall() (as
                 // std::atomic::wait, std::latch, std::barrier and std::counting_semaphore
                 // wait): object: the futex word; other: the value it expected; result: 0 or
                 // the error (EAGAIN: the word was not that value, no wait); flags: kTimed
  futex_wake,    // a FUTEX_WAKE or FUTEX_WAKE_BITSET through syscall(): object: the word; aux:
                 // how many it may wake; result: the call's, filled in once it returned
  spin_lock,     // pthread_spin_lock: object: the spin lock; other: its holder's tid at the
                 // request (0 none); result; flags: kContended when it was held (the call spun)
  spin_trylock,  // object, other as spin_lock; result: 0 or EBUSY
  spin_unlock,   // object: the spin lock; other: its holder's tid; written before it acts
  once,          // pthread_once, when it was not done yet: object: the once control; result;
                 // flags: kContended when another thread was running the initialisation (the call
                 // waited for it); written when it returns (an initialisation's end releases the
                 // calls that waited for it)
  segment,       // a Segment's first record, written before the thread's first event in it:
                 // object: the thread's index
  python_site,   // where the thread's next call was made from in Python: object: the innermost
                 // code of the program's own (else the innermost code); other: its line; aux:
                 // the library code that code called (Queue.get), 0 none; site[0]: the thread's
                 // outermost code of the program's own, which names the thread
  kLast,
};

inline constexpr uint16_t kContended = 1;   // the lock was held by another thread at the request
inline constexpr uint16_t kTimed = 2;       // a wait with a deadline
inline constexpr uint16_t kInjected = 4;    // the chaos injector returned it without a signal
inline constexpr uint16_t kShared = 8;      // the object is process-shared (PTHREAD_PROCESS_SHARED)
inline constexpr uint16_t kCancelled = 16;  // the thread was cancelled inside the call
// A mutex_lock record that holds its unlock too (the thread's next event, on the same mutex),
// so that an uncontended pair takes one record: aux is the unlock's time (0, or less than the
// record's own, while it is being written: the lock alone), site[1] its call site, site[2] its
// owner's tid | the unlock's result << 32. The lock's own site is then site[0] alone.
inline constexpr uint16_t kPaired = 32;
// A paired record of a lock taken at once (begin is its time, other 0, result 0) that holds the
// thread's next lock too, when that was taken at once as well (kSecondLock), and that lock's
// unlock (kSecondUnlock), so that a run of uncontended pairs takes half a record each. The second
// lock is of the mutex in begin, its time aux + other's low 32 bits, its site site[0] + site[3]'s
// low 32 bits (signed); its unlock's time is the second lock's + other's high 32 bits, its site
// site[1] + site[3]'s high 32 bits (signed), its owner site[2]'s low 32 bits (the first unlock's),
// its result in result. Each mark is published after what it makes valid.
inline constexpr uint16_t kSecondLock = 128;
inline constexpr uint16_t kSecondUnlock = 256;
// A thread_exit whose other is the thread's time on a CPU and aux its time ready but waiting for
// one (ns, as the kernel's schedstat counted them), so that a reader can tell how long it was off
// the CPU; without it, the kernel's count could not be read.
inline constexpr uint16_t kTimes = 64;
// Less time off the CPU than this is not worth naming; so a thread's times are read (kTimes)
// only when it lived at least this long.
inline constexpr uint64_t kOffCpuLeastNs = 1000000;
inline constexpr uint64_t kPythonLibrary = uint64_t{1} << 32;  // python_code: not the program's
inline constexpr int kPythonCodeParts = 4;                     // python_code records at most

// How a thread ended (thread_exit's result): it returned from its start routine, called
// pthread_exit, was cancelled, or ended in a way the tracer did not see (a thread it did not
// start).
enum class ThreadEnd : int32_t { returned = 0, exited = 1, cancelled = 2, unknown = 3 };

inline constexpr uint64_t kUnknownIndex = UINT32_MAX;  // a join of a thread the tracer did not see

inline constexpr int kSiteFrames = 4;  // call-site addresses kept per event, innermost first

struct Event {
  uint64_t time;   // CLOCK_MONOTONIC ns when written: the order of recording; 0: never written
  uint64_t begin;  // when the call began (= time for what is written before it acts)
  uint64_t object;
  uint64_t other;
  uint64_t aux;
  uint64_t site[kSiteFrames];  // return addresses, 0 past the last
  EventType type;
  uint16_t flags;
  int32_t result;
};

struct ControlBlock {
  uint32_t magic;
  uint32_t version;
  uint32_t control_size;  // sizeof(ControlBlock)
  uint32_t process_size;  // sizeof(ProcessBlock)
  uint32_t event_size;    // sizeof(Event)
  uint32_t max_threads;   // kMaxThreads
  uint64_t cap;           // events kept at most, across every process; beyond, they are counted
                          // (when ring is 0)
  // 0: the first `cap` events are kept. Otherwise each thread's file is a ring of this many
  // slots (a multiple of kRingUnit) that keeps its latest events: once full, each new event
  // takes the place of the oldest, which counts as dropped, and `cap` bounds nothing.
  uint64_t ring;
  // Events handed out to threads under the cap: what a thread does not use it gives back when
  // it ends, so this is an upper bound of what is kept, never the count (the reader counts).
  std::atomic<uint64_t> reserved;
  std::atomic<uint64_t> dropped;  // drops that no process block could count
};

// What a thread is doing now: read by sync_trace --status and --hang while the program runs.
enum class ThreadState : uint32_t {
  unused = 0,
  running,  // anywhere but in a traced blocking call without a deadline
  blocked,  // in a mutex or read-write lock, a condition or semaphore wait without a deadline,
            // a barrier wait, a join or a wait for a child process
  exited,
  timed,  // in a traced wait with a deadline (a timed lock, condition or semaphore wait): it may
          // end by itself, so it counts as running; the call's fields say which
};

// One thread's live state, on a cache line of its own: each thread writes only its own slot.
struct alignas(64) ThreadSlot {
  std::atomic<uint32_t> state;  // ThreadState
  uint32_t index;               // the thread in it now: its creation number (0 is main)
  int32_t tid;                  // the kernel's thread id
  // The blocking call in progress, valid while state is blocked or timed.
  std::atomic<uint32_t> call;     // EventType of the call | the object's flags (kShared) << 16
  uint64_t routine;               // the start routine (0 for main)
  std::atomic<uint64_t> object;   // what it waits on (a process wait: the pid asked for)
  std::atomic<uint64_t> other;    // a condition wait's mutex; a join's thread index; a lock's
                                  // holder tid at the request; a semaphore's value then
  std::atomic<uint64_t> since;    // when the call began
  std::atomic<uint64_t> site;     // its call site
  std::atomic<uint64_t> dropped;  // this thread's events that were not kept
};

inline constexpr uint64_t kNoCap = UINT64_MAX;   // a cap that bounds nothing: every event kept
inline constexpr uint64_t kRingUnit = 16384;     // a ring is a whole number of these slots
inline constexpr uint64_t kDefaultRing = 65536;  // slots per thread (5 MiB) under --keep last
// Live-state slots per image: a thread takes one when it is created and gives it back when it
// ends, so that only more than this many live at once go without (they are still traced).
inline constexpr uint32_t kMaxThreads = 1024;
inline constexpr uint32_t kMaxObjects = 4096;

// A thread's first events, in the image's segments file: record[0] is its `segment` header, then
// up to kSegmentEvents events in the order recorded; the first whose time is 0 ends them. A
// header whose time is 0 is a segment never used.
inline constexpr uint32_t kSegmentEvents = 15;
struct Segment {
  Event record[1 + kSegmentEvents];
};
inline constexpr uint32_t kMaxSegments = 32768;  // per image; later threads start in their file  //
                                                 // locks and conditions followed; more are not

// A mutex's or a read-write lock's owner and a condition's waiters, by address, on a cache line
// of its own: every lock and unlock writes its object's slot, and two busy objects must not
// share a line.
struct alignas(64) ObjectSlot {
  std::atomic<uint64_t> address;  // 0 for a free slot
  std::atomic<uint64_t> owner;    // a mutex: owner tid << 32 | times it holds it (recursion);
                                  // a read-write lock: its writer's tid << 32 | 1
  std::atomic<int32_t> waiters;   // a condition: threads inside a wait on it; a read-write
                                  // lock: the read locks held
  std::atomic<int32_t> unwoken;   // a condition's waiters no signal or broadcast has woken yet
  uint64_t reserved[5];
};

inline constexpr std::size_t kProgramPath = 4096;

struct ProcessBlock {
  uint32_t magic;
  uint32_t version;
  uint32_t process_size;  // sizeof(ProcessBlock)
  uint32_t thread_slot_size;
  int32_t pid;
  int32_t parent_pid;
  uint32_t image;  // N of p<PID>.<N>
  uint32_t object_slot_size;
  uint64_t start;                        // CLOCK_MONOTONIC ns when the image started
  std::atomic<uint32_t> threads;         // indexes handed out (threads created, and seen)
  std::atomic<uint32_t> unslotted_live;  // live threads that found every slot taken
  // Dropped events not in a slot's count: of threads without a slot, and of threads that gave
  // theirs back (the count moves here when the slot does).
  std::atomic<uint64_t> unslotted_dropped;
  // The thread that called exit (which runs no thread-exit handler) and how it spent its life
  // (as a thread_exit's kTimes): exit_index is its index + 1, 0 when none wrote them (UINT64_MAX
  // while they are written); written once, as the image ends.
  uint64_t exit_index;
  uint64_t exit_time;
  uint64_t exit_cpu;
  uint64_t exit_ready;
  std::atomic<uint64_t> segments_taken;  // Segments handed out (may pass kMaxSegments: none left)
  char program[kProgramPath];            // the executable's path, as /proc/self/exe names it
  ThreadSlot thread[kMaxThreads];  // by slot, not by index: ThreadSlot::index names the thread
  ObjectSlot objects[kMaxObjects];
};

struct LibraryCodeHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t count;  // CodeRanges that follow
  uint32_t reserved;
  char program[kProgramPath];  // the executable they are of, as /proc/self/exe names it
};

// Link-time addresses (an ELF's p_vaddr space), sorted, not overlapping.
struct CodeRange {
  uint64_t begin;
  uint64_t end;
};
inline constexpr uint32_t kMaxCodeRanges = 1u << 20;

// The shared ABI, fixed: a change to any of these is a new kFormatVersion.
static_assert(sizeof(Event) == 80 && alignof(Event) == 8);
static_assert(offsetof(Event, site) == 40 && offsetof(Event, type) == 72);
static_assert(sizeof(ControlBlock) == 56);
static_assert(sizeof(Segment) == 1280);
static_assert(sizeof(ThreadSlot) == 64);
static_assert(sizeof(ObjectSlot) == 64);
static_assert(offsetof(ProcessBlock, program) == 96);
static_assert(offsetof(ProcessBlock, thread) % 64 == 0);
static_assert(offsetof(ProcessBlock, objects) % 64 == 0);
static_assert(sizeof(ProcessBlock) == 4224 + 64 * kMaxThreads + 64 * kMaxObjects);
static_assert(sizeof(LibraryCodeHeader) == 16 + kProgramPath && sizeof(CodeRange) == 16);
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
              std::atomic<uint32_t>::is_always_lock_free);

// Whether a record is a lock that holds its unlock (kPaired), and maybe a second pair.
inline bool holds_pairs(const Event& e) {
  return e.type == EventType::mutex_lock && (e.flags & kPaired) != 0;
}
// How many events a written record holds: a lock with its unlock, and a second pair, count each.
inline int events_held(const Event& e) {
  if (!holds_pairs(e)) return 1;
  return 2 + ((e.flags & kSecondLock) != 0 ? 1 : 0) + ((e.flags & kSecondUnlock) != 0 ? 1 : 0);
}
// A paired record's unlock owner (both unlocks') and its first unlock's result.
inline uint64_t paired_owner(const Event& e) {
  return e.site[2] & UINT32_MAX;
}
inline int32_t paired_result(const Event& e) {
  return static_cast<int32_t>(static_cast<uint32_t>(e.site[2] >> 32));
}

// The second pair of a record that holds one (kSecondLock, kSecondUnlock).
inline uint64_t second_lock_time(const Event& e) {
  return e.aux + (e.other & UINT32_MAX);
}
inline uint64_t second_unlock_time(const Event& e) {
  return second_lock_time(e) + (e.other >> 32);
}
inline uint64_t site_at_offset(uint64_t site, uint64_t word) {
  return site + static_cast<uint64_t>(int64_t{static_cast<int32_t>(static_cast<uint32_t>(word))});
}
inline uint64_t second_lock_site(const Event& e) {
  return site_at_offset(e.site[0], e.site[3] & UINT32_MAX);
}
inline uint64_t second_unlock_site(const Event& e) {
  return site_at_offset(e.site[1], e.site[3] >> 32);
}

// Whether a block's header is this version's, with this version's sizes.
inline bool control_matches(const ControlBlock& c) {
  return c.magic == kFormatMagic && c.version == kFormatVersion &&
         c.control_size == sizeof(ControlBlock) && c.process_size == sizeof(ProcessBlock) &&
         c.event_size == sizeof(Event) && c.max_threads == kMaxThreads;
}
inline bool process_matches(const ProcessBlock& p) {
  return p.magic == kFormatMagic && p.version == kFormatVersion &&
         p.process_size == sizeof(ProcessBlock) && p.thread_slot_size == sizeof(ThreadSlot) &&
         p.object_slot_size == sizeof(ObjectSlot);
}

}  // namespace sync_trace

#endif
