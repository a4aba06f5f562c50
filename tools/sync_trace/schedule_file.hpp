// A schedule as a person and `sync_trace --replay` read it: text, versioned, small, one
// decision a line, each naming the thread (by creation order) and its call in words.
//
//   pthread-kit schedule 1
//   strategy random seed 5 spurious on
//   command race_sim test-file=races/x.txt
//   preemptions 2
//   decisions 812
//   0 run 0 start	main: starts
//   7 run 1 lock	Turtle#1: locks race.winner_lock at hare_tortoise.cpp:133 (Turtle)
//
// A decision line is "STEP KIND THREAD OP", a tab, and its words (which a reader skips).
// KIND is run, spurious, timeout or wake; OP the chosen thread's call (schedule_format.hpp).
// Lines starting with '#' are comments.
#ifndef PTHREAD_KIT_SYNC_TRACE_SCHEDULE_FILE_HPP
#define PTHREAD_KIT_SYNC_TRACE_SCHEDULE_FILE_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "schedule_format.hpp"
#include "trace_model.hpp"

namespace sync_trace {

inline constexpr const char* kScheduleFirstLine = "pthread-kit schedule 1";

struct ScheduleStep {
  ChoiceKind kind = ChoiceKind::run;
  uint16_t thread = 0;
  SchedOp op = SchedOp::start;
  std::string words;  // what the file says it did
};

struct Schedule {
  std::string strategy;  // the strategy line's words after "strategy "
  std::string command;
  uint32_t preemptions = 0;
  std::vector<ScheduleStep> steps;
};

std::string op_name(SchedOp op);
std::string kind_name(ChoiceKind kind);

// How many of the decisions set a thread that could go on aside.
uint32_t preemption_count(const std::vector<Decision>& decisions);

// What a decision did, in words: "Turtle#1: locks race.winner_lock at hare_tortoise.cpp:133
// (Turtle)"; `trace` (named) gives the names, `image` the scheduled image's index in it.
std::string decision_words(const Trace* trace, std::size_t image, const Decision& d);
// The same without the thread's name: "locks race.winner_lock at ...".
std::string action_words(const Trace* trace, std::size_t image, const Decision& d);

// The preemptions of a schedule in words: "(1) after Turtle#1 locks ..., Report#4 runs and
// locks ...".
std::vector<std::string> preemption_words(const Trace* trace, std::size_t image,
                                          const std::vector<Decision>& decisions);

std::string schedule_text(const std::string& strategy, const std::string& command,
                          const std::vector<Decision>& decisions, const Trace* trace,
                          std::size_t image);

// A schedule file's text; nullopt with `error` ("line 3: ...") when it is not one.
std::optional<Schedule> parse_schedule(const std::string& text, std::string& error);

// The decisions a scheduler is to force: a replay's (by thread and call), or a search's prefix
// (by position).
std::vector<Forced> forced_by_thread(const Schedule& schedule);
std::vector<Forced> forced_by_position(const std::vector<uint16_t>& positions);
// Writes them where the preload reads them (trace_dir/forced); false with errno.
bool write_forced(const std::string& trace_dir, const std::vector<Forced>& forced,
                  bool by_position);
// Writes triggers (at most kMaxTriggers) where the preload reads them (trace_dir/trigger); false
// with errno.
bool write_triggers(const std::string& trace_dir, const std::vector<Trigger>& triggers);

}  // namespace sync_trace

#endif
