#pragma once
// Scalar helpers for the vector units only, with internal linkage. An inline
// function shared with the portable code (requantize.h, std::min) would leave
// one out-of-line copy per unit, and the linker may keep the AVX2-compiled one
// for every caller, including those running on CPUs without AVX2. The vector
// units therefore include this instead of requantize.h.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kalvex::quant {
namespace {  // NOLINT: one private copy per vector unit is the point

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
template <typename T>
inline T load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}
template <typename T>
inline void store(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
inline ptrdiff_t lesser(ptrdiff_t a, ptrdiff_t b) { return a < b ? a : b; }

}  // namespace
}  // namespace kalvex::quant
