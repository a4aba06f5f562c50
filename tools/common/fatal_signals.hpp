// The fatal signals as the two preloads that record a crash see them (race_check's
// libptk_run.so and sync_trace's tracer): which signals, how a handler is put in front of the
// program's own disposition and passes the signal on after it, and what it reads of where the
// signal struck (the faulting instruction, the return addresses above it). Async-signal-safe in
// the handler once the unwinder is loaded (catch_fatal_signals loads it); no C++ library.
//
// Passing on: the handler runs with the signal blocked; it puts back the disposition that was
// there before (another preload's handler, or the default) and raises the signal again for its
// own thread, so that when it returns the signal goes on as it would have, and a process that
// dies by it dies by it, with the same status. A signal the program was started with as
// ignored stays ignored; a program that installs its own handler later replaces this one.
#ifndef PTHREAD_KIT_TOOLS_COMMON_FATAL_SIGNALS_HPP
#define PTHREAD_KIT_TOOLS_COMMON_FATAL_SIGNALS_HPP

#include <execinfo.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

namespace ptk_fault {

// The signals that end a process with a fault or an abort.
inline constexpr int kFatalSignalCount = 5;
inline constexpr int kFatalSignals[kFatalSignalCount] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

inline bool is_fatal_signal(int signal) {
  for (const int fatal : kFatalSignals) {
    if (fatal == signal) return true;
  }
  return false;
}

// The dispositions the handler was put in front of.
using Previous = struct sigaction[kFatalSignalCount];

// Puts `handler` in front of every fatal signal the program does not ignore.
inline void catch_fatal_signals(void (*handler)(int, siginfo_t*, void*), Previous& previous) {
  void* warm[2];
  backtrace(warm, 2);  // loads the unwinder now, not in a crashed process
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFatalSignalCount; ++i) {
    if (sigaction(kFatalSignals[i], nullptr, &previous[i]) != 0 ||
        previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(kFatalSignals[i], &action, nullptr);
  }
}

// The handler's last step: the signal goes on to what was there before.
inline void pass_on(int signal, const Previous& previous) {
  for (int i = 0; i < kFatalSignalCount; ++i) {
    if (kFatalSignals[i] == signal) sigaction(signal, &previous[i], nullptr);
  }
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal);
}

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
