// The tracer's state of the process image: the control block and the image's ProcessBlock
// (both shared mappings of the trace directory's files), how it starts, how a thread becomes
// known to it and how it ends, the handles of created threads, and fork.
//
// - Start: lazily, from the first interposed call or the library's constructor, whichever comes
//   first; a call made while it starts, or by the tracer itself, goes straight to the C library.
//   Nothing starts without a trace directory of this version, owned by this user.
// - A thread is known from its start (pthread_create) or from its first interposed call (main,
//   or one started before the tracer). It gets the next index (its creation number, which names
//   its file and never comes back) and a live-state slot in the ProcessBlock, taken when it is
//   created and given back when it ends; with every slot taken it is traced all the same, and
//   counted live without one.
// - Its end: a thread-specific key's destructor runs on every way a thread ends (return,
//   pthread_exit, cancellation), after the program's own cleanup handlers; it writes the exit
//   event, marks the slot exited and gives it back, and gives its file space, mapping and unused
//   reservation back. A slot is only ever written by the thread in it, or by its creator before
//   the thread runs.
// - fork: the child's handler only notes the fork (a few stores and system calls, as an atfork
//   child handler of a threaded parent may do); the child's image is opened at its first
//   interposed call, with the parent's mutex owners copied (a mutex copied locked keeps its
//   owner, a thread that does not exist in the child, except the forking thread, which is the
//   child's).
// - exec: the new image starts its own p<PID>.<N> from the environment.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_PROCESS_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_PROCESS_HPP

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "preload_clock.hpp"
#include "preload_thread.hpp"
#include "trace_format.hpp"

namespace ptk_preload {

enum InitState : int { kNotStarted, kStarting, kReady, kOff, kForkPending };

extern std::atomic<int> init_state;
extern sync_trace::ControlBlock* control;
extern sync_trace::ProcessBlock* process;
extern const char* image_dir;  // this image's p<PID>.<N>

inline bool ready() {
  return init_state.load(std::memory_order_acquire) == kReady;
}
// Whether the tracer records; starts it (or the fork child's image) when it has not yet.
bool start_tracing_now();
inline bool start_tracing() {
  return ready() || start_tracing_now();
}

// Whether an address lies in the main executable's code, and in its author's own functions
// (not the C++ library's compiled into it, as sync_trace listed them in library_code).
bool in_program(uintptr_t address);
// A call site as the schedule's triggers name it: its offset in the main program where it lies
// there, else the address (schedule_format.hpp's Trigger).
uint64_t site_key(uintptr_t address);
bool in_own_code(uintptr_t address);
bool program_code_known();

// This thread's slot, or nullptr when it has none.
inline sync_trace::ThreadSlot* own_slot() {
  return process != nullptr && self.slot >= 0 ? &process->thread[self.slot] : nullptr;
}

// Gives a thread the tracer did not see start its index and a slot: main is 0 (its slot is
// kept for it from the start), any other the next one.
void register_unseen();
inline void ensure_registered() {
  if (self.index == kUnregistered) register_unseen();
}
// The next creation number, or kNoIndex when they ran out.
int claim_index();
// A free live-state slot, or kNoSlot when all are taken; given back by end_thread.
int claim_slot();
// A thread about to be created with `index` and `slot` is live (`created`: its slot says
// running, or it is counted without one), or its creation failed (the slot is given back).
void note_starting(int index, int slot, bool created);
// The calling thread is thread `index` in `slot` (kNoSlot: counted live without one, once).
void register_thread(int index, int slot, uint64_t routine);
// Writes the thread's end, marks its slot exited and gives the slot back (once).
void end_thread();
// Makes sure the thread's end handler runs (again, for a thread that records after it ran).
void arm_teardown();

// Joinable threads' handles and indexes, for joins, kept until the thread is joined or
// detached (at most kMaxJoinable at once; past that, a join names its thread kUnknownIndex):
// the newest match wins (the C library reuses a handle once its thread is joined or detached).
inline constexpr uint32_t kMaxJoinable = 4096;
void note_handle(uint32_t index, pthread_t handle);
uint32_t joined_index(pthread_t handle);  // kUnknownIndex when unknown
void forget_handle(pthread_t handle, uint32_t index);

}  // namespace ptk_preload

#endif
