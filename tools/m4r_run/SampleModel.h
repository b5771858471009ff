#pragma once
// The sample models of the test host, each with the input it is run on.

#include <cstdint>
#include <string>
#include <vector>

namespace m4r_run {

struct Sample {
  std::vector<uint8_t> image;
  const char* input;  // as an --input argument
};

// "datamove": pad, patches and strided copies of a 4x4 byte image.
// "float": a small float32 network (3x3 convolution, ReLU, 2x2 max pooling,
// fully connected layer, softmax) over an 8x8 image.
// "q8": the same network on 8-bit quantised data, ending in the arg-max class.
// An unknown name gives an empty image.
Sample sampleModel(const std::string& name = "datamove");

// The sample the README's main job runs.
inline const char* kDefaultNetwork = "float";

}  // namespace m4r_run
