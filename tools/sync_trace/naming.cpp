#include "naming.hpp"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "heap_names.hpp"
#include "python_sites.hpp"

namespace sync_trace {
namespace {

// Separate debug information is looked for in the system's place only, not beside a program
// (whose directory may hold anything, a FIFO named as its debug file among them).
char system_debug_directory[] = "/usr/lib/debug";
char* debuginfo_path = system_debug_directory;
const Dwfl_Callbacks kCallbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                   dwfl_offline_section_address, &debuginfo_path};

struct Mapping {
  uint64_t begin;
  uint64_t end;
  uint64_t offset;
  std::string path;
};

// The kernel writes a newline in a path as "\012" (octal); a path read back has it again.
std::string unescaped_path(const std::string& text) {
  std::string path;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                    text.begin() + static_cast<std::ptrdiff_t>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                (text[i + 3] - '0'));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

std::vector<Mapping> parse_maps(const std::string& text) {
  std::vector<Mapping> maps;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    unsigned long long begin = 0, end = 0, offset = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %*s %*s%n", &begin, &end, perms, &offset,
                    &consumed) < 4) {
      continue;
    }
    std::string rest = line.substr(static_cast<std::size_t>(consumed));
    const auto start = rest.find_first_not_of(' ');
    rest = start == std::string::npos ? "" : rest.substr(start);
    maps.push_back({begin, end, offset, unescaped_path(rest)});
  }
  return maps;
}

std::string demangled(const char* symbol) {
  // Only a mangled name is decoded: the demangler also reads bare type codes, and a C global
  // named "m" or "b" is not "unsigned long" or "bool".
  if (std::strncmp(symbol, "_Z", 2) != 0) return symbol;
  int status = 0;
  char* text = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) return symbol;
  // A learner's file-local names read as they wrote them.
  constexpr std::string_view anonymous = "(anonymous namespace)::";
  std::string result;
  std::string_view rest = text;
  for (std::size_t at; (at = rest.find(anonymous)) != std::string_view::npos;) {
    result.append(rest.substr(0, at));
    rest.remove_prefix(at + anonymous.size());
  }
  result.append(rest);
  std::free(text);
  return result;
}

// ---- Types ----

// A type with its typedefs and qualifiers taken off, and the last typedef's name on the way.
struct Peeled {
  Dwarf_Die die;
  std::string named;  // the nearest typedef's name, "" when none
  bool ok = false;
};

Peeled peel(Dwarf_Die type) {
  Peeled peeled{type, "", true};
  for (int depth = 0; depth < 16; ++depth) {
    const int tag = dwarf_tag(&peeled.die);
    if (tag == DW_TAG_typedef) {
      if (const char* name = dwarf_diename(&peeled.die); name != nullptr && peeled.named.empty()) {
        peeled.named = name;
      }
    } else if (tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
               tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type) {
      return peeled;
    }
    Dwarf_Attribute attribute;
    if (dwarf_formref_die(dwarf_attr(&peeled.die, DW_AT_type, &attribute), &peeled.die) ==
        nullptr) {
      break;
    }
  }
  peeled.ok = false;
  return peeled;
}

bool type_of(Dwarf_Die* die, Dwarf_Die& type) {
  Dwarf_Attribute attribute;
  return dwarf_formref_die(dwarf_attr_integrate(die, DW_AT_type, &attribute), &type) != nullptr;
}

uint64_t size_of(Dwarf_Die type) {
  Dwarf_Die peeled;
  Dwarf_Word size = 0;
  if (dwarf_peel_type(&type, &peeled) != 0 || dwarf_aggregate_size(&peeled, &size) != 0) return 0;
  return size;
}

// Calls visit(child, tag, offset, type) for each member and base class of a struct type (its
// typedefs and qualifiers taken off) that has a location and a type; stops when it returns
// false.
template <typename Visit>
void members_of(Dwarf_Die type, Visit visit) {
  const Peeled peeled = peel(type);
  if (!peeled.ok) return;
  Dwarf_Die whole = peeled.die;
  Dwarf_Die child;
  if (dwarf_child(&whole, &child) != 0) return;
  do {
    const int tag = dwarf_tag(&child);
    if (tag != DW_TAG_member && tag != DW_TAG_inheritance) continue;
    Dwarf_Attribute attribute;
    Dwarf_Word location = 0;
    Dwarf_Die member_type;
    if (dwarf_formudata(dwarf_attr(&child, DW_AT_data_member_location, &attribute), &location) !=
            0 ||
        !type_of(&child, member_type)) {
      continue;
    }
    if (!visit(child, tag, static_cast<uint64_t>(location), member_type)) return;
  } while (dwarf_siblingof(&child, &child) == 0);
}

