// One Relacy simulation, run the way both model checks run theirs. Include after Relacy.
#ifndef PTHREAD_KIT_TESTS_RELACY_SEARCH_HPP
#define PTHREAD_KIT_TESTS_RELACY_SEARCH_HPP

#include <fstream>
#include <ostream>

namespace model_check {

struct Search {
  rl::scheduler_type_e scheduler;
  unsigned context_bound;
  rl::iteration_t iterations;  // 0: as many as the scheduler has
};

struct SearchResult {
  bool passed;
  rl::iteration_t iterations;
};

// `report` gets Relacy's account of a failure (nullptr: nobody does).
template <typename Suite>
SearchResult simulate(const Search& search, std::ostream* report) {
  rl::test_params params;
  params.search_type = search.scheduler;
  params.context_bound = search.context_bound;
  params.iteration_count = search.iterations;
  params.output_history = false;
  // A file stream, not a string stream: Relacy takes over allocation while it runs a test, and a
  // string stream that grows then would hand it memory it does not own.
  static std::ofstream quiet("/dev/null");
  params.output_stream = report != nullptr ? report : &quiet;
  params.progress_stream = &quiet;
  const bool passed = rl::simulate<Suite>(params);
  return {passed, params.stop_iteration};
}

}  // namespace model_check

#endif
