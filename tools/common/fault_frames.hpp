// What a fatal-signal handler reads of where the signal struck, for the two preloads that record
// a crash (race_check's libptk_run.so and sync_trace's tracer): the faulting instruction from the
// signal's context, and the return addresses of the stack above it. Async-signal-safe once the
// unwinder is loaded (call backtrace() once at start); no C++ library.
#ifndef PTHREAD_KIT_TOOLS_COMMON_FAULT_FRAMES_HPP
#define PTHREAD_KIT_TOOLS_COMMON_FAULT_FRAMES_HPP

#include <execinfo.h>
#include <stdint.h>
#include <ucontext.h>

namespace ptk_fault {

// The instruction the signal struck at; 0 where the context has none (or the machine is not
// one this knows).
inline uint64_t faulting_instruction(const void* context) {
  if (context == nullptr) return 0;
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uint64_t>(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

// The return addresses above `pc`, innermost first, at most `max` (at most 64): the unwinder
// starts in the handler and passes the signal frame, so they are the frames after `pc` in its
// list (or, when `pc` is not in it, after the handler's two frames).
inline int frames_above(uint64_t pc, uint64_t* out, int max) {
  void* frames[80];
  const int count = backtrace(frames, max + 16 < 80 ? max + 16 : 80);
  int first = 0;
  while (first < count && reinterpret_cast<uint64_t>(frames[first]) != pc) ++first;
  first = first < count ? first + 1 : (count > 2 ? 2 : count);
  int kept = 0;
  for (int k = first; k < count && kept < max; ++k)
    out[kept++] = reinterpret_cast<uint64_t>(frames[k]);
  return kept;
}

}  // namespace ptk_fault

#endif
