// Race files in every layout the reader's formats allow, and mutations of them, for tests that
// hold the reader (and what is built on it) against a reference.
#ifndef PTHREAD_KIT_TESTS_RACE_FILE_GENERATOR_HPP
#define PTHREAD_KIT_TESTS_RACE_FILE_GENERATOR_HPP

#include <random>
#include <string>

namespace race_model {

struct RaceFileGenerator {
  std::mt19937 rng;
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }

  std::string space() {
    static const char* const kRuns[] = {"", " ", "\n", "\r\n", "\t", "\v", "\f", "  \n\t", "\n\n"};
    return kRuns[pick(0, 8)];
  }
  std::string number() {
    static const char* const kEdges[] = {"2147483647",
                                         "-2147483648",
                                         "2147483648",
                                         "-2147483649",
                                         "99999999999999999999",
                                         "0",
                                         "-0",
                                         "+0",
                                         "000000000000000000000000007"};
    if (pick(0, 9) == 0) return kEdges[pick(0, 8)];
    std::string text = pick(0, 5) == 0 ? "-" : (pick(0, 7) == 0 ? "+" : "");
    if (pick(0, 6) == 0) text += "00";
    return text + std::to_string(pick(0, 200000));
  }
  char letter() {
    static const char kLetters[] = "TTHhX7+-#\x80\xff";
    return kLetters[pick(0, 10)];
  }

  std::string file() {
    std::string text = space();
    for (int i = 0; i < 6; ++i) text += number() + space() + (pick(0, 3) == 0 ? "" : "\n");
    const int count = pick(-1, 4);
    const int written = count + pick(-1, 1);
    text += std::to_string(count) + space() + "\n";
    for (int i = 0; i < written; ++i) {
      text += letter();
      text += space();
      text += number() + " " + space() + number() + space() + "\n";
    }
    if (pick(0, 5) != 0) text += letter();
    if (pick(0, 3) == 0) text += "ord\nrest of the file";
    return text + space();
  }

  std::string mutate(std::string text) {
    static const char kBytes[] = "0123456789+- \n\r\t\v\fTHx#,\x80\xff";
    const int edits = pick(1, 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = text.empty() ? 0 : static_cast<std::size_t>(pick(0, text.size() - 1));
      switch (pick(0, 4)) {
        case 0:
          text.insert(at, 1, kBytes[pick(0, sizeof kBytes - 2)]);
          break;
        case 1:
          if (!text.empty()) text.erase(at, 1);
          break;
        case 2:
          if (!text.empty()) text[at] = kBytes[pick(0, sizeof kBytes - 2)];
          break;
        case 3:
          text.insert(at, std::string(static_cast<std::size_t>(pick(1, 12)), '9'));
          break;
        default:
          text.resize(at);
          break;
      }
    }
    return text;
  }
};

}  // namespace race_model

#endif
