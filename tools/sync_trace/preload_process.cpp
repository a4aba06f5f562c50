#include "preload_process.hpp"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "preload_crash.hpp"
#include "preload_events.hpp"
#include "preload_files.hpp"
#include "preload_live.hpp"
#include "preload_real.hpp"
#include "preload_recorder.hpp"
#include "preload_schedule.hpp"
#include "preload_settings.hpp"
#include "preload_sys.hpp"
#include "preload_thread.hpp"

namespace ptk_preload {

using sync_trace::ControlBlock;
using sync_trace::EventType;
using sync_trace::kMaxThreads;
using sync_trace::ProcessBlock;
using sync_trace::ThreadSlot;
using sync_trace::ThreadState;

constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadLocal self;

std::atomic<int> init_state{kNotStarted};
ControlBlock* control = nullptr;
ProcessBlock* process = nullptr;
const char* image_dir = nullptr;

namespace {

const char* trace_dir = nullptr;  // PTK_TRACE_DIR, absolute

struct Range {
  uintptr_t begin;
  uintptr_t end;
};
Range program_code[8];
int program_code_count = 0;
uintptr_t program_bias = 0;  // the main program's load address (0 for a fixed one)

// The program's functions that are the C++ library's (library_code), mapped read-only.
const sync_trace::CodeRange* library_ranges = nullptr;
uint32_t library_range_count = 0;

pthread_key_t teardown_key;
bool have_teardown_key = false;

// The live-state slots in use, a bit each (slot 0 is main's from the start).
constexpr uint32_t kSlotWords = kMaxThreads / 64;
static_assert(kMaxThreads % 64 == 0);
std::atomic<uint64_t> slots_used[kSlotWords];

// Creation numbers stop short of what an int holds (ThreadLocal::index).
constexpr uint32_t kMaxIndex = INT32_MAX;

// Joinable threads' handles: 0 is a free entry, kClaiming one whose index is being written.
static_assert(sizeof(pthread_t) == sizeof(unsigned long));
constexpr unsigned long kClaiming = 1;  // no handle: the C library's are addresses
struct Joinable {
  std::atomic<unsigned long> handle;
  std::atomic<uint32_t> index;
};
Joinable joinables[kMaxJoinable];
std::atomic<uint32_t> joinables_used{0};  // entries ever taken: a lookup scans only these

// What the fork child's handler notes for the child's first interposed call.
int fork_parent_pid = 0;
int fork_parent_tid = 0;
ProcessBlock* forked_block = nullptr;

uint64_t file_size(int fd) {
  struct stat info {};
  return sys::stat_fd(fd, info) == 0 && info.st_size > 0 ? static_cast<uint64_t>(info.st_size) : 0;
}

bool find_trace_dir() {
  const char* named = getenv("PTK_TRACE_DIR");
  if (named == nullptr || named[0] != '/') return false;  // sync_trace gives an absolute one
  trace_dir = strdup(named);                              // the program may change its environment
  return trace_dir != nullptr;
}

// Whether the clock may read the time-stamp counter (PTK_TRACE_CLOCK=monotonic says not).
bool clock_allowed() {
  const char* chosen = getenv(ptk_preload_settings::kClockVariable);
  return chosen == nullptr || strcmp(chosen, ptk_preload_settings::kClockMonotonic) != 0;
}

bool open_control() {
  char* path = joined_path(trace_dir, "control");
  if (path == nullptr) return false;
  const int fd = sys::open_at(AT_FDCWD, path, O_RDWR | O_NONBLOCK);
  free(path);
  if (fd < 0) return false;
  FileIdentity any;
  void* memory = nullptr;
  if (is_own_file(fd, any) && file_size(fd) >= sizeof(ControlBlock)) {
    memory = sys::map_shared(fd, sizeof(ControlBlock), 0);
  }
  sys::close(fd);
  if (memory == nullptr) return false;
  control = static_cast<ControlBlock*>(memory);
  if (sync_trace::control_matches(*control)) return true;
  sys::unmap(memory, sizeof(ControlBlock));
  control = nullptr;
  return false;
}

int note_program_code(dl_phdr_info* info, size_t, void*) {
  // The first object is the main program.
  program_bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum && program_code_count < 8; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_LOAD && (header.p_flags & PF_X) != 0) {
      const uintptr_t begin = info->dlpi_addr + header.p_vaddr;
      program_code[program_code_count++] = {begin, begin + header.p_memsz};
    }
  }
  return 1;
}

