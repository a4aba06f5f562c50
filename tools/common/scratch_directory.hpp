// A private directory (mkdtemp, mode 0700) that is removed with everything in it when the object
// goes. It is made under TMPDIR when that is set, else under `fallback_base`; its path is
// absolute.
#ifndef PTHREAD_KIT_TOOLS_COMMON_SCRATCH_DIRECTORY_HPP
#define PTHREAD_KIT_TOOLS_COMMON_SCRATCH_DIRECTORY_HPP

#include <string>

namespace ptk_tools {

class ScratchDirectory {
 public:
  // `prefix`: the directory's name before its random part.
  explicit ScratchDirectory(const std::string& prefix, const std::string& fallback_base = "/tmp");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  // Empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ptk_tools

#endif
