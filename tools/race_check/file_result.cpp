/*
 * Joins tallies in the order given, separated by spaces; an empty tally gives an empty string.
 */
#include "file_result.hpp"

#include <fmt/format.h>

namespace race_check {

std::string tally_line(const std::vector<Tally>& tally) {
  std::string text;
  for (const Tally& t : tally) {
    text += fmt::format("{}\u00d7{} {}", text.empty() ? "" : " ", t.count, status_name(t.status));
  }
  return text;
}

}  // namespace race_check
