// Which race files a command line names, for race_check and race_lint alike. A PATH is a race
// file, or a directory whose `*.txt` regular files are taken (with `recursive`, those of every
// directory below it too). Files come out sorted by their path below the PATH they were found
// in, PATH by PATH, in the order given.
//
// A file named itself is taken whatever it is, so that reading it can refuse it with its reason
// ("not a regular file"); in a directory only regular files are taken, so a FIFO there is never
// opened. A PATH that does not exist is an error.
#ifndef PTHREAD_KIT_TOOLS_RACE_FILES_HPP
#define PTHREAD_KIT_TOOLS_RACE_FILES_HPP

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ptk_tools {

// The bound on a race file (64 MiB): far beyond any race a person writes, and what race_lint
// and race_check read of each.
inline constexpr std::size_t kMaxRaceFileBytes = std::size_t{64} << 20;

struct FoundRaceFile {
  std::filesystem::path path;   // as found from the PATH named
  std::filesystem::path below;  // the named directory's own name, then the path below it;
                                // empty for a file named itself
};

struct PathError {
  std::string path;
  std::string message;
};

std::vector<FoundRaceFile> find_race_files(const std::vector<std::string>& paths, bool recursive,
                                           std::optional<PathError>& error);

}  // namespace ptk_tools

#endif
