// libptk_trace.so: the tracer sync_trace loads into a program with LD_PRELOAD. It interposes the
// POSIX-thread calls a program synchronises with, writes one Event per call into its thread's
// file of the trace directory (trace_format.hpp), and keeps each thread's blocking call in
// progress and each mutex's owner in the process's shared block, for sync_trace to read while
// the program runs.
//
// Rules it keeps, because it runs inside any program:
// - Lazy initialisation from every entry point (other libraries lock mutexes before any
//   constructor of ours runs), and a per-thread guard: a call the tracer makes itself, or one
//   that comes while the tracer is starting, goes straight to the real function.
// - No allocation on the event path and no C++ library: records, the per-thread start records
//   and the call-site stacks live in fixed memory or in the trace files' mappings.
// - The condition calls are exported at the version the program binds them to (GLIBC_2.3.2, by
//   a version script) and found with dlvsym, so the tracer stacks with the chaos injector in
//   either order; the injector tells the tracer through ptk_trace_injected_wake when a wake it
//   returns was injected.
// - A condition wait gives its mutex up and takes it back inside the C library; the tracer
//   models both in the mutex's owner.
// - fork: the child goes on as a process of its own in the same trace (pthread_atfork); exec:
//   the new image finds the trace directory in its environment and starts a new p<PID>.<N>.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "trace_format.hpp"

using sync_trace::ControlBlock;
using sync_trace::Event;
using sync_trace::EventType;
using sync_trace::ProcessBlock;
using sync_trace::ThreadSlot;
using sync_trace::ThreadState;

namespace {

// ---- The real functions ----

using MutexFn = int (*)(pthread_mutex_t*);
using TimedLockFn = int (*)(pthread_mutex_t*, const timespec*);
using ClockLockFn = int (*)(pthread_mutex_t*, clockid_t, const timespec*);
using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondTimedWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, const timespec*);
using CondClockWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const timespec*);
using CondFn = int (*)(pthread_cond_t*);
using MutexDestroyFn = int (*)(pthread_mutex_t*);
using CondDestroyFn = int (*)(pthread_cond_t*);
using BarrierInitFn = int (*)(pthread_barrier_t*, const pthread_barrierattr_t*, unsigned);
using BarrierWaitFn = int (*)(pthread_barrier_t*);
using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using JoinFn = int (*)(pthread_t, void**);
using ExitFn = void (*)(void*);

struct RealFunctions {
  MutexFn mutex_lock;
  MutexFn mutex_trylock;
  MutexFn mutex_unlock;
  TimedLockFn mutex_timedlock;
  ClockLockFn mutex_clocklock;
  CondWaitFn cond_wait;
  CondTimedWaitFn cond_timedwait;
  CondClockWaitFn cond_clockwait;
  CondFn cond_signal;
  CondFn cond_broadcast;
  MutexDestroyFn mutex_destroy;
  CondDestroyFn cond_destroy;
  BarrierInitFn barrier_init;
  BarrierWaitFn barrier_wait;
  CreateFn create;
  JoinFn join;
  ExitFn exit;
};
RealFunctions real;
std::atomic<bool> resolved{false};

template <typename Fn>
Fn next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// The condition calls at the version programs bind to; the unversioned lookup would find the
// C library's old GLIBC_2.2.5 compatibility ones.
template <typename Fn>
Fn next_cond(const char* name) {
  void* found = dlvsym(RTLD_NEXT, name, "GLIBC_2.3.2");
  return reinterpret_cast<Fn>(found != nullptr ? found : dlsym(RTLD_NEXT, name));
}

