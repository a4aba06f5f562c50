#include "scratch_directory.hpp"

#include <cstdlib>
#include <filesystem>

namespace ptk_tools {

ScratchDirectory::ScratchDirectory(const std::string& prefix, const std::string& fallback_base) {
  const char* tmpdir = std::getenv("TMPDIR");
  const std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : fallback_base;
  std::string pattern = base + "/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  if (path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace ptk_tools
