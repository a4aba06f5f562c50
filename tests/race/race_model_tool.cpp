// race_model PATH: prints what race_sim should print for "test-file=PATH", from the test model.
// Used to draft the expected output of a new example race; review it before committing.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "race_model.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: race_model PATH\n");
    return 2;
  }
  std::optional<std::string> bytes;
  if (std::ifstream in(argv[1], std::ios::binary); in) {
    std::ostringstream content;
    content << in.rdbuf();
    bytes = content.str();
  }
  const race_model::Expected expected = race_model::expected_output(argv[1], bytes);
  if (!expected.ended) {
    std::fprintf(stderr, "race_model: the race does not end\n");
    return 1;
  }
  std::cout << expected.out;
  return 0;
}
