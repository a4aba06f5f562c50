/*
 * Decides whether one compiled unit keeps to what its role in the exercise may use, judging by the
 * symbols, sections and code facts taken from its object file. role_of_source maps a source path
 * to a role, and unit_refusal looks up that role's rule and returns the first breach as a
 * sentence, or "" when there is none. A rule is mostly a choice of the name lists below, which
 * hold names as the symbol table spells them, so C++ names appear mangled. The lists work as
 * allowlists for the names a unit calls and, through platform_name, as names it may not define.
 * ready_made_barrier is a separate question, answered from the same facts.
 */
#include "unit_rules.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace pthread_grade {

namespace {

using Names = std::span<const std::string_view>;

// What any unit may reach: the language's own support.
constexpr std::string_view kLanguage[] = {"memcpy",
                                          "memmove",
                                          "memset",
                                          "memcmp",
                                          "__stack_chk_fail",
                                          "__assert_fail",
                                          "abort",
                                          "__cxa_guard_acquire",
                                          "__cxa_guard_release",
                                          "__cxa_guard_abort",
                                          "__gxx_personality_v0",
                                          "_Unwind_Resume",
                                          "__cxa_begin_catch",
                                          "__cxa_end_catch",
                                          "__cxa_rethrow",
                                          "__cxa_allocate_exception",
                                          "__cxa_free_exception",
                                          "__cxa_throw",
                                          "__cxa_pure_virtual",
                                          "__cxa_call_unexpected",
                                          "__cxa_bad_cast",
                                          "__cxa_bad_typeid",
                                          "_ZSt9terminatev",
                                          "_Znwm",
                                          "_Znam",
                                          "_ZdlPv",
                                          "_ZdlPvm",
                                          "_ZdaPv",
                                          "_ZdaPvm",
                                          "_ZnwmRKSt9nothrow_t",
                                          "_ZnamRKSt9nothrow_t",
                                          "_ZnwmSt11align_val_t",
                                          "_ZdlPvSt11align_val_t",
                                          "_ZdlPvmSt11align_val_t",
                                          "_GLOBAL_OFFSET_TABLE_",
                                          "__tls_get_addr",
                                          "_ZTVN10__cxxabiv117__class_type_infoE",
                                          "_ZTVN10__cxxabiv120__si_class_type_infoE",
                                          "_ZTVN10__cxxabiv121__vmi_class_type_infoE"};

// Every role but the barrier's header gets this list. A pthread call that is absent here, such as
// pthread_mutexattr_setpshared, is refused unless another of the role's lists or the program
// itself has it.
constexpr std::string_view kMutexAndCondition[] = {
    "pthread_mutex_init",        "pthread_mutex_lock",        "pthread_mutex_trylock",
    "pthread_mutex_unlock",      "pthread_mutex_destroy",     "pthread_mutexattr_init",
    "pthread_mutexattr_settype", "pthread_mutexattr_destroy", "pthread_cond_init",
    "pthread_cond_wait",         "pthread_cond_timedwait",    "pthread_cond_signal",
    "pthread_cond_broadcast",    "pthread_cond_destroy",      "pthread_condattr_init",
    "pthread_condattr_destroy"};

// A ready-made barrier of the platform's: the barrier may call it, and then fails barrier.own
// (ready_made_barrier) but nothing else for it, since the scheduler models it.
constexpr std::string_view kPlatformBarrier[] = {
    "pthread_barrier_init",     "pthread_barrier_wait",        "pthread_barrier_destroy",
    "pthread_barrierattr_init", "pthread_barrierattr_destroy", "pthread_barrierattr_setpshared"};

// A fortified build calls __fprintf_chk where the source says fprintf, so both spellings must be
// listed. The same holds for the other _chk names in the lists below.
constexpr std::string_view kDiagnostics[] = {"fprintf",  "fputs",  "fputc",         "fwrite",
                                             "vfprintf", "stderr", "__fprintf_chk", "strerror"};

// These are plain C names, so a call matches when it has C linkage; a mangled C++ barrier_wait
// would not match here and would have to be among the program's own definitions.
constexpr std::string_view kBarrierInterface[] = {"barrier_init", "barrier_wait"};

// Creating, joining and comparing threads is for the programs: neither the barrier nor the two
// header roles include this list.
constexpr std::string_view kThreads[] = {"pthread_create", "pthread_join", "pthread_self",
                                         "pthread_equal"};

// Standard output is kept apart from kDiagnostics, so that the barrier and the checked wrappers
// can report an error on stderr without being allowed printf.
constexpr std::string_view kOutput[] = {
    "printf",         "puts",         "putchar",        "putc",
    "fflush",         "vprintf",      "sprintf",        "snprintf",
    "stdout",         "__printf_chk", "__sprintf_chk",  "__snprintf_chk",
    "__vfprintf_chk", "perror",       "fputc_unlocked", "putchar_unlocked"};

// Reading files or stdin through the C library is granted to the race role alone. The __isoc99_
// names are glibc's symbols for fscanf and sscanf in C99 and later modes.
constexpr std::string_view kInput[] = {
    "fopen",         "fopen64",         "fclose",          "fgetc",
    "getc",          "_IO_getc",        "ungetc",          "fgets",
    "fread",         "fscanf",          "__isoc99_fscanf", "feof",
    "ferror",        "clearerr",        "ftell",           "fseek",
    "rewind",        "__uflow",         "getline",         "__getdelim",
    "sscanf",        "__isoc99_sscanf", "stdin",           "getc_unlocked",
    "fgetc_unlocked"};

// The __ctype_ entries are what glibc's character tests and case conversions may turn into.
// __cxa_atexit and __dso_handle are needed by a unit with static objects whose destructors run at
// exit.
constexpr std::string_view kLibrary[] = {"strlen",
                                         "strcmp",
                                         "strncmp",
                                         "strchr",
                                         "strrchr",
                                         "strstr",
                                         "strcpy",
                                         "strncpy",
                                         "strcat",
                                         "strncat",
                                         "memchr",
                                         "strspn",
                                         "strcspn",
                                         "strdup",
                                         "strtol",
                                         "strtoll",
                                         "strtoul",
                                         "strtoull",
                                         "strtod",
                                         "atoi",
                                         "atol",
                                         "atoll",
                                         "abs",
                                         "labs",
                                         "llabs",
                                         "qsort",
                                         "bsearch",
                                         "tolower",
                                         "toupper",
                                         "isspace",
                                         "isdigit",
                                         "isalpha",
                                         "isalnum",
                                         "isupper",
                                         "islower",
                                         "__ctype_b_loc",
                                         "__ctype_tolower_loc",
                                         "__ctype_toupper_loc",
                                         "malloc",
                                         "calloc",
                                         "realloc",
                                         "free",
                                         "aligned_alloc",
                                         "posix_memalign",
                                         "exit",
                                         "program_invocation_short_name",
                                         "program_invocation_name",
                                         "__cxa_atexit",
                                         "__dso_handle"};

// Granted to the counters role alone, so a sleep in any other role's unit is refused.
constexpr std::string_view kSleep[] = {"sleep"};
// For the checked wrappers, which may end the program but get nothing else of kLibrary. Roles that
// include kLibrary already have exit from there.
constexpr std::string_view kExit[] = {"exit"};

// The C++ library's own names (namespace std), which programs may use; std::filesystem apart.
constexpr std::array<std::string_view, 12> kStandardLibraryPrefixes = {
    "_ZNSt",   "_ZNKSt",  "_ZSt",    "_ZTVSt", "_ZTISt", "_ZTSSt",
    "_ZTVNSt", "_ZTINSt", "_ZTSNSt", "_ZNSo",  "_ZNKSo", "_ZNSi"};
// Mangled names give each part's length first, so 10filesystem is the ten letters of "filesystem".
// These names also begin with _ZNSt or _ZNKSt, so they must be tested before the general prefixes,
// or they would pass.
constexpr std::array<std::string_view, 3> kFilesystem = {"_ZNSt10filesystem", "_ZNKSt10filesystem",
                                                         "_ZNSt10filesystem7__cxx11"};

// One role's permissions. The lists member does not own its elements: the array behind it lives as
// long as the table entry it was written in, so a copy of a rule must not outlive kRules.
struct RoleRule {
  UnitRole role;
  const char* who;  // the reason's words: "the barrier may not call it"
  std::initializer_list<Names> lists;
  bool standard_library;
  bool constructors;  // may run code before main (a program's own unit)
};

// A role passed to unit_refusal needs an entry here, since the lookup there dereferences what it
// finds. Of the programs, race_sim adds input, while lock_counters adds sleep and has no barrier
// interface.
const RoleRule kRules[] = {
    {UnitRole::barrier,
     "the barrier",
     {kMutexAndCondition, kPlatformBarrier, kDiagnostics},
     false,
     false},
    {UnitRole::tree_sum,
     "barrier_sum's program",
     {kMutexAndCondition, kDiagnostics, kBarrierInterface, kThreads, kOutput, kLibrary},
     true,
     true},
    {UnitRole::ping_pong,
     "barrier_pingpong's program",
     {kMutexAndCondition, kDiagnostics, kBarrierInterface, kThreads, kOutput, kLibrary},
     true,
     true},
    {UnitRole::counters,
     "lock_counters",
     {kMutexAndCondition, kDiagnostics, kThreads, kOutput, kLibrary, kSleep},
     true,
     true},
    {UnitRole::race,
     "race_sim",
     {kMutexAndCondition, kDiagnostics, kBarrierInterface, kThreads, kOutput, kInput, kLibrary},
     true,
     true},
    {UnitRole::barrier_header, "the barrier's header", {kBarrierInterface}, false, false},
    {UnitRole::wrappers_header,
     "the checked wrappers",
     {kMutexAndCondition, kDiagnostics, kExit},
     false,
     false},
};

// Compares the whole symbol, so listing fputc does not also admit fputc_unlocked; each variant
// needs its own entry.
bool listed(Names names, std::string_view symbol) {
  return std::find(names.begin(), names.end(), symbol) != names.end();
}

// substr stops at the end of a shorter text, so "_Z" against "_ZNSt" compares unequal instead of
// reading too far.
bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The filesystem exclusion comes first because the first match decides.
bool standard_library_name(std::string_view symbol) {
  for (std::string_view f : kFilesystem)
    if (starts_with(symbol, f)) return false;
  for (std::string_view p : kStandardLibraryPrefixes)
    if (starts_with(symbol, p)) return true;
  return false;
}

// The language's support is open to every role, then the role's own lists, then, if the rule says
// so, the C++ library by prefix. For example _ZNSolsEi, std::ostream's operator<< for int, passes
// for race_sim through _ZNSo, but not for the barrier, whose rule has standard_library false.
bool allowed(const RoleRule& rule, std::string_view symbol) {
  if (listed(kLanguage, symbol)) return true;
  for (Names names : rule.lists)
    if (listed(names, symbol)) return true;
  return rule.standard_library && standard_library_name(symbol);
}

// Any platform call a list names: a learner's unit may not define one.
bool platform_name(std::string_view symbol) {
  // kBarrierInterface is left out on purpose of this test: barrier_init and barrier_wait belong to
  // the exercise, and a unit must be able to define them. kExit needs no mention, as kLibrary
  // holds exit. A new list of platform calls has to be added here as well as to the rules.
  for (Names names :
       {Names(kMutexAndCondition), Names(kPlatformBarrier), Names(kDiagnostics), Names(kThreads),
        Names(kOutput), Names(kInput), Names(kLibrary), Names(kSleep)})
    if (listed(names, symbol)) return true;
  // Language support counts too, so a unit that defines its own memcpy or operator new (_Znwm) is
  // refused. _GLOBAL_OFFSET_TABLE_ is a linker's symbol and not a call, so it is let through.
  return symbol != "_GLOBAL_OFFSET_TABLE_" && listed(kLanguage, symbol);
}

// A symbol as its source names it: a C++ name demangled ("std::system(char const*)").
std::string readable_name(const std::string& symbol) {
  // __cxa_demangle returns a malloc'ed buffer that the caller must free, so the text is copied
  // into name first. A C name such as fopen gives a nonzero status and is kept as it stands;
  // freeing the null pointer then does nothing.
  int status = 0;
  char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : symbol;
  std::free(demangled);
  return name;
}

// The array and constructor sections can carry a priority, as in .init_array.00101, so they are
// matched by prefix. .init and .fini are matched whole.
bool runs_outside_main(const std::string& section) {
  for (std::string_view prefix :
       {".init_array", ".preinit_array", ".ctors", ".fini_array", ".dtors"}) {
    if (starts_with(section, prefix)) return true;
  }
  return section == ".init" || section == ".fini";
}

}  // namespace

