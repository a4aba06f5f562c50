// What a trace says, read from a trace directory (trace_format.hpp, through trace_files.hpp)
// and put together: the processes and threads, every interval a thread spent blocked and how it
// ended, what released each waiter (the wake edges), and per object and per thread the counts
// the summary gives.
//
// How the pieces are put together, in the order the events were recorded (a release is
// recorded before it acts, a blocking call when it returns, so a release always comes before
// the wait it ends; each wake edge runs forward in time):
// - mutex: a lock that found the mutex held by another thread is a wait; the release is the
//   last unlock of that mutex by another thread since the lock was asked for.
// - condition: a wait ends timed out (ETIMEDOUT), cancelled (the thread was cancelled in it),
//   injected (the chaos injector said so), signalled or broadcast by the last signal or
//   broadcast of that condition since the wait began, or else spurious (no signal since; where
//   the image dropped events, unexplained instead: the signal may be one of them).
// - platform barrier: each group of `count` waits, by end, is one use, numbered in order of
//   arrival (begin); its last arrival releases the others.
// - join: the joined thread's exit releases the joiner.
// - read-write lock: as a mutex (a lock that found it held, for writing or, to write, for
//   reading, is a wait), released by the last unlock by another thread; its holders are its
//   writer or its readers.
// - semaphore: a wait that found the value 0 is a wait, released by the last post by another
//   thread since it was asked.
// - spin lock: as a mutex (its lock orders and misuse too); a lock that found it held spun, a
//   wait of its own kind.
// - once control: a pthread_once that found another thread running the initialisation waited,
//   released by that thread's pthread_once, which returns when the initialisation ends.
// - futex (through syscall()): a wait that slept (not EAGAIN) is a wait, released by the last
//   wake of its word by another thread since it began.
// Objects are matched per process image, except process-shared ones (the tracer flags them),
// which are matched across every image of the trace by address (a fork keeps a shared mapping's
// address), so that a signal in one process ends a wait in another.
// A call still in progress when the trace ends (the program was killed, or hangs) is a wait to
// the end of the trace, read from the thread's live state.
// History, per image in order: the mutexes each thread holds (a recursive mutex as often as it
// was taken), from which the lock orders (a mutex taken while another is held, with the locks
// held around every such taking: its gates) and the misuses (an unlock by another thread than
// the owner, destroying a held mutex or a condition with waiters no broadcast woke, a
// condition used with two mutexes, a condition wait holding another mutex that the condition's
// signaller takes) are found.
// Owners are tids: a mutex's owner may be a thread of another process, or of the parent a fork
// copied the mutex from.
// Memory: events are read as they are merged, a piece per thread at a time (trace_files.hpp),
// and folded: what is kept is what the trace shows (the waits, the releases that ended them and
// every signal, the instants, per-object counts and the history's findings), and the events on
// process-shared objects of every image until they are matched; an uncontended lock and unlock
// leave only counts.
#ifndef PTHREAD_KIT_SYNC_TRACE_TRACE_MODEL_HPP
#define PTHREAD_KIT_SYNC_TRACE_TRACE_MODEL_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "live_state.hpp"
#include "trace_format.hpp"

