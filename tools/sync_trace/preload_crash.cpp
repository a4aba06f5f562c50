#include "preload_crash.hpp"

#include <errno.h>
#include <execinfo.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include "preload_process.hpp"
#include "preload_recorder.hpp"

namespace ptk_preload {
namespace {

using sync_trace::Event;
using sync_trace::EventType;
using sync_trace::kSiteFrames;

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFatalCount = sizeof kFatal / sizeof kFatal[0];
struct sigaction previous[kFatalCount];

uint64_t instruction_of(const void* context) {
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

void record_fatal(int signal, const siginfo_t* info, const void* context) {
  if (!ready()) return;
  Event* e = next_event();
  if (e == nullptr) return;
  *e = Event{};
  e->begin = now();
  e->other = static_cast<uint64_t>(signal);
  e->object = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  e->result = info != nullptr ? info->si_code : 0;
  const uint64_t pc = instruction_of(context);
  void* frames[kSiteFrames + 16];
  const int count = backtrace(frames, kSiteFrames + 16);
  int first = 0;  // the frames above the faulting instruction follow it in the unwind
  while (first < count && reinterpret_cast<uint64_t>(frames[first]) != pc) ++first;
  first = first < count ? first + 1 : count;
  int k = 0;
  if (pc != 0) e->site[k++] = pc + 1;
  for (int i = first; i < count && k < kSiteFrames; ++i) {
    e->site[k++] = reinterpret_cast<uint64_t>(frames[i]);
  }
  e->type = EventType::fatal_signal;
  __atomic_store_n(&e->time, e->begin, __ATOMIC_RELEASE);
}

void on_fatal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  record_fatal(signal, info, context);
  // The signal goes on as it would have: to the handler before this one, or by default.
  for (int i = 0; i < kFatalCount; ++i) {
    if (kFatal[i] == signal) sigaction(signal, &previous[i], nullptr);
  }
  syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), signal);
  errno = saved_errno;
}

}  // namespace

void watch_fatal_signals() {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_sigaction = on_fatal;
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < kFatalCount; ++i) {
    // A signal the program was started with as ignored stays ignored.
    if (sigaction(kFatal[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN) {
      continue;
    }
    sigaction(kFatal[i], &action, nullptr);
  }
}

}  // namespace ptk_preload
