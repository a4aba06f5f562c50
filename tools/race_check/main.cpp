// race_check: checks a suite of race files against a race_sim; see cli.hpp and race_check(1).
#include "cli.hpp"

int main(int argc, char** argv) {
  return race_check::run_race_check(argc, argv);
}
