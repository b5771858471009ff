#pragma once
// Arithmetic whose result the AArch64 target defines and C++ leaves undefined.
// Kernels use these so that an x86-64 build gives the same results and never traps.

#include <cmath>
#include <cstdint>
#include <limits>

namespace kalvex::arith {

// Signed 32-bit division truncated toward zero, as SDIV: a zero divisor gives 0
// and INT32_MIN / -1 gives INT32_MIN.
inline int32_t divInt32(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return static_cast<int32_t>(0u - static_cast<uint32_t>(a));
  return a / b;
}

// Float to signed 32-bit, truncating toward zero and saturating, as FCVTZS:
// NaN gives 0, values beyond the range give its nearest end.
inline int32_t floatToInt32Sat(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// 32-bit products and sums with wrap-around.
inline int32_t mulWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t addWrap(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

}  // namespace kalvex::arith
