#include "hang_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "summary.hpp"

namespace sync_trace {
namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

bool live(const Trace& trace, const Thread& thread) {
  return thread.tid != 0 && !thread.exited && !trace.images[thread.image].gone;
}

// The thread of an image by its index.
std::size_t thread_at(const Trace& trace, std::size_t image, uint64_t index) {
  for (std::size_t t = 0; t < trace.threads.size(); ++t) {
    if (trace.threads[t].image == image && trace.threads[t].index == index) return t;
  }
  return kNone;
}

std::string name_of(const Trace& trace, std::size_t image, uint64_t address) {
  const ObjectStats* object = trace.object(image, address);
  return object != nullptr ? object->name : fmt::format("{:#x}", address);
}

std::string thread_name(const Trace& trace, std::size_t thread) {
  return thread == kNone ? "an unknown thread" : trace.threads[thread].name;
}

// " at SITE", or nothing when the site has no name.
std::string at(const Trace& trace, std::size_t thread, uint64_t site) {
  const std::string text = trace.site(thread, site);
  return text.empty() ? "" : " at " + text;
}

// Each thread's call in progress, if any.
std::vector<const Wait*> calls_in_progress(const Trace& trace) {
  std::vector<const Wait*> calls(trace.threads.size(), nullptr);
  for (const Wait& wait : trace.waits) {
    if (wait.how == WaitEnd::unfinished) calls[wait.thread] = &wait;
  }
  return calls;
}

// The thread a call in progress waits for: a mutex's owner, a joined thread.
std::size_t waits_for(const Trace& trace, const Wait& wait) {
  const std::size_t image = trace.threads[wait.thread].image;
  if (wait.kind == WaitKind::mutex && wait.holder != 0) {
    return trace.thread_of_tid(wait.holder, image);
  }
  if (wait.kind == WaitKind::join && wait.joined != UINT32_MAX) {
    return thread_at(trace, image, wait.joined);
  }
  return kNone;
}

// What a call in progress waits on, as a cycle names it.
std::string waited_object(const Trace& trace, const Wait& wait) {
  const std::size_t image = trace.threads[wait.thread].image;
  if (wait.kind == WaitKind::join) {
    return "join of " + thread_name(trace, waits_for(trace, wait));
  }
  return name_of(trace, image, wait.object);
}

uint32_t arrived(const std::vector<const Wait*>& calls, uint64_t barrier, std::size_t image,
                 const Trace& trace) {
  uint32_t count = 0;
  for (const Wait* call : calls) {
    count += call != nullptr && call->kind == WaitKind::barrier && call->object == barrier &&
             trace.threads[call->thread].image == image;
  }
  return count;
}

uint32_t barrier_count(const Trace& trace, std::size_t image, uint64_t barrier) {
  const ObjectStats* object = trace.object(image, barrier);
  return object != nullptr ? object->barrier_count : 0;
}

std::string doing(const Trace& trace, const std::vector<const Wait*>& calls, std::size_t thread) {
  const Wait* call = calls[thread];
  if (call == nullptr) return "running";
  const std::size_t image = trace.threads[thread].image;
  switch (call->kind) {
    case WaitKind::mutex: {
      const std::size_t holder = waits_for(trace, *call);
      return fmt::format("mutex {}{}", name_of(trace, image, call->object),
                         holder == kNone ? "" : " held by " + thread_name(trace, holder));
    }
    case WaitKind::condition:
      return fmt::format("condition {} with {}", name_of(trace, image, call->object),
                         name_of(trace, image, call->mutex));
    case WaitKind::barrier:
      return fmt::format("barrier {} with {} of {} arrived", name_of(trace, image, call->object),
                         arrived(calls, call->object, image, trace),
                         barrier_count(trace, image, call->object));
    case WaitKind::join:
      return "join of " + thread_name(trace, waits_for(trace, *call));
  }
  return "?";
}

void deadlocks(const Trace& trace, const std::vector<const Wait*>& calls,
               std::vector<std::string>& lines) {
  std::set<std::size_t> reported;
  for (std::size_t start = 0; start < trace.threads.size(); ++start) {
    if (calls[start] == nullptr || reported.count(start) != 0) continue;
    // Follow the waits from `start`; a cycle is found when the walk comes back to a thread on it.
    std::vector<std::size_t> path;
    std::size_t at_thread = start;
    while (at_thread != kNone && calls[at_thread] != nullptr &&
           std::find(path.begin(), path.end(), at_thread) == path.end() && path.size() <= calls.size()) {
      path.push_back(at_thread);
      at_thread = waits_for(trace, *calls[at_thread]);
    }
    if (at_thread == kNone || calls[at_thread] == nullptr) continue;
    const auto from = std::find(path.begin(), path.end(), at_thread);
    if (from == path.end()) continue;
    std::vector<std::size_t> cycle(from, path.end());
    if (std::any_of(cycle.begin(), cycle.end(), [&](std::size_t t) { return reported.count(t) != 0; })) {
      continue;
    }
    std::rotate(cycle.begin(), std::min_element(cycle.begin(), cycle.end()), cycle.end());
    reported.insert(cycle.begin(), cycle.end());
    if (cycle.size() == 1) {
      lines.push_back(fmt::format("deadlock: {} waits for {}, which it holds itself",
                                  thread_name(trace, cycle[0]), waited_object(trace, *calls[cycle[0]])));
      continue;
    }
    std::string threads, objects;
    for (std::size_t i = 0; i < cycle.size(); ++i) {
      threads += (i == 0 ? "" : cycle.size() == 2 ? " \u2194 " : " \u2192 ") + thread_name(trace, cycle[i]);
      objects += (i == 0 ? "" : " / ") + waited_object(trace, *calls[cycle[i]]);
    }
    if (cycle.size() > 2) threads += " \u2192 " + thread_name(trace, cycle[0]);
    lines.push_back(fmt::format("deadlock: {} on {}", threads, objects));
  }
}

void all_asleep(const Trace& trace, const std::vector<const Wait*>& calls, uint64_t now,
                std::vector<std::string>& lines) {
  const Blocking b = blocking(trace, now);
  if (!b.all()) return;
  std::vector<std::string> conditions;
  for (const Wait* call : calls) {
    if (call == nullptr || call->kind != WaitKind::condition) continue;
    const std::string name = name_of(trace, trace.threads[call->thread].image, call->object);
    if (std::find(conditions.begin(), conditions.end(), name) == conditions.end()) {
      conditions.push_back(name);
    }
  }
  std::string tail;
  for (const std::string& c : conditions) tail += (tail.empty() ? ", none is left to signal " : ", ") + c;
  lines.push_back(fmt::format("all asleep: every live thread is blocked ({} thread{}){}", b.live,
                              b.live == 1 ? "" : "s", tail));
}

void lost_wakeups(const Trace& trace, const std::vector<const Wait*>& calls, uint64_t now,
                  std::vector<std::string>& lines) {
  for (const Wait* call : calls) {
    if (call == nullptr || call->kind != WaitKind::condition) continue;
    const std::size_t image = trace.threads[call->thread].image;
    const Release* last = nullptr;
    for (const Release& r : trace.releases) {
      if ((r.type == EventType::cond_signal || r.type == EventType::cond_broadcast) &&
          r.object == call->object && trace.threads[r.thread].image == image &&
          (last == nullptr || r.time >= last->time)) {
        last = &r;
      }
    }
    const std::string head =
        fmt::format("lost wake-up: {} waits on {} (with {}) since {}", thread_name(trace, call->thread),
                    name_of(trace, image, call->object), name_of(trace, image, call->mutex),
                    duration_text(now > call->begin ? now - call->begin : 0));
    if (last == nullptr) {
      lines.push_back(head + "; it was never signalled");
    } else if (last->time < call->begin) {
      lines.push_back(fmt::format("{}; its last {}, by {}{}, came {} before the wait began", head,
                                  last->type == EventType::cond_broadcast ? "broadcast" : "signal",
                                  thread_name(trace, last->thread), at(trace, last->thread, last->site),
                                  duration_text(call->begin - last->time)));
    }
  }
}

void barriers_short(const Trace& trace, const std::vector<const Wait*>& calls,
                    std::vector<std::string>& lines) {
  std::set<std::pair<std::size_t, uint64_t>> seen;
  for (const Wait* call : calls) {
    if (call == nullptr || call->kind != WaitKind::barrier) continue;
    const std::size_t image = trace.threads[call->thread].image;
    if (!seen.insert({image, call->object}).second) continue;
    std::string waiting, others;
    for (std::size_t t = 0; t < trace.threads.size(); ++t) {
      const Thread& thread = trace.threads[t];
      if (thread.image != image || thread.tid == 0) continue;
      const Wait* c = calls[t];
      if (c != nullptr && c->kind == WaitKind::barrier && c->object == call->object) {
        waiting += (waiting.empty() ? "" : ", ") + thread.name;
        continue;
      }
      const std::string where = thread.exited ? "exited"
                                : c == nullptr ? "is running"
                                               : "is blocked on " + waited_object(trace, *c);
      others += (others.empty() ? "; " : ", ") + thread.name + " " + where;
    }
    lines.push_back(fmt::format("barrier short: {} has {} of {} arrived ({}){}",
                                name_of(trace, image, call->object),
                                arrived(calls, call->object, image, trace),
                                barrier_count(trace, image, call->object), waiting, others));
  }
}

void potential_deadlocks(const Trace& trace, std::vector<std::string>& lines) {
  std::set<std::tuple<std::size_t, uint64_t, uint64_t>> reported;
  for (const LockOrder& a : trace.lock_orders) {
    const std::size_t image = trace.threads[a.thread].image;
    for (const LockOrder& b : trace.lock_orders) {
      if (b.thread == a.thread || trace.threads[b.thread].image != image || b.first != a.second ||
          b.second != a.first) {
        continue;
      }
      const auto key = std::make_tuple(image, std::min(a.first, a.second), std::max(a.first, a.second));
      if (!reported.insert(key).second) continue;
      const auto took = [&](const LockOrder& o) {
        return fmt::format("{} took {} then {} ({}, {})", thread_name(trace, o.thread),
                           name_of(trace, image, o.first), name_of(trace, image, o.second),
                           trace.site(o.thread, o.first_site), trace.site(o.thread, o.second_site));
      };
      lines.push_back("potential deadlock: " + took(a) + "; " + took(b));
    }
  }
}

void misuses(const Trace& trace, std::vector<std::string>& lines) {
  for (const Misuse& m : trace.misuses) {
    const std::size_t image = trace.threads[m.thread].image;
    const std::string who = thread_name(trace, m.thread);
    const std::string object = name_of(trace, image, m.object);
    const std::string site = trace.site(m.thread, m.site);
    const std::string where = site.empty() ? "" : ", at " + site;
    switch (m.kind) {
      case MisuseKind::unlock_not_owner:
        lines.push_back(fmt::format("misuse: {} unlocked {}, held by {}{}", who, object,
                                    thread_name(trace, trace.thread_of_tid(static_cast<uint32_t>(m.other), image)), where));
        break;
      case MisuseKind::destroy_locked:
        lines.push_back(fmt::format("misuse: {} destroyed {} while {} held it{}", who, object,
                                    thread_name(trace, trace.thread_of_tid(static_cast<uint32_t>(m.other), image)), where));
        break;
      case MisuseKind::destroy_waited:
        lines.push_back(fmt::format("misuse: {} destroyed {} while {} thread{} waited on it{}", who,
                                    object, m.other, m.other == 1 ? "" : "s", where));
        break;
      case MisuseKind::two_mutexes:
        lines.push_back(fmt::format("misuse: {} is used with two mutexes, {} and {} (by {}{})",
                                    object, name_of(trace, image, m.aux),
                                    name_of(trace, image, m.other), who, where));
        break;
      case MisuseKind::went_on_injected:
        lines.push_back(fmt::format("misuse: {} went on after an injected wake-up of {}, without "
                                    "waiting again{}", who, object, where));
        break;
      case MisuseKind::wait_holding:
        lines.push_back(fmt::format("misuse: {} waits on {} while holding {}{}", who, object,
                                    name_of(trace, image, m.other), where));
        break;
    }
  }
}

}  // namespace

