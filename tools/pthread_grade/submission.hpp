// A learner's submission as pthread_grade reads it: the source files of the exercise's layout
// (2_barrier/, 3_race/, common/ and the top directory), read into memory once, safely, whatever
// the directory holds.
//
// Guarantees:
// - Only the layout's directories are looked in, and in them only files whose names are plain
//   (letters, digits, '_', '-', '.'; not starting with '.') and end in .cpp, .hpp, .h or .c.
//   Anything else is passed over without being opened: a name with a newline, a FIFO, a device.
// - Nothing is followed out of the submission: a directory or a file that is a symbolic link is
//   refused (opened with O_NOFOLLOW, then examined), and so is anything but a regular file.
// - A file over kMaxSourceBytes, or a directory with more than kMaxFilesPerDirectory sources,
//   is refused before it is read; memory stays within their product.
// - Every refusal is kept as a problem ("2_barrier/barrier.cpp: a symbolic link"), so that the
//   Part that needs the file can say why it got nothing.
#ifndef PTHREAD_KIT_TOOLS_PTHREAD_GRADE_SUBMISSION_HPP
#define PTHREAD_KIT_TOOLS_PTHREAD_GRADE_SUBMISSION_HPP

#include <cstddef>
#include <map>
#include <string>

namespace pthread_grade {

inline constexpr std::size_t kMaxSourceBytes = std::size_t{1} << 20;
inline constexpr std::size_t kMaxFilesPerDirectory = 64;

struct Submission {
  std::string error;                            // why nothing could be read ("" when it could)
  std::map<std::string, std::string> files;     // "2_barrier/barrier.cpp" -> its bytes
  std::map<std::string, std::string> problems;  // a file of the layout that was refused -> why
};

Submission read_submission(const std::string& directory);

// Whether `name` is one a source of the layout may have (see above).
bool plain_source_name(const std::string& name);

}  // namespace pthread_grade

#endif
