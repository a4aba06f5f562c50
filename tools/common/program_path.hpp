// Finding the program a tool is asked to run, as a shell would: a name with a slash from the
// current directory, a bare name on PATH (an empty entry is the current directory); and the
// kit's own helpers, beside the running tool or in its private library folder.
#ifndef PTHREAD_KIT_TOOLS_PROGRAM_PATH_HPP
#define PTHREAD_KIT_TOOLS_PROGRAM_PATH_HPP

#include <filesystem>
#include <string>

namespace ptk_tools {

// Why a program cannot be run, or "" when it is an executable regular file.
std::string cannot_execute(const std::string& program);

// The program's absolute path; "" with `why` when there is none ("not found on PATH", or why
// the file named cannot be run).
std::string resolve_program(const std::string& named, std::string& why);

// The directory of the running program (the current one if /proc cannot say).
std::filesystem::path own_directory();

// A file of the kit beside the running tool (the build tree) or in its private library folder
// (installed); "" when neither has it.
std::string find_beside(const char* name);

// Whether a library of the kit can be preloaded into `program` without a word from the dynamic
// loader: an ELF file of this process's class and machine (a static one ignores the preload), or
// a script ("#!", whose interpreter is taken to be such a program). Another kind of file, a
// 32-bit program say, would have the loader complain on its standard error.
bool takes_our_preload(const std::string& program);

}  // namespace ptk_tools

#endif