Blocking blocking(const Trace& trace, uint64_t now) {
  Blocking b;
  const std::vector<const Wait*> calls = calls_in_progress(trace);
  bool first = true;
  for (std::size_t t = 0; t < trace.threads.size(); ++t) {
    if (!live(trace, trace.threads[t])) continue;
    ++b.live;
    if (calls[t] == nullptr) continue;
    ++b.blocked;
    const uint64_t length = now > calls[t]->begin ? now - calls[t]->begin : 0;
    b.shortest_ns = first ? length : std::min(b.shortest_ns, length);
    first = false;
  }
  return b;
}

std::vector<std::string> thread_lines(const Trace& trace, uint64_t now) {
  const std::vector<const Wait*> calls = calls_in_progress(trace);
  std::vector<std::string> lines;
  for (std::size_t t = 0; t < trace.threads.size(); ++t) {
    if (!live(trace, trace.threads[t])) continue;
    const Wait* call = calls[t];
    std::string line = fmt::format("thread {}: {}", trace.threads[t].name, doing(trace, calls, t));
    if (call != nullptr) {
      line += fmt::format(", for {}{}", duration_text(now > call->begin ? now - call->begin : 0),
                          at(trace, t, call->site[0]));
    }
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> history_findings(const Trace& trace) {
  std::vector<std::string> lines;
  potential_deadlocks(trace, lines);
  misuses(trace, lines);
  return lines;
}

std::vector<std::string> hang_report(const Trace& trace, uint64_t now) {
  const std::vector<const Wait*> calls = calls_in_progress(trace);
  const Blocking b = blocking(trace, now);
  std::vector<std::string> lines = {fmt::format("hang: every thread blocked for {:.1f} s ({} thread{})",
                                                static_cast<double>(b.shortest_ns) / 1e9, b.live,
                                                b.live == 1 ? "" : "s")};
  // The most telling first: the first finding is the diagnosis a reader shows.
  deadlocks(trace, calls, lines);
  lost_wakeups(trace, calls, now, lines);
  barriers_short(trace, calls, lines);
  all_asleep(trace, calls, now, lines);
  for (std::string& line : history_findings(trace)) lines.push_back(std::move(line));
  for (std::string& line : thread_lines(trace, now)) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::string> status_report(const Trace& trace, uint64_t now) {
  std::vector<std::string> lines = hang_report(trace, now);
  const Blocking b = blocking(trace, now);
  lines[0] = fmt::format("status: {} live thread{}, {} blocked", b.live, b.live == 1 ? "" : "s",
                         b.blocked);
  return lines;
}

}  // namespace sync_trace
