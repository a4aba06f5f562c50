/*
 * Makes the text summary of a trace: a heading, lines about what could not be traced, then a table
 * of objects and one of threads. summary_rows sorts by time waited or blocked, folds the minor
 * entries into counts and formats the figures; summary_text adds names and lays the cells out with
 * table. Rows refer back to the trace by pointer (objects) or index (threads), so the trace must
 * outlive them and its vectors must not change meanwhile. A thread's index serves both
 * trace.threads and trace.thread_stats, which run in parallel.
 */
#include "summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tools/common/text.hpp"
#include "trace_files.hpp"

namespace sync_trace {
namespace {

// Without a default case a compiler can warn when a new kind is missing here; "?" is for a value
// outside the enum.
const char* kind_name(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::mutex:
      return "mutex";
    case ObjectKind::condition:
      return "condition";
    case ObjectKind::barrier:
      return "barrier";
    case ObjectKind::thread:
      return "thread";
    case ObjectKind::rwlock:
      return "rwlock";
    case ObjectKind::semaphore:
      return "semaphore";
    case ObjectKind::futex:
      return "futex";
    case ObjectKind::spinlock:
      return "spin lock";
    case ObjectKind::once:
      return "once";
  }
  return "?";
}

// "-" stands for a share of nothing, and avoids dividing by zero; 1 of 8 gives "12.5%".
std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Rows of cells, aligned: the first column left, the others right.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // The first pass finds each column's widest cell, headings included, since a width must be known
  // before any line is laid out.
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length: the list of widths only grows, to the longest row seen so far.
    width.resize(std::max(width.size(), row.size()), 0);
    for (std::size_t c = 0; c < row.size(); ++c) width[c] = std::max(width[c], row[c].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line = "  ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += c == 0 ? fmt::format("{:<{}}", row[c], width[c])
                     : fmt::format("  {:>{}}", row[c], width[c]);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    text += line + "\n";
  }
  return text;
}

}  // namespace

namespace {

// The line of threads off the CPU outside traced waits, "" when none was long enough.
std::string off_cpu_line(const Trace& trace) {
  std::vector<std::size_t> listed;
  for (std::size_t i = 0; i < trace.threads.size() && i < trace.thread_stats.size(); ++i) {
    const Thread& t = trace.threads[i];
    // The share is tested below by dividing both sides, which cannot overflow as multiplying
    // nanoseconds could. For a counted life of 10 s, life / 100 is 100 ms, so the thread must have
    // been off the CPU for about kOffCpuPercent times 100 ms, and for kOffCpuLeastNs at least.
    const ThreadStats& s = trace.thread_stats[i];
    // A process that dropped events may have dropped the waits of that time: left out.
    if (is_shown(trace, t) && trace.images[t.image].dropped == 0 &&
        s.untraced_off_cpu >= kOffCpuLeastNs &&
        s.untraced_off_cpu / kOffCpuPercent >= s.counted_life / 100) {
      listed.push_back(i);
    }
  }
  if (listed.empty()) return "";
  // Longest first, so that the threads named below are the ones that matter most; equal times keep
  // the trace's order.
  std::stable_sort(listed.begin(), listed.end(), [&](std::size_t a, std::size_t b) {
    return trace.thread_stats[a].untraced_off_cpu > trace.thread_stats[b].untraced_off_cpu;
  });
  // Threads of several processes are told apart by their pid.
  const bool one_process = std::all_of(listed.begin(), listed.end(), [&](std::size_t i) {
    // Compares pids rather than image indexes, so two images with the same pid count as one
    // process. listed[0] exists, as an empty list has already returned.
    return trace.images[trace.threads[i].image].pid ==
           trace.images[trace.threads[listed[0]].image].pid;
  });
  std::string line = "time off the CPU outside traced waits: ";
  for (std::size_t k = 0; k < listed.size() && k < kOffCpuThreads; ++k) {
    const Thread& t = trace.threads[listed[k]];
    const ThreadStats& s = trace.thread_stats[listed[k]];
    const std::string pid = one_process ? "" : fmt::format(" (pid {})", trace.images[t.image].pid);
    line +=
        fmt::format("{}{}{} {} ({})", k == 0 ? "" : ", ", ptk_tools::terminal_visible(t.name), pid,
                    duration_text(s.untraced_off_cpu), percent(s.untraced_off_cpu, s.counted_life));
  }
  // With kOffCpuThreads + 1 threads listed, this adds ", and 1 more thread".
  if (listed.size() > kOffCpuThreads) {
    const std::size_t more = listed.size() - kOffCpuThreads;
    line += fmt::format(", and {} more thread{}", more, more == 1 ? "" : "s");
  }
  return line +
         "; asleep, in input or output, waiting for a child process, or waiting where the tracer "
         "cannot see (a direct futex call, statically linked code)";
}

}  // namespace

