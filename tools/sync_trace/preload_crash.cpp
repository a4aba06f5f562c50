#include "preload_crash.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "preload_process.hpp"
#include "preload_recorder.hpp"
#include "tools/common/fault_frames.hpp"

namespace ptk_preload {
namespace {

using sync_trace::Event;
using sync_trace::EventType;
using sync_trace::kSiteFrames;

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kFatalCount = sizeof kFatal / sizeof kFatal[0];
struct sigaction previous[kFatalCount];

void record_fatal(int signal, const siginfo_t* info, const void* context) {
  if (!ready()) return;
  Event* e = next_event();
  if (e == nullptr) return;
  *e = Event{};
  e->begin = now();
  e->other = static_cast<uint64_t>(signal);
  e->object = info != nullptr ? reinterpret_cast<uint64_t>(info->si_addr) : 0;
  e->result = info != nullptr ? info->si_code : 0;
  const uint64_t pc = ptk_fault::faulting_instruction(context);
  int k = 0;
  if (pc != 0) e->site[k++] = pc + 1;
  k += ptk_fault::frames_above(pc, e->site + k, kSiteFrames - k);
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
