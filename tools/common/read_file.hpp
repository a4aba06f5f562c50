// Reading the files the tools are named, whatever a path turns out to be. Only regular files are
// read: a FIFO, a device, a socket or a directory is refused without a single byte taken or a
// wait for a writer (the path is opened without blocking and examined before any read), so a
// process substitution is not consumed and /dev/zero is not read for ever. A file over the bound
// is refused before it is read, so memory stays within the bound; so is one that grows past it
// while it is read.
#ifndef PTHREAD_KIT_TOOLS_READ_FILE_HPP
#define PTHREAD_KIT_TOOLS_READ_FILE_HPP

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace ptk_tools {

struct FileBytes {
  std::optional<std::string> bytes;  // the whole file, when it could be read
  std::string error;                 // why not: "not a regular file", "No such file or ...", ...
};

FileBytes read_regular_file(const std::string& path, std::size_t max_bytes);

// The same for a file that another program made, which may have put anything at the path: a
// symbolic link is refused, not followed, and so is a file that `owner`, when given, does not
// own (the sandboxed user the program ran as).
FileBytes read_untrusted_file(const std::string& path, std::size_t max_bytes,
                              std::optional<uid_t> owner = std::nullopt);

// Standard input, whatever it is, up to the bound ("-" on race_lint's command line).
FileBytes read_standard_input(std::size_t max_bytes);

// "4 GiB", "64 MiB", "100000 bytes": a size for messages.
std::string size_text(std::size_t bytes);

// "10 s", "10.9 s", "0.25 s": a time limit for messages, at most one decimal (two below a
// second), trailing zeros dropped.
std::string seconds_text(double seconds);

}  // namespace ptk_tools

#endif
