#include "scratch_directory.hpp"

#include <cstdlib>
#include <filesystem>

namespace ptk_tools {

ScratchDirectory::ScratchDirectory(const std::string& prefix, const std::string& fallback_base) {
  const char* tmpdir = std::getenv("TMPDIR");
  make(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : fallback_base, prefix);
}

ScratchDirectory ScratchDirectory::under(const std::string& base, const std::string& prefix) {
  ScratchDirectory directory;
  directory.make(base, prefix);
  return directory;
}

void ScratchDirectory::make(std::string base, const std::string& prefix) {
  // Absolute, so that a program run from it that changes directory still finds it.
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(base, ignored);
  if (!absolute.empty()) base = absolute.string();
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  namespace fs = std::filesystem;
  // What a program run in it made unreadable or unwritable is made the owner's again first.
  for (int round = 0; round < 8; ++round) {
    std::error_code error;
    fs::remove_all(path_, error);
    if (!error || !fs::exists(fs::symlink_status(path_, error))) return;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
    for (auto it = fs::recursive_directory_iterator(
             path_, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
    }
  }
}

}  // namespace ptk_tools
