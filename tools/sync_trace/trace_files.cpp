#include "trace_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace sync_trace {
namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Reads up to `size` bytes; how many were read.
std::size_t read_up_to(int fd, void* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd, static_cast<char*>(out) + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

bool written(const Event& e) {
  return e.time != 0 && e.type != EventType{} &&
         static_cast<uint16_t>(e.type) < static_cast<uint16_t>(EventType::kLast);
}

// "p<PID>.<N>": the pid, or 0 when the name is not an image's.
int image_pid(const char* name) {
  if (name[0] != 'p') return 0;
  char* end = nullptr;
  const long pid = std::strtol(name + 1, &end, 10);
  if (end == name + 1 || *end != '.' || pid <= 0 || pid > INT32_MAX) return 0;
  char* after = nullptr;
  std::strtoul(end + 1, &after, 10);
  return after != end + 1 && *after == '\0' ? static_cast<int>(pid) : 0;
}

}  // namespace

TraceFiles::TraceFiles(const std::string& directory, uid_t owner, bool require_private)
    : path_(directory), owner_(owner) {
  dir_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (dir_ < 0) {
    error_ = fmt::format("cannot open {}: {}", directory, std::strerror(errno));
    return;
  }
  struct stat info {};
  if (!require_private) return;
  if (fstat(dir_, &info) != 0 || info.st_uid != owner) {
    error_ = fmt::format("{} is not the traced process's own", directory);
  } else if ((info.st_mode & 07777) != 0700) {
    error_ = fmt::format("{} is open to other users (mode {:o}, not 700)", directory,
                         info.st_mode & 07777);
  }
  if (!error_.empty()) {
    close(dir_);
    dir_ = -1;
  }
}

TraceFiles::~TraceFiles() {
  if (dir_ >= 0) close(dir_);
  if (cached_dir_ >= 0) close(cached_dir_);
  if (segments_fd_ >= 0) close(segments_fd_);
}

int TraceFiles::open_file(int dir, const char* name) const {
  const int fd = openat(dir, name, kReadFlags);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != owner_) {
    close(fd);
    return -1;
  }
  return fd;
}

int TraceFiles::open_image(const std::string& image) const {
  if (dir_ < 0) return -1;
  const int fd = openat(dir_, image.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_uid != owner_) {
    close(fd);
    return -1;
  }
  return fd;
}

bool TraceFiles::read_whole(int dir, const char* name, void* out, std::size_t size) const {
  const int fd = open_file(dir, name);
  if (fd < 0) return false;
  const bool whole = read_up_to(fd, out, size) == size;
  close(fd);
  return whole;
}

std::optional<ControlValues> TraceFiles::control() const {
  ControlBlock block{};
  if (dir_ < 0 || !read_whole(dir_, "control", &block, sizeof block) || !control_matches(block)) {
    return std::nullopt;
  }
  // A ring is what the tracer makes or nothing: a wrong size is no ring, and no trace.
  if (block.ring % kRingUnit != 0 || block.ring > kMaxRing) return std::nullopt;
  return ControlValues{block.cap, block.reserved.load(), block.dropped.load(), block.ring};
}

std::vector<ImageEntry> TraceFiles::images() const {
  std::vector<ImageEntry> found;
  if (dir_ < 0) return found;
  const int listing = dup(dir_);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
  if (dir == nullptr) {
    if (listing >= 0) close(listing);
    return found;
  }
  rewinddir(dir);
  while (const dirent* entry = readdir(dir)) {
    const int pid = image_pid(entry->d_name);
    if (pid == 0) continue;
    const int image = open_image(entry->d_name);
    if (image < 0) continue;
    // The header alone: magic, version, sizes, pid, parent, image number, start.
    ProcessBlock header;
    constexpr std::size_t kHeader = offsetof(ProcessBlock, threads);
    const int fd = open_file(image, "process");
    const bool ok = fd >= 0 && read_up_to(fd, &header, kHeader) == kHeader &&
                    process_matches(header) && header.pid == pid;
    if (fd >= 0) close(fd);
    close(image);
    if (ok) found.push_back({entry->d_name, pid, header.start});
    if (found.size() == kMaxImages) break;
  }
  closedir(dir);
  std::sort(found.begin(), found.end(), [](const ImageEntry& a, const ImageEntry& b) {
    return a.start != b.start ? a.start < b.start : a.name < b.name;
  });
  return found;
}

