#include "live_state.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sync_trace {
namespace {

constexpr std::size_t kNone = LiveAnalysis::kNone;

// A thread created but not started yet is running (its slot has no tid yet).
bool is_live(const std::vector<LiveImage>& images, const LiveThread& t) {
  return images[t.image].running &&
         (t.state == ThreadState::running || t.state == ThreadState::blocked ||
          t.state == ThreadState::timed);
}

}  // namespace

std::size_t holder_of(const std::vector<LiveImage>& images, const std::vector<LiveThread>& threads,
                      const LiveThread& t) {
  const auto owner = images[t.image].owners.find(t.object);
  const uint32_t holder =
      owner != images[t.image].owners.end() ? owner->second : static_cast<uint32_t>(t.other);
  return thread_with_tid(threads, holder, t.image);
}

namespace {

// The thread a blocked call waits for.
std::size_t target_of(const std::vector<LiveImage>& images, const std::vector<LiveThread>& threads,
                      const LiveThread& t) {
  if (t.call == EventType::mutex_lock || t.call == EventType::rwlock_rdlock ||
      t.call == EventType::rwlock_wrlock) {
    const std::size_t holder = holder_of(images, threads, t);
    // A private mutex that names a thread of another process as its owner was copied locked by
    // fork: no thread can unlock it for this process.
    if (holder != kNone && threads[holder].image != t.image && (t.flags & kShared) == 0)
      return kNone;
    return holder;
  }
  if (t.call == EventType::join) {
    for (std::size_t i = 0; i < threads.size(); ++i) {
      if (threads[i].image == t.image && threads[i].index == t.other) return i;
    }
  }
  return kNone;
}

// Whether every live thread of image `image` is blocked (and it has some), by `blocked`.
bool image_all_blocked(const std::vector<LiveImage>& images, const std::vector<LiveThread>& threads,
                       const LiveAnalysis& a, std::size_t image) {
  if (!images[image].running || images[image].unslotted_live > 0) return false;
  bool any = false;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (threads[i].image != image || !a.live[i]) continue;
    if (!a.blocked[i]) return false;
    any = true;
  }
  return any;
}

// A wait for a child process is blocked when what it waits for can no longer end by itself.
bool process_wait_blocked(const std::vector<LiveImage>& images,
                          const std::vector<LiveThread>& threads, const LiveAnalysis& a,
                          const LiveThread& t) {
  const auto pid = static_cast<int64_t>(t.object);
  const int own_pid = images[t.image].pid;
  bool any = false;
  for (std::size_t image = 0; image < images.size(); ++image) {
    const bool asked =
        pid > 0 ? images[image].pid == pid : pid == -1 && images[image].parent_pid == own_pid;
    if (!asked || !images[image].running) continue;
    if (!image_all_blocked(images, threads, a, image)) return false;
    any = true;
  }
  return any;  // a child the trace does not know of may be running
}

}  // namespace

bool in_futex_wait(int pid, int tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/task/%d/syscall", pid, tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char text[32] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  char number[8];
  std::snprintf(number, sizeof number, "%d ", static_cast<int>(SYS_futex));
  return n > 0 && std::strncmp(text, number, std::strlen(number)) == 0;
}

LiveThread live_thread(const ThreadSlot& slot, std::size_t image) {
  LiveThread t;
  t.image = image;
  t.index = slot.index;
  t.tid = slot.tid;
  t.state = static_cast<ThreadState>(slot.state.load());
  const uint32_t call = slot.call.load();
  t.call = static_cast<EventType>(call & 0xffff);
  t.flags = static_cast<uint16_t>(call >> 16);
  t.object = slot.object.load();
  t.other = slot.other.load();
  t.since = slot.since.load();
  t.site = slot.site.load();
  return t;
}

LiveImage live_image(const ProcessBlock& block, bool running) {
  LiveImage live;
  live.pid = block.pid;
  live.parent_pid = block.parent_pid;
  live.running = running;
  live.unslotted_live = block.unslotted_live.load();
  for (const ObjectSlot& object : block.objects) {
    const uint64_t address = object.address.load();
    const uint32_t owner = static_cast<uint32_t>(object.owner.load() >> 32);
    if (address != 0 && owner != 0) live.owners[address] = owner;
  }
  return live;
}

std::size_t thread_with_tid(const std::vector<LiveThread>& threads, uint32_t tid,
                            std::size_t prefer) {
  if (tid == 0) return kNone;
  std::size_t found = kNone;
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (static_cast<uint32_t>(threads[i].tid) != tid) continue;
    if (threads[i].image == prefer) return i;
    found = i;
  }
  return found;
}

