#include "suite.hpp"

#include <algorithm>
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
  std::error_code ignored;
  if (fs::is_regular_file(expected, ignored)) file.expected_output = expected;
  return file;
}

bool is_race_file(const fs::directory_entry& entry) {
  std::error_code ignored;
  return entry.path().extension() == ".txt" && entry.is_regular_file(ignored);
}

void collect_directory(const fs::path& root, bool recursive, std::vector<RaceFile>& files) {
  std::vector<fs::path> found;
  std::error_code error;
  if (recursive) {
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      if (is_race_file(*it)) found.push_back(it->path());
    }
  } else {
    for (auto it = fs::directory_iterator(root, error); !error && it != fs::directory_iterator();
         it.increment(error)) {
      if (is_race_file(*it)) found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end());
  // The group starts with the named directory's own name.
  const fs::path named = fs::absolute(root).lexically_normal();
  const fs::path root_name = (named.has_filename() ? named : named.parent_path()).filename();
  for (const fs::path& path : found) {
    files.push_back(describe_file(path, root_name / path.lexically_relative(root)));
  }
}

}  // namespace

std::vector<RaceFile> collect_suite(const std::vector<std::string>& paths, bool recursive,
                                    std::optional<SuiteError>& error) {
  std::vector<RaceFile> files;
  for (const std::string& path : paths) {
    std::error_code status_error;
    const fs::file_status status = fs::status(path, status_error);
    if (fs::is_directory(status)) {
      collect_directory(path, recursive, files);
    } else if (fs::exists(status)) {
      files.push_back(describe_file(path, fs::path()));
    } else {
      error = SuiteError{path, status_error ? status_error.message() : "no such file"};
      return {};
    }
  }
  return files;
}

}  // namespace race_check
