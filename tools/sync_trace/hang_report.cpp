/*
 * Turns a trace into lines of text that say why its threads are stuck. make_context works out
 * once, for a given moment, which threads are live and which call each is blocked in, and the
 * finding functions read that shared Context and append their lines to one vector. report_of fixes
 * their order: a headline, the findings with the likeliest cause first, then a line for each live
 * thread. nested_monitors has to run before lost_wakeups, which leaves out the waiters it returns.
 * The findings about lock order and misuse need only the trace's history, so history_findings
 * gives them without a Context.
 */
#include "hang_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "summary.hpp"

namespace sync_trace {
namespace {

// Stands for "no thread" wherever an index is expected, such as an unknown holder or poster. name
// puts it into words, but other code indexes per-thread vectors directly and has to test for it
// first.
constexpr std::size_t kNone = kNoThread;

// What every part of the report reads.
struct Context {
  // A reference, and `calls` points into its waits: the trace must outlive the Context, and its
  // waits must not be added to or moved meanwhile.
  const Trace& trace;
  uint64_t now;
  LiveAnalysis live;
  // Null for a thread with no unfinished wait. That does not prove it is running: a wait for a
  // child process shows only in the live state (see doing).
  std::vector<const Wait*> calls;  // per thread, its call in progress
  bool qualify = false;            // several processes live: names say whose
};

Context make_context(const Trace& trace, uint64_t now) {
  // The values are matched to Context's fields by position, so a field added or moved there has to
  // be added or moved here.
  Context c{trace, now, live_analysis(trace, now), {}, false};
  c.calls.assign(trace.threads.size(), nullptr);
  for (const Wait& wait : trace.waits) {
    // Should a thread have several unfinished waits, the last one in the trace's order is kept.
    if (wait.how == WaitEnd::unfinished) c.calls[wait.thread] = &wait;
  }
  // Counts distinct pids rather than images, so two images with the same pid are one process and
  // names stay short. Processes whose threads have all ended do not count either.
  std::set<int> pids;
  for (std::size_t t = 0; t < trace.threads.size(); ++t) {
    if (c.live.live[t]) pids.insert(trace.images[trace.threads[t].image].pid);
  }
  c.qualify = pids.size() > 1;
  return c;
}

std::size_t image_of(const Context& c, std::size_t thread) {
  return c.trace.threads[thread].image;
}

// A thread's name, with its process when several live or when it is not of `image`'s.
std::string name(const Context& c, std::size_t thread, std::size_t image = kNone) {
  if (thread == kNone) return "an unknown thread";
  const Thread& t = c.trace.threads[thread];
  // With one live process, "Consumer#3" is enough among threads of `image`, or when no image is
  // given. A thread of another image is always spelled out, as "Consumer#3 of P", since the reader
  // would otherwise take it for a local one.
  if (!c.qualify && (image == kNone || t.image == image)) return t.name;
  return fmt::format("{} of {}", t.name, c.trace.images[t.image].name);
}

// An address the trace knows no object for is printed in hexadecimal, so a finding never loses its
// object.
std::string name_of(const Trace& trace, std::size_t image, uint64_t address) {
  const ObjectStats* object = trace.object(image, address);
  return object != nullptr ? object->name : fmt::format("{:#x}", address);
}

// " at SITE", or nothing when the site has no name.
std::string at(const Trace& trace, std::size_t thread, uint64_t site) {
  const std::string text = trace.site(thread, site);
  return text.empty() ? "" : " at " + text;
}

// What a thread is of: its name without "#N" ("Consumer" of "Consumer#3").
std::string kind_of(const Trace& trace, std::size_t thread) {
  const std::string& full = trace.threads[thread].name;
  // Without a '#', rfind returns npos and substr keeps the whole name, so such a thread is a kind
  // of its own.
  return full.substr(0, full.rfind('#'));
}

bool is_signal(const Release& r) {
  return r.type == EventType::cond_signal || r.type == EventType::cond_broadcast;
}

std::size_t waits_for(const Context& c, std::size_t thread) {
  return c.live.waits_for[thread];
}

// The holder of the mutex a lock in progress waits for, wherever it is.
std::size_t holder(const Context& c, std::size_t thread) {
  return holder_of(c.trace.live_images, c.trace.live_threads, c.trace.live_threads[thread]);
}

// What a call in progress waits on, as a cycle names it.
std::string waited_object(const Context& c, std::size_t thread) {
  // The thread must have a call in progress, as the pointer is not tested. A join is named by the
  // thread it waits for, because there is no lock or condition to name.
  const Wait& wait = *c.calls[thread];
  if (wait.kind == WaitKind::join)
    return "join of " + name(c, waits_for(c, thread), image_of(c, thread));
  return name_of(c.trace, image_of(c, thread), wait.object);
}

// Only threads of `image` are counted, so a barrier at the same address in another process adds
// nothing. Each comparison adds 0 or 1.
uint32_t arrived(const Context& c, uint64_t barrier, std::size_t image) {
  uint32_t count = 0;
  for (const Wait* call : c.calls) {
    count += call != nullptr && call->kind == WaitKind::barrier && call->object == barrier &&
             c.trace.threads[call->thread].image == image;
  }
  return count;
}

// Gives 0 when the trace has no object at that address; the line then reads "of 0 arrived".
uint32_t barrier_count(const Trace& trace, std::size_t image, uint64_t barrier) {
  const ObjectStats* object = trace.object(image, barrier);
  return object != nullptr ? object->barrier_count : 0;
}

// The last signal or broadcast of a condition (of the waiter's image, or any image for a
// process-shared one), as an index into the releases.
std::optional<std::size_t> last_signal(const Context& c, const Wait& wait) {
  // An index rather than a pointer, because lost_wakeups compares it with Wait::released_by and
  // keeps a set of the releases it has told of.
  std::optional<std::size_t> last;
  for (std::size_t r = 0; r < c.trace.releases.size(); ++r) {
    const Release& release = c.trace.releases[r];
    // An address means something only within its own process, so a release from another image
    // counts only if the wait is on a process-shared condition.
    const bool same_image = c.trace.threads[release.thread].image == image_of(c, wait.thread);
    if (!is_signal(release) || release.object != wait.object || (!same_image && !wait.shared)) {
      continue;
    }
    // Compares times, so the releases need not be sorted. With equal times the one later in the
    // list wins.
    if (!last || release.time >= c.trace.releases[*last].time) last = r;
  }
  return last;
}

// The deadlocked threads a condition waiter waits for: those that took its mutex or signalled
// its condition before (a barrier's partners).
std::vector<std::size_t> deadlocked_partners(const Context& c, const Wait& wait) {
  // An empty result means that no deadlock explains the wait. Otherwise lost_wakeups says nothing
  // of this waiter, and lines_of_threads names the partners on its line instead: the missing
  // signal is a consequence of the deadlock, not a second fault.
  std::vector<std::size_t> partners;
  if (c.live.deadlocked_count == 0) return partners;
  for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
    if (!c.live.deadlocked[t] || t == wait.thread) continue;
    // Past use is the evidence: the thread took the waiter's mutex at some time, or signalled its
    // condition at least once. Either suggests it would have been the one to signal, had it not
    // been stuck.
    const bool used =
        c.trace.take_sites.count({t, wait.mutex}) != 0 ||
        std::any_of(c.trace.releases.begin(), c.trace.releases.end(), [&](const Release& r) {
          return r.thread == t && is_signal(r) && r.object == wait.object;
        });
    if (used) partners.push_back(t);
  }
  return partners;
}

std::string names_list(const Context& c, const std::vector<std::size_t>& threads,
                       std::size_t image) {
  std::string text;
  for (const std::size_t t : threads) text += (text.empty() ? "" : ", ") + name(c, t, image);
  return text;
}

// The threads that hold a read-write lock for reading when the trace ends, each once.
std::vector<std::size_t> readers_of(const Context& c, std::size_t image, uint64_t rwlock) {
  std::vector<std::size_t> readers;
  const auto held = c.trace.readers.find({image, rwlock});
  if (held == c.trace.readers.end()) return readers;
  for (const std::size_t t : held->second) {
    if (std::find(readers.begin(), readers.end(), t) == readers.end()) readers.push_back(t);
  }
  return readers;
}

// ", held by U" (its writer) or ", held for reading by A, B", or nothing when no one is known.
std::string rwlock_holders(const Context& c, std::size_t thread, const Wait& call) {
  const std::size_t image = image_of(c, thread);
  // A writer excludes readers, so once one is known the readers are not looked up.
  const std::size_t writer = holder(c, thread);
  if (writer != kNone) return ", held by " + name(c, writer, image);
  const std::vector<std::size_t> readers = readers_of(c, image, call.object);
  return readers.empty() ? "" : ", held for reading by " + names_list(c, readers, image);
}

// Says what a thread is doing, from one of two sources. With no call in progress the live state
// decides between a wait with a deadline, plain running and a wait for a process; with one, the
// kind of the call picks the words and the live state supplies the current value.
std::string doing(const Context& c, std::size_t thread) {
  const Wait* call = c.calls[thread];
  const std::size_t image = image_of(c, thread);
  const LiveThread& live = c.trace.live_threads[thread];
  if (call == nullptr) {
    // A wait with a deadline ends by itself, so the thread is reported as running, with a note of
    // what it is in.
    if (live.state == ThreadState::timed) {
      // Condition and semaphore waits are called waits; every other timed call is called a lock.
      const bool lock = live.call != EventType::cond_wait && live.call != EventType::sem_wait;
      return fmt::format("running: a {} with a deadline on {}", lock ? "lock" : "wait",
                         name_of(c.trace, image, live.object));
    }
    // A process wait has no entry among the calls, so it is recognised here by its live state.
    // Past this test the thread is taken to wait for a process, and the code below reads its
    // object as a pid.
    if (!c.live.blocked[thread] &&
        !(live.state == ThreadState::blocked && live.call == EventType::process_wait)) {
      return live.in_untraced_wait ? "running, in a futex wait the trace does not follow (a C11 "
                                     "or C++ library wait, a direct futex call)"
                                   : "running";
    }
    // The pid is stored in an unsigned field. The cast to a signed type turns all bits set back
    // into -1, which waitpid takes to mean any child.
    const auto pid = static_cast<int64_t>(live.object);
    if (pid == -1) return "wait for any child process";
    // The first image with that pid supplies the name; a process the trace has no image of is
    // given by number.
    for (const Image& other : c.trace.images) {
      if (other.pid == pid) return "wait for process " + other.name;
    }
    return fmt::format("wait for process {}", pid);
  }
  switch (call->kind) {
    case WaitKind::mutex: {
      // The holder is left out when unknown, rather than printed as "an unknown thread".
      const std::size_t by = holder(c, thread);
      return fmt::format("mutex {}{}", name_of(c.trace, image, call->object),
                         by == kNone ? "" : " held by " + name(c, by, image));
    }
    case WaitKind::condition:
      return fmt::format("condition {} with {}", name_of(c.trace, image, call->object),
                         name_of(c.trace, image, call->mutex));
    case WaitKind::barrier:
      return fmt::format("barrier {} with {} of {} arrived", name_of(c.trace, image, call->object),
                         arrived(c, call->object, image),
                         barrier_count(c.trace, image, call->object));
    case WaitKind::join:
      return "join of " + name(c, waits_for(c, thread), image);
    case WaitKind::rwlock:
      return fmt::format("rwlock {} to {}{}", name_of(c.trace, image, call->object),
                         call->write ? "write" : "read", rwlock_holders(c, thread, *call));
    case WaitKind::semaphore:
      // The live state's `other` carries the semaphore's value here, and the futex's word in the
      // case below.
      return fmt::format("semaphore {} (value {})", name_of(c.trace, image, call->object),
                         c.trace.live_threads[thread].other);
    case WaitKind::futex:
      return fmt::format("futex {} (word {})", name_of(c.trace, image, call->object),
                         c.trace.live_threads[thread].other);
    case WaitKind::spin:  // a spinning thread runs: never a call in progress
      return "spin lock " + name_of(c.trace, image, call->object);
    case WaitKind::once:
      return fmt::format("once {}, whose initialisation another thread runs",
                         name_of(c.trace, image, call->object));
  }
  return "?";
}

void deadlocks(const Context& c, std::vector<std::string>& lines) {
  // Every member of a cycle is blocked in a traced call: the model holds it as a call in
  // progress.
  for (const std::vector<std::size_t>& cycle : c.live.cycles) {
    // Members of a cycle may be in different processes. Names are relative to the first member's
    // image, so only threads of other images need "of P" when a single process is live.
    const std::size_t image = image_of(c, cycle[0]);
    // A cycle of one is a thread waiting for a lock it already holds; arrows would say nothing
    // there.
    if (cycle.size() == 1) {
      lines.push_back(fmt::format("deadlock: {} waits for {}, which it holds itself",
                                  name(c, cycle[0]), waited_object(c, cycle[0])));
      continue;
    }
    std::string threads, objects;
    // Threads and objects are listed in the same order, so the first object is what the first
    // thread waits for. Two threads give "A ↔ B on m1 / m2"; three give "A → B → C → A on m1 / m2
    // / m3".
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      threads += (i == 0              ? ""
                  : cycle.size() == 2 ? " \u2194 "
                                      : " \u2192 ") +
                 name(c, cycle[i], image);
      objects += (i == 0 ? "" : " / ") + waited_object(c, cycle[i]);
    }
    // Closes the circle by repeating the first name. With two members the double arrow already
    // says it.
    if (cycle.size() > 2) threads += " \u2192 " + name(c, cycle[0], image);
    lines.push_back(fmt::format("deadlock: {} on {}", threads, objects));
  }
}

