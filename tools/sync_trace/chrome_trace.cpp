/*
 * Turns a recorded trace into one JSON document in the Chrome trace event format, with waits and
 * releases as slices, wake-ups as flow arrows and thread events as instants. write_chrome_trace
 * first works out how long each release's slice may last, then gathers small index records for
 * everything to draw and sorts them by time. It writes the header, then the process and thread
 * names, then the sorted items one at a time through a reused buffer. The name events and the item
 * loop share one flag that places the commas, so nothing else may write between them. The title
 * functions outside the unnamed namespace word the slices and can be called on their own.
 */
#include "chrome_trace.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>
#include <unordered_map>

#include "pthread_kit_build_info.hpp"
#include "tools/common/text.hpp"

namespace sync_trace {
namespace {

constexpr uint64_t kReleaseSlice = 1000;  // ns a release's slice lasts at most

// The result carries its own quotes, so format strings place it bare. The text is made valid UTF-8
// first because dump() throws on invalid bytes by default.
std::string json_text(const std::string& text) {
  return nlohmann::json(ptk_tools::printable_utf8(text)).dump();
}

// The lookup goes through the thread's image, as an address means something only within one
// program image. An address with no known object is shown in hex: 4096 gives "0x1000".
std::string object_name(const Trace& trace, std::size_t thread, uint64_t address) {
  const ObjectStats* object = trace.object(trace.threads[thread].image, address);
  return object != nullptr ? object->name : fmt::format("{:#x}", address);
}

// Nanoseconds as the microseconds the format counts in, to the nanosecond.
void put_microseconds(fmt::memory_buffer& line, uint64_t ns) {
  // Integer division and a zero-padded remainder keep every digit, which a double could lose on
  // large times: 1234567 becomes 1234.567 and 5 becomes 0.005.
  fmt::format_to(fmt::appender(line), FMT_COMPILE("{}.{:03}"), ns / 1000, ns % 1000);
}

// wait_title words rwlock waits itself, so it never asks for that case. The switch has no default;
// "?" is left for a value outside the listed kinds.
const char* verb(WaitKind kind) {
  switch (kind) {
    case WaitKind::mutex:
      return "lock";
    case WaitKind::condition:
      return "wait";
    case WaitKind::barrier:
      return "barrier";
    case WaitKind::join:
      return "join";
    case WaitKind::rwlock:
      return "rwlock";
    case WaitKind::semaphore:
      return "sem_wait";
    case WaitKind::futex:
      return "futex wait";
    case WaitKind::spin:
      return "spin";
    case WaitKind::once:
      return "once";
  }
  return "?";
}

// What the sorted stream holds: indexes into the trace.
enum class ItemKind : uint8_t { wait, release, flow_start, flow_end, instant, report };
// What `index` points into follows from the kind: a flow_start holds a release's index, a flow_end
// a wait's, and a report does not use it. The declared order of the kinds is also the sort order
// at equal times, so reordering ItemKind changes the output.
struct Item {
  uint64_t ts;
  ItemKind kind;
  uint32_t index;     // into waits, releases or instants
  uint32_t flow = 0;  // a flow's id
};

// The name of the thread a create made: the threads of an image are consecutive, in index
// order, so it is found by its index, not by a search (a program may make 100,000).
std::string created_name(const Trace& trace, const Instant& create) {
  const Thread& creator = trace.threads[create.thread];
  // Stepping back by the creator's own index gives the place of its image's first thread. A
  // creator at place 12 with index 2 gives 10, so a created index of 5 is looked up at place 15.
  const std::size_t first = create.thread - creator.index;
  // Comparing against the room left, instead of adding first, cannot overflow on a large aux.
  if (create.aux < trace.threads.size() - first) {
    const Thread& created = trace.threads[first + create.aux];
    // The place may already belong to the next image when the created thread was not recorded, so
    // both image and index must match before its name is used. Otherwise the name is built from
    // the number, as in "thread#5".
    if (created.image == creator.image && created.index == create.aux) return created.name;
  }
  return fmt::format("thread#{}", create.aux);
}

int pid_of(const Trace& trace, std::size_t thread) {
  return trace.images[trace.threads[thread].image].pid;
}

// Keeps what follows the last slash: "/usr/bin/env" gives "env", and a name without a slash is
// returned whole.
std::string image_program_name(const Image& image) {
  const std::size_t slash = image.program.rfind('/');
  return slash == std::string::npos ? image.program : image.program.substr(slash + 1);
}

// Per thread, whether a later image of the same process has a thread with its id (an exec's
// main thread goes on in the same lane): that one's name is the one shown. One pass, from the
// last thread back, so that a program of many threads costs no search per thread.
std::vector<bool> superseded_threads(const Trace& trace) {
  std::vector<bool> superseded(trace.threads.size(), false);
  std::unordered_map<uint64_t, std::size_t> newest_image;  // pid << 32 | tid -> its last image
  for (std::size_t t = trace.threads.size(); t-- > 0;) {
    const Thread& thread = trace.threads[t];
    const uint64_t pid = static_cast<uint32_t>(trace.images[thread.image].pid);
    // The casts keep the tid in the low 32 bits, so it cannot spill into the pid's half of the
    // key.
    const uint64_t key = pid << 32 | static_cast<uint32_t>(thread.tid);
    // emplace leaves an existing entry alone, so going backwards the map holds the image of the
    // last thread with this key. A thread is superseded only if that image differs from its own;
    // two threads of one image that share a tid are not told apart here, and neither hides the
    // other.
    const auto [seen, fresh] = newest_image.emplace(key, thread.image);
    superseded[t] = !fresh && seen->second != thread.image;
  }
  return superseded;
}

// Any type not listed is named "exec", so a new kind of instant needs its own case here.
const char* instant_name(EventType type) {
  switch (type) {
    case EventType::thread_start:
      return "thread start";
    case EventType::thread_exit:
      return "thread exit";
    case EventType::thread_create:
      return "create";
    case EventType::fork_child:
      return "fork";
    case EventType::fatal_signal:
      return "fatal signal";
    default:
      return "exec";
  }
}

}  // namespace

std::string wait_title(const Trace& trace, const Wait& wait) {
  const std::string object = object_name(trace, wait.thread, wait.object);
  // The write flag tells the two rwlock waits apart, which the kind alone cannot.
  if (wait.kind == WaitKind::rwlock) return (wait.write ? "wrlock " : "rdlock ") + object;
  return std::string(verb(wait.kind)) + " " + object;
}

// The release's type picks the wording. An exit names the thread instead of the object, and an
// unlisted type gives the bare object name. write_chrome_trace draws no slice for a barrier_wait
// release, so it does not ask for that title.
std::string release_title(const Trace& trace, const Release& release) {
  const std::string object = object_name(trace, release.thread, release.object);
  switch (release.type) {
    case EventType::mutex_unlock:
    case EventType::rwlock_unlock:
      return "unlock " + object;
    case EventType::sem_post:
      return "post " + object;
    case EventType::futex_wake:
      return "wake " + object;
    case EventType::spin_unlock:
      return "unlock " + object;
    case EventType::once:
      return "initialised " + object;
    case EventType::cond_signal:
      return "signal " + object;
    case EventType::cond_broadcast:
      return "broadcast " + object;
    case EventType::barrier_wait:
      return "last arrival at " + object;
    case EventType::thread_exit:
      return "exit " + trace.threads[release.thread].name;
    default:
      return object;
  }
}

// An empty site drops the " at " part too, leaving just the thread's name.
std::string released_by_text(const Trace& trace, const Release& release) {
  const std::string site = trace.site(release.thread, release.site);
  return trace.threads[release.thread].name + (site.empty() ? "" : " at " + site);
}

// Returns whether the stream is free of errors once everything is written. Thread, release and
// image indexes in the trace are used unchecked and must be in range.
bool write_chrome_trace(const Trace& trace, const std::vector<std::string>& command,
                        ptk_tools::ReportStream& out) {
  // Each thread's slice starts, so that a release's short slice ends before the next one.
  std::vector<std::vector<uint64_t>> starts(trace.threads.size());
  for (const Wait& wait : trace.waits) starts[wait.thread].push_back(wait.begin);
  for (const Release& release : trace.releases) starts[release.thread].push_back(release.time);
  // Waits and releases were appended as two separate runs, and the binary search below needs one
  // sorted list.
  for (auto& list : starts) std::sort(list.begin(), list.end());
  std::vector<uint64_t> release_length(trace.releases.size(), kReleaseSlice);
  for (std::size_t i = 0; i < trace.releases.size(); ++i) {
    const Release& release = trace.releases[i];
    const auto& list = starts[release.thread];
    // upper_bound skips the release's own start and any other at the same time, so the difference
    // is never 0. A release at 5000 with the next start at 5300 lasts 300 ns; with the next at
    // 9000 it lasts the full 1000.
    const auto next = std::upper_bound(list.begin(), list.end(), release.time);
    if (next != list.end()) release_length[i] = std::min(kReleaseSlice, *next - release.time);
    release_length[i] = std::max<uint64_t>(release_length[i], 1);
  }

  std::vector<Item> items;
  // A wait adds up to three items: its slice and the two ends of its arrow.
  items.reserve(trace.waits.size() * 3 + trace.releases.size() + trace.instants.size());
  uint32_t flow = 0;
  // A barrier's release is its last arrival's own wait: its flows start inside that slice.
  for (std::size_t w = 0; w < trace.waits.size(); ++w) {
    const Wait& wait = trace.waits[w];
    items.push_back({wait.begin, ItemKind::wait, static_cast<uint32_t>(w)});
    // Without a known releaser there is nowhere to draw an arrow from. The length test also keeps
    // the unsigned subtraction below from wrapping.
    if (!wait.released_by || wait.end <= wait.begin) continue;
    const Release& release = trace.releases[*wait.released_by];
    // Ids start at 1, and both ends of an arrow carry the same id, which is how the viewer pairs
    // them.
    ++flow;
    // The arrow runs forward: it starts inside the release's slice, no later than the wait
    // ends, and ends inside the wait's slice, no earlier than it starts.
    const uint64_t length =
        release.type == EventType::barrier_wait ? 1 : release_length[*wait.released_by];
    // A quarter of the wait, held between 1 and 1000 ns, so that even a very short wait has its
    // arrow end before the slice does.
    const uint64_t back =
        std::max<uint64_t>(1, std::min<uint64_t>(1000, (wait.end - wait.begin) / 4));
    const uint64_t inside_end = wait.end - back;  // within the wait's slice, short of its end
    // For a wait from 10000 to 12000, back is 500 and inside_end 11500. A release at 10900 with a
    // 1000 ns slice starts the arrow at its middle, 11400, and it ends at 11500. A release at
    // 11800 is already past inside_end, so the arrow starts and ends at 11800.
    const uint64_t start = std::min(release.time + length / 2, std::max(release.time, inside_end));
    const uint64_t end = std::max(start, inside_end);
    items.push_back({start, ItemKind::flow_start, static_cast<uint32_t>(*wait.released_by), flow});
    items.push_back({end, ItemKind::flow_end, static_cast<uint32_t>(w), flow});
  }
  for (std::size_t r = 0; r < trace.releases.size(); ++r) {
    // The last arrival's own wait already stands for a barrier's release, so a second slice would
    // overlap it.
    if (trace.releases[r].type != EventType::barrier_wait) {
      items.push_back({trace.releases[r].time, ItemKind::release, static_cast<uint32_t>(r)});
    }
  }
  for (std::size_t i = 0; i < trace.instants.size(); ++i) {
    items.push_back({trace.instants[i].time, ItemKind::instant, static_cast<uint32_t>(i)});
  }
  // The report is drawn on the first thread, so it needs at least one.
  if (!trace.report.empty() && !trace.threads.empty()) {
    items.push_back({std::max(trace.report_time, trace.start), ItemKind::report, 0});
  }
  // Sorted by time; at one time, slices open before the flows bound in them.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    // When an arrow starts and ends at the same time, its start still comes first. The stable sort
    // keeps items equal in both time and kind in the order they were added.
    return a.ts != b.ts ? a.ts < b.ts : a.kind < b.kind;
  });

  nlohmann::json words = nlohmann::json::array();
  for (const std::string& word : command) words.push_back(ptk_tools::printable_utf8(word));
  // The placeholders are numbered: {2} is used twice, and {6} comes before {5}. A new argument
  // must go at the end, or the numbers must change with it. A trace without a cap reports 0.
  out.write(fmt::format(
      "{{\"displayTimeUnit\":\"ns\",\"otherData\":{{\"tool\":\"sync_trace\",\"version\":{0},"
      "\"command\":{1},\"events\":{2},\"events_kept\":{2},\"events_dropped\":{3},"
      "\"event_cap\":{4},\"ring_per_thread\":{6},\"program_ns\":{5}}},\"traceEvents\":[\n",
      json_text(ptk_tools::kVersion), words.dump(), trace.events, trace.dropped,
      trace.cap == kNoCap ? 0 : trace.cap, trace.program_ns, trace.ring));
  bool first = true;
  // The comma goes before each event except the first, since JSON allows none after the last. The
  // item loop below goes on with the same flag.
  const auto emit = [&](const std::string& event) {
    out.write(first ? event : ",\n" + event);
    first = false;
  };
  // One name per process: an exec renames it, so it shows each program it ran.
  std::vector<std::pair<int, std::string>> processes;
  // The list keeps processes in order of first appearance, which becomes their sort index. A
  // process named "sh" whose next image runs /usr/bin/ls is shown as "sh → ls".
  for (const Image& image : trace.images) {
    const auto same = std::find_if(processes.begin(), processes.end(),
                                   [&](const auto& p) { return p.first == image.pid; });
    if (same == processes.end()) {
      processes.emplace_back(image.pid, image.name);
    } else {
      same->second += " \u2192 " + image_program_name(image);
    }
  }
  for (std::size_t i = 0; i < processes.size(); ++i) {
    emit(fmt::format(
        "{{\"ph\":\"M\",\"name\":\"process_name\",\"pid\":{},\"args\":{{\"name\":{}}}}}",
        processes[i].first, json_text(processes[i].second)));
    emit(
        fmt::format("{{\"ph\":\"M\",\"name\":\"process_sort_index\",\"pid\":{},\"args\":{{"
                    "\"sort_index\":{}}}}}",
                    processes[i].first, i));
  }
  const std::vector<bool> superseded = superseded_threads(trace);
  for (std::size_t t = 0; t < trace.threads.size(); ++t) {
    const Thread& thread = trace.threads[t];
    // A thread with tid 0 has no lane to name; the item loop leaves out its waits as well.
    if (thread.tid == 0 || superseded[t]) continue;
    const int pid = trace.images[thread.image].pid;
    emit(
        fmt::format("{{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":{},\"tid\":{},\"args\":{{"
                    "\"name\":{}}}}}",
                    pid, thread.tid, json_text(thread.name)));
    emit(
        fmt::format("{{\"ph\":\"M\",\"name\":\"thread_sort_index\",\"pid\":{},\"tid\":{},"
                    "\"args\":{{\"sort_index\":{}}}}}",
                    pid, thread.tid, thread.index));
  }
  // The same names recur in every event: each is made valid UTF-8 and quoted once.
  std::unordered_map<std::string, std::string> quoted_cache;
  // The returned reference stays valid while later calls add entries, because an unordered_map
  // does not move its elements when it rehashes. Several results can therefore be used in one
  // format call.
  const auto q = [&](const std::string& text) -> const std::string& {
    auto it = quoted_cache.find(text);
    if (it == quoted_cache.end()) it = quoted_cache.emplace(text, json_text(text)).first;
    return it->second;
  };
  fmt::memory_buffer line;
  const auto put = [&](std::string_view text) {
    line.append(text.data(), text.data() + text.size());
  };
  // Times are written relative to the trace's start: with a start of 5000, 6500 becomes 1.500. An
  // earlier time becomes 0, where the unsigned subtraction would wrap. The event's object is left
  // open for the caller to extend and close.
  const auto common = [&](std::size_t thread, uint64_t ts) {
    const uint64_t ns = ts > trace.start ? ts - trace.start : 0;
    put("\"ts\":");
    put_microseconds(line, ns);
    fmt::format_to(fmt::appender(line), FMT_COMPILE(",\"pid\":{},\"tid\":{}"),
                   pid_of(trace, thread), trace.threads[thread].tid);
  };
  for (const Item& item : items) {
    line.clear();
    put(first ? "" : ",\n");
    switch (item.kind) {
      case ItemKind::wait: {
        const Wait& wait = trace.waits[item.index];
        // Leaving here drops the comma already in the buffer and does not touch `first`, so a
        // skipped wait leaves no stray separator.
        if (trace.threads[wait.thread].tid == 0) continue;
        fmt::format_to(fmt::appender(line),
                       FMT_COMPILE("{{\"ph\":\"X\",\"cat\":\"{}\",\"name\":{},"),
                       wait_kind_name(wait.kind), q(wait_title(trace, wait)));
        common(wait.thread, wait.begin);
        put(",\"dur\":");
        // A wait that begins and ends at the same nanosecond still gets a slice of 0.001, which
        // keeps it from having no width.
        put_microseconds(line, std::max<uint64_t>(wait.end - wait.begin, 1));
        // `args` stays open after the site, so each optional field below adds its own leading
        // comma, and the last put closes both objects.
        fmt::format_to(fmt::appender(line),
                       FMT_COMPILE(",\"args\":{{\"object\":{},\"how\":{},\"site\":{}"),
                       q(object_name(trace, wait.thread, wait.object)), q(wait_end_name(wait.how)),
                       q(trace.site(wait.thread, wait.site[0])));
        if (wait.kind == WaitKind::condition) {
          put(",\"mutex\":");
          put(q(object_name(trace, wait.thread, wait.mutex)));
        }
        // An arrival of 0 is left out instead of being shown as a position.
        if (wait.kind == WaitKind::barrier && wait.arrival != 0) {
          fmt::format_to(fmt::appender(line), FMT_COMPILE(",\"arrival\":{}"), wait.arrival);
        }
        if (wait.serial) put(",\"serial\":true");
        if (wait.timed) put(",\"timed\":true");
        if (wait.how == WaitEnd::injected) put(",\"injected\":true");
        if (wait.released_by) {
          put(",\"released_by\":");
          put(q(released_by_text(trace, trace.releases[*wait.released_by])));
        }
        put("}}");
        break;
      }
      case ItemKind::release: {
        const Release& release = trace.releases[item.index];
        fmt::format_to(fmt::appender(line),
                       FMT_COMPILE("{{\"ph\":\"X\",\"cat\":\"release\",\"name\":{},"),
                       q(release_title(trace, release)));
        common(release.thread, release.time);
        put(",\"dur\":");
        // The arrow's start was computed from this same length, so the two must stay in step for
        // the arrow to begin inside the slice.
        put_microseconds(line, release_length[item.index]);
        put(",\"args\":{");
        const std::string site = trace.site(release.thread, release.site);
        if (!site.empty()) {
          put("\"site\":");
          put(q(site));
        }
        if (release.type == EventType::cond_signal || release.type == EventType::cond_broadcast) {
          // The site may have been left out, in which case `waiters` is the first field and must
          // not follow a comma.
          fmt::format_to(fmt::appender(line), FMT_COMPILE("{}\"waiters\":{}"),
                         site.empty() ? "" : ",", release.waiters);
        }
        put("}}");
        break;
      }
      case ItemKind::flow_start: {
        fmt::format_to(fmt::appender(line),
                       FMT_COMPILE("{{\"ph\":\"s\",\"cat\":\"wake\",\"name\":\"wake\",\"id\":{},"),
                       item.flow);
        common(trace.releases[item.index].thread, item.ts);
        put("}");
        break;
      }
      case ItemKind::flow_end: {
        // "bp":"e" binds the arrow's end to the slice that encloses it; by default it would bind
        // to the next slice to begin on that thread.
        fmt::format_to(
            fmt::appender(line),
            FMT_COMPILE(
                "{{\"ph\":\"f\",\"bp\":\"e\",\"cat\":\"wake\",\"name\":\"wake\",\"id\":{},"),
            item.flow);
        common(trace.waits[item.index].thread, item.ts);
        put("}");
        break;
      }
      case ItemKind::instant: {
        const Instant& instant = trace.instants[item.index];
        fmt::format_to(
            fmt::appender(line),
            FMT_COMPILE("{{\"ph\":\"i\",\"s\":\"t\",\"cat\":\"thread\",\"name\":\"{}\","),
            instant_name(instant.type));
        common(instant.thread, instant.time);
        // The meaning of `aux` depends on the type: the created thread's index here, the parent
        // for a fork, the signal's number for a fatal signal. Thread starts and exits get no
        // `args`.
        if (instant.type == EventType::thread_create) {
          put(",\"args\":{\"thread\":");
          put(q(created_name(trace, instant)));
          put("}");
        } else if (instant.type == EventType::exec) {
          put(",\"args\":{\"program\":");
          put(q(trace.images[trace.threads[instant.thread].image].program));
          put("}");
        } else if (instant.type == EventType::fork_child) {
          fmt::format_to(fmt::appender(line), FMT_COMPILE(",\"args\":{{\"parent\":{}}}"),
                         instant.aux);
        } else if (instant.type == EventType::fatal_signal) {
          put(",\"args\":{\"signal\":");
          put(q(ptk_tools::signal_text(static_cast<int>(instant.aux))));
          put(",\"site\":");
          put(q(trace.site(instant.thread, instant.site)));
          put("}");
        }
        put("}");
        break;
      }
      case ItemKind::report: {
        // A global instant on the first thread: the hang report, or the history's findings.
        fmt::format_to(
            fmt::appender(line),
            FMT_COMPILE("{{\"ph\":\"i\",\"s\":\"g\",\"cat\":\"report\",\"name\":\"{}\","),
            trace.hang ? "hang" : "findings");
        // Uses the item's time, which was raised to the trace's start when needed, not the raw
        // report time.
        common(0, item.ts);
        nlohmann::json lines = nlohmann::json::array();
        for (const std::string& text : trace.report)
          lines.push_back(ptk_tools::printable_utf8(text));
        put(",\"args\":{\"lines\":");
        put(lines.dump());
        put("}}");
        break;
      }
    }
    out.write(std::string_view(line.data(), line.size()));
    first = false;
  }
  // With no events at all this still closes an empty array, so the document remains valid JSON.
  out.write("\n]}\n");
  // Write errors are looked at only here; after a failed write the loop keeps going to the end.
  return out.error().empty();
}

}  // namespace sync_trace
