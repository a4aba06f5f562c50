// The project's race-file reader and the fscanf reference, side by side over the same bytes.
#ifndef PTHREAD_KIT_TESTS_READER_DIFFERENCE_HPP
#define PTHREAD_KIT_TESTS_READER_DIFFERENCE_HPP

#include <string>

#include "race_model.hpp"

namespace race_model {

// What the project's reader takes from `bytes`, in the model's terms.
FileContents project_read(const std::string& bytes);

// Empty when both readers accept or refuse `bytes` alike at each stage and read the same values;
// otherwise what differs.
std::string reader_difference(const std::string& bytes);

}  // namespace race_model

#endif