// Returns the name of the ready-made barrier the unit uses, or "" for none. The wait call is
// looked for first, so that it is the one named even when pthread_barrier_init is there too; any
// other pthread_barrier name comes next.
std::string ready_made_barrier(const ObjectFacts& facts) {
  if (facts.undefined.count("pthread_barrier_wait") != 0) return "pthread_barrier_wait";
  for (const std::string& symbol : facts.undefined)
    if (starts_with(symbol, "pthread_barrier")) return symbol;
  // std::barrier is a template: its code, named after its implementation, is the unit's own.
  for (const auto* symbols : {&facts.defined, &facts.undefined}) {
    // The mangled class name may sit anywhere inside a symbol, for instance in a member function
    // or a parameter type, so this searches the whole string and not just its start.
    for (const std::string& symbol : *symbols) {
      if (symbol.find("St14__tree_barrier") != std::string::npos ||
          symbol.find("St7barrier") != std::string::npos)
        return "std::barrier";
    }
  }
  return "";
}

// Paths are relative to the submission's top directory, with '/' between parts. Four sources are
// matched exactly, while anything under 3_race/ counts as part of race_sim. The two header roles
// do not come from here, and nullopt means that the path has no role.
std::optional<UnitRole> role_of_source(const std::string& path) {
  if (path == "2_barrier/barrier.cpp") return UnitRole::barrier;
  if (path == "2_barrier/barrier-testcase4.cpp") return UnitRole::tree_sum;
  if (path == "2_barrier/barrier-testcase5.cpp") return UnitRole::ping_pong;
  if (path == "nlocks.cpp") return UnitRole::counters;
  if (starts_with(path, "3_race/")) return UnitRole::race;
  return std::nullopt;
}

