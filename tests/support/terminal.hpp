// Runs a program on a fresh pseudo-terminal, for programs whose output only shows at once when
// standard output is a terminal, and that do not end by themselves.
#ifndef PTHREAD_KIT_TESTS_TERMINAL_HPP
#define PTHREAD_KIT_TESTS_TERMINAL_HPP

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct TerminalRun {
  std::string screen;  // bytes read from the terminal
  bool alive_after_output = false;
  bool killed_by_test = false;
};

// The terminal is in raw mode, so "\n" arrives as it was written. Reads until `wanted` bytes have
// come (or 60 s pass) and whatever follows within a moment, notes whether the process is still
// running, and then kills it: only the process this call started.
TerminalRun run_on_terminal(const std::string& path, const std::vector<std::string>& argv,
                            std::size_t wanted, bool pin_to_one_cpu = false,
                            const std::vector<std::pair<std::string, std::string>>& extra_env = {});

}  // namespace testing_support

#endif