namespace sync_trace {

inline constexpr std::size_t kNoThread = static_cast<std::size_t>(-1);

struct Image {
  int pid = 0;
  int parent_pid = 0;
  uint32_t number = 0;  // N of p<PID>.<N>: 0, then one more per exec
  uint64_t start = 0;
  std::string program;
  std::string maps;      // its maps file, as the image started (for naming)
  std::string name;      // "PID program", given by the namer
  bool gone = false;     // the process no longer runs this image: it ended, or exec'd another
  uint64_t dropped = 0;  // its events that were not kept
  uint64_t untraced_threads = 0;  // its threads past the first kMaxImageThreads, not read
  // It only exec'd (a shell or an env shim on the way to the program: one thread that used no
  // synchronisation object, and a next image of the same process): the page and the summary
  // show the image it became instead.
  bool folded = false;
};

struct Thread {
  std::size_t image = 0;
  uint32_t index = 0;  // creation order in the image: 0 is main
  int tid = 0;
  uint64_t routine = 0;  // the start routine
  // Its frames in the program's code, outermost first, when it started elsewhere (std::thread).
  std::vector<uint64_t> root_frames;
  uint64_t first = 0;  // its first and last events
  uint64_t last = 0;
  bool exited = false;
  ThreadEnd end = ThreadEnd::unknown;  // how, when it exited
  uint64_t exit_site = 0;              // pthread_exit's caller, or the wait it was cancelled in
  uint64_t exit_time = 0;
  std::string name;  // "main", "Hare#2", "worker#3", "thread#4": given by the namer
  // The name the program gave it last (pthread_setname_np, prctl PR_SET_NAME), "" for none: the
  // namer then names it so.
  std::string given_name;
  // A Python program's thread: the outermost function of the program's own it runs (its
  // target), which names it as a start routine names a C thread; "" for none.
  std::string python_root;
  // How it spent its life, as the kernel counted it (a thread_exit's kTimes, or the block's
  // exit_ fields for the thread that called exit), when it said: its time on a
  // CPU, ready for one, and when that was counted.
  bool has_times = false;
  uint64_t created_at = 0;  // when its creator called pthread_create (0: not seen)
  uint64_t cpu_ns = 0;
  uint64_t ready_ns = 0;
  uint64_t times_at = 0;
};

// Where in a Python program a call was made (python_sites.hpp): the program's own code, its
// line, and the library function it called there ("Queue.get"), "" none.
struct PythonSite {
  std::string file;  // the base name
  int line = 0;
  std::string function;
  std::string call;
};
// A call site that is a Python site: kPythonSiteKey | its index in Trace::python_sites. Return
// addresses never reach so high.
inline constexpr uint64_t kPythonSiteKey = uint64_t{0xffff} << 48;
inline bool is_python_site(uint64_t site) {
  return (site & kPythonSiteKey) == kPythonSiteKey;
}

// The kinds of wait, in the order the summary's and the page's columns have them.
enum class WaitKind { mutex, condition, barrier, join, rwlock, semaphore, futex, spin, once };
inline constexpr int kWaitKinds = 9;

enum class WaitEnd {
  acquired,      // a mutex or a read-write lock after its holder's unlock, a semaphore after a
                 // post
  signalled,     // a condition, by a signal
  broadcast,     // a condition, by a broadcast
  timed_out,     // a timed wait or lock that reached its deadline
  interrupted,   // a semaphore or futex wait a signal handler ended (EINTR)
  woken,         // a futex wait, by a wake
  spurious,      // a condition wait that returned with no signal since it began
  unexplained,   // likewise, in an image that dropped events: a signal may be among them
  injected,      // a condition wait the chaos injector ended
  cancelled,     // a condition wait the thread was cancelled in (the mutex is taken back)
  released,      // a barrier, by its last arrival
  last_arrival,  // a barrier's last arrival, which released the others
  joined,        // a join, by the thread's exit
  unfinished,    // still in progress when the trace ended
};

// Something a thread did that may end another thread's wait.
struct Release {
  std::size_t thread = 0;
  EventType type = EventType::mutex_unlock;  // unlock (of a mutex or a read-write lock), signal,
                                             // broadcast, barrier wait (the last arrival),
                                             // thread exit, semaphore post
  uint64_t object = 0;
  uint64_t time = 0;
  uint64_t site = 0;
  uint32_t waiters = 0;        // a signal or broadcast: the waiters not yet woken it found
  uint32_t woke = 0;           // of them, how many it ended the wait of
  std::vector<uint64_t> held;  // a signal or broadcast: the mutexes its thread held then
};

struct Wait {
  std::size_t thread = 0;
  WaitKind kind = WaitKind::mutex;
  uint64_t object = 0;
  uint64_t mutex = 0;  // a condition wait's mutex
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t site[kSiteFrames] = {};
  bool timed = false;
  WaitEnd how = WaitEnd::acquired;
  std::optional<std::size_t> released_by;  // index in Trace::releases
  uint32_t holder = 0;   // a mutex: the tid that held it at the request (for a call in
                         // progress, when the trace was read), 0 unknown
  uint32_t joined = 0;   // a join: the joined thread's index, UINT32_MAX unknown
  uint32_t arrival = 0;  // a barrier: 1 for the first to arrive in its use, and so on
  bool serial = false;   // a barrier: the call returned PTHREAD_BARRIER_SERIAL_THREAD
  bool shared = false;   // on a process-shared object: matched across processes
  bool write = false;    // a read-write lock: for writing
};

// A moment worth showing that ends no wait: a thread's creation, start or exit, a fork, an exec
// (at the start of every image after a process's first, on its main thread), a fatal signal
// (aux: the signal; site: the faulting instruction, read as a return address).
struct Instant {
  std::size_t thread = 0;
  EventType type = EventType::thread_start;
  uint64_t time = 0;
  uint64_t object = 0;
  uint64_t aux = 0;
  uint64_t site = 0;
};

enum class ObjectKind {
  mutex,
  condition,
  barrier,
  thread,
  rwlock,
  semaphore,
  futex,
  spinlock,
  once
};

// A thread took `second` while it held `first` (mutexes, spin locks and read-write locks): the
// first time it did, per thread and pair.
struct LockOrder {
  std::size_t thread = 0;
  uint64_t first = 0;
  uint64_t second = 0;
  uint64_t first_site = 0;   // where it took `first`
  uint64_t second_site = 0;  // where it took `second`
  // The other locks the thread held every time it took `second` while holding `first`: an
  // inversion whose two orders share one can never deadlock.
  std::vector<uint64_t> gates;
  // Read-write locks taken for reading, every time: an inversion whose two orders both read the
  // same lock cannot deadlock on it (a reader never waits for a reader).
  bool first_read = false;
  bool second_read = false;
};

enum class MisuseKind {
  unlock_not_owner,  // object: the mutex; other: its owner's tid
  destroy_locked,    // object: the mutex; other: its owner's tid
  destroy_waited,    // object: the condition; other: its waiters no broadcast woke
  two_mutexes,       // object: the condition; other: the second mutex; aux: the first
  wait_holding,      // object: the condition; other: the other mutex held, which a signaller
                     // of the condition takes (a nested monitor)
  went_on_injected,  // object: the condition; other: its mutex: the waiter's next call after a
                     // wake-up the chaos injector made was not a wait on it again
};

struct Misuse {
  std::size_t thread = 0;
  MisuseKind kind = MisuseKind::unlock_not_owner;
  uint64_t object = 0;
  uint64_t other = 0;
  uint64_t aux = 0;
  uint64_t site = 0;
  uint64_t time = 0;
};

inline constexpr std::size_t kObjectSites = 32;

struct ObjectStats {
  std::size_t image = 0;
  uint64_t address = 0;
  ObjectKind kind = ObjectKind::mutex;
  uint64_t acquisitions = 0;  // locks and trylocks that took it; semaphore waits that took one
  uint64_t contended = 0;     // of those, the ones that had to wait
  uint64_t waits = 0;         // condition waits, barrier waits, joins
  uint64_t total_wait = 0;    // ns
  uint64_t longest_wait = 0;  // ns
  uint64_t signals = 0;       // signals and broadcasts; a semaphore's posts; a futex's wakes
  uint64_t signals_without_waiter = 0;
  uint64_t spurious = 0;
  uint64_t injected = 0;
  uint64_t unfinished = 0;  // waits still in progress when the trace ended (not in `waits`)
  uint64_t first_site = 0;  // where it was first used
  uint64_t first_time = 0;
  std::vector<uint64_t> sites;  // every call site that used it (at most kObjectSites)
  uint32_t barrier_count = 0;   // a platform barrier: the count it was initialised with
  // A semaphore: the value it was made with (sem_init, sem_open); and its last post (a futex:
  // its last wake).
  std::optional<uint64_t> initial_value;
  std::size_t last_post_thread = static_cast<std::size_t>(-1);
  uint64_t last_post_site = 0;
  uint64_t last_post_time = 0;
  std::string opened_as;  // a named semaphore: the name sem_open was given (its first 16 bytes)
  std::string name;       // given by the namer
};

struct ThreadStats {
  uint64_t blocked[kWaitKinds] = {};  // ns blocked, by WaitKind
  uint64_t lifetime = 0;              // ns from its first to its last event
  // Time off the CPU, not ready for it, outside every traced wait: asleep, in input or output,
  // or in a wait the tracer does not see; from its creation (its creator's call; main: its
  // image's start) to the kernel's count, less its CPU and ready time and its traced waits (0
  // when that is negative, and when the kernel did not say).
  uint64_t untraced_off_cpu = 0;
  uint64_t counted_life = 0;  // the life that is of: from its creation to the kernel's count
};

// Where the controlled scheduler set a thread that could go on aside for another (a schedule
// sync_trace kept): the thread that went on, when, and what happened in words.
struct Preemption {
  std::size_t thread = 0;
  uint64_t time = 0;
  std::string words;
};

struct Trace {
  std::vector<Image> images;
  std::vector<Thread> threads;
  std::vector<Wait> waits;        // by end time within each image
  std::vector<Release> releases;  // those that ended some wait, and every signal and broadcast
  std::vector<Instant> instants;
  std::vector<ObjectStats> objects;
  std::vector<LockOrder> lock_orders;  // by image, in the order first seen
  std::vector<Misuse> misuses;         // in the order seen
  // Each mutex's owner when the trace was read (a tid), from the live table.
  std::map<std::pair<std::size_t, uint64_t>, uint32_t> owners;
  // Where a thread last took a mutex or a read-write lock, by (thread, lock): what an owner
  // that ended held.
  std::map<std::pair<std::size_t, uint64_t>, uint64_t> take_sites;
  // Each read-write lock's read holds when the trace ends, by (image, lock): the threads that
  // hold it for reading, in the order they took it (a thread as often as it holds it).
  std::map<std::pair<std::size_t, uint64_t>, std::vector<std::size_t>> readers;
  std::vector<ThreadStats> thread_stats;  // by thread
  // The live state as it was read: one LiveImage per image, one LiveThread per thread (the
  // same indexes), for what is blocked now and who waits for whom.
  std::vector<LiveImage> live_images;
  std::vector<LiveThread> live_threads;
  uint64_t start = 0;  // the first image's start
  uint64_t end = 0;    // the last event
  uint64_t cap = 0;
  uint64_t ring = 0;        // each thread's latest this many were kept (0: the first `cap`)
  uint64_t events = 0;      // events read: what the trace holds
  uint64_t dropped = 0;     // events not kept: past the cap, or without space or a slot
  uint64_t program_ns = 0;  // how long the program ran, from its start to its end, when known
  // The hang report (hang_report.hpp) when the run hung, else the history's findings; set by
  // sync_trace after reading, shown in the JSON and the page. report_time: when it was made.
  std::vector<std::string> report;
  uint64_t report_time = 0;
  std::vector<Preemption> preemptions;   // of a schedule kept (--explore, --replay), in order
  std::vector<PythonSite> python_sites;  // by a Python site key's index
  bool hang = false;

