/*
 * Turns a scheduler's decisions into the text of a schedule file, reads that text back, and writes
 * the binary files that steer a later run. Two tables, of calls and of decision kinds, serve both
 * directions, so a token printed by schedule_text is the one parse_schedule looks up. Names of
 * threads, objects and sites come from the trace when it has them, else from plain numbers. A
 * replay goes through parse_schedule, forced_by_thread and write_forced; a search's prefix goes
 * through forced_by_position and write_forced, and the by_position flag must match the builder
 * used.
 */
#include "schedule_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <sstream>
#include <utility>

namespace sync_trace {
namespace {

// `name` must hold no white space, since parse_schedule reads it as one word. `words` is a verb
// that must read well with an object's name after it and also with none.
struct OpText {
  SchedOp op;
  const char* name;   // in the file
  const char* words;  // in the words
};
// The size must equal the number of rows: a row short would leave a null `name`, which
// parse_schedule compares with a string. An op without a row prints as "?", which parse_schedule
// refuses. Changing a `name` makes schedule files already saved with it unreadable.
constexpr std::array<OpText, 16> kOps = {{
    {SchedOp::start, "start", "starts"},
    {SchedOp::lock, "lock", "locks"},
    {SchedOp::trylock, "trylock", "tries to lock"},
    {SchedOp::unlock, "unlock", "unlocks"},
    {SchedOp::cond_wait, "wait", "waits on"},
    {SchedOp::relock, "relock", "wakes and takes its mutex back, from"},
    {SchedOp::cond_sleep, "sleep", "sleeps on"},
    {SchedOp::signal, "signal", "signals"},
    {SchedOp::broadcast, "broadcast", "broadcasts"},
    {SchedOp::barrier, "barrier", "arrives at"},
    {SchedOp::barrier_sleep, "leave", "leaves"},
    {SchedOp::join, "join", "joins a thread"},
    {SchedOp::create, "create", "creates a thread"},
    {SchedOp::yield, "yield", "goes on"},
    {SchedOp::sleep, "nap", "sleeps"},
    {SchedOp::destroy, "destroy", "destroys"},
}};

constexpr std::array<std::pair<ChoiceKind, const char*>, 4> kKinds = {{
    {ChoiceKind::run, "run"},
    {ChoiceKind::spurious, "spurious"},
    {ChoiceKind::timeout, "timeout"},
    {ChoiceKind::wake, "wake"},
}};

// Null for a value outside the table, which can happen because callers cast the raw byte of a
// Decision.
const OpText* op_text(SchedOp op) {
  for (const OpText& t : kOps) {
    if (t.op == op) return &t;
  }
  return nullptr;
}

// A thread's index counts within its image, so both must match. With no trace or no match, index 0
// gives "main" and index 3 gives "thread#3".
std::string thread_name(const Trace* trace, std::size_t image, uint16_t index) {
  if (trace != nullptr) {
    for (const Thread& t : trace->threads) {
      if (t.image == image && t.index == index) return t.name;
    }
  }
  return index == 0 ? "main" : fmt::format("thread#{}", index);
}

// The position in trace->threads, which is what trace->site takes; it is not the index within the
// image that a Decision carries.
std::size_t thread_at(const Trace* trace, std::size_t image, uint16_t index) {
  if (trace != nullptr) {
    for (std::size_t i = 0; i < trace->threads.size(); ++i) {
      if (trace->threads[i].image == image && trace->threads[i].index == index) return i;
    }
  }
  return kNoThread;
}

// "" means that the call has no object, and action_words then leaves the object out; an object
// without a name is shown by its address in hex.
std::string object_name(const Trace* trace, std::size_t image, uint64_t address) {
  if (address == 0) return "";
  const ObjectStats* o = trace != nullptr ? trace->object(image, address) : nullptr;
  return o != nullptr && !o->name.empty() ? o->name : fmt::format("{:#x}", address);
}

std::string site_name(const Trace* trace, std::size_t image, const Decision& d) {
  if (d.site == 0) return "";
  // The site can be looked up only through a thread the trace holds; otherwise the address itself
  // is printed.
  const std::size_t thread = thread_at(trace, image, d.thread);
  std::string name = thread != kNoThread ? trace->site(thread, d.site) : "";
  return name.empty() ? fmt::format("{:#x}", d.site) : name;
}

}  // namespace

std::string op_name(SchedOp op) {
  const OpText* t = op_text(op);
  return t != nullptr ? t->name : "?";
}

std::string kind_name(ChoiceKind kind) {
  for (const auto& [k, name] : kKinds) {
    if (k == kind) return name;
  }
  return "?";
}

uint32_t preemption_count(const std::vector<Decision>& decisions) {
  uint32_t count = 0;
  for (const Decision& d : decisions) count += d.preemption != 0;
  return count;
}

// The kind is looked at before the op, as only a `run` decision is described by its call. A run at
// `lock` on object m from a.cpp:5 gives "locks m at a.cpp:5"; with object 0 and site 0 it is just
// "locks".
std::string action_words(const Trace* trace, std::size_t image, const Decision& d) {
  const std::string what = object_name(trace, image, d.object);
  const std::string where = site_name(trace, image, d);
  const std::string at = where.empty() ? "" : " at " + where;
  switch (static_cast<ChoiceKind>(d.kind)) {
    case ChoiceKind::spurious:
      return fmt::format("wakes without a signal from {}{}", what, at);
    case ChoiceKind::timeout:
      return fmt::format("times out{}", at);
    case ChoiceKind::wake:
      return "is the waiter the signal wakes";
    default:
      break;
  }
  const OpText* t = op_text(static_cast<SchedOp>(d.op));
  const std::string verb = t != nullptr ? t->words : "?";
  return what.empty() ? verb + at : fmt::format("{} {}{}", verb, what, at);
}

std::string decision_words(const Trace* trace, std::size_t image, const Decision& d) {
  return thread_name(trace, image, d.thread) + ": " + action_words(trace, image, d);
}

std::vector<std::string> preemption_words(const Trace* trace, std::size_t image,
                                          const std::vector<Decision>& decisions) {
  std::vector<std::string> words;
  // Numbers follow the sentences made, not the decisions: if only decisions 4 and 9 preempt, they
  // become (1) and (2).
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const Decision& d = decisions[i];
    if (d.preemption == 0) continue;
    const std::size_t n = words.size() + 1;
    // A spurious wake-up is told by itself, without what the thread set aside had done.
    if (d.kind == static_cast<uint8_t>(ChoiceKind::spurious)) {
      words.push_back(fmt::format("({}) {}", n, decision_words(trace, image, d)));
      continue;
    }
    // What the thread set aside did last, before the preemption.
    const std::string who = thread_name(trace, image, d.thread);
    std::string before;
    // Walks back from decision i-1 to 0, and not at all when i is 0. The nearest match is the
    // thread's latest action, so the search stops there. `wake` decisions are passed over because
    // their thread is the waiter picked, which did nothing itself at that point.
    for (std::size_t j = i; j-- > 0;) {
      if (decisions[j].thread == d.current && decisions[j].kind != uint8_t(ChoiceKind::wake)) {
        before =
            thread_name(trace, image, d.current) + " " + action_words(trace, image, decisions[j]);
        break;
      }
    }
    // `before` is empty when the thread set aside has no earlier decision of its own, so there is
    // nothing to put after "after".
    words.push_back(before.empty() ? fmt::format("({}) {} runs first and {}", n, who,
                                                 action_words(trace, image, d))
                                   : fmt::format("({}) after {}, {} runs and {}", n, before, who,
                                                 action_words(trace, image, d)));
  }
  return words;
}

