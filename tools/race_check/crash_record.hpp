// Where a run crashed, from the record libptk_run.so wrote when the program took a fatal signal
// (run_preload.hpp): parsed without trusting it (a record is at most kMaxCrashRecordBytes, any
// line that does not have its shape is ignored), then named with libdw in the executables and
// libraries the crashed process had mapped, after the run.
//
// The place of a crash is its innermost frame in the program's own code that has a file and a
// line ("null_letter.cpp:91 (operator())"); failing that, the innermost with a line in any code;
// failing that, the innermost function and module ("kill in libc.so.6"). The stack is every
// frame, innermost first, one a line: "#0 null_letter.cpp:91 (operator())".
#ifndef PTHREAD_KIT_RACE_CHECK_CRASH_RECORD_HPP
#define PTHREAD_KIT_RACE_CHECK_CRASH_RECORD_HPP

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace race_check {

inline constexpr std::size_t kMaxCrashRecordBytes = std::size_t{1} << 20;

struct CrashRecord {
  int signal = 0;
  int code = 0;
  int sender = 0;
  int pid = 0;
  std::string executable;
  uint64_t pc = 0;
  std::vector<uint64_t> returns;
  std::string maps;
};

// nullopt when the text is not a crash record.
std::optional<CrashRecord> parse_crash_record(const std::string& text);

struct CrashPlace {
  std::string where;  // "" when nothing could be named
  std::string stack;  // lines, each ending in a newline
};

// Names a record's frames. A signal sent by another process has no place of its own: `where` is
// then "sent by process N".
CrashPlace crash_place(const CrashRecord& record);

}  // namespace race_check

#endif