// Why a holder that is not waiting can never unlock: "" when it still may.
std::string abandoned_by(const Context& c, std::size_t waiter, std::size_t holder) {
  const Thread& h = c.trace.threads[holder];
  const std::size_t image = image_of(c, waiter);
  const Image& waiter_image = c.trace.images[image];
  const Image& holder_image = c.trace.images[h.image];
  // After fork a child has a copy of the parent's memory but only the thread that called fork. A
  // private mutex that another parent thread held stays locked in the copy, and unlocking the
  // parent's does not change it. This test comes first because that holder may be alive and well
  // in the parent, which would make the tests below return "".
  if (h.image != image && !c.calls[waiter]->shared && waiter_image.parent_pid == holder_image.pid &&
      waiter_image.pid != holder_image.pid) {
    return "which does not exist in this process: the mutex was copied locked by fork";
  }
  if (c.live.live[holder] && c.calls[holder] != nullptr) return "";  // a wait that may end
  // The process is gone although no exit of this thread was seen, as when the process is killed or
  // another thread ends it. A holder that is running in a live process fails this test and gets ""
  // from the next line.
  if (holder_image.gone && !h.exited) return "whose process ended without unlocking it";
  if (!h.exited) return "";
  switch (h.end) {
    case ThreadEnd::returned:
      return "which returned without unlocking it";
    case ThreadEnd::exited:
      return "which called pthread_exit" + at(c.trace, holder, h.exit_site) +
             " without unlocking it";
    case ThreadEnd::cancelled:
      return "which was cancelled" + at(c.trace, holder, h.exit_site) + " without unlocking it";
    // Leaves the switch for the general wording below, which claims nothing about how the thread
    // ended.
    case ThreadEnd::unknown:
      break;
  }
  return "which ended without unlocking it";
}

