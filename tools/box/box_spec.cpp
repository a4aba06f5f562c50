/*
 * Writes a box's settings as JSON text and reads them back strictly. decode_spec() bounds the
 * size, parses without exceptions and hands the tree to read_spec(), which checks the version
 * first and then sends each key to a reader for its type. The first problem fills `error` and ends
 * the decoding, so a caller gets a complete spec or none. Keys that are absent keep the defaults
 * of BoxSpec and BoxLimits. A new field needs a line in the encoder as well as in the reader,
 * which refuses keys it doesn't know.
 */
#include "box_spec.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace ptk_box {

using nlohmann::json;

namespace {

// 1 TiB, the upper bound of the limits counted in bytes.
constexpr uint64_t kMaxBytes = uint64_t{1} << 40;

json limits_json(const BoxLimits& l) {
  return {{"memory_bytes", l.memory_bytes}, {"processes", l.processes},
          {"cpu_seconds", l.cpu_seconds},   {"wall_seconds", l.wall_seconds},
          {"open_files", l.open_files},     {"file_bytes", l.file_bytes},
          {"tmp_bytes", l.tmp_bytes},       {"shm_bytes", l.shm_bytes}};
}

// A whole number of `key` from low to high into `out`; false with `error`.
template <typename Number>
bool whole(const json& value, const std::string& key, uint64_t low, uint64_t high, Number& out,
           std::string& error) {
  // The type test has to come first, because get() throws on a string or an object. The parser
  // stores only non-negative integers as unsigned, so -1, 3.0 and "3" are all refused.
  if (!value.is_number_unsigned() || value.get<uint64_t>() < low || value.get<uint64_t>() > high) {
    error = key + ": must be a whole number from " + std::to_string(low) + " to " +
            std::to_string(high);
    return false;
  }
  // The cast loses nothing as long as `high` fits Number; callers with a 32-bit target pass at
  // most 0xfffffffe.
  out = static_cast<Number>(value.get<uint64_t>());
  return true;
}

bool read_limits(const json& value, BoxLimits& l, std::string& error) {
  if (!value.is_object()) {
    error = "limits: must be an object";
    return false;
  }
  for (const auto& [key, item] : value.items()) {
    // Starts false so that the unknown key branch, which only sets the message, fails too.
    bool ok = false;
    if (key == "memory_bytes") {
      // From 16 MiB (16 << 20 = 16777216 bytes) to 1 TiB.
      ok = whole(item, key, uint64_t{16} << 20, kMaxBytes, l.memory_bytes, error);
    } else if (key == "processes") {
      ok = whole(item, key, 1, 1u << 20, l.processes, error);
    } else if (key == "cpu_seconds") {
      ok = whole(item, key, 1, 1u << 20, l.cpu_seconds, error);
    } else if (key == "wall_seconds") {
      // The one limit that may be a fraction: 0.5 passes, 0 and 1000001 don't.
      ok = item.is_number() && std::isfinite(item.get<double>()) && item.get<double>() > 0 &&
           item.get<double>() <= 1e6;
      if (ok) l.wall_seconds = item.get<double>();
      if (!ok) error = "wall_seconds: must be a number above 0 and at most 1000000";
    } else if (key == "open_files") {
      ok = whole(item, key, 16, 1u << 20, l.open_files, error);
    } else if (key == "file_bytes") {
      ok = whole(item, key, 1, kMaxBytes, l.file_bytes, error);
    } else if (key == "tmp_bytes") {
      ok = whole(item, key, 4096, kMaxBytes, l.tmp_bytes, error);
    } else if (key == "shm_bytes") {
      ok = whole(item, key, 4096, kMaxBytes, l.shm_bytes, error);
    } else {
      error = "limits: unknown key \"" + key + "\"";
    }
    if (!ok) return false;
  }
  return true;
}

bool read_paths(const json& value, const std::string& key, std::vector<std::string>& out,
                std::string& error) {
  if (!value.is_array()) {
    error = key + ": must be a list of paths";
    return false;
  }
  for (const json& item : value) {
    if (!item.is_string()) {
      error = key + ": must be a list of paths";
      return false;
    }
    // Paths are checked one at a time and appended as they pass. Those ahead of a bad one stay in
    // `out`, which does no harm because decode_spec() then drops the whole spec.
    const std::string why = bindable_path(item.get<std::string>());
    if (!why.empty()) {
      error = key + ": " + why;
      return false;
    }
    out.push_back(item.get<std::string>());
  }
  return true;
}

bool read_spec(const json& root, BoxSpec& spec, std::string& error) {
  if (!root.is_object()) {
    error = "a box is a JSON object";
    return false;
  }
  // Looked at before the other keys, so a spec of another version is reported as that and not as
  // having an unknown key.
  const auto version = root.find("version");
  if (version == root.end() || !version->is_number_integer() ||
      version->get<long long>() != kSpecVersion) {
    error = "not a box of version " + std::to_string(kSpecVersion);
    return false;
  }
  for (const auto& [key, value] : root.items()) {
    bool ok = true;
    if (key == "version") {
      continue;
    } else if (key == "uid" || key == "gid") {
      uint32_t id = 0;
      // 0 is root and 0xffffffff is the (uid_t)-1 that the id-setting calls take as "leave
      // unchanged"; the range shuts out both.
      ok = whole(value, key, 1, 0xfffffffeu, id, error);
      (key == "uid" ? spec.uid : spec.gid) = id;
    } else if (key == "read_only") {
      ok = read_paths(value, key, spec.read_only, error);
    } else if (key == "writable") {
      ok = read_paths(value, key, spec.writable, error);
    } else if (key == "devices") {
      ok = value.is_boolean();
      if (ok) spec.devices = value.get<bool>();
      if (!ok) error = "devices: must be true or false";
    } else if (key == "limits") {
      ok = read_limits(value, spec.limits, error);
    } else {
      error = "unknown key \"" + key + "\"";
      ok = false;
    }
    if (!ok) return false;
  }
  // Can only be decided after the loop, once both keys have had their chance to appear.
  if (spec.uid.has_value() != spec.gid.has_value()) {
    error = "uid and gid go together";
    return false;
  }
  return true;
}

}  // namespace