// The library code of the program sync_trace started, when this image runs that program.
void open_library_code(const char* program) {
  char* path = joined_path(trace_dir, "library_code");
  if (path == nullptr) return;
  const int fd = sys::open_at(AT_FDCWD, path, O_RDONLY | O_NONBLOCK);
  free(path);
  if (fd < 0) return;
  FileIdentity any;
  const uint64_t size = is_own_file(fd, any) ? file_size(fd) : 0;
  const void* memory =
      size >= sizeof(sync_trace::LibraryCodeHeader) ? sys::map_readonly(fd, size) : nullptr;
  sys::close(fd);
  if (memory == nullptr) return;
  const auto* header = static_cast<const sync_trace::LibraryCodeHeader*>(memory);
  const bool usable =
      header->magic == sync_trace::kFormatMagic && header->version == sync_trace::kFormatVersion &&
      header->count <= sync_trace::kMaxCodeRanges &&
      size >= sizeof *header + uint64_t{header->count} * sizeof(sync_trace::CodeRange) &&
      strncmp(header->program, program, sizeof header->program) == 0;
  if (!usable) {
    sys::unmap(memory, size);
    return;
  }
  library_ranges = reinterpret_cast<const sync_trace::CodeRange*>(header + 1);
  library_range_count = header->count;
}

// The image's block in its new directory: allocated before it is mapped, so that touching it
// can never fault for want of space.
ProcessBlock* map_new_block(const char* directory) {
  const int fd = open_in(directory, "process", O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) return nullptr;
  FileIdentity any;
  void* memory = nullptr;
  if (is_own_file(fd, any) && reserve_space(fd, 0, sizeof(ProcessBlock))) {
    memory = sys::map_shared(fd, sizeof(ProcessBlock), 0);
  }
  sys::close(fd);
  return static_cast<ProcessBlock*>(memory);
}

// A new p<PID>.<N> for this image: exec keeps the pid, so N counts its images.
bool open_image(int parent_pid) {
  const int pid = sys::pid();
  for (uint32_t number = 0; number < 1000; ++number) {
    char name[64];
    decimal_name(name, "p", static_cast<uint64_t>(pid));
    const size_t length = strlen(name);
    name[length] = '.';
    decimal_name(name + length + 1, "", number);
    char* directory = joined_path(trace_dir, name);
    if (directory == nullptr) return false;
    const int made = sys::make_directory(directory, 0700);
    if (made == -EEXIST) {
      free(directory);
      continue;
    }
    ProcessBlock* block = made == 0 ? map_new_block(directory) : nullptr;
    if (block == nullptr) {
      free(directory);
      return false;
    }
    block->pid = pid;
    block->parent_pid = parent_pid;
    block->image = number;
    block->start = now();
    block->process_size = sizeof(ProcessBlock);
    block->thread_slot_size = sizeof(ThreadSlot);
    block->object_slot_size = sizeof(sync_trace::ObjectSlot);
    const long link = sys::read_link("/proc/self/exe", block->program, sizeof block->program - 1);
    block->program[link > 0 ? link : 0] = '\0';
    block->magic = sync_trace::kFormatMagic;
    std::atomic_ref<uint32_t>(block->version)
        .store(sync_trace::kFormatVersion, std::memory_order_release);
    copy_into("/proc/self/maps", directory, "maps");
    open_segments(directory);  // without it, every thread starts in a file of its own
    free(const_cast<char*>(image_dir));
    image_dir = directory;
    process = block;
    program_code_count = 0;
    dl_iterate_phdr(note_program_code, nullptr);
    if (library_ranges == nullptr) open_library_code(block->program);
    return true;
  }
  return false;
}

void on_thread_teardown(void*);

void on_fork_child() {
  // Only what a child of a threaded parent may do here: stores and system calls.
  if (init_state.load(std::memory_order_acquire) != kReady) {
    init_state.store(kOff, std::memory_order_release);
    return;
  }
  fork_parent_pid = sys::parent_pid();
  fork_parent_tid = self.tid;
  self.tid = sys::tid();
  self.unslotted = false;                            // the parent's count, not the child's
  for (uint64_t& code : self.python_code) code = 0;  // described in the parent's files only
  forked_block = process;
  process = nullptr;
  forget_after_fork();
  sched::forget_after_fork();
  init_state.store(kForkPending, std::memory_order_release);
}