// "abandoned lock: T waits for L, held by U, which ...; it took it at SITE", when U can never
// unlock it; `held` says how U holds it.
void abandoned_line(const Context& c, std::size_t t, std::size_t by, const char* held,
                    std::vector<std::string>& lines) {
  // An unknown holder cannot be judged. A thread waiting for what it holds itself has not
  // abandoned it: that is the one-member cycle deadlocks words.
  if (by == kNone || by == t) return;
  const std::string why = abandoned_by(c, t, by);
  if (why.empty()) return;
  const Wait& call = *c.calls[t];
  // Looks up where the holder, not the waiter, took this lock. If that is not recorded or the site
  // has no name, the closing "it took it" clause is dropped.
  const auto took = c.trace.take_sites.find({by, call.object});
  const std::string where = took == c.trace.take_sites.end() ? "" : at(c.trace, by, took->second);
  const std::string wants =
      call.kind == WaitKind::rwlock ? (call.write ? " to write" : " to read") : "";
  lines.push_back(fmt::format("abandoned lock: {} waits for {}{}, {} {}, {}{}", name(c, t),
                              name_of(c.trace, image_of(c, t), call.object), wants, held,
                              name(c, by, image_of(c, t)), why,
                              where.empty() ? "" : "; it took it" + where));
}