// The member path from `offset` within a variable of type `type`, stopping at a member no
// larger than the object itself.
void member_path(Dwarf_Die type, uint64_t offset, uint64_t size, std::string& path, int depth) {
  if (depth > 8) return;
  Dwarf_Die peeled;
  if (dwarf_peel_type(&type, &peeled) != 0) return;
  Dwarf_Word whole = 0;
  if (dwarf_aggregate_size(&peeled, &whole) != 0 || whole <= size) return;
  const int tag = dwarf_tag(&peeled);
  if (tag == DW_TAG_array_type) {
    Dwarf_Die element;
    Dwarf_Attribute attribute;
    if (dwarf_formref_die(dwarf_attr(&peeled, DW_AT_type, &attribute), &element) == nullptr) return;
    Dwarf_Word element_size = 0;
    Dwarf_Die element_peeled;
    if (dwarf_peel_type(&element, &element_peeled) != 0 ||
        dwarf_aggregate_size(&element_peeled, &element_size) != 0 || element_size == 0) {
      return;
    }
    path += fmt::format("[{}]", offset / element_size);
    member_path(element, offset % element_size, size, path, depth + 1);
    return;
  }
  if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type) return;
  members_of(type, [&](Dwarf_Die& child, int child_tag, uint64_t location, Dwarf_Die member_type) {
    const uint64_t member_size = size_of(member_type);
    if (offset < location || offset >= location + member_size) return true;
    if (child_tag == DW_TAG_member) {
      const char* name = dwarf_diename(&child);
      path += std::string(".") + (name != nullptr ? name : "?");
    }
    member_path(member_type, offset - location, size, path, depth + 1);
    return false;
  });
}

// The variable DIE whose location is `address` (in the module's own addresses).
bool find_variable(Dwarf* dwarf, uint64_t address, Dwarf_Die& out);

bool search_variables(Dwarf_Die& parent, uint64_t address, Dwarf_Die& out) {
  Dwarf_Die child;
  if (dwarf_child(&parent, &child) != 0) return false;
  do {
    const int tag = dwarf_tag(&child);
    if (tag == DW_TAG_namespace || tag == DW_TAG_structure_type || tag == DW_TAG_class_type) {
      if (search_variables(child, address, out)) return true;
      continue;
    }
    if (tag != DW_TAG_variable) continue;
    Dwarf_Attribute attribute;
    if (dwarf_attr(&child, DW_AT_location, &attribute) == nullptr) continue;
    Dwarf_Op* expression = nullptr;
    std::size_t length = 0;
    if (dwarf_getlocation(&attribute, &expression, &length) == 0 && length == 1 &&
        expression[0].atom == DW_OP_addr && expression[0].number == address) {
      out = child;
      return true;
    }
  } while (dwarf_siblingof(&child, &child) == 0);
  return false;
}

bool find_variable(Dwarf* dwarf, uint64_t address, Dwarf_Die& out) {
  Dwarf_Off offset = 0;
  Dwarf_Off next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dwarf, offset + header, &cu) != nullptr &&
        search_variables(cu, address, out)) {
      return true;
    }
    offset = next;
  }
  return false;
}

