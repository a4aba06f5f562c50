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
PropertyResult check_in_step(const BarrierUnderTest& barrier, int participants, long uses,
                             const std::function<void(const std::string&)>& first_violation = {});

// The suite program's lines (barrier_check_main.cpp), which pthread_grade holds its output to:
// "pass N threads x U uses", or "FAIL N threads x U uses: VIOLATION".
inline constexpr const char* kFailLineStart = "FAIL ";
inline std::string pass_line(long participants, long uses) {
  return "pass " + std::to_string(participants) + " threads x " + std::to_string(uses) + " uses";
}
inline std::string fail_line(long participants, long uses, const std::string& violation) {
  return kFailLineStart + std::to_string(participants) + " threads x " + std::to_string(uses) +
         " uses: " + violation;
}

}  // namespace pthread_grade

#endif