void abandoned_locks(const Context& c, std::vector<std::string>& lines) {
  for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
    const Wait* call = c.calls[t];
    if (call == nullptr || !c.live.live[t]) continue;
    if (call->kind != WaitKind::mutex && call->kind != WaitKind::rwlock) continue;
    abandoned_line(c, t, holder(c, t), "held by", lines);
    // Readers do not shut each other out, so only a wait to write has to look at them. One reader
    // that can never unlock is enough to block the writer, so each such reader gets its own line.
    if (call->kind != WaitKind::rwlock || !call->write) continue;
    for (const std::size_t reader : readers_of(c, image_of(c, t), call->object)) {
      abandoned_line(c, t, reader, "held for reading by", lines);
    }
  }
}

// The objects that are one semaphore (or futex word) across the trace: the waiter's, and for a
// process-shared one, those of other images at the same address or opened under the same name.
std::vector<const ObjectStats*> same_object(const Context& c, const Wait& wait) {
  // With no object of its own the result is empty, and sleepers then finds no last post to report.
  const ObjectStats* own = c.trace.object(image_of(c, wait.thread), wait.object);
  std::vector<const ObjectStats*> all;
  if (own == nullptr) return all;
  all.push_back(own);
  if (!wait.shared) return all;
  for (const ObjectStats& other : c.trace.objects) {
    if (&other == own || other.kind != own->kind) continue;
    // Semaphores opened without a name must not match by it, hence the test for empty. The name is
    // compared as well as the address because a named semaphore can be mapped at a different
    // address in each process.
    const bool named_alike = !own->opened_as.empty() && other.opened_as == own->opened_as;
    if (other.address == own->address || named_alike) all.push_back(&other);
  }
  return all;
}

// What a semaphore's or a futex's finding calls things.
struct SleepWords {
  WaitKind kind;
  const char* finding;  // "semaphore"
  const char* value;    // "value": what the waiter found
  const char* release;  // "post"
  // When none was seen: a post can only be a traced sem_post, but a futex may be woken by a
  // system call the tracer does not see.
  const char* never;
};
constexpr SleepWords kSemaphoreWords = {WaitKind::semaphore, "semaphore", "value", "post",
                                        "it was never posted"};
constexpr SleepWords kFutexWords = {WaitKind::futex, "futex", "word", "wake",
                                    "no wake of it was traced"};

// "semaphore: T waits on S (value 0); its last post was by U at SITE, N posts in all", one
// line per semaphore, its waiters together; a futex's likewise, with its wakes.
void sleepers(const Context& c, const SleepWords& words, std::vector<std::string>& lines) {
  std::map<std::pair<std::size_t, uint64_t>, std::vector<std::size_t>> waiters;
  // The map only groups the waiters. Walking it would order the lines by address, which can change
  // from run to run; this vector keeps them in the order of the first waiting threads.
  std::vector<std::pair<std::size_t, uint64_t>> order;
  for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
    const Wait* call = c.calls[t];
    if (call == nullptr || call->kind != words.kind || !c.live.live[t]) continue;
    const auto key = std::make_pair(image_of(c, t), call->object);
    // Looking up a new key creates an empty list, which marks a semaphore not met before. The test
    // therefore has to precede the push_back.
    if (waiters[key].empty()) order.push_back(key);
    waiters[key].push_back(t);
  }
  for (const auto& key : order) {
    const std::vector<std::size_t>& threads = waiters[key];
    const Wait& first = *c.calls[threads.front()];
    // The count is summed over every object that is the same semaphore, and the latest post is
    // picked among them: 2 posts recorded in one process and 3 in another make "5 posts in all".
    // An object with no known poster still adds its count.
    uint64_t posts = 0;
    const ObjectStats* last = nullptr;
    for (const ObjectStats* object : same_object(c, first)) {
      posts += object->signals;
      if (object->last_post_thread == kNone) continue;
      if (last == nullptr || object->last_post_time > last->last_post_time) last = object;
    }
    // All waiters share one line, and the value shown is the one the first of them recorded.
    const std::string head =
        fmt::format("{}: {} wait{} on {} ({} {})", words.finding, names_list(c, threads, key.first),
                    threads.size() == 1 ? "s" : "", name_of(c.trace, key.first, key.second),
                    words.value, c.trace.live_threads[threads.front()].other);
    // Where the process dropped events (past the cap, or out of a ring), the count is of what
    // the trace kept, and the last may be among what it did not.
    const uint64_t dropped = c.trace.images[key.first].dropped;
    const std::string caveat =
        dropped > 0 ? fmt::format(
                          " (the trace dropped {} events of this process: a {} may be "
                          "among them)",
                          dropped, words.release)
                    : "";
    if (last == nullptr) {
      lines.push_back(fmt::format("{}; {}{}", head, words.never, caveat));
      continue;
    }
    lines.push_back(fmt::format("{}; its last {} was by {}{}, {} {}{} {}{}", head, words.release,
                                name(c, last->last_post_thread, key.first),
                                at(c.trace, last->last_post_thread, last->last_post_site), posts,
                                words.release, posts == 1 ? "" : "s",
                                dropped > 0 ? "kept" : "in all", caveat));
  }
}

