#pragma once
// One model input or output as it lies in the engine's activation area.

#include <cstdint>
#include <string>
#include <vector>

#include "zq_m4r/BasicTensor.h"

namespace ZQ {

struct TensorView {
  uint32_t id = 0;         // the model's tensor id
  std::string name;
  uint8_t* data = nullptr;  // inside the activation area
  uint32_t size = 0;        // bytes, as the model states it
  uint8_t type = 0;         // model data-type code: 0 float32, 1 int32, 2 uint8, 3 int64, 5 int16, 6 int8
  std::vector<int32_t> shape;
  std::vector<float> scales;
  std::vector<int64_t> zero_points;
  int32_t axis = -1;        // -1: one step for the whole tensor

  // A tensor over the view's data, not owning it; the empty tensor for a type
  // code without an element type.
  BasicTensor toBasicTensor() const;

  // The element type of a model data-type code.
  static ZQType zqType(uint8_t code);
};

}  // namespace ZQ
