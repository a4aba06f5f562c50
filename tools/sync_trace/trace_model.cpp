#include "trace_model.hpp"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <queue>
#include <set>
#include <tuple>
#include <unordered_map>

#include "python_sites.hpp"
#include "trace_files.hpp"

namespace sync_trace {
namespace {

// An event in the merged order: a view of one thread's record, not a copy.
struct Merged {
  const Event& event;
  std::size_t thread;  // index in Trace::threads
};

bool took_mutex(int32_t result) {
  return result == 0 || result == EOWNERDEAD;
}

// Notes a call site of an object, once, up to kObjectSites of them.
void note_site(ObjectStats& object, uint64_t site) {
  if (site == 0 || object.sites.size() >= kObjectSites ||
      std::find(object.sites.begin(), object.sites.end(), site) != object.sites.end()) {
    return;
  }
  object.sites.push_back(site);
}

// A process-shared object's event, kept for matching across images once all are read.
struct SharedEntry {
  Event event;
  std::size_t thread = 0;
  std::size_t wait = kNoThread;  // the wait it made, if any
  std::vector<uint64_t> held;    // a signal's: the mutexes its thread held
};

// A release not shown yet (an unlock, a thread's exit): made a Release of the trace the first
// time a wait turns out to end by it, and counted for every wait it ends.
struct PendingRelease {
  std::size_t thread = 0;
  uint64_t time = 0;
  uint64_t site = 0;
  EventType type = EventType::mutex_unlock;
  std::optional<std::size_t> index;

  std::size_t woke_one(Trace& trace, uint64_t object) {
    if (!index) {
      Release release;
      release.thread = thread;
      release.type = type;
      release.object = object;
      release.time = time;
      release.site = site;
      trace.releases.push_back(release);
      index = trace.releases.size() - 1;
    }
    ++trace.releases[*index].woke;
    return *index;
  }
};

// Matches waits to what released them, for one set of objects: an image's private ones, or the
// trace's process-shared ones (all images), fed in the order of recording.
class WakeMatcher {
 public:
  explicit WakeMatcher(Trace& trace) : trace_(trace) {}

  // An unlock of a mutex or a read-write lock, or a semaphore's post.
  void unlock(const Merged& m) { unlock_of(m.event.object) = pending_unlock(m); }

  // Where an object's last unlock is kept: stable for the matcher's life (an unordered_map never
  // moves its values), so that a run of one object's unlocks looks it up once.
  PendingRelease& unlock_of(uint64_t object) { return last_unlock_[object]; }
  static PendingRelease pending_unlock(const Merged& m) {
    return PendingRelease{m.thread, m.event.time, m.event.site[0], m.event.type, {}};
  }

  void signal(const Merged& m, std::vector<uint64_t> held) {
    const Event& e = m.event;
    Release release;
    release.thread = m.thread;
    release.type = e.type;
    release.object = e.object;
    release.time = e.time;
    release.site = e.site[0];
    release.waiters = static_cast<uint32_t>(e.aux);
    release.held = std::move(held);
    trace_.releases.push_back(std::move(release));
    last_signal_[e.object] = trace_.releases.size() - 1;
  }

  // A lock or a semaphore wait that had to wait: released by the last unlock (post) by another
  // thread since it was asked.
  void lock_wait(std::size_t w) {
    Wait& wait = trace_.waits[w];
    if (wait.how != WaitEnd::acquired && wait.how != WaitEnd::woken) return;
    const auto unlock = last_unlock_.find(wait.object);
    if (unlock != last_unlock_.end() && unlock->second.thread != wait.thread &&
        unlock->second.time >= wait.begin) {
      wait.released_by = unlock->second.woke_one(trace_, wait.object);
    }
  }

  // A condition wait whose end is not known yet: the last signal since it began, or spurious.
  void cond_wait(std::size_t w) {
    Wait& wait = trace_.waits[w];
    ObjectStats* object = stats_of(wait);
    if (wait.how == WaitEnd::injected && object != nullptr) ++object->injected;
    if (wait.how != WaitEnd::spurious) return;
    const std::optional<std::size_t> last = signal_since(wait.object, wait.begin);
    if (!last) {
      if (trace_.images[trace_.threads[wait.thread].image].dropped > 0) {
        wait.how = WaitEnd::unexplained;
      } else if (object != nullptr) {
        ++object->spurious;
      }
      return;
    }
    Release& release = trace_.releases[*last];
    wait.released_by = *last;
    wait.how = release.type == EventType::cond_broadcast ? WaitEnd::broadcast : WaitEnd::signalled;
    ++release.woke;
  }

  std::optional<std::size_t> signal_since(uint64_t cond, uint64_t since) const {
    const auto last = last_signal_.find(cond);
    if (last == last_signal_.end() || trace_.releases[last->second].time < since)
      return std::nullopt;
    return last->second;
  }

  void barrier_init(uint64_t barrier, uint32_t count) { barrier_count_[barrier] = count; }

  // One use complete when `count` waits have ended: numbered by arrival; its last arrival
  // released the others.
  void barrier_wait(std::size_t w) {
    const uint64_t barrier = trace_.waits[w].object;
    std::vector<std::size_t>& group = barrier_group_[barrier];
    group.push_back(w);
    const auto count = barrier_count_.find(barrier);
    if (count == barrier_count_.end() || group.size() < count->second) return;
    std::stable_sort(group.begin(), group.end(), [&](std::size_t a, std::size_t b) {
      return trace_.waits[a].begin < trace_.waits[b].begin;
    });
    for (std::size_t i = 0; i < group.size(); ++i) {
      trace_.waits[group[i]].arrival = static_cast<uint32_t>(i + 1);
    }
    const std::size_t last = group.back();
    trace_.waits[last].how = WaitEnd::last_arrival;
    Release release;
    release.thread = trace_.waits[last].thread;
    release.type = EventType::barrier_wait;
    release.object = barrier;
    release.time = trace_.waits[last].begin;
    release.site = trace_.waits[last].site[0];
    release.woke = static_cast<uint32_t>(group.size() - 1);
    trace_.releases.push_back(release);
    for (std::size_t member : group) {
      if (member != last) trace_.waits[member].released_by = trace_.releases.size() - 1;
    }
    group.clear();
  }

 private:
  ObjectStats* stats_of(const Wait& wait) {
    const auto it = trace_.object_index.find({trace_.threads[wait.thread].image, wait.object});
    return it == trace_.object_index.end() ? nullptr : &trace_.objects[it->second];
  }

  Trace& trace_;
  // Looked up on every unlock and signal: hashed.
  std::unordered_map<uint64_t, PendingRelease> last_unlock_;
  std::unordered_map<uint64_t, std::size_t> last_signal_;
  std::map<uint64_t, uint32_t> barrier_count_;
  std::map<uint64_t, std::vector<std::size_t>> barrier_group_;
};

// What one image's events are matched against while they are put in order.
class ImageAnalysis {
 public:
  ImageAnalysis(Trace& trace, std::size_t image, std::vector<SharedEntry>& shared)
      : trace_(trace), image_(image), matcher_(trace), shared_(shared) {}