// A waiter that holds a mutex another blocked thread needs: it cannot be signalled.
std::set<std::size_t> nested_monitors(const Context& c, std::vector<std::string>& lines) {
  std::set<std::size_t> nested;
  for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
    const Wait* call = c.calls[t];
    if (call == nullptr || call->kind != WaitKind::condition || !c.live.live[t]) continue;
    const std::size_t image = image_of(c, t);
    // pthread_cond_wait releases only the mutex passed to it, so any other mutex the waiter owns
    // stays locked while it sleeps. If the thread that would signal needs that mutex first,
    // neither can go on. The owners are kept by tid, hence the comparison with the thread's tid
    // rather than its index.
    for (const auto& [mutex, owner] : c.trace.live_images[image].owners) {
      if (owner != static_cast<uint32_t>(c.trace.threads[t].tid) || mutex == call->mutex) continue;
      for (std::size_t w = 0; w < c.trace.threads.size(); ++w) {
        const Wait* lock = c.calls[w];
        // The same address is not enough: the blocked thread must be waiting for this very owner,
        // and be in its process or on a process-shared mutex.
        if (lock == nullptr || lock->kind != WaitKind::mutex || lock->object != mutex ||
            waits_for(c, w) != t || (image_of(c, w) != image && !lock->shared)) {
          continue;
        }
        lines.push_back(
            fmt::format("misuse: {} waits on {} while holding {}, which {} waits for: a "
                        "nested monitor",
                        name(c, t), name_of(c.trace, image, call->object),
                        name_of(c.trace, image, mutex), name(c, w, image)));
        // Two threads blocked on the mutex give two lines, but the waiter enters the set once.
        nested.insert(t);
      }
    }
  }
  return nested;
}

// Other conditions signalled with no waiter by a thread holding the waiter's mutex: the one it
// should have waited on, or the one that should have been signalled.
std::string wrong_condition(const Context& c, const Wait& wait) {
  const std::size_t image = image_of(c, wait.thread);
  std::map<uint64_t, int> unheard;
  for (const Release& r : c.trace.releases) {
    // Holding the waiter's mutex links the signaller to the same shared state, and zero waiters
    // means the signal had no effect. Both together hint that signaller and waiter use different
    // conditions for one event.
    if (!is_signal(r) || r.object == wait.object || r.waiters != 0 ||
        c.trace.threads[r.thread].image != image ||
        std::find(r.held.begin(), r.held.end(), wait.mutex) == r.held.end()) {
      continue;
    }
    ++unheard[r.object];
  }
  std::string text;
  // For a condition C signalled three times this adds "; C was signalled 3 times with no waiter".
  // The text is empty when there was none, so the caller can append it untested.
  for (const auto& [cond, count] : unheard) {
    text += fmt::format("; {} was signalled {} time{} with no waiter",
                        name_of(c.trace, image, cond), count, count == 1 ? "" : "s");
  }
  return text;
}

