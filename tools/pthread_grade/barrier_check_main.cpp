// ptk_barrier_check: the barrier property suite on one barrier implementation, the one whose
// header and body it is built with (the kit's, or a learner's), reached through
// barrier_adapter.hpp. One line per participant count:
// "pass N threads x U uses", or "FAIL N threads x U uses: VIOLATION" as soon as the first
// violation is seen (a broken barrier may hang after it; the caller bounds the time). Exit status
// 0 when every count passed, 1 when one failed, 2 for a usage error.
//
// usage: ptk_barrier_check [--threads N] [--uses U] [--salt S]
//   (default: every N from 1 to 16, 2000 uses, no salt: barrier_properties.hpp's pass_line)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/pthread_grade/barrier_adapter.hpp"
#include "tools/pthread_grade/barrier_properties.hpp"

namespace {

bool number_argument(const char* text, long low, long high, long& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  out = value;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long first = 1, last = 16, uses = 2000, salt = 0;
  const char* const usage = "usage: ptk_barrier_check [--threads N] [--uses U] [--salt S]\n";
  for (int i = 1; i < argc; ++i) {
    long value = 0;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(usage, stdout);
      std::puts("Runs the barrier property suite with N threads (default: every N from 1 to 16)");
      std::puts("for U uses (default 2000); exit status 0 when all passed, 1 when one failed.");
      return 0;
    }
    if (i + 1 < argc && std::strcmp(argv[i], "--threads") == 0 &&
        number_argument(argv[i + 1], 1, 256, value)) {
      first = last = value;
      ++i;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--uses") == 0 &&
               number_argument(argv[i + 1], 1, 100000000, value)) {
      uses = value;
      ++i;
    } else if (i + 1 < argc && std::strcmp(argv[i], "--salt") == 0 &&
               number_argument(argv[i + 1], 0, 2147483647, value)) {
      salt = value;
      ++i;
    } else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  const pthread_grade::BarrierUnderTest barrier{ptk_make_barrier, ptk_wait_barrier};
  bool all = true;
  for (long n = first; n <= last; ++n) {
    const pthread_grade::PropertyResult r = pthread_grade::check_in_step(
        barrier, static_cast<int>(n), uses,
        [n, uses](const std::string& violation) {
          std::printf("%s\n", pthread_grade::fail_line(n, uses, violation).c_str());
          std::fflush(stdout);
        },
        static_cast<uint64_t>(salt));
    if (r.passed) {
      std::printf("%s\n", pthread_grade::pass_line(n, uses, static_cast<uint64_t>(salt)).c_str());
    }
    std::fflush(stdout);
    all = all && r.passed;
  }
  return all ? 0 : 1;
}