  // An uncontended lock and the unlock that follows it on the same thread (nothing of any other
  // thread between them), taken while the thread holds no other lock and no thread holds this
  // one: what the two events would do, without what cannot apply (no lock order, no misuse of
  // the hold, no injected wake-up to settle). False, with nothing done, when the pair is not
  // such a one.
  bool fold_pair(const Merged& lock, const Merged& unlock) {
    const Event& l = lock.event;
    const Event& u = unlock.event;
    constexpr uint16_t kPlain = kContended | kShared | kTimed;
    if (l.type != EventType::mutex_lock || u.type != EventType::mutex_unlock ||
        l.object != u.object || l.result != 0 || u.result != 0 || (l.flags & kPlain) != 0 ||
        (u.flags & kShared) != 0 || !injected_.empty() || !held_of(lock.thread).empty()) {
      return false;
    }
    Thread& thread = trace_.threads[lock.thread];
    const uint32_t owner = static_cast<uint32_t>(u.other);
    if (owner != 0 && owner != static_cast<uint32_t>(thread.tid)) return false;
    FoldedObject& object = folded_object(l.object);
    // Held by no thread either (the unlock would give another thread's hold up, a misuse's).
    if (*object.holds != 0) return false;
    if (thread.first == 0) thread.first = l.begin;
    thread.last = u.time;
    if (object.stats != nullptr && object.thread == lock.thread && object.lock_site == l.site[0] &&
        object.unlock_site == u.site[0]) {
      ++object.stats->acquisitions;  // its sites and where the thread took it are noted already
    } else {
      ObjectStats& noted = stats(l.object, ObjectKind::mutex, l);
      ++noted.acquisitions;
      stats(u.object, ObjectKind::mutex, u);  // its site
      note_take_site(lock.thread, l.object, l.site[0]);
      object.objects = trace_.objects.size();
      object.stats = &noted;
      object.thread = lock.thread;
      object.lock_site = l.site[0];
      object.unlock_site = u.site[0];
    }
    object.taken->note(lock.thread, l.time);
    *object.unlock = WakeMatcher::pending_unlock(unlock);
    return true;
  }

  void event(const Merged& m) {
    folded_.stats = nullptr;  // what it notes (a take site, an object's sites) a fold may repeat
    const Event& e = m.event;
    Thread& thread = trace_.threads[m.thread];
    if (thread.first == 0) thread.first = e.begin;
    thread.last = e.time;
    after_injected(m);
    switch (e.type) {
      case EventType::mutex_lock:
      case EventType::mutex_timedlock:
        lock(m);
        break;
      case EventType::mutex_trylock:
        if (took_mutex(e.result)) {
          ++stats(e.object, ObjectKind::mutex, e).acquisitions;
          took(m);
        }
        break;
      case EventType::mutex_unlock:
        stats(e.object, ObjectKind::mutex, e);
        released(m);
        if (e.result == 0) match(m, kNoThread, [&] { matcher_.unlock(m); });
        break;
      case EventType::mutex_destroy:
        stats(e.object, ObjectKind::mutex, e);
        if (e.other != 0) misuse(m, MisuseKind::destroy_locked, e.other);
        break;
      case EventType::cond_destroy:
        stats(e.object, ObjectKind::condition, e);
        if (e.aux != 0) misuse(m, MisuseKind::destroy_waited, e.aux);
        break;
      case EventType::cond_wait:
        cond_wait(m);
        break;
      case EventType::cond_signal:
      case EventType::cond_broadcast:
        signal(m);
        break;
      case EventType::barrier_init:
        stats(e.object, ObjectKind::barrier, e).barrier_count = static_cast<uint32_t>(e.aux);
        match(m, kNoThread, [&] { matcher_.barrier_init(e.object, static_cast<uint32_t>(e.aux)); });
        break;
      case EventType::barrier_wait:
        barrier_wait(m);
        break;
      case EventType::join:
        join(m);
        break;
      case EventType::thread_exit:
        thread.exited = true;
        thread.end = static_cast<ThreadEnd>(e.result);
        thread.exit_site = e.site[0];
        thread.exit_time = e.time;
        if ((e.flags & kTimes) != 0) {
          thread.has_times = true;
          thread.cpu_ns = e.other;
          thread.ready_ns = e.aux;
          thread.times_at = e.time;
        }
        exits_[thread.index] =
            PendingRelease{m.thread, e.time, e.site[0], EventType::thread_exit, {}};
        instant(m, EventType::thread_exit);
        break;
      case EventType::thread_start:
        // Who it was, for a thread whose slot went to another once it ended.
        if (thread.tid == 0 && e.aux > 0 && e.aux <= INT32_MAX) {
          thread.tid = static_cast<int>(e.aux);
          trace_.live_threads[m.thread].tid = thread.tid;
        }
        if (thread.routine == 0) thread.routine = e.object;
        instant(m, e.type);
        break;
      case EventType::thread_create: {
        // The threads of an image are consecutive, in index order.
        const std::size_t created = m.thread - thread.index + e.other;
        if (e.other < kMaxImageThreads && created < trace_.threads.size() &&
            trace_.threads[created].image == thread.image) {
          trace_.threads[created].created_at = e.begin;
        }
        instant(m, e.type);
        break;
      }
      case EventType::fork_child:
      case EventType::exec:
      case EventType::fatal_signal:
        instant(m, e.type);
        break;
      case EventType::thread_name: {
        // The threads of an image are consecutive, in index order.
        const std::size_t first = m.thread - thread.index;
        const std::size_t target = first + e.object;
        if (e.object < kMaxImageThreads && target < trace_.threads.size() &&
            trace_.threads[target].image == thread.image) {
          char bytes[17] = {};
          std::memcpy(bytes, &e.other, 8);
          std::memcpy(bytes + 8, &e.aux, 8);
          trace_.threads[target].given_name = bytes;
        }
        break;
      }
      case EventType::rwlock_rdlock:
      case EventType::rwlock_wrlock:
        rwlock(m);
        break;
      case EventType::rwlock_tryrdlock:
      case EventType::rwlock_trywrlock:
        if (e.result == 0) {
          ++stats(e.object, ObjectKind::rwlock, e).acquisitions;
          took_rwlock(m, e.type == EventType::rwlock_trywrlock);
        }
        break;
      case EventType::rwlock_unlock:
        stats(e.object, ObjectKind::rwlock, e);
        if (e.result == 0) {
          released_rwlock(m);
          match(m, kNoThread, [&] { matcher_.unlock(m); });
        }
        break;
      case EventType::sem_init:
      case EventType::sem_open:
        if (e.object != 0 && e.result == 0) semaphore_made(m);
        break;
      case EventType::sem_wait:
        sem_wait(m);
        break;
      case EventType::sem_trywait:
        if (e.result == 0) ++stats(e.object, ObjectKind::semaphore, e).acquisitions;
        break;
      case EventType::sem_post: {
        ObjectStats& object = stats(e.object, ObjectKind::semaphore, e);
        if (e.result != 0) break;
        ++object.signals;
        object.last_post_thread = m.thread;
        object.last_post_site = e.site[0];
        object.last_post_time = e.time;
        match(m, kNoThread, [&] { matcher_.unlock(m); });
        break;
      }
      case EventType::futex_wait:
        futex_wait(m);
        break;
      case EventType::spin_lock:
        lock(m, ObjectKind::spinlock, WaitKind::spin);
        break;
      case EventType::once:
        once(m);
        break;
      case EventType::spin_trylock:
        if (e.result == 0) {
          ++stats(e.object, ObjectKind::spinlock, e).acquisitions;
          took(m);
        }
        break;
      case EventType::spin_unlock:
        stats(e.object, ObjectKind::spinlock, e);
        released(m);
        match(m, kNoThread, [&] { matcher_.unlock(m); });
        break;
      case EventType::futex_wake: {
        ObjectStats& object = stats(e.object, ObjectKind::futex, e);
        if (e.result != 0) break;
        ++object.signals;
        object.last_post_thread = m.thread;
        object.last_post_site = e.site[0];
        object.last_post_time = e.time;
        matcher_.unlock(m);
        break;
      }
      case EventType::stack_root:
        for (const uint64_t frame : e.site) {
          if (frame != 0) thread.root_frames.push_back(frame);
        }
        break;
      case EventType::process_wait:
      case EventType::python_code:  // read as it is merged (python_sites.hpp)
      case EventType::segment:
      case EventType::python_site:
      case EventType::kLast:
        break;
    }
  }