// Explains condition waiters by the last signal of their condition. Either there was none, or it
// came before the wait began, or it came during the wait and woke someone else. A later broadcast,
// or a signal that fits neither pattern at the end, gives no line.
void lost_wakeups(const Context& c, const std::set<std::size_t>& nested,
                  std::vector<std::string>& lines) {
  std::set<std::size_t> explained;  // releases already told of
  for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
    const Wait* call = c.calls[t];
    // Waiters that a nested monitor or a deadlock already explains are left out, so that one cause
    // is not also reported as a lost wake-up.
    if (call == nullptr || call->kind != WaitKind::condition || !c.live.live[t] ||
        nested.count(t) != 0 || !deadlocked_partners(c, *call).empty()) {
      continue;
    }
    const std::size_t image = image_of(c, t);
    const std::string cond = name_of(c.trace, image, call->object);
    const std::string mutex = name_of(c.trace, image, call->mutex);
    // The times are unsigned, so the difference is taken only when `now` is past the start;
    // otherwise it would wrap to a huge duration.
    const std::string head =
        fmt::format("lost wake-up: {} waits on {} (with {}) since {}", name(c, t), cond, mutex,
                    duration_text(c.now > call->begin ? c.now - call->begin : 0));
    // Where the image dropped events, the signal the trace lacks may be among them.
    const std::string caveat =
        c.trace.images[image].dropped > 0
            ? fmt::format(
                  " (the trace dropped {} events of this process: a signal may be among them)",
                  c.trace.images[image].dropped)
            : "";
    const std::optional<std::size_t> last = last_signal(c, *call);
    if (!last) {
      lines.push_back(head + "; it was never signalled" + wrong_condition(c, *call) + caveat);
      continue;
    }
    const Release& r = c.trace.releases[*last];
    const std::string by = name(c, r.thread, image) + at(c.trace, r.thread, r.site);
    // A condition does not remember signals: one sent at time 100 does nothing for a wait that
    // begins at 140, and the line says it came 40 too early. If the signaller did not hold the
    // mutex, it could slip in between the waiter's test of its predicate and its wait, so that is
    // told too.
    if (r.time < call->begin) {
      const bool held = std::find(r.held.begin(), r.held.end(), call->mutex) != r.held.end();
      lines.push_back(fmt::format("{}; its last {}, by {}, came {} before the wait began{}{}", head,
                                  r.type == EventType::cond_broadcast ? "broadcast" : "signal", by,
                                  duration_text(call->begin - r.time),
                                  held ? ""
                                       : fmt::format("; {} did not hold {} when it signalled",
                                                     name(c, r.thread, image), mutex),
                                  caveat));
      continue;
    }
    // The insertion fails for a signal already taken up for an earlier thread, so several waiters
    // left behind by one signal give at most one line. Broadcasts stop at the first test and are
    // never put in the set.
    if (r.type != EventType::cond_signal || !explained.insert(*last).second) continue;
    std::size_t still = 0;
    for (const Wait* other : c.calls) {
      // Counts only waits that had begun by the time of the signal; those that came later could
      // not have been woken by it.
      still += other != nullptr && other->kind == WaitKind::condition &&
               other->object == call->object && other->begin <= r.time;
    }
    std::size_t woken = kNone;
    // Finds whom the signal woke by matching its index. If several waits name it, the last one is
    // kept; if none does, `woken` stays kNone and the first pattern below is ruled out.
    for (const Wait& w : c.trace.waits) {
      if (w.released_by == *last) woken = w.thread;
    }
    // A wake of the signaller's own kind while another kind waits (one condition for two
    // predicates), else one of several waiters woken where all had to be.
    if (woken != kNone && kind_of(c.trace, woken) == kind_of(c.trace, r.thread) &&
        kind_of(c.trace, t) != kind_of(c.trace, r.thread)) {
      // For example, Producer#1 signals and wakes Producer#2 while Consumer#1 sleeps on the same
      // condition: the one wake-up went to a thread that was not waiting for what Producer#1 had
      // done.
      lines.push_back(
          fmt::format("lost wake-up: the last signal on {}, by {}, woke {}, a waiter of "
                      "the same kind; {} waits on the same condition",
                      cond, by, name(c, woken, image), name(c, t, image)));
    } else if (r.waiters >= 2 && r.woke <= 1) {
      // For example, a signal that found 3 waiters and woke 1 leaves 2 that still wait.
      lines.push_back(
          fmt::format("lost wake-up: the signal by {} found {} waiters on {} and woke "
                      "{}; {} still wait: a broadcast was needed",
                      by, r.waiters, cond, r.woke, still));
    }
  }
}

void barriers_short(const Context& c, std::vector<std::string>& lines) {
  std::set<std::pair<std::size_t, uint64_t>> seen;
  for (const Wait* call : c.calls) {
    if (call == nullptr || call->kind != WaitKind::barrier) continue;
    const std::size_t image = image_of(c, call->thread);
    // Every thread waiting at the barrier leads here, but the first one's line already lists them
    // all, so the others are skipped.
    if (!seen.insert({image, call->object}).second) continue;
    std::string waiting, others;
    for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
      const Thread& thread = c.trace.threads[t];
      if (thread.image != image || thread.tid == 0) continue;
      const Wait* other = c.calls[t];
      if (other != nullptr && other->kind == WaitKind::barrier && other->object == call->object) {
        waiting += (waiting.empty() ? "" : ", ") + name(c, t, image);
        continue;
      }
      // An exited thread can never arrive, so that is tested first. The null test must come before
      // waited_object, which needs a call in progress.
      const std::string where = thread.exited      ? "exited"
                                : other == nullptr ? "is running"
                                                   : "is blocked on " + waited_object(c, t);
      // The first separator is "; " because the list follows the closing parenthesis: "B has 2 of
      // 3 arrived (W#1, W#2); W#3 exited". Threads that never use this barrier are listed too, as
      // the trace cannot tell who was expected.
      others += (others.empty() ? "; " : ", ") + name(c, t, image) + " " + where;
    }
    lines.push_back(fmt::format("barrier short: {} has {} of {} arrived ({}){}",
                                name_of(c.trace, image, call->object),
                                arrived(c, call->object, image),
                                barrier_count(c.trace, image, call->object), waiting, others));
  }
}

void all_asleep(const Context& c, std::vector<std::string>& lines) {
  if (!c.live.all_blocked()) return;
  std::vector<std::string> conditions;
  for (const Wait* call : c.calls) {
    if (call == nullptr || call->kind != WaitKind::condition || !c.live.live[call->thread])
      continue;
    const std::string cond = name_of(c.trace, image_of(c, call->thread), call->object);
    // Compared by printed name, so several threads waiting on one condition name it once.
    if (std::find(conditions.begin(), conditions.end(), cond) == conditions.end()) {
      conditions.push_back(cond);
    }
  }
  std::string tail;
  for (const std::string& cond : conditions) {
    // The first separator carries the words, giving ", none is left to signal C1, C2". With no
    // condition waiter the tail stays empty and the line says only that all are blocked.
    tail += (tail.empty() ? ", none is left to signal " : ", ") + cond;
  }
  lines.push_back(fmt::format("all asleep: every live thread is blocked ({} thread{}){}",
                              c.live.live_count, c.live.live_count == 1 ? "" : "s", tail));
}

