#pragma once
// Bounding element ranges of strided loops, for the load-time footprints.

#include <cstdint>

#include "host_kernels/Footprint.h"

namespace kalvex::quant {

// The element indices sum_d i_d * stride_d (0 <= i_d < count_d) lie in
// [lo, hi]; each loop adds its own term, negative strides included.
struct Extent {
  int64_t lo = 0;
  int64_t hi = 0;

  Extent& loop(Footprint& fp, int64_t count, int64_t stride) {
    if (count <= 0) return *this;
    const int64_t last = fp.mul(count - 1, stride);
    if (last < 0) lo = fp.add(lo, last);
    else hi = fp.add(hi, last);
    return *this;
  }
  // Bytes spanned by elements of elem_size bytes, starting at offset.
  int64_t firstByte(Footprint& fp, int64_t offset, int64_t elem_size) const {
    return fp.add(offset, fp.mul(lo, elem_size));
  }
  int64_t bytes(Footprint& fp, int64_t elem_size) const {
    return fp.mul(fp.add(fp.add(hi, -lo), 1), elem_size);
  }
  void readsArena(Footprint& fp, int64_t offset, int64_t elem_size) const {
    fp.readsArena(firstByte(fp, offset, elem_size), bytes(fp, elem_size));
  }
  void writesArena(Footprint& fp, int64_t offset, int64_t elem_size) const {
    fp.writesArena(firstByte(fp, offset, elem_size), bytes(fp, elem_size));
  }
  void readsConstants(Footprint& fp, int64_t offset, int64_t elem_size) const {
    fp.readsConstants(firstByte(fp, offset, elem_size), bytes(fp, elem_size));
  }
};

}  // namespace kalvex::quant