  // After the image's last event: the findings that need all of it.
  void finish() {
    for (const auto& [taken, site] : take_sites_) trace_.take_sites[taken] = site;
    for (auto& [rwlock, holders] : readers_) {
      if (!holders.empty()) trace_.readers[{image_, rwlock}] = holders;
    }
    // A wait holding another mutex is a nested monitor when a signaller of that condition
    // takes the held mutex to signal it.
    for (const Misuse& candidate : wait_holding_candidates_) {
      const bool needed = std::any_of(
          signalled_holding_.begin(), signalled_holding_.end(), [&](const auto& signal) {
            const auto& [cond, mutex, by] = signal;
            return cond == candidate.object && mutex == candidate.other && by != candidate.thread;
          });
      if (needed) trace_.misuses.push_back(candidate);
    }
  }

 private:
  // Matching of an event: at once for a private object, after every image for a shared one.
  template <typename Now>
  void match(const Merged& m, std::size_t wait, Now now) {
    if ((m.event.flags & kShared) != 0) {
      shared_.push_back({m.event, m.thread, wait, {}});
      if (wait != kNoThread) trace_.waits[wait].shared = true;
      return;
    }
    now();
  }

  ObjectStats& stats(uint64_t address, ObjectKind kind, const Event& e) {
    if (address != last_object_) {
      const auto known = objects_.find(address);
      last_object_ = known != objects_.end() ? address : 0;
      if (known != objects_.end()) last_object_index_ = known->second;
    }
    if (last_object_ != 0) {
      ObjectStats& object = trace_.objects[last_object_index_];
      note_site(object, e.site[0]);
      return object;
    }
    const auto key = std::make_pair(image_, address);
    const auto [it, inserted] = trace_.object_index.emplace(key, trace_.objects.size());
    objects_.emplace(address, it->second);
    if (inserted) {
      ObjectStats fresh;
      fresh.image = image_;
      fresh.address = address;
      fresh.kind = kind;
      fresh.first_site = e.site[0];
      fresh.first_time = e.begin;
      trace_.objects.push_back(fresh);
    }
    ObjectStats& object = trace_.objects[it->second];
    note_site(object, e.site[0]);
    return object;
  }

  std::size_t add_wait(const Merged& m, WaitKind kind) {
    Wait wait;
    wait.thread = m.thread;
    wait.kind = kind;
    wait.object = m.event.object;
    wait.begin = m.event.begin;
    wait.end = m.event.time;
    std::copy(std::begin(m.event.site), std::end(m.event.site), std::begin(wait.site));
    wait.timed = (m.event.flags & kTimed) != 0;
    trace_.waits.push_back(wait);
    return trace_.waits.size() - 1;
  }

  void account(ObjectStats& stats, const Wait& wait) {
    const uint64_t length = wait.end - wait.begin;
    stats.total_wait += length;
    stats.longest_wait = std::max(stats.longest_wait, length);
  }

  void lock(const Merged& m, ObjectKind kind = ObjectKind::mutex,
            WaitKind wait_kind = WaitKind::mutex) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, kind, e);
    const bool timed_out = e.result == ETIMEDOUT;
    if (took_mutex(e.result)) {
      ++object.acquisitions;
      took(m);
    }
    if ((e.flags & kContended) == 0 && !timed_out) return;
    if (took_mutex(e.result)) ++object.contended;
    const std::size_t w = add_wait(m, wait_kind);
    Wait& wait = trace_.waits[w];
    wait.holder = static_cast<uint32_t>(e.other);
    wait.how = timed_out ? WaitEnd::timed_out : WaitEnd::acquired;
    account(object, wait);
    match(m, w, [&] { matcher_.lock_wait(w); });
  }

