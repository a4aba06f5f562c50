// pthread_grade: grades a learner's whole submission, or a class; see cli.hpp and pthread_grade(1).
#include "cli.hpp"

int main(int argc, char** argv) {
  return pthread_grade::run_pthread_grade(argc, argv);
}