// The strategy and the command must each stay on one line and hold no tab: parse_schedule would
// take a second line for a decision and cuts each line at its first tab.
std::string schedule_text(const std::string& strategy, const std::string& command,
                          const std::vector<Decision>& decisions, const Trace* trace,
                          std::size_t image) {
  std::string text =
      fmt::format("{}\nstrategy {}\ncommand {}\npreemptions {}\ndecisions {}\n", kScheduleFirstLine,
                  strategy, command, preemption_count(decisions), decisions.size());
  // The "# " makes these lines comments to parse_schedule, so they can be reworded freely.
  for (const std::string& line : preemption_words(trace, image, decisions)) {
    text += "# " + line + "\n";
  }
  for (const Decision& d : decisions) {
    text +=
        fmt::format("{} {} {} {}\t{}\n", d.step, kind_name(static_cast<ChoiceKind>(d.kind)),
                    d.thread, op_name(static_cast<SchedOp>(d.op)), decision_words(trace, image, d));
  }
  return text;
}

std::optional<Schedule> parse_schedule(const std::string& text, std::string& error) {
  std::istringstream in(text);
  std::string line;
  std::size_t number = 0;
  // Captures `number` by reference, so the message names the line being read at the time of the
  // failure.
  const auto fail = [&](const std::string& why) {
    error = fmt::format("line {}: {}", number, why);
    return std::nullopt;
  };
  ++number;
  if (!std::getline(in, line) || line != kScheduleFirstLine) {
    return fail(fmt::format("not a schedule (it must begin \"{}\")", kScheduleFirstLine));
  }
  Schedule schedule;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // Only the part before the tab is parsed; without a tab, find gives npos and the whole line is
    // taken.
    const std::string head = line.substr(0, line.find('\t'));
    std::istringstream words(head);
    std::string first;
    words >> first;
    if (first == "strategy" || first == "command") {
      // Drops the keyword and one separator: "strategy random seed 5" leaves "random seed 5", and
      // "strategy" alone leaves "".
      std::string rest = head.size() > first.size() ? head.substr(first.size() + 1) : "";
      (first == "strategy" ? schedule.strategy : schedule.command) = rest;
      continue;
    }
    if (first == "preemptions") {
      words >> schedule.preemptions;
      continue;
    }
    // The steps are counted from the decision lines themselves, so this number need not be right
    // in a file edited by hand. STEP is not kept either: the order of the lines is the order of
    // the steps.
    if (first == "decisions") continue;
    std::string kind, op;
    unsigned long thread = 0;
    // The thread is read wide and checked before it is narrowed to 16 bits; otherwise 65537 would
    // pass as thread 1.
    if (!(words >> kind >> thread >> op) || thread >= kMaxThreads) {
      return fail("a decision is \"STEP KIND THREAD OP\"");
    }
    ScheduleStep step;
    step.thread = static_cast<uint16_t>(thread);
    const std::size_t tab = line.find('\t');
    if (tab != std::string::npos) step.words = line.substr(tab + 1);
    bool known_kind = false, known_op = false;
    for (const auto& [k, name] : kKinds) {
      if (kind == name) {
        step.kind = k;
        known_kind = true;
      }
    }
    for (const OpText& t : kOps) {
      if (op == t.name) {
        step.op = t.op;
        known_op = true;
      }
    }
    if (!known_kind) return fail("unknown decision kind \"" + kind + "\"");
    if (!known_op) return fail("unknown call \"" + op + "\"");
    // Tested before the push, so exactly kMaxForced decisions are accepted.
    if (schedule.steps.size() >= kMaxForced) return fail("too many decisions");
    schedule.steps.push_back(step);
  }
  return schedule;
}

