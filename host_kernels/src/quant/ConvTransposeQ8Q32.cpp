// CONVTRANSPOSEQ8Q32: transposed convolution of 8-bit data to 32-bit sums.
#include <cstddef>
#include <cstring>

#include "../ConvTransposeFootprint.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/requantize.h"
#include "m4r/M4RSchema.h"

// Spreads each input element over the output pixels its kernel covers, summing in wrapping 32-bit
// integers, and then adds one bias per output channel. The op only gathers pointers and sizes; a
// dispatcher then chooses between the reference and a vector version for the processor. The
// reference clears the output, scatters and adds the bias, in that order. Its sequence of loads
// and stores defines the result, so buffers that overlap are kept on it.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

using quant::load;
using quant::store;
using quant::wrapAdd;
using quant::wrapMul;

namespace quant {

void convTransposeReference(const ConvTransposeArgs& c) {
  const ptrdiff_t N = c.batch, Hin = c.input_height, Win = c.input_width, Cin = c.input_channels,
                  Kh = c.kernel_height, Kw = c.kernel_width, Hout = c.output_height,
                  Wout = c.output_width, Cout = c.output_channels;
  // The element count is a wrapping 32-bit product, and a result of zero or less clears nothing.
  const int32_t total = wrapMul(wrapMul(wrapMul(c.batch, c.output_height), c.output_width),
                                c.output_channels);
  if (total > 0) std::memset(c.out, 0, 4 * static_cast<size_t>(total));
  if (N <= 0) return;

  const int32_t iz = c.input_zero_point, wz = c.weights_zero_point;
  if (Hin > 0 && Win > 0 && Cin > 0 && Kh > 0 && Kw > 0) {
    // Weights are laid out as output channel, kernel row, kernel column, input channel. With a 3x3
    // kernel and 2 input channels, successive output channels lie 18 bytes apart, and channel 1,
    // row 1, column 2, input 1 is at 18 + (3 + 2) * 2 + 1 = 29.
    const ptrdiff_t wOcStride = Kh * Kw * Cin;  // weights of successive output channels
    for (ptrdiff_t b = 0; b < N; ++b)
      for (ptrdiff_t iy = 0; iy < Hin; ++iy)
        for (ptrdiff_t ix = 0; ix < Win; ++ix)
          for (ptrdiff_t ic = 0; ic < Cin; ++ic) {
            // x is read once, before any of its products are stored.
            const int32_t x = c.in[((b * Hin + iy) * Win + ix) * Cin + ic] - iz;
            for (ptrdiff_t kh = 0; kh < Kh; ++kh) {
              // The kernel runs backwards from the origin: with row_origin 0 and stride 2, input
              // row 1 reaches output rows 2, 1 and 0 for kh = 0, 1 and 2. Rows outside the output
              // are skipped, so the origin also sets the cropping.
              const ptrdiff_t oy = c.row_origin + iy * c.stride_height - kh;
              if (oy < 0 || oy >= Hout) continue;
              for (ptrdiff_t kw = 0; kw < Kw; ++kw) {
                const ptrdiff_t ox = c.column_origin + ix * c.stride_width - kw;
                if (ox < 0 || ox >= Wout) continue;
                uint8_t* o = c.out + 4 * ((b * Hout + oy) * Wout + ox) * Cout;
                const uint8_t* w = c.w + (kh * Kw + kw) * Cin + ic;
                for (ptrdiff_t oc = 0; oc < Cout; ++oc) {
                  // Wrapping makes the sum independent of the order of the additions, which lets
                  // another loop order give the same bits when the buffers are apart.
                  const int32_t term = wrapMul(x, w[oc * wOcStride] - wz);
                  store<int32_t>(o + 4 * oc, wrapAdd(load<int32_t>(o + 4 * oc), term));
                }
              }
            }
          }
  }
  addBias(c);
}

// Adds the same Cout biases to each pixel. The reference calls it even when the scatter was
// skipped for an empty input or kernel, so the output then holds just the bias.
void addBias(const ConvTransposeArgs& c) {
  const ptrdiff_t Cout = c.output_channels;
  if (c.batch <= 0 || c.output_height <= 0 || c.output_width <= 0 || Cout <= 0) return;
  const ptrdiff_t pixels = ptrdiff_t{c.batch} * c.output_height * c.output_width;
  for (ptrdiff_t px = 0; px < pixels; ++px) {
    uint8_t* o = c.out + 4 * px * Cout;
    for (ptrdiff_t oc = 0; oc < Cout; ++oc)
      store<int32_t>(o + 4 * oc, wrapAdd(load<int32_t>(o + 4 * oc), load<int32_t>(c.bias + 4 * oc)));
  }
}

// Empty or negative output shapes go to the reference, which has its own guards for them.
void convTranspose(const ConvTransposeArgs& c) {
  if (!haveVectorPath() || c.batch <= 0 || c.output_height <= 0 || c.output_width <= 0 ||
      c.output_channels <= 0)
    return convTransposeReference(c);
  // Sizes the load-time check has bounded; an input the scatter skips counts nothing.
  const bool scatters = c.input_height > 0 && c.input_width > 0 && c.input_channels > 0 &&
                        c.kernel_height > 0 && c.kernel_width > 0;
  // Zero input bytes leave nothing for the output to overlap.
  const int64_t in_bytes =
      scatters ? int64_t{c.batch} * c.input_height * c.input_width * c.input_channels : 0;
  const int64_t out_bytes =
      4 * int64_t{c.batch} * c.output_height * c.output_width * c.output_channels;
  // The reference clears the output before it reads the input; only apart
  // operands give the same result in another order.
  if (out_bytes / 4 > kInt32Max || !disjoint(c.in, in_bytes, c.out, out_bytes))
    return convTransposeReference(c);
#if defined(__x86_64__)
  // Other architectures compile neither call, so haveVectorPath() has to be false there.
  avx2::convTranspose(c);
#elif defined(__aarch64__)
  neon::convTranspose(c);
#endif
}

}  // namespace quant

void ops::CONVTRANSPOSEQ8Q32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVTRANSPOSEQ8Q32");
  const auto& p = *static_cast<const ZQM4R::CONVTRANSPOSEQ8Q32*>(params);
  // The values are matched to ConvTransposeArgs by position, so reordering its fields means
  // reordering this list.
  quant::convTranspose({arena + p.input_offset(), constants + p.weights_offset(),
                        constants + p.bias_offset(), arena + p.output_offset(), p.batch(),
                        p.input_height(), p.input_width(), p.input_channels(), p.kernel_height(),
                        p.kernel_width(), p.output_height(), p.output_width(), p.output_channels(),
                        p.stride_height(), p.stride_width(), p.row_origin(), p.column_origin(),
                        p.input_zero_point(), p.weights_zero_point()});
}

void footprint::CONVTRANSPOSEQ8Q32(const void* params, Footprint& fp) {
  convTransposeFootprint(*static_cast<const ZQM4R::CONVTRANSPOSEQ8Q32*>(params), fp, 1);
}

}  // namespace kalvex
