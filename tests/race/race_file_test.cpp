// The race-file reader against the C library's fscanf on the same bytes: generated files in
// every layout the formats allow, and mutations of them, must be accepted or refused alike and
// must yield the same values. The reference adds the reader's two refusals of its own (numbers
// outside 32 bits, a negative count).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "race_file_generator.hpp"
#include "reader_difference.hpp"

namespace {

void expect_same(const std::string& bytes) {
  ASSERT_EQ(race_model::reader_difference(bytes), "") << ::testing::PrintToString(bytes);
}

TEST(RaceFileReader, AgreesWithFscanfOnGeneratedFiles) {
  race_model::RaceFileGenerator generator{std::mt19937(7)};
  for (int i = 0; i < 20000; ++i) expect_same(generator.file());
}

TEST(RaceFileReader, AgreesWithFscanfOnMutatedFiles) {
  race_model::RaceFileGenerator generator{std::mt19937(11)};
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
