// The outcome of sync_trace --explore or --replay as one typed, versioned record, which
// sync_trace writes with --result FILE and its callers (pthread_grade, race_check) read instead
// of its standard error, which the program under test shares:
//
//   {"version": 1, "outcome": "passed" | "failed" | "error", "exit_status": N,
//    "schedules": N, "decisions": N, "escaped": false,
//    "threads": [{"thread": 0, "calls": {"lock": N, "unlock": N, ...}}, ...],
//    "failed_schedule": N, "failed_seed": N, "reason": "..."}
//
// `decisions` and `threads` are the first schedule's: the decisions the scheduler made in it
// (0: no thread of the program ran under the scheduler, which then controlled nothing), and
// each thread it scheduled, by its index (0 is main), with the calls it was scheduled at, named
// as SchedOp's are (schedule_format.hpp). `failed_schedule` (0-based), `failed_seed` and
// `reason` are there when a schedule failed; `reason` is also why a run could not be made.
#ifndef PTHREAD_KIT_SYNC_TRACE_SCHEDULE_RESULT_HPP
#define PTHREAD_KIT_SYNC_TRACE_SCHEDULE_RESULT_HPP

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sync_trace {

inline constexpr int kResultVersion = 1;

struct ThreadCalls {
  uint32_t thread = 0;
  std::map<std::string, uint64_t> calls;  // "lock" -> times it was scheduled at one
  bool operator==(const ThreadCalls&) const = default;
};

struct ScheduleResult {
  std::string outcome = "error";
  int exit_status = 0;
  uint32_t schedules = 0;
  uint64_t decisions = 0;
  bool escaped = false;
  std::vector<ThreadCalls> threads;
  std::optional<uint32_t> failed_schedule;
  uint64_t failed_seed = 0;
  std::string reason;
  bool operator==(const ScheduleResult&) const = default;
};

std::string encode_result(const ScheduleResult& result);
std::optional<ScheduleResult> decode_result(std::string_view text, std::string& error);

// The name --result gives a SchedOp's number (schedule_format.hpp), "" for none.
std::string_view call_name(uint8_t op);

}  // namespace sync_trace

#endif