  void cond_wait(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::condition, e);
    ++object.waits;
    const std::size_t w = add_wait(m, WaitKind::condition);
    Wait& wait = trace_.waits[w];
    wait.mutex = e.other;
    const auto [first_mutex, fresh] = cond_mutex_.emplace(e.object, e.other);
    if (!fresh && first_mutex->second != e.other && two_mutexes_seen_.insert(e.object).second) {
      trace_.misuses.push_back({m.thread, MisuseKind::two_mutexes, e.object, e.other,
                                first_mutex->second, e.site[0], e.time});
    }
    for (const Held& held : held_of(m.thread)) {
      if (!held.rwlock && held.mutex != e.other &&
          waited_holding_.insert({m.thread, e.object, held.mutex}).second) {
        wait_holding_candidates_.push_back(
            {m.thread, MisuseKind::wait_holding, e.object, held.mutex, 0, e.site[0], e.time});
      }
    }
    // Decided by the call itself; otherwise by what signalled it since it began.
    if ((e.flags & kCancelled) != 0) {
      wait.how = WaitEnd::cancelled;
    } else if (e.result == ETIMEDOUT) {
      wait.how = WaitEnd::timed_out;
    } else if ((e.flags & kInjected) != 0) {
      wait.how = WaitEnd::injected;
    } else {
      wait.how = WaitEnd::spurious;
    }
    account(object, wait);
    match(m, w, [&] { matcher_.cond_wait(w); });
  }

  void signal(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::condition, e);
    ++object.signals;
    if (e.aux == 0) ++object.signals_without_waiter;
    std::vector<uint64_t> held;
    for (const Held& h : held_of(m.thread)) {
      if (h.rwlock) continue;
      held.push_back(h.mutex);
      signalled_holding_.insert({e.object, h.mutex, m.thread});
    }
    if ((e.flags & kShared) != 0) {
      shared_.push_back({e, m.thread, kNoThread, std::move(held)});
      return;
    }
    matcher_.signal(m, std::move(held));
  }

  void barrier_wait(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::barrier, e);
    ++object.waits;
    const std::size_t w = add_wait(m, WaitKind::barrier);
    Wait& wait = trace_.waits[w];
    wait.how = WaitEnd::released;
    wait.serial = e.result == PTHREAD_BARRIER_SERIAL_THREAD;
    account(object, wait);
    match(m, w, [&] { matcher_.barrier_wait(w); });
  }

  // A join that failed (ESRCH, EDEADLK, EBUSY) waited for nothing; a timed one may time out; one
  // the joiner was cancelled in ends there.
  void join(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::thread, e);
    const bool cancelled = (e.flags & kCancelled) != 0;
    if (e.result != 0 && e.result != ETIMEDOUT && !cancelled) return;
    ++object.waits;
    const std::size_t w = add_wait(m, WaitKind::join);
    Wait& wait = trace_.waits[w];
    wait.how = cancelled               ? WaitEnd::cancelled
               : e.result == ETIMEDOUT ? WaitEnd::timed_out
                                       : WaitEnd::joined;
    wait.joined = static_cast<uint32_t>(e.other);
    const auto exit = exits_.find(static_cast<uint32_t>(e.other));
    if (exit != exits_.end() && e.result == 0) {
      wait.released_by = exit->second.woke_one(trace_, e.object);
    }
    account(object, wait);
  }

  // A read-write lock's lock: as a mutex's, but read holds are many and no lock order is kept.
  void rwlock(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::rwlock, e);
    const bool write = e.type == EventType::rwlock_wrlock;
    const bool timed_out = e.result == ETIMEDOUT;
    if (e.result == 0) {
      ++object.acquisitions;
      took_rwlock(m, write);
    }
    if ((e.flags & kContended) == 0 && !timed_out) return;
    if (e.result == 0) ++object.contended;
    const std::size_t w = add_wait(m, WaitKind::rwlock);
    Wait& wait = trace_.waits[w];
    wait.write = write;
    wait.holder = static_cast<uint32_t>(e.other);
    wait.how = timed_out ? WaitEnd::timed_out : WaitEnd::acquired;
    account(object, wait);
    match(m, w, [&] { matcher_.lock_wait(w); });
  }

  // A read-write lock taken: its order after every lock the thread holds is noted, as a mutex's.
  void took_rwlock(const Merged& m, bool write) {
    if (!write) readers_[m.event.object].push_back(m.thread);
    note_orders(m, !write);
    held_of(m.thread).push_back({m.event.object, m.event.site[0], true, !write});
    note_take_site(m.thread, m.event.object, m.event.site[0]);
  }

  // A reader's unlock gives up one of its read holds; a writer's (other names it) its write.
  void released_rwlock(const Merged& m) {
    const bool write = m.event.other != 0;
    std::vector<Held>& held = held_of(m.thread);
    const auto hold = std::find_if(held.rbegin(), held.rend(), [&](const Held& h) {
      return h.rwlock && h.mutex == m.event.object && h.read == !write;
    });
    if (hold != held.rend()) held.erase(std::next(hold).base());
    if (write) return;
    std::vector<std::size_t>& holders = readers_[m.event.object];
    const auto it = std::find(holders.rbegin(), holders.rend(), m.thread);
    if (it != holders.rend()) holders.erase(std::next(it).base());
  }

  void semaphore_made(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::semaphore, e);
    if (e.type == EventType::sem_init) {
      object.initial_value = e.aux;
      return;
    }
    char bytes[17] = {};
    std::memcpy(bytes, &e.other, 8);
    std::memcpy(bytes + 8, &e.aux, 8);
    object.opened_as = bytes;
  }

  void sem_wait(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::semaphore, e);
    if (e.result == 0) ++object.acquisitions;
    const bool waited = (e.flags & kContended) != 0 || e.result == ETIMEDOUT;
    const bool cancelled = (e.flags & kCancelled) != 0;
    if (!waited || (e.result != 0 && e.result != ETIMEDOUT && e.result != EINTR && !cancelled))
      return;
    if (e.result == 0) ++object.contended;
    const std::size_t w = add_wait(m, WaitKind::semaphore);
    Wait& wait = trace_.waits[w];
    wait.how = cancelled               ? WaitEnd::cancelled
               : e.result == 0         ? WaitEnd::acquired
               : e.result == ETIMEDOUT ? WaitEnd::timed_out
                                       : WaitEnd::interrupted;
    account(object, wait);
    if (!cancelled) match(m, w, [&] { matcher_.lock_wait(w); });
  }

  // The call that ran the initialisation releases the ones that waited for it.
  void once(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::once, e);
    if ((e.flags & kContended) == 0) {
      matcher_.unlock(m);
      return;
    }
    ++object.waits;
    const std::size_t w = add_wait(m, WaitKind::once);
    trace_.waits[w].how = WaitEnd::acquired;
    account(object, trace_.waits[w]);
    matcher_.lock_wait(w);
  }

  void futex_wait(const Merged& m) {
    const Event& e = m.event;
    ObjectStats& object = stats(e.object, ObjectKind::futex, e);
    if (e.result != 0 && e.result != ETIMEDOUT && e.result != EINTR) return;  // it never slept
    ++object.waits;
    const std::size_t w = add_wait(m, WaitKind::futex);
    Wait& wait = trace_.waits[w];
    wait.how = e.result == 0           ? WaitEnd::woken
               : e.result == ETIMEDOUT ? WaitEnd::timed_out
                                       : WaitEnd::interrupted;
    account(object, wait);
    matcher_.lock_wait(w);
  }

  void instant(const Merged& m, EventType type) {
    Instant instant;
    instant.thread = m.thread;
    instant.type = type;
    instant.time = m.event.time;
    instant.object = m.event.object;
    instant.aux = m.event.other;
    instant.site = m.event.site[0];
    trace_.instants.push_back(instant);
  }

  struct Held {
    uint64_t mutex;  // or read-write lock
    uint64_t site;   // where it was taken
    bool rwlock = false;
    bool read = false;  // a read-write lock held for reading
  };

  // A waiter that tests its predicate with a while waits again after an injected wake-up with no
  // signal since its wait began; one that goes on at once (an if) makes another call first.
  void after_injected(const Merged& m) {
    const auto it = injected_.find(m.thread);
    if (it != injected_.end()) {
      const Event& wait = it->second;
      // With the injector loaded first, waiting again shows as giving the mutex up and taking it
      // back before the next wait is seen: neither settles anything.
      const bool own_mutex =
          (m.event.type == EventType::mutex_unlock || m.event.type == EventType::mutex_lock) &&
          m.event.object == wait.other;
      if (own_mutex) return;
      const bool waits_again =
          m.event.type == EventType::cond_wait && m.event.object == wait.object;
      if (!waits_again && went_on_seen_.insert({m.thread, wait.object}).second) {
        trace_.misuses.push_back({m.thread, MisuseKind::went_on_injected, wait.object, wait.other,
                                  0, wait.site[0], wait.time});
      }
      injected_.erase(it);
    }
    // Only a wake-up that nothing could justify: no signal since the wait began, and no other
    // thread took the wait's mutex meanwhile (so what it guards, the predicate, is as it was).
    if (m.event.type == EventType::cond_wait && (m.event.flags & kInjected) != 0) {
      const bool signalled = matcher_.signal_since(m.event.object, m.event.begin).has_value();
      const auto taken = last_taken_.find(m.event.other);
      const bool changed =
          taken != last_taken_.end() && taken->second.by_other_than(m.thread) >= m.event.begin;
      if (!signalled && !changed) injected_.emplace(m.thread, m.event);
    }
  }

  // A mutex taken: its order after every lock the thread holds is noted.
  void took(const Merged& m) {
    const Event& e = m.event;
    note_orders(m, false);
    held_of(m.thread).push_back({e.object, e.site[0]});
    ++holds_[e.object];
    note_take_site(m.thread, e.object, e.site[0]);
    last_taken_[e.object].note(m.thread, e.time);
  }

  // The order of the lock `m` takes (for reading: `read`) after every lock the thread holds,
  // with the other locks held around it (the order's gates, narrowed every time it recurs).
  void note_orders(const Merged& m, bool read) {
    const Event& e = m.event;
    std::vector<Held>& held = held_of(m.thread);
    for (const Held& before : held) {
      if (before.mutex == e.object) continue;
      std::vector<uint64_t> gates;
      for (const Held& h : held) {
        if (h.mutex != before.mutex && h.mutex != e.object) gates.push_back(h.mutex);
      }
      std::sort(gates.begin(), gates.end());
      gates.erase(std::unique(gates.begin(), gates.end()), gates.end());
      const auto [order, fresh] = orders_seen_.emplace(
          std::make_tuple(m.thread, before.mutex, e.object), trace_.lock_orders.size());
      if (fresh) {
        trace_.lock_orders.push_back({m.thread, before.mutex, e.object, before.site, e.site[0],
                                      std::move(gates), before.read, read});
        continue;
      }
      LockOrder& kept = trace_.lock_orders[order->second];
      std::vector<uint64_t> both;
      std::set_intersection(kept.gates.begin(), kept.gates.end(), gates.begin(), gates.end(),
                            std::back_inserter(both));
      kept.gates = std::move(both);
      // Read only while it was every time read.
      kept.first_read = kept.first_read && before.read;
      kept.second_read = kept.second_read && read;
    }
  }

  // A mutex given up, by its owner or (a misuse) by another thread; an unlock that failed gives
  // nothing up.
  void released(const Merged& m) {
    const Event& e = m.event;
    const uint32_t owner = static_cast<uint32_t>(e.other);
    const uint32_t me = static_cast<uint32_t>(trace_.threads[m.thread].tid);
    if (owner != 0 && owner != me) misuse(m, MisuseKind::unlock_not_owner, owner);
    if (e.result != 0) return;
    // Each thread's innermost hold of it goes: the unlocking thread's first, the others' (a
    // misuse) only while some thread still holds it.
    const auto holds = holds_.find(e.object);
    if (holds == holds_.end() || holds->second == 0) return;
    const auto give_up = [&](std::vector<Held>& held) {
      const auto it = std::find_if(held.rbegin(), held.rend(),
                                   [&](const Held& h) { return h.mutex == e.object; });
      if (it == held.rend()) return;
      held.erase(std::next(it).base());
      --holds->second;
    };
    give_up(held_of(m.thread));
    for (auto& [thread, held] : held_) {
      if (holds->second == 0) break;
      if (thread != m.thread) give_up(held);
    }
  }

  // A thread's holds; the last thread's looked up once (a run of its events is the usual case).
  std::vector<Held>& held_of(std::size_t thread) {
    if (thread != held_thread_ || held_last_ == nullptr) {
      held_last_ = &held_[thread];  // stable: an unordered_map never moves its values
      held_thread_ = thread;
    }
    return *held_last_;
  }

  void note_take_site(std::size_t thread, uint64_t lock, uint64_t site) {
    if (thread == take_thread_ && lock == take_lock_ && take_last_ != nullptr) {
      *take_last_ = site;
      return;
    }
    take_last_ = &take_sites_[{thread, lock}];
    *take_last_ = site;
    take_thread_ = thread;
    take_lock_ = lock;
  }

  void misuse(const Merged& m, MisuseKind kind, uint64_t other) {
    trace_.misuses.push_back(
        {m.thread, kind, m.event.object, other, 0, m.event.site[0], m.event.time});
  }

  Trace& trace_;
  std::size_t image_;
  WakeMatcher matcher_;
  std::vector<SharedEntry>& shared_;
  std::unordered_map<std::size_t, std::vector<Held>> held_;
  // Looked up on every lock and unlock, hashed: the holds of each mutex in held_, the image's
  // objects (their index in trace_.objects), where each thread last took each lock.
  std::unordered_map<uint64_t, std::size_t> holds_;
  std::unordered_map<uint64_t, std::size_t> objects_;
  uint64_t last_object_ = 0;  // the last one looked up (0: none), most often the next one too
  std::size_t last_object_index_ = 0;
  struct ThreadLockHash {
    std::size_t operator()(const std::pair<std::size_t, uint64_t>& key) const {
      return std::hash<uint64_t>()(key.second * 0x9E3779B97F4A7C15u ^ key.first);
    }
  };
  std::unordered_map<std::pair<std::size_t, uint64_t>, uint64_t, ThreadLockHash> take_sites_;
  // The last entries looked up in held_ and take_sites_ (null: none yet).
  std::size_t held_thread_ = 0;
  std::vector<Held>* held_last_ = nullptr;
  std::size_t take_thread_ = 0;
  uint64_t take_lock_ = 0;
  uint64_t* take_last_ = nullptr;
  std::map<std::size_t, Event> injected_;  // each thread's injected wake-up not yet followed
  std::set<std::pair<std::size_t, uint64_t>> went_on_seen_;
  // When a mutex was last taken, by the last thread to take it and by the one before it.
  struct Taken {
    std::size_t last_thread = static_cast<std::size_t>(-1);
    uint64_t last_time = 0;
    uint64_t before_time = 0;  // by another thread than last_thread (0: none yet)
    void note(std::size_t thread, uint64_t time) {
      if (thread != last_thread) before_time = last_time;
      last_thread = thread;
      last_time = time;
    }
    // The last time a thread other than `thread` took it (0: never).
    uint64_t by_other_than(std::size_t thread) const {
      return thread != last_thread ? last_time : before_time;
    }
  };
  std::unordered_map<uint64_t, Taken> last_taken_;
  // What a folded pair of `mutex` updates, looked up once for a run of pairs on it (the usual
  // case): the entries are stable, as an unordered_map never moves its values.
  // So is its statistics' entry while no other object is added (trace_.objects may move then),
  // with the sites and the thread of the last pair: a pair that repeats it, with no event but
  // folds since (event() forgets it), changes nothing but the count.
  struct FoldedObject {
    uint64_t mutex = 0;
    std::size_t* holds = nullptr;
    Taken* taken = nullptr;
    PendingRelease* unlock = nullptr;
    ObjectStats* stats = nullptr;  // null: the sites of no pair noted yet
    std::size_t objects = 0;       // trace_.objects' size when stats was taken
    std::size_t thread = 0;
    uint64_t lock_site = 0;
    uint64_t unlock_site = 0;
  };
  FoldedObject& folded_object(uint64_t mutex) {
    if (folded_.holds == nullptr || folded_.mutex != mutex) {
      folded_ =
          FoldedObject{mutex, &holds_[mutex], &last_taken_[mutex], &matcher_.unlock_of(mutex)};
    } else if (folded_.stats != nullptr && folded_.objects != trace_.objects.size()) {
      folded_.stats = nullptr;  // the statistics may have moved
    }
    return folded_;
  }

  FoldedObject folded_;  // the last pair's mutex (holds null: none yet)
  std::map<std::tuple<std::size_t, uint64_t, uint64_t>, std::size_t> orders_seen_;
  std::map<uint64_t, uint64_t> cond_mutex_;  // each condition's first mutex
  std::set<uint64_t> two_mutexes_seen_;
  std::set<std::tuple<std::size_t, uint64_t, uint64_t>> waited_holding_;
  std::vector<Misuse> wait_holding_candidates_;
  std::set<std::tuple<uint64_t, uint64_t, std::size_t>> signalled_holding_;  // (cond, mutex, by)
  std::map<uint32_t, PendingRelease> exits_;
  std::map<uint64_t, std::vector<std::size_t>> readers_;  // each read-write lock's read holds
};

