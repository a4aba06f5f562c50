// What the checked lock and condition wrappers must do in each situation wrappers_probe.cpp sets
// up: the one table of cases and their expected endings, read by the kit's own test of its
// wrappers and by pthread_grade on a learner's. A misuse ends the process through the normal
// exit with status 1 and "FATAL ERROR: MESSAGE\n" on standard error; a case with no message
// exits 0 and prints nothing on standard error. Either way the probe's standard output is
// kProbeOutput: the line it wrote before the call, and the one its exit handler wrote (so the
// normal exit ran, and no platform call touched a record that was never set up).
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_WRAPPER_CASES_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_WRAPPER_CASES_HPP

#include <array>
#include <string>

namespace pthread_grade {

struct WrapperCase {
  const char* name;     // the probe's CASE argument
  const char* message;  // nullptr: every check passes
};

// The misuses, in the order of the wrappers' table, then correct use.
inline constexpr std::array<WrapperCase, 13> kWrapperCases = {{
    {"lock_acquire_not_set_up", "lock_acquire used before lock was initialised!"},
    {"lock_release_not_set_up", "lock_release used before lock was initialised!"},
    {"lock_release_free", "lock_release on unlocked lock!"},
    {"cond_wait_free_lock_condition_not_set_up", "cond_wait not called with lock held!"},
    {"cond_wait_held_condition_not_set_up", "cond_wait used before cond was initialised!"},
    {"cond_wait_lock_not_set_up", "cond_wait used before lock was initialised!"},
    {"cond_signal_free_lock", "cond_signal not called with lock held!"},
    {"cond_signal_held_condition_not_set_up", "cond_signal used before cond was initialised!"},
    {"cond_signal_lock_not_set_up", "cond_signal used before lock was initialised!"},
    {"cond_broadcast_free_lock", "cond_broadcast not called with lock held!"},
    {"cond_broadcast_neither_set_up", "cond_broadcast used before cond was initialised!"},
    {"cond_broadcast_lock_not_set_up", "cond_broadcast used before lock was initialised!"},
    {"passing_sequence", nullptr},
}};

// The two ways the probe leaves the records that are never set up: zero-filled, as static
// storage is (glibc's trylock succeeds on one), and filled with a byte pattern (it fails).
inline constexpr std::array<const char*, 2> kUnsetFills = {"zero", "garbage"};

inline constexpr const char* kProbeOutput = "before the call\nexit handler ran\n";

// The case whose standard error counts each operation's platform calls, and what it must be.
inline constexpr const char* kPlatformCallsCase = "platform_calls";
inline constexpr const char* kPlatformCallsError =
    "lock_init: mutex_init=1\n"
    "cond_init: cond_init=1\n"
    "lock_acquire: mutex_lock=1\n"
    "cond_signal: mutex_trylock=1 cond_signal=1\n"
    "cond_broadcast: mutex_trylock=1 cond_broadcast=1\n"
    "cond_wait: mutex_trylock=1 cond_wait=1\n"
    "lock_release: mutex_trylock=1 mutex_unlock=1\n";

// The platform calls the probe is linked to count (with the linker's --wrap).
inline constexpr std::array<const char*, 8> kWrappedCalls = {
    "pthread_mutex_init", "pthread_mutex_lock", "pthread_mutex_trylock", "pthread_mutex_unlock",
    "pthread_cond_init",  "pthread_cond_wait",  "pthread_cond_signal",   "pthread_cond_broadcast"};

inline std::string fatal_error_text(const char* message) {
  return std::string("FATAL ERROR: ") + message + "\n";
}

}  // namespace pthread_grade

#endif
