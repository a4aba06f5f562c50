#include "program_path.hpp"

#include "pthread_kit_build_info.hpp"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace ptk_tools {

namespace fs = std::filesystem;

std::string cannot_execute(const std::string& program) {
  std::error_code error;
  const fs::file_status status = fs::status(program, error);
  if (error) return error.message();
  if (!fs::is_regular_file(status)) return "not a regular file";
  if (access(program.c_str(), X_OK) != 0) return std::strerror(errno);
  return "";
}

std::string resolve_program(const std::string& named, std::string& why) {
  if (named.find('/') != std::string::npos) {
    why = cannot_execute(named);
    return why.empty() ? fs::absolute(named).lexically_normal().string() : "";
  }
  const char* path = std::getenv("PATH");
  std::string directories = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = directories.find(':', start);
    const std::string directory = directories.substr(start, end - start);
    const fs::path candidate = fs::path(directory.empty() ? "." : directory) / named;
    if (cannot_execute(candidate.string()).empty()) {
      return fs::absolute(candidate).lexically_normal().string();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  why = "not found on PATH";
  return "";
}

fs::path own_directory() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::current_path() : self.parent_path();
}

std::string find_beside(const char* name) {
  const fs::path here = own_directory();
  for (const fs::path& candidate :
       {here / name, (here / kPrivateLibFromBindir / name).lexically_normal()}) {
    std::error_code error;
    if (fs::is_regular_file(candidate, error)) return candidate.string();
  }
  return "";
}

namespace {

// The first bytes of a file (an ELF header's worth); how many were read (-1: none).
ssize_t file_head(const char* path, unsigned char (&head)[sizeof(Elf64_Ehdr)]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  const ssize_t got = read(fd, head, sizeof head);
  close(fd);
  return got;
}

}  // namespace

bool takes_our_preload(const std::string& program) {
  unsigned char head[sizeof(Elf64_Ehdr)] = {};
  const ssize_t got = file_head(program.c_str(), head);
  if (got >= 2 && head[0] == '#' && head[1] == '!') return true;
  unsigned char own[sizeof(Elf64_Ehdr)] = {};
  if (got != static_cast<ssize_t>(sizeof head) || std::memcmp(head, ELFMAG, SELFMAG) != 0 ||
      file_head("/proc/self/exe", own) != static_cast<ssize_t>(sizeof own)) {
    return false;
  }
  // e_machine sits at the same offset in both classes' headers.
  constexpr std::size_t kMachine = offsetof(Elf64_Ehdr, e_machine);
  static_assert(kMachine == offsetof(Elf32_Ehdr, e_machine));
  return head[EI_CLASS] == own[EI_CLASS] && head[EI_DATA] == own[EI_DATA] &&
         std::memcmp(head + kMachine, own + kMachine, sizeof(Elf64_Half)) == 0;
}

}  // namespace ptk_tools
