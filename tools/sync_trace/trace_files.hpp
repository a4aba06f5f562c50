// The trace directory's files, read as the untrusted input they are: the traced program can
// write anything there. Every file is opened relative to its directory's descriptor, without
// following a link and without blocking (a FIFO or a device is refused, never waited on), and
// used only when it is a regular file owned by the expected user; every read is bounded (a
// block by its size, a thread's events by the piece it reads at a time and the reader's budget
// of events, a ring by kMaxRing, the maps text by kMaxMapsBytes, the images by kMaxImages), so
// that no file can make sync_trace hang, run out of memory or read outside the directory.
//
// A thread's events are streamed, not loaded: an EventStream reads its file a piece at a time
// (at most kStreamPiece records) into one buffer it reuses and frees at its end, so that reading
// a trace costs memory by the threads that overlap, not by its events, and a file that shrinks or
// grows while it is read (a live program's) is read as far as it goes, never past its end.
#ifndef PTHREAD_KIT_SYNC_TRACE_TRACE_FILES_HPP
#define PTHREAD_KIT_SYNC_TRACE_TRACE_FILES_HPP

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "schedule_format.hpp"
#include "trace_format.hpp"

namespace sync_trace {

inline constexpr std::size_t kMaxImages = 16384;         // process images read at most
inline constexpr uint32_t kMaxImageThreads = 1u << 18;   // threads of one image read at most
inline constexpr std::size_t kMaxMapsBytes = 64u << 20;  // of one image's maps file
inline constexpr uint64_t kMaxRing = uint64_t{1} << 24;  // slots of a ring read at most

// What the control block says, when it is this version's.
// What the scheduler of an image wrote (schedule_format.hpp): its header's values, and the
// decisions it kept, each checked against the header's count (at most kMaxDecisions).
struct ScheduleRecords {
  uint32_t flags = 0;
  uint64_t total = 0;
  uint32_t diverged_step = 0;
  uint16_t diverged_thread = 0;
  uint8_t diverged_kind = 0;
  uint32_t escaped_thread = 0;
  uint64_t escaped_site = 0;
  uint64_t escaped_ns = 0;
  std::vector<Decision> decisions;
};

// Records read per call, per thread: a stream's first read takes kFirstPiece, and each next
// one four times more, up to kStreamPiece, so that a trace of many short threads holds little
// of each that the merge has not reached yet.
inline constexpr std::size_t kStreamPiece = 256;
inline constexpr std::size_t kFirstPiece = 4;

// One thread's events in the order they were recorded (of a ring, oldest first), each one whole
// (a record never written, or being rewritten, is left out); a record that holds a lock and its
// unlock (kPaired), and maybe a second pair, is read as its events, each made as it is reached
// (so that a piece's records are read once and not moved). Movable, not copyable; it owns
// its descriptor, or, past the streams an image may hold open, opens its file again for each
// piece (checked to be the same file).
class EventStream {
 public:
  EventStream() = default;
  ~EventStream();
  EventStream(EventStream&& other) noexcept;
  EventStream& operator=(EventStream&& other) noexcept;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // The next event, or nullptr at the end; the caller's to change, valid until pop().
  Event* peek() {
    if (part_count_ > 0) return &parts_[part_];
    if (at_ == buffer_.size() && !refill()) return nullptr;
    Event& record = buffer_[at_];
    return holds_pairs(record) ? split(record) : &record;
  }
  void pop() {
    if (part_count_ > 0 && ++part_ < part_count_) return;
    part_count_ = 0;
    ++at_;
  }
  // After peek(), the event after the next one when this piece holds it and it does not start
  // a paired record (whose first event is a lock, which never ends a pair: a paired record's
  // unlock always comes with its lock), else nullptr; valid until pop().
  Event* peek_second() {
    if (part_count_ > 0 && part_ + 1 < part_count_) return &parts_[part_ + 1];
    if (at_ + 1 >= buffer_.size() || holds_pairs(buffer_[at_ + 1])) return nullptr;
    return &buffer_[at_ + 1];
  }