// Empty when there is nothing to report, so that the caller can print the lines without a heading
// or a test.
std::vector<std::string> not_traced_lines(const Trace& trace) {
  std::vector<std::string> lines;
  for (const Image& image : trace.images) {
    if (image.untraced_threads == 0) continue;
    lines.push_back(fmt::format(
        "threads past the first {} of {}: {}, not read (their events are not counted)",
        kMaxImageThreads, ptk_tools::terminal_visible(image.name), image.untraced_threads));
  }
  if (std::string line = off_cpu_line(trace); !line.empty()) lines.push_back(std::move(line));
  return lines;
}

std::string keeping_text(const Trace& trace) {
  // The ring is asked about first: when it is set, the cap is not mentioned.
  if (trace.ring != 0) return fmt::format("the last {} of each thread kept", trace.ring);
  if (trace.cap == kNoCap) return "every event kept";
  return fmt::format("cap {}", trace.cap);
}

// Takes the largest unit that gives at least 1: 999 is "999 ns", 1500 is "1.5 us", 2500000 is
// "2.500 ms". The unit is chosen before rounding, so 999999 prints as "1000.0 us".
std::string duration_text(uint64_t ns) {
  if (ns >= 1000000000) return fmt::format("{:.3f} s", static_cast<double>(ns) / 1e9);
  if (ns >= 1000000) return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1000) return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
  return fmt::format("{} ns", ns);
}

namespace {

// The sum over all kinds of wait; summary_rows uses it for the order, the folding and the share of
// the lifetime.
uint64_t blocked_of(const ThreadStats& s) {
  uint64_t blocked = 0;
  for (uint64_t b : s.blocked) blocked += b;
  return blocked;
}

// Whether an object is taken (a mutex, a read-write lock, a semaphore): its acquisitions count,
// and its waits are its contended acquisitions.
bool is_taken(ObjectKind kind) {
  return kind == ObjectKind::mutex || kind == ObjectKind::rwlock || kind == ObjectKind::semaphore ||
         kind == ObjectKind::spinlock;
}

// A taken object's waits are its contended acquisitions; every other object's are its waits.
// Those in progress at the end of the trace count too.
std::string waits_cell(const ObjectStats& o) {
  // With 3 finished waits and 1 still going on, the cell is "4 (1 unfinished)"; the total includes
  // the unfinished one.
  const uint64_t done = is_taken(o.kind) ? o.contended : o.waits;
  if (o.unfinished == 0) return std::to_string(done);
  return fmt::format("{} ({} unfinished)", done + o.unfinished, o.unfinished);
}

// "-" marks a figure that does not apply to the kind, as distinct from a counted 0. A semaphore is
// both taken and signalled, so it fills both groups; only conditions fill the last three cells.
// The values below must keep the order of ObjectRow's fields.
ObjectRow object_row(const ObjectStats& o) {
  const bool taken = is_taken(o.kind);
  const bool has_waiters = o.kind == ObjectKind::condition;
  const bool signalled =
      has_waiters || o.kind == ObjectKind::semaphore || o.kind == ObjectKind::futex;
  return {&o,
          kind_name(o.kind),
          taken ? std::to_string(o.acquisitions) : "-",
          taken ? percent(o.contended, o.acquisitions) : "-",
          waits_cell(o),
          duration_text(o.total_wait),
          duration_text(o.longest_wait),
          signalled ? std::to_string(o.signals) : "-",
          has_waiters ? std::to_string(o.signals_without_waiter) : "-",
          has_waiters ? std::to_string(o.spurious) : "-",
          has_waiters ? std::to_string(o.injected) : "-"};
}

}  // namespace

// thread.image must be a valid index into trace.images. Counts, rows and the off-CPU line all use
// this test, so they agree on which threads exist.
bool is_shown(const Trace& trace, const Thread& thread) {
  return thread.tid != 0 && !trace.images[thread.image].folded;
}

// Equals the rows plus folded_threads of summary_rows, as both go by is_shown.
std::size_t thread_count(const Trace& trace) {
  return static_cast<std::size_t>(
      std::count_if(trace.threads.begin(), trace.threads.end(),
                    [&](const Thread& t) { return is_shown(trace, t); }));
}

