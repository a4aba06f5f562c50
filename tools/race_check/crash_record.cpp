/*
 * Turns the text of a crash record into numbers, then into a place and a stack. parse_crash_record
 * checks the magic line and fills a CrashRecord; crash_place builds an ImageNamer from its pid,
 * executable and maps, and looks each address up there. The two share no state beyond the record.
 */
#include "crash_record.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "run_preload.hpp"
#include "tools/sync_trace/naming.hpp"

namespace race_check {
namespace {

// Matches a whole line of label, one space and number: "pid 42" gives 42, "pc 0x1f" gives 31.
template <typename Number>
bool number_after(std::string_view line, std::string_view label, Number& value) {
  // The size test comes before the index, so a line that is only the label is never read past its
  // end.
  if (line.substr(0, label.size()) != label || line.size() <= label.size() + 1 ||
      line[label.size()] != ' ') {
    return false;
  }
  std::string_view digits = line.substr(label.size() + 1);
  int base = 10;
  // from_chars does not accept a "0x" prefix, even in base 16, so it is cut off here.
  if (digits.substr(0, 2) == "0x") {
    digits.remove_prefix(2);
    base = 16;
  }
  const auto [end, error] =
      std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // Trailing characters fail the match, as does a number too large for the field's type.
  return error == std::errc() && end == digits.data() + digits.size();
}

// "file:line (function)", "function in module", or, where nothing names it, "module+0x…".
std::string frame_text(const sync_trace::ImageNamer& namer, uint64_t address, bool is_return,
                       const std::optional<sync_trace::ImageNamer::Location>& location) {
  if (location && !location->file.empty()) {
    return fmt::format("{}:{} ({})", location->file, location->line, location->function);
  }
  const std::string module = namer.module(address);
  if (location) return location->function + (module.empty() ? "" : " in " + module);
  // A return address points just past its call, which may already be another function, so one byte
  // is taken off.
  return namer.module_offset(is_return ? address - 1 : address);
}

}  // namespace

std::optional<CrashRecord> parse_crash_record(const std::string& text) {
  if (text.size() > kMaxCrashRecordBytes) return std::nullopt;
  const std::string_view all = text;
  const std::string_view magic = ptk_run_preload::kCrashMagic;
  if (all.substr(0, magic.size()) != magic || all.size() <= magic.size() ||
      all[magic.size()] != '\n') {
    return std::nullopt;
  }
  CrashRecord record;
  std::size_t at = magic.size() + 1;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    if (end == std::string_view::npos) break;  // a torn last line: its number may be cut
    const std::string_view line = all.substr(at, end - at);
    at = end + 1;
    // Everything after this line is kept raw, so numbered fields are read only when they come
    // before it.
    if (line == "maps") {
      record.maps = std::string(all.substr(std::min(at, all.size())));
      break;
    }
    if (line.substr(0, 4) == "exe ") {
      // Back to the path the maps name: the newlines it was written with "\012".
      const std::string_view written = line.substr(4);
      std::string path;
      for (std::size_t i = 0; i < written.size(); ++i) {
        const bool newline = written.substr(i, 4) == "\\012";
        path.push_back(newline ? '\n' : written[i]);
        // With the loop's own step this skips the four characters of the escape.
        if (newline) i += 3;
      }
      record.executable = std::move(path);
      continue;
    }
    uint64_t address = 0;
    if (number_after(line, "return", address)) {
      // Frames past the cap are dropped, keeping the earliest.
      if (record.returns.size() < static_cast<std::size_t>(ptk_run_preload::kCrashFrames)) {
        record.returns.push_back(address);
      }
      continue;
    }
    // The chain stops at the first label that matches; a line matching none changes nothing.
    number_after(line, "signal", record.signal) || number_after(line, "code", record.code) ||
        number_after(line, "sender", record.sender) || number_after(line, "pid", record.pid) ||
        number_after(line, "pc", record.pc);
  }
  if (record.signal <= 0) return std::nullopt;
  return record;
}

CrashPlace crash_place(const CrashRecord& record) {
  CrashPlace place;
  // A process that signals itself, as raise does, still gets its frames named.
  if (record.sender != 0 && record.sender != record.pid) {
    place.where = fmt::format("sent by process {}", record.sender);
    return place;
  }
  sync_trace::Image image;
  image.pid = record.pid;
  image.program = record.executable;
  image.maps = record.maps;
  const sync_trace::ImageNamer namer(image);
  std::vector<std::pair<uint64_t, bool>> frames;
  // The flag tells an exact address from a return address; a pc of 0 is the unset default and
  // makes no frame.
  if (record.pc != 0) frames.emplace_back(record.pc, false);
  for (const uint64_t r : record.returns) frames.emplace_back(r, true);
  // The innermost frame of the program's own code with a line, else of any code with one, else
  // the innermost frame: a crash inside the C library (a raise, a strlen) is placed at the
  // program's call.
  std::string own, lined, innermost;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    const auto [address, is_return] = frames[k];
    const auto location = is_return ? namer.call(address) : namer.at(address);
    const std::string text = frame_text(namer, address, is_return, location);
    place.stack += fmt::format("#{} {}\n", k, text);
    const bool has_line = location && !location->file.empty();
    // With pc in a libc function without lines and its caller at a.cpp:9, the caller becomes
    // `own`.
    if (own.empty() && has_line && namer.in_program(address - (is_return ? 1 : 0))) own = text;
    if (lined.empty() && has_line) lined = text;
    if (innermost.empty()) innermost = text;
  }
  place.where = !own.empty() ? own : !lined.empty() ? lined : innermost;
  return place;
}

}  // namespace race_check
