// What ptk_box (launcher.hpp) and ptk_box_init, the first process inside a box, agree on: the
// limits init sets on itself before it starts the program, given on its command line, and the
// report it writes when the program has ended. Plain constants and structs, so that init needs
// no C++ library.
//
//   ptk_box_init FD PROCESSES OPEN_FILES CPU_SECONDS FILE_BYTES ADDRESS_SPACE -- PATH ARGV...
//
// PATH is executed with ARGV (ARGV[0] the name it sees) as its arguments, and init's environment
// but for kPreloadVariable, which becomes the program's LD_PRELOAD (init itself loads none).
// FD is the write end of a pipe that only init holds inside the box; each limit a decimal
// number (ADDRESS_SPACE 0: none, when a memory cgroup bounds the box instead). Init is process
// 1 of the box's pid namespace: it starts the program, reaps every process of the box, and once
// the program has ended, counts the processes still running, kills them all and writes one
// Report on FD.
//
//   ptk_box_init FD PROCESSES OPEN_FILES CPU_SECONDS FILE_BYTES ADDRESS_SPACE -- --serve
//
// serves a session instead: FD is a SOCK_SEQPACKET socket to the tool that runs programs in the
// box one after another (sync_trace's schedules), one message a request, one a report:
// - kRun: a RunHeader, then its strings, each NUL-terminated (PATH, ARGV..., ENV..., and the
//   directory to start in), with the program's standard output and error as SCM_RIGHTS; init
//   starts it (kStarted, wait_status its pid in the box; or kExecFailed) and, once it and what
//   it started are gone and the box's /tmp and /dev/shm are empty again, kEnded;
// - kKill, while a program runs: every process of the box but init is killed.
// The session ends when the socket does; so does the box.
#ifndef PTHREAD_KIT_TOOLS_BOX_INIT_PROTOCOL_HPP
#define PTHREAD_KIT_TOOLS_BOX_INIT_PROTOCOL_HPP

#include <stdint.h>

namespace ptk_box_init {

inline constexpr const char* kInitName = "ptk_box_init";
inline constexpr const char kPreloadVariable[] = "PTK_BOX_LD_PRELOAD";
inline constexpr int kLimitCount = 5;  // the numbers after FD, in the order above
inline constexpr int kProgramArgument = 2 + kLimitCount + 1;  // PATH, after "--"

inline constexpr uint32_t kReportMagic = 0x62746b70;  // "ptkb" in memory order
inline constexpr uint32_t kReportVersion = 1;

enum ReportKind : uint32_t {
  kEnded = 1,        // the program ended: wait_status is its status
  kExecFailed = 2,   // it could not be executed: exec_error is the errno
  kSetupFailed = 3,  // init could not set a limit or start it: exec_error is the errno
  kStarted = 4       // a session's program started: wait_status is its pid in the box
};

inline constexpr const char kServeArgument[] = "--serve";

enum RequestKind : uint32_t { kRun = 1, kKill = 2 };

struct RunHeader {
  uint32_t magic;  // kReportMagic
  uint32_t version;
  uint32_t kind;  // RequestKind
  uint32_t argc;  // ARGV's count (PATH apart)
  uint32_t envc;
  uint32_t bytes;  // of the strings that follow
};
static_assert(sizeof(RunHeader) == 24, "the request is read as written, byte for byte");

inline constexpr uint32_t kMaxRequestBytes = 128 * 1024;

struct Report {
  uint32_t magic;
  uint32_t version;
  uint32_t kind;
  int32_t wait_status;
  int32_t exec_error;
  uint32_t leftovers;  // processes still running when the program had ended (killed)
};
static_assert(sizeof(Report) == 24, "the report is read as written, byte for byte");

}  // namespace ptk_box_init

#endif