std::unique_ptr<ProcessBlock> TraceFiles::block(const std::string& image) const {
  const int dir = open_image(image);
  if (dir < 0) return nullptr;
  auto block = std::make_unique<ProcessBlock>();
  const bool ok =
      read_whole(dir, "process", block.get(), sizeof(ProcessBlock)) && process_matches(*block);
  close(dir);
  if (!ok) return nullptr;
  block->program[sizeof block->program - 1] = '\0';
  return block;
}

EventStream::~EventStream() {
  if (fd_ >= 0) close(fd_);
}

EventStream::EventStream(EventStream&& other) noexcept {
  *this = std::move(other);
}

EventStream& EventStream::operator=(EventStream&& other) noexcept {
  if (this == &other) return *this;
  if (fd_ >= 0) close(fd_);
  head_fd_ = std::exchange(other.head_fd_, -1);
  head_offset_ = other.head_offset_;
  dir_ = other.dir_;
  name_ = std::move(other.name_);
  device_ = other.device_;
  inode_ = other.inode_;
  fd_ = std::exchange(other.fd_, -1);
  ring_ = other.ring_;
  std::copy(std::begin(other.ranges_), std::end(other.ranges_), std::begin(ranges_));
  range_ = other.range_;
  ranges_count_ = std::exchange(other.ranges_count_, 0);
  buffer_ = std::move(other.buffer_);
  at_ = std::exchange(other.at_, 0);
  std::copy(std::begin(other.parts_), std::end(other.parts_), std::begin(parts_));
  part_ = other.part_;
  part_count_ = std::exchange(other.part_count_, 0);
  piece_ = other.piece_;
  other.buffer_.clear();
  return *this;
}

int EventStream::descriptor() {
  if (fd_ >= 0) return fd_;
  const int fd = openat(dir_, name_.c_str(), kReadFlags);
  if (fd < 0) return -1;
  struct stat info {};
  if (fstat(fd, &info) != 0 || info.st_dev != device_ || info.st_ino != inode_) {
    close(fd);
    return -1;
  }
  return fd;
}

void EventStream::release(int fd) {
  if (fd != fd_) close(fd);
}