void resolve() {
  if (resolved.load(std::memory_order_acquire)) return;
  real.mutex_lock = next<MutexFn>("pthread_mutex_lock");
  real.mutex_trylock = next<MutexFn>("pthread_mutex_trylock");
  real.mutex_unlock = next<MutexFn>("pthread_mutex_unlock");
  real.mutex_timedlock = next<TimedLockFn>("pthread_mutex_timedlock");
  real.mutex_clocklock = next<ClockLockFn>("pthread_mutex_clocklock");
  real.cond_wait = next_cond<CondWaitFn>("pthread_cond_wait");
  real.cond_timedwait = next_cond<CondTimedWaitFn>("pthread_cond_timedwait");
  real.cond_clockwait = next<CondClockWaitFn>("pthread_cond_clockwait");
  real.cond_signal = next_cond<CondFn>("pthread_cond_signal");
  real.cond_broadcast = next_cond<CondFn>("pthread_cond_broadcast");
  real.mutex_destroy = next<MutexDestroyFn>("pthread_mutex_destroy");
  real.cond_destroy = next_cond<CondDestroyFn>("pthread_cond_destroy");
  real.barrier_init = next<BarrierInitFn>("pthread_barrier_init");
  real.barrier_wait = next<BarrierWaitFn>("pthread_barrier_wait");
  real.create = next<CreateFn>("pthread_create");
  real.join = next<JoinFn>("pthread_join");
  real.exit = next<ExitFn>("pthread_exit");
  resolved.store(true, std::memory_order_release);
}

// ---- Process state ----

enum InitState : int { kNotStarted, kStarting, kReady, kOff };
std::atomic<int> init_state{kNotStarted};
ControlBlock* control = nullptr;
ProcessBlock* process = nullptr;
char image_dir[512];

// The main executable's code: a call site there is "the program's own".
struct Range {
  uintptr_t begin;
  uintptr_t end;
};
Range program_code[8];
int program_code_count = 0;

// One per thread index: what the new thread runs, so that no allocation is needed to start it.
struct StartRecord {
  void* (*routine)(void*);
  void* arg;
  uint32_t index;
};
StartRecord start_records[sync_trace::kMaxThreads];

constexpr uint32_t kChunkEvents = 16384;  // events per mapped chunk of a thread's file
constexpr uint32_t kBudget = 256;         // events a thread reserves from the cap at a time

// ---- Thread state (initial-exec TLS: no allocation on first use in a preloaded library) ----

struct ThreadLocal {
  int index = -1;
  int fd = -1;
  Event* chunk = nullptr;
  uint32_t used = 0;
  uint64_t chunk_offset = 0;  // in events
  uint32_t budget = 0;
  bool inside = false;   // in the tracer's own code: calls pass straight through
  bool named = false;    // the thread's root stack has been recorded
  pthread_cond_t* waiting_on = nullptr;
  bool injected = false;
  // This thread's last traced unlock: with the injector loaded first, an injected wake-up gives
  // its mutex up through us, and that is when its wait began.
  pthread_mutex_t* unlocked = nullptr;
  uint64_t unlocked_at = 0;
};
constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadLocal self;

uint64_t now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

int kernel_tid() {
  return static_cast<int>(syscall(SYS_gettid));
}

bool in_program(uintptr_t address) {
  for (int i = 0; i < program_code_count; ++i) {
    if (address >= program_code[i].begin && address < program_code[i].end) return true;
  }
  return false;
}

int note_program_code(dl_phdr_info* info, size_t, void*) {
  // The first object is the main program.
  for (int i = 0; i < info->dlpi_phnum && program_code_count < 8; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
      const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
      program_code[program_code_count++] = {begin, begin + header.p_memsz};
    }
  }
  return 1;
}

// Writes all of `text` to `fd`.
void write_all(int fd, const char* text, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, text, size);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    text += n;
    size -= static_cast<size_t>(n);
  }
}

