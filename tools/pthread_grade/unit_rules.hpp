// What each compiled unit of a learner's may reach outside itself, by the Part it belongs to:
// the platform calls that Part's code makes, and the language's own support (memcpy, operator
// new, exceptions, function-local statics), checked on the unit's object (object_file.hpp)
// before it is linked into anything that runs. A unit that reaches further loses its Part's
// checks, with the symbol in the reason: what it cannot call, it cannot use to print an answer,
// end the process early, start or read another program, or tell a judged run from a plain one
// (getenv and environ are on no list).
//
// - The barrier (2_barrier/barrier.cpp) may call pthread's mutex and condition calls, and write
//   a diagnostic to standard error and abort; nothing else but the platform's own barrier, which
//   builds (the controlled scheduler models it) and fails barrier.own (ready_made_barrier).
// - The exercises' programs (barrier-testcase4.cpp, barrier-testcase5.cpp) and the counters
//   (nlocks.cpp) may also start and join threads, print to standard output, allocate, sleep
//   (the counters) and exit; race_sim's units (3_race/*) may also read their race file.
//   Programs may use the C++ standard library, but not std::filesystem.
// - The code of the wrappers' header (3_race/checked_sync.hpp), compiled in the kit's adapter,
//   may call the mutex and condition calls, print to standard error and exit.
// - The barrier's header, compiled in the kit's adapter, may reach only the barrier itself.
// A symbol that another of the learner's units of the same program defines is that program's
// own. No learner unit may define a symbol of these lists (it would replace the platform's
// call for the whole program); none may hold inline assembly; the barrier and the adapters may
// have no code that runs before or after main (.init_array, .ctors, .fini_array, ...), and may
// call nothing through a pointer (which could reach a function of the program's the unit may
// not name, from an address it worked out).
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_UNIT_RULES_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_UNIT_RULES_HPP

#include <optional>
#include <set>
#include <string>

#include "object_file.hpp"

namespace pthread_grade {

enum class UnitRole {
  barrier,
  tree_sum,
  ping_pong,
  counters,
  race,
  barrier_header,   // the kit's barrier adapter, compiled with the learner's barrier.hpp
  wrappers_header,  // the kit's wrappers adapter, compiled with the learner's checked_sync.hpp
};

// The role of a learner's source, by its path in the layout ("3_race/race_file.cpp").
std::optional<UnitRole> role_of_source(const std::string& path);

// Why `unit` (its path, as the reason names it) may not be linked, or "" when it may.
// `program_defines`: the symbols the other learner units of the same program define.
struct UnitCode {
  ObjectFacts facts;
  bool inline_assembly = false;
  bool indirect_branch = false;
};

// The ready-made barrier a barrier unit uses instead of building one ("pthread_barrier_wait",
// "std::barrier"), or "" for none.
std::string ready_made_barrier(const ObjectFacts& facts);

std::string unit_refusal(UnitRole role, const std::string& unit, const UnitCode& code,
                         const std::set<std::string>& program_defines);

}  // namespace pthread_grade

#endif