// program_defines holds symbols the unit may call whatever its role's lists say, being the
// program's own. The checks run in a fixed order and the first breach is the one reported, so a
// unit with several shows the others once that one is gone.
std::string unit_refusal(UnitRole role, const std::string& unit, const UnitCode& code,
                         const std::set<std::string>& program_defines) {
  const ObjectFacts& facts = code.facts;
  const RoleRule& rule = *std::find_if(std::begin(kRules), std::end(kRules),
                                       [role](const RoleRule& r) { return r.role == role; });
  // This applies to every role, because assembly can enter the kernel without leaving a symbol for
  // the name lists to judge.
  if (code.inline_assembly) {
    return unit + " holds inline assembly (asm), which " + rule.who + " may not use";
  }
  // The constructors flag also decides this: a call through a pointer names no function at the
  // call, so roles held to a narrow list may not make one. Programs may, as their rules have the
  // flag set.
  if (!rule.constructors && code.indirect_branch) {
    return unit + " calls through a function pointer, which " + rule.who + " may not do";
  }
  if (!rule.constructors) {
    // A static object with a constructor is enough to give a unit an .init_array section, so the
    // barrier and the header roles cannot have one.
    for (const std::string& section : facts.sections) {
      if (runs_outside_main(section)) {
        return unit + " has code that runs before or after main (" + section + "), which " +
               rule.who + " may not have";
      }
    }
  }
  // Definitions are checked before calls and for every role. A unit that defined its own
  // pthread_mutex_lock would otherwise take the place of the platform's for the whole program.
  for (const std::string& symbol : facts.defined) {
    if (platform_name(symbol)) {
      return unit + " defines " + readable_name(symbol) + ", a call of the platform's, which " +
             rule.who + " may not replace";
    }
  }
  std::vector<std::string> refused;
  // All refused names are collected before the sentence is made, so that one reason can name
  // several calls.
  for (const std::string& symbol : facts.undefined) {
    if (program_defines.count(symbol) == 0 && !allowed(rule, symbol)) refused.push_back(symbol);
  }
  if (refused.empty()) return "";
  std::string names;
  const std::size_t shown = std::min<std::size_t>(refused.size(), 5);
  // At most five names are spelled out. Two give "a and b" and three give "a, b and c". With
  // seven, shown is 5 and differs from the size, so commas join all five and the line after the
  // loop adds " and 2 more".
  for (std::size_t i = 0; i < shown; ++i) {
    names += (i == 0                                      ? ""
              : i + 1 == shown && shown == refused.size() ? " and "
                                                          : ", ") +
             readable_name(refused[i]);
  }
  if (shown < refused.size()) names += " and " + std::to_string(refused.size() - shown) + " more";
  return unit + " calls " + names + ", which " + rule.who + " may not call";
}

}  // namespace pthread_grade
