#pragma once
// Arithmetic shared by every 8-bit kernel, scalar and vector paths alike:
// the integer (fixed-point) and the float requantisation of 32-bit sums to
// bytes, and the conversions whose results AArch64 defines but x86 does not
// (division by zero, INT_MIN / -1, out-of-range and NaN float to integer).
// Spelling them out keeps both targets bit-identical and keeps x86 from trapping.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kalvex::quant {

constexpr int32_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// 32-bit two's-complement arithmetic that wraps instead of being undefined.
inline int32_t wrapAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
inline int32_t wrapSub(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t wrapMul(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Shift counts are taken modulo 32, as the AArch64 register shifts do.
inline int32_t shiftCount(int32_t s) { return s & 31; }

// Truncating division as AArch64 SDIV defines it: x / 0 is 0 and
// INT_MIN / -1 is INT_MIN (x86 would trap on both).
inline int32_t divTrunc(int32_t a, int32_t b) {
  if (b == 0) return 0;
  if (b == -1) return wrapSub(0, a);
  return a / b;
}

// Float to int32 by truncation toward zero, saturating at the int32 limits,
// NaN giving 0 (AArch64 FCVTZS).
inline int32_t truncToInt32Sat(float x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483648.0f) return kInt32Max;
  if (x < -2147483648.0f) return kInt32Min;
  return static_cast<int32_t>(x);
}

// Rounds to an integral value in the thread's current rounding mode, then
// converts as truncToInt32Sat (exact once integral).
inline int32_t roundToInt32Sat(float x) { return truncToInt32Sat(std::nearbyint(x)); }

inline uint8_t clampToByte(int64_t v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// The 64-bit bias sum of the float-requantising kernels, clamped symmetrically:
// the lower bound is -2147483647.
inline int32_t clampBiasSum(int32_t bias, int32_t sum) {
  const int64_t v = int64_t{bias} + int64_t{sum};
  if (v > kInt32Max) return kInt32Max;
  if (v < -int64_t{kInt32Max}) return -kInt32Max;
  return static_cast<int32_t>(v);
}

// Nearest integer to a * b / 2^31, halves toward positive infinity; the one
// product that does not fit, INT_MIN * INT_MIN, saturates.
inline int32_t saturatingRoundingDoublingHighMul(int32_t a, int32_t b) {
  if (a == kInt32Min && b == kInt32Min) return kInt32Max;
  const int64_t p = int64_t{a} * int64_t{b};
  const int64_t nudge = p >= 0 ? (int64_t{1} << 30) : (1 - (int64_t{1} << 30));
  return static_cast<int32_t>((p + nudge) / (int64_t{1} << 31));
}

// x / 2^r rounded to nearest, halves away from zero.
inline int32_t roundingDivideByPOT(int32_t x, int32_t r) {
  r = shiftCount(r);
  const int32_t mask = static_cast<int32_t>((uint32_t{1} << r) - 1);
  const int32_t remainder = x & mask;
  const int32_t threshold = (mask >> 1) + (x < 0 ? 1 : 0);
  return (x >> r) + (remainder > threshold ? 1 : 0);
}

// Steps of the integer requantisation before the zero point: wrapping left
// shift, doubling high multiply, rounding right shift.
inline int32_t fixedPointScale(int32_t x, int32_t multiplier, int32_t left_shift,
                               int32_t right_shift) {
  const int32_t y =
      static_cast<int32_t>(static_cast<uint32_t>(x) << shiftCount(left_shift));
  return roundingDivideByPOT(saturatingRoundingDoublingHighMul(y, multiplier), right_shift);
}

// The integer requantisation to a byte. The zero point is added without
// wrapping, so a scaled value near the int32 limits saturates to the right end.
inline uint8_t requantizeInt(int32_t x, int32_t multiplier, int32_t left_shift,
                             int32_t right_shift, int16_t zero_point) {
  return clampToByte(int64_t{fixedPointScale(x, multiplier, left_shift, right_shift)} +
                     zero_point);
}

// The byte of a rounded float value plus zero point: below 0 (and NaN) gives 0,
// above 255 gives 255.
inline uint8_t floatToByte(float a) {
  if (!(a >= 0.0f)) return 0;
  if (a > 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int32_t>(a));
}

// The float requantisation. Every caller sets round-to-nearest-even first, so
// the conversion, the products and nearbyint all round to nearest, ties to even.
inline uint8_t requantizeFloat(int32_t v, float factor, int16_t zero_point) {
  float a = static_cast<float>(v);
  a = a * factor;
  a = std::nearbyint(a);
  a = a + static_cast<float>(zero_point);
  return floatToByte(a);
}

// Two factors: two separate roundings, in this order.
inline uint8_t requantizeFloat(int32_t v, float factor1, float factor2, int16_t zero_point) {
  float a = static_cast<float>(v);
  a = a * factor1;
  a = a * factor2;
  a = std::nearbyint(a);
  a = a + static_cast<float>(zero_point);
  return floatToByte(a);
}

// Unaligned little-endian loads and stores of table and tensor elements.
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

}  // namespace kalvex::quant
