// CONVTRANSPOSEF32 in scatter form: the output is zeroed, every input element
// adds its fused products to the outputs it reaches, then the bias is added.

#include <cmath>
#include <cstring>

#include "../ConvTransposeFootprint.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/TargetArithmetic.h"
#include "host_kernels/float/Unaligned.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

namespace {
// The zeroing pass covers the 32-bit (wrapping) product of the output dimensions.
int32_t zeroedElements(const ref::ConvTransposeDims& d) {
  using arith::mulWrap;
  return mulWrap(mulWrap(mulWrap(d.batch, d.output_height), d.output_width), d.output_channels);
}

// The values fill the fields by position, so their order must follow the declaration of
// ConvTransposeDims; a swapped pair of dimensions would still compile.
ref::ConvTransposeDims dimsOf(const ZQM4R::CONVTRANSPOSEF32& p) {
  return {p.batch(),         p.input_height(),  p.input_width(),   p.input_channels(),
          p.kernel_height(), p.kernel_width(),  p.output_height(), p.output_width(),
          p.output_channels(), p.stride_height(), p.stride_width(), p.row_origin(),
          p.column_origin()};
}
}  // namespace

// Weights are ordered by output channel, kernel row, kernel column and input channel.
// Contributions are added in the order of the input elements, and because each fused step rounds,
// another loop order could change the last bits of the result.
void ref::convTransposeF32(const float* in, const float* w, const float* bias, float* out,
                           const ConvTransposeDims& d) {
  const int32_t zeroed = zeroedElements(d);
  // The sign test keeps a negative product from turning into a huge size_t length.
  if (zeroed > 0) std::memset(out, 0, size_t(zeroed) * sizeof(float));
  if (d.batch <= 0) return;
  const int64_t Hi = d.input_height, Wi = d.input_width, Ci = d.input_channels;
  const int64_t KH = d.kernel_height, KW = d.kernel_width;
  const int64_t Ho = d.output_height, Wo = d.output_width, Co = d.output_channels;
  // This guards only the scatter step. With an empty input or kernel the outputs stay zero and
  // still receive their bias below.
  if (Hi >= 1 && Wi >= 1 && Ci >= 1 && KH >= 1 && KW >= 1) {
    const int64_t oStride = KH * KW * Ci;  // weights of successive output channels
    for (int64_t b = 0; b < d.batch; ++b)
      for (int64_t y = 0; y < Hi; ++y)
        for (int64_t x = 0; x < Wi; ++x)
          for (int64_t i = 0; i < Ci; ++i) {
            const float v = loadF(in + ((b * Hi + y) * Wi + x) * Ci + i);
            for (int64_t ky = 0; ky < KH; ++ky) {
              // The kernel runs backwards from the origin: with row_origin 1, stride 2 and y = 1,
              // kernel rows 0, 1 and 2 reach output rows 3, 2 and 1. Rows outside the output are
              // skipped, which crops the result.
              const int64_t oy = d.row_origin + y * d.stride_height - ky;
              if (oy < 0 || oy >= Ho) continue;
              for (int64_t kx = 0; kx < KW; ++kx) {
                const int64_t ox = d.column_origin + x * d.stride_width - kx;
                if (ox < 0 || ox >= Wo) continue;
                // The output pixel depends only on the batch and on oy and ox, so one input value
                // updates all channels of that pixel in the loop below, stepping through the
                // weights by oStride.
                float* o = out + ((b * Ho + oy) * Wo + ox) * Co;
                const float* wt = w + (ky * KW + kx) * Ci + i;
                for (int64_t c = 0; c < Co; ++c) storeF(o + c, std::fma(v, loadF(wt + c * oStride), loadF(o + c)));
              }
            }
          }
  }
  if (Ho >= 1 && Wo >= 1 && Co >= 1) {
    const int64_t pixels = d.batch * Ho * Wo;
    // The bias is added once per output after all products. Starting from the bias instead would
    // round differently.
    for (int64_t px = 0; px < pixels; ++px)
      for (int64_t c = 0; c < Co; ++c) storeF(out + px * Co + c, loadF(out + px * Co + c) + loadF(bias + c));
  }
}

void ops::CONVTRANSPOSEF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVTRANSPOSEF32");
  const auto& p = *static_cast<const ZQM4R::CONVTRANSPOSEF32*>(params);
  const auto* in = reinterpret_cast<const float*>(arena + p.input_offset());
  const auto* w = reinterpret_cast<const float*>(constants + p.weights_offset());
  const auto* bias = reinterpret_cast<const float*>(constants + p.bias_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  const ref::ConvTransposeDims d = dimsOf(p);
  // All dimensions must be positive before they are cast to size_t, since a negative one would
  // become a huge extent. Empty shapes go to the reference, which still does its zeroing and bias
  // steps where they apply.
  if (fast::available() && d.batch > 0 && d.input_height > 0 && d.input_width > 0 &&
      d.input_channels > 0 && d.kernel_height > 0 && d.kernel_width > 0 &&
      d.output_height > 0 && d.output_width > 0 && d.output_channels > 0) {
    const size_t outBytes = size_t(d.batch) * size_t(d.output_height) * size_t(d.output_width) *
                            size_t(d.output_channels) * 4;
    const size_t inBytes = size_t(d.batch) * size_t(d.input_height) * size_t(d.input_width) *
                           size_t(d.input_channels) * 4;
    const size_t wBytes = size_t(d.output_channels) * size_t(d.kernel_height) *
                          size_t(d.kernel_width) * size_t(d.input_channels) * 4;
    // The reference clears the output before it reads any input, so with shared memory the result
    // depends on that exact order. Only an output apart from input, weights and bias goes to the
    // vector routine, and if that returns false the reference does the work.
    if (!fast::overlaps(out, outBytes, in, inBytes) && !fast::overlaps(out, outBytes, w, wBytes) &&
        !fast::overlaps(out, outBytes, bias, size_t(d.output_channels) * 4) &&
        fast::convTransposeF32(in, w, bias, out, d))
      return;
  }
  ref::convTransposeF32(in, w, bias, out, d);
}

void footprint::CONVTRANSPOSEF32(const void* params, Footprint& fp) {
  convTransposeFootprint(*static_cast<const ZQM4R::CONVTRANSPOSEF32*>(params), fp, 4);
}

}  // namespace kalvex
