// What a compiled unit of a learner's (a relocatable ELF object, read from its bytes with
// elfutils' libelf) says about what it may do once linked: the global symbols it uses and does
// not define (the calls and data it reaches outside itself), those it defines, and its sections
// (code that runs before main, or after it, has one of its own: .init_array, .ctors, ...).
// The bytes are untrusted: a file that is not such an object is refused with why, never read
// past its end.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_OBJECT_FILE_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_OBJECT_FILE_HPP

#include <optional>
#include <set>
#include <string>

namespace pthread_grade {

struct ObjectFacts {
  std::set<std::string> undefined;  // global and weak symbols used, not defined
  std::set<std::string> defined;    // global and weak symbols defined
  std::set<std::string> sections;   // section names
};

std::optional<ObjectFacts> read_object(const std::string& bytes, std::string& error);

// Whether GCC's assembly output of a unit holds inline assembly: GCC sets every asm statement
// and asm definition off between "#APP" and "#NO_APP" lines.
bool has_inline_assembly(const std::string& assembly);

// Whether it calls or jumps through a pointer computed at run time ("call *%rax"), which code
// that calls only named functions never does (a call through the GOT to a named function,
// "call *name@GOTPCREL(%rip)", is a named call).
bool has_indirect_branch(const std::string& assembly);

}  // namespace pthread_grade

#endif
