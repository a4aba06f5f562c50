// The tracer's clock: CLOCK_MONOTONIC nanoseconds, the clock of every time in the trace and of
// sync_trace's own.
//
// Where the kernel keeps that clock from an invariant time-stamp counter (its clocksource is
// "tsc" and the CPU says the counter runs at one rate in every state), a read is the counter's,
// behind a load fence, converted to nanoseconds from the thread's last clock_gettime at the
// image's rate: clock_gettime's advance over the counter's since the image started, so it only
// sharpens as the image lives. Each clock_gettime is paired with the counter read on both sides
// of it, less than 2^10 ticks apart (a pair a preemption split is read again), and each thread
// reads one again once 2^18 ticks (about 0.1 ms) have passed since its last, or when the counter
// it reads is behind that. A read from the counter costs about two thirds of a clock_gettime on
// the machines measured. Elsewhere, and for the image's first 16 ms (while the rate is unknown),
// a read is clock_gettime's.
//
// What a caller can rely on:
// - a thread's times never decrease (a read that would be behind the thread's last gives that);
// - a time is within the rate's error over at most 2^18 ticks of clock_gettime's: after 16 ms the
//   rate is known to 3 parts in 10^5 (two pairs' width over the time between them), and the
//   kernel's slewing moves its clock by at most 500 ppm: a few ns, and 130 ns at the very worst;
// - a time read after an acquire (a lock returned, a wait woke) is read after it, not ahead of it
//   (the fence), so it is not before a time its releaser read before the release, up to that error:
//   two threads' events only cross in order when they are that close.
// It is safe in a signal handler and from any thread; it makes no call but clock_gettime.
#ifndef PTHREAD_KIT_SYNC_TRACE_PRELOAD_CLOCK_HPP
#define PTHREAD_KIT_SYNC_TRACE_PRELOAD_CLOCK_HPP

#include <cstdint>

namespace ptk_preload {

uint64_t now();  // CLOCK_MONOTONIC ns

// The same, for a time taken before a call that may release another thread (an unlock, a
// signal): the counter is read without the fence, which only keeps a read from coming early,
// and a read that comes before a release in program order is before it however early it comes.
uint64_t now_before_release();

// Decides where reads come from and starts the image's rate; once per image (a fork's child goes
// on with its parent's: the same counter, the same clock). Before it, reads are clock_gettime's.
// `allow_counter` false keeps them so.
void start_clock(bool allow_counter);

// Whether reads come from the counter (for the tests and the trace's summary of itself).
bool clock_from_counter();

}  // namespace ptk_preload

#endif