// A mapped file that is an ELF object, opened for reading; -1 for anything else. A mapping may
// be any file (the trace's own, one the program replaced with a FIFO, a device): it is opened
// without blocking and used only when it is a regular file that starts as an ELF file does.
int open_elf(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info {};
  char magic[4] = {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || pread(fd, magic, 4, 0) != 4 ||
      std::memcmp(magic, "\177ELF", 4) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A function of the kind the program's author did not write: the C++ library's (std::...), a
// name reserved to the implementation (__gthread_mutex_lock), or one declared in a system
// header.
bool library_scope(Dwarf_Die* scope, const std::string& name) {
  if (is_library_function(name) || name.rfind("__", 0) == 0) return true;
  const char* file = dwarf_decl_file(scope);
  return file != nullptr &&
         (std::strncmp(file, "/usr/include/", 13) == 0 || std::strncmp(file, "/usr/lib/", 9) == 0);
}

// The name of a subprogram or inlined subroutine, as it reads qualified and demangled: its
// linkage name (followed through the abstract instance and the in-class declaration), else its
// own name, which is the symbol of a C, extern "C" or main function.
std::string scope_name(Dwarf_Die* scope) {
  Dwarf_Attribute attribute;
  const char* linkage =
      dwarf_formstring(dwarf_attr_integrate(scope, DW_AT_linkage_name, &attribute));
  if (linkage == nullptr) {
    linkage = dwarf_formstring(dwarf_attr_integrate(scope, DW_AT_MIPS_linkage_name, &attribute));
  }
  if (linkage != nullptr) return short_function_name(demangled(linkage));
  const char* plain = dwarf_diename(scope);
  return plain == nullptr ? "" : plain;
}

// The first frame of the program's own code among the functions inlined at `address`,
// innermost first: each inlined call's site is where its caller called it (a frame without a
// line is the innermost function, the program's own, at the address's line). nullopt when the
// address is in no inlined function, or nothing is known.
std::optional<ImageNamer::Location> own_inlined_frame(Dwfl_Module* module, uint64_t address) {
  if (module == nullptr) return std::nullopt;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(module, address, &bias);
  if (cu == nullptr) return std::nullopt;
  // The innermost scope at the address, then every scope that holds it, inlined calls too.
  Dwarf_Die* innermost = nullptr;
  const int found_scopes = dwarf_getscopes(cu, address - bias, &innermost);
  if (found_scopes <= 0) return std::nullopt;
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes_die(&innermost[0], &scopes);
  std::free(innermost);
  if (count <= 0) return std::nullopt;
  std::vector<Dwarf_Die*> functions;
  for (int i = 0; i < count; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_inlined_subroutine || tag == DW_TAG_subprogram)
      functions.push_back(&scopes[i]);
  }
  std::optional<ImageNamer::Location> found;
  Dwarf_Files* files = nullptr;
  std::size_t file_count = 0;
  if (!functions.empty() && dwarf_tag(functions[0]) == DW_TAG_inlined_subroutine &&
      dwarf_getsrcfiles(cu, &files, &file_count) == 0) {
    const std::string innermost_name = scope_name(functions[0]);
    if (!innermost_name.empty() && !library_scope(functions[0], innermost_name)) {
      // The program's own function, inlined: named as it, at the address's line.
      found = ImageNamer::Location{innermost_name, "", 0};
    }
    for (std::size_t i = 1; !found && i < functions.size(); ++i) {
      const std::string name = scope_name(functions[i]);
      if (name.empty() || library_scope(functions[i], name)) continue;
      // Where functions[i] called the inlined functions[i - 1].
      Dwarf_Attribute attribute;
      Dwarf_Word file = 0;
      Dwarf_Word line = 0;
      if (dwarf_formudata(dwarf_attr(functions[i - 1], DW_AT_call_file, &attribute), &file) != 0 ||
          dwarf_formudata(dwarf_attr(functions[i - 1], DW_AT_call_line, &attribute), &line) != 0) {
        break;
      }
      const char* path = dwarf_filesrc(files, file, nullptr, nullptr);
      found = ImageNamer::Location{
          name, path != nullptr ? std::filesystem::path(path).filename().string() : "",
          static_cast<int>(line)};
    }
  }
  std::free(scopes);
  return found;
}

// ---- The structs a function points to ----

// The kind of synchronisation object a type is: one of the pthread types (through its typedef
// names), or a struct of the same size that holds one at its start (std::mutex,
// std::condition_variable).
std::optional<ObjectKind> sync_kind(Dwarf_Die type, int depth = 0) {
  if (depth > 6) return std::nullopt;
  for (Dwarf_Die at = type;;) {
    const int tag = dwarf_tag(&at);
    if (tag == DW_TAG_typedef) {
      const char* name = dwarf_diename(&at);
      const std::string_view text = name != nullptr ? name : "";
      if (text == "pthread_mutex_t" || text == "__gthread_mutex_t") return ObjectKind::mutex;
      if (text == "pthread_cond_t" || text == "__gthread_cond_t") return ObjectKind::condition;
      if (text == "pthread_barrier_t") return ObjectKind::barrier;
      if (text == "pthread_rwlock_t") return ObjectKind::rwlock;
      if (text == "sem_t") return ObjectKind::semaphore;
      if (text == "pthread_spinlock_t") return ObjectKind::spinlock;
      if (text == "pthread_once_t") return ObjectKind::once;
    } else if (tag != DW_TAG_const_type && tag != DW_TAG_volatile_type) {
      break;
    }
    Dwarf_Attribute attribute;
    if (dwarf_formref_die(dwarf_attr(&at, DW_AT_type, &attribute), &at) == nullptr)
      return std::nullopt;
  }
  const Peeled peeled = peel(type);
  const int tag = peeled.ok ? dwarf_tag(const_cast<Dwarf_Die*>(&peeled.die)) : 0;
  if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type) return std::nullopt;
  const uint64_t size = size_of(peeled.die);
  std::optional<ObjectKind> kind;
  members_of(type, [&](Dwarf_Die&, int, uint64_t offset, Dwarf_Die member_type) {
    if (offset != 0 || size_of(member_type) != size) return true;
    kind = sync_kind(member_type, depth + 1);
    return false;
  });
  return kind;
}

