#include "preload_schedule.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <atomic>

#include "preload_files.hpp"
#include "preload_process.hpp"
#include "preload_random.hpp"
#include "preload_real.hpp"
#include "preload_schedule_files.hpp"
#include "preload_settings.hpp"
#include "preload_sys.hpp"
#include "preload_thread.hpp"
#include "schedule_format.hpp"
#include "trace_format.hpp"

namespace ptk_preload::sched {
namespace {

using sync_trace::ChoiceKind;
using sync_trace::Decision;
using sync_trace::Forced;
using sync_trace::ForcedHeader;
using sync_trace::kMaxThreads;
using sync_trace::kNoCurrent;
using sync_trace::SchedOp;
using sync_trace::Strategy;

constexpr int kNone = -1;
constexpr uint32_t kMaxDepth = 16;    // PCT's depth at most
constexpr uint64_t kSpinNs = 100000;  // a waiter yields this long before it sleeps on its futex

enum class Life : uint8_t { unused, controlled, free_running, exited };

struct Slot {
  std::atomic<uint32_t> go{0};  // bumped when the thread is given the turn (its futex word)
  Life life = Life::unused;
  SchedOp op = SchedOp::start;
  bool timed = false;
  bool woken = false;     // a condition waiter picked by a wake (it is at relock now)
  bool injected = false;  // ...by a spurious one
  bool timed_out = false;
  bool released = false;  // a barrier sleeper its last arrival let go
  int result = 0;         // what its step ended with
  int tid = 0;
  uint32_t wait_order = 0;
  uint32_t target = 0;  // join
  const void* object = nullptr;
  const void* mutex = nullptr;  // a condition wait's
  void* site = nullptr;
  uint64_t priority = 0;  // PCT
};

enum class ObjectKind : uint8_t { none, mutex, barrier };

struct Object {
  uint64_t address = 0;
  ObjectKind kind = ObjectKind::none;
  int owner = kNone;
  uint32_t depth = 0;
  uint32_t count = 0;  // a barrier's participants
  uint32_t arrived = 0;
};
constexpr uint32_t kObjects = 8192;  // a power of two

// The scheduler's state; every field but the slots' futex words and `turn` is guarded by
// `state_lock` (a futex lock of its own: the program's mutexes are what it schedules).
std::atomic<uint32_t> state_lock{0};
std::atomic<bool> enabled{false};
std::atomic<int> turn{kNone};
Slot slots[kMaxThreads];
Object objects[kObjects];
uint32_t highest = 0;  // one past the highest index seen
uint32_t wait_orders = 0;

// How long the holder of the turn has made progress outside the scheduler: running, or blocked
// outside the modelled calls, but not waiting for a CPU (a loaded machine is not an escape).
struct EscapeWatch {
  int holder = kNone;
  uint64_t decisions = 0;
  uint64_t since = 0;   // when this holder was first seen holding, at this decision
  uint64_t queued = 0;  // its time waiting for a CPU then (schedstat), ns
};
EscapeWatch watch;

Strategy strategy = Strategy::random;
bool spurious = true;
uint64_t rng = 1;
uint32_t depth = 3;
uint64_t change_points[kMaxDepth] = {};
uint32_t change_count = 0;

// Shrinking's deviations (schedule_format.hpp): made in order, `trigger` the one armed now.
sync_trace::Trigger triggers[sync_trace::kMaxTriggers] = {};
uint32_t trigger_count = 0;
uint32_t trigger_next = 0;  // the armed one's index; trigger_count when none is left
bool trigger_armed = false;
sync_trace::Trigger trigger{};  // triggers[trigger_next] while armed
uint32_t trigger_seen = 0;      // times its thread made its anchor since the one before was made
bool highest_first = false;     // the base order, from the first trigger
int delayed[sync_trace::kMaxTriggers];  // threads a trigger set aside, in that order: each goes
uint32_t delayed_count = 0;             // on only when no thread that was not can
int preferred = kNone;                  // a waiter a spurious trigger woke: it goes on next

ForcedDecisions forced;  // to make first (a replay, a search's prefix)
uint32_t forced_next = 0;

// Options of the decision being made.
uint16_t option_thread[2 * kMaxThreads];
ChoiceKind option_kind[2 * kMaxThreads];

class StateLock {
 public:
  StateLock() {
    uint32_t expected = 0;
    while (!state_lock.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
      if (expected != 0) sys::futex_wait(&state_lock, expected, 0);
      expected = 0;
    }
  }
  ~StateLock() {
    state_lock.store(0, std::memory_order_release);
    sys::futex_wake(&state_lock, 1);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
};

uint64_t next_random() {
  return next_in(rng);
}

uint64_t address(const void* pointer) {
  return reinterpret_cast<uint64_t>(pointer);
}

Object* find_object(const void* pointer, ObjectKind kind) {
  const uint64_t key = address(pointer);
  uint32_t at = static_cast<uint32_t>(mix(key)) & (kObjects - 1);
  for (uint32_t probe = 0; probe < kObjects; ++probe, at = (at + 1) & (kObjects - 1)) {
    Object& o = objects[at];
    if (o.address == key) return &o;
    if (o.address == 0) {
      o.address = key;
      o.kind = kind;
      if (kind == ObjectKind::barrier) {
        // glibc's barrier keeps its count in its third word, when no init was seen.
        o.count = reinterpret_cast<const unsigned*>(pointer)[2];
      }
      return &o;
    }
  }
  return nullptr;  // full: the object is not modelled
}

// A normal or adaptive mutex locked again by its owner deadlocks; a recursive one counts; an
// error-checking one answers EDEADLK (glibc's kind, in the mutex's own word).
int mutex_kind(const void* mutex) {
  return static_cast<const pthread_mutex_t*>(mutex)->__data.__kind & 3;
}

bool is_recursive(const void* mutex) {
  return mutex_kind(mutex) == PTHREAD_MUTEX_RECURSIVE;
}

bool owner_may_relock(const void* mutex) {
  const int kind = mutex_kind(mutex);
  return kind == PTHREAD_MUTEX_RECURSIVE || kind == PTHREAD_MUTEX_ERRORCHECK;
}

bool mutex_free_for(const void* mutex, int thread) {
  Object* m = find_object(mutex, ObjectKind::mutex);
  if (m == nullptr || m->owner == kNone) return true;
  return m->owner == thread && owner_may_relock(mutex);
}

bool can_go_on(int t) {
  const Slot& s = slots[t];
  switch (s.op) {
    case SchedOp::lock:
      return mutex_free_for(s.object, t);
    case SchedOp::relock:
      return mutex_free_for(s.mutex, t);
    case SchedOp::cond_sleep:
    case SchedOp::sleep:
      return false;
    case SchedOp::barrier_sleep:
      return s.released;
    case SchedOp::join:
      return s.target >= kMaxThreads || slots[s.target].life == Life::exited ||
             slots[s.target].life == Life::unused;
    default:
      return true;
  }
}

bool can_time_out(int t) {
  const Slot& s = slots[t];
  return (s.timed && (s.op == SchedOp::lock || s.op == SchedOp::cond_sleep)) ||
         s.op == SchedOp::sleep;
}

// ---- Deciding ----

struct Options {
  uint32_t count = 0;
  uint32_t run = 0;
  uint32_t spurious = 0;
  bool current_first = false;  // option 0 is the thread at the point, which could go on
};

void add_option(Options& o, int thread, ChoiceKind kind) {
  option_thread[o.count] = static_cast<uint16_t>(thread);
  option_kind[o.count] = kind;
  ++o.count;
}

bool controlled(int t) {
  return slots[t].life == Life::controlled;
}

Options gather(int current) {
  Options o;
  if (current != kNone && controlled(current) && can_go_on(current)) {
    add_option(o, current, ChoiceKind::run);
    o.current_first = true;
  }
  for (uint32_t t = 0; t < highest; ++t) {
    const int i = static_cast<int>(t);
    if (i != current && controlled(i) && can_go_on(i)) add_option(o, i, ChoiceKind::run);
  }
  o.run = o.count;
  // A spurious wake-up only while something else could run: with nothing else, it would turn a
  // lost wake-up into an endless run of wake-ups.
  if (spurious && o.run > 0) {
    for (uint32_t t = 0; t < highest; ++t) {
      const int i = static_cast<int>(t);
      if (controlled(i) && slots[t].op == SchedOp::cond_sleep) {
        add_option(o, i, ChoiceKind::spurious);
      }
    }
  }
  o.spurious = o.count - o.run;
  if (o.run == 0) {
    for (uint32_t t = 0; t < highest; ++t) {
      const int i = static_cast<int>(t);
      if (controlled(i) && can_time_out(i)) add_option(o, i, ChoiceKind::timeout);
    }
  }
  return o;
}

uint32_t uniform(uint32_t begin, uint32_t end) {
  return begin + static_cast<uint32_t>(next_random() % (end - begin));
}

uint32_t highest_priority(uint32_t begin, uint32_t end) {
  uint32_t best = begin;
  for (uint32_t p = begin + 1; p < end; ++p) {
    if (slots[option_thread[p]].priority > slots[option_thread[best]].priority) best = p;
  }
  return best;
}

bool is_delayed(int t) {
  for (uint32_t i = 0; i < delayed_count; ++i) {
    if (delayed[i] == t) return true;
  }
  return false;
}

// Going on without preemption: the thread at the point, else the lowest index that can (the
// highest under a trigger that asks for it); never a delayed thread while another can go on.
uint32_t default_choice(const Options& o) {
  if (preferred != kNone) {
    for (uint32_t p = 0; p < o.run; ++p) {
      if (option_thread[p] == preferred) {
        preferred = kNone;
        return p;
      }
    }
  }
  if (o.current_first && !is_delayed(option_thread[0])) return 0;
  uint32_t best = UINT32_MAX;
  for (uint32_t p = 0; p < o.run; ++p) {
    const uint16_t t = option_thread[p];
    if (is_delayed(t)) continue;
    if (best == UINT32_MAX || (highest_first ? t > option_thread[best] : t < option_thread[best])) {
      best = p;
    }
  }
  return best == UINT32_MAX ? 0 : best;
}

uint32_t strategy_choice(const Options& o, int current, uint64_t step) {
  if (strategy == Strategy::dfs) return default_choice(o);
  if (strategy == Strategy::pct && current != kNone) {
    for (uint32_t i = 0; i < change_count; ++i) {
      if (change_points[i] == step) slots[current].priority = i + 1;
    }
  }
  if (o.spurious > 0 && next_random() % 100 < kSpuriousPercent) {
    return uniform(o.run, o.run + o.spurious);
  }
  const uint32_t end = o.run > 0 ? o.run : o.count;
  if (strategy == Strategy::pct) return highest_priority(0, end);
  return uniform(0, end);
}

// The forced choice for this decision, or kNoForced (none left, or it is not possible: then
// forcing stops and the run is marked diverged).
constexpr uint32_t kNoForced = UINT32_MAX;

void diverge(uint64_t step, const Forced& f) {
  note_divergence(step, f.thread, f.kind);
  forced_next = forced.count;
}

uint32_t forced_choice(const Options& o, ChoiceKind decision, uint64_t step) {
  if (forced_next >= forced.count) return kNoForced;
  const Forced& f = forced.entries[forced_next];
  const bool wake = decision == ChoiceKind::wake;
  const bool wants_wake = f.kind == static_cast<uint8_t>(ChoiceKind::wake);
  uint32_t found = kNoForced;
  if (forced.by_position) {
    if (f.position < o.count) found = f.position;
  } else if (wake == wants_wake) {
    {
      for (uint32_t p = 0; p < o.count && found == kNoForced; ++p) {
        const bool same_op = f.op == 0 || f.op == static_cast<uint8_t>(slots[option_thread[p]].op);
        if (option_thread[p] == f.thread && same_op &&
            (wake || static_cast<uint8_t>(option_kind[p]) == f.kind)) {
          found = p;
        }
      }
    }
  }
  if (found == kNoForced) {
    diverge(step, f);
    return kNoForced;
  }
  ++forced_next;
  return found;
}

// The armed trigger (schedule_format.hpp); it is made at most once, then the next is armed.
void arm_next_trigger() {
  trigger_armed = trigger_next < trigger_count;
  if (trigger_armed) trigger = triggers[trigger_next];
  trigger_seen = 0;
}

void trigger_made() {
  ++trigger_next;
  arm_next_trigger();
}

// Whether thread t is at the armed preemption's call.
bool at_trigger_call(int t) {
  return trigger_armed && trigger.kind != static_cast<uint8_t>(ChoiceKind::spurious) &&
         t == static_cast<int>(trigger.current) &&
         static_cast<uint8_t>(slots[t].op) == trigger.op &&
         site_key(reinterpret_cast<uintptr_t>(slots[t].site)) == trigger.site;
}

// Whether thread t makes the armed trigger's anchor call.
bool at_trigger_anchor(int t) {
  return trigger_armed && t == static_cast<int>(trigger.current) &&
         static_cast<uint8_t>(slots[t].op) == trigger.anchor_op &&
         site_key(reinterpret_cast<uintptr_t>(slots[t].site)) == trigger.anchor_site;
}

// A spurious trigger: the waiter's spurious wake-up, in the wait it was to have it in.
uint32_t triggered_wake(const Options& o) {
  if (trigger_seen < trigger.occurrence) return kNoForced;
  for (uint32_t p = o.run; p < o.run + o.spurious; ++p) {
    const Slot& s = slots[option_thread[p]];
    if (option_thread[p] == trigger.current &&
        site_key(reinterpret_cast<uintptr_t>(s.site)) == trigger.site) {
      preferred = trigger.current;  // the waiter goes on next, before a signal can come
      trigger_made();
      return p;
    }
  }
  return kNoForced;
}

void set_aside(int t) {
  if (!is_delayed(t) && delayed_count < sync_trace::kMaxTriggers) delayed[delayed_count++] = t;
}

uint32_t triggered_choice(const Options& o, int current) {
  if (trigger_armed && trigger.kind == static_cast<uint8_t>(ChoiceKind::spurious)) {
    return triggered_wake(o);
  }
  // At its occurrence, or the first time after it that another thread can go on.
  if (!o.current_first || o.run < 2 || !at_trigger_call(current) ||
      trigger_seen + 1 < trigger.occurrence) {
    return kNoForced;
  }
  const uint16_t target = trigger.target;
  trigger_made();
  set_aside(current);
  for (uint32_t p = 1; p < o.run; ++p) {
    if (option_thread[p] == target) return p;
  }
  return 1;
}

void log_choice(const Options& o, uint32_t position, int current, bool was_forced,
                ChoiceKind kind) {
  const int t = option_thread[position];
  Decision d{};
  d.step = static_cast<uint32_t>(decisions_made());
  d.thread = static_cast<uint16_t>(t);
  d.current = current == kNone ? kNoCurrent : static_cast<uint16_t>(current);
  d.kind = static_cast<uint8_t>(kind);
  d.op = static_cast<uint8_t>(slots[t].op);
  d.preemption =
      (kind == ChoiceKind::run && o.current_first && position > 0) || kind == ChoiceKind::spurious;
  d.forced = was_forced;
  d.options = static_cast<uint16_t>(o.count);
  d.position = static_cast<uint16_t>(position);
  d.run_options = static_cast<uint16_t>(o.run);
  d.spurious_options = static_cast<uint16_t>(o.spurious);
  d.current_first = o.current_first;
  if (current != kNone) {
    d.current_op = static_cast<uint8_t>(slots[current].op);
    d.current_site = site_key(reinterpret_cast<uintptr_t>(slots[current].site));
  }
  d.object = address(slots[t].object);
  d.site = address(slots[t].site);
  d.site_key = site_key(reinterpret_cast<uintptr_t>(slots[t].site));
  d.time = now();
  write_decision(d);
}

uint64_t steps_made() {
  return decisions_made();
}

// Which waiter of `cond` a signal wakes: a decision of its own when there are several.
bool unwoken_waiter(uint32_t t, const void* cond) {
  return controlled(static_cast<int>(t)) && slots[t].op == SchedOp::cond_sleep &&
         slots[t].object == cond;
}

void wake_one(const void* cond, int current) {
  // The waiters in the order they began (an insertion sort: waiters are few).
  Options o;
  for (uint32_t t = 0; t < highest; ++t) {
    if (!unwoken_waiter(t, cond)) continue;
    uint32_t at = o.count;
    add_option(o, static_cast<int>(t), ChoiceKind::wake);
    for (; at > 0 && slots[option_thread[at - 1]].wait_order > slots[t].wait_order; --at) {
      option_thread[at] = option_thread[at - 1];
    }
    option_thread[at] = static_cast<uint16_t>(t);
  }
  if (o.count == 0) return;
  uint32_t p = 0;
  bool was_forced = false;
  if (o.count > 1) {
    const uint32_t f = forced_choice(o, ChoiceKind::wake, steps_made());
    was_forced = f != kNoForced;
    if (was_forced) {
      p = f;
    } else if (strategy == Strategy::random) {
      p = uniform(0, o.count);
    } else if (strategy == Strategy::pct) {
      p = highest_priority(0, o.count);
    }
    log_choice(o, p, current, was_forced, ChoiceKind::wake);
  }
  Slot& w = slots[option_thread[p]];
  w.woken = true;
  w.op = SchedOp::relock;
}

void wake_all(const void* cond) {
  for (uint32_t t = 0; t < highest; ++t) {
    if (!unwoken_waiter(t, cond)) continue;
    slots[t].woken = true;
    slots[t].op = SchedOp::relock;
  }
}

void take_mutex(const void* mutex, int t, Slot& s) {
  Object* m = find_object(mutex, ObjectKind::mutex);
  if (m == nullptr) return;
  if (m->owner == t) {
    if (is_recursive(mutex)) ++m->depth;  // error-checking: the real lock answers EDEADLK
  } else {
    m->owner = t;
    m->depth = 1;
  }
  s.result = 0;
}

// The step of thread t, which the decision lets go on, acts on the model.
void apply_step(int t, int current) {
  Slot& s = slots[t];
  s.result = 0;
  switch (s.op) {
    case SchedOp::lock:
      take_mutex(s.object, t, s);
      break;
    case SchedOp::relock:
      take_mutex(s.mutex, t, s);
      s.result = s.timed_out ? ETIMEDOUT : 0;
      break;
    case SchedOp::trylock: {
      Object* m = find_object(s.object, ObjectKind::mutex);
      if (m != nullptr && m->owner != kNone && !(m->owner == t && is_recursive(s.object))) {
        s.result = EBUSY;
      } else {
        take_mutex(s.object, t, s);
      }
      break;
    }
    case SchedOp::unlock:
    case SchedOp::cond_wait: {
      Object* m = find_object(s.op == SchedOp::unlock ? s.object : s.mutex, ObjectKind::mutex);
      if (m != nullptr && m->owner == t) {
        m->depth = s.op == SchedOp::unlock && m->depth > 1 ? m->depth - 1 : 0;
        if (m->depth == 0) m->owner = kNone;
      }
      break;
    }
    case SchedOp::signal:
      wake_one(s.object, current);
      break;
    case SchedOp::broadcast:
      wake_all(s.object);
      break;
    case SchedOp::yield:
      s.result = s.timed_out ? ETIMEDOUT : 0;  // a timed lock or a sleep that timed out
      break;
    case SchedOp::barrier: {
      Object* b = find_object(s.object, ObjectKind::barrier);
      if (b == nullptr) break;
      if (++b->arrived >= b->count) {
        b->arrived = 0;
        for (uint32_t u = 0; u < highest; ++u) {
          Slot& other = slots[u];
          if (controlled(static_cast<int>(u)) && other.op == SchedOp::barrier_sleep &&
              other.object == s.object) {
            other.released = true;
          }
        }
        s.result = PTHREAD_BARRIER_SERIAL_THREAD;
      } else {
        s.result = EAGAIN;  // not the last: it sleeps next
      }
      break;
    }
    default:
      break;
  }
}

void apply_timeout(int t) {
  Slot& s = slots[t];
  if (s.op == SchedOp::cond_sleep) {
    s.woken = true;
    s.timed_out = true;
    s.op = SchedOp::relock;
  } else {
    s.timed_out = true;
    s.op = SchedOp::yield;  // a timed lock goes on without the mutex; a sleep is over
  }
}

bool anyone(Life life) {
  for (uint32_t t = 0; t < highest; ++t) {
    if (slots[t].life == life) return true;
  }
  return false;
}

// Picks who goes on next (the caller holds the lock); the thread given the turn, or kNone.
int decide(int current) {
  for (;;) {
    const Options o = gather(current);
    if (o.count == 0) {
      turn.store(kNone, std::memory_order_release);
      if (!anyone(Life::free_running) && anyone(Life::controlled)) note_deadlock();
      return kNone;
    }
    const uint64_t step = steps_made();
    uint32_t position = forced_choice(o, ChoiceKind::run, step);
    if (position == kNoForced) position = triggered_choice(o, current);
    const bool was_forced = position != kNoForced;
    if (!was_forced) position = strategy_choice(o, current, step);
    const ChoiceKind kind = option_kind[position];
    const int chosen = option_thread[position];
    if (kind == ChoiceKind::run && at_trigger_anchor(chosen)) ++trigger_seen;
    log_choice(o, position, current, was_forced, kind);
    if (kind == ChoiceKind::spurious) {
      slots[chosen].woken = true;
      slots[chosen].injected = true;
      slots[chosen].op = SchedOp::relock;
      continue;  // the woken waiter is one more that may go on
    }
    if (kind == ChoiceKind::timeout) {
      apply_timeout(chosen);
      continue;
    }
    apply_step(chosen, current);
    turn.store(chosen, std::memory_order_release);
    return chosen;
  }
}

void hand_to(int chosen, int me) {
  if (chosen == kNone || chosen == me) return;
  slots[chosen].go.fetch_add(1, std::memory_order_release);
  sys::futex_wake(&slots[chosen].go, 1);
}

// The time thread `tid` has spent waiting for a CPU, from its schedstat (0 when unknown).
uint64_t queued_ns(int tid) {
  char path[64] = "/proc/self/task/";
  char number[32];
  decimal_name(number, "", static_cast<uint64_t>(tid));
  size_t at = 16;
  for (const char* c = number; *c != '\0' && at + 12 < sizeof path; ++c) path[at++] = *c;
  for (const char* c = "/schedstat"; *c != '\0'; ++c) path[at++] = *c;
  path[at] = '\0';
  const int fd = sys::open_at(AT_FDCWD, path, O_RDONLY);
  if (fd < 0) return 0;
  char text[96];
  const long n = sys::read(fd, text, sizeof text - 1);
  sys::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  strtoull(text, &end, 10);  // time on a CPU
  return strtoull(end, nullptr, 10);
}

// A thread that waited kEscapeNs for its turn: when the holder has been out of the scheduler
// that long (not counting time it waited for a CPU), it is set free and the turn passes on.
void check_escape(int me) {
  int chosen = kNone;
  {
    StateLock lock;
    const int holder = turn.load(std::memory_order_acquire);
    if (holder == me) return;
    if (holder == kNone) {
      // Nothing could run while a thread was free; it may have made something possible without
      // a point (by ending, say): look again.
      if (!anyone(Life::free_running)) return;
    } else {
      const uint64_t at = now();
      const uint64_t queued = queued_ns(slots[holder].tid);
      if (watch.holder != holder || watch.decisions != decisions_made()) {
        watch = EscapeWatch{holder, decisions_made(), at, queued};
        return;
      }
      const uint64_t queued_since = queued > watch.queued ? queued - watch.queued : 0;
      const uint64_t out = at - watch.since > queued_since ? at - watch.since - queued_since : 0;
      if (out < kEscapeNs) return;
      note_escape(static_cast<uint32_t>(holder), address(slots[holder].site), out);
      slots[holder].life = Life::free_running;
    }
    chosen = decide(kNone);
  }
  hand_to(chosen, me);
}

void wait_for_turn(int me) {
  Slot& s = slots[me];
  // A hand-off is most often to a thread that is given the turn back soon: yielding a little
  // before sleeping saves the futex's sleep and wake-up (tens of microseconds on a virtual
  // machine), and on few CPUs lets the holder run meanwhile.
  const uint64_t spin_start = now();
  for (uint32_t spin = 1;; ++spin) {
    if (turn.load(std::memory_order_acquire) == me) return;
    sys::yield();  // and where CPUs are few, the holder runs meanwhile
    if (spin % 8 == 0 && now() - spin_start > kSpinNs) break;
  }
  for (;;) {
    const uint32_t seen = s.go.load(std::memory_order_acquire);
    if (turn.load(std::memory_order_acquire) == me) return;
    const int r = sys::futex_wait(&s.go, seen, kEscapeNs);
    if (r == -ETIMEDOUT) check_escape(me);
  }
}

int me_if_controlled() {
  if (!enabled.load(std::memory_order_acquire) || self.index < 0) return kNone;
  const int me = self.index;
  if (static_cast<uint32_t>(me) >= kMaxThreads) return kNone;
  const Life life = slots[me].life;
  if (life == Life::exited) return kNone;
  return me;
}

void note_seen(int me) {
  if (static_cast<uint32_t>(me) + 1 > highest) highest = static_cast<uint32_t>(me) + 1;
  if (slots[me].life == Life::unused) {
    slots[me].priority = depth + 1 + (next_random() >> 8);
  }
}

// One scheduling point of the calling thread: `prepare` sets its step; returns its result.
template <typename Prepare>
int point(int me, Prepare prepare) {
  int chosen = kNone;
  {
    StateLock lock;
    note_seen(me);
    Slot& s = slots[me];
    s.life = Life::controlled;
    s.tid = self.tid;
    s.timed = false;
    s.timed_out = false;
    s.object = nullptr;
    s.mutex = nullptr;
    prepare(s);
    const int holder = turn.load(std::memory_order_acquire);
    if (holder == me || holder == kNone) chosen = decide(me);
  }
  hand_to(chosen, me);
  wait_for_turn(me);
  return slots[me].result;
}

// The step `op` on `object` from `site`.
int simple_point(SchedOp op, const void* object, void* site) {
  const int me = me_if_controlled();
  if (me == kNone) return kPassThrough;
  return point(me, [&](Slot& s) {
    s.op = op;
    s.object = object;
    s.site = site;
  });
}

}  // namespace

void start(const char* trace_dir, const char* image_dir) {
  const char* text = getenv(ptk_preload_settings::kScheduleVariable);
  if (text == nullptr) return;
  char* end = nullptr;
  const unsigned long chosen = strtoul(text, &end, 10);
  const uint64_t seed = strtoull(end, &end, 10);
  const unsigned long with_spurious = strtoul(end, &end, 10);
  const unsigned long pct_depth = strtoul(end, &end, 10);
  const uint64_t pct_steps = strtoull(end, &end, 10);
  const long parent = strtol(end, &end, 10);
  if (chosen < 1 || chosen > 3 || parent != sys::parent_pid()) return;
  strategy = static_cast<Strategy>(chosen);
  spurious = with_spurious != 0;
  rng = mix(seed) | 1;
  depth = pct_depth < 1 ? 1 : pct_depth > kMaxDepth ? kMaxDepth : static_cast<uint32_t>(pct_depth);
  change_count = depth - 1;
  for (uint32_t i = 0; i < change_count; ++i) {
    change_points[i] = pct_steps == 0 ? 0 : next_random() % pct_steps;
  }
  open_schedule_log(image_dir);
  forced = open_forced(trace_dir);
  trigger_count = open_triggers(trace_dir, triggers);
  highest_first = trigger_count > 0 && triggers[0].highest_first != 0;
  arm_next_trigger();
  enabled.store(true, std::memory_order_release);
}

void forget_after_fork() {
  enabled.store(false, std::memory_order_relaxed);
}

bool on() {
  return enabled.load(std::memory_order_acquire);
}

int lock(pthread_mutex_t* mutex, bool timed, void* site) {
  const int me = me_if_controlled();
  if (me == kNone) return kPassThrough;
  return point(me, [&](Slot& s) {
    s.op = SchedOp::lock;
    s.object = mutex;
    s.timed = timed;
    s.site = site;
  });
}

int trylock(pthread_mutex_t* mutex, void* site) {
  return simple_point(SchedOp::trylock, mutex, site);
}

int unlock(pthread_mutex_t* mutex, void* site) {
  return simple_point(SchedOp::unlock, mutex, site);
}

int cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex, bool timed, void* site,
              bool& injected) {
  const int me = me_if_controlled();
  if (me == kNone) return kPassThrough;
  point(me, [&](Slot& s) {
    s.op = SchedOp::cond_wait;
    s.object = cond;
    s.mutex = mutex;
    s.site = site;
  });
  // The model gave the mutex up with this step; the real one follows before anyone else runs.
  real.mutex_unlock(mutex);
  const int result = point(me, [&](Slot& s) {
    s.op = SchedOp::cond_sleep;
    s.object = cond;
    s.mutex = mutex;
    s.timed = timed;
    s.site = site;
    s.woken = false;
    s.injected = false;
    s.timed_out = false;
    s.wait_order = ++wait_orders;
  });
  injected = slots[me].injected;
  real.mutex_lock(mutex);
  return result;
}

int wake(pthread_cond_t* cond, bool all, void* site) {
  return simple_point(all ? SchedOp::broadcast : SchedOp::signal, cond, site);
}

void barrier_init(pthread_barrier_t* barrier, unsigned count) {
  if (!on()) return;
  StateLock lock;
  Object* b = find_object(barrier, ObjectKind::barrier);
  if (b != nullptr) {
    b->count = count;
    b->arrived = 0;
  }
}

int barrier_wait(pthread_barrier_t* barrier, void* site) {
  const int me = me_if_controlled();
  if (me == kNone) return kPassThrough;
  const int arrived = simple_point(SchedOp::barrier, barrier, site);
  if (arrived != EAGAIN) return arrived;
  point(me, [&](Slot& s) {
    s.op = SchedOp::barrier_sleep;
    s.object = barrier;
    s.site = site;
    s.released = false;
  });
  return 0;
}

int join(uint32_t target, void* site) {
  const int me = me_if_controlled();
  if (me == kNone) return kPassThrough;
  return point(me, [&](Slot& s) {
    s.op = SchedOp::join;
    s.target = target;
    s.site = site;
  });
}

int create(void* site) {
  return simple_point(SchedOp::create, nullptr, site);
}

void created(uint32_t index, bool ok) {
  if (!on() || index >= kMaxThreads) return;
  StateLock lock;
  const int i = static_cast<int>(index);
  note_seen(i);
  Slot& s = slots[index];
  s.life = ok ? Life::controlled : Life::unused;
  s.op = SchedOp::start;
  s.object = nullptr;
  s.site = nullptr;
}

void thread_begins(uint32_t index) {
  if (!on() || index >= kMaxThreads || slots[index].life != Life::controlled) return;
  const int me = static_cast<int>(index);
  int chosen = kNone;
  {
    StateLock lock;
    if (turn.load(std::memory_order_acquire) == kNone) chosen = decide(kNone);
  }
  hand_to(chosen, me);
  wait_for_turn(me);
}

void thread_ends() {
  const int me = me_if_controlled();
  if (me == kNone) return;
  int chosen = kNone;
  {
    StateLock lock;
    slots[me].life = Life::exited;
    const int holder = turn.load(std::memory_order_acquire);
    if (holder == me || holder == kNone) chosen = decide(kNone);
  }
  hand_to(chosen, me);
}

int yield(void* site) {
  return simple_point(SchedOp::yield, nullptr, site);
}

int sleep(void* site) {
  return simple_point(SchedOp::sleep, nullptr, site);
}

int destroy(const void* object, void* site) {
  return simple_point(SchedOp::destroy, object, site);
}

}  // namespace ptk_preload::sched
