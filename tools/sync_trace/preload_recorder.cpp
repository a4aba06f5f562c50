#include "preload_recorder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>

#include "preload_files.hpp"
#include "preload_process.hpp"
#include "preload_sys.hpp"
#include "preload_thread.hpp"

namespace ptk_preload {

using sync_trace::Event;

namespace {

constexpr uint32_t kWindowEvents = 16384;
constexpr uint64_t kWindowBytes = uint64_t{kWindowEvents} * sizeof(Event);
constexpr uint32_t kFirstGrant = 8;
constexpr uint32_t kLargestGrant = kWindowEvents;
constexpr uint64_t kPage = 4096;
static_assert(kWindowBytes % kPage == 0, "each window starts on a page of the file");
static_assert(sync_trace::kRingUnit % kWindowEvents == 0, "a ring wraps at a window's end");
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif

uint64_t round_up(uint64_t bytes) {
  return (bytes + kPage - 1) / kPage * kPage;
}

uint32_t take_from_cap(uint32_t wanted);

// The image's segments file, mapped and allocated a chunk at a time: a chunk's mapping goes
// when its last segment is finished, so that the address space the segments take follows the
// chunks in use (80 KiB each), never the threads ever made.
constexpr uint64_t kSegmentChunk = 64;  // segments per chunk: 80 KiB
constexpr uint64_t kChunkBytes = kSegmentChunk * sizeof(sync_trace::Segment);
constexpr uint64_t kChunks = sync_trace::kMaxSegments / kSegmentChunk;
static_assert(kChunkBytes % kPage == 0, "a chunk is whole pages");
bool segments_open = false;
char* segments_path = nullptr;
FileIdentity segments_identity;
// Segments whose space is allocated, for every thread of the image (ahead of the writes there).
std::atomic<uint64_t> segments_allocated{0};
std::atomic<sync_trace::Segment*> chunk_map[kChunks];  // nullptr: not mapped (or no more)
// Segments of each chunk that will not be written again: the thread that finishes a chunk unmaps
// it (the file keeps it), one flush of the CPUs' mappings for kSegmentChunk threads.
std::atomic<uint32_t> chunk_finished[kChunks];

void finish_segment(uint64_t number) {
  if (number >= sync_trace::kMaxSegments || !segments_open) return;
  const uint64_t chunk = number / kSegmentChunk;
  if (chunk_finished[chunk].fetch_add(1, std::memory_order_acq_rel) + 1 == kSegmentChunk) {
    sync_trace::Segment* mapped = chunk_map[chunk].exchange(nullptr, std::memory_order_acq_rel);
    if (mapped != nullptr) sys::unmap(mapped, kChunkBytes);
  }
}

// Segment `number`, allocated and mapped: its chunk's space from the first segment not known to
// be allocated (each caller allocates from what it saw, so that none is skipped), and its chunk
// mapped by whichever thread of it gets there first; nullptr when that cannot be had.
sync_trace::Segment* back_segment(uint64_t number) {
  const uint64_t chunk = number / kSegmentChunk;
  sync_trace::Segment* mapped = chunk_map[chunk].load(std::memory_order_acquire);
  const uint64_t from = segments_allocated.load(std::memory_order_acquire);
  if (mapped != nullptr && number < from) return mapped + number % kSegmentChunk;
  const uint64_t end = (chunk + 1) * kSegmentChunk;
  const int fd = sys::open_at(AT_FDCWD, segments_path, O_RDWR);
  if (fd < 0) return nullptr;
  FileIdentity identity = segments_identity;
  bool ok = is_own_file(fd, identity);
  if (ok && number >= from) {
    ok = reserve_space(fd, from * sizeof(sync_trace::Segment),
                       (end - from) * sizeof(sync_trace::Segment));
    uint64_t allocated = segments_allocated.load(std::memory_order_relaxed);
    while (ok && allocated < end &&
           !segments_allocated.compare_exchange_weak(allocated, end, std::memory_order_release)) {
    }
  }
  if (ok && mapped == nullptr) {
    auto* fresh =
        static_cast<sync_trace::Segment*>(sys::map_shared(fd, kChunkBytes, chunk * kChunkBytes));
    if (fresh != nullptr &&
        !chunk_map[chunk].compare_exchange_strong(mapped, fresh, std::memory_order_acq_rel)) {
      sys::unmap(fresh, kChunkBytes);  // another thread of the chunk mapped it first
    } else {
      mapped = fresh;
    }
  }
  sys::close(fd);
  return ok && mapped != nullptr ? mapped + number % kSegmentChunk : nullptr;
}

// The thread's segment as its window, with what the cap gives of it; false when it has none.
bool take_segment() {
  RecorderState& r = self.recorder;
  r.segment_tried = true;
  if (!segments_open) return false;
  const uint64_t number = process->segments_taken.fetch_add(1, std::memory_order_relaxed);
  if (number >= sync_trace::kMaxSegments) return false;
  sync_trace::Segment* segment = back_segment(number);
  const uint32_t taken = segment != nullptr ? take_from_cap(sync_trace::kSegmentEvents) : 0;
  if (taken == 0) {
    finish_segment(number);
    if (segment != nullptr) r.cap_reached = true;
    return false;
  }
  Event* record = segment->record;
  record[0].object = static_cast<uint64_t>(self.index);
  record[0].type = sync_trace::EventType::segment;
  std::atomic_ref<uint64_t>(record[0].time).store(now(), std::memory_order_release);
  r.window = record + 1;
  r.window_base = 0;
  r.used = 0;
  r.budget = taken;
  r.in_segment = true;
  r.segment = number;
  return true;
}

}  // namespace

void count_drop() {
  if (sync_trace::ThreadSlot* slot = own_slot()) {
    // Only its own thread writes a slot: no read-modify-write is needed.
    slot->dropped.store(slot->dropped.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
  } else if (process != nullptr) {
    process->unslotted_dropped.fetch_add(1, std::memory_order_relaxed);
  } else if (control != nullptr) {
    control->dropped.fetch_add(1, std::memory_order_relaxed);
  }
}

namespace {

// The thread's file, checked to be the one it opened first; a descriptor or -1.
int open_own_file() {
  char name[32];
  decimal_name(name, "t", static_cast<uint64_t>(self.index));
  const int fd = open_in(image_dir, name, O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  RecorderState& r = self.recorder;
  FileIdentity identity{r.file_device, r.file_inode};
  if (!is_own_file(fd, identity)) {
    sys::close(fd);
    return -1;
  }
  r.file_device = identity.device;
  r.file_inode = identity.inode;
  return fd;
}

// Takes up to `wanted` slots under the cap: at most a 64th of what is left (at least one). A
// ring takes what it wants: its size bounds it.
uint32_t take_from_cap(uint32_t wanted) {
  if (control->ring != 0) return wanted;
  uint64_t reserved = control->reserved.load(std::memory_order_relaxed);
  for (;;) {
    if (reserved >= control->cap) return 0;
    const uint64_t left = control->cap - reserved;
    uint64_t take = left / 64 > 0 ? left / 64 : 1;
    if (take > wanted) take = wanted;
    if (control->reserved.compare_exchange_weak(reserved, reserved + take,
                                                std::memory_order_relaxed)) {
      return static_cast<uint32_t>(take);
    }
  }
}

void give_back(uint32_t slots) {
  if (slots > 0 && control->ring == 0)
    control->reserved.fetch_sub(slots, std::memory_order_relaxed);
}

// The window after a full one: the next part of the file, or in a ring past its end, its start.
void next_window() {
  RecorderState& r = self.recorder;
  sys::unmap(r.window, kWindowBytes);
  r.window = nullptr;
  r.window_base += kWindowEvents;
  r.used = 0;
  if (control->ring != 0 && r.window_base >= control->ring) {
    r.window_base = 0;
    r.wrapped = true;
  }
}

void stop_recording(uint32_t taken) {
  give_back(taken);
  self.recorder.off = true;
}

// More reserved, backed and mapped slots; false when the thread can keep no more events.
bool grant() {
  RecorderState& r = self.recorder;
  if (r.off || r.cap_reached || process == nullptr || control == nullptr || self.index < 0) {
    return false;
  }
  if (!r.segment_tried && r.window == nullptr && take_segment()) return true;
  if (r.in_segment) {
    if (r.budget > 0) return true;
    const uint32_t room = sync_trace::kSegmentEvents - r.used;
    const uint32_t taken = room > 0 ? take_from_cap(room) : 0;
    if (taken > 0) {
      r.budget = taken;
      return true;
    }
    if (room > 0) {
      r.cap_reached = true;
      return false;
    }
    // The segment is full: the thread goes on in its own file, from its start.
    finish_segment(r.segment);
    r.window = nullptr;
    r.in_segment = false;
    r.used = 0;
    r.window_base = 0;
  }
  if (r.window != nullptr && r.used + r.budget == kWindowEvents) {
    if (r.budget > 0) return true;
    next_window();
  }
  const uint32_t room = kWindowEvents - (r.used + r.budget);
  uint32_t wanted = r.next_grant == 0 ? kFirstGrant : r.next_grant;
  if (wanted > room) wanted = room;
  const uint32_t taken = take_from_cap(wanted);
  if (taken == 0) {
    r.cap_reached = true;
    return false;
  }
  const uint64_t first_free = r.window_base + r.used + r.budget;
  const uint64_t end_bytes = round_up((first_free + taken) * sizeof(Event));
  if (end_bytes > r.file_bytes || r.window == nullptr) {
    const int fd = open_own_file();
    if (fd < 0) {
      stop_recording(taken);
      return false;
    }
    bool ok = true;
    if (end_bytes > r.file_bytes) {
      ok = reserve_space(fd, r.file_bytes, end_bytes - r.file_bytes);
      if (ok) r.file_bytes = end_bytes;
    }
    if (ok && r.window == nullptr) {
      if (self.ended) arm_teardown();  // recording after its end: the mapping goes again
      r.window =
          static_cast<Event*>(sys::map_shared(fd, kWindowBytes, r.window_base * sizeof(Event)));
      ok = r.window != nullptr;
    }
    sys::close(fd);
    if (!ok) {
      stop_recording(taken);
      return false;
    }
  }
  // Fault the new pages in now, not on the event path; where the kernel cannot, they fault
  // in as they are written.
  char* window_bytes = reinterpret_cast<char*>(r.window);
  const uint64_t from = (r.used + r.budget) * sizeof(Event) / kPage * kPage;
  const uint64_t to = round_up((r.used + r.budget + taken) * sizeof(Event));
  sys::advise(window_bytes + from, to > kWindowBytes ? kWindowBytes - from : to - from,
              MADV_POPULATE_WRITE);
  r.budget += taken;
  r.next_grant = wanted * 4 > kLargestGrant ? kLargestGrant : wanted * 4;
  return true;
}

}  // namespace

Event* next_event_granted() {
  RecorderState& r = self.recorder;
  if (r.budget == 0 && !grant()) {
    count_drop();
    return nullptr;
  }
  --r.budget;
  Event* slot = &r.window[r.used++];
  if (r.wrapped) {  // the oldest record goes: unwritten until the new one is whole
    const int held = sync_trace::events_held(*slot);
    std::atomic_ref<uint64_t>(slot->time).store(0, std::memory_order_release);
    for (int i = 0; i < held; ++i) count_drop();
  }
  return slot;
}

void prepare_more() {
  grant();
}

void release_thread_files() {
  RecorderState& r = self.recorder;
  if (control != nullptr) give_back(r.budget);
  r.budget = 0;
  if (r.in_segment) {  // nothing of its own to give back: the segment stays the thread's
    finish_segment(r.segment);
    r.window = nullptr;
    r.in_segment = false;
    return;
  }
  if (r.window == nullptr) return;
  // Unmapped before it is trimmed: a trim of mapped pages would make the kernel flush every
  // CPU's view of them once more, which costs a thread that lives briefly most of its time.
  sys::unmap(r.window, kWindowBytes);
  r.window = nullptr;
  r.next_grant = 0;
  // Trimmed only where that gives a page back: the space is allocated a page at a time, and
  // a reader stops at the first record never written.
  const uint64_t written = (r.window_base + r.used) * sizeof(Event);
  if (round_up(written) < r.file_bytes && !r.wrapped) {
    const int fd = open_own_file();
    if (fd >= 0) {
      if (sys::truncate_fd(fd, written) == 0) r.file_bytes = written;
      sys::close(fd);
    }
  }
}

void forget_after_fork() {
  RecorderState& r = self.recorder;
  if (r.window != nullptr && !r.in_segment) sys::unmap(r.window, kWindowBytes);
  r = RecorderState{};
}

bool open_segments(const char* directory) {
  // A fork's child holds its parent's chunks: they are the parent's to write.
  for (std::atomic<sync_trace::Segment*>& chunk : chunk_map) {
    sync_trace::Segment* mapped = chunk.exchange(nullptr, std::memory_order_relaxed);
    if (mapped != nullptr) sys::unmap(mapped, kChunkBytes);
  }
  for (std::atomic<uint32_t>& finished : chunk_finished)
    finished.store(0, std::memory_order_relaxed);
  segments_allocated.store(0, std::memory_order_relaxed);
  segments_open = false;
  segments_identity = FileIdentity{};
  free(segments_path);
  segments_path = joined_path(directory, "segments");
  if (segments_path == nullptr) return false;
  const int fd = open_in(directory, "segments", O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) return false;
  segments_open = is_own_file(fd, segments_identity);
  sys::close(fd);
  return segments_open;
}

}  // namespace ptk_preload