// A process-shared condition's waiters at any moment, in every process (each tracer counted
// only its own process's): a wait ends no earlier than it began, so the waiters at t are the
// waits begun by t less those ended by t (a wait still in progress has not ended).
class SharedWaiters {
 public:
  explicit SharedWaiters(const Trace& trace) {
    for (const Wait& wait : trace.waits) {
      if (wait.kind != WaitKind::condition || !wait.shared) continue;
      Times& times = by_cond_[wait.object];
      times.begins.push_back(wait.begin);
      if (wait.end != 0) times.ends.push_back(wait.end);
    }
    for (auto& [cond, times] : by_cond_) {
      std::sort(times.begins.begin(), times.begins.end());
      std::sort(times.ends.begin(), times.ends.end());
    }
  }

  uint32_t at(uint64_t cond, uint64_t time) const {
    const auto it = by_cond_.find(cond);
    if (it == by_cond_.end()) return 0;
    const auto count_to = [time](const std::vector<uint64_t>& sorted) {
      return static_cast<std::size_t>(std::upper_bound(sorted.begin(), sorted.end(), time) -
                                      sorted.begin());
    };
    const std::size_t begun = count_to(it->second.begins);
    const std::size_t ended = count_to(it->second.ends);
    return static_cast<uint32_t>(begun > ended ? begun - ended : 0);
  }

