#include "python_sites.hpp"

#include <fmt/format.h>

#include <cstring>
#include <map>

namespace sync_trace {
namespace {

struct Code {
  char text[32 * kPythonCodeParts + 1] = {};
  uint64_t parts = 0;  // how many the code has
  uint64_t seen = 0;   // a bit per part read
  std::string file, name;
  bool complete() const { return parts != 0 && seen == (uint64_t{1} << parts) - 1; }
};

void add_part(Code& code, const Event& e) {
  const uint64_t part = e.aux & 0xff;
  const uint64_t parts = (e.aux >> 8) & 0xff;
  if (parts == 0 || parts > kPythonCodeParts || part >= parts) return;
  if (code.parts != parts) code = Code{};
  code.parts = parts;
  std::memcpy(code.text + part * 32, e.site, 32);
  code.seen |= uint64_t{1} << part;
  if (!code.complete()) return;
  code.text[sizeof code.text - 1] = '\0';
  code.file = code.text;
  const std::size_t after = code.file.size() + 1;
  code.name = after < sizeof code.text ? std::string(code.text + after) : std::string();
}

}  // namespace

std::string python_site_text(const PythonSite& site, bool short_form) {
  const std::string place = fmt::format("{}:{}", site.file, site.line);
  if (short_form) return place;
  return fmt::format("{} ({}){}", place, site.function,
                     site.call.empty() ? "" : " in " + site.call);
}

void attach_python_sites(Trace& trace, std::size_t image, std::size_t first_thread,
                         std::vector<std::vector<Event>>& events_of) {
  std::map<uint64_t, Code> codes;
  const auto complete = [&](uint64_t address) -> const Code* {
    const auto it = codes.find(address);
    return it != codes.end() && it->second.complete() ? &it->second : nullptr;
  };
  for (std::size_t index = 0; index < events_of.size(); ++index) {
    Thread& thread = trace.threads[first_thread + index];
    uint64_t pending = 0;  // a Python site key waiting for its call, 0 none
    for (Event& e : events_of[index]) {
      if (e.type == EventType::python_code) {
        add_part(codes[e.object], e);
        continue;
      }
      if (e.type == EventType::python_site) {
        const Code* own = complete(e.object);
        if (own == nullptr) continue;
        const Code* call = e.aux != 0 ? complete(e.aux) : nullptr;
        trace.python_sites.push_back({own->file, static_cast<int>(static_cast<uint32_t>(e.other)),
                                      own->name, call != nullptr ? call->name : ""});
        pending = kPythonSiteKey | (trace.python_sites.size() - 1);
        trace.site_names[{image, pending}] = python_site_text(trace.python_sites.back());
        const Code* root = complete(e.site[0]);
        if (thread.python_root.empty() && root != nullptr) thread.python_root = root->name;
        continue;
      }
      if (e.type == EventType::stack_root || pending == 0) continue;
      e.site[0] = pending;
      for (int i = 1; i < kSiteFrames; ++i) e.site[i] = 0;
      pending = 0;
    }
    if (pending != 0) trace.live_threads[first_thread + index].site = pending;  // in progress
  }
}

}  // namespace sync_trace