// The synchronisation objects and structs inside a struct type, at any depth (bounded).
void collect_members(Dwarf_Die type, const std::string& prefix, uint64_t base, int depth,
                     ImageNamer::PointedStruct& out) {
  if (depth > 6 || out.objects.size() > 4096) return;
  members_of(type, [&](Dwarf_Die& child, int tag, uint64_t location, Dwarf_Die member_type) {
    const char* name = dwarf_diename(&child);
    const std::string path =
        tag == DW_TAG_inheritance ? prefix : prefix + "." + (name != nullptr ? name : "?");
    const uint64_t offset = base + location;
    if (const std::optional<ObjectKind> kind = sync_kind(member_type)) {
      out.objects.push_back({path, offset, *kind, ""});
      return true;
    }
    const Peeled member = peel(member_type);
    if (!member.ok) return true;
    Dwarf_Die inner = member.die;
    const int inner_tag = dwarf_tag(&inner);
    if (inner_tag == DW_TAG_structure_type || inner_tag == DW_TAG_class_type) {
      const char* inner_name = dwarf_diename(&inner);
      out.structs.push_back(
          {path, offset, ObjectKind::mutex, inner_name != nullptr ? inner_name : member.named});
      collect_members(member_type, path, offset, depth + 1, out);
    } else if (inner_tag == DW_TAG_array_type) {
      Dwarf_Die element;
      const uint64_t element_size = type_of(&inner, element) ? size_of(element) : 0;
      const std::optional<ObjectKind> kind = element_size > 0 ? sync_kind(element) : std::nullopt;
      const uint64_t count = element_size > 0 ? size_of(member_type) / element_size : 0;
      for (uint64_t i = 0; kind && i < count && i < 1024; ++i) {
        out.objects.push_back(
            {fmt::format("{}[{}]", path, i), offset + i * element_size, *kind, ""});
      }
    }
    return true;
  });
}

// The struct a variable's type points to, refers to or is; with its name.
std::optional<std::pair<Dwarf_Die, std::string>> struct_of(Dwarf_Die type) {
  Peeled peeled = peel(type);
  if (!peeled.ok) return std::nullopt;
  int tag = dwarf_tag(&peeled.die);
  if (tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type ||
      tag == DW_TAG_rvalue_reference_type) {
    Dwarf_Die pointee;
    if (!type_of(&peeled.die, pointee)) return std::nullopt;
    peeled = peel(pointee);
    if (!peeled.ok) return std::nullopt;
    tag = dwarf_tag(&peeled.die);
  }
  if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type) return std::nullopt;
  const char* name = dwarf_diename(&peeled.die);
  std::string text = name != nullptr ? name : peeled.named;
  if (text.empty()) return std::nullopt;
  return std::make_pair(peeled.die, text);
}

// The parameters and variables of the scopes that hold `address` (inlined calls too).
std::vector<Dwarf_Die> variables_at(Dwfl_Module* module, uint64_t address) {
  std::vector<Dwarf_Die> variables;
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = module != nullptr ? dwfl_module_addrdie(module, address, &bias) : nullptr;
  if (cu == nullptr) return variables;
  Dwarf_Die* innermost = nullptr;
  const int found = dwarf_getscopes(cu, address - bias, &innermost);
  if (found <= 0) return variables;
  Dwarf_Die* scopes = nullptr;
  const int count = dwarf_getscopes_die(&innermost[0], &scopes);
  std::free(innermost);
  for (int i = 0; i < count; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if (tag == DW_TAG_compile_unit) break;
    Dwarf_Die child;
    if (dwarf_child(&scopes[i], &child) != 0) continue;
    do {
      const int child_tag = dwarf_tag(&child);
      if (child_tag == DW_TAG_formal_parameter || child_tag == DW_TAG_variable)
        variables.push_back(child);
    } while (dwarf_siblingof(&child, &child) == 0 && variables.size() < 256);
  }
  std::free(scopes);
  return variables;
}

}  // namespace

