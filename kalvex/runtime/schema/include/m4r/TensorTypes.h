#pragma once
// The element type a model file's tensor code stands for; other codes are
// UNDEFINED.

#include <cstdint>

#include "zq_m4r/BasicTensor.h"

namespace ZQM4R {

inline ZQType tensorType(uint8_t code) {
  switch (code) {
    case 0: return FLOAT32;
    case 1: return INT32;
    case 2: return UINT8;
    case 3: return INT64;
    case 5: return INT16;
    case 6: return INT8;
    default: return UNDEFINED;
  }
}

}  // namespace ZQM4R
