// The whole of a file as bytes, for our tools: nullopt when it cannot be opened or read.
#ifndef PTHREAD_KIT_TOOLS_READ_FILE_HPP
#define PTHREAD_KIT_TOOLS_READ_FILE_HPP

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ptk_tools {

inline std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return bytes.str();
}

}  // namespace ptk_tools

#endif
