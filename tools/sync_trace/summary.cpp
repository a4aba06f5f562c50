#include "summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "tools/common/text.hpp"

namespace sync_trace {
namespace {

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
  }
  return "?";
}

std::string percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

// Rows of cells, aligned: the first column left, the others right.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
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

std::string duration_text(uint64_t ns) {
  if (ns >= 1000000000) return fmt::format("{:.3f} s", static_cast<double>(ns) / 1e9);
  if (ns >= 1000000) return fmt::format("{:.3f} ms", static_cast<double>(ns) / 1e6);
  if (ns >= 1000) return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3);
  return fmt::format("{} ns", ns);
}

std::string summary_text(const Trace& trace) {
  std::string text = fmt::format(
      "sync_trace: {} thread{} in {} process image{}, {} events kept, {} dropped (cap {}); "
      "the program ran for {}\n",
      trace.threads.size(), trace.threads.size() == 1 ? "" : "s", trace.images.size(),
      trace.images.size() == 1 ? "" : "s", trace.events, trace.dropped, trace.cap,
      duration_text(trace.program_ns != 0     ? trace.program_ns
                    : trace.end > trace.start ? trace.end - trace.start
                                              : 0));
  std::vector<std::vector<std::string>> objects = {{"object", "kind", "acquired", "contended",
                                                    "waits", "total wait", "longest", "signals",
                                                    "no waiter", "spurious", "injected"}};
  for (const ObjectStats& o : trace.objects) {
    const bool has_waiters = o.kind == ObjectKind::condition;
    objects.push_back(
        {ptk_tools::terminal_visible(o.name), kind_name(o.kind),
         o.kind == ObjectKind::mutex ? std::to_string(o.acquisitions) : "-",
         o.kind == ObjectKind::mutex ? percent(o.contended, o.acquisitions) : "-",
         o.kind == ObjectKind::mutex ? std::to_string(o.contended) : std::to_string(o.waits),
         duration_text(o.total_wait), duration_text(o.longest_wait),
         has_waiters ? std::to_string(o.signals) : "-",
         has_waiters ? std::to_string(o.signals_without_waiter) : "-",
         has_waiters ? std::to_string(o.spurious) : "-",
         has_waiters ? std::to_string(o.injected) : "-"});
  }
  text += "objects:\n" + table(objects);
  std::vector<std::vector<std::string>> threads = {
      {"thread", "process", "lifetime", "blocked", "mutex", "condition", "barrier", "join"}};
  for (std::size_t i = 0; i < trace.threads.size(); ++i) {
    const Thread& t = trace.threads[i];
    if (t.tid == 0) continue;
    const ThreadStats& s = trace.thread_stats[i];
    uint64_t blocked = 0;
    for (uint64_t b : s.blocked) blocked += b;
    threads.push_back(
        {ptk_tools::terminal_visible(t.name), std::to_string(trace.images[t.image].pid),
         duration_text(s.lifetime), percent(blocked, s.lifetime), duration_text(s.blocked[0]),
         duration_text(s.blocked[1]), duration_text(s.blocked[2]), duration_text(s.blocked[3])});
  }
  text += "threads:\n" + table(threads);
  return text;
}

}  // namespace sync_trace
