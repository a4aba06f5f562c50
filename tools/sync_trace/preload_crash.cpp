/*
 * Writes a fatal signal into the trace, then hands it on. Installing on_fatal fills previous,
 * which the handler gives to pass_on once the event is recorded.
 */
#include "preload_crash.hpp"

#include <errno.h>
#include <signal.h>

#include "preload_process.hpp"
#include "preload_recorder.hpp"
#include "tools/common/fatal_signals.hpp"

namespace ptk_preload {
namespace {

using sync_trace::Event;
using sync_trace::EventType;
using sync_trace::kSiteFrames;

ptk_fault::Previous previous;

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
  // A known pc takes site[0] and leaves kSiteFrames - 1 slots for the frames above it; with pc 0
  // they may fill them all.
  int k = 0;
  if (pc != 0) e->site[k++] = pc + 1;
  k += ptk_fault::frames_above(pc, e->site + k, kSiteFrames - k);
  e->type = EventType::fatal_signal;
  // Released last, so a reader that acquires this time sees the fields written before it.
  __atomic_store_n(&e->time, e->begin, __ATOMIC_RELEASE);
}

void on_fatal(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  record_fatal(signal, info, context);
  ptk_fault::pass_on(signal, previous);
  errno = saved_errno;
}

}  // namespace

void watch_fatal_signals() {
  ptk_fault::catch_fatal_signals(on_fatal, previous);
}

}  // namespace ptk_preload
