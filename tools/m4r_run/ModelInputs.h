#pragma once
// What the test host needs to know of a model file beyond the plug-in's
// interface: the inputs the model declares (a host knows them from its model;
// m4r_run reads them from the file itself), and input files of a fixed size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zq_m4r/BasicTensor.h"

namespace m4r_run {

struct DeclaredInput {
  std::string name;
  std::vector<size_t> shape;
  ZQType type = UNDEFINED;  // UNDEFINED for a type a host cannot give
};

// The model's inputs in order; empty when the file is no readable model (the
// plug-in then reports why).
std::vector<DeclaredInput> declaredInputs(const std::string& model_path);

// The bytes of a regular file of exactly `size` bytes. A FIFO, a device or a
// file of another size is refused (std::runtime_error) before it is read.
std::vector<uint8_t> readExactly(const std::string& path, size_t size);

}  // namespace m4r_run
