/*
 * Joins the pieces of Python code descriptions into one table per image and uses it to replace the
 * call site of a thread's next event. A code part goes into the table, a site record whose code is
 * complete leaves a key in the thread's pending_ entry, and the next event other than a stack root
 * takes that key and clears it. finish hands leftover keys to the live threads, so it has to come
 * after the last event.
 */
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
  // The test for zero parts keeps a fresh Code from passing: its empty `seen` would equal the mask
  // (1 << 0) - 1 = 0. With 3 parts the mask is 7.
  bool complete() const { return parts != 0 && seen == (uint64_t{1} << parts) - 1; }
};

// Bits 0 to 7 of aux hold the part's number and bits 8 to 15 the count: 0x301 is part 1 of 3 and
// lands at offset 32. Bad values are dropped before they can index `text`, and a changed count
// discards the parts gathered so far.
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
  // The name follows the file's terminating zero; when the file fills the buffer there is no name
  // to read.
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

struct PythonSiteReader::Codes {
  std::map<uint64_t, Code> by_address;
  const Code* complete(uint64_t address) const {
    const auto it = by_address.find(address);
    return it != by_address.end() && it->second.complete() ? &it->second : nullptr;
  }
};

PythonSiteReader::PythonSiteReader(Trace& trace, std::size_t image, std::size_t first_thread,
                                   std::size_t threads)
    : trace_(trace),
      image_(image),
      first_thread_(first_thread),
      pending_(threads, 0),
      codes_(std::make_unique<Codes>()) {}

PythonSiteReader::~PythonSiteReader() = default;

void PythonSiteReader::pass_python(Event& e, std::size_t index) {
  uint64_t& pending = pending_[index];
  if (e.type == EventType::python_code) {
    add_part(codes_->by_address[e.object], e);
    return;
  }
  if (e.type == EventType::python_site) {
    const Code* own = codes_->complete(e.object);
    if (own == nullptr) return;
    const Code* call = e.aux != 0 ? codes_->complete(e.aux) : nullptr;
    trace_.python_sites.push_back({own->file, static_cast<int>(static_cast<uint32_t>(e.other)),
                                   own->name, call != nullptr ? call->name : ""});
    // The key holds the position of the entry just pushed, so entries of python_sites must not
    // move afterwards.
    pending = kPythonSiteKey | (trace_.python_sites.size() - 1);
    trace_.site_names[{image_, pending}] = python_site_text(trace_.python_sites.back());
    const Code* root = codes_->complete(e.site[0]);
    Thread& thread = trace_.threads[first_thread_ + index];
    if (thread.python_root.empty() && root != nullptr) thread.python_root = root->name;
    return;
  }
  if (e.type == EventType::stack_root || pending == 0) return;
  e.site[0] = pending;
  for (int i = 1; i < kSiteFrames; ++i) e.site[i] = 0;
  pending = 0;
}

void PythonSiteReader::finish() {
  for (std::size_t index = 0; index < pending_.size(); ++index) {
    if (pending_[index] != 0) trace_.live_threads[first_thread_ + index].site = pending_[index];
  }
}

}  // namespace sync_trace