struct ImageNamer::State {
  Dwfl* dwfl = nullptr;
  std::vector<std::pair<uint64_t, uint64_t>> program;  // the main executable's mappings
};

ImageNamer::ImageNamer(const Image& image) : state_(std::make_unique<State>()) {
  state_->dwfl = dwfl_begin(&kCallbacks);
  if (state_->dwfl == nullptr) return;
  const std::vector<Mapping> maps = parse_maps(image.maps);
  std::map<std::string, uint64_t> base;  // each file's address for offset 0
  for (const Mapping& m : maps) {
    if (m.path.empty() || m.path[0] != '/') continue;
    if (m.path == image.program) state_->program.emplace_back(m.begin, m.end);
    if (m.offset == 0 && base.count(m.path) == 0) base[m.path] = m.begin;
  }
  dwfl_report_begin(state_->dwfl);
  for (const auto& [path, address] : base) {
    const int fd = open_elf(path);
    if (fd < 0) continue;
    const std::string name = std::filesystem::path(path).filename().string();
    // On success the descriptor is libdwfl's.
    if (dwfl_report_elf(state_->dwfl, name.c_str(), path.c_str(), fd, address, false) == nullptr &&
        dwfl_report_elf(state_->dwfl, name.c_str(), path.c_str(), fd, 0, false) == nullptr) {
      close(fd);
    }
  }
  dwfl_report_end(state_->dwfl, nullptr, nullptr);
}

ImageNamer::~ImageNamer() {
  if (state_->dwfl != nullptr) dwfl_end(state_->dwfl);
}

bool ImageNamer::in_program(uint64_t address) const {
  for (const auto& [begin, end] : state_->program) {
    if (address >= begin && address < end) return true;
  }
  return false;
}

std::optional<std::string> ImageNamer::function(uint64_t address) const {
  if (state_->dwfl == nullptr || address == 0) return std::nullopt;
  Dwfl_Module* module = dwfl_addrmodule(state_->dwfl, address);
  if (module == nullptr) return std::nullopt;
  const char* name = dwfl_module_addrname(module, address);
  if (name == nullptr) return std::nullopt;
  return short_function_name(demangled(name));
}

std::optional<ImageNamer::Location> ImageNamer::call(uint64_t return_address) const {
  if (return_address == 0) return std::nullopt;
  // The call instruction lies just before the address it returns to.
  return at(return_address - 1);
}

std::string ImageNamer::module(uint64_t address) const {
  if (state_->dwfl == nullptr) return "";
  Dwfl_Module* found = dwfl_addrmodule(state_->dwfl, address);
  const char* name = found != nullptr ? dwfl_module_info(found, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr)
                                      : nullptr;
  return name != nullptr ? name : "";
}

std::string ImageNamer::module_offset(uint64_t address) const {
  Dwfl_Module* found = state_->dwfl != nullptr ? dwfl_addrmodule(state_->dwfl, address) : nullptr;
  Dwarf_Addr bias = 0;
  if (found == nullptr || dwfl_module_getelf(found, &bias) == nullptr) {
    return fmt::format("{:#x}", address);
  }
  const char* name =
      dwfl_module_info(found, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  return fmt::format("{}+{:#x}", name != nullptr ? name : "?", address - bias);
}

std::optional<ImageNamer::Location> ImageNamer::at(uint64_t address) const {
  if (address == 0) return std::nullopt;
  const std::optional<std::string> name = function(address);
  if (!name) return std::nullopt;
  Dwfl_Module* module = dwfl_addrmodule(state_->dwfl, address);
  // Inside a library function inlined into the program (a lock_guard's lock), the program's
  // own frame that called it; inside the program's own inlined function, that function.
  std::optional<Location> own = own_inlined_frame(module, address);
  if (own && own->line != 0) return own;
  Location location{own ? own->function : *name, "", 0};
  if (Dwfl_Line* line = module != nullptr ? dwfl_module_getsrc(module, address) : nullptr) {
    int number = 0;
    const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr);
    if (file != nullptr) {
      location.file = std::filesystem::path(file).filename().string();
      location.line = number;
    }
  }
  return location;
}

