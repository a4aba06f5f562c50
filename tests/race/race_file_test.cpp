// The race-file reader against the C library's fscanf on the same bytes: generated files in
// every layout the formats allow, and mutations of them, must be accepted or refused alike and
// must yield the same values. The reference adds the reader's two refusals of its own (numbers
// outside 32 bits, a negative count).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "reader_difference.hpp"

namespace {

void expect_same(const std::string& bytes) {
  ASSERT_EQ(race_model::reader_difference(bytes), "") << ::testing::PrintToString(bytes);
}

struct Generator {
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

TEST(RaceFileReader, AgreesWithFscanfOnGeneratedFiles) {
  Generator generator{std::mt19937(7)};
  for (int i = 0; i < 20000; ++i) expect_same(generator.file());
}

TEST(RaceFileReader, AgreesWithFscanfOnMutatedFiles) {
  Generator generator{std::mt19937(11)};
  for (int i = 0; i < 30000; ++i) expect_same(generator.mutate(generator.file()));
}

struct EdgeCase {
  const char* label;
  std::string bytes;
  bool config_ok;
};

std::ostream& operator<<(std::ostream& out, const EdgeCase& c) {
  return out << c.label;
}

class ReaderEdge : public ::testing::TestWithParam<EdgeCase> {};

// Cases named one by one; each also goes through the differential check.
TEST_P(ReaderEdge, LikeFscanf) {
  const EdgeCase& c = GetParam();
  EXPECT_EQ(race_model::project_read(c.bytes).config_ok, c.config_ok);
  expect_same(c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, ReaderEdge,
    ::testing::Values(EdgeCase{"int32_limits", "2147483647 -2147483648 0 0 0 0 0 T", true},
                      EdgeCase{"just_above_int32", "2147483648 0 0 0 0 0 0 T", false},
                      EdgeCase{"just_below_int32", "0 -2147483649 0 0 0 0 0 T", false},
                      EdgeCase{"long_leading_zeros", "0000000000000000000001 0 0 0 0 0 0 T", true},
                      EdgeCase{"out_of_range_time", "1 1 1 1 1 1 1 T 4294967296 0 T", false},
                      EdgeCase{"negative_count", "1 1 1 1 1 1 -1 T", false},
                      EdgeCase{"numbers_touching_by_sign", "1+2-3+4 5 6 0 T", true},
                      EdgeCase{"letter_touching_time", "1 1 1 1 1 1 1 T10 5 T", true},
                      EdgeCase{"digit_as_player", "1 1 1 1 1 1 1 7 1 2 T", true},
                      EdgeCase{"nul_byte_as_player", std::string("1 1 1 1 1 1 1 \0 1 2 T", 21),
                               true},
                      EdgeCase{"comma_between_numbers", "1, 1 1 1 1 1 0 T", false},
                      EdgeCase{"sign_then_space", "1 1 1 1 1 + 1 0 T", false},
                      EdgeCase{"all_white_space", " \t\r\n\v\f", false},
                      EdgeCase{"record_ends_early", "1 1 1 1 1 1 1 T 5", false}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
