/*
 * Decides by weighted random draw whether a wait or a lock is disturbed. Both questions pass
 * through chaos_on, which loads the environment on first use, and only then draw from the calling
 * thread's stream. Without a seed variable nothing is drawn.
 */
#include "preload_chaos.hpp"

#include <stdlib.h>

#include <atomic>
#include <cstdint>

#include "preload_random.hpp"
#include "preload_settings.hpp"
#include "preload_thread.hpp"

namespace ptk_preload {
namespace {

namespace settings = ptk_preload_settings;

std::atomic<bool> settings_read{false};
bool enabled = false;
uint64_t seed = 1;
unsigned spurious_percent = settings::kDefaultSpuriousPercent;
unsigned yield_percent = settings::kDefaultYieldPercent;
std::atomic<uint64_t> streams_started{0};

unsigned percent_setting(const char* name, unsigned fallback) {
  const char* text = getenv(name);
  if (text == nullptr) return fallback;
  const unsigned long value = strtoul(text, nullptr, 10);
  // Text without digits parses as 0, which turns the effect off; 250 becomes 100.
  return value > 100 ? 100 : static_cast<unsigned>(value);
}

bool chance(unsigned percent) {
  uint64_t& state = self.chaos_stream;
  // Zero marks a thread that has not drawn yet, so | 1 keeps the derived state from being zero.
  if (state == 0) state = mix(seed ^ mix(++streams_started)) | 1;
  return next_in(state) % 100 < percent;
}

}  // namespace

void read_chaos_settings() {
  if (settings_read.load(std::memory_order_acquire)) return;
  const char* text = getenv(settings::kSeedVariable);
  if (text != nullptr) {
    enabled = true;
    seed = strtoull(text, nullptr, 10);
  }
  spurious_percent = percent_setting(settings::kSpuriousVariable, spurious_percent);
  yield_percent = percent_setting(settings::kYieldVariable, yield_percent);
  // Stored last: a thread that loads true also sees the settings written above.
  settings_read.store(true, std::memory_order_release);
}

bool chaos_on() {
  read_chaos_settings();
  return enabled;
}

bool chaos_spurious_wake() {
  return chaos_on() && chance(spurious_percent);
}

bool chaos_yield_before_lock() {
  return chaos_on() && chance(yield_percent);
}

}  // namespace ptk_preload
