// Where a text stands in a source file, for tests that expect a program's reports to name its
// lines: the expectation follows the source instead of a number that goes stale when it moves.
#ifndef PTHREAD_KIT_TESTS_SOURCE_LINES_HPP
#define PTHREAD_KIT_TESTS_SOURCE_LINES_HPP

#include <fstream>
#include <string>

namespace ptk_test {

// The 1-based line of the `nth` (1-based) line of `path` that contains `text`; 0 when none does.
inline int line_containing(const std::string& path, const std::string& text, int nth = 1) {
  std::ifstream in(path);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.find(text) != std::string::npos && --nth == 0) return number;
  }
  return 0;
}

}  // namespace ptk_test

#endif