 private:
  struct Times {
    std::vector<uint64_t> begins;
    std::vector<uint64_t> ends;
  };
  std::map<uint64_t, Times> by_cond_;
};

// The process-shared objects' events of every image, in the order of recording.
void match_shared(Trace& trace, std::vector<SharedEntry>& shared) {
  std::stable_sort(shared.begin(), shared.end(), [](const SharedEntry& a, const SharedEntry& b) {
    return a.event.time < b.event.time;
  });
  WakeMatcher matcher(trace);
  const SharedWaiters waiters_at(trace);
  for (SharedEntry& entry : shared) {
    const Merged m{entry.event, entry.thread};
    switch (entry.event.type) {
      case EventType::mutex_unlock:
      case EventType::rwlock_unlock:
      case EventType::sem_post:
        matcher.unlock(m);
        break;
      case EventType::mutex_lock:
      case EventType::mutex_timedlock:
      case EventType::rwlock_rdlock:
      case EventType::rwlock_wrlock:
      case EventType::sem_wait:
        matcher.lock_wait(entry.wait);
        break;
      case EventType::cond_signal:
      case EventType::cond_broadcast: {
        const uint32_t waiters = waiters_at.at(entry.event.object, entry.event.time);
        const auto object =
            trace.object_index.find({trace.threads[entry.thread].image, entry.event.object});
        if (object != trace.object_index.end() && entry.event.aux == 0 && waiters > 0) {
          --trace.objects[object->second].signals_without_waiter;
        }
        entry.event.aux = waiters;
        matcher.signal(m, std::move(entry.held));
        break;
      }
      case EventType::cond_wait:
        matcher.cond_wait(entry.wait);
        break;
      case EventType::barrier_init:
        matcher.barrier_init(entry.event.object, static_cast<uint32_t>(entry.event.aux));
        break;
      case EventType::barrier_wait:
        matcher.barrier_wait(entry.wait);
        break;
      default:
        break;
    }
  }
}

WaitKind kind_of_call(EventType call) {
  switch (call) {
    case EventType::cond_wait:
      return WaitKind::condition;
    case EventType::barrier_wait:
      return WaitKind::barrier;
    case EventType::join:
      return WaitKind::join;
    case EventType::rwlock_rdlock:
    case EventType::rwlock_wrlock:
      return WaitKind::rwlock;
    case EventType::sem_wait:
      return WaitKind::semaphore;
    case EventType::futex_wait:
      return WaitKind::futex;
    case EventType::once:
      return WaitKind::once;
    default:
      return WaitKind::mutex;
  }
}

// Whether a process is still running: it exists and is not a zombie.
// The id this process knows a traced process by (0: none here), from the one its tracer
// recorded.
int host_pid(const ReadOptions& options, int pid) {
  return options.host_pid ? options.host_pid(pid) : pid;
}

bool running(int pid) {
  if (pid <= 0) return false;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  char text[512] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[n] = '\0';
  const char* end_of_name = std::strrchr(text, ')');
  return end_of_name != nullptr && end_of_name[1] == ' ' && end_of_name[2] != 'Z' &&
         end_of_name[2] != 'X';
}

// Whether a later image of the same process replaced image `i`.
bool superseded(const std::vector<ImageEntry>& images, std::size_t i) {
  for (std::size_t later = i + 1; later < images.size(); ++later) {
    if (images[later].pid == images[i].pid) return true;
  }
  return false;
}

// An object first seen in a call in progress.
void note_object(Trace& trace, std::size_t image, uint64_t address, ObjectKind kind,
                 const Wait& wait) {
  if (address == 0) return;
  const auto [it, inserted] =
      trace.object_index.emplace(std::make_pair(image, address), trace.objects.size());
  if (!inserted) {
    note_site(trace.objects[it->second], wait.site[0]);
    return;
  }
  ObjectStats fresh;
  fresh.image = image;
  fresh.address = address;
  fresh.kind = kind;
  fresh.first_site = wait.site[0];
  fresh.first_time = wait.begin;
  note_site(fresh, wait.site[0]);
  trace.objects.push_back(fresh);
}

uid_t owner_of(const ReadOptions& options) {
  return options.owner == static_cast<uid_t>(-1) ? geteuid() : options.owner;
}