LiveAnalysis analyse_live(const std::vector<LiveImage>& images,
                          const std::vector<LiveThread>& threads, uint64_t now,
                          const ReadHolders* readers) {
  LiveAnalysis a;
  const std::size_t n = threads.size();
  a.live.assign(n, false);
  a.blocked.assign(n, false);
  a.waits_for.assign(n, kNone);
  a.waits_for_readers.assign(n, {});
  a.deadlocked.assign(n, false);
  for (std::size_t i = 0; i < n; ++i) a.live[i] = is_live(images, threads[i]);
  for (std::size_t i = 0; i < n; ++i) {
    a.blocked[i] = a.live[i] && threads[i].state == ThreadState::blocked &&
                   threads[i].call != EventType::process_wait;
    if (!a.blocked[i]) continue;
    a.waits_for[i] = target_of(images, threads, threads[i]);
    if (a.waits_for[i] == kNone && readers != nullptr &&
        threads[i].call == EventType::rwlock_wrlock) {
      const auto held = readers->find({threads[i].image, threads[i].object});
      if (held != readers->end()) {
        for (const std::size_t reader : held->second) {
          std::vector<std::size_t>& all = a.waits_for_readers[i];
          if (reader < n && std::find(all.begin(), all.end(), reader) == all.end())
            all.push_back(reader);
        }
      }
    }
    // A join of a thread that has ended is about to return; one of a thread the trace does not
    // follow (past the slots, or started before the tracer) may return any moment, for all
    // anyone knows.
    if (threads[i].call == EventType::join &&
        (a.waits_for[i] == kNone || !a.live[a.waits_for[i]])) {
      a.blocked[i] = false;
      a.waits_for[i] = kNone;
    }
  }
  // Waits for children, to a fixed point: a parent blocks once its children all have.
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const LiveThread& t = threads[i];
      if (!a.live[i] || a.blocked[i] || t.state != ThreadState::blocked ||
          t.call != EventType::process_wait) {
        continue;
      }
      if (process_wait_blocked(images, threads, a, t)) a.blocked[i] = changed = true;
    }
  }
  // Cycles of waits, all blocked: a depth-first walk along the waits of blocked threads (one
  // each, or a writer's readers), in which a wait that leads back onto the walk's path closes a
  // cycle; no thread is walked twice.
  const auto next_of = [&](std::size_t thread, std::size_t k) {
    if (a.waits_for[thread] != kNone) return k == 0 ? a.waits_for[thread] : kNone;
    const std::vector<std::size_t>& all = a.waits_for_readers[thread];
    return k < all.size() ? all[k] : kNone;
  };
  enum Seen : unsigned char { kUnseen, kOnPath, kDone };
  std::vector<Seen> seen(n, kUnseen);
  std::vector<std::pair<std::size_t, std::size_t>> path;  // (thread, its next wait to follow)
  for (std::size_t start = 0; start < n; ++start) {
    if (!a.blocked[start] || seen[start] != kUnseen) continue;
    seen[start] = kOnPath;
    path.assign(1, {start, 0});
    while (!path.empty()) {
      auto& [at, k] = path.back();
      const std::size_t to = next_of(at, k++);
      if (to == kNone) {
        seen[at] = kDone;
        path.pop_back();
        continue;
      }
      if (!a.blocked[to] || seen[to] == kDone) continue;
      if (seen[to] == kUnseen) {
        seen[to] = kOnPath;
        path.push_back({to, 0});
        continue;
      }
      // Back onto the path: a cycle, from `to` to here, kept when none of its threads is on
      // one already.
      std::vector<std::size_t> cycle;
      for (const auto& step : path) {
        if (step.first == to || !cycle.empty()) cycle.push_back(step.first);
      }
      if (std::any_of(cycle.begin(), cycle.end(), [&](std::size_t t) { return a.deadlocked[t]; }))
        continue;
      for (const std::size_t member : cycle) a.deadlocked[member] = true;
      std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
      a.cycles.push_back(std::move(cycle));
    }
  }
  bool first_blocked = true;
  bool first_deadlocked = true;
  for (const LiveImage& image : images) {
    if (image.running) a.live_count += image.unslotted_live;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!a.live[i]) continue;
    ++a.live_count;
    if (!a.blocked[i]) continue;
    ++a.blocked_count;
    const uint64_t length = now > threads[i].since ? now - threads[i].since : 0;
    a.shortest_blocked_ns = first_blocked ? length : std::min(a.shortest_blocked_ns, length);
    first_blocked = false;
    if (!a.deadlocked[i]) continue;
    ++a.deadlocked_count;
    a.shortest_deadlocked_ns =
        first_deadlocked ? length : std::min(a.shortest_deadlocked_ns, length);
    first_deadlocked = false;
  }
  return a;
}

}  // namespace sync_trace
