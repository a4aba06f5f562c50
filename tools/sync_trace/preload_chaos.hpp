// The schedule-chaos injector inside the preload: when CHAOS_SEED is set (preload_settings.hpp)
// some condition waits return at once without a signal, the way the platform may (the waiter
// gives the mutex up, yields and takes it back), and some mutex locks yield first, which
// shuffles who gets a lock next. A waiter that does not re-test its predicate after every
// wake-up goes on too early. It works with or without tracing; a traced wait it cut short is
// labelled injected.
//
// Each thread draws from its own stream, derived from the seed and the order in which threads
// first draw; the stream lives in the thread's own state (preload_thread.hpp).
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_CHAOS_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_CHAOS_HPP

namespace ptk_preload {

// Reads the settings once (from the library's constructor or the first interposed call).
void read_chaos_settings();
bool chaos_on();
// Whether this condition wait is to return spuriously; whether this lock is to yield first.
bool chaos_spurious_wake();
bool chaos_yield_before_lock();

}  // namespace ptk_preload

#endif