void copy_maps() {
  char path[600];
  snprintf(path, sizeof path, "%s/maps", image_dir);
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int in = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  char buffer[8192];
  for (ssize_t n; in >= 0 && out >= 0 && (n = read(in, buffer, sizeof buffer)) > 0;) {
    write_all(out, buffer, static_cast<size_t>(n));
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
}

void* map_file(const char* path, size_t size) {
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat info {};
  if (fstat(fd, &info) != 0 || (static_cast<size_t>(info.st_size) < size && ftruncate(fd, static_cast<off_t>(size)) != 0)) {
    close(fd);
    return nullptr;
  }
  void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  return memory == MAP_FAILED ? nullptr : memory;
}

// A new p<PID>.<N> for this image: exec keeps the pid, so N counts its images.
bool open_image(const char* trace_dir, int parent_pid) {
  const int pid = getpid();
  for (uint32_t image = 0; image < 1000; ++image) {
    snprintf(image_dir, sizeof image_dir, "%s/p%d.%u", trace_dir, pid, image);
    if (mkdir(image_dir, 0700) != 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    char path[600];
    snprintf(path, sizeof path, "%s/process", image_dir);
    process = static_cast<ProcessBlock*>(map_file(path, sizeof(ProcessBlock)));
    if (process == nullptr) return false;
    process->magic = sync_trace::kFormatMagic;
    process->version = sync_trace::kFormatVersion;
    process->pid = pid;
    process->parent_pid = parent_pid;
    process->image = image;
    process->start = now();
    const ssize_t length = readlink("/proc/self/exe", process->program, sizeof process->program - 1);
    process->program[length > 0 ? length : 0] = '\0';
    copy_maps();
    program_code_count = 0;
    dl_iterate_phdr(note_program_code, nullptr);
    return true;
  }
  return false;
}

void forget_thread_files() {
  self.index = -1;
  self.fd = -1;
  self.chunk = nullptr;
  self.used = 0;
  self.chunk_offset = 0;
  self.budget = 0;
}

// ---- Events ----

// Takes the next free thread slot.
uint32_t claim_index() {
  return process->threads.fetch_add(1, std::memory_order_relaxed);
}

void register_thread(uint32_t index, uint64_t routine) {
  if (index >= sync_trace::kMaxThreads) return;
  ThreadSlot& slot = process->thread[index];
  slot.index = index;
  slot.tid = kernel_tid();
  slot.routine = routine;
  slot.state.store(static_cast<uint32_t>(ThreadState::running), std::memory_order_release);
  self.index = static_cast<int>(index);
}

// Maps the thread's next chunk of events, growing its file.
bool next_chunk() {
  if (self.fd < 0) {
    char path[600];
    snprintf(path, sizeof path, "%s/t%d", image_dir, self.index);
    self.fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (self.fd < 0) return false;
  } else {
    munmap(self.chunk, kChunkEvents * sizeof(Event));
    self.chunk_offset += kChunkEvents;
  }
  const off_t end = static_cast<off_t>((self.chunk_offset + kChunkEvents) * sizeof(Event));
  if (ftruncate(self.fd, end) != 0) return false;
  // Populated at once: one fault-in per chunk instead of one per page on the event path.
  void* memory = mmap(nullptr, kChunkEvents * sizeof(Event), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_POPULATE, self.fd,
                      static_cast<off_t>(self.chunk_offset * sizeof(Event)));
  if (memory == MAP_FAILED) {
    self.chunk = nullptr;
    return false;
  }
  self.chunk = static_cast<Event*>(memory);
  self.used = 0;
  return true;
}

// Reserves room under the cap; false (and the event counted as dropped) past it.
bool reserve() {
  if (self.budget > 0) {
    --self.budget;
    return true;
  }
  uint64_t kept = control->kept.load(std::memory_order_relaxed);
  for (;;) {
    if (kept >= control->cap) {
      control->dropped.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    const uint64_t take = control->cap - kept < kBudget ? control->cap - kept : kBudget;
    if (control->kept.compare_exchange_weak(kept, kept + take, std::memory_order_relaxed)) {
      self.budget = static_cast<uint32_t>(take) - 1;
      return true;
    }
  }
}

bool ready() {
  return init_state.load(std::memory_order_acquire) == kReady;
}

void init();

// Gives a thread the tracer did not see start (it started before the tracer, or not through
// pthread_create) its index: the main thread is 0, any other takes the next one.
void ensure_registered() {
  if (self.index >= 0 || !ready()) return;
  const bool main_thread = kernel_tid() == getpid();
  register_thread(main_thread ? 0 : claim_index(), 0);
}

// The slot for this thread's next event, or nullptr when it cannot be recorded.
Event* next_event() {
  ensure_registered();
  if (self.index < 0 || self.index >= static_cast<int>(sync_trace::kMaxThreads)) return nullptr;
  if ((self.chunk == nullptr || self.used == kChunkEvents) && !next_chunk()) return nullptr;
  if (!reserve()) return nullptr;
  return &self.chunk[self.used++];
}

// The call site: the return address into the caller, or, when that lies outside the program's
// own code (in libstdc++ or the C library), the first frames that lie in it.
void call_site(uint64_t* site, void* caller) {
  for (int i = 0; i < sync_trace::kSiteFrames; ++i) site[i] = 0;
  site[0] = reinterpret_cast<uint64_t>(caller);
  if (in_program(reinterpret_cast<uintptr_t>(caller)) || program_code_count == 0) return;
  void* frames[32];
  const int depth = backtrace(frames, 32);
  int first = 0;
  while (first < depth && !in_program(reinterpret_cast<uintptr_t>(frames[first]))) ++first;
  if (first == depth) return;
  for (int i = 0; i < sync_trace::kSiteFrames && first + i < depth; ++i) {
    site[i] = reinterpret_cast<uint64_t>(frames[first + i]);
  }
}

// A thread that started in a library (std::thread starts in libstdc++) is named by the first
// function of the program it runs. The tracer cannot tell the program's own functions from the
// library templates compiled into it, so it records the thread's program frames, outermost
// first, in stack_root events of kSiteFrames each (aux: their order), once; the namer chooses.
void note_root_stack() {
  self.named = true;
  constexpr int kMaxDepth = 64;
  constexpr int kMaxRootEvents = 4;
  void* frames[kMaxDepth];
  const int depth = backtrace(frames, kMaxDepth);
  uint64_t outermost_first[sync_trace::kSiteFrames * kMaxRootEvents] = {};
  int kept = 0;
  for (int i = depth - 1; i >= 0 && kept < sync_trace::kSiteFrames * kMaxRootEvents; --i) {
    if (in_program(reinterpret_cast<uintptr_t>(frames[i]))) {
      outermost_first[kept++] = reinterpret_cast<uint64_t>(frames[i]);
    }
  }
  for (int first = 0, order = 0; first < kept; first += sync_trace::kSiteFrames, ++order) {
    Event* e = next_event();
    if (e == nullptr) return;
    *e = Event{};
    e->begin = now();
    e->aux = static_cast<uint64_t>(order);
    for (int i = 0; i < sync_trace::kSiteFrames && first + i < kept; ++i) {
      e->site[i] = outermost_first[first + i];
    }
    e->type = EventType::stack_root;
    std::atomic_ref<uint64_t>(e->time).store(e->begin, std::memory_order_release);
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
      return false;
    default:
      return true;
  }
}

// Fills and publishes an event: its time is written last, so a reader never sees a half event.
void publish(Event* e, EventType type, uint64_t begin, uint64_t object, uint64_t other,
             uint64_t aux, int32_t result, uint16_t flags, void* caller) {
  e->begin = begin;
  e->object = object;
  e->other = other;
  e->aux = aux;
  call_site(e->site, caller);
  e->type = type;
  e->flags = flags;
  e->result = result;
  std::atomic_ref<uint64_t>(e->time).store(is_instant(type) ? begin : now(),
                                            std::memory_order_release);
}

// Guards the tracer's own code: true when this call is to be traced.
class Inside {
 public:
  Inside() : traced_(!self.inside) {
    if (traced_ && !ready()) {
      init();
      traced_ = ready() && !self.inside;
    }
    if (traced_) {
      self.inside = true;
      ensure_registered();  // before any owner is noted: a mutex's owner is the thread's index
    }
  }
  ~Inside() {
    if (traced_) self.inside = false;
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
  bool traced() const { return traced_; }

 private:
  bool traced_;
};

void record(EventType type, uint64_t begin, uint64_t object, uint64_t other, uint64_t aux,
            int32_t result, uint16_t flags, void* caller) {
  // Named from the first call the thread's own code makes: at its start, none of it runs yet.
  if (!self.named && self.index > 0 && type != EventType::thread_start &&
      type != EventType::thread_exit) {
    const uint64_t routine = process->thread[self.index].routine;
    if (routine == 0 || !in_program(static_cast<uintptr_t>(routine))) note_root_stack();
    self.named = true;
  }
  Event* e = next_event();
  if (e != nullptr) publish(e, type, begin, object, other, aux, result, flags, caller);
}

// ---- The shared tables: owners, waiters, live state ----

sync_trace::ObjectSlot* object_slot(const void* address) {
  const auto key = reinterpret_cast<uint64_t>(address);
  uint64_t h = key * 0x9E3779B97F4A7C15u;
  for (uint32_t probe = 0; probe < sync_trace::kMaxObjects; ++probe) {
    sync_trace::ObjectSlot& slot = process->objects[(h >> 40) % sync_trace::kMaxObjects];
    uint64_t found = slot.address.load(std::memory_order_acquire);
    if (found == key) return &slot;
    if (found == 0 && slot.address.compare_exchange_strong(found, key)) return &slot;
    if (found == key) return &slot;
    ++h;
    h += static_cast<uint64_t>(1) << 40;
  }
  return nullptr;  // full: this object's owner is not tracked
}

uint32_t owner_of(const void* mutex) {
  const sync_trace::ObjectSlot* slot = object_slot(mutex);
  return slot == nullptr ? 0 : slot->owner.load(std::memory_order_relaxed);
}

void set_owner(const void* mutex, uint32_t owner) {
  if (sync_trace::ObjectSlot* slot = object_slot(mutex)) slot->owner.store(owner, std::memory_order_relaxed);
}

int32_t add_waiter(const void* cond, int32_t change) {
  sync_trace::ObjectSlot* slot = object_slot(cond);
  return slot == nullptr ? 0 : slot->waiters.fetch_add(change, std::memory_order_relaxed) + change;
}

int32_t waiters_of(const void* cond) {
  const sync_trace::ObjectSlot* slot = object_slot(cond);
  return slot == nullptr ? 0 : slot->waiters.load(std::memory_order_relaxed);
}

uint32_t my_owner_id() {
  return static_cast<uint32_t>(self.index + 1);
}

// The live state of a blocking call without a deadline.
void begin_blocking(EventType call, const void* object, uint64_t other, uint64_t since, void* caller) {
  if (self.index < 0 || self.index >= static_cast<int>(sync_trace::kMaxThreads)) return;
  ThreadSlot& slot = process->thread[self.index];
  slot.call.store(static_cast<uint64_t>(call), std::memory_order_relaxed);
  slot.object.store(reinterpret_cast<uint64_t>(object), std::memory_order_relaxed);
  slot.other.store(other, std::memory_order_relaxed);
  slot.since.store(since, std::memory_order_relaxed);
  slot.site.store(reinterpret_cast<uint64_t>(caller), std::memory_order_relaxed);
  slot.state.store(static_cast<uint32_t>(ThreadState::blocked), std::memory_order_release);
}

void end_blocking() {
  if (self.index < 0 || self.index >= static_cast<int>(sync_trace::kMaxThreads)) return;
  process->thread[self.index].state.store(static_cast<uint32_t>(ThreadState::running),
                                          std::memory_order_release);
}

// ---- Start-up and fork ----

void on_fork_child() {
  // The child's one thread goes on under its own process: its files are new, its index and
  // start routine stay what they were, so it keeps its name.
  const int index = self.index < 0 ? 0 : self.index;
  const uint64_t routine = process != nullptr && self.index >= 0 ? process->thread[self.index].routine : 0;
  const int parent = getppid();
  forget_thread_files();
  const char* trace_dir = getenv("PTK_TRACE_DIR");
  if (trace_dir == nullptr || !open_image(trace_dir, parent)) {
    init_state.store(kOff, std::memory_order_release);
    return;
  }
  process->threads.store(static_cast<uint32_t>(index) + 1, std::memory_order_relaxed);
  register_thread(static_cast<uint32_t>(index), routine);
  self.inside = true;
  record(EventType::fork_child, now(), 0, static_cast<uint64_t>(parent), 0, 0, 0,
         __builtin_return_address(0));
  self.inside = false;
}

void init() {
  resolve();
  int expected = kNotStarted;
  if (!init_state.compare_exchange_strong(expected, kStarting)) return;
  const bool was_inside = self.inside;
  self.inside = true;
  const char* trace_dir = getenv("PTK_TRACE_DIR");
  bool ok = trace_dir != nullptr;
  if (ok) {
    char path[600];
    snprintf(path, sizeof path, "%s/control", trace_dir);
    control = static_cast<ControlBlock*>(map_file(path, sizeof(ControlBlock)));
    ok = control != nullptr && control->magic == sync_trace::kFormatMagic &&
         open_image(trace_dir, getppid());
  }
  if (ok) {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside a traced call
    pthread_atfork(nullptr, nullptr, on_fork_child);
    process->threads.store(1, std::memory_order_relaxed);  // 0 is the main thread
  }
  self.inside = was_inside;
  init_state.store(ok ? kReady : kOff, std::memory_order_release);
}

__attribute__((constructor)) void start_early() {
  init();
}

void* start_thread(void* start_record) {
  const StartRecord* start = static_cast<const StartRecord*>(start_record);
  self.inside = true;
  register_thread(start->index, reinterpret_cast<uint64_t>(start->routine));
  record(EventType::thread_start, now(), reinterpret_cast<uint64_t>(start->routine), 0, 0, 0, 0,
         nullptr);
  self.inside = false;
  void* result = start->routine(start->arg);
  self.inside = true;
  record(EventType::thread_exit, now(), 0, 0, 0, 0, 0, nullptr);
  if (self.index >= 0 && self.index < static_cast<int>(sync_trace::kMaxThreads)) {
    process->thread[self.index].state.store(static_cast<uint32_t>(ThreadState::exited));
  }
  self.inside = false;
  return result;
}

// Handles of created threads, by index, for joins.
pthread_t handles[sync_trace::kMaxThreads];

uint32_t joined_index(pthread_t handle) {
  const uint32_t count = process->threads.load(std::memory_order_relaxed);
  for (uint32_t i = 1; i < count && i < sync_trace::kMaxThreads; ++i) {
    if (pthread_equal(handles[i], handle)) return i;
  }
  return UINT32_MAX;
}

// One condition wait of any kind; `wait` makes the real call.
template <typename Wait>
int traced_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool timed, void* caller,
                     Wait wait) {
  const uint64_t begin = now();
  set_owner(mutex, 0);  // the wait gives the mutex up...
  add_waiter(cond, 1);
  if (!timed) begin_blocking(EventType::cond_wait, cond, reinterpret_cast<uint64_t>(mutex), begin, caller);
  self.waiting_on = cond;
  self.injected = false;
  self.inside = false;
  const int result = wait();
  self.inside = true;
  self.waiting_on = nullptr;
  if (!timed) end_blocking();
  add_waiter(cond, -1);
  set_owner(mutex, my_owner_id());  // ...and takes it back before it returns
  uint16_t flags = timed ? sync_trace::kTimed : 0;
  if (self.injected) flags |= sync_trace::kInjected;
  record(EventType::cond_wait, begin, reinterpret_cast<uint64_t>(cond),
         reinterpret_cast<uint64_t>(mutex), 0, result, flags, caller);
  return result;
}

// A signal or a broadcast, recorded with the waiters it finds before the real call wakes any.
template <typename Real>
int traced_wake(EventType type, pthread_cond_t* cond, void* caller, Real call) {
  record(type, now(), reinterpret_cast<uint64_t>(cond), 0, static_cast<uint64_t>(waiters_of(cond)),
         0, 0, caller);
  self.inside = false;
  return call();
}

}  // namespace

// ---- The interposed calls ----

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.mutex_lock(mutex);
  void* caller = __builtin_return_address(0);
  const uint64_t begin = now();
  const uint32_t holder = owner_of(mutex);
  begin_blocking(EventType::mutex_lock, mutex, holder, begin, caller);
  self.inside = false;
  const int result = real.mutex_lock(mutex);
  self.inside = true;
  end_blocking();
  if (result == 0) set_owner(mutex, my_owner_id());
  record(EventType::mutex_lock, begin, reinterpret_cast<uint64_t>(mutex), holder, 0, result,
         holder != 0 && holder != my_owner_id() ? sync_trace::kContended : 0, caller);
  return result;
}

int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.mutex_trylock(mutex);
  const uint64_t begin = now();
  const int result = real.mutex_trylock(mutex);
  if (result == 0) set_owner(mutex, my_owner_id());
  record(EventType::mutex_trylock, begin, reinterpret_cast<uint64_t>(mutex), owner_of(mutex), 0,
         result, 0, __builtin_return_address(0));
  return result;
}

