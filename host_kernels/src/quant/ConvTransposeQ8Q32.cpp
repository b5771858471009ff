// CONVTRANSPOSEQ8Q32: transposed convolution of 8-bit data to 32-bit sums.
#include <cstddef>
#include <cstring>

#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/requantize.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

using quant::load;
using quant::store;
using quant::wrapAdd;
using quant::wrapMul;

void ops::CONVTRANSPOSEQ8Q32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVTRANSPOSEQ8Q32");
  const auto& p = *static_cast<const ZQM4R::CONVTRANSPOSEQ8Q32*>(params);
  const ptrdiff_t N = p.batch(), Hin = p.input_height(), Win = p.input_width(),
                  Cin = p.input_channels(), Kh = p.kernel_height(), Kw = p.kernel_width(),
                  Hout = p.output_height(), Wout = p.output_width(), Cout = p.output_channels();
  uint8_t* out = arena + p.output_offset();
  const uint8_t* in = arena + p.input_offset();
  const uint8_t* weights = constants + p.weights_offset();
  const uint8_t* bias = constants + p.bias_offset();

  const int32_t total = wrapMul(wrapMul(wrapMul(p.batch(), p.output_height()), p.output_width()),
                                p.output_channels());
  if (total > 0) std::memset(out, 0, 4 * static_cast<size_t>(total));
  if (N <= 0) return;

  const int32_t iz = p.input_zero_point(), wz = p.weights_zero_point();
  const ptrdiff_t wOcStride = Kh * Kw * Cin;  // weights of successive output channels
  if (Hin > 0 && Win > 0 && Cin > 0 && Kh > 0 && Kw > 0) {
    for (ptrdiff_t b = 0; b < N; ++b)
      for (ptrdiff_t iy = 0; iy < Hin; ++iy)
        for (ptrdiff_t ix = 0; ix < Win; ++ix)
          for (ptrdiff_t ic = 0; ic < Cin; ++ic) {
            const int32_t x = in[((b * Hin + iy) * Win + ix) * Cin + ic] - iz;
            for (ptrdiff_t kh = 0; kh < Kh; ++kh) {
              const ptrdiff_t oy = p.row_origin() + iy * p.stride_height() - kh;
              if (oy < 0 || oy >= Hout) continue;
              for (ptrdiff_t kw = 0; kw < Kw; ++kw) {
                const ptrdiff_t ox = p.column_origin() + ix * p.stride_width() - kw;
                if (ox < 0 || ox >= Wout) continue;
                uint8_t* o = out + 4 * ((b * Hout + oy) * Wout + ox) * Cout;
                const uint8_t* w = weights + (kh * Kw + kw) * Cin + ic;
                for (ptrdiff_t oc = 0; oc < Cout; ++oc) {
                  const int32_t term = wrapMul(x, w[oc * wOcStride] - wz);
                  store<int32_t>(o + 4 * oc, wrapAdd(load<int32_t>(o + 4 * oc), term));
                }
              }
            }
          }
  }
  if (Hout > 0 && Wout > 0 && Cout > 0) {
    for (ptrdiff_t px = 0; px < N * Hout * Wout; ++px) {
      uint8_t* o = out + 4 * px * Cout;
      for (ptrdiff_t oc = 0; oc < Cout; ++oc)
        store<int32_t>(o + 4 * oc, wrapAdd(load<int32_t>(o + 4 * oc), load<int32_t>(bias + 4 * oc)));
    }
  }
}

void footprint::CONVTRANSPOSEQ8Q32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::CONVTRANSPOSEQ8Q32*>(params);
  const int32_t total = wrapMul(wrapMul(wrapMul(p.batch(), p.output_height()), p.output_width()),
                                p.output_channels());
  if (total > 0) fp.writesArena(p.output_offset(), fp.mul(total, 4));
  if (p.batch() <= 0 || p.output_height() <= 0 || p.output_width() <= 0 ||
      p.output_channels() <= 0)
    return;
  const int64_t pixels = fp.mul(fp.mul(p.batch(), p.output_height()), p.output_width());
  fp.writesArena(p.output_offset(), fp.mul(fp.mul(pixels, p.output_channels()), 4));
  fp.readsConstants(p.bias_offset(), fp.mul(p.output_channels(), 4));
  if (p.input_height() <= 0 || p.input_width() <= 0 || p.input_channels() <= 0 ||
      p.kernel_height() <= 0 || p.kernel_width() <= 0)
    return;
  const int64_t inPixels = fp.mul(fp.mul(p.batch(), p.input_height()), p.input_width());
  fp.readsArena(p.input_offset(), fp.mul(inPixels, p.input_channels()));
  const int64_t taps = fp.mul(p.kernel_height(), p.kernel_width());
  fp.readsConstants(p.weights_offset(),
                    fp.mul(fp.mul(taps, p.input_channels()), p.output_channels()));
}

}  // namespace kalvex