void init() {
  resolve();
  int expected = kNotStarted;
  if (!init_state.compare_exchange_strong(expected, kStarting)) return;
  const bool was_inside = self.inside;
  self.inside = true;
  start_clock(clock_allowed());
  const bool ok = find_trace_dir() && open_control() && open_image(sys::parent_pid());
  if (ok) {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside a traced call
    pthread_atfork(nullptr, nullptr, on_fork_child);
    have_teardown_key = pthread_key_create(&teardown_key, on_thread_teardown) == 0;
    process->threads.store(1, std::memory_order_relaxed);  // 0 is the main thread
    slots_used[0].store(1, std::memory_order_relaxed);     // and so is slot 0
    sched::start(trace_dir, image_dir);
    watch_fatal_signals();
  }
  self.inside = was_inside;
  init_state.store(ok ? kReady : kOff, std::memory_order_release);
}

// The fork child's first interposed call opens its image.
void open_fork_image() {
  int expected = kForkPending;
  if (!init_state.compare_exchange_strong(expected, kStarting)) return;
  const bool was_inside = self.inside;
  self.inside = true;
  ProcessBlock* parent = forked_block;
  const int index = self.index >= 0 ? self.index : 0;
  const uint64_t routine = self.index >= 0 ? self.routine : 0;
  const bool ok = open_image(fork_parent_pid);
  if (ok) {
    process->threads.store(static_cast<uint32_t>(index) + 1, std::memory_order_relaxed);
    if (parent != nullptr) copy_owners(*parent, fork_parent_tid, self.tid);
    // Only the forking thread lives on: it is the child's one joinable thread and its one slot.
    for (Joinable& entry : joinables) entry.handle.store(0, std::memory_order_relaxed);
    joinables_used.store(0, std::memory_order_relaxed);
    for (std::atomic<uint64_t>& word : slots_used) word.store(0, std::memory_order_relaxed);
    slots_used[0].store(1, std::memory_order_relaxed);
    self.index = kUnregistered;
    self.slot = kNoSlot;
    note_starting(index, 0, true);
    register_thread(index, 0, routine);
    init_state.store(kReady, std::memory_order_release);
    record(EventType::fork_child, now(), 0, static_cast<uint64_t>(fork_parent_pid), 0, 0, 0,
           __builtin_return_address(0));
  } else {
    init_state.store(kOff, std::memory_order_release);
  }
  if (parent != nullptr) sys::unmap(parent, sizeof(ProcessBlock));
  forked_block = nullptr;
  self.inside = was_inside;
}

// The thread-specific key's destructor: every way a thread ends passes here, after the
// program's own cleanup handlers and thread_local destructors.
void on_thread_teardown(void*) {
  const int saved_errno = errno;
  const bool was_inside = self.inside;
  self.inside = true;
  self.teardown_armed = false;
  if (ready()) {
    end_thread();
    release_thread_files();
  }
  self.inside = was_inside;
  errno = saved_errno;
}

}  // namespace

void arm_teardown() {
  if (have_teardown_key && !self.teardown_armed) {
    self.teardown_armed = pthread_setspecific(teardown_key, &self) == 0;
  }
}

bool start_tracing_now() {
  const int state = init_state.load(std::memory_order_acquire);
  if (state == kNotStarted) {
    init();
  } else if (state == kForkPending) {
    open_fork_image();
  }
  return ready();
}

__attribute__((constructor)) void start_early() {
  const int saved_errno = errno;
  init();
  errno = saved_errno;
}

uint64_t site_key(uintptr_t address) {
  return in_program(address) ? address - program_bias : address;
}

bool in_program(uintptr_t address) {
  for (int i = 0; i < program_code_count; ++i) {
    if (address >= program_code[i].begin && address < program_code[i].end) return true;
  }
  return false;
}

