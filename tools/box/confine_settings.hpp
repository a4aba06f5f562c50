// What libptk_confine.so (confine_preload.cpp) and the tools that preload it agree on: its file
// name and the variable that names the one file the program may open. Plain constants, so that
// the library needs no C++ library.
#ifndef PTHREAD_KIT_TOOLS_BOX_CONFINE_SETTINGS_HPP
#define PTHREAD_KIT_TOOLS_BOX_CONFINE_SETTINGS_HPP

namespace ptk_confine {

inline constexpr const char kLibraryName[] = "libptk_confine.so";
// The path the program may open for reading, exactly as it opens it; unset: none.
inline constexpr const char kInputVariable[] = "PTK_CONFINE_INPUT";

}  // namespace ptk_confine

#endif