// `position` stays 0 and is not meant to be followed, so these go to write_forced with by_position
// false.
std::vector<Forced> forced_by_thread(const Schedule& schedule) {
  std::vector<Forced> forced;
  forced.reserve(schedule.steps.size());
  for (const ScheduleStep& s : schedule.steps) {
    forced.push_back(
        Forced{s.thread, 0, static_cast<uint8_t>(s.kind), static_cast<uint8_t>(s.op), 0});
  }
  return forced;
}

// The reverse case: only the position counts, and the thread, kind and op are left at 0, so
// by_position must be true.
std::vector<Forced> forced_by_position(const std::vector<uint16_t>& positions) {
  std::vector<Forced> forced;
  forced.reserve(positions.size());
  for (const uint16_t p : positions) forced.push_back(Forced{0, p, 0, 0, 0});
  return forced;
}

namespace {

// A new file of the trace directory holding `bytes`; false with errno.
bool write_new_file(const std::string& path, const std::string& bytes) {
  // O_EXCL makes an existing file an error (EEXIST), so a second write to the same directory fails
  // rather than replacing the first.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    // A short write is no failure: `at` moves on and the loop writes the rest.
    if (n <= 0) {
      // close can change errno, and the caller is promised the write's own error.
      const int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    at += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts.
  return close(fd) == 0;
}

}  // namespace

bool write_forced(const std::string& trace_dir, const std::vector<Forced>& forced,
                  bool by_position) {
  // The count lets the reader know how many entries follow; an empty list gives a header alone,
  // with count 0.
  const ForcedHeader header{kScheduleMagic, kScheduleVersion, static_cast<uint32_t>(forced.size()),
                            by_position ? 1u : 0u};
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof header);
  bytes.append(reinterpret_cast<const char*>(forced.data()), forced.size() * sizeof(Forced));
  return write_new_file(trace_dir + "/forced", bytes);
}

// Unlike `forced`, this file has no header: the number of triggers follows from its size (two give
// 80 bytes), and each Trigger must already carry the magic and version that triggers_in checks.
bool write_triggers(const std::string& trace_dir, const std::vector<Trigger>& triggers) {
  if (triggers.size() > kMaxTriggers) {
    errno = EINVAL;
    return false;
  }
  return write_new_file(trace_dir + "/trigger",
                        std::string(reinterpret_cast<const char*>(triggers.data()),
                                    triggers.size() * sizeof(Trigger)));
}

}  // namespace sync_trace
