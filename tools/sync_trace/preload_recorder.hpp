// Where a thread's events are written: first a Segment of the image's segments file (mapped and
// allocated 64 segments at a time, so that a short thread makes no file of its own and, but for
// one thread in 64, no system call), then its
// file t<INDEX> of the image's directory, through a window of kWindowEvents slots mapped shared;
// in slots it has reserved under the trace's event cap (the control block's `reserved`) and
// backed by allocated file space.
//
// - A thread takes one segment, at its first event (none once kMaxSegments are handed out, or
//   when its space cannot be had): the first to take one of a chunk of segments allocates and
//   maps the chunk, and a thread that finds its segment's chunk not allocated or not mapped yet
//   does it itself before it writes there. The segment's header is written, with its time
//   published last, before any event in it. The thread that finishes a chunk's last segment
//   unmaps the chunk, so that segments take address space only while their threads write them.
//
// - The cap is a bound: no thread writes a slot it did not reserve, so at most `cap` events are
//   kept across every process; every event that finds no slot is counted as dropped, in the
//   thread's own slot (or the image's, or the control block's, for a thread without one). An
//   event held in the thread's newest record (an unlock paired with its lock, or a second such
//   pair) takes one of the thread's reserved events without a slot, so the cap still counts
//   events.
// - Reservations start small and grow fourfold (8, 32, ... up to a window of 16384 slots), and
//   take at most a 64th of what is left under the cap, so that short threads and many threads
//   do not use the cap up; a thread gives back what it did not use when it ends (a process that
//   ends by _exit or a signal keeps what its threads held: at most a few slots each).
// - Space, mappings and reservations are made ahead of need where the caller allows
//   (prepare_ahead, called after a real call returns, outside the program's critical sections
//   where that is known), so that the event path itself rarely makes a system call.
// - In a ring (ControlBlock::ring), nothing is taken from the cap: the file grows as above to
//   the ring's size, then the window goes back to its start, and each slot is marked unwritten
//   (time 0) before it is rewritten, so that a reader never takes half of two events for one.
// - When space cannot be had (a full or small file system, RLIMIT_FSIZE), or the file is no
//   longer the tracer's own, the thread stops recording and counts its events as dropped; the
//   program never sees it.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_RECORDER_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_RECORDER_HPP

#include "preload_thread.hpp"
#include "trace_format.hpp"

namespace ptk_preload {

// The slot for the calling thread's next event, or nullptr (the event counted as dropped).
// Inline where the thread has a reserved slot and no ring to wrap, the usual case, and where
// it can have none (past the cap, or once recording stopped).
sync_trace::Event* next_event_granted();
// Counts one event of the calling thread as dropped: in its slot, else its image's block, else
// the control block.
void count_drop();
inline sync_trace::Event* next_event() {
  RecorderState& r = self.recorder;
  if (r.budget == 0 && (r.cap_reached || r.off)) {
    count_drop();
    return nullptr;
  }
  if (r.budget == 0 || r.wrapped) return next_event_granted();
  --r.budget;
  return &r.window[r.used++];
}

// The calling thread's newest record, when its window still holds it (nullptr otherwise).
inline sync_trace::Event* newest_event() {
  const RecorderState& r = self.recorder;
  return r.window != nullptr && r.used > 0 ? &r.window[r.used - 1] : nullptr;
}
// Takes one event from what the thread reserved without a slot (an event held in the newest
// record): false when it has none left, as next_event would drop it.
inline bool take_without_slot() {
  RecorderState& r = self.recorder;
  if (r.budget == 0) return false;
  --r.budget;
  return true;
}

// Reserves and maps before the thread needs it: when what it holds runs low.
void prepare_more();
inline void prepare_ahead() {
  const RecorderState& r = self.recorder;
  if (r.off || r.cap_reached || self.index < 0 || r.budget > r.next_grant / 16) return;
  prepare_more();
}

// At the thread's end: gives back what it reserved and did not use, trims its file to what it
// wrote, and unmaps its window.
void release_thread_files();

// In the fork child: the parent's mapping and reservation are not the child's.
void forget_after_fork();

// A new image's segments file, made in `directory` (false when it cannot be: its threads then
// start in their own files); the previous image's chunks (a fork's parent's) are given up first.
bool open_segments(const char* directory);

}  // namespace ptk_preload

#endif