int pthread_mutex_timedlock(pthread_mutex_t* mutex, const timespec* deadline) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.mutex_timedlock(mutex, deadline);
  const uint64_t begin = now();
  const uint32_t holder = owner_of(mutex);
  self.inside = false;
  const int result = real.mutex_timedlock(mutex, deadline);
  self.inside = true;
  if (result == 0) set_owner(mutex, my_owner_id());
  record(EventType::mutex_timedlock, begin, reinterpret_cast<uint64_t>(mutex), holder, 0, result,
         static_cast<uint16_t>(sync_trace::kTimed | (holder != 0 ? sync_trace::kContended : 0)),
         __builtin_return_address(0));
  return result;
}

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const timespec* deadline) {
  resolve();
  Inside inside;
  if (!inside.traced() || real.mutex_clocklock == nullptr) {
    return real.mutex_clocklock(mutex, clock, deadline);
  }
  const uint64_t begin = now();
  const uint32_t holder = owner_of(mutex);
  self.inside = false;
  const int result = real.mutex_clocklock(mutex, clock, deadline);
  self.inside = true;
  if (result == 0) set_owner(mutex, my_owner_id());
  record(EventType::mutex_timedlock, begin, reinterpret_cast<uint64_t>(mutex), holder, 0, result,
         static_cast<uint16_t>(sync_trace::kTimed | (holder != 0 ? sync_trace::kContended : 0)),
         __builtin_return_address(0));
  return result;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.mutex_unlock(mutex);
  // Written before the unlock acts, so that it comes before the acquisition it allows.
  const uint64_t at = now();
  record(EventType::mutex_unlock, at, reinterpret_cast<uint64_t>(mutex), owner_of(mutex), 0, 0,
         0, __builtin_return_address(0));
  self.unlocked = mutex;
  self.unlocked_at = at;
  set_owner(mutex, 0);
  self.inside = false;
  return real.mutex_unlock(mutex);
}

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.cond_wait(cond, mutex);
  return traced_cond_wait(cond, mutex, false, __builtin_return_address(0),
                          [&] { return real.cond_wait(cond, mutex); });
}

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const timespec* deadline) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.cond_timedwait(cond, mutex, deadline);
  return traced_cond_wait(cond, mutex, true, __builtin_return_address(0),
                          [&] { return real.cond_timedwait(cond, mutex, deadline); });
}

