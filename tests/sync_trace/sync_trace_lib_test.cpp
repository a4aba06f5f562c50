// The tracer's logic in-process, without a traced program: trace directories written here
// record by record and read back (how each wait ended and what released it, damaged files),
// the JSON and the page written for hostile names, and the namer on this very process's globals
// (this test is built with debug information).
#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.hpp"
#include "tests/support/subprocess.hpp"
#include "tools/common/report_file.hpp"
#include "tools/sync_trace/chrome_trace.hpp"
#include "tools/sync_trace/hang_report.hpp"
#include "tools/sync_trace/heap_names.hpp"
#include "tools/sync_trace/naming.hpp"
#include "tools/sync_trace/summary.hpp"
#include "tools/sync_trace/swimlane.hpp"
#include "tools/sync_trace/trace_files.hpp"
#include "tools/sync_trace/trace_format.hpp"
#include "tools/sync_trace/trace_model.hpp"
#include "trace_view.hpp"

namespace {

namespace fs = std::filesystem;
using namespace sync_trace;
using nlohmann::json;
using testing_support::read_file;
using testing_support::ScratchDir;

constexpr uint64_t kMutex = 0x1000;
constexpr uint64_t kCond = 0x2000;
constexpr uint64_t kBarrier = 0x3000;
constexpr uint64_t kRwlock = 0x4000;
constexpr uint64_t kSem = 0x5000;

Event event(EventType type, uint64_t begin, uint64_t time, uint64_t object, uint64_t other = 0,
            uint64_t aux = 0, int32_t result = 0, uint16_t flags = 0) {
  Event e{};
  e.type = type;
  e.begin = begin;
  e.time = time;
  e.object = object;
  e.other = other;
  e.aux = aux;
  e.result = result;
  e.flags = flags;
  e.site[0] = 0x10 + static_cast<uint64_t>(type);
  return e;
}

// A trace directory as the tracer leaves it: one image of `threads` threads.
class TraceDir {
 public:
  explicit TraceDir(uint32_t threads, uint64_t cap = 1000, uint64_t dropped = 0, uint64_t ring = 0)
      : block_(std::make_unique<ProcessBlock>()) {
    ControlBlock control{};
    control.magic = kFormatMagic;
    control.version = kFormatVersion;
    control.control_size = sizeof(ControlBlock);
    control.process_size = sizeof(ProcessBlock);
    control.event_size = sizeof(Event);
    control.max_threads = kMaxThreads;
    control.cap = cap;
    control.dropped = dropped;
    control.ring = ring;
    write(scratch_.file("control"), &control, sizeof control);
    fs::create_directory(image());
    block_->magic = kFormatMagic;
    block_->version = kFormatVersion;
    block_->process_size = sizeof(ProcessBlock);
    block_->thread_slot_size = sizeof(ThreadSlot);
    block_->object_slot_size = sizeof(ObjectSlot);
    block_->pid = 4242;
    block_->start = 1;
    std::snprintf(block_->program, sizeof block_->program, "/bin/program");
    block_->threads = threads;
    for (uint32_t i = 0; i < threads; ++i) {
      block_->thread[i].index = i;
      block_->thread[i].tid = 4242 + static_cast<int>(i);
      block_->thread[i].state = static_cast<uint32_t>(ThreadState::exited);
    }
    events_.resize(threads);
  }

  void add(uint32_t thread, const Event& e) { events_[thread].push_back(e); }
  const std::vector<Event>& events(uint32_t thread) const { return events_[thread]; }
  // Each thread's records as the tracer packs them: a lock followed by its unlock by the same
  // thread, one record; a lock taken at once and its unlock followed by another such lock (and
  // its unlock), the same record.
  void pack_pairs() {
    for (std::size_t t = 0; t < events_.size(); ++t) {
      std::vector<Event> packed;
      const std::vector<Event>& from = events_[t];
      for (std::size_t i = 0; i < from.size();) {
        Event record = from[i++];
        if (i < from.size() && pairs_with(record, from[i], t)) pair(record, from[i++]);
        if (i < from.size() && second_lock_fits(record, from[i])) {
          record.begin = from[i].object;
          record.other = from[i].time - record.aux;
          record.site[3] = static_cast<uint32_t>(from[i].site[0] - record.site[0]);
          record.flags |= kSecondLock;
          ++i;
          if (i < from.size() && second_unlock_fits(record, from[i])) {
            record.other |= (from[i].time - second_lock_time(record)) << 32;
            record.site[3] |= uint64_t{static_cast<uint32_t>(from[i].site[0] - record.site[1])}
                              << 32;
            record.result = from[i].result;
            record.flags |= kSecondUnlock;
            ++i;
          }
        }
        packed.push_back(record);
      }
      events_[t] = packed;
    }
  }
  // A segment in the image's segments file naming thread `thread` (`used`: its header written),
  // holding `events` (at most kSegmentEvents).
  void add_segment(uint32_t thread, const std::vector<Event>& events, bool used = true) {
    Segment segment{};
    segment.record[0] = event(EventType::segment, 1, used ? 1 : 0, thread);
    for (std::size_t i = 0; i < events.size() && i < kSegmentEvents; ++i)
      segment.record[1 + i] = events[i];
    segments_.push_back(segment);
  }
  ThreadSlot& slot(uint32_t thread) { return block_->thread[thread]; }
  ProcessBlock& block() { return *block_; }
  // The live owner table: thread `owner` (an index) holds `mutex` once.
  void owns(uint64_t mutex, uint32_t owner) {
    for (ObjectSlot& object : block_->objects) {
      if (object.address == 0) {
        object.address = mutex;
        object.owner = static_cast<uint64_t>(tid(owner)) << 32 | 1;
        return;
      }
    }
  }
  static uint32_t tid(uint32_t index) { return 4242 + index; }
  static bool taken_at_once(const Event& e) {
    return e.type == EventType::mutex_lock && e.begin == e.time && e.other == 0 && e.result == 0 &&
           (e.flags & (kContended | kPaired)) == 0;
  }
  static bool pairs_with(const Event& lock, const Event& unlock, std::size_t thread) {
    return lock.type == EventType::mutex_lock && lock.result == 0 && (lock.flags & kPaired) == 0 &&
           unlock.type == EventType::mutex_unlock && unlock.object == lock.object &&
           unlock.other == tid(static_cast<uint32_t>(thread)) && unlock.time >= lock.time &&
           (unlock.flags & kShared) == (lock.flags & kShared);
  }
  static void pair(Event& lock, const Event& unlock) {
    lock.site[1] = unlock.site[0];
    lock.site[2] = unlock.other | uint64_t{static_cast<uint32_t>(unlock.result)} << 32;
    lock.aux = unlock.time;
    lock.flags |= kPaired;
  }
  static bool second_lock_fits(const Event& record, const Event& lock) {
    return (record.flags & (kPaired | kSecondLock)) == kPaired && record.begin == record.time &&
           record.other == 0 && record.result == 0 && record.site[3] == 0 && taken_at_once(lock) &&
           (lock.flags & kShared) == (record.flags & kShared) && lock.time >= record.aux &&
           lock.time - record.aux <= UINT32_MAX;
  }
  static bool second_unlock_fits(const Event& record, const Event& unlock) {
    return unlock.type == EventType::mutex_unlock && unlock.object == record.begin &&
           unlock.other == (record.site[2] & UINT32_MAX) &&
           unlock.time >= second_lock_time(record) &&
           unlock.time - second_lock_time(record) <= UINT32_MAX;
  }
  // Thread `thread` is blocked, since `since`, in `call` on `object` (`other`: a condition's
  // mutex, a join's thread index).
  void blocked(uint32_t thread, EventType call, uint64_t object, uint64_t other, uint64_t since) {
    ThreadSlot& s = slot(thread);
    s.state = static_cast<uint32_t>(ThreadState::blocked);
    s.call = static_cast<uint32_t>(call);
    s.object = object;
    s.other = other;
    s.since = since;
  }

  // Writes the files; `tail` bytes of garbage or zeros after thread 0's records.
  std::string finish(const std::string& tail = "") {
    write(image() + "/process", block_.get(), sizeof(ProcessBlock));
    if (!segments_.empty())
      write(image() + "/segments", segments_.data(), segments_.size() * sizeof(Segment));
    std::ofstream(image() + "/maps");
    for (std::size_t t = 0; t < events_.size(); ++t) {
      std::string bytes(reinterpret_cast<const char*>(events_[t].data()),
                        events_[t].size() * sizeof(Event));
      if (t == 0) bytes += tail;
      write(image() + "/t" + std::to_string(t), bytes.data(), bytes.size());
    }
    return scratch_.path();
  }

 private:
  std::string image() const { return scratch_.file("p4242.0"); }
  static void write(const std::string& path, const void* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  ScratchDir scratch_{"ptk_trace_dir"};
  std::unique_ptr<ProcessBlock> block_;
  std::vector<std::vector<Event>> events_;
  std::vector<Segment> segments_;
};

Trace read(TraceDir& dir, uint64_t ended_at = 0) {
  std::string error;
  std::optional<Trace> trace = read_trace(dir.finish(), error, ended_at);
  EXPECT_TRUE(trace.has_value()) << error;
  return trace ? *trace : Trace{};
}

// ---- How a wait ended, and what released it ----

struct WaitCase {
  const char* label;
  std::vector<std::pair<uint32_t, Event>> events;  // (thread, record), in any order
  WaitEnd how;
  std::optional<uint32_t> released_by_thread;
  EventType release_type = EventType::mutex_unlock;
};

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.label;
}

class Waits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Waits, EndAndReleaser) {
  const WaitCase& c = GetParam();
  TraceDir dir(2);
  for (const auto& [thread, e] : c.events) dir.add(thread, e);
  const Trace trace = read(dir);
  ASSERT_EQ(trace.waits.size(), 1u);
  const Wait& wait = trace.waits[0];
  EXPECT_EQ(wait_end_name(wait.how), std::string(wait_end_name(c.how)));
  ASSERT_EQ(wait.released_by.has_value(), c.released_by_thread.has_value());
  if (wait.released_by) {
    const Release& release = trace.releases[*wait.released_by];
    EXPECT_EQ(trace.threads[release.thread].index, *c.released_by_thread);
    EXPECT_EQ(release.type, c.release_type);
  }
}