std::optional<std::string> ImageNamer::data(uint64_t address, uint64_t size) const {
  if (state_->dwfl == nullptr || address == 0) return std::nullopt;
  Dwfl_Module* module = dwfl_addrmodule(state_->dwfl, address);
  if (module == nullptr) return std::nullopt;
  GElf_Sym symbol;
  GElf_Off offset = 0;
  const char* name =
      dwfl_module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr);
  if (name == nullptr || GELF_ST_TYPE(symbol.st_info) != STT_OBJECT ||
      offset >= std::max<uint64_t>(symbol.st_size, 1)) {
    return std::nullopt;
  }
  std::string path = short_function_name(demangled(name));
  Dwarf_Addr bias = 0;
  Dwarf* dwarf = dwfl_module_getdwarf(module, &bias);
  Dwarf_Die variable;
  if (dwarf != nullptr && find_variable(dwarf, address - offset - bias, variable)) {
    Dwarf_Attribute attribute;
    Dwarf_Die type;
    if (dwarf_formref_die(dwarf_attr_integrate(&variable, DW_AT_type, &attribute), &type) !=
        nullptr) {
      member_path(type, offset, size, path, 0);
    }
  } else if (offset != 0) {
    path += fmt::format("+{}", offset);
  }
  return path;
}

std::vector<ImageNamer::PointedStruct> ImageNamer::pointed_structs(uint64_t return_address) const {
  std::vector<PointedStruct> found;
  if (state_->dwfl == nullptr || return_address == 0) return found;
  const uint64_t address = return_address - 1;
  Dwfl_Module* module = dwfl_addrmodule(state_->dwfl, address);
  const auto add = [&](Dwarf_Die die, const std::string& name) {
    if (std::any_of(found.begin(), found.end(),
                    [&](const PointedStruct& s) { return s.type == name; })) {
      return;
    }
    PointedStruct entry;
    entry.type = name;
    entry.size = size_of(die);
    collect_members(die, "", 0, 0, entry);
    if (!entry.objects.empty()) found.push_back(std::move(entry));
  };
  for (Dwarf_Die variable : variables_at(module, address)) {
    Dwarf_Die type;
    if (!type_of(&variable, type)) continue;
    const std::optional<std::pair<Dwarf_Die, std::string>> pointed = struct_of(type);
    if (!pointed) continue;
    add(pointed->first, pointed->second);
    // And the structs its members point to (a transfer's from and to accounts).
    Dwarf_Die whole = pointed->first;
    Dwarf_Die child;
    if (dwarf_child(&whole, &child) != 0) continue;
    do {
      Dwarf_Die member_type;
      if (dwarf_tag(&child) != DW_TAG_member || !type_of(&child, member_type)) continue;
      const Peeled peeled = peel(member_type);
      if (!peeled.ok || dwarf_tag(const_cast<Dwarf_Die*>(&peeled.die)) != DW_TAG_pointer_type)
        continue;
      if (const auto inner = struct_of(member_type)) add(inner->first, inner->second);
    } while (dwarf_siblingof(&child, &child) == 0);
  }
  return found;
}

std::string short_function_name(const std::string& symbol) {
  // Cut at the parameter list: the first "(" outside template brackets and braces that is not
  // the "()" of an operator() name.
  int depth = 0;
  for (std::size_t i = 0; i < symbol.size(); ++i) {
    const char c = symbol[i];
    if (c == '<' || c == '{') {
      ++depth;
    } else if ((c == '>' || c == '}') && depth > 0) {
      --depth;
    } else if (c == '(' && depth == 0 && i > 0) {
      if (i >= 8 && symbol.compare(i - 8, 8, "operator") == 0 && i + 1 < symbol.size() &&
          symbol[i + 1] == ')') {
        ++i;
        continue;
      }
      return symbol.substr(0, i);
    }
  }
  return symbol;
}

std::string site_text(const ImageNamer& namer, uint64_t return_address) {
  const std::optional<ImageNamer::Location> call = namer.call(return_address);
  if (!call) return return_address == 0 ? "0x0" : namer.module_offset(return_address - 1);
  if (call->file.empty()) return call->function;
  return fmt::format("{}:{} ({})", call->file, call->line, call->function);
}

namespace {

uint64_t object_size(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::mutex:
      return sizeof(pthread_mutex_t);
    case ObjectKind::condition:
      return sizeof(pthread_cond_t);
    case ObjectKind::barrier:
      return sizeof(pthread_barrier_t);
    case ObjectKind::thread:
      return sizeof(pthread_t);
    case ObjectKind::rwlock:
      return sizeof(pthread_rwlock_t);
    case ObjectKind::semaphore:
      return sizeof(sem_t);
    case ObjectKind::futex:
      return sizeof(uint32_t);
    case ObjectKind::spinlock:
      return sizeof(pthread_spinlock_t);
    case ObjectKind::once:
      return sizeof(pthread_once_t);
  }
  return 1;
}

