// Loaded with LD_PRELOAD in place of the C library's sleep, so that lock_counters' final
// 10000-second pause returns at once and the program ends normally (under valgrind too, which
// reports its findings at exit).
//
// With PTK_PAUSE_MARK set, the stand-in first writes that text straight to file descriptor 1,
// past the standard output stream's buffer: whatever precedes the mark on a pipe had reached it
// before the pause, whatever follows arrived when the process ended.
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern "C" unsigned sleep(unsigned) {
  if (const char* mark = std::getenv("PTK_PAUSE_MARK")) {
    const ssize_t written = write(1, mark, std::strlen(mark));
    static_cast<void>(written);
  }
  return 0;
}
