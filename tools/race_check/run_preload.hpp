// What race_check and libptk_run.so (run_preload.cpp), the library it preloads into the program
// under test, agree on: the environment that chooses what the library does, and the crash
// record it writes. Plain constants, so that the library needs no C++ library.
//
// The crash record, text, one item a line, written once by the thread that took a fatal signal
// (tools/common/fatal_signals.hpp):
//   kCrashMagic
//   signal N          the signal
//   code C            its si_code: > 0 raised by the kernel (a fault), <= 0 sent (kill, abort)
//   sender PID        the sending process for a sent signal, else 0
//   pid PID           the process that took it
//   exe PATH          its executable (a newline in it written "\012", as in the maps)
//   pc 0x…            the instruction it took it at (0 where the context has none)
//   return 0x…        the return addresses of the stack above it, innermost first, at most
//                     kCrashFrames
//   maps              then the process's /proc/self/maps, whole, to the end of the record
#ifndef PTHREAD_KIT_RACE_CHECK_RUN_PRELOAD_HPP
#define PTHREAD_KIT_RACE_CHECK_RUN_PRELOAD_HPP

namespace ptk_run_preload {

// "1": make standard output line-buffered before main runs.
inline constexpr char kLineBufferedVariable[] = "PTK_LINE_BUFFERED";
// A path: on a fatal signal, write the crash record there (created, never overwritten).
inline constexpr char kCrashRecordVariable[] = "PTK_CRASH_RECORD";

inline constexpr char kCrashMagic[] = "pthread-kit crash 1";
inline constexpr int kCrashFrames = 32;

}  // namespace ptk_run_preload

#endif