// "hare_tortoise.cpp:88", or the function, for a heap object's name.
std::string short_site(const ImageNamer& namer, uint64_t site) {
  const std::optional<ImageNamer::Location> call = namer.call(site);
  if (!call) return site == 0 ? "0x0" : namer.module_offset(site - 1);
  return call->file.empty() ? call->function : fmt::format("{}:{}", call->file, call->line);
}

// The first of a thread's frames (outermost first) in a function the program's author wrote:
// not one of the C++ library's templates compiled into the program.
std::optional<std::string> first_own_function(const ImageNamer& namer,
                                              const std::vector<uint64_t>& frames) {
  for (const uint64_t frame : frames) {
    const std::optional<ImageNamer::Location> call = namer.call(frame);
    if (call && !is_library_function(call->function)) return call->function;
  }
  return std::nullopt;
}

}  // namespace

bool is_library_function(const std::string& function) {
  // A template function's demangled name starts with its return type: "void std::__invoke<…>".
  const std::string_view name = std::string_view(function).substr(0, function.find('<'));
  for (const std::string_view space : {"std::", "__gnu_cxx::", "__cxxabiv1::"}) {
    const std::size_t at = name.find(space);
    if (at != std::string_view::npos && (at == 0 || name[at - 1] == ' ')) return true;
  }
  return false;
}

std::vector<std::pair<uint64_t, uint64_t>> library_code_ranges(const std::string& executable) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  const int fd = open_elf(executable);
  if (fd < 0) return ranges;
  elf_version(EV_CURRENT);
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  // The full symbol table where there is one, else the dynamic one.
  Elf_Scn* table = nullptr;
  GElf_Shdr table_header{};
  for (Elf_Scn* section = nullptr;
       elf != nullptr && (section = elf_nextscn(elf, section)) != nullptr;) {
    GElf_Shdr header;
    if (gelf_getshdr(section, &header) == nullptr) continue;
    if (header.sh_type == SHT_SYMTAB || (header.sh_type == SHT_DYNSYM && table == nullptr)) {
      table = section;
      table_header = header;
    }
  }
  Elf_Data* data = table != nullptr ? elf_getdata(table, nullptr) : nullptr;
  const std::size_t count = data != nullptr && table_header.sh_entsize > 0
                                ? table_header.sh_size / table_header.sh_entsize
                                : 0;
  for (std::size_t i = 0; i < count; ++i) {
    GElf_Sym symbol;
    if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr ||
        GELF_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_size == 0 ||
        symbol.st_shndx == SHN_UNDEF) {
      continue;
    }
    const char* raw = elf_strptr(elf, table_header.sh_link, symbol.st_name);
    if (raw == nullptr) continue;
    const std::string name = demangled(raw);
    const bool start_up = std::strcmp(raw, "_start") == 0 || std::strcmp(raw, "_init") == 0 ||
                          std::strcmp(raw, "_fini") == 0 || std::strcmp(raw, "frame_dummy") == 0 ||
                          std::strcmp(raw, "register_tm_clones") == 0 ||
                          std::strcmp(raw, "deregister_tm_clones") == 0;
    if (start_up || name.rfind("__", 0) == 0 || is_library_function(name)) {
      ranges.emplace_back(symbol.st_value, symbol.st_value + symbol.st_size);
    }
  }
  if (elf != nullptr) elf_end(elf);
  close(fd);
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