bool EventStream::read_head() {
  const int fd = std::exchange(head_fd_, -1);
  buffer_.resize(kSegmentEvents);
  std::size_t bytes = 0;
  while (bytes < kSegmentEvents * sizeof(Event)) {
    const ssize_t n =
        pread(fd, reinterpret_cast<char*>(buffer_.data()) + bytes,
              kSegmentEvents * sizeof(Event) - bytes, static_cast<off_t>(head_offset_ + bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes += static_cast<std::size_t>(n);
  }
  std::size_t kept = 0;  // to the first record never written
  while (kept < bytes / sizeof(Event) && written(buffer_[kept])) ++kept;
  buffer_.resize(kept);
  return kept > 0;
}

bool EventStream::refill() {
  buffer_.clear();
  at_ = 0;
  if (head_fd_ >= 0 && read_head()) return true;
  while (range_ < ranges_count_) {
    Range& range = ranges_[range_];
    if (range.from >= range.to) {
      ++range_;
      continue;
    }
    const int fd = descriptor();
    if (fd < 0) break;
    const uint64_t want = std::min<uint64_t>(piece_, range.to - range.from);
    piece_ = std::min(piece_ * 4, kStreamPiece);
    buffer_.resize(static_cast<std::size_t>(want));
    std::size_t bytes = 0;
    while (bytes < want * sizeof(Event)) {
      const ssize_t n =
          pread(fd, reinterpret_cast<char*>(buffer_.data()) + bytes, want * sizeof(Event) - bytes,
                static_cast<off_t>(range.from * sizeof(Event) + bytes));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes += static_cast<std::size_t>(n);
    }
    release(fd);
    const std::size_t got = bytes / sizeof(Event);
    range.from += got;
    if (got < want) range.to = range.from;  // the file ends here
    // Past the first record never written, a file holds nothing; in a ring, a record being
    // rewritten is only left out.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < got; ++i) {
      if (written(buffer_[i])) {
        if (kept != i) buffer_[kept] = buffer_[i];
        ++kept;
      } else if (!ring_) {
        range.to = range.from;
        break;
      }
    }
    buffer_.resize(kept);
    if (kept > 0) return true;
  }
  std::vector<Event>().swap(buffer_);  // at its end, a stream holds no memory
  return false;
}

namespace {

// A paired record's events, as they are read: its lock, then what of the rest was whole when it
// was read (a mark published before the time it makes valid is the lock alone).
int events_read(const Event& e) {
  if (!holds_pairs(e) || e.aux < e.time) return 1;
  const bool second = (e.flags & kSecondLock) != 0 && e.begin != 0;
  if (!second) return 2;
  return (e.flags & kSecondUnlock) != 0 ? 4 : 3;
}

// A mutex_lock or mutex_unlock of a paired record, every field written.
void set_part(Event& part, EventType type, uint64_t time, uint64_t mutex, uint64_t other,
              uint64_t site, uint16_t flags, int32_t result) {
  part.time = time;
  part.begin = time;
  part.object = mutex;
  part.other = other;
  part.aux = 0;
  part.site[0] = site;
  part.site[1] = part.site[2] = part.site[3] = 0;
  part.type = type;
  part.flags = static_cast<uint16_t>(flags & kShared);
  part.result = result;
}

// Writes the events of paired record `record`, the first `count` of them, from `first`.
void expand(const Event& record, int count, Event* first) {
  const uint64_t owner = paired_owner(record);
  const bool second = (record.flags & kSecondLock) != 0;  // begin, other, result hold its pair
  if (count > 2) {
    set_part(first[2], EventType::mutex_lock, second_lock_time(record), record.begin, 0,
             second_lock_site(record), record.flags, 0);
  }
  if (count > 3) {
    set_part(first[3], EventType::mutex_unlock, second_unlock_time(record), record.begin, owner,
             second_unlock_site(record), record.flags, record.result);
  }
  if (count > 1) {
    set_part(first[1], EventType::mutex_unlock, record.aux, record.object, owner, record.site[1],
             record.flags, paired_result(record));
  }
  Event& lock = first[0];  // last: `record` may be it
  lock = record;
  lock.flags = static_cast<uint16_t>(record.flags & ~(kPaired | kSecondLock | kSecondUnlock));
  lock.aux = 0;
  lock.site[1] = lock.site[2] = lock.site[3] = 0;
  if (second) {
    lock.begin = lock.time;
    lock.other = 0;
    lock.result = 0;
  }
}

}  // namespace

Event* EventStream::split(const Event& record) {
  part_count_ = events_read(record);
  part_ = 0;
  expand(record, part_count_, parts_);
  return &parts_[0];
}

int TraceFiles::cached_image(const std::string& image) const {
  if (cached_dir_ >= 0 && cached_image_ == image) return cached_dir_;
  if (cached_dir_ >= 0) close(cached_dir_);
  if (segments_fd_ >= 0) close(segments_fd_);
  segments_fd_ = -1;
  segment_of_.clear();
  cached_dir_ = open_image(image);
  cached_image_ = image;
  if (cached_dir_ >= 0) index_segments(cached_dir_);
  return cached_dir_;
}

void TraceFiles::index_segments(int dir) const {
  segments_fd_ = open_file(dir, "segments");
  if (segments_fd_ < 0) return;
  constexpr std::size_t kPiece = 256;  // segments read at a time
  std::vector<Segment> piece(kPiece);
  for (uint64_t at = 0; at < kMaxSegments;) {
    const uint64_t want = std::min<uint64_t>(kPiece, kMaxSegments - at);
    const ssize_t n = pread(segments_fd_, piece.data(), want * sizeof(Segment),
                            static_cast<off_t>(at * sizeof(Segment)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const uint64_t got = static_cast<uint64_t>(n) / sizeof(Segment);
    for (uint64_t i = 0; i < got; ++i) {
      const Event& header = piece[i].record[0];
      if (written(header) && header.type == EventType::segment && header.object <= UINT32_MAX) {
        segment_of_.emplace(static_cast<uint32_t>(header.object), static_cast<uint32_t>(at + i));
      }
    }
    if (got < want) break;
    at += got;
  }
}

EventStream TraceFiles::events(const std::string& image, uint32_t index, uint64_t ring,
                               std::size_t held_open) const {
  EventStream stream;
  const int dir = cached_image(image);
  if (dir < 0) return stream;
  if (const auto segment = segment_of_.find(index); segment != segment_of_.end()) {
    stream.head_fd_ = segments_fd_;
    stream.head_offset_ =
        uint64_t{segment->second} * sizeof(Segment) + offsetof(Segment, record[1]);
  }
  const std::string name = fmt::format("t{}", index);
  const int fd = open_file(dir, name.c_str());
  if (fd < 0) return stream;
  struct stat info {};
  if (fstat(fd, &info) != 0) {
    close(fd);
    return stream;
  }
  stream.dir_ = dir_;
  stream.name_ = image + "/" + name;
  stream.device_ = info.st_dev;
  stream.inode_ = info.st_ino;
  stream.ring_ = ring != 0;
  const uint64_t slots = static_cast<uint64_t>(info.st_size) / sizeof(Event);
  if (ring != 0) {
    const uint64_t in_ring = std::min(slots, ring);
    const uint64_t oldest = oldest_slot(fd, in_ring);
    stream.ranges_[0] = {oldest, in_ring};
    stream.ranges_[1] = {0, oldest};
    stream.ranges_count_ = 2;
  } else {
    // To the first record never written: a file may grow while it is read.
    stream.ranges_[0] = {0, INT64_MAX / sizeof(Event)};
    stream.ranges_count_ = 1;
  }
  if (held_open < kOpenStreams) {
    stream.fd_ = fd;
  } else {
    close(fd);
  }
  return stream;
}

uint64_t TraceFiles::oldest_slot(int fd, uint64_t slots) {
  // Written in time order from the start, and again from the start once full: the oldest is
  // the first record earlier than the one before it. Records being rewritten do not count.
  std::vector<Event> piece(kStreamPiece);
  uint64_t last_time = 0;
  for (uint64_t at = 0; at < slots;) {
    const uint64_t want = std::min<uint64_t>(kStreamPiece, slots - at);
    const ssize_t n =
        pread(fd, piece.data(), want * sizeof(Event), static_cast<off_t>(at * sizeof(Event)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const uint64_t got = static_cast<uint64_t>(n) / sizeof(Event);
    for (uint64_t i = 0; i < got; ++i) {
      if (!written(piece[i])) continue;
      if (piece[i].time < last_time) return at + i;
      last_time = piece[i].time;
    }
    if (got < want) break;
    at += got;
  }
  return 0;
}

std::string TraceFiles::maps(const std::string& image) const {
  std::string text;
  const int dir = open_image(image);
  if (dir < 0) return text;
  const int fd = open_file(dir, "maps");
  close(dir);
  if (fd < 0) return text;
  char buffer[65536];
  for (std::size_t n;
       text.size() < kMaxMapsBytes && (n = read_up_to(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, std::min(n, kMaxMapsBytes - text.size()));
    if (n < sizeof buffer) break;
  }
  close(fd);
  return text;
}

std::optional<ScheduleRecords> TraceFiles::schedule(const std::string& image,
                                                    bool decisions) const {
  const int dir = open_image(image);
  if (dir < 0) return std::nullopt;
  const int fd = open_file(dir, "schedule");
  close(dir);
  if (fd < 0) return std::nullopt;
  ScheduleHeader header;
  const bool ok = read_up_to(fd, &header, sizeof header) == sizeof header &&
                  header.magic == kScheduleMagic && header.version == kScheduleVersion &&
                  header.header_size == sizeof(ScheduleHeader) &&
                  header.decision_size == sizeof(Decision);
  if (!ok) {
    close(fd);
    return std::nullopt;
  }
  ScheduleRecords records;
  records.flags = header.flags.load();
  records.total = header.total;
  records.diverged_step = header.diverged_step;
  records.diverged_thread = header.diverged_thread;
  records.diverged_kind = header.diverged_kind;
  records.escaped_thread = header.escaped_thread;
  records.escaped_site = header.escaped_site;
  records.escaped_ns = header.escaped_ns;
  const uint32_t count = std::min(header.count.load(), kMaxDecisions);
  if (decisions && count > 0 && lseek(fd, kScheduleHeaderBytes, SEEK_SET) >= 0) {
    records.decisions.resize(count);
    const std::size_t got =
        read_up_to(fd, records.decisions.data(), count * sizeof(Decision)) / sizeof(Decision);
    records.decisions.resize(got);
  }
  close(fd);
  return records;
}

}  // namespace sync_trace
