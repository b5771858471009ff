#pragma once
// The sample model of the test host, with the input it is run on.

#include <cstdint>
#include <string>
#include <vector>

namespace m4r_run {

std::vector<uint8_t> sampleModel();
// The input of the sample model, as an --input argument.
inline const char* kSampleInput = "uint8:1x4x4x1";

}  // namespace m4r_run
