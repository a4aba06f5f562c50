// The preload's settings, named once for libptk_trace.so and for the tools that load it
// (sync_trace, race_check): the library's file name and the environment that chooses its uses.
// - Tracing: PTK_TRACE_DIR names the trace directory (trace_format.hpp); without it nothing is
//   recorded.
// - Chaos: CHAOS_SEED turns the schedule-chaos injector on (each thread draws from its own stream
//   derived from the seed); CHAOS_SPURIOUS_PERCENT of condition waits return at once without a
//   signal, and CHAOS_YIELD_PERCENT of mutex locks yield first. It needs no trace directory.
// - Scheduling: PTK_SCHEDULE turns the controlled scheduler on (preload_schedule.hpp); it needs a
//   trace directory, where it writes its decisions and reads the ones it is to force.
// - Clock: PTK_TRACE_CLOCK=monotonic makes every time a clock_gettime, where the tracer would
//   otherwise read the time-stamp counter (preload_clock.hpp); for comparing the two.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_SETTINGS_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_SETTINGS_HPP

namespace ptk_preload_settings {

inline constexpr const char* kLibraryName = "libptk_trace.so";
inline constexpr const char* kTraceDirVariable = "PTK_TRACE_DIR";

inline constexpr const char* kSeedVariable = "CHAOS_SEED";
inline constexpr const char* kSpuriousVariable = "CHAOS_SPURIOUS_PERCENT";
inline constexpr const char* kYieldVariable = "CHAOS_YIELD_PERCENT";
inline constexpr unsigned kDefaultSpuriousPercent = 30;  // of condition waits
inline constexpr unsigned kDefaultYieldPercent = 20;     // of mutex locks

// "STRATEGY SEED SPURIOUS DEPTH STEPS PARENT": the strategy's number (schedule_format.hpp), the
// run's seed, 1 for spurious wake-ups, PCT's depth and step estimate, and the pid of the tool
// that started the program (only its child is scheduled, not processes it forks).
inline constexpr const char* kClockVariable = "PTK_TRACE_CLOCK";
inline constexpr const char* kClockMonotonic = "monotonic";

inline constexpr const char* kScheduleVariable = "PTK_SCHEDULE";

}  // namespace ptk_preload_settings

#endif