// Reads one image, its events at most `budget` (less what it read).
void read_image(Trace& trace, const TraceFiles& files, const ImageEntry& entry, uint64_t& budget,
                std::vector<SharedEntry>& shared, const ReadOptions& options) {
  // A ring bounds each thread by itself; the budget bounds the first events kept.
  const std::unique_ptr<ProcessBlock> block = files.block(entry.name);
  if (block == nullptr) return;
  Image image;
  image.pid = block->pid;
  image.parent_pid = block->parent_pid;
  image.number = block->image;
  image.start = block->start;
  image.program = block->program;
  image.maps = files.maps(entry.name);
  const std::size_t image_index = trace.images.size();
  trace.images.push_back(std::move(image));

  const uint32_t claimed = block->threads.load();
  const uint32_t threads = std::min(claimed, kMaxImageThreads);
  trace.images[image_index].untraced_threads = claimed - threads;
  std::vector<EventStream> events_of(threads);
  const std::size_t first_thread = trace.threads.size();
  trace.images[image_index].dropped = block->unslotted_dropped.load();
  trace.live_images.push_back(live_image(*block, false));  // running: set by the caller
  // The threads in the live-state slots now; the others gave theirs back when they ended (or
  // never had one), and their events say who they were.
  std::unordered_map<uint32_t, uint32_t> slot_of;
  for (uint32_t s = 0; s < kMaxThreads; ++s) {
    const ThreadSlot& slot = block->thread[s];
    trace.images[image_index].dropped += slot.dropped.load();
    if (slot.state.load() != static_cast<uint32_t>(ThreadState::unused) && slot.index < threads)
      slot_of.emplace(slot.index, s);
  }
  for (uint32_t index = 0; index < threads; ++index) {
    Thread thread;
    thread.image = image_index;
    thread.index = index;
    LiveThread live;
    live.image = image_index;
    live.index = index;
    live.state = ThreadState::unused;
    if (const auto found = slot_of.find(index); found != slot_of.end()) {
      const ThreadSlot& slot = block->thread[found->second];
      thread.tid = slot.tid;
      thread.routine = slot.routine;
      thread.exited = slot.state.load() == static_cast<uint32_t>(ThreadState::exited);
      live = live_thread(slot, image_index);
    } else if (index == 0) {
      thread.tid = block->pid;  // main, whose slot went to a later thread once it exited
    }
    events_of[index] = files.events(entry.name, index, trace.ring, index);
    if (events_of[index].peek() == nullptr && live.state == ThreadState::unused) thread.tid = 0;
    live.tid = thread.tid;
    trace.live_threads.push_back(live);
    trace.threads.push_back(thread);
  }
  trace.dropped += trace.images[image_index].dropped;
  if (trace.images[image_index].number > 0 && threads > 0) {
    trace.instants.push_back(
        {first_thread, EventType::exec, trace.images[image_index].start, 0, 0, 0});
  }
  // Each thread's records are in time order already: merged by time, ties in thread order, as
  // they are read (the budget bounds what is read in all).
  ImageAnalysis analysis(trace, image_index, shared);
  PythonSiteReader python(trace, image_index, first_thread, threads);
  using Cursor = std::pair<uint64_t, uint32_t>;  // (time of the next record, thread)
  std::priority_queue<Cursor, std::vector<Cursor>, std::greater<Cursor>> next;
  for (uint32_t index = 0; index < threads; ++index) {
    if (const Event* first = events_of[index].peek()) next.emplace(first->time, index);
  }
  while (!next.empty() && budget > 0) {
    const uint32_t index = next.top().second;
    next.pop();
    EventStream& stream = events_of[index];
    // The thread's records as long as they come before every other thread's next one; an
    // uncontended lock and its unlock, both so, folded into counts.
    const auto before_the_others = [&](const Event& e) {
      return next.empty() || Cursor{e.time, index} < next.top();
    };
    const auto taken = [&](uint64_t events, uint64_t last_time) {
      trace.end = std::max(trace.end, last_time);
      trace.events += events;
      budget -= events;
      for (uint64_t i = 0; i < events; ++i) stream.pop();
    };
    for (Event* e = stream.peek(); e != nullptr && budget > 0; e = stream.peek()) {
      if (!before_the_others(*e)) {
        next.emplace(e->time, index);
        break;
      }
      const Merged first{*e, first_thread + index};
      python.pass(*e, index);
      Event* after = options.fold_pairs && budget > 1 ? stream.peek_second() : nullptr;
      if (after != nullptr && after->type == EventType::mutex_unlock && before_the_others(*after)) {
        python.pass(*after, index);  // once: it is taken here, folded or not
        const Merged second{*after, first_thread + index};
        if (!analysis.fold_pair(first, second)) {
          analysis.event(first);
          analysis.event(second);
        }
        taken(2, after->time);
        continue;
      }
      analysis.event(first);
      taken(1, e->time);
    }
  }
  events_of.clear();
  // The thread that called exit, as it left its times in the block.
  if (const uint64_t exit_index = block->exit_index; exit_index > 0 && exit_index <= threads) {
    Thread& ended = trace.threads[first_thread + exit_index - 1];
    if (!ended.has_times) {
      ended.has_times = true;
      ended.times_at = block->exit_time;
      ended.cpu_ns = block->exit_cpu;
      ended.ready_ns = block->exit_ready;
    }
  }
  python.finish();
  analysis.finish();
  // What the tracer cannot see of a thread it takes for running: the kernel's futex waits.
  // (Only where the thread ids are this process's own: a box's are its namespace's.)
  if (running(host_pid(options, block->pid)) && !options.host_pid) {
    for (uint32_t index = 0; index < threads; ++index) {
      LiveThread& live = trace.live_threads[first_thread + index];
      if (live.state == ThreadState::running && live.tid != 0) {
        live.in_untraced_wait = in_futex_wait(block->pid, live.tid);
      }
    }
  }
  // Calls in progress when the trace ended: waits to the end.
  const std::size_t first_wait = trace.waits.size();
  for (uint32_t index = 0; index < threads; ++index) {
    const LiveThread& slot = trace.live_threads[first_thread + index];
    if (slot.state != ThreadState::blocked || slot.call == EventType::process_wait) continue;
    Wait wait;
    wait.thread = first_thread + index;
    wait.kind = kind_of_call(slot.call);
    wait.object = slot.object;
    wait.mutex = wait.kind == WaitKind::condition ? slot.other : 0;
    wait.begin = slot.since;
    wait.end = 0;  // set once the trace's end is known
    wait.site[0] = slot.site;
    wait.how = WaitEnd::unfinished;
    wait.shared = (slot.flags & kShared) != 0;
    if (wait.kind == WaitKind::join) wait.joined = static_cast<uint32_t>(slot.other);
    if (wait.kind == WaitKind::mutex || wait.kind == WaitKind::rwlock)
      wait.holder = static_cast<uint32_t>(slot.other);
    wait.write = slot.call == EventType::rwlock_wrlock;
    trace.waits.push_back(wait);
  }
  for (const auto& [address, owner] : trace.live_images.back().owners) {
    trace.owners[{image_index, address}] = owner;
  }
  // A lock in progress waits for the mutex's owner as it is now (or, where this image's table
  // does not know one, as the C library named it at the request); what calls in progress wait
  // on is an object of the trace even when no call on it ever returned.
  for (std::size_t w = first_wait; w < trace.waits.size(); ++w) {
    Wait& wait = trace.waits[w];
    const ObjectKind kinds[kWaitKinds] = {
        ObjectKind::mutex,  ObjectKind::condition, ObjectKind::barrier,
        ObjectKind::thread, ObjectKind::rwlock,    ObjectKind::semaphore,
        ObjectKind::futex,  ObjectKind::spinlock,  ObjectKind::once};
    note_object(trace, image_index, wait.object, kinds[static_cast<int>(wait.kind)], wait);
    if (wait.kind == WaitKind::condition)
      note_object(trace, image_index, wait.mutex, ObjectKind::mutex, wait);
    if (wait.kind != WaitKind::mutex && wait.kind != WaitKind::rwlock) continue;
    const auto owner = trace.owners.find({image_index, wait.object});
    if (owner != trace.owners.end()) wait.holder = owner->second;
  }
}

// Images that only exec'd (see Image::folded).
void fold_exec_shims(Trace& trace) {
  const std::size_t n = trace.images.size();
  std::vector<bool> active(n, false);
  std::vector<std::size_t> threads(n, 0);
  for (const Wait& wait : trace.waits) active[trace.threads[wait.thread].image] = true;
  for (const Release& release : trace.releases) active[trace.threads[release.thread].image] = true;
  for (const ObjectStats& object : trace.objects) active[object.image] = true;
  for (const Thread& thread : trace.threads) threads[thread.image] += thread.tid != 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (active[i] || threads[i] > 1) continue;
    const Image& image = trace.images[i];
    trace.images[i].folded =
        std::any_of(trace.images.begin(), trace.images.end(), [&](const Image& next) {
          return next.pid == image.pid && next.number == image.number + 1;
        });
  }
}

}  // namespace

const ObjectStats* Trace::object(std::size_t image, uint64_t address) const {
  const auto it = object_index.find({image, address});
  return it == object_index.end() ? nullptr : &objects[it->second];
}

