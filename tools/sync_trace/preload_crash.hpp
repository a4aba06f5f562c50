// A fatal signal on the trace: when a thread takes SIGSEGV, SIGBUS, SIGFPE, SIGILL or SIGABRT,
// it writes one fatal_signal event (the instruction and the stack it struck at), so that the
// swimlane marks the crash on its lane, and then the signal goes on as it would have: to the
// handler that was there before (another preload's, say) or to the default action, which ends
// the process with the same status. Installed at start; a program that installs its own handler
// replaces it and never sees it. Only the event slot is written in the handler (no lock, no
// allocation); the unwinder was loaded at start.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_CRASH_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_CRASH_HPP

namespace ptk_preload {

void watch_fatal_signals();

}  // namespace ptk_preload

#endif
