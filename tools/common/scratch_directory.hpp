// A private directory (mkdtemp, mode 0700) that is removed with everything in it when the object
// goes. It is made under TMPDIR when that is set, else under `fallback_base`; its path is
// absolute.
#ifndef PTHREAD_KIT_TOOLS_COMMON_SCRATCH_DIRECTORY_HPP
#define PTHREAD_KIT_TOOLS_COMMON_SCRATCH_DIRECTORY_HPP

#include <string>
#include <utility>

namespace ptk_tools {

class ScratchDirectory {
 public:
  // `prefix`: the directory's name before its random part.
  explicit ScratchDirectory(const std::string& prefix, const std::string& fallback_base = "/tmp");
  // Made under `base` itself, whatever TMPDIR says.
  static ScratchDirectory under(const std::string& base, const std::string& prefix);
  ScratchDirectory(ScratchDirectory&& other) noexcept : path_(std::move(other.path_)) {
    other.path_.clear();
  }
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  // Empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  ScratchDirectory() = default;
  void make(std::string base, const std::string& prefix);
  std::string path_;
};

}  // namespace ptk_tools

#endif