bool in_own_code(uintptr_t address) {
  if (!in_program(address)) return false;
  const uint64_t linked = address - program_bias;
  uint32_t low = 0;
  uint32_t high = library_range_count;
  while (low < high) {  // the first range that ends after the address
    const uint32_t middle = low + (high - low) / 2;
    if (library_ranges[middle].end <= linked) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low == library_range_count || linked < library_ranges[low].begin;
}

bool program_code_known() {
  return program_code_count > 0;
}

int claim_index() {
  uint32_t next = process->threads.load(std::memory_order_relaxed);
  do {
    if (next >= kMaxIndex) return kNoIndex;
  } while (!process->threads.compare_exchange_weak(next, next + 1, std::memory_order_relaxed));
  return static_cast<int>(next);
}

int claim_slot() {
  for (std::atomic<uint64_t>& word : slots_used) {
    uint64_t used = word.load(std::memory_order_relaxed);
    while (used != ~uint64_t{0}) {
      const int bit = __builtin_ctzll(~used);
      if (word.compare_exchange_weak(used, used | uint64_t{1} << bit, std::memory_order_acquire)) {
        return static_cast<int>(&word - slots_used) * 64 + bit;
      }
    }
  }
  return kNoSlot;
}

namespace {

void release_slot(int slot) {
  slots_used[slot / 64].fetch_and(~(uint64_t{1} << (slot % 64)), std::memory_order_release);
}

}  // namespace

void note_starting(int index, int slot, bool created) {
  if (slot == kNoSlot) {
    if (created) {
      process->unslotted_live.fetch_add(1, std::memory_order_relaxed);
    } else {
      process->unslotted_live.fetch_sub(1, std::memory_order_relaxed);
    }
    return;
  }
  ThreadSlot& live = process->thread[slot];
  if (!created) {
    live.state.store(static_cast<uint32_t>(ThreadState::unused), std::memory_order_release);
    release_slot(slot);
    return;
  }
  // A slot given back holds its last thread's exit until it is taken: a reader that reads it
  // meanwhile sees that thread, or (once this lands) the new one, created and not yet started.
  live.state.store(static_cast<uint32_t>(ThreadState::unused), std::memory_order_relaxed);
  live.index = static_cast<uint32_t>(index);
  live.tid = 0;
  live.routine = 0;
  live.call.store(0, std::memory_order_relaxed);
  live.dropped.store(0, std::memory_order_relaxed);
  live.state.store(static_cast<uint32_t>(ThreadState::running), std::memory_order_release);
}

void register_thread(int index, int slot, uint64_t routine) {
  self.tid = sys::tid();
  self.ended = false;
  self.index = index;
  self.slot = slot;
  self.routine = routine;
  self.registered_at = index == 0 && process != nullptr ? process->start : now();
  self.unslotted = slot == kNoSlot;
  if (slot != kNoSlot) {
    ThreadSlot& live = process->thread[slot];
    live.tid = self.tid;
    live.routine = routine;
    live.state.store(static_cast<uint32_t>(ThreadState::running), std::memory_order_release);
  }
  if (index == 0) note_handle(0, pthread_self());
  arm_teardown();
}

void register_unseen() {
  if (self.index != kUnregistered || !ready()) return;
  const bool main_thread = sys::tid() == sys::pid();
  const int index = main_thread ? 0 : claim_index();
  const int slot = main_thread ? 0 : index >= 0 ? claim_slot() : kNoSlot;
  note_starting(index, slot, true);  // it lives, uncounted until now
  register_thread(index, slot, 0);
}

namespace {

// The calling thread's time on a CPU and ready for one (ns), from the kernel's schedstat ("RUN
// WAIT SLICES"), so that the reader can tell how long it was off the CPU; false when it cannot
// be read (no descriptor to spare, no such file).
bool thread_times(uint64_t& cpu, uint64_t& ready_to_run) {
  const int fd = sys::open_at(AT_FDCWD, "/proc/thread-self/schedstat", O_RDONLY);
  if (fd < 0) return false;
  char text[96];
  const long got = sys::read(fd, text, sizeof text - 1);
  sys::close(fd);
  uint64_t numbers[2] = {};
  int parsed = 0;
  bool in_number = false;
  for (long i = 0; i < got && parsed < 2; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (numbers[parsed] > (UINT64_MAX - 9) / 10) return false;
      numbers[parsed] = numbers[parsed] * 10 + static_cast<uint64_t>(c - '0');
      in_number = true;
    } else if (in_number) {
      ++parsed;
      in_number = false;
    }
  }
  cpu = numbers[0];
  ready_to_run = numbers[1];
  return parsed == 2;
}

// exit() runs no thread-exit handler: the thread that calls it leaves how it spent its life in
// the image's block.
__attribute__((destructor)) void at_exit() {
  const int saved_errno = errno;
  uint64_t cpu = 0;
  uint64_t ready_to_run = 0;
  uint64_t unclaimed = 0;
  // Two threads may call exit at once: the first to claim the fields writes them.
  if (ready() && process != nullptr && !self.ended && self.index >= 0 && !self.inside &&
      thread_times(cpu, ready_to_run) &&
      std::atomic_ref<uint64_t>(process->exit_index)
          .compare_exchange_strong(unclaimed, UINT64_MAX, std::memory_order_acquire)) {
    process->exit_time = now();
    process->exit_cpu = cpu;
    process->exit_ready = ready_to_run;
    std::atomic_ref<uint64_t>(process->exit_index)
        .store(static_cast<uint64_t>(self.index) + 1, std::memory_order_release);
  }
  errno = saved_errno;
}

}  // namespace

