#pragma once
// Bounding ranges of strided element indices, for the footprints of the float
// kernels. All arithmetic goes through the footprint's checked operations.

#include <algorithm>
#include <cstdint>

#include "host_kernels/Footprint.h"

namespace kalvex::span {

// Inclusive range of element indices.
struct Span {
  int64_t lo = 0;
  int64_t hi = 0;
};

// The indices i * stride for i in [0, count); count >= 1.
inline Span term(Footprint& fp, int64_t count, int64_t stride) {
  int64_t last = fp.mul(count - 1, stride);
  return {std::min<int64_t>(0, last), std::max<int64_t>(0, last)};
}

// The indices v * coef for v in [lo, hi].
inline Span scaled(Footprint& fp, int64_t lo, int64_t hi, int64_t coef) {
  int64_t a = fp.mul(lo, coef), b = fp.mul(hi, coef);
  return {std::min(a, b), std::max(a, b)};
}

inline Span plus(Footprint& fp, Span a, Span b) {
  return {fp.add(a.lo, b.lo), fp.add(a.hi, b.hi)};
}

inline int64_t firstByte(Footprint& fp, int32_t offset, Span s, int64_t elem) {
  return fp.add(offset, fp.mul(s.lo, elem));
}
inline int64_t bytes(Footprint& fp, Span s, int64_t elem) {
  return fp.mul(fp.add(fp.add(s.hi, -s.lo), 1), elem);
}

inline void readsArena(Footprint& fp, int32_t offset, Span s, int64_t elem) {
  fp.readsArena(firstByte(fp, offset, s, elem), bytes(fp, s, elem));
}
inline void writesArena(Footprint& fp, int32_t offset, Span s, int64_t elem) {
  fp.writesArena(firstByte(fp, offset, s, elem), bytes(fp, s, elem));
}
inline void readsConstants(Footprint& fp, int32_t offset, Span s, int64_t elem) {
  fp.readsConstants(firstByte(fp, offset, s, elem), bytes(fp, s, elem));
}

}  // namespace kalvex::span
