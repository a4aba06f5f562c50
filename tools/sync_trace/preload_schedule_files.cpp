/*
 * Keeps a run's decision log in shared file mappings and loads the files that steer a replay.
 * open_schedule_log comes first: it sets the directory and the header that the writing functions
 * depend on, and while the header is null they store nothing in the file. Decisions then go
 * through one mapped window that moves along the file, and the header's count publishes them. The
 * two loaders share none of this state and turn a failed check into an empty result.
 */
#include "preload_schedule_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "preload_files.hpp"
#include "preload_sys.hpp"

namespace ptk_preload::sched {
namespace {

using sync_trace::Decision;
using sync_trace::Forced;
using sync_trace::ForcedHeader;
using sync_trace::ScheduleHeader;

constexpr uint32_t kChunk = 4096;  // decisions mapped at a time
constexpr uint64_t kChunkBytes = uint64_t{kChunk} * sizeof(Decision);
constexpr uint64_t kHeaderBytes = sync_trace::kScheduleHeaderBytes;
// mmap needs a page-aligned offset, so whole chunks must be whole pages.
static_assert(kChunkBytes % 4096 == 0);

const char* log_dir = nullptr;
ScheduleHeader* header = nullptr;
Decision* window = nullptr;
uint64_t window_base = 0;  // the decision index of window[0]
// Never cleared: if mapping were tried again, a later decision would take the index of a lost one,
// and the log would no longer be the run's unbroken beginning.
bool window_failed = false;
FileIdentity log_identity;
uint64_t decisions = 0;  // made so far (the log keeps at most kMaxDecisions)

// `first` is a multiple of kChunk, because count grows by one and a new window is asked for only
// when the old one is full.
bool map_chunk(uint64_t first) {
  const int fd = open_in(log_dir, "schedule", O_RDWR);
  if (fd < 0) return false;
  const uint64_t offset = kHeaderBytes + first * sizeof(Decision);
  void* memory = nullptr;
  if (is_own_file(fd, log_identity) && reserve_space(fd, offset, kChunkBytes)) {
    memory = sys::map_shared(fd, kChunkBytes, offset);
  }
  sys::close(fd);
  if (memory == nullptr) return false;
  // The old window goes only once the new one is mapped, so a failure leaves window and
  // window_base consistent.
  if (window != nullptr) sys::unmap(window, kChunkBytes);
  window = static_cast<Decision*>(memory);
  window_base = first;
  return true;
}

void set_flag(uint32_t flag) {
  if (header != nullptr) header->flags.fetch_or(flag, std::memory_order_release);
}

bool flagged(uint32_t flag) {
  return header != nullptr && (header->flags.load(std::memory_order_relaxed) & flag) != 0;
}

}  // namespace

void open_schedule_log(const char* image_dir) {
  log_dir = image_dir;
  // O_EXCL makes an existing log fail the open, so it is not overwritten.
  const int fd = open_in(log_dir, "schedule", O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) return;
  void* memory = nullptr;
  if (is_own_file(fd, log_identity) && reserve_space(fd, 0, kHeaderBytes)) {
    memory = sys::map_shared(fd, kHeaderBytes, 0);
  }
  sys::close(fd);
  if (memory == nullptr) return;
  header = static_cast<ScheduleHeader*>(memory);
  header->header_size = sizeof(ScheduleHeader);
  header->decision_size = sizeof(Decision);
  header->version = sync_trace::kScheduleVersion;
  header->magic = sync_trace::kScheduleMagic;
}

void write_decision(const Decision& d) {
  ++decisions;
  if (header == nullptr) return;
  header->total = decisions;
  const uint32_t index = header->count.load(std::memory_order_relaxed);
  if (index >= sync_trace::kMaxDecisions || window_failed) {
    set_flag(sync_trace::kOverflow);
    return;
  }
  // With window_base 0, index 4095 fills the last entry; index 4096 maps the next chunk and lands
  // in window[0].
  if (window == nullptr || index >= window_base + kChunk) {
    if (!map_chunk(index)) {
      window_failed = true;
      set_flag(sync_trace::kOverflow);
      return;
    }
  }
  window[index - window_base] = d;
  // Stored after the entry, with release order, so a reader that acquires count finds each entry
  // below it complete.
  header->count.store(index + 1, std::memory_order_release);
}

uint64_t decisions_made() {
  return decisions;
}

void note_deadlock() {
  set_flag(sync_trace::kDeadlock);
}

void note_divergence(uint64_t step, uint16_t thread, uint8_t kind) {
  // Checked before the flag is set below, so only the first divergence fills the fields.
  if (header != nullptr && !flagged(sync_trace::kDiverged)) {
    header->diverged_step = static_cast<uint32_t>(step);
    header->diverged_thread = thread;
    header->diverged_kind = kind;
  }
  set_flag(sync_trace::kDiverged);
}

void note_escape(uint32_t thread, uint64_t site, uint64_t ns) {
  if (header != nullptr && !flagged(sync_trace::kEscaped)) {
    header->escaped_thread = thread;
    header->escaped_site = site;
    header->escaped_ns = ns;
  }
  set_flag(sync_trace::kEscaped);
}

ForcedDecisions open_forced(const char* trace_dir) {
  ForcedDecisions found;
  const int fd = open_in(trace_dir, "forced", O_RDONLY);
  if (fd < 0) return found;
  FileIdentity any;
  struct stat info {};
  const void* memory = nullptr;
  uint64_t size = 0;
  if (is_own_file(fd, any) && sys::stat_fd(fd, info) == 0 && info.st_size > 0) {
    size = static_cast<uint64_t>(info.st_size);
    if (size >= sizeof(ForcedHeader)) memory = sys::map_readonly(fd, size);
  }
  sys::close(fd);
  if (memory == nullptr) return found;
  const auto* h = static_cast<const ForcedHeader*>(memory);
  // The count is widened to 64 bits before multiplying, so the size check cannot wrap.
  if (h->magic != sync_trace::kScheduleMagic || h->version != sync_trace::kScheduleVersion ||
      h->count > sync_trace::kMaxForced || size < sizeof *h + uint64_t{h->count} * sizeof(Forced)) {
    sys::unmap(memory, size);
    return found;
  }
  // The entries point into the mapping, which therefore stays mapped on success.
  found.entries = reinterpret_cast<const Forced*>(h + 1);
  found.count = h->count;
  found.by_position = h->by_position != 0;
  return found;
}

uint32_t open_triggers(const char* trace_dir, sync_trace::Trigger* out) {
  const int fd = open_in(trace_dir, "trigger", O_RDONLY);
  if (fd < 0) return 0;
  FileIdentity any;
  sync_trace::Trigger read[sync_trace::kMaxTriggers + 1] = {};
  const long got = is_own_file(fd, any) ? sys::read(fd, read, sizeof read) : -1;
  sys::close(fd);
  return got < 0 ? 0 : sync_trace::triggers_in(read, static_cast<uint64_t>(got), out);
}

}  // namespace ptk_preload::sched
