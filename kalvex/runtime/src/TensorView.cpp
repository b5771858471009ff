/*
 * Turns a TensorView into a BasicTensor, widening its int32 shape and joining its separate scale
 * and zero-point lists into pairs.
 */
#include "kalvex/TensorView.h"

#include <algorithm>

#include "m4r/TensorTypes.h"

namespace ZQ {

ZQType TensorView::zqType(uint8_t code) { return ZQM4R::tensorType(code); }

BasicTensor TensorView::toBasicTensor() const {
  BasicTensor tensor;
  std::vector<size_t> dims;
  dims.reserve(shape.size());
  for (int32_t d : shape) dims.push_back(static_cast<size_t>(static_cast<int64_t>(d)));

  BasicTensor::quant_params_t quant;
  quant.axis = axis;
  quant.scales.clear();
  // A negative axis means one scale and zero point for the whole tensor, with 1.0 and 0 standing
  // in for missing ones.
  if (axis < 0) {
    quant.scales.push_back({scales.empty() ? 1.0 : static_cast<double>(scales[0]),
                            zero_points.empty() ? 0 : zero_points[0]});
  } else {
    // Surplus entries of the longer list are dropped.
    const size_t n = std::min(scales.size(), zero_points.size());
    for (size_t i = 0; i < n; ++i) quant.scales.push_back({static_cast<double>(scales[i]), zero_points[i]});
  }
  tensor.alloc(static_cast<int>(id), name, dims, zqType(type), quant, data);
  return tensor;
}

}  // namespace ZQ
