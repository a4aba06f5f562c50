#include "schedule_result.hpp"

#include <nlohmann/json.hpp>

#include "schedule_format.hpp"

namespace sync_trace {

using nlohmann::json;

std::string_view call_name(uint8_t op) {
  switch (static_cast<SchedOp>(op)) {
    case SchedOp::start:
      return "start";
    case SchedOp::lock:
      return "lock";
    case SchedOp::trylock:
      return "trylock";
    case SchedOp::unlock:
      return "unlock";
    case SchedOp::cond_wait:
      return "cond_wait";
    case SchedOp::relock:
      return "relock";
    case SchedOp::cond_sleep:
      return "cond_sleep";
    case SchedOp::signal:
      return "signal";
    case SchedOp::broadcast:
      return "broadcast";
    case SchedOp::barrier:
      return "barrier";
    case SchedOp::barrier_sleep:
      return "barrier_sleep";
    case SchedOp::join:
      return "join";
    case SchedOp::create:
      return "create";
    case SchedOp::yield:
      return "yield";
    case SchedOp::sleep:
      return "sleep";
    case SchedOp::destroy:
      return "destroy";
  }
  return "";
}

std::string encode_result(const ScheduleResult& r) {
  json threads = json::array();
  for (const ThreadCalls& t : r.threads)
    threads.push_back({{"thread", t.thread}, {"calls", t.calls}});
  json j = {{"version", kResultVersion}, {"outcome", r.outcome},     {"exit_status", r.exit_status},
            {"schedules", r.schedules},  {"decisions", r.decisions}, {"escaped", r.escaped},
            {"threads", threads},        {"reason", r.reason}};
  if (r.failed_schedule) {
    j["failed_schedule"] = *r.failed_schedule;
    j["failed_seed"] = r.failed_seed;
  }
  return j.dump(1) + "\n";
}

std::optional<ScheduleResult> decode_result(std::string_view text, std::string& error) {
  const json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "not JSON";
    return std::nullopt;
  }
  const auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer() ||
      version->get<long long>() != kResultVersion) {
    error = "not a result of version " + std::to_string(kResultVersion);
    return std::nullopt;
  }
  try {
    ScheduleResult r;
    j.at("outcome").get_to(r.outcome);
    if (r.outcome != "passed" && r.outcome != "failed" && r.outcome != "error") {
      error = "an unknown outcome";
      return std::nullopt;
    }
    j.at("exit_status").get_to(r.exit_status);
    j.at("schedules").get_to(r.schedules);
    j.at("decisions").get_to(r.decisions);
    j.at("escaped").get_to(r.escaped);
    j.at("reason").get_to(r.reason);
    for (const json& t : j.at("threads")) {
      ThreadCalls calls;
      t.at("thread").get_to(calls.thread);
      t.at("calls").get_to(calls.calls);
      r.threads.push_back(std::move(calls));
    }
    if (j.contains("failed_schedule")) {
      r.failed_schedule = j.at("failed_schedule").get<uint32_t>();
      j.at("failed_seed").get_to(r.failed_seed);
    }
    return r;
  } catch (const json::exception& e) {
    error = std::string("a field is missing or of the wrong type: ") + e.what();
    return std::nullopt;
  }
}

}  // namespace sync_trace
