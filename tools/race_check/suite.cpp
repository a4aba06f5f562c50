#include "suite.hpp"

#include <system_error>

namespace race_check {
namespace {

namespace fs = std::filesystem;

RaceFile describe_file(const fs::path& found, const fs::path& below_root) {
  RaceFile file;
  file.display = found.lexically_normal().string();
  file.name = found.stem().string();
  const fs::path absolute = fs::absolute(found).lexically_normal();
  const fs::path directory = absolute.parent_path();
  if (directory.has_parent_path() && directory != directory.root_path()) {
    file.run_directory = directory.parent_path();
    file.run_path = (directory.filename() / absolute.filename()).string();
  } else {
    file.run_directory = directory;  // a file in "/": no D to name
    file.run_path = absolute.filename().string();
  }
  std::string group;
  for (const fs::path& part : below_root.parent_path()) {
    if (part == "." || part.empty()) continue;
    if (!group.empty()) group += '.';
    group += part.string();
  }
  file.group = group.empty() ? directory.filename().string() : group;
  fs::path expected = absolute;
  expected.replace_extension(".out");
  // Anything there is the expected output; reading it refuses what is not a regular file.
  std::error_code ignored;
  if (fs::exists(fs::symlink_status(expected, ignored))) file.expected_output = expected;
  return file;
}

}  // namespace

std::vector<RaceFile> collect_suite(const std::vector<std::string>& paths, bool recursive,
                                    std::optional<ptk_tools::PathError>& error) {
  std::vector<RaceFile> files;
  for (const ptk_tools::FoundRaceFile& found :
       ptk_tools::find_race_files(paths, recursive, error)) {
    files.push_back(describe_file(found.path, found.below));
  }
  return files;
}

}  // namespace race_check