int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                           const timespec* deadline) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.cond_clockwait(cond, mutex, clock, deadline);
  return traced_cond_wait(cond, mutex, true, __builtin_return_address(0),
                          [&] { return real.cond_clockwait(cond, mutex, clock, deadline); });
}

int pthread_cond_signal(pthread_cond_t* cond) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.cond_signal(cond);
  return traced_wake(EventType::cond_signal, cond, __builtin_return_address(0),
                     [&] { return real.cond_signal(cond); });
}

int pthread_cond_broadcast(pthread_cond_t* cond) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.cond_broadcast(cond);
  return traced_wake(EventType::cond_broadcast, cond, __builtin_return_address(0),
                     [&] { return real.cond_broadcast(cond); });
}

int pthread_mutex_destroy(pthread_mutex_t* mutex) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.mutex_destroy(mutex);
  const uint64_t owner = owner_of(mutex);
  const int result = real.mutex_destroy(mutex);
  record(EventType::mutex_destroy, now(), reinterpret_cast<uint64_t>(mutex), owner, 0, result, 0,
         __builtin_return_address(0));
  return result;
}

int pthread_cond_destroy(pthread_cond_t* cond) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.cond_destroy(cond);
  const int32_t waiting = waiters_of(cond);
  const uint64_t waiters = waiting > 0 ? static_cast<uint64_t>(waiting) : 0;
  const int result = real.cond_destroy(cond);
  record(EventType::cond_destroy, now(), reinterpret_cast<uint64_t>(cond), 0, waiters, result, 0,
         __builtin_return_address(0));
  return result;
}