// Whether both orders were taken under a common lock. If each thread holds G while it takes m1 and
// m2, they cannot both be halfway, so their opposite orders cannot deadlock. The intersection
// requires both gate lists to be sorted.
bool gated(const LockOrder& a, const LockOrder& b) {
  std::vector<uint64_t> common;
  std::set_intersection(a.gates.begin(), a.gates.end(), b.gates.begin(), b.gates.end(),
                        std::back_inserter(common));
  return !common.empty();
}

// Each pair told in the order of its threads' creation, and the pairs in that order too, so that
// runs that took the same locks say the same, whichever order the threads first took them in.
void potential_deadlocks(const Trace& trace, std::vector<std::string>& lines) {
  std::set<std::tuple<std::size_t, uint64_t, uint64_t>> reported;
  std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::string>> found;
  for (const LockOrder& a : trace.lock_orders) {
    const std::size_t image = trace.threads[a.thread].image;
    for (const LockOrder& b : trace.lock_orders) {
      // Looks for another thread of the same process that took the same two locks in the opposite
      // order. A pair is dropped when both threads take one of the locks for reading, since
      // neither would block the other there and the circle cannot close. As `a.first` is
      // `b.second`, the read flags are compared crosswise.
      if (b.thread == a.thread || trace.threads[b.thread].image != image || b.first != a.second ||
          b.second != a.first || gated(a, b) || (a.first_read && b.second_read) ||
          (a.second_read && b.first_read)) {
        continue;
      }
      // Ordering the two addresses gives (m1, m2) and (m2, m1) the same key. Otherwise each pair
      // would be told twice, once from each thread's side, and again for every further thread that
      // takes the locks in either order.
      const auto key =
          std::make_tuple(image, std::min(a.first, a.second), std::max(a.first, a.second));
      if (!reported.insert(key).second) continue;
      const auto took = [&](const LockOrder& o) {
        return fmt::format("{} took {}{} then {}{} ({}, {})", trace.threads[o.thread].name,
                           name_of(trace, image, o.first), o.first_read ? " for reading" : "",
                           name_of(trace, image, o.second), o.second_read ? " for reading" : "",
                           trace.site(o.thread, o.first_site), trace.site(o.thread, o.second_site));
      };
      const LockOrder& earlier = a.thread < b.thread ? a : b;
      const LockOrder& later = a.thread < b.thread ? b : a;
      found.push_back({{earlier.thread, later.thread},
                       "potential deadlock: " + took(earlier) + "; " + took(later)});
    }
  }
  // Sorts by the pair of thread indices, then by the text where one pair of threads has several
  // findings.
  std::sort(found.begin(), found.end());
  for (auto& [threads, line] : found) lines.push_back(std::move(line));
}

std::string misuse_line(const Trace& trace, const Misuse& m) {
  const std::size_t image = trace.threads[m.thread].image;
  const std::string who = trace.threads[m.thread].name;
  const std::string object = name_of(trace, image, m.object);
  const std::string site = trace.site(m.thread, m.site);
  const std::string where = site.empty() ? "" : ", at " + site;
  // Valid only for kinds whose `other` is a tid. In destroy_waited `other` is a count of threads,
  // and in two_mutexes and wait_holding it is a mutex's address, so each case below has to read it
  // its own way.
  const auto owner = [&] {
    const std::size_t t = trace.thread_of_tid(static_cast<uint32_t>(m.other), image);
    return t == kNone ? std::string("an unknown thread") : trace.threads[t].name;
  };
  switch (m.kind) {
    case MisuseKind::unlock_not_owner:
      return fmt::format("misuse: {} unlocked {}, held by {}{}", who, object, owner(), where);
    case MisuseKind::destroy_locked:
      return fmt::format("misuse: {} destroyed {} while {} held it{}", who, object, owner(), where);
    case MisuseKind::destroy_waited:
      return fmt::format("misuse: {} destroyed {} while {} thread{} waited on it{}", who, object,
                         m.other, m.other == 1 ? "" : "s", where);
    case MisuseKind::two_mutexes:
      return fmt::format("misuse: {} is used with two mutexes, {} and {} (by {}{})", object,
                         name_of(trace, image, m.aux), name_of(trace, image, m.other), who, where);
    case MisuseKind::went_on_injected:
      return fmt::format(
          "misuse: {} went on after an injected wake-up of {}, without waiting "
          "again{}",
          who, object, where);
    case MisuseKind::wait_holding:
      return fmt::format("misuse: {} waits on {} while holding {}{}", who, object,
                         name_of(trace, image, m.other), where);
  }
  return "";
}

// Puts these misuses ahead of every other finding. report_of then calls misuses with skip_injected
// set, so that they are not repeated further down.
void injected_first(const Context& c, std::vector<std::string>& lines) {
  for (const Misuse& m : c.trace.misuses) {
    if (m.kind == MisuseKind::went_on_injected) lines.push_back(misuse_line(c.trace, m));
  }
}