std::string Trace::site(std::size_t thread, uint64_t address) const {
  const auto it = site_names.find({threads[thread].image, address});
  return it == site_names.end() ? std::string() : it->second;
}

std::size_t Trace::thread_of_tid(uint32_t tid, std::size_t image) const {
  return thread_with_tid(live_threads, tid, image);  // the same threads, the same tids
}

std::optional<Trace> read_trace(const std::string& directory, std::string& error, uint64_t ended_at,
                                const ReadOptions& options) {
  const TraceFiles files(directory, owner_of(options), options.require_private);
  if (!files.error().empty()) {
    error = files.error();
    return std::nullopt;
  }
  std::optional<ControlValues> control = files.control();
  // sync_trace's own directory is a trace even when the program damaged its control block: the
  // cap is the one sync_trace set.
  if (!control && options.max_events != 0) control = ControlValues{options.max_events, 0, 0};
  if (!control) {
    error = "no trace in " + directory;
    return std::nullopt;
  }
  Trace trace;
  trace.cap = control->cap;
  trace.ring = control->ring;
  trace.dropped = control->dropped;
  uint64_t budget =
      options.max_events != 0 ? options.max_events : std::min(control->cap, kMaxReadEvents);
  const std::vector<ImageEntry> images = files.images();
  std::vector<SharedEntry> shared;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const std::size_t before = trace.images.size();
    read_image(trace, files, images[i], budget, shared, options);
    if (trace.images.size() > before) {
      trace.images.back().gone =
          superseded(images, i) || !running(host_pid(options, images[i].pid));
      trace.live_images.back().running = !trace.images.back().gone;
    }
  }
  if (trace.images.empty()) {
    error = "the program left no trace (was it a dynamically linked program?)";
    return std::nullopt;
  }
  match_shared(trace, shared);
  fold_exec_shims(trace);
  trace.start = trace.images.front().start;
  for (const Wait& wait : trace.waits) trace.end = std::max(trace.end, wait.begin);
  trace.end = std::max(trace.end, ended_at);
  for (Wait& wait : trace.waits) {
    if (wait.how != WaitEnd::unfinished) continue;
    wait.end = trace.end;
    trace.threads[wait.thread].last = std::max(trace.threads[wait.thread].last, wait.end);
    if (const auto it = trace.object_index.find({trace.threads[wait.thread].image, wait.object});
        it != trace.object_index.end()) {
      ObjectStats& object = trace.objects[it->second];
      ++object.unfinished;
      object.total_wait += wait.end - wait.begin;
      object.longest_wait = std::max(object.longest_wait, wait.end - wait.begin);
    }
  }
  trace.thread_stats.resize(trace.threads.size());
  for (const Wait& wait : trace.waits) {
    trace.thread_stats[wait.thread].blocked[static_cast<int>(wait.kind)] += wait.end - wait.begin;
  }
  for (std::size_t i = 0; i < trace.threads.size(); ++i) {
    const Thread& t = trace.threads[i];
    ThreadStats& stats = trace.thread_stats[i];
    stats.lifetime = t.last > t.first ? t.last - t.first : 0;
    // From when the kernel began to count it: its creator's call (the wait for a first run
    // counts as ready), or for main its image's start.
    const uint64_t born = t.index == 0        ? trace.images[t.image].start
                          : t.created_at != 0 ? t.created_at
                                              : t.first;
    if (!t.has_times || t.times_at <= born) continue;
    uint64_t accounted = 0;  // saturating: every part comes from the traced program's files
    const auto add = [&](uint64_t ns) {
      accounted = ns > UINT64_MAX - accounted ? UINT64_MAX : accounted + ns;
    };
    add(t.cpu_ns);
    add(t.ready_ns);
    for (const uint64_t blocked : stats.blocked) add(blocked);
    stats.counted_life = t.times_at - born;
    stats.untraced_off_cpu = stats.counted_life > accounted ? stats.counted_life - accounted : 0;
  }
  return trace;
}

LiveCount count_live(const std::string& directory, uint64_t now, const ReadOptions& options) {
  LiveCount count;
  const TraceFiles files(directory, owner_of(options), options.require_private);
  const std::vector<ImageEntry> images = files.images();
  std::vector<LiveImage> live_images;
  std::vector<LiveThread> live_threads;
  for (std::size_t i = 0; i < images.size(); ++i) {
    const int pid = host_pid(options, images[i].pid);
    if (superseded(images, i) || !running(pid)) continue;
    const std::unique_ptr<ProcessBlock> block = files.block(images[i].name);
    if (block == nullptr) continue;
    count.pids.push_back(pid);
    for (const ThreadSlot& slot : block->thread) {
      if (slot.state.load() != static_cast<uint32_t>(ThreadState::unused))
        live_threads.push_back(live_thread(slot, live_images.size()));
    }
    live_images.push_back(live_image(*block, true));
  }
  count.analysis = analyse_live(live_images, live_threads, now);
  // FNV-1a over what each live (or deadlocked) thread does.
  const auto fingerprint = [&](bool deadlocked_only) {
    uint64_t hash = 1469598103934665603u;
    const auto mix = [&](uint64_t value) {
      for (int i = 0; i < 8; ++i, value >>= 8) hash = (hash ^ (value & 0xff)) * 1099511628211u;
    };
    if (!deadlocked_only) {
      for (const LiveImage& image : live_images) mix(image.unslotted_live);
    }
    for (std::size_t t = 0; t < live_threads.size(); ++t) {
      if (!count.analysis.live[t] || (deadlocked_only && !count.analysis.deadlocked[t])) continue;
      const LiveThread& thread = live_threads[t];
      mix(static_cast<uint64_t>(live_images[thread.image].pid));
      mix(thread.index);
      mix(static_cast<uint64_t>(thread.state));
      mix(static_cast<uint64_t>(thread.call));
      mix(thread.object);
      mix(thread.since);
    }
    return hash;
  };
  count.fingerprint = fingerprint(false);
  count.deadlock_fingerprint = fingerprint(true);
  return count;
}

const char* wait_kind_name(WaitKind kind) {
  switch (kind) {
    case WaitKind::mutex:
      return "mutex";
    case WaitKind::condition:
      return "condition";
    case WaitKind::barrier:
      return "barrier";
    case WaitKind::join:
      return "join";
    case WaitKind::rwlock:
      return "rwlock";
    case WaitKind::semaphore:
      return "semaphore";
    case WaitKind::futex:
      return "futex";
    case WaitKind::spin:
      return "spin";
    case WaitKind::once:
      return "once";
  }
  return "?";
}

const char* wait_end_name(WaitEnd how) {
  switch (how) {
    case WaitEnd::acquired:
      return "acquired";
    case WaitEnd::signalled:
      return "signalled";
    case WaitEnd::broadcast:
      return "broadcast";
    case WaitEnd::timed_out:
      return "timed out";
    case WaitEnd::interrupted:
      return "interrupted";
    case WaitEnd::woken:
      return "woken";
    case WaitEnd::spurious:
      return "spurious";
    case WaitEnd::unexplained:
      return "unexplained";
    case WaitEnd::injected:
      return "injected";
    case WaitEnd::cancelled:
      return "cancelled";
    case WaitEnd::released:
      return "released";
    case WaitEnd::last_arrival:
      return "last arrival";
    case WaitEnd::joined:
      return "joined";
    case WaitEnd::unfinished:
      return "unfinished";
  }
  return "?";
}

}  // namespace sync_trace
