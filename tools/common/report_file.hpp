// Writing a report, a chart or a page to a path the user named, without ever destroying what
// should not be.
// - A regular file, or a path where nothing is yet: the content goes whole into a temporary file
//   in the same directory (a short name, so any legal target name works), then is renamed over
//   the target. A reader never sees half a report, a failed write leaves the old file as it was,
//   and a replaced file keeps its permissions. A file the user may not write (mode 0444) is not
//   replaced: "Permission denied", as cp says.
// - A symbolic link is followed: the file it leads to is replaced and the link stays.
// - A device, a FIFO, a socket, and /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N:
//   written through, as a terminal or a pipe is written; nothing is renamed over them. A FIFO
//   that nobody reads is an error at once, not a wait.
// - A directory is an error.
// Errors come back as their reason ("No space left on device"), never as an exception.
#ifndef PTHREAD_KIT_TOOLS_REPORT_FILE_HPP
#define PTHREAD_KIT_TOOLS_REPORT_FILE_HPP

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ptk_tools {

// "" when written, else why not.
std::string write_report(const std::string& path, std::string_view content);

// The same, for a report too large to build in memory first: written piece by piece, under the
// same rules; a replaced file is only replaced at commit, and a report given up is never seen.
class ReportStream {
 public:
  // Opens the report; on failure `error()` says why and nothing else does anything.
  explicit ReportStream(const std::string& path);
  ~ReportStream();  // gives up (removes the temporary file) unless committed
  ReportStream(const ReportStream&) = delete;
  ReportStream& operator=(const ReportStream&) = delete;

  // Buffered; false once anything has failed.
  bool write(std::string_view text);
  // Writes the rest and puts the report in place; "" when done, else why not.
  std::string commit();
  const std::string& error() const { return error_; }

 private:
  bool flush();
  int fd_ = -1;
  std::string target_;     // what the temporary file is renamed to ("" when written through)
  std::string temporary_;  // "" when written through
  std::string buffer_;
  std::string error_;
};

// Which file a path names, symbolic links followed; nullopt when there is none.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> identity_of(const std::string& path);

// Refuses outputs (option, path) that name one file under two options, or that would overwrite
// an input (what it is, path) of the run; "" when there is no conflict. "-" is standard output
// and conflicts with nothing.
std::string output_conflict(const std::vector<std::pair<std::string, std::string>>& outputs,
                            const std::vector<std::pair<std::string, std::string>>& inputs);

}  // namespace ptk_tools

#endif