void end_thread() {
  if (self.ended || self.index == kUnregistered) return;
  uint64_t cpu = 0;
  uint64_t ready_to_run = 0;
  // Read only for a thread that lived long enough to be named as one off the CPU: the kernel's
  // file costs as much as a short thread's whole life.
  const bool timed =
      now() - self.registered_at >= sync_trace::kOffCpuLeastNs && thread_times(cpu, ready_to_run);
  record(EventType::thread_exit, now(), static_cast<uint64_t>(pthread_self()), cpu, ready_to_run,
         static_cast<int32_t>(self.how), timed ? sync_trace::kTimes : 0, self.exit_site);
  self.ended = true;
  if (ThreadSlot* slot = own_slot()) {
    slot->state.store(static_cast<uint32_t>(ThreadState::exited), std::memory_order_release);
    // The slot's drops go with the thread, not with the slot's next one.
    const uint64_t dropped = slot->dropped.load(std::memory_order_relaxed);
    slot->dropped.store(0, std::memory_order_relaxed);
    process->unslotted_dropped.fetch_add(dropped, std::memory_order_relaxed);
    release_slot(self.slot);
    self.slot = kNoSlot;
  }
  if (self.unslotted) process->unslotted_live.fetch_sub(1, std::memory_order_relaxed);
  self.unslotted = false;
  sched::thread_ends();
}

void note_handle(uint32_t index, pthread_t handle) {
  const unsigned long wanted = handle;
  if (wanted == 0 || wanted == kClaiming) return;
  for (uint32_t i = 0; i < kMaxJoinable; ++i) {
    Joinable& entry = joinables[i];
    unsigned long expected = 0;
    if (entry.handle.load(std::memory_order_relaxed) != 0 ||
        !entry.handle.compare_exchange_strong(expected, kClaiming, std::memory_order_acquire)) {
      continue;
    }
    entry.index.store(index, std::memory_order_relaxed);
    entry.handle.store(wanted, std::memory_order_release);
    uint32_t used = joinables_used.load(std::memory_order_relaxed);
    while (used < i + 1 &&
           !joinables_used.compare_exchange_weak(used, i + 1, std::memory_order_release)) {
    }
    return;
  }
}

uint32_t joined_index(pthread_t handle) {
  auto found = static_cast<uint32_t>(sync_trace::kUnknownIndex);
  bool any = false;
  const uint32_t used = joinables_used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    if (joinables[i].handle.load(std::memory_order_acquire) != handle) continue;
    const uint32_t index = joinables[i].index.load(std::memory_order_relaxed);
    if (!any || index > found) found = index;
    any = true;
  }
  return found;
}

void forget_handle(pthread_t handle, uint32_t index) {
  const uint32_t used = joinables_used.load(std::memory_order_acquire);
  for (uint32_t i = 0; i < used; ++i) {
    Joinable& entry = joinables[i];
    if (entry.handle.load(std::memory_order_acquire) == handle &&
        entry.index.load(std::memory_order_relaxed) == index) {
      entry.handle.store(0, std::memory_order_release);
    }
  }
}

}  // namespace ptk_preload