// With `fold` false every object and every shown thread gets a row, and both folded counts stay 0.
SummaryRows summary_rows(const Trace& trace, bool fold) {
  SummaryRows rows;
  std::vector<const ObjectStats*> objects;
  uint64_t all_waiting = 0;
  for (const ObjectStats& o : trace.objects) {
    objects.push_back(&o);
    // The whole must be known before the second loop, which measures each object against it.
    all_waiting += o.total_wait;
  }
  // Longest total wait first, ties by contended acquisitions; a stable sort keeps the trace's
  // order for the rest, so the same trace gives the same table.
  std::stable_sort(objects.begin(), objects.end(), [](const ObjectStats* a, const ObjectStats* b) {
    return a->total_wait != b->total_wait ? a->total_wait > b->total_wait
                                          : a->contended > b->contended;
  });
  for (const ObjectStats* o : objects) {
    // Less than 0.1% of the waiting (none at all, when nothing waited), and never contended.
    const bool minor =
        (o->total_wait == 0 || o->total_wait * 1000 < all_waiting) && o->contended == 0;
    // The first kSummaryObjects rows are kept however small. With 2 s waited in all, an object
    // with 1 ms is minor, but one with 3 ms is not. The loop goes on after a minor object, because
    // a contended one that waited as little may still follow and must be shown.
    if (fold && minor && rows.objects.size() >= kSummaryObjects) {
      ++rows.folded;
      continue;
    }
    rows.objects.push_back(object_row(*o));
  }
  std::vector<std::size_t> threads;
  uint64_t all_blocked = 0;
  for (std::size_t i = 0; i < trace.threads.size(); ++i) {
    // Hidden threads are left out of all_blocked too, so the 0.1% is of the time the shown threads
    // were blocked.
    if (!is_shown(trace, trace.threads[i])) continue;
    threads.push_back(i);
    all_blocked += blocked_of(trace.thread_stats[i]);
  }
  std::stable_sort(threads.begin(), threads.end(), [&](std::size_t a, std::size_t b) {
    return blocked_of(trace.thread_stats[a]) > blocked_of(trace.thread_stats[b]);
  });
  for (const std::size_t i : threads) {
    const ThreadStats& s = trace.thread_stats[i];
    const uint64_t blocked = blocked_of(s);
    // The test for 0 is needed when no thread blocked at all: 0 < 0 is false, and idle threads
    // would otherwise never fold.
    if (fold && rows.threads.size() >= kSummaryThreads &&
        (blocked == 0 || blocked * 1000 < all_blocked)) {
      ++rows.folded_threads;
      continue;
    }
    // by_kind starts empty and is filled just below in WaitKind order, which the headings in
    // summary_text follow. A lifetime of 0 gives "-" for the share.
    ThreadRow row{i, duration_text(s.lifetime), percent(blocked_of(s), s.lifetime), {}};
    for (int k = 0; k < kWaitKinds; ++k) row.by_kind[k] = duration_text(s.blocked[k]);
    rows.threads.push_back(std::move(row));
  }
  return rows;
}

std::string summary_text(const Trace& trace) {
  const std::size_t count = thread_count(trace);
  // The time is program_ns when it was recorded, else the span of the trace. The comparison of end
  // and start guards the unsigned subtraction, which would wrap to a huge time if the end were not
  // later.
  std::string text = fmt::format(
      "sync_trace: {} thread{} in {} process image{}, {} events kept, {} dropped ({}); "
      "the program ran for {}\n",
      count, count == 1 ? "" : "s", trace.images.size(), trace.images.size() == 1 ? "" : "s",
      trace.events, trace.dropped, keeping_text(trace),
      duration_text(trace.program_ns != 0     ? trace.program_ns
                    : trace.end > trace.start ? trace.end - trace.start
                                              : 0));
  for (const std::string& line : not_traced_lines(trace)) text += line + "\n";
  const SummaryRows rows = summary_rows(trace, true);
  // The headings are an ordinary first row, so they take part in the widths; the cells pushed
  // below must come in the same order.
  std::vector<std::vector<std::string>> objects = {{"object", "kind", "acquired", "contended",
                                                    "waits", "total wait", "longest", "signals",
                                                    "no waiter", "spurious", "injected"}};
  for (const ObjectRow& r : rows.objects) {
    // The name is converted before table measures it, so the width is that of the text really
    // printed.
    objects.push_back({ptk_tools::terminal_visible(r.object->name), r.kind, r.acquired, r.contended,
                       r.waits, r.total, r.longest, r.signals, r.no_waiter, r.spurious,
                       r.injected});
  }
  text += "objects:\n" + table(objects);
  if (rows.folded > 0) {
    text += fmt::format("  {} more object{}, each with less than 0.1% of the waiting\n",
                        rows.folded, rows.folded == 1 ? "" : "s");
  }
  std::vector<std::vector<std::string>> threads = {{"thread", "process", "lifetime", "blocked"}};
  // One heading for each wait kind, by the same index as ThreadRow's by_kind, so a new kind gets
  // its column in both places.
  for (int k = 0; k < kWaitKinds; ++k)
    threads[0].push_back(wait_kind_name(static_cast<WaitKind>(k)));
  for (const ThreadRow& r : rows.threads) {
    const Thread& t = trace.threads[r.thread];
    threads.push_back({ptk_tools::terminal_visible(t.name),
                       std::to_string(trace.images[t.image].pid), r.lifetime, r.blocked});
    // threads.back() is the row just pushed, which gets its cells by kind after the four fixed
    // ones.
    for (const std::string& cell : r.by_kind) threads.back().push_back(cell);
  }
  text += "threads:\n" + table(threads);
  // Threads are folded by their blocked time, not by lifetime, hence the different wording from
  // the objects' line.
  if (rows.folded_threads > 0) {
    text += fmt::format("  {} more thread{}, each with less than 0.1% of the time blocked\n",
                        rows.folded_threads, rows.folded_threads == 1 ? "" : "s");
  }
  return text;
}

}  // namespace sync_trace
