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

// The weight zero point of column or channel n of a product's arguments:
// per column when weights_zero_points is given, else the one for all.
template <class Args>
inline int32_t weightZero(const Args& args, ptrdiff_t n) {
  return args.weights_zero_points ? load<int16_t>(args.weights_zero_points + 2 * n)
                                  : args.weights_zero_point;
}

// K*az*wz - az*wsum: the zero-point terms of a matrix product's column with
// weight zero point wz and weight sum wsum, for input zero point az over depth K.
inline int32_t columnTerm(ptrdiff_t K, int32_t az, int32_t wz, int32_t wsum) {
  return wrapSub(wrapMul(wrapMul(static_cast<int32_t>(K), az), wz), wrapMul(az, wsum));
}

}  // namespace
}  // namespace kalvex::quant
