// race_lint: says where and why a race file is wrong; see cli.hpp and race_lint(1).
#include "cli.hpp"

int main(int argc, char** argv) {
  return race_lint::run_race_lint(argc, argv);
}
