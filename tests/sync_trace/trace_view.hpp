// A Chrome Trace Event JSON, as sync_trace writes it, read back for tests: threads and
// processes by their metadata, the slices, and each wake edge as the two slices its flow
// events are bound to (the enclosing slice on the flow event's thread).
#ifndef PTHREAD_KIT_TESTS_SYNC_TRACE_TRACE_VIEW_HPP
#define PTHREAD_KIT_TESTS_SYNC_TRACE_TRACE_VIEW_HPP

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class TraceView {
 public:
  explicit TraceView(nlohmann::json document) : document_(std::move(document)) {
    for (const nlohmann::json& e : events()) {
      const std::string ph = e.value("ph", "");
      if (ph == "M" && e.value("name", "") == "thread_name") {
        thread_names_[e["tid"].get<long>()] = e["args"]["name"].get<std::string>();
      } else if (ph == "M" && e.value("name", "") == "process_name") {
        process_names_[e["pid"].get<long>()] = e["args"]["name"].get<std::string>();
      } else if (ph == "X") {
        slices_.push_back(e);
      } else if (ph == "s") {
        flow_starts_[e["id"].get<long>()] = e;
      } else if (ph == "f") {
        flow_ends_[e["id"].get<long>()] = e;
      }
    }
  }

  const nlohmann::json& document() const { return document_; }
  const nlohmann::json& events() const { return document_.at("traceEvents"); }
  std::string thread(long tid) const {
    const auto it = thread_names_.find(tid);
    return it == thread_names_.end() ? "?" : it->second;
  }
  const std::map<long, std::string>& process_names() const { return process_names_; }
  const std::map<long, std::string>& thread_names() const { return thread_names_; }

  // Slices of a category ("mutex", "condition", "barrier", "join", "release").
  std::vector<nlohmann::json> slices(const std::string& category) const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& s : slices_) {
      if (s.value("cat", "") == category) found.push_back(s);
    }
    return found;
  }
  // Every blocked interval: the slices that are not releases.
  std::vector<nlohmann::json> waits() const {
    std::vector<nlohmann::json> found;
    for (const nlohmann::json& s : slices_) {
      if (s.value("cat", "") != "release") found.push_back(s);
    }
    return found;
  }

  struct Edge {
    nlohmann::json from;  // the slice the flow starts in (a release, or a barrier's last wait)
    nlohmann::json to;    // the wait it ends
    std::string from_thread;
    std::string to_thread;
  };
  // Each flow as its two bound slices; a flow whose start or end is bound to no slice has an
  // empty side, which the format tests look for.
  std::vector<Edge> edges() const {
    std::vector<Edge> found;
    for (const auto& [id, start] : flow_starts_) {
      const auto end = flow_ends_.find(id);
      if (end == flow_ends_.end()) continue;
      Edge edge;
      edge.from = enclosing(start).value_or(nlohmann::json());
      edge.to = enclosing(end->second).value_or(nlohmann::json());
      edge.from_thread = thread(start["tid"].get<long>());
      edge.to_thread = thread(end->second["tid"].get<long>());
      found.push_back(edge);
    }
    return found;
  }
  // Each flow's start and end times (µs), by id.
  std::vector<std::pair<double, double>> flow_times() const {
    std::vector<std::pair<double, double>> found;
    for (const auto& [id, start] : flow_starts_) {
      const auto end = flow_ends_.find(id);
      if (end != flow_ends_.end())
        found.emplace_back(start["ts"].get<double>(), end->second["ts"].get<double>());
    }
    return found;
  }
  std::size_t flow_starts() const { return flow_starts_.size(); }
  std::size_t flow_ends() const { return flow_ends_.size(); }

  // The innermost slice on the event's thread that holds its time.
  std::optional<nlohmann::json> enclosing(const nlohmann::json& event) const {
    std::optional<nlohmann::json> best;
    const double ts = event["ts"].get<double>();
    for (const nlohmann::json& s : slices_) {
      if (s["tid"] != event["tid"] || s["pid"] != event["pid"]) continue;
      const double begin = s["ts"].get<double>();
      const double end = begin + s["dur"].get<double>();
      if (ts < begin || ts > end) continue;
      if (!best || s["dur"].get<double>() < (*best)["dur"].get<double>()) best = s;
    }
    return best;
  }

 private:
  nlohmann::json document_;
  std::map<long, std::string> thread_names_;
  std::map<long, std::string> process_names_;
  std::vector<nlohmann::json> slices_;
  std::map<long, nlohmann::json> flow_starts_;
  std::map<long, nlohmann::json> flow_ends_;
};

}  // namespace testing_support

#endif