void name_trace(Trace& trace) {
  std::vector<std::unique_ptr<ImageNamer>> namers;
  for (Image& image : trace.images) {
    namers.push_back(std::make_unique<ImageNamer>(image));
    image.name =
        fmt::format("{} {}", image.pid, std::filesystem::path(image.program).filename().string());
  }
  for (Thread& thread : trace.threads) {
    const ImageNamer& namer = *namers[thread.image];
    std::optional<std::string> function;
    if (thread.routine != 0 && namer.in_program(thread.routine)) {
      function = namer.function(thread.routine);
    }
    if (!function) function = first_own_function(namer, thread.root_frames);
    if (!thread.python_root.empty()) function = thread.python_root;
    if (!thread.given_name.empty()) {
      thread.name = thread.given_name;
    } else if (thread.index == 0) {
      thread.name = "main";
    } else if (function) {
      thread.name = fmt::format("{}#{}", *function, thread.index);
    } else {
      thread.name = fmt::format("thread#{}", thread.index);
    }
  }
  // A name the program gave two threads of one image is told apart by their creation numbers.
  std::map<std::pair<std::size_t, std::string>, int> given;
  for (const Thread& thread : trace.threads) {
    if (!thread.given_name.empty()) ++given[{thread.image, thread.name}];
  }
  for (Thread& thread : trace.threads) {
    if (!thread.given_name.empty() && given[{thread.image, thread.name}] > 1) {
      thread.name += fmt::format("#{}", thread.index);
    }
  }
  // A joined thread's handle is named by the thread it is.
  std::map<std::pair<std::size_t, uint64_t>, const Thread*> by_index;
  for (const Thread& thread : trace.threads) by_index[{thread.image, thread.index}] = &thread;
  std::map<std::pair<std::size_t, uint64_t>, std::string> handle_names;
  for (const Instant& instant : trace.instants) {
    if (instant.type != EventType::thread_create) continue;
    const std::size_t image = trace.threads[instant.thread].image;
    const auto created = by_index.find({image, instant.aux});
    if (created != by_index.end()) handle_names[{image, instant.object}] = created->second->name;
  }
  // Globals by their symbol; the rest, image by image, by what the functions that use them
  // point to, or by their first call site.
  std::vector<std::vector<std::size_t>> others(trace.images.size());
  for (std::size_t o = 0; o < trace.objects.size(); ++o) {
    ObjectStats& object = trace.objects[o];
    const ImageNamer& namer = *namers[object.image];
    if (object.kind == ObjectKind::thread) {
      const auto it = handle_names.find({object.image, object.address});
      if (it != handle_names.end()) {
        object.name = it->second;
        continue;
      }
    }
    if (!object.opened_as.empty()) {  // a named semaphore is its name
      object.name = object.opened_as;
      continue;
    }
    if (const std::optional<std::string> global =
            namer.data(object.address, object_size(object.kind))) {
      object.name = *global;
      continue;
    }
    others[object.image].push_back(o);
  }
  for (std::size_t image = 0; image < trace.images.size(); ++image) {
    const ImageNamer& namer = *namers[image];
    std::map<uint64_t, std::vector<ImageNamer::PointedStruct>> structs_at;  // by site
    std::vector<HeapObject> heap;
    for (const std::size_t o : others[image]) {
      const ObjectStats& object = trace.objects[o];
      HeapObject entry{object.address, object.kind, {}, {}};
      for (const uint64_t site : object.sites) {
        if (is_python_site(site)) {
          entry.sites.push_back(python_site_text(trace.python_sites[site & ~kPythonSiteKey], true));
          continue;
        }
        entry.sites.push_back(short_site(namer, site));
        auto found = structs_at.find(site);
        if (found == structs_at.end())
          found = structs_at.emplace(site, namer.pointed_structs(site)).first;
        for (const ImageNamer::PointedStruct& pointed : found->second) {
          if (std::none_of(
                  entry.structs.begin(), entry.structs.end(),
                  [&](const ImageNamer::PointedStruct& s) { return s.type == pointed.type; })) {
            entry.structs.push_back(pointed);
          }
        }
      }
      heap.push_back(std::move(entry));
    }
    const std::vector<std::string> names = heap_names(heap);
    for (std::size_t i = 0; i < names.size(); ++i) trace.objects[others[image][i]].name = names[i];
  }
  // Every call site a wait or a release shows.
  const auto name_site = [&](std::size_t thread, uint64_t site) {
    const std::size_t image = trace.threads[thread].image;
    const auto key = std::make_pair(image, site);
    if (site != 0 && trace.site_names.count(key) == 0) {
      trace.site_names[key] = site_text(*namers[image], site);
    }
  };
  for (const Wait& wait : trace.waits) name_site(wait.thread, wait.site[0]);
  for (const Release& release : trace.releases) name_site(release.thread, release.site);
  for (const Instant& instant : trace.instants) name_site(instant.thread, instant.site);
  for (const LockOrder& order : trace.lock_orders) {
    name_site(order.thread, order.first_site);
    name_site(order.thread, order.second_site);
  }
  for (const Misuse& misuse : trace.misuses) name_site(misuse.thread, misuse.site);
  for (const ObjectStats& object : trace.objects) {  // a semaphore's or a futex's last release
    if (object.last_post_thread < trace.threads.size())
      name_site(object.last_post_thread, object.last_post_site);
  }
  for (const auto& [taken, site] : trace.take_sites) name_site(taken.first, site);
  for (std::size_t t = 0; t < trace.live_threads.size(); ++t) {
    if (trace.live_threads[t].state == ThreadState::blocked)
      name_site(t, trace.live_threads[t].site);
  }
}

}  // namespace sync_trace