std::string bindable_path(const std::string& path) {
  if (path.empty() || path[0] != '/') return "not an absolute path";
  if (path.find('\0') != std::string::npos || path.find('\n') != std::string::npos)
    return "a path with a NUL or a newline";
  // `at` stands on a slash and `end` on the next one or the path's end. In "/a/../b" the parts are
  // "a" (0 to 2) and ".." (2 to 5), which is refused. Empty parts, as in "/a//b" or "/", pass, and
  // so does a name such as "..a".
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t end = std::min(path.find('/', at + 1), path.size());
    const std::string_view part(path.data() + at + 1, end - at - 1);
    if (part == "." || part == "..") return "a path with . or ..";
    at = end;
  }
  return "";
}

std::string encode_spec(const BoxSpec& spec) {
  json j = {{"version", kSpecVersion},
            {"read_only", spec.read_only},
            {"writable", spec.writable},
            {"devices", spec.devices},
            {"limits", limits_json(spec.limits)}};
  // Unset ids are left out, since a null would be refused on reading.
  if (spec.uid) j["uid"] = *spec.uid;
  if (spec.gid) j["gid"] = *spec.gid;
  return j.dump(1) + "\n";
}

std::optional<BoxSpec> decode_spec(std::string_view text, std::string& error) {
  if (text.size() > kMaxSpecBytes) {
    error = "larger than a box may be";
    return std::nullopt;
  }
  // The false turns off exceptions: bad text comes back as a discarded value, tested next.
  const json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) {
    error = "not JSON";
    return std::nullopt;
  }
  BoxSpec spec;
  if (!read_spec(root, spec, error)) return std::nullopt;
  return spec;
}

}  // namespace ptk_box