void misuses(const Trace& trace, bool skip_injected, std::vector<std::string>& lines) {
  for (const Misuse& m : trace.misuses) {
    if (skip_injected && m.kind == MisuseKind::went_on_injected) continue;
    lines.push_back(misuse_line(trace, m));
  }
}

std::vector<std::string> lines_of_threads(const Context& c) {
  std::vector<std::string> lines;
  for (std::size_t t = 0; t < c.trace.threads.size(); ++t) {
    if (!c.live.live[t]) continue;
    std::string line = fmt::format("thread {}: {}", name(c, t), doing(c, t));
    const LiveThread& live = c.trace.live_threads[t];
    // A process wait has no Wait record, so its start and site come from the live state instead.
    // Threads that run, or wait with a deadline, get neither a duration nor a site.
    const bool process_wait =
        live.state == ThreadState::blocked && live.call == EventType::process_wait;
    if (c.calls[t] != nullptr || process_wait) {
      const uint64_t since = c.calls[t] != nullptr ? c.calls[t]->begin : live.since;
      const uint64_t site = c.calls[t] != nullptr ? c.calls[t]->site[0] : live.site;
      line += fmt::format(", for {}{}", duration_text(c.now > since ? c.now - since : 0),
                          at(c.trace, t, site));
    }
    if (c.calls[t] != nullptr && c.calls[t]->kind == WaitKind::condition) {
      // Links a sleeping thread to the deadlock that keeps it asleep; lost_wakeups stays silent
      // about it for the same reason.
      const std::vector<std::size_t> partners = deadlocked_partners(c, *c.calls[t]);
      if (!partners.empty()) {
        line += "; it waits for the deadlocked threads " + names_list(c, partners, image_of(c, t));
      }
    }
    lines.push_back(line);
  }
  // Threads beyond kMaxThreads are known only as a number per process, so they get one line
  // together and cannot be named or judged blocked. Images that no longer run are passed over.
  for (std::size_t i = 0; i < c.trace.live_images.size(); ++i) {
    const LiveImage& image = c.trace.live_images[i];
    if (!image.running || image.unslotted_live == 0) continue;
    lines.push_back(
        fmt::format("threads of {} live while {} others were: {}, not followed (running as "
                    "far as the trace knows)",
                    c.trace.images[i].name, kMaxThreads, image.unslotted_live));
  }
  return lines;
}

std::string hang_line(const Context& c) {
  const LiveAnalysis& a = c.live;
  // A deadlock makes the headline only while some other thread is not blocked. With 5 live threads
  // of which 3 are blocked, it ends "(5 threads, 2 running)". Once all are blocked the second
  // wording is used, and any cycle still appears among the findings. Durations are in nanoseconds:
  // 2500000000 prints as 2.5 s.
  if (!a.all_blocked() && a.deadlocked_count > 0) {
    return fmt::format("hang: a deadlock of {} threads for {:.1f} s ({} threads, {} running)",
                       a.deadlocked_count, static_cast<double>(a.shortest_deadlocked_ns) / 1e9,
                       a.live_count, a.live_count - a.blocked_count);
  }
  return fmt::format("hang: every thread blocked for {:.1f} s ({} thread{})",
                     static_cast<double>(a.shortest_blocked_ns) / 1e9, a.live_count,
                     a.live_count == 1 ? "" : "s");
}

std::vector<std::string> report_of(const Context& c) {
  const Trace& trace = c.trace;
  // The headline must stay alone at index 0, because status_report overwrites that element.
  std::vector<std::string> lines = {hang_line(c)};
  // The cause first: the first finding is the diagnosis a reader shows.
  injected_first(c, lines);
  deadlocks(c, lines);
  abandoned_locks(c, lines);
  // The waiters found here are passed on, so the order of these two calls is fixed.
  const std::set<std::size_t> nested = nested_monitors(c, lines);
  lost_wakeups(c, nested, lines);
  sleepers(c, kSemaphoreWords, lines);
  sleepers(c, kFutexWords, lines);
  barriers_short(c, lines);
  all_asleep(c, lines);
  potential_deadlocks(trace, lines);
  misuses(trace, true, lines);
  for (std::string& line : lines_of_threads(c)) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

LiveAnalysis live_analysis(const Trace& trace, uint64_t now) {
  return analyse_live(trace.live_images, trace.live_threads, now, &trace.readers);
}

std::vector<std::string> thread_lines(const Trace& trace, uint64_t now) {
  return lines_of_threads(make_context(trace, now));
}

// Needs no moment in time and no live state, so it also suits a run that ended normally. Nothing
// lists the injected wake-ups separately here, so misuses is told not to skip them.
std::vector<std::string> history_findings(const Trace& trace) {
  std::vector<std::string> lines;
  potential_deadlocks(trace, lines);
  misuses(trace, false, lines);
  return lines;
}

std::vector<std::string> hang_report(const Trace& trace, uint64_t now) {
  return report_of(make_context(trace, now));
}

std::vector<std::string> status_report(const Trace& trace, uint64_t now) {
  const Context c = make_context(trace, now);
  const LiveAnalysis& a = c.live;
  // Takes the whole report and replaces only its headline, which would otherwise claim a hang in a
  // program that may be running well.
  std::vector<std::string> lines = report_of(c);
  lines[0] = fmt::format("status: {} live thread{}, {} blocked", a.live_count,
                         a.live_count == 1 ? "" : "s", a.blocked_count);
  return lines;
}

}  // namespace sync_trace