const WaitCase kWaits[] = {
    {"ContendedLockEndsByTheHoldersUnlock",
     {{0, event(EventType::mutex_unlock, 100, 100, kMutex)},
      {1, event(EventType::mutex_lock, 50, 120, kMutex, TraceDir::tid(0), 0, 0, kContended)}},
     WaitEnd::acquired,
     0u},
    {"UnlockBeforeTheRequestReleasesNothing",
     {{0, event(EventType::mutex_unlock, 40, 40, kMutex)},
      {1, event(EventType::mutex_lock, 50, 120, kMutex, TraceDir::tid(0), 0, 0, kContended)}},
     WaitEnd::acquired,
     std::nullopt},
    {"TimedLockThatTimesOut",
     {{1, event(EventType::mutex_timedlock, 50, 120, kMutex, TraceDir::tid(0), 0, ETIMEDOUT,
                kTimed | kContended)}},
     WaitEnd::timed_out,
     std::nullopt},
    {"SignalSinceTheWaitBegan",
     {{0, event(EventType::cond_signal, 20, 20, kCond, 0, 1)},
      {1, event(EventType::cond_wait, 10, 30, kCond, kMutex)}},
     WaitEnd::signalled,
     0u,
     EventType::cond_signal},
    {"BroadcastSinceTheWaitBegan",
     {{0, event(EventType::cond_broadcast, 20, 20, kCond, 0, 1)},
      {1, event(EventType::cond_wait, 10, 30, kCond, kMutex)}},
     WaitEnd::broadcast,
     0u,
     EventType::cond_broadcast},
    {"SignalBeforeTheWaitIsSpurious",
     {{0, event(EventType::cond_signal, 5, 5, kCond, 0, 0)},
      {1, event(EventType::cond_wait, 10, 30, kCond, kMutex)}},
     WaitEnd::spurious,
     std::nullopt},
    {"DeadlineReached",
     {{1, event(EventType::cond_wait, 10, 30, kCond, kMutex, 0, ETIMEDOUT, kTimed)}},
     WaitEnd::timed_out,
     std::nullopt},
    {"InjectedEvenWithASignal",
     {{0, event(EventType::cond_signal, 20, 20, kCond, 0, 1)},
      {1, event(EventType::cond_wait, 10, 30, kCond, kMutex, 0, 0, kInjected)}},
     WaitEnd::injected,
     std::nullopt},
    {"JoinEndsByTheThreadsExit",
     {{1, event(EventType::thread_exit, 50, 50, 0)}, {0, event(EventType::join, 10, 60, 0xabc, 1)}},
     WaitEnd::joined,
     1u,
     EventType::thread_exit},
    {"TimedJoinThatTimesOut",
     {{0, event(EventType::join, 10, 60, 0xabc, 1, 0, ETIMEDOUT, kTimed)}},
     WaitEnd::timed_out,
     std::nullopt},
    {"SpinThatSpunEndsByTheUnlock",
     {{0, event(EventType::spin_unlock, 100, 100, kMutex, TraceDir::tid(0))},
      {1, event(EventType::spin_lock, 50, 120, kMutex, TraceDir::tid(0), 0, 0, kContended)}},
     WaitEnd::acquired,
     0u,
     EventType::spin_unlock},
    {"CancelledInTheWait",
     {{0, event(EventType::cond_signal, 20, 20, kCond, 0, 1)},
      {1, event(EventType::cond_wait, 10, 30, kCond, kMutex, 0, ECANCELED, kCancelled)}},
     WaitEnd::cancelled,
     std::nullopt},
    // An unlock that failed (EPERM: not the owner's) releases no one.
    {"FailedUnlockReleasesNothing",
     {{0, event(EventType::mutex_unlock, 100, 100, kMutex, 0, 0, EPERM)},
      {1, event(EventType::mutex_lock, 50, 120, kMutex, TraceDir::tid(0), 0, 0, kContended)}},
     WaitEnd::acquired,
     std::nullopt},
    // EOWNERDEAD takes the mutex all the same.
    {"OwnerDeadIsAnAcquisition",
     {{0, event(EventType::mutex_unlock, 100, 100, kMutex)},
      {1,
       event(EventType::mutex_lock, 50, 120, kMutex, TraceDir::tid(0), 0, EOWNERDEAD, kContended)}},
     WaitEnd::acquired,
     0u},
    // A read-write lock's waits end as a mutex's: by the last unlock by another thread since
    // the request, a reader's as well as a writer's.
    {"WriterWaitsForTheReadersUnlock",
     {{0, event(EventType::rwlock_rdlock, 10, 10, kRwlock)},
      {0, event(EventType::rwlock_unlock, 100, 100, kRwlock)},
      {1, event(EventType::rwlock_wrlock, 50, 120, kRwlock, 0, 0, 0, kContended)}},
     WaitEnd::acquired,
     0u,
     EventType::rwlock_unlock},
    {"ReaderWaitsForTheWritersUnlock",
     {{0, event(EventType::rwlock_unlock, 100, 100, kRwlock, TraceDir::tid(0))},
      {1, event(EventType::rwlock_rdlock, 50, 120, kRwlock, TraceDir::tid(0), 0, 0, kContended)}},
     WaitEnd::acquired,
     0u,
     EventType::rwlock_unlock},
    {"TimedWriteLockThatTimesOut",
     {{1, event(EventType::rwlock_wrlock, 50, 120, kRwlock, TraceDir::tid(0), 0, ETIMEDOUT,
                kTimed | kContended)}},
     WaitEnd::timed_out,
     std::nullopt},
    // A semaphore wait that found the value 0 ends by the last post since it was asked.
    {"SemaphoreWaitEndsByAPost",
     {{0, event(EventType::sem_post, 100, 100, kSem, 0)},
      {1, event(EventType::sem_wait, 50, 120, kSem, 0, 0, 0, kContended)}},
     WaitEnd::acquired,
     0u,
     EventType::sem_post},
    {"PostBeforeTheRequestReleasesNothing",
     {{0, event(EventType::sem_post, 40, 40, kSem, 0)},
      {1, event(EventType::sem_wait, 50, 120, kSem, 0, 0, 0, kContended)}},
     WaitEnd::acquired,
     std::nullopt},
    {"SemaphoreDeadlineReached",
     {{1, event(EventType::sem_wait, 50, 120, kSem, 0, 0, ETIMEDOUT, kTimed | kContended)}},
     WaitEnd::timed_out,
     std::nullopt},
    {"SemaphoreWaitEndedByASignalHandler",
     {{1, event(EventType::sem_wait, 50, 120, kSem, 0, 0, EINTR, kContended)}},
     WaitEnd::interrupted,
     std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Model, Waits, ::testing::ValuesIn(kWaits),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Model, BarrierUsesAreNumberedByArrivalAndReleasedByTheLast) {
  TraceDir dir(3);
  dir.add(0, event(EventType::barrier_init, 1, 1, kBarrier, 0, 3));
  // Two uses of a barrier of three: arrivals (begin) in the order 0, 2, 1, then 1, 0, 2.
  dir.add(0, event(EventType::barrier_wait, 10, 40, kBarrier));
  dir.add(2, event(EventType::barrier_wait, 20, 41, kBarrier, 0, 0, PTHREAD_BARRIER_SERIAL_THREAD));
  dir.add(1, event(EventType::barrier_wait, 30, 42, kBarrier));
  dir.add(1, event(EventType::barrier_wait, 50, 80, kBarrier));
  dir.add(0, event(EventType::barrier_wait, 60, 81, kBarrier));
  dir.add(2, event(EventType::barrier_wait, 70, 82, kBarrier));
  const Trace trace = read(dir);
  ASSERT_EQ(trace.waits.size(), 6u);
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> seen;  // thread, arrival, how
  for (const Wait& w : trace.waits) {
    seen.emplace_back(trace.threads[w.thread].index, w.arrival, wait_end_name(w.how));
    if (w.how == WaitEnd::released) {
      ASSERT_TRUE(w.released_by.has_value());
      const uint32_t last = w.begin < 45 ? 1 : 2;
      EXPECT_EQ(trace.threads[trace.releases[*w.released_by].thread].index, last);
    }
  }
  EXPECT_EQ(seen,
            (std::vector<std::tuple<uint32_t, uint32_t, std::string>>{{0, 1, "released"},
                                                                      {2, 2, "released"},
                                                                      {1, 3, "last arrival"},
                                                                      {1, 1, "released"},
                                                                      {0, 2, "released"},
                                                                      {2, 3, "last arrival"}}));
  EXPECT_TRUE(trace.waits[1].serial);
  EXPECT_EQ(trace.objects.at(trace.object_index.at({0, kBarrier})).waits, 6u);
}

// Read holds are many, each given up by its own thread's unlock; a writer's unlock gives up no
// read hold. What is left at the end is who holds the lock for reading.
TEST(Model, ReadHoldsLeftAtTheEndAreTheReaders) {
  TraceDir dir(3);
  dir.add(0, event(EventType::rwlock_rdlock, 10, 10, kRwlock));
  dir.add(1, event(EventType::rwlock_tryrdlock, 11, 11, kRwlock));
  dir.add(2, event(EventType::rwlock_rdlock, 12, 12, kRwlock));
  dir.add(1, event(EventType::rwlock_unlock, 20, 20, kRwlock));
  dir.add(2, event(EventType::rwlock_rdlock, 21, 21, kRwlock));  // a second hold
  dir.add(2, event(EventType::rwlock_unlock, 22, 22, kRwlock));
  dir.add(0, event(EventType::rwlock_unlock, 30, 30, kRwlock, 0, 0, EPERM));  // failed
  const Trace trace = read(dir);
  const auto readers = trace.readers.find({0, kRwlock});
  ASSERT_NE(readers, trace.readers.end());
  std::vector<uint32_t> holders;
  for (const std::size_t t : readers->second) holders.push_back(trace.threads[t].index);
  EXPECT_EQ(holders, (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(trace.objects.at(trace.object_index.at({0, kRwlock})).acquisitions, 4u);
}

// A semaphore's row: its waits that took one, those that had to wait, and its posts.
TEST(Summary, ASemaphoreCountsItsPostsAsSignals) {
  TraceDir dir(2);
  dir.add(0, event(EventType::sem_init, 1, 1, kSem, 0, 0));
  dir.add(0, event(EventType::sem_post, 10, 10, kSem));
  dir.add(0, event(EventType::sem_post, 40, 40, kSem));
  dir.add(1, event(EventType::sem_trywait, 20, 20, kSem, 1));
  dir.add(1, event(EventType::sem_trywait, 25, 25, kSem, 0, 0, EAGAIN));
  dir.add(1, event(EventType::sem_wait, 30, 50, kSem, 0, 0, 0, kContended));
  Trace trace = read(dir);
  name_trace(trace);
  const SummaryRows rows = summary_rows(trace, false);
  ASSERT_EQ(rows.objects.size(), 1u);
  const ObjectRow& row = rows.objects[0];
  EXPECT_EQ(row.kind, "semaphore");
  EXPECT_EQ(row.acquired, "2");
  EXPECT_EQ(row.contended, "50.0%");
  EXPECT_EQ(row.waits, "1");
  EXPECT_EQ(row.total, "20 ns");
  EXPECT_EQ(row.signals, "2");
  EXPECT_EQ(row.no_waiter, "-");
  const std::string text = summary_text(trace);
  EXPECT_NE(text.find("mutex  condition  barrier  join  rwlock  semaphore"), std::string::npos)
      << text;
}

TEST(Model, CallInProgressIsAWaitUntilTheProgramEnded) {
  TraceDir dir(2);
  dir.add(0, event(EventType::mutex_lock, 10, 11, kMutex));
  ThreadSlot& slot = dir.slot(1);
  slot.state = static_cast<uint32_t>(ThreadState::blocked);
  slot.call = static_cast<uint64_t>(EventType::mutex_lock);
  slot.object = kMutex;
  slot.since = 70;
  const Trace trace = read(dir, 200);
  ASSERT_EQ(trace.waits.size(), 1u);
  EXPECT_EQ(trace.waits[0].how, WaitEnd::unfinished);
  EXPECT_EQ(trace.waits[0].kind, WaitKind::mutex);
  EXPECT_EQ(trace.waits[0].begin, 70u);
  EXPECT_EQ(trace.waits[0].end, 200u);
  EXPECT_EQ(trace.objects.at(0).longest_wait, 130u);
}

// A call in progress at the end counts as a wait of its object, unfinished.
TEST(Summary, AnUnfinishedWaitIsCountedAsOne) {
  TraceDir dir(2);
  dir.add(0, event(EventType::mutex_lock, 10, 11, kMutex));
  ThreadSlot& slot = dir.slot(1);
  slot.state = static_cast<uint32_t>(ThreadState::blocked);
  slot.call = static_cast<uint64_t>(EventType::mutex_lock);
  slot.object = kMutex;
  slot.since = 70;
  const Trace trace = read(dir, 200);
  const SummaryRows rows = summary_rows(trace, true);
  ASSERT_EQ(rows.objects.size(), 1u);
  EXPECT_EQ(rows.objects[0].waits, "1 (1 unfinished)");
  EXPECT_EQ(rows.objects[0].total, "130 ns");
}

// What costs most comes first: objects by total wait, then contention, then first use; past
// the first rows, the objects with a negligible share of the waiting are one line; threads by
// the time blocked; one thread count, of the threads that ran.
TEST(Summary, LeadsWithWhatCostsMost) {
  Trace trace;
  trace.images.push_back(Image{});
  for (int i = 0; i < 3; ++i) {
    Thread t;
    t.tid = i == 2 ? 0 : 100 + i;  // the third never ran
    t.name = "t" + std::to_string(i);
    trace.threads.push_back(t);
  }
  trace.thread_stats.resize(3);
  trace.thread_stats[0].blocked[0] = 5;
  trace.thread_stats[1].blocked[1] = 50;
  const auto object = [&](const std::string& name, uint64_t wait, uint64_t contended) {
    ObjectStats o;
    o.name = name;
    o.total_wait = wait;
    o.contended = contended;
    o.acquisitions = contended;
    trace.objects.push_back(o);
  };
  object("quiet", 0, 0);
  object("contended", 0, 3);
  object("slow", 1000000, 0);
  for (std::size_t i = 0; i < kSummaryObjects + 5; ++i) object("idle" + std::to_string(i), 0, 0);
  const SummaryRows folded = summary_rows(trace, true);
  ASSERT_GE(folded.objects.size(), 3u);
  EXPECT_EQ(folded.objects[0].object->name, "slow");
  EXPECT_EQ(folded.objects[1].object->name, "contended");
  EXPECT_EQ(folded.objects[2].object->name, "quiet");
  EXPECT_EQ(folded.objects.size(), kSummaryObjects);
  EXPECT_EQ(folded.folded, trace.objects.size() - kSummaryObjects);
  EXPECT_EQ(summary_rows(trace, false).objects.size(), trace.objects.size());
  // Where nothing waited at all, the idle objects are folded all the same.
  for (ObjectStats& o : trace.objects) o.total_wait = 0;
  EXPECT_EQ(summary_rows(trace, true).folded, trace.objects.size() - kSummaryObjects);
  ASSERT_EQ(folded.threads.size(), 2u);
  EXPECT_EQ(folded.threads[0].thread, 1u);
  EXPECT_EQ(thread_count(trace), 2u);
  const std::string text = summary_text(trace);
  EXPECT_NE(text.find("sync_trace: 2 threads in 1 process image"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("  {} more objects, each with less than 0.1% of the waiting\n",
                                  folded.folded)),
            std::string::npos)
      << text;
}

TEST(Model, SignalsThatFindNoWaiterAreCounted) {
  TraceDir dir(1);
  dir.add(0, event(EventType::cond_signal, 10, 10, kCond, 0, 0));
  dir.add(0, event(EventType::cond_broadcast, 20, 20, kCond, 0, 2));
  dir.add(0, event(EventType::cond_signal, 30, 30, kCond, 0, 0));
  const Trace trace = read(dir);
  ASSERT_EQ(trace.objects.size(), 1u);
  EXPECT_EQ(trace.objects[0].signals, 3u);
  EXPECT_EQ(trace.objects[0].signals_without_waiter, 2u);
  EXPECT_EQ(trace.releases.size(), 3u) << "every signal and broadcast is shown";
}

// ---- The hang report from the live state ----

Trace named(TraceDir& dir, uint64_t now) {
  Trace trace = read(dir, now);
  for (Thread& t : trace.threads) t.name = t.index == 0 ? "main" : "T#" + std::to_string(t.index);
  for (ObjectStats& o : trace.objects) o.name = fmt::format("m{:x}", o.address);
  for (Image& i : trace.images) i.gone = false;  // the test's process block names no live pid
  for (LiveImage& i : trace.live_images) i.running = true;
  return trace;
}

// The history's findings: what is a misuse or an inversion, and what only looks like one.
struct HistoryCase {
  const char* label;
  std::vector<std::pair<uint32_t, Event>> events;
  std::vector<std::string> findings;
};

void PrintTo(const HistoryCase& c, std::ostream* out) {
  *out << c.label;
}

class History : public ::testing::TestWithParam<HistoryCase> {};

constexpr uint64_t kOther = 0x4000;
constexpr uint64_t kGate = 0x5000;

Event lock(uint64_t mutex, uint64_t at) {
  return event(EventType::mutex_lock, at, at, mutex);
}
Event unlock(uint64_t mutex, uint64_t at, int32_t result = 0, uint64_t owner = 0) {
  return event(EventType::mutex_unlock, at, at, mutex, owner, 0, result);
}

TEST_P(History, Findings) {
  TraceDir dir(3);
  for (const auto& [thread, e] : GetParam().events) dir.add(thread, e);
  const Trace trace = named(dir, 10000);
  EXPECT_EQ(history_findings(trace), GetParam().findings);
}

Event rwlock(EventType type, uint64_t at) {
  return event(type, at, at, kRwlock);
}
Event rwlock_unlock(uint64_t at, uint64_t writer = 0) {
  return event(EventType::rwlock_unlock, at, at, kRwlock, writer);
}

const HistoryCase kHistory[] = {
    // A read-write lock takes part in lock orders: a reader waits for a writer.
    {"RwlockInversionIsAPotentialDeadlock",
     {{1, rwlock(EventType::rwlock_wrlock, 10)},
      {1, lock(kMutex, 20)},
      {1, unlock(kMutex, 30)},
      {1, rwlock_unlock(40, TraceDir::tid(1))},
      {2, lock(kMutex, 50)},
      {2, rwlock(EventType::rwlock_rdlock, 60)},
      {2, rwlock_unlock(70)},
      {2, unlock(kMutex, 80)}},
     {"potential deadlock: T#1 took m4000 then m1000 (, ); T#2 took m1000 then m4000 for "
      "reading (, )"}},
    // ... but a reader never waits for a reader.
    {"ReadersInvertedIsNone",
     {{1, rwlock(EventType::rwlock_rdlock, 10)},
      {1, lock(kMutex, 20)},
      {1, unlock(kMutex, 30)},
      {1, rwlock_unlock(40)},
      {2, lock(kMutex, 50)},
      {2, rwlock(EventType::rwlock_tryrdlock, 60)},
      {2, rwlock_unlock(70)},
      {2, unlock(kMutex, 80)}},
     {}},
    {"InversionIsAPotentialDeadlock",
     {{1, lock(kMutex, 10)},
      {1, lock(kOther, 20)},
      {1, unlock(kOther, 30)},
      {1, unlock(kMutex, 40)},
      {2, lock(kOther, 50)},
      {2, lock(kMutex, 60)},
      {2, unlock(kMutex, 70)},
      {2, unlock(kOther, 80)}},
     {"potential deadlock: T#1 took m1000 then m4000 (, ); T#2 took m4000 then m1000 (, )"}},
    {"InversionUnderACommonGateIsNone",
     {{1, lock(kGate, 5)},
      {1, lock(kMutex, 10)},
      {1, lock(kOther, 20)},
      {1, unlock(kOther, 30)},
      {1, unlock(kMutex, 40)},
      {1, unlock(kGate, 45)},
      {2, lock(kGate, 46)},
      {2, lock(kOther, 50)},
      {2, lock(kMutex, 60)},
      {2, unlock(kMutex, 70)},
      {2, unlock(kOther, 80)},
      {2, unlock(kGate, 85)}},
     {}},
    // Once without the gate, the inversion can deadlock again.
    {"AGateThatIsNotAlwaysTakenIsNone",
     {{1, lock(kGate, 5)},
      {1, lock(kMutex, 10)},
      {1, lock(kOther, 20)},
      {1, unlock(kOther, 30)},
      {1, unlock(kMutex, 40)},
      {1, unlock(kGate, 45)},
      {1, lock(kMutex, 46)},
      {1, lock(kOther, 47)},
      {1, unlock(kOther, 48)},
      {1, unlock(kMutex, 49)},
      {2, lock(kGate, 50)},
      {2, lock(kOther, 51)},
      {2, lock(kMutex, 60)},
      {2, unlock(kMutex, 70)},
      {2, unlock(kOther, 80)},
      {2, unlock(kGate, 85)}},
     {"potential deadlock: T#1 took m1000 then m4000 (, ); T#2 took m4000 then m1000 (, )"}},
    // A recursive mutex taken twice and given up once is still held: the next one taken is an
    // order after it.
    {"RecursionKeepsTheMutexHeld",
     {{1, lock(kMutex, 10)},
      {1, lock(kMutex, 11)},
      {1, unlock(kMutex, 12)},
      {1, lock(kOther, 20)},
      {1, unlock(kOther, 30)},
      {1, unlock(kMutex, 40)},
      {2, lock(kOther, 50)},
      {2, lock(kMutex, 60)},
      {2, unlock(kMutex, 70)},
      {2, unlock(kOther, 80)}},
     {"potential deadlock: T#1 took m1000 then m4000 (, ); T#2 took m4000 then m1000 (, )"}},
    // A failed unlock is still the misuse it attempted, and gives the mutex up to no one.
    {"FailedUnlockByAnotherThread",
     {{1, lock(kMutex, 10)},
      {2, unlock(kMutex, 20, EPERM, TraceDir::tid(1))},
      {1, lock(kOther, 30)},
      {1, unlock(kOther, 31)},
      {1, unlock(kMutex, 40)},
      {2, lock(kOther, 50)},
      {2, lock(kMutex, 60)},
      {2, unlock(kMutex, 70)},
      {2, unlock(kOther, 80)}},
     {"potential deadlock: T#1 took m1000 then m4000 (, ); T#2 took m4000 then m1000 (, )",
      "misuse: T#2 unlocked m1000, held by T#1"}},
    // Waiting while holding another mutex is a finding only when a signaller takes that mutex.
    {"WaitHoldingAMutexNoSignallerNeeds",
     {{1, lock(kOther, 10)},
      {1, lock(kMutex, 11)},
      {1, event(EventType::cond_wait, 12, 30, kCond, kMutex)},
      {0, event(EventType::cond_signal, 20, 20, kCond, 0, 1)}},
     {}},
    {"NestedMonitor",
     {{1, lock(kOther, 10)},
      {1, lock(kMutex, 11)},
      {1, event(EventType::cond_wait, 12, 30, kCond, kMutex)},
      {1, unlock(kMutex, 31)},
      {1, unlock(kOther, 32)},
      {0, lock(kOther, 40)},
      {0, event(EventType::cond_signal, 41, 41, kCond, 0, 0)},
      {0, unlock(kOther, 42)}},
     {"misuse: T#1 waits on m2000 while holding m4000"}},
    // Destroying a condition right after a broadcast: no waiter is left unwoken (aux 0).
    {"DestroyAfterBroadcast",
     {{0, event(EventType::cond_broadcast, 20, 20, kCond, 0, 9)},
      {0, event(EventType::cond_destroy, 21, 21, kCond, 0, 0)}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Model, History, ::testing::ValuesIn(kHistory),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(HangReport, CycleOfThreeAndAJoinIntoIt) {
  TraceDir dir(4);
  for (uint32_t t = 1; t < 4; ++t) dir.add(t, event(EventType::thread_start, 1, 1, 0));
  // T#1 waits on m1000 held by T#2, T#2 on m2000 held by T#3, T#3 on m3000 held by T#1; main
  // joins T#1.
  dir.owns(0x1000, 2);
  dir.owns(0x2000, 3);
  dir.owns(0x3000, 1);
  dir.blocked(1, EventType::mutex_lock, 0x1000, 0, 100);
  dir.blocked(2, EventType::mutex_lock, 0x2000, 0, 100);
  dir.blocked(3, EventType::mutex_lock, 0x3000, 0, 100);
  dir.blocked(0, EventType::join, 0xabc, 1, 100);
  const Trace trace = named(dir, 2000000100);
  const std::vector<std::string> report = hang_report(trace, 2000000100);
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[0], "hang: every thread blocked for 2.0 s (4 threads)");
  EXPECT_EQ(report[1], "deadlock: T#1 \u2192 T#2 \u2192 T#3 \u2192 T#1 on m1000 / m2000 / m3000");
  EXPECT_EQ(report[2], "all asleep: every live thread is blocked (4 threads)");
  EXPECT_EQ(first_finding(report), report[1]);
  EXPECT_EQ(report.back(), "thread T#3: mutex m3000 held by T#1, for 2.000 s");
}

// A slot goes to the next thread once its own has ended: T#1 took m1000, returned and gave its
// slot to T#2, which now waits for m1000. T#1 is known by its events (its start names its tid),
// T#2 by the slot, and the report follows the lock to the thread that left it held.
TEST(HangReport, AThreadWhoseSlotWentToAnotherIsKnownByItsEvents) {
  TraceDir dir(3);
  constexpr uint64_t kFirstTid = 4300;
  dir.add(1, event(EventType::thread_start, 10, 10, 0, 0, kFirstTid));
  dir.add(1, event(EventType::mutex_lock, 20, 20, kMutex));
  dir.add(1, event(EventType::thread_exit, 30, 30, 0, 0, 0, 0));
  dir.add(2, event(EventType::thread_start, 40, 40, 0, 0, 5000));
  ThreadSlot& reused = dir.slot(1);
  reused.index = 2;
  reused.tid = 5000;
  dir.blocked(1, EventType::mutex_lock, kMutex, kFirstTid, 50);  // slot 1: T#2
  dir.slot(2).state = static_cast<uint32_t>(ThreadState::unused);
  dir.blocked(0, EventType::join, 0xabc, 2, 100);
  const Trace trace = named(dir, 2000000100);
  ASSERT_EQ(trace.threads.size(), 3u);
  EXPECT_EQ(trace.threads[1].tid, static_cast<int>(kFirstTid));
  EXPECT_TRUE(trace.threads[1].exited);
  EXPECT_EQ(trace.live_threads[1].tid, static_cast<int>(kFirstTid));
  EXPECT_EQ(trace.threads[2].tid, 5000);
  EXPECT_EQ(trace.live_threads[2].state, ThreadState::blocked);
  const std::vector<std::string> report = hang_report(trace, 2000000100);
  EXPECT_EQ(first_finding(report),
            "abandoned lock: T#2 waits for m1000, held by T#1, which returned without unlocking it")
      << testing::PrintToString(report);
}

// A writer waits for every reader of its lock: a reader that waits for the writer's mutex closes
// a cycle, and so does one of two readers (the other is free to go on).
TEST(HangReport, AWriterWaitsForEveryReader) {
  for (const bool two_readers : {false, true}) {
    SCOPED_TRACE(two_readers ? "two readers" : "one reader");
    TraceDir dir(4);
    for (uint32_t t = 1; t < 4; ++t) dir.add(t, event(EventType::thread_start, 1, 1, 0));
    dir.add(1, event(EventType::rwlock_rdlock, 10, 10, kRwlock));
    if (two_readers) dir.add(3, event(EventType::rwlock_rdlock, 11, 11, kRwlock));
    dir.add(2, event(EventType::mutex_lock, 12, 12, kMutex));
    dir.owns(kMutex, 2);
    dir.blocked(1, EventType::mutex_lock, kMutex, 0, 100);
    dir.blocked(2, EventType::rwlock_wrlock, kRwlock, 0, 100);
    dir.blocked(0, EventType::join, 0xabc, 1, 100);
    if (!two_readers) dir.blocked(3, EventType::join, 0xabd, 1, 100);
    const Trace trace = named(dir, 2000000100);
    const std::vector<std::string> report = hang_report(trace, 2000000100);
    EXPECT_EQ(first_finding(report), "deadlock: T#1 \u2194 T#2 on m1000 / m4000")
        << testing::PrintToString(report);
  }
}

// A semaphore's last post, and how much of that a trace that dropped events can say.
TEST(HangReport, ASemaphoresPostsAreWhatTheTraceKept) {
  for (const uint64_t dropped : {uint64_t{0}, uint64_t{7}}) {
    TraceDir dir(2);
    dir.add(1, event(EventType::thread_start, 1, 1, 0));
    dir.add(0, event(EventType::sem_post, 10, 10, kSem));
    dir.add(0, event(EventType::sem_post, 20, 20, kSem));
    dir.slot(0).dropped = dropped;
    dir.blocked(1, EventType::sem_wait, kSem, 0, 100);
    dir.blocked(0, EventType::join, 0xabc, 1, 100);
    const Trace trace = named(dir, 2000000100);
    const std::vector<std::string> report = hang_report(trace, 2000000100);
    const std::string posts =
        dropped == 0 ? "2 posts in all"
                     : "2 posts kept (the trace dropped 7 events of this process: a post may be "
                       "among them)";
    EXPECT_EQ(first_finding(report),
              "semaphore: T#1 waits on m5000 (value 0); its last post was by main, " + posts)
        << testing::PrintToString(report);
  }
}

// A one-condition buffer: a consumer's signal woke the other consumer while the producer waits.
TEST(HangReport, AWakeOfTheSignallersOwnKind) {
  TraceDir dir(4);
  dir.add(2, event(EventType::cond_signal, 50, 50, kCond, 0, 2));
  dir.add(3, event(EventType::cond_wait, 10, 60, kCond, kMutex));
  dir.blocked(1, EventType::cond_wait, kCond, kMutex, 20);
  dir.blocked(3, EventType::cond_wait, kCond, kMutex, 70);
  dir.blocked(2, EventType::cond_wait, kCond, kMutex, 80);
  dir.blocked(0, EventType::join, 0xabc, 1, 5);
  Trace trace = named(dir, 1000000000);
  const char* names[] = {"main", "Producer#1", "Consumer#2", "Consumer#3"};
  for (Thread& t : trace.threads) t.name = names[t.index];
  const std::vector<std::string> report = hang_report(trace, 1000000000);
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(first_finding(report),
            "lost wake-up: the last signal on m2000, by Consumer#2, woke Consumer#3, a waiter of "
            "the same kind; Producer#1 waits on the same condition");
}

// The injected wake-up an if let through is the cause of the hang it led to: it comes first.
TEST(HangReport, AnInjectedWakeUpThatWentOnComesFirst) {
  TraceDir dir(2);
  dir.add(1, event(EventType::cond_wait, 10, 20, kCond, kMutex, 0, 0, kInjected));
  dir.add(1, event(EventType::mutex_lock, 30, 30, kOther));
  dir.blocked(1, EventType::cond_wait, kCond + 0x100, kMutex, 40);
  dir.blocked(0, EventType::join, 0xabc, 1, 5);
  const Trace trace = named(dir, 1000000000);
  const std::vector<std::string> report = hang_report(trace, 1000000000);
  ASSERT_GE(report.size(), 3u);
  EXPECT_EQ(report[1],
            "misuse: T#1 went on after an injected wake-up of m2000, without waiting again");
  EXPECT_EQ(report[2].rfind("lost wake-up: T#1 waits on m2100 (with m1000)", 0), 0u) << report[2];
}

TEST(HangReport, NotAllBlockedIsNoHang) {
  TraceDir dir(2);
  dir.add(1, event(EventType::thread_start, 1, 1, 0));
  dir.blocked(1, EventType::cond_wait, kCond, kMutex, 100);
  dir.slot(0).state = static_cast<uint32_t>(ThreadState::running);
  const Trace trace = named(dir, 1000);
  const LiveAnalysis b = live_analysis(trace, 1000);
  EXPECT_EQ(b.live_count, 2u);
  EXPECT_EQ(b.blocked_count, 1u);
  EXPECT_FALSE(b.all_blocked());
  EXPECT_TRUE(history_findings(trace).empty());
  EXPECT_EQ(thread_lines(trace, 1000),
            (std::vector<std::string>{"thread main: running",
                                      "thread T#1: condition m2000 with m1000, for 900 ns"}));
}

// ---- The live state: who is blocked, on whom, and which of them can never go on ----

struct LiveThreadRow {
  std::size_t image;
  int tid;
  ThreadState state;
  EventType call;
  uint64_t object;
  uint64_t other;  // a lock: the holder named at the request; a join: the thread index
  uint16_t flags = 0;
};

struct LiveCase {
  const char* label;
  std::vector<LiveImage> images;
  std::vector<LiveThreadRow> threads;
  // Per thread: '.' not live, 'r' live and not blocked, 'b' blocked, 'D' deadlocked.
  const char* expected;
  bool all_blocked;
};

constexpr auto kRun = ThreadState::running;
constexpr auto kBlocked = ThreadState::blocked;
constexpr auto kLock = EventType::mutex_lock;

LiveImage running_image(int pid, int parent, std::map<uint64_t, uint32_t> owners = {},
                        uint32_t unslotted = 0) {
  LiveImage image;
  image.pid = pid;
  image.parent_pid = parent;
  image.running = true;
  image.unslotted_live = unslotted;
  image.owners = std::move(owners);
  return image;
}

const LiveCase kLive[] = {
    // A tail into a cycle, walked first and walked last: only the cycle can never go on.
    {"TailWalkedBeforeTheCycle",
     {running_image(100, 1, {{0x10, 11}, {0x20, 12}})},
     {{0, 10, kBlocked, kLock, 0x10, 0},
      {0, 11, kBlocked, kLock, 0x20, 0},
      {0, 12, kBlocked, kLock, 0x10, 0}},
     "bDD",
     true},
    {"TailWalkedAfterTheCycle",
     {running_image(100, 1, {{0x10, 11}, {0x20, 10}})},
     {{0, 10, kBlocked, kLock, 0x10, 0},
      {0, 11, kBlocked, kLock, 0x20, 0},
      {0, 12, kBlocked, kLock, 0x10, 0}},
     "DDb",
     true},
    {"SelfDeadlock",
     {running_image(100, 1, {{0x10, 10}})},
     {{0, 10, kBlocked, kLock, 0x10, 0}},
     "D",
     true},
    // The holder named at the request stands in where the owner table has none.
    {"HolderNamedAtTheRequest",
     {running_image(100, 1)},
     {{0, 10, kBlocked, kLock, 0x10, 11}, {0, 11, kBlocked, kLock, 0x20, 10}},
     "DD",
     true},
    {"CycleThroughATimedLockIsNone",
     {running_image(100, 1, {{0x10, 11}, {0x20, 10}})},
     {{0, 10, kBlocked, kLock, 0x10, 0}, {0, 11, ThreadState::timed, kLock, 0x20, 0}},
     "br",
     false},
    {"JoinOfAnExitedThreadReturns",
     {running_image(100, 1)},
     {{0, 10, kBlocked, EventType::join, 0xabc, 1}, {0, 11, ThreadState::exited, {}, 0, 0}},
     "r.",
     false},
    {"JoinOfAThreadNotFollowedMayReturn",
     {running_image(100, 1)},
     {{0, 10, kBlocked, EventType::join, 0xabc, kUnknownIndex}},
     "r",
     false},
    {"JoinCycle",
     {running_image(100, 1)},
     {{0, 10, kBlocked, EventType::join, 0xabc, 1}, {0, 11, kBlocked, EventType::join, 0xdef, 0}},
     "DD",
     true},
    // A private mutex whose owner is in another process was copied locked by fork: no one in
    // this process waits for that owner. A shared one is a wait across the processes.
    {"PrivateMutexOwnedInTheParent",
     {running_image(100, 1, {{0x30, 20}}), running_image(101, 100, {{0x10, 10}})},
     {{0, 10, kBlocked, kLock, 0x30, 0}, {1, 20, kBlocked, kLock, 0x10, 0}},
     "bb",
     true},
    {"SharedMutexOwnedInTheParent",
     {running_image(100, 1, {{0x30, 20}}), running_image(101, 100, {{0x10, 10}})},
     {{0, 10, kBlocked, kLock, 0x30, 0, kShared}, {1, 20, kBlocked, kLock, 0x10, 0, kShared}},
     "DD",
     true},
    {"WaitForAChildWhoseThreadsAllBlock",
     {running_image(100, 1), running_image(101, 100)},
     {{0, 10, kBlocked, EventType::process_wait, static_cast<uint64_t>(-1), 0},
      {1, 20, kBlocked, EventType::cond_wait, kCond, kMutex}},
     "bb",
     true},
    {"WaitForAChildThatRuns",
     {running_image(100, 1), running_image(101, 100)},
     {{0, 10, kBlocked, EventType::process_wait, 101, 0}, {1, 20, kRun, {}, 0, 0}},
     "rr",
     false},
    {"ThreadsWithoutASlotRun",
     {running_image(100, 1, {}, 2)},
     {{0, 10, kBlocked, EventType::cond_wait, kCond, kMutex}},
     "b",
     false},
};

class Live : public ::testing::TestWithParam<LiveCase> {};

TEST_P(Live, BlockedAndDeadlocked) {
  const LiveCase& c = GetParam();
  std::vector<LiveThread> threads;
  std::vector<uint32_t> next_index(c.images.size(), 0);
  for (const LiveThreadRow& row : c.threads) {
    LiveThread t;
    t.image = row.image;
    t.index = next_index[row.image]++;
    t.tid = row.tid;
    t.state = row.state;
    t.call = row.call;
    t.object = row.object;
    t.other = row.other;
    t.flags = row.flags;
    t.since = 100;
    threads.push_back(t);
  }
  const LiveAnalysis a = analyse_live(c.images, threads, 1100);
  std::string got;
  std::size_t deadlocked = 0;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    got += !a.live[i] ? '.' : a.deadlocked[i] ? 'D' : a.blocked[i] ? 'b' : 'r';
    deadlocked += a.deadlocked[i] ? 1 : 0;
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(a.all_blocked(), c.all_blocked);
  EXPECT_EQ(a.deadlocked_count, deadlocked);
  if (deadlocked > 0) {
    EXPECT_EQ(a.shortest_deadlocked_ns, 1000u);
  }
}

INSTANTIATE_TEST_SUITE_P(Model, Live, ::testing::ValuesIn(kLive),
                         [](const auto& info) { return std::string(info.param.label); });

struct SplitCase {
  std::string err;
  std::string program;
  std::vector<std::string> findings;
};

TEST(ReportFormat, FindingsAreTheTrailingLinesOfTheirKinds) {
  const SplitCase cases[] = {
      {"", "", {}},
      {"oops\nmisuse: x\n", "oops\n", {"misuse: x"}},
      {"misuse: x\noops\n", "misuse: x\noops\n", {}},
      {"a\npotential deadlock: p\nmisuse: m", "a\n", {"potential deadlock: p", "misuse: m"}},
      {"misuse: only\n", "", {"misuse: only"}},
      {"misuses: not a kind\n", "misuses: not a kind\n", {}},
  };
  for (const SplitCase& c : cases) {
    const SplitError split = split_findings(c.err);
    EXPECT_EQ(split.program, c.program) << c.err;
    EXPECT_EQ(split.findings, c.findings) << c.err;
  }
  EXPECT_EQ(hang_report_lines("hang: x\ndeadlock: y\n"),
            (std::vector<std::string>{"hang: x", "deadlock: y"}));
  EXPECT_TRUE(hang_report_lines("deadlock: y\n").empty()) << "not a hang report";
  EXPECT_EQ(first_finding({"hang: x", "thread main: running"}), "");
  EXPECT_EQ(injected_wake_finding({"misuse: A went on after an injected wake-up of c, without "
                                   "waiting again"}),
            "misuse: A went on after an injected wake-up of c, without waiting again");
}

// ---- Damaged and missing traces ----

struct DamageCase {
  const char* label;
  std::string tail;  // bytes after three good records of thread 0
};

void PrintTo(const DamageCase& c, std::ostream* out) {
  *out << c.label;
}

class Damage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(Damage, RecordsBeforeTheDamageAreKept) {
  TraceDir dir(1);
  for (uint64_t t = 1; t <= 3; ++t)
    dir.add(0, event(EventType::mutex_unlock, t * 10, t * 10, kMutex));
  std::string error;
  const std::optional<Trace> trace = read_trace(dir.finish(GetParam().tail), error);
  ASSERT_TRUE(trace.has_value()) << error;
  EXPECT_EQ(trace->events, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Reader, Damage,
    ::testing::Values(DamageCase{"NothingAfter", ""},
                      DamageCase{"UnwrittenSlots", std::string(sizeof(Event) * 100, '\0')},
                      DamageCase{"HalfARecord", std::string(17, '\x7f')},
                      DamageCase{"GarbageRecord", std::string(sizeof(Event), '\xee')}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Reader, DirectoryWithoutATraceIsAnError) {
  const ScratchDir empty("ptk_trace_dir");
  std::string error;
  EXPECT_FALSE(read_trace(empty.path(), error).has_value());
  EXPECT_EQ(error, "no trace in " + empty.path());
  TraceDir no_images(0);
  fs::remove_all(no_images.finish() + "/p4242.0");
  EXPECT_FALSE(read_trace(no_images.finish(), error).has_value());
  EXPECT_NE(error.find("left no trace"), std::string::npos) << error;
}

TEST(Reader, ControlBlockCountsReachTheTrace) {
  TraceDir dir(1, 3, 17);
  dir.add(0, event(EventType::mutex_unlock, 10, 10, kMutex));
  const Trace trace = read(dir);
  EXPECT_EQ(trace.cap, 3u);
  EXPECT_EQ(trace.dropped, 17u);
}

// A ring that wrapped: the oldest record follows the newest, and a record being rewritten (time
// 0) is left out; one that never wrapped ends at its first unwritten slot.
TEST(Reader, ARingIsReadOldestFirst) {
  const std::vector<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>> cases = {
      {{70, 80, 0, 40, 50, 60}, {40, 50, 60, 70, 80}},
      {{70, 80, 90, 40, 50, 60}, {40, 50, 60, 70, 80, 90}},
      {{0, 20, 30}, {20, 30}},
      {{10, 20, 30, 0, 0, 0}, {10, 20, 30}},
  };
  for (const auto& [slots, expected] : cases) {
    TraceDir dir(1, 1000, 0, kRingUnit);
    for (const uint64_t time : slots) {
      Event e = event(EventType::mutex_trylock, time, time, kMutex);
      if (time == 0) e = Event{};
      dir.add(0, e);
    }
    const Trace trace = read(dir);
    EXPECT_EQ(trace.ring, kRingUnit);
    const ObjectStats* object = trace.object(0, kMutex);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->first_time, expected.front());
    EXPECT_EQ(trace.events, expected.size());
    EXPECT_EQ(trace.end, expected.back());
  }
}

// Time off the CPU outside traced waits: a thread's life (from its start; main's from its
// image's) less its CPU and ready time, as the kernel counted them, and its traced waits. The
// thread that called exit left its times in the block; a thread whose times are unknown, or
// that was off the CPU too briefly, is not listed.
TEST(Reader, TimeOffTheCpuOutsideTracedWaitsIsSaid) {
  constexpr uint64_t kMs = 1000000;
  TraceDir dir(4);
  Event exit = event(EventType::thread_exit, 101 * kMs, 101 * kMs, 0xabc, 10 * kMs, 5 * kMs);
  exit.flags = kTimes;
  dir.add(1, event(EventType::thread_start, kMs, kMs, 0));
  dir.add(1, event(EventType::cond_wait, 10 * kMs, 30 * kMs, kCond, kMutex, 0, ETIMEDOUT, kTimed));
  dir.add(1, exit);
  dir.add(2, event(EventType::thread_start, kMs, kMs, 0));
  exit.other = 99 * kMs;  // T#2: all but 0.5 ms on the CPU
  exit.aux = kMs / 2;
  dir.add(2, exit);
  dir.add(3, event(EventType::thread_start, kMs, kMs, 0));  // T#3: no times
  dir.add(3, event(EventType::thread_exit, 101 * kMs, 101 * kMs, 0xabd));
  ProcessBlock& block = dir.block();
  block.exit_index = 1;
  block.exit_time = 200 * kMs + 1;  // the image started at 1
  block.exit_cpu = kMs;
  dir.add(0, event(EventType::mutex_trylock, 150 * kMs, 150 * kMs, kMutex));
  Trace trace = read(dir);
  for (Thread& t : trace.threads) t.name = t.index == 0 ? "main" : "T#" + std::to_string(t.index);
  EXPECT_EQ(trace.thread_stats[1].untraced_off_cpu, 65 * kMs);
  EXPECT_EQ(trace.thread_stats[2].untraced_off_cpu, kMs / 2);
  EXPECT_EQ(trace.thread_stats[3].untraced_off_cpu, 0u);
  const std::vector<std::string> lines = not_traced_lines(trace);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "time off the CPU outside traced waits: main 199.000 ms (99.5%), T#1 65.000 ms "
      "(65.0%); asleep, in input or output, waiting for a child process, or waiting where the "
      "tracer cannot see (a direct futex call, statically linked code)");
  // A process that dropped events may have dropped the waits of that time: nothing is said.
  dir.slot(0).dropped = 1;
  Trace dropped = read(dir);
  for (Thread& t : dropped.threads) t.name = "T";
  EXPECT_EQ(not_traced_lines(dropped), std::vector<std::string>{});
}

// A thread's first events are in its segment, the rest in its file: the segment is read first,
// to its first record never written, and a thread may have a segment and no file. A segment
// never used, and a second one naming the same thread, are not read.
TEST(Reader, AThreadsSegmentComesBeforeItsFile) {
  TraceDir dir(3);
  const auto at = [](uint64_t time) { return event(EventType::mutex_trylock, time, time, kMutex); };
  dir.add_segment(1, {at(15), at(25)});
  dir.add_segment(0, {at(10), at(20)});
  dir.add_segment(2, {at(5)}, false);
  dir.add_segment(1, {at(27)});
  dir.add(0, at(30));
  dir.add(0, at(40));
  const Trace trace = read(dir);
  EXPECT_EQ(trace.events, 6u);
  EXPECT_EQ(trace.end, 40u);
  const ObjectStats* object = trace.object(0, kMutex);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->acquisitions, 6u);
  EXPECT_EQ(object->first_time, 10u);
  EXPECT_EQ(trace.threads[1].first, 15u);
  EXPECT_EQ(trace.threads[1].last, 25u);
  EXPECT_EQ(trace.threads[2].first, 0u) << "its segment was never used";
}

// A thread's events are read a piece at a time: every record in order, across pieces, to the
// first never written (or, of a ring, all the written ones, oldest first), whatever the
// number of records against the piece.
TEST(Reader, AThreadsEventsAreStreamedInPieces) {
  struct Case {
    uint64_t events;
    uint64_t ring;
    uint64_t wrap_at;  // a ring's oldest slot
  };
  const uint64_t piece = kStreamPiece;
  const std::vector<Case> cases = {
      {0, 0, 0},
      {1, 0, 0},
      {piece - 1, 0, 0},
      {piece, 0, 0},
      {piece + 1, 0, 0},
      {5 * piece + 3, 0, 0},
      {kRingUnit, kRingUnit, 700},
      {kRingUnit, kRingUnit, piece},
      {300, kRingUnit, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} events, ring {}, oldest at {}", c.events, c.ring, c.wrap_at));
    TraceDir dir(1, 1u << 20, 0, c.ring);
    std::vector<Event> slots(c.events);
    for (uint64_t i = 0; i < c.events; ++i) {
      const uint64_t order = (i + c.events - c.wrap_at) % std::max<uint64_t>(c.events, 1);
      slots[i] = event(EventType::mutex_trylock, 10 + order, 10 + order, kMutex);
    }
    for (const Event& e : slots) dir.add(0, e);
    const std::string path = dir.finish(std::string(3 * sizeof(Event), '\0'));
    const TraceFiles files(path, geteuid());
    EventStream stream = files.events("p4242.0", 0, c.ring);
    uint64_t read = 0;
    for (const Event* e = stream.peek(); e != nullptr; stream.pop(), e = stream.peek()) {
      ASSERT_EQ(e->time, 10 + read) << "record " << read;
      ++read;
    }
    EXPECT_EQ(read, c.events);
  }
}

// A record that holds a lock and its unlock is read as the two events, in order, also across
// pieces; one whose unlock is still being written (its time not yet there) is the lock alone.
// One that holds a second pair too is read as its four events (or three, while the second
// unlock is on its way), each of them as the tracer would write it alone.
TEST(Reader, APairedLockIsReadAsItsLockAndItsUnlock) {
  const auto paired = [](uint64_t time, uint64_t unlock_time, int32_t unlock_result) {
    Event e = event(EventType::mutex_lock, time, time, kMutex, 0, unlock_time, 0, kPaired);
    e.site[1] = 0x99;
    e.site[2] = TraceDir::tid(0) | static_cast<uint64_t>(static_cast<uint32_t>(unlock_result))
                                       << 32;
    return e;
  };
  constexpr uint64_t kSecond = kMutex + 0x40;
  // A second lock of kSecond `lock_after` ns after the first unlock, at the first lock's site
  // less 8, and its unlock `unlock_after` ns later at the first unlock's site plus 0x20.
  const auto doubled = [&](uint64_t time, uint64_t lock_after, uint64_t unlock_after,
                           uint16_t marks, int32_t result) {
    Event e = paired(time, time + 5, 0);
    e.flags = static_cast<uint16_t>(e.flags | marks);
    e.begin = kSecond;
    e.other = lock_after | unlock_after << 32;
    e.site[3] = uint64_t{static_cast<uint32_t>(-8)} | uint64_t{0x20} << 32;
    e.result = result;
    return e;
  };
  TraceDir dir(1);
  dir.add(0, paired(10, 15, 0));
  dir.add(0, paired(20, 25, EPERM));
  dir.add(0, paired(30, 0, 0));                                        // in flight
  dir.add(0, doubled(40, 2, 3, kSecondLock | kSecondUnlock, EINVAL));  // 40 45 47 50
  dir.add(0, doubled(60, 2, 0, kSecondLock, 0));                       // 60 65 67
  Event in_flight = doubled(80, 2, 0, kSecondLock, 0);
  in_flight.aux = 0;  // its first unlock's time not there yet: the lock alone
  dir.add(0, in_flight);
  for (uint64_t i = 0; i < kStreamPiece + 10; ++i) {
    const uint64_t time = 100 + 10 * i;
    dir.add(0, i % 2 == 0 ? paired(time, time + 5, 0)
                          : doubled(time, 1, 1, kSecondLock | kSecondUnlock, 0));
  }
  const TraceFiles files(dir.finish(), geteuid());
  EventStream stream = files.events("p4242.0", 0);
  std::vector<Event> read;
  for (const Event* e = stream.peek(); e != nullptr; stream.pop(), e = stream.peek())
    read.push_back(*e);
  ASSERT_EQ(read.size(), 5 + 4 + 3 + 1 + 3 * (kStreamPiece + 10));
  const std::vector<std::pair<EventType, uint64_t>> first = {{EventType::mutex_lock, 10},
                                                             {EventType::mutex_unlock, 15},
                                                             {EventType::mutex_lock, 20},
                                                             {EventType::mutex_unlock, 25},
                                                             {EventType::mutex_lock, 30}};
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(read[i].type, first[i].first) << i;
    EXPECT_EQ(read[i].time, first[i].second) << i;
    EXPECT_EQ(read[i].flags & kPaired, 0) << i;
  }
  EXPECT_EQ(read[0].site[0], 0x10 + static_cast<uint64_t>(EventType::mutex_lock));
  EXPECT_EQ(read[0].site[1], 0u);
  EXPECT_EQ(read[1].site[0], 0x99u);
  EXPECT_EQ(read[1].other, TraceDir::tid(0));
  EXPECT_EQ(read[1].object, kMutex);
  EXPECT_EQ(read[1].result, 0);
  EXPECT_EQ(read[3].result, EPERM);
  // The four events of the record at 40, then the three at 60, then the lock at 80 alone.
  const struct Expected {
    EventType type;
    uint64_t time, object, other, site;
    int32_t result;
  } second[] = {
      {EventType::mutex_lock, 40, kMutex, 0, 0x10 + static_cast<uint64_t>(EventType::mutex_lock),
       0},
      {EventType::mutex_unlock, 45, kMutex, TraceDir::tid(0), 0x99, 0},
      {EventType::mutex_lock, 47, kSecond, 0, 0x8 + static_cast<uint64_t>(EventType::mutex_lock),
       0},
      {EventType::mutex_unlock, 50, kSecond, TraceDir::tid(0), 0x99 + 0x20, EINVAL},
      {EventType::mutex_lock, 60, kMutex, 0, 0x10 + static_cast<uint64_t>(EventType::mutex_lock),
       0},
      {EventType::mutex_unlock, 65, kMutex, TraceDir::tid(0), 0x99, 0},
      {EventType::mutex_lock, 67, kSecond, 0, 0x8 + static_cast<uint64_t>(EventType::mutex_lock),
       0},
      {EventType::mutex_lock, 80, kMutex, 0, 0x10 + static_cast<uint64_t>(EventType::mutex_lock),
       0},
  };
  for (std::size_t i = 0; i < std::size(second); ++i) {
    const Event& e = read[5 + i];
    SCOPED_TRACE(fmt::format("event {} of the second pairs", i));
    EXPECT_EQ(e.type, second[i].type);
    EXPECT_EQ(e.time, second[i].time);
    EXPECT_EQ(e.begin, second[i].time);
    EXPECT_EQ(e.object, second[i].object);
    EXPECT_EQ(e.other, second[i].other);
    EXPECT_EQ(e.aux, 0u);
    EXPECT_EQ(e.site[0], second[i].site);
    EXPECT_EQ(e.site[1] | e.site[2] | e.site[3], 0u);
    EXPECT_EQ(e.flags, 0);
    EXPECT_EQ(e.result, second[i].result);
  }
  for (std::size_t i = 1; i < read.size(); ++i) EXPECT_LT(read[i - 1].time, read[i].time) << i;
}

// A file that changes while it is read (a live program's): one that shrinks ends where it ends,
// one put in its place by another is not read, and a stream past those held open reads the
// same records as one held open.
TEST(Reader, AStreamReadsOnlyItsOwnFileAsFarAsItGoes) {
  enum class Change { none, shrinks, replaced };
  struct Case {
    Change change;
    std::size_t held_open;
    uint64_t expected;
  };
  const uint64_t events = 3 * kStreamPiece;
  const std::vector<Case> cases = {
      {Change::none, 0, events},
      {Change::none, TraceFiles::kOpenStreams, events},
      {Change::shrinks, 0, kStreamPiece + 10},
      {Change::shrinks, TraceFiles::kOpenStreams, kStreamPiece + 10},
      {Change::replaced, TraceFiles::kOpenStreams, kFirstPiece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("change {}, held open {}", static_cast<int>(c.change), c.held_open));
    TraceDir dir(1);
    for (uint64_t i = 0; i < events; ++i)
      dir.add(0, event(EventType::mutex_trylock, 10 + i, 10 + i, kMutex));
    const std::string path = dir.finish();
    const std::string file = path + "/p4242.0/t0";
    const TraceFiles files(path, geteuid());
    EventStream stream = files.events("p4242.0", 0, 0, c.held_open);
    uint64_t read = 0;
    for (const Event* e = stream.peek(); e != nullptr; stream.pop(), e = stream.peek()) {
      if (read == 0 && c.change == Change::shrinks) {
        ASSERT_EQ(truncate(file.c_str(), (kStreamPiece + 10) * sizeof(Event)), 0);
      } else if (read == 0 && c.change == Change::replaced) {
        const std::string other = path + "/p4242.0/other";
        fs::copy_file(file, other);
        fs::rename(other, file);
      }
      ASSERT_EQ(e->time, 10 + read);
      ++read;
    }
    EXPECT_EQ(read, c.expected);
  }
}

// Folding uncontended lock and unlock pairs as they are read changes nothing a trace says:
// random interleavings of three threads (pairs, nested locks, contended locks, trylocks, unlocks
// that fail or are made by another thread, signals and waits) give the same summary, findings,
// take sites and JSON folded and not, and so do the same events packed as the tracer packs them
// (a lock with its unlock, and a second such pair, in one record).
TEST(Reader, FoldedPairsSayWhatTheirEventsSay) {
  std::mt19937 random(20261225);
  const uint64_t mutexes[] = {kMutex, kMutex + 0x40, kMutex + 0x80};
  for (int trial = 0; trial < 60; ++trial) {
    SCOPED_TRACE(trial);
    TraceDir dir(3);
    uint64_t clock = 10;
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int step = 0; step < 60; ++step) {
      const auto thread = static_cast<uint32_t>(pick(3));
      const uint64_t a = mutexes[pick(3)];
      const uint64_t b = mutexes[pick(3)];
      const uint64_t other_tid = TraceDir::tid((thread + 1) % 3);
      const auto at = [&] { return clock += 1 + static_cast<uint64_t>(pick(3)); };
      const auto site = [&](Event e) {
        e.site[0] = 0x500 + static_cast<uint64_t>(pick(4));
        return e;
      };
      switch (pick(8)) {
        case 0:
        case 1:
        case 2: {  // a plain pair, most often
          const uint64_t t = at();
          dir.add(thread, site(event(EventType::mutex_lock, t, t, a)));
          const uint64_t u = at();
          dir.add(thread, site(event(EventType::mutex_unlock, u, u, a, TraceDir::tid(thread))));
          break;
        }
        case 3: {  // nested
          for (const uint64_t m : {a, b}) {
            const uint64_t t = at();
            dir.add(thread, site(event(EventType::mutex_lock, t, t, m)));
          }
          for (const uint64_t m : {b, a}) {
            const uint64_t t = at();
            dir.add(thread, site(event(EventType::mutex_unlock, t, t, m, TraceDir::tid(thread))));
          }
          break;
        }
        case 4: {  // contended, then its unlock
          const uint64_t begin = at();
          const uint64_t t = at();
          dir.add(thread,
                  site(event(EventType::mutex_lock, begin, t, a, other_tid, 0, 0, kContended)));
          const uint64_t u = at();
          dir.add(thread, site(event(EventType::mutex_unlock, u, u, a, TraceDir::tid(thread))));
          break;
        }
        case 5: {  // an unlock that fails, or one by another thread
          const uint64_t t = at();
          dir.add(thread, site(event(EventType::mutex_lock, t, t, a)));
          const uint64_t u = at();
          const bool fails = pick(2) == 0;
          dir.add(thread,
                  site(event(EventType::mutex_unlock, u, u, a,
                             fails ? TraceDir::tid(thread) : other_tid, 0, fails ? EPERM : 0)));
          break;
        }
        case 6: {  // a trylock pair
          const uint64_t t = at();
          dir.add(thread, site(event(EventType::mutex_trylock, t, t, a)));
          const uint64_t u = at();
          dir.add(thread, site(event(EventType::mutex_unlock, u, u, a, TraceDir::tid(thread))));
          break;
        }
        default: {  // a signal, or a wait that it may end
          const uint64_t t = at();
          if (pick(2) == 0) {
            dir.add(thread, site(event(EventType::cond_signal, t, t, kCond, 0, 1)));
          } else {
            const uint64_t end = at();
            dir.add(thread, site(event(EventType::cond_wait, t, end, kCond, a)));
          }
        }
      }
    }
    TraceDir packed(3);
    for (uint32_t t = 0; t < 3; ++t) {
      for (const Event& e : dir.events(t)) packed.add(t, e);
    }
    packed.pack_pairs();
    const std::string paths[2] = {dir.finish(), packed.finish()};
    std::string texts[4];
    for (int run = 0; run < 4; ++run) {
      const int folded = run % 2;
      const std::string& path = paths[run / 2];
      ReadOptions options;
      options.fold_pairs = folded == 1;
      std::string error;
      const std::optional<Trace> trace = read_trace(path, error, 0, options);
      ASSERT_TRUE(trace.has_value()) << error;
      const ScratchDir out("ptk_trace_out");
      ptk_tools::ReportStream stream(out.file("t.json"));
      ASSERT_TRUE(write_chrome_trace(*trace, {"prog"}, stream));
      ASSERT_EQ(stream.commit(), "");
      // Where each thread last took each mutex too, which a hang report names.
      std::string taken;
      for (const auto& [key, site] : trace->take_sites)
        taken += fmt::format("{} {:#x} {:#x}\n", key.first, key.second, site);
      texts[run] = summary_text(*trace) + "\n" +
                   fmt::format("{}", fmt::join(history_findings(*trace), "\n")) + "\n" + taken +
                   read_file(out.file("t.json"));
    }
    EXPECT_EQ(texts[1], texts[0]) << "folded";
    EXPECT_EQ(texts[2], texts[0]) << "packed";
    EXPECT_EQ(texts[3], texts[0]) << "packed and folded";
  }
}

// ---- The writers, with hostile names ----

// A trace whose every name is hostile: markup, quotes, control characters, invalid UTF-8.
Trace hostile_trace(TraceDir& dir) {
  dir.add(0, event(EventType::cond_signal, 20, 20, kCond, 0, 1));
  dir.add(1, event(EventType::cond_wait, 10, 30, kCond, kMutex));
  dir.add(0, event(EventType::mutex_unlock, 100, 100, kMutex));
  dir.add(1, event(EventType::mutex_lock, 50, 120, kMutex, TraceDir::tid(0), 0, 0, kContended));
  Trace trace = read(dir);
  const std::string hostile = "</script><b>\"q\"\n\x01\xff&amp;";
  for (Thread& t : trace.threads) t.name = hostile + std::to_string(t.index);
  for (ObjectStats& o : trace.objects) o.name = hostile;
  for (Image& i : trace.images) i.name = hostile;
  for (const Wait& w : trace.waits) trace.site_names[{0, w.site[0]}] = hostile;
  return trace;
}

TEST(Writers, JsonStaysValidAndKeepsEveryWaitAndEdge) {
  TraceDir dir(2);
  const Trace trace = hostile_trace(dir);
  const ScratchDir out("ptk_trace_out");
  {
    ptk_tools::ReportStream stream(out.file("t.json"));
    ASSERT_TRUE(write_chrome_trace(trace, {"prog", "\xff"}, stream));
    ASSERT_EQ(stream.commit(), "");
  }
  const testing_support::TraceView view(json::parse(read_file(out.file("t.json"))));
  EXPECT_EQ(view.waits().size(), 2u);
  EXPECT_EQ(view.edges().size(), 2u);
  for (const auto& edge : view.edges()) {
    EXPECT_FALSE(edge.from.is_null());
    EXPECT_FALSE(edge.to.is_null());
  }
  EXPECT_EQ(view.thread_names().size(), 2u);
  EXPECT_EQ(view.thread_names().begin()->second.rfind("</script><b>\"q\"", 0), 0u);
}

TEST(Writers, PageKeepsHostileNamesAsText) {
  TraceDir dir(2);
  const std::string page = swimlane_page(hostile_trace(dir), {"prog", "<i>"});
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_EQ(page.find("<i>"), std::string::npos);
  EXPECT_EQ(
      testing_support::TraceView(json::object({{"traceEvents", json::array()}})).flow_starts(), 0u);
  std::size_t closings = 0;
  for (auto at = page.find("</script>"); at != std::string::npos;
       at = page.find("</script>", at + 1)) {
    ++closings;
  }
  EXPECT_EQ(closings, 2u) << "the data and the script, and nothing the names bring";
}

// ---- Naming ----

struct FunctionCase {
  const char* symbol;
  const char* short_name;
  bool library;
};

TEST(Naming, FunctionNamesAsALearnerReadsThem) {
  const FunctionCase cases[] = {
      {"Turtle(void*)", "Turtle", false},
      {"race::Hare::run(int) const", "race::Hare::run", false},
      {"main::{lambda()#1}::operator()() const", "main::{lambda()#1}::operator()", false},
      {"std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)()> > >::_M_run()",
       "std::thread::_State_impl<std::thread::_Invoker<std::tuple<void (*)()> > >::_M_run", true},
      {"void std::__invoke_impl<void, void (*)()>(std::__invoke_other, void (*&&)())",
       "void std::__invoke_impl<void, void (*)()>", true},
      {"__gnu_cxx::__mutex::lock()", "__gnu_cxx::__mutex::lock", true},
      {"operator()", "operator()", false},
  };
  for (const FunctionCase& c : cases) {
    EXPECT_EQ(short_function_name(c.symbol), c.short_name) << c.symbol;
    EXPECT_EQ(is_library_function(short_function_name(c.symbol)), c.library) << c.symbol;
  }
}

}  // namespace

// Globals of this test program, named through its own debug information.
pthread_mutex_t lib_test_lock = PTHREAD_MUTEX_INITIALIZER;
struct LibTestQueue {
  int items;
  pthread_mutex_t lock;
  pthread_cond_t not_empty;
} lib_test_queue;
struct LibTestTable {
  pthread_mutex_t locks[4];
} lib_test_table;
std::mutex lib_test_std_mutex;
namespace {
pthread_cond_t file_local_cond = PTHREAD_COND_INITIALIZER;
}  // namespace

namespace {

// Names for objects that are not globals, from what the namer read: by struct member where one
// struct explains them, else by their first site in source order; several of one name in
// address order.
TEST(Naming, HeapObjectsByStructMemberOrFirstSite) {
  ImageNamer::PointedStruct account{"account", 48, {{".lock", 8, ObjectKind::mutex, ""}}, {}};
  ImageNamer::PointedStruct race{"race",
                                 200,
                                 {{".winner_lock", 0, ObjectKind::mutex, ""},
                                  {".done", 40, ObjectKind::condition, ""},
                                  {".gate.lock", 96, ObjectKind::mutex, ""},
                                  {".gate.open", 136, ObjectKind::condition, ""}},
                                 {{".gate", 96, ObjectKind::mutex, "gate"}}};
  ImageNamer::PointedStruct gate{
      "gate",
      88,
      {{".lock", 0, ObjectKind::mutex, ""}, {".open", 40, ObjectKind::condition, ""}},
      {}};
  ImageNamer::PointedStruct other{"other", 48, {{".m", 8, ObjectKind::mutex, ""}}, {}};
  const std::vector<HeapObject> objects = {
      {0x2008, ObjectKind::mutex, {"bank.c:12"}, {account}},
      {0x1008, ObjectKind::mutex, {"bank.c:12"}, {account}},
      {0x5000, ObjectKind::mutex, {"r.c:3"}, {race}},
      {0x5028, ObjectKind::condition, {"r.c:4"}, {race}},
      // Only the gate's own functions use these; the race holds the gate at 96.
      {0x5060, ObjectKind::mutex, {"g.c:7"}, {gate}},
      {0x5088, ObjectKind::condition, {"g.c:8"}, {gate}},
      // Two structs explain it equally: neither names it.
      {0x9008, ObjectKind::mutex, {"x.c:9", "x.c:30", "w.c:40"}, {account, other}},
      {0x7000, ObjectKind::condition, {"z.c:2", "y.c:20", "y.c:3"}, {}},
  };
  EXPECT_EQ(heap_names(objects),
            (std::vector<std::string>{"account.lock#2", "account.lock#1", "race.winner_lock",
                                      "race.done", "race.gate.lock", "race.gate.open",
                                      "mutex#1 at w.c:40", "cond#1 at y.c:3"}));
}

TEST(Naming, GlobalsTakeTheirSymbolAndMemberPath) {
  Image image;
  image.maps = read_file("/proc/self/maps");
  image.program = fs::read_symlink("/proc/self/exe").string();
  const ImageNamer namer(image);
  const struct {
    const void* address;
    std::size_t size;
    const char* name;
  } cases[] = {
      {&lib_test_lock, sizeof(pthread_mutex_t), "lib_test_lock"},
      {&lib_test_queue.lock, sizeof(pthread_mutex_t), "lib_test_queue.lock"},
      {&lib_test_queue.not_empty, sizeof(pthread_cond_t), "lib_test_queue.not_empty"},
      {&lib_test_table.locks[2], sizeof(pthread_mutex_t), "lib_test_table.locks[2]"},
      {&lib_test_std_mutex, sizeof(pthread_mutex_t), "lib_test_std_mutex"},
      {&file_local_cond, sizeof(pthread_cond_t), "file_local_cond"},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> name =
        namer.data(reinterpret_cast<uint64_t>(c.address), c.size);
    ASSERT_TRUE(name.has_value()) << c.name;
    EXPECT_EQ(*name, c.name);
  }
  int on_the_stack = 0;
  EXPECT_FALSE(namer.data(reinterpret_cast<uint64_t>(&on_the_stack), sizeof on_the_stack))
      << "a stack object has no symbol";
  const std::optional<std::string> here =
      namer.function(reinterpret_cast<uint64_t>(&short_function_name));
  EXPECT_EQ(here.value_or(""), "sync_trace::short_function_name");
}

}  // namespace
