// A box: the sandbox that a learner's compile or run is confined to, as one typed, versioned
// record. The judge that starts learner code (pthread_grade) writes it to a file of its own;
// the tools that run a program for that judge (race_check, sync_trace) pass the file on to
// ptk_box, the launcher (launcher.hpp), which decodes it, so that the box is set in one place.
//
// What a box is, whatever the spec says:
// - its own user, pid, ipc, uts, network, cgroup and mount namespaces; inside, the user is
//   kInsideUid, with no capability, and may make no further user namespace;
// - a read-only view of the system (/usr, the links or directories beside it, the dynamic
//   loader's cache), its own /proc, a minimal /dev, and its own /tmp and /dev/shm, each a tmpfs
//   of the spec's size that goes away with the box; nothing else, but what the spec and the run
//   name (read_only, writable);
// - a seccomp filter (seccomp_filter.hpp), the spec's limits, and nothing that outlives it.
//
// `uid` and `gid` are the ids outside that the box runs as when its launcher is root: a user of
// the box's own, who owns nothing outside it. A launcher that is not root runs the box as
// itself.
//
// The text is JSON: {"version": 1, "uid": N, "gid": N, "read_only": [...], "writable": [...],
// "devices": true, "limits": {...}}. Decoding refuses another version, an unknown key, a value
// of the wrong type or out of its range, and a path that is not absolute and plain.
#ifndef PTHREAD_KIT_TOOLS_BOX_BOX_SPEC_HPP
#define PTHREAD_KIT_TOOLS_BOX_BOX_SPEC_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ptk_box {

inline constexpr int kSpecVersion = 1;
inline constexpr uint32_t kInsideUid = 1000;
inline constexpr std::size_t kMaxSpecBytes = std::size_t{1} << 20;

// The bounds of a box. Memory and processes are a cgroup's where the launcher can make one
// (memory.max and pids.max, or their cgroup v1 forms), else RLIMIT_AS and RLIMIT_NPROC; the
// others are rlimits, which hold inside the user namespace even for its root.
struct BoxLimits {
  uint64_t memory_bytes = uint64_t{512} << 20;
  uint32_t processes = 128;  // threads count too
  uint32_t cpu_seconds = 120;
  double wall_seconds = 300;  // the launcher ends the box then, whoever started it
  uint32_t open_files = 256;
  uint64_t file_bytes = uint64_t{64} << 20;  // one file written, at most
  uint64_t tmp_bytes = uint64_t{64} << 20;   // /tmp
  uint64_t shm_bytes = uint64_t{64} << 20;   // /dev/shm

  bool operator==(const BoxLimits&) const = default;
};

struct BoxSpec {
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  std::vector<std::string> read_only;  // seen read-only, each at its own path
  std::vector<std::string> writable;   // directories seen writable, each at its own path
  bool devices = true;  // /dev's usual nodes; false: /dev/null alone (a compiler's box)
  BoxLimits limits;

  bool operator==(const BoxSpec&) const = default;
};

std::string encode_spec(const BoxSpec& spec);
std::optional<BoxSpec> decode_spec(std::string_view text, std::string& error);

// Whether `path` may be bound into a box: absolute, without "." or ".." components, a NUL or a
// newline; "" when it may, else why not.
std::string bindable_path(const std::string& path);

}  // namespace ptk_box

#endif