 private:
  friend class TraceFiles;
  struct Range {
    uint64_t from = 0;  // slots
    uint64_t to = 0;
  };
  bool refill();
  bool read_head();  // the thread's segment's events, once
  // A paired record's events, made into parts_: the first of them.
  Event* split(const Event& record);
  int descriptor();
  void release(int fd);
  // The thread's segment (trace_format.hpp), read first: the segments file of its image (the
  // TraceFiles' descriptor, valid while it reads that image) and where in it; -1 none.
  int head_fd_ = -1;
  uint64_t head_offset_ = 0;
  int dir_ = -1;      // the image's directory, when the file is opened for each piece
  std::string name_;  // the file's name in it
  uint64_t device_ = 0, inode_ = 0;
  int fd_ = -1;        // held open, or -1
  bool ring_ = false;  // a ring: unwritten records are skipped, not an end
  Range ranges_[2];    // the slots to read, in order (a ring's two parts)
  int range_ = 0;
  int ranges_count_ = 0;
  std::vector<Event> buffer_;
  std::size_t at_ = 0;
  Event parts_[4] = {};  // the events of the paired record at at_, while it is read
  int part_ = 0;
  int part_count_ = 0;               // 0: the record at at_ is read as it is
  std::size_t piece_ = kFirstPiece;  // records the next read asks for
};

struct ControlValues {
  uint64_t cap = 0;
  uint64_t reserved = 0;
  uint64_t dropped = 0;
  uint64_t ring = 0;  // slots per thread's ring, 0 none
};

// One p<PID>.<N> directory and its block's header.
struct ImageEntry {
  std::string name;  // "p<PID>.<N>"
  int pid = 0;
  uint64_t start = 0;
};

class TraceFiles {
 public:
  // `owner`: the user whose files these must be (sync_trace's own, or a traced process's);
  // `require_private`: the directory itself must be the owner's and open to no one else (mode
  // 0700, as sync_trace makes it), as --status asks of a directory a process names.
  TraceFiles(const std::string& directory, uid_t owner, bool require_private = false);
  ~TraceFiles();
  TraceFiles(const TraceFiles&) = delete;
  TraceFiles& operator=(const TraceFiles&) = delete;

  // Why the directory cannot be read ("" when it can).
  const std::string& error() const { return error_; }
  const std::string& path() const { return path_; }

  std::optional<ControlValues> control() const;
  // The image directories whose blocks are this version's, oldest first (at most kMaxImages).
  std::vector<ImageEntry> images() const;
  // An image's whole block, or nullptr.
  std::unique_ptr<ProcessBlock> block(const std::string& image) const;
  // Thread `index`'s events, up to the first never written; of a ring of `ring` slots, every
  // written one, oldest first. `held_open`: the streams the caller holds open already (past
  // kOpenStreams, a stream opens its file for each piece).
  EventStream events(const std::string& image, uint32_t index, uint64_t ring = 0,
                     std::size_t held_open = 0) const;
  static constexpr std::size_t kOpenStreams = 256;
  // The image's maps text (at most kMaxMapsBytes).
  std::string maps(const std::string& image) const;
  // The image's schedule, when it was scheduled (only the flags, `decisions` false).
  std::optional<ScheduleRecords> schedule(const std::string& image, bool decisions = true) const;

 private:
  // A ring's oldest slot: the first record earlier than the one before it (0 when none is).
  static uint64_t oldest_slot(int fd, uint64_t slots);
  int open_file(int dir, const char* name) const;
  int open_image(const std::string& image) const;
  // The image's directory, held open for the calls on one image after another (its threads'
  // streams): the last one asked for; the caller does not close it. With it, its segments file
  // (-1 none) and which thread each segment is of (the first segment naming a thread).
  int cached_image(const std::string& image) const;
  void index_segments(int dir) const;
  bool read_whole(int dir, const char* name, void* out, std::size_t size) const;
  std::string path_;
  uid_t owner_;
  int dir_ = -1;
  std::string error_;
  mutable std::string cached_image_;
  mutable int cached_dir_ = -1;
  mutable int segments_fd_ = -1;
  mutable std::unordered_map<uint32_t, uint32_t> segment_of_;  // thread index -> segment
};

}  // namespace sync_trace

#endif