int pthread_barrier_init(pthread_barrier_t* barrier, const pthread_barrierattr_t* attributes,
                         unsigned count) {
  resolve();
  Inside inside;
  const int result = real.barrier_init(barrier, attributes, count);
  if (inside.traced()) {
    record(EventType::barrier_init, now(), reinterpret_cast<uint64_t>(barrier), 0, count, result,
           0, __builtin_return_address(0));
  }
  return result;
}

int pthread_barrier_wait(pthread_barrier_t* barrier) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.barrier_wait(barrier);
  void* caller = __builtin_return_address(0);
  const uint64_t begin = now();
  begin_blocking(EventType::barrier_wait, barrier, 0, begin, caller);
  self.inside = false;
  const int result = real.barrier_wait(barrier);
  self.inside = true;
  end_blocking();
  record(EventType::barrier_wait, begin, reinterpret_cast<uint64_t>(barrier), 0, 0, result, 0,
         caller);
  return result;
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                   void* arg) {
  resolve();
  Inside inside;
  if (!inside.traced() || process == nullptr) return real.create(thread, attributes, routine, arg);
  ensure_registered();  // the creator's own index first: main is 0
  const uint32_t index = claim_index();
  if (index >= sync_trace::kMaxThreads) return real.create(thread, attributes, routine, arg);
  start_records[index] = StartRecord{routine, arg, index};
  self.inside = false;
  const int result = real.create(thread, attributes, start_thread, &start_records[index]);
  self.inside = true;
  if (result == 0) {
    handles[index] = *thread;
    record(EventType::thread_create, now(), static_cast<uint64_t>(*thread), index,
           reinterpret_cast<uint64_t>(routine), 0, 0, __builtin_return_address(0));
  }
  return result;
}

