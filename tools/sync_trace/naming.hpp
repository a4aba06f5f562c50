// Names for what a trace holds, as a learner wrote them, found with elfutils' libdw in the
// executables and libraries each image had mapped (its maps file), after the run: the preloaded
// tracer records addresses only. debuginfod is never asked (sync_trace unsets DEBUGINFOD_URLS),
// so naming never touches the network.
//
// - Threads: the name the program gave it (pthread_setname_np, prctl PR_SET_NAME), with its
//   creation number when two threads of a process were given one name; else "main" for the
//   first thread of a process; else the start routine's function and
//   the creation number ("Hare#2"); a thread that started in a library (std::thread) takes the
//   first function of the program's own code it ran; failing both, "thread#N".
// - Objects: a global or static object takes its symbol, with the member path where debug
//   information has it ("b1.lock", "locks[3]", "queue.not_empty"), stopping at a member the
//   size of the object itself (a std::mutex is its own name, not its inner pthread_mutex_t); an
//   object on the heap or a stack is named by heap_names.hpp: by the struct it is a member of
//   ("race.winner_lock"), else by its kind and first call site ("mutex#1 at bank.c:17").
// - Call sites: "file:line (function)", "function" without debug information, or, without a
//   symbol either (a stripped program), module and offset: "pigz+0x3081", the same in every run
//   and what `addr2line -e` takes.
// - Processes: "PID program", the program's file name.
#ifndef PTHREAD_KIT_SYNC_TRACE_NAMING_HPP
#define PTHREAD_KIT_SYNC_TRACE_NAMING_HPP

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "trace_model.hpp"

namespace sync_trace {

// One image's address space, as its maps file gives it.
class ImageNamer {
 public:
  explicit ImageNamer(const Image& image);
  ~ImageNamer();
  ImageNamer(const ImageNamer&) = delete;
  ImageNamer& operator=(const ImageNamer&) = delete;

  struct Location {
    std::string function;  // demangled, without its parameters
    std::string file;      // base name, "" without debug information
    int line = 0;
  };
  // The call a return address returns from.
  std::optional<Location> call(uint64_t return_address) const;
  // The instruction at an address (a faulting one, say).
  std::optional<Location> at(uint64_t address) const;
  // The file name of the module an address lies in ("libc.so.6"), "" when none.
  std::string module(uint64_t address) const;
  // An address as its module and its offset there, as the module's file has it ("pigz+0x3082"):
  // the same in every run, whatever the load address, and what `addr2line -e MODULE` takes;
  // the bare address outside every module.
  std::string module_offset(uint64_t address) const;
  // The function an address lies in.
  std::optional<std::string> function(uint64_t address) const;
  // A global or static object's name with its member path; `size` is the object's own size.
  std::optional<std::string> data(uint64_t address, uint64_t size) const;
  // Whether the address lies in the image's main executable.
  bool in_program(uint64_t address) const;

  // A synchronisation object inside a struct: its member path (".winner_lock", ".locks[2]",
  // ".barrier_time.lock"), offset and kind; or a struct inside it.
  struct Member {
    std::string path;
    uint64_t offset = 0;
    ObjectKind kind = ObjectKind::mutex;
    std::string type;  // a nested struct's type name ("" for a synchronisation object)
  };
  // A struct that a function points to (or holds), with what it contains.
  struct PointedStruct {
    std::string type;  // its name ("race", "account"), as the program calls it; a type of one
                       // name is the same type in every compilation unit
    uint64_t size = 0;
    std::vector<Member> objects;  // synchronisation objects, at any depth
    std::vector<Member> structs;  // structs, at any depth (with their type keys)
  };
  // The structs the parameters and variables of the function that made the call returning to
  // `return_address` point to (or are), with their synchronisation objects.
  std::vector<PointedStruct> pointed_structs(uint64_t return_address) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// "file:line (function)", "function", or, where nothing names it (a stripped program), the call
// as module+offset ("pigz+0x3081").
std::string site_text(const ImageNamer& namer, uint64_t return_address);

// Names the images, threads and objects of a trace.
void name_trace(Trace& trace);

// Whether a demangled function name is the C++ library's ("std::thread::_State_impl<…>").
bool is_library_function(const std::string& function);

// The functions of an executable that its author did not write, by its symbol table (the C++
// library's templates and inline functions compiled into it, names reserved to the
// implementation, the start-up code), as sorted, merged link-time address ranges; empty when
// the file cannot be read.
std::vector<std::pair<uint64_t, uint64_t>> library_code_ranges(const std::string& executable);

// A demangled name without its parameter list: "Turtle(void*)" -> "Turtle".
std::string short_function_name(const std::string& symbol);

}  // namespace sync_trace

#endif
