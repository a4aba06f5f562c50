#include "preload_clock.hpp"

#include <cpuid.h>
#include <fcntl.h>
#include <time.h>
#include <x86intrin.h>

#include <atomic>

#include "preload_sys.hpp"

namespace ptk_preload {

namespace {

constexpr uint64_t kResyncTicks = uint64_t{1} << 18;
// The rate is measured once the image is this old, and clock_gettime's until then.
constexpr uint64_t kCalibrationNs = 16000000;
constexpr uint64_t kPairTicks = uint64_t{1} << 10;  // about 0.4 us: a pair read without a pause
constexpr int kPairAttempts = 8;
constexpr int kRateShift = 32;  // the rate is ns per tick in 32.32 fixed point

std::atomic<bool> from_counter{false};
// The image's first pair of readings, written by start_clock before from_counter is set.
std::atomic<uint64_t> base_ticks{0};
std::atomic<uint64_t> base_ns{0};
std::atomic<bool> calibrated{false};  // the image is kCalibrationNs old: its rate can be measured

// Each thread's last clock_gettime and the counter then, and its latest time.
struct ThreadClock {
  uint64_t sync_ticks = 0;
  uint64_t sync_ns = 0;
  uint64_t rate = 0;
  uint64_t last = 0;
};
constinit __attribute__((tls_model("initial-exec"))) thread_local ThreadClock clock_of_thread;

uint64_t monotonic_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The counter, read once every load before it is done: a read after an acquire is after it.
uint64_t ticks() {
  _mm_lfence();
  return __rdtsc();
}

bool invariant_counter() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000007u) return false;
  if (__get_cpuid(0x80000007u, &a, &b, &c, &d) == 0) return false;
  return (d & (1u << 8)) != 0;
}

bool kernel_clock_is_counter() {
  const int fd = sys::open_at(
      AT_FDCWD, "/sys/devices/system/clocksource/clocksource0/current_clocksource", O_RDONLY);
  if (fd < 0) return false;
  char name[8] = {};
  const long got = sys::read(fd, name, sizeof name);
  sys::close(fd);
  return got == 4 && name[0] == 't' && name[1] == 's' && name[2] == 'c' && name[3] == '\n';
}

// A clock_gettime and the counter at the same moment: the counter read on both sides of it, no
// more than kPairTicks apart (a thread preempted in between would pair a time with a later
// count, and run behind by the pause until its next resync); false when a few tries could not.
struct Pair {
  uint64_t ns = 0;
  uint64_t ticks = 0;
};
bool read_pair(Pair& pair) {
  for (int attempt = 0; attempt < kPairAttempts; ++attempt) {
    const uint64_t before = ticks();
    const uint64_t ns = monotonic_ns();
    const uint64_t after = ticks();
    if (after - before <= kPairTicks) {
      pair = Pair{ns, before + (after - before) / 2};
      return true;
    }
  }
  return false;
}

// The thread's clock_gettime, with the counter beside it, and the image's rate from both.
uint64_t resync(ThreadClock& c) {
  Pair pair;
  if (!read_pair(pair)) {
    c.rate = 0;  // the next read tries again
    return monotonic_ns();
  }
  const uint64_t ns = pair.ns;
  const uint64_t at = pair.ticks;
  c.sync_ticks = at;
  c.sync_ns = ns;
  const uint64_t since = at - base_ticks.load(std::memory_order_relaxed);
  const uint64_t elapsed = ns - base_ns.load(std::memory_order_relaxed);
  if (since > 0 && since < (uint64_t{1} << 62) && elapsed < (uint64_t{1} << 62)) {
    const auto fixed = (static_cast<unsigned __int128>(elapsed) << kRateShift) / since;
    c.rate = static_cast<uint64_t>(fixed);
  } else {
    c.rate = 0;  // a counter that makes no sense against the base: clock_gettime's
  }
  return ns;
}

template <bool kFenced>
uint64_t read_clock() {
  ThreadClock& c = clock_of_thread;
  uint64_t time = 0;
  if (!from_counter.load(std::memory_order_acquire)) {
    time = monotonic_ns();
  } else if (!calibrated.load(std::memory_order_relaxed)) {
    time = monotonic_ns();
    if (time - base_ns.load(std::memory_order_relaxed) >= kCalibrationNs)
      calibrated.store(true, std::memory_order_relaxed);
  } else {
    const uint64_t at = kFenced ? ticks() : __rdtsc();
    const uint64_t since = at - c.sync_ticks;
    if (c.rate == 0 || since >= kResyncTicks) {  // also a counter behind the last sync (wraps)
      time = resync(c);
    } else {
      time = c.sync_ns +
             static_cast<uint64_t>((static_cast<unsigned __int128>(since) * c.rate) >> kRateShift);
    }
  }
  if (time < c.last) return c.last;
  c.last = time;
  return time;
}

}  // namespace

uint64_t now() {
  return read_clock<true>();
}

uint64_t now_before_release() {
  return read_clock<false>();
}

void start_clock(bool allow_counter) {
  if (!allow_counter || !invariant_counter() || !kernel_clock_is_counter()) {
    from_counter.store(false, std::memory_order_relaxed);
    return;
  }
  Pair base;
  if (!read_pair(base)) {
    from_counter.store(false, std::memory_order_relaxed);
    return;
  }
  base_ns.store(base.ns, std::memory_order_relaxed);
  base_ticks.store(base.ticks, std::memory_order_relaxed);
  calibrated.store(false, std::memory_order_relaxed);
  from_counter.store(true, std::memory_order_release);
}

bool clock_from_counter() {
  return from_counter.load(std::memory_order_relaxed);
}

}  // namespace ptk_preload
