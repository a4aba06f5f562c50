/*
 * Turns the bytes of a relocatable ELF object into sets of section and symbol names with libelf,
 * and scans assembly text line by line for two signs: inline assembly, and branches through a
 * pointer. The object reader returns nullopt and fills the error text when it refuses the bytes;
 * the two scanners keep no state and stop at the first line that decides the answer.
 */
#include "object_file.hpp"

#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <string_view>
#include <vector>

namespace pthread_grade {

namespace {

struct ElfEnd {
  void operator()(Elf* elf) const { elf_end(elf); }
};

}  // namespace

std::optional<ObjectFacts> read_object(const std::string& bytes, std::string& error) {
  // libelf wants elf_version called before it opens anything; elf_memory fails without it.
  if (elf_version(EV_CURRENT) == EV_NONE) {
    error = "libelf is out of date";
    return std::nullopt;
  }
  // libelf reads a copy: it may not write into the caller's string, and never past its size.
  std::vector<char> copy(bytes.begin(), bytes.end());
  // Declared after copy, so that elf_end runs before the buffer that libelf reads from is freed.
  std::unique_ptr<Elf, ElfEnd> elf(elf_memory(copy.data(), copy.size()));
  GElf_Ehdr header{};
  if (!elf || elf_kind(elf.get()) != ELF_K_ELF || gelf_getehdr(elf.get(), &header) == nullptr ||
      header.e_type != ET_REL) {
    error = "not a compiled unit (a relocatable ELF object)";
    return std::nullopt;
  }
  std::size_t names = 0;
  // Asked of libelf, not taken from header.e_shstrndx, a field too small for the index when an
  // object has very many sections.
  if (elf_getshdrstrndx(elf.get(), &names) != 0) {
    error = "an object without section names";
    return std::nullopt;
  }
  ObjectFacts facts;
  for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf.get(), section)) != nullptr;) {
    GElf_Shdr shdr{};
    if (gelf_getshdr(section, &shdr) == nullptr) continue;
    if (const char* name = elf_strptr(elf.get(), names, shdr.sh_name)) facts.sections.insert(name);
    if (shdr.sh_type != SHT_SYMTAB) continue;
    Elf_Data* data = elf_getdata(section, nullptr);
    if (data == nullptr || shdr.sh_entsize == 0) continue;
    const std::size_t count = shdr.sh_size / shdr.sh_entsize;
    // Entry 0 of an ELF symbol table is reserved. Local symbols are dropped below, since other
    // units cannot link to them.
    for (std::size_t i = 1; i < count; ++i) {
      GElf_Sym symbol{};
      if (gelf_getsym(data, static_cast<int>(i), &symbol) == nullptr) continue;
      const int binding = GELF_ST_BIND(symbol.st_info);
      if (binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) continue;
      const char* name = elf_strptr(elf.get(), shdr.sh_link, symbol.st_name);
      if (name == nullptr || *name == '\0') continue;
      (symbol.st_shndx == SHN_UNDEF ? facts.undefined : facts.defined).insert(name);
    }
  }
  return facts;
}

bool has_inline_assembly(const std::string& assembly) {
  for (std::size_t at = 0; at < assembly.size();) {
    const std::size_t end = std::min(assembly.find('\n', at), assembly.size());
    std::size_t first = at;
    while (first < end && (assembly[first] == ' ' || assembly[first] == '\t')) ++first;
    // "#NO_APP" does not match, for its first four characters are "#NO_".
    if (assembly.compare(first, 4, "#APP") == 0) return true;
    at = end + 1;
  }
  return false;
}

// "notrack jmp *%rax" loses its prefix, starts with "jmp", has a star and no GOT operand, so the
// answer is true; "call puts" has no star and is passed over.
bool has_indirect_branch(const std::string& assembly) {
  for (std::size_t at = 0; at < assembly.size();) {
    const std::size_t end = std::min(assembly.find('\n', at), assembly.size());
    std::string_view line(assembly.data() + at, end - at);
    at = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.substr(0, 8) == "notrack ") line.remove_prefix(8);
    const bool branch = line.substr(0, 4) == "call" || line.substr(0, 3) == "jmp";
    if (!branch) continue;
    const std::size_t star = line.find('*');
    if (star == std::string_view::npos) continue;
    if (line.find("@GOTPCREL(%rip)", star) != std::string_view::npos) continue;
    return true;
  }
  return false;
}

}  // namespace pthread_grade
