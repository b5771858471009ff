#pragma once
// The load-time footprint of both transposed convolutions, float and 8-bit:
// their parameter structs share every field name. Outputs and bias are 4-byte
// elements; the input and the weights have elem bytes each.

#include <algorithm>
#include <climits>
#include <cstdint>

#include "host_kernels/Footprint.h"

namespace kalvex {

template <class P>
void convTransposeFootprint(const P& p, Footprint& fp, int64_t elem) {
  auto mulWrap = [](int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
  };
  // The zeroing pass covers the 32-bit (wrapping) product of the output dimensions.
  const int32_t zeroed =
      mulWrap(mulWrap(mulWrap(p.batch(), p.output_height()), p.output_width()), p.output_channels());
  if (zeroed > 0) fp.writesArena(p.output_offset(), fp.mul(zeroed, 4));
  if (p.batch() <= 0) return;

  const int64_t B = p.batch(), Hi = p.input_height(), Wi = p.input_width(), Ci = p.input_channels();
  const int64_t KH = p.kernel_height(), KW = p.kernel_width();
  const int64_t Ho = p.output_height(), Wo = p.output_width(), Co = p.output_channels();
  const bool output = Ho >= 1 && Wo >= 1 && Co >= 1;
  if (output) {
    fp.writesArena(p.output_offset(), fp.mul(fp.mul(fp.mul(fp.mul(B, Ho), Wo), Co), 4));
    fp.readsConstants(p.bias_offset(), fp.mul(Co, 4));
  }
  if (Hi < 1 || Wi < 1 || Ci < 1 || KH < 1 || KW < 1) return;

  // Every input element is scattered, whether or not its taps reach the output.
  const int64_t inputs = fp.mul(fp.mul(fp.mul(B, Hi), Wi), Ci);
  fp.readsArena(p.input_offset(), fp.mul(inputs, elem));
  // Taps into an empty output touch nothing at all.
  if (!output) return fp.idleLoop(fp.mul(fp.mul(inputs, KH), KW));
  fp.readsConstants(p.weights_offset(), fp.mul(fp.mul(fp.mul(fp.mul(Co, KH), KW), Ci), elem));

  // The model's arithmetic places taps with 32-bit wrap-around, the kernels
  // in 64 bits: the two agree only while every output row and column a tap
  // reaches fits in 32 bits.
  auto reach = [&](int64_t origin, int64_t n, int64_t stride, int64_t kernel) {
    const int64_t last = fp.mul(n - 1, stride);
    const int64_t lo = origin + std::min<int64_t>(0, last) - (kernel - 1);
    const int64_t hi = origin + std::max<int64_t>(0, last);
    if (lo < INT32_MIN || hi > INT32_MAX) fp.refuse("has extents that overflow");
  };
  reach(p.row_origin(), Hi, p.stride_height(), KH);
  reach(p.column_origin(), Wi, p.stride_width(), KW);
}

}  // namespace kalvex
