// The controlled scheduler's files (schedule_format.hpp), as the preload writes and reads them:
// the image's decision log, and the forced decisions and the trigger sync_trace left in the
// trace directory. Files are opened, used and closed at once (preload_files.hpp): the log's
// header is mapped for the run, its decisions a window at a time, with file space allocated
// before a window is written; when space cannot be had, later decisions are counted, not kept
// (kOverflow). The functions are called with the scheduler's lock held (preload_schedule.cpp),
// which guards this unit's state too.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_SCHEDULE_FILES_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_SCHEDULE_FILES_HPP

#include <cstdint>

#include "schedule_format.hpp"

namespace ptk_preload::sched {

// Makes IMAGE/schedule and maps its header; without it decisions are only counted.
void open_schedule_log(const char* image_dir);
void write_decision(const sync_trace::Decision& d);  // counted always, kept while there is room
uint64_t decisions_made();

// What the header says of the run (the first of each, for divergence and escape).
void note_deadlock();
void note_divergence(uint64_t step, uint16_t thread, uint8_t kind);
void note_escape(uint32_t thread, uint64_t site, uint64_t ns);

// The forced decisions of trace_dir/forced (none when there is no such file, or it is not one).
struct ForcedDecisions {
  const sync_trace::Forced* entries = nullptr;
  uint32_t count = 0;
  bool by_position = false;
};
ForcedDecisions open_forced(const char* trace_dir);

// The triggers of trace_dir/trigger into `out` (room for kMaxTriggers); how many (0 when there is
// no such file, or it is not one).
uint32_t open_triggers(const char* trace_dir, sync_trace::Trigger* out);

}  // namespace ptk_preload::sched

#endif