int pthread_join(pthread_t thread, void** result_out) {
  resolve();
  Inside inside;
  if (!inside.traced()) return real.join(thread, result_out);
  void* caller = __builtin_return_address(0);
  const uint64_t begin = now();
  const uint32_t target = joined_index(thread);
  begin_blocking(EventType::join, reinterpret_cast<void*>(thread), target, begin, caller);
  self.inside = false;
  const int result = real.join(thread, result_out);
  self.inside = true;
  end_blocking();
  record(EventType::join, begin, static_cast<uint64_t>(thread), target, 0, result, 0, caller);
  return result;
}

void pthread_exit(void* value) {
  resolve();
  {
    Inside inside;
    if (inside.traced()) {
      record(EventType::thread_exit, now(), 0, 0, 0, 0, 0, __builtin_return_address(0));
      if (self.index >= 0 && self.index < static_cast<int>(sync_trace::kMaxThreads)) {
        process->thread[self.index].state.store(static_cast<uint32_t>(ThreadState::exited));
      }
    }
  }
  real.exit(value);
  __builtin_unreachable();
}

// The chaos injector's hook: the wake it is returning now was injected.
void ptk_trace_injected_wake(pthread_cond_t* cond, pthread_mutex_t* mutex) {
  if (self.waiting_on == cond) {
    self.injected = true;
    return;
  }
  // The injector runs before the tracer: no traced wait saw this one; note it on its own.
  Inside inside;
  if (!inside.traced()) return;
  const uint64_t begin = self.unlocked == mutex ? self.unlocked_at : now();
  record(EventType::cond_wait, begin, reinterpret_cast<uint64_t>(cond),
         reinterpret_cast<uint64_t>(mutex), 0, 0, sync_trace::kInjected,
         __builtin_return_address(0));
}

}  // extern "C"