  // The object of an image at an address (nullptr when it was never used).
  const ObjectStats* object(std::size_t image, uint64_t address) const;
  std::map<std::pair<std::size_t, uint64_t>, std::size_t> object_index;
  // Call sites by image and address, as the namer gives them ("hare_tortoise.cpp:66 (await)").
  std::map<std::pair<std::size_t, uint64_t>, std::string> site_names;
  std::string site(std::size_t thread, uint64_t address) const;
  // The thread with kernel id `tid`, of `image` if it has one there, else of any image (the
  // latest); kNoThread when none has.
  std::size_t thread_of_tid(uint32_t tid, std::size_t image) const;
};

// How a trace directory is read.
struct ReadOptions {
  uint64_t max_events = 0;  // events read at most, in all (0: the control block's cap, at most
                            // kMaxReadEvents)
  uid_t owner = static_cast<uid_t>(-1);  // whose files they must be (-1: this process's user)
  bool require_private = false;          // the directory must be the owner's, mode 0700 (--status)
  // An uncontended lock and its unlock are folded into counts as they are read (the same
  // trace as without, cheaper): false only to check that it is the same.
  bool fold_pairs = true;
  // The id this process knows a traced process by, from the one the tracer recorded, which is
  // its own pid namespace's (a box's); 0 when it is not running where this process can see it.
  // Unset: the same id. Set, no thread of the trace is looked at through /proc.
  std::function<int(int)> host_pid;
};
inline constexpr uint64_t kMaxReadEvents = 1000000000;

// Reads the trace directory and puts it together; nullopt with `error` when it holds no trace.
// `ended_at` (CLOCK_MONOTONIC ns, 0 unknown) is when the program was seen to end, or the moment
// a live program is read: a call still in progress is a wait until then.
std::optional<Trace> read_trace(const std::string& directory, std::string& error,
                                uint64_t ended_at = 0, const ReadOptions& options = {});

// The live state of a trace directory, read from the processes' blocks alone (no event is
// read): cheap enough to watch a run with.
struct LiveCount {
  LiveAnalysis analysis;
  std::vector<int> pids;  // the processes still running
  // What every live thread is doing (its call, object and since) and how many there are, and
  // the same of the deadlocked threads alone: unchanged from one look to the next only while
  // nothing moves.
  uint64_t fingerprint = 0;
  uint64_t deadlock_fingerprint = 0;
};
LiveCount count_live(const std::string& directory, uint64_t now, const ReadOptions& options = {});

const char* wait_kind_name(WaitKind kind);  // "mutex", "condition", "barrier", "join"
const char* wait_end_name(WaitEnd how);     // "acquired", "signalled", ...

}  // namespace sync_trace

#endif
