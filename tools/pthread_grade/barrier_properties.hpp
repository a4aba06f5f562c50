// What a barrier of the exercise's interface must do, checked on any implementation of it: the
// property suite pthread_grade links a learner's barrier against, and the kit's own stress test
// runs on its barrier.
//
// The properties are the barrier's promise to a fixed set of participants (2_barrier/barrier.hpp)
// and no more: `participants` threads, each arriving once per use, pass `uses` uses of one
// barrier back to back, with no re-initialisation, and every thread checks at every return that
//   - every participant has arrived at this use (none left the use early), and
//   - every participant has returned from the use before (nobody overtook), and
//   - what every participant wrote before arriving is what it reads now (visibility).
// Values are relaxed atomics, so a broken barrier shows as a wrong value, never as undefined
// behaviour of the checker; the barrier's own mutex is what must order them.
//
// The barrier under test is opaque here (its record is the implementation's): the caller gives
// a way to make one for n participants and to wait on it, from a unit compiled against its
// header. A barrier that never lets a use complete hangs check_in_step; the caller bounds its
// time (pthread_grade runs it under its shepherd).
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BARRIER_PROPERTIES_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_BARRIER_PROPERTIES_HPP

#include <cstdint>
#include <functional>
#include <string>

namespace pthread_grade {

struct BarrierUnderTest {
  void* (*make)(int participants);  // a barrier set up for `participants`, never freed
  void (*wait)(void* barrier);      // one arrival
};

struct PropertyResult {
  bool passed = true;
  // The first violation seen: "use 17: thread 2 saw thread 0 not yet returned from use 16".
  std::string violation;
  long violations = 0;  // all of them, by every thread at every use
};

// Runs `participants` threads through `uses` uses of one barrier made by `barrier`. A broken
// barrier often hangs soon after its first violation: `first_violation`, when given, hears of it
// at once (from the thread that saw it, once), so that the caller can say so before it is ended.
// What each thread writes before an arrival is mixed with `salt`, which the caller chooses at
// run time, so that no barrier can know it from the suite's text.
PropertyResult check_in_step(const BarrierUnderTest& barrier, int participants, long uses,
                             const std::function<void(const std::string&)>& first_violation = {},
                             uint64_t salt = 0);

// The suite program's lines (barrier_check_main.cpp), which pthread_grade holds its output to:
// "pass N threads x U uses", or "FAIL N threads x U uses: VIOLATION"; with a salt, a pass
// names the digest of the salt and the counts ("pass 3 threads x 8 uses (d41d8cd98f00b204)"),
// so that an answer printed without running the suite does not pass.
inline constexpr const char* kFailLineStart = "FAIL ";
inline std::string pass_line(long participants, long uses, uint64_t salt = 0) {
  std::string line =
      "pass " + std::to_string(participants) + " threads x " + std::to_string(uses) + " uses";
  if (salt == 0) return line;
  uint64_t digest = 1469598103934665603u;  // FNV-1a over the three numbers
  for (const uint64_t word :
       {salt, static_cast<uint64_t>(participants), static_cast<uint64_t>(uses)}) {
    for (int b = 0; b < 8; ++b) digest = (digest ^ ((word >> (8 * b)) & 0xff)) * 1099511628211u;
  }
  char hex[17];
  for (int i = 15; i >= 0; --i, digest >>= 4) hex[i] = "0123456789abcdef"[digest & 0xf];
  hex[16] = '\0';
  return line + " (" + hex + ")";
}
inline std::string fail_line(long participants, long uses, const std::string& violation) {
  return kFailLineStart + std::to_string(participants) + " threads x " + std::to_string(uses) +
         " uses: " + violation;
}

}  // namespace pthread_grade

#endif
