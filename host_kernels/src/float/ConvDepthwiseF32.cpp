// CONVDEPTHWISE2DF32: per output channel, bias plus the fused products of its
// taps, over positions laid out as rows of taps (as IM2COL writes them).

#include <algorithm>
#include <cmath>

#include "FootprintSpan.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/TargetArithmetic.h"
#include "host_kernels/float/Unaligned.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

// Output channel c reads input channel c / depth_multiplier. With 6 channels and a multiplier of 2
// there are 3 input channels, and output channels 4 and 5 both read input channel 2. The weights
// of one output channel lie next to each other, taps in ascending order.
void ref::convDepthwiseF32(const float* in, const float* w, const float* bias, float* out,
                           int32_t positions, int32_t position_stride, int32_t taps,
                           int32_t channels, int32_t depth_multiplier) {
  const int32_t cin = arith::divInt32(channels, depth_multiplier);
  for (int32_t p = 0; p < positions; ++p) {
    for (int32_t c = 0; c < channels; ++c) {
      float acc = loadF(bias + c);
      const int32_t i = arith::divInt32(c, depth_multiplier);
      // Successive taps are cin elements apart in the input but adjacent in the weights. The
      // products are widened to 64 bits before they are added to the pointers.
      for (int32_t t = 0; t < taps; ++t)
        acc = std::fma(loadF(in + int64_t{p} * position_stride + int64_t{t} * cin + i),
                       loadF(w + int64_t{c} * taps + t), acc);
      storeF(out + int64_t{p} * channels + c, acc);
    }
  }
}

void ops::CONVDEPTHWISE2DF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVDEPTHWISE2DF32");
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DF32*>(params);
  const auto* in = reinterpret_cast<const float*>(arena + p.input_offset());
  const auto* w = reinterpret_cast<const float*>(constants + p.weights_offset());
  const auto* bias = reinterpret_cast<const float*>(constants + p.bias_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  const int32_t P = p.positions(), S = p.position_stride(), T = p.taps(), C = p.channels();
  // The vector routine takes no multiplier, so it serves only a multiplier of 1, where input and
  // output have the same channels. A negative stride would make the unsigned extent below
  // meaningless.
  if (fast::available() && p.depth_multiplier() == 1 && P > 0 && C > 0 && T > 0 && S >= 0) {
    const size_t outBytes = size_t(P) * size_t(C) * 4;
    // The extent ends with the last tap row of the last position: P=3, S=4, T=2, C=2 gives (2*4 +
    // 2*2) * 4 = 48 bytes.
    const size_t inBytes = (size_t(P - 1) * size_t(S) + size_t(T) * size_t(C)) * 4;
    if (!fast::overlaps(out, outBytes, in, inBytes) &&
        !fast::overlaps(out, outBytes, w, size_t(C) * size_t(T) * 4) &&
        !fast::overlaps(out, outBytes, bias, size_t(C) * 4) &&
        fast::convDepthwiseF32(in, w, bias, out, P, S, T, C))
      return;
  }
  ref::convDepthwiseF32(in, w, bias, out, P, S, T, C, p.depth_multiplier());
}

void footprint::CONVDEPTHWISE2DF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DF32*>(params);
  const int32_t P = p.positions(), T = p.taps(), C = p.channels(), M = p.depth_multiplier();
  if (P <= 0) return;
  // Positions without channels pass through the loop with nothing to do.
  if (C <= 0) return fp.idleLoop(P);
  // Must come before the two divisions by M below.
  if (M == 0) return fp.refuse("divides by zero");
  fp.writesArena(p.output_offset(), fp.mul(fp.mul(P, C), 4));
  fp.readsConstants(p.bias_offset(), fp.mul(C, 4));
  // Without taps each output is just its bias, so neither weights nor input are read.
  if (T <= 0) return;
  fp.readsConstants(p.weights_offset(), fp.mul(fp.mul(C, T), 4));
  const int32_t cin = arith::divInt32(C, M);
  // Highest input channel that is read, relative to the start of a tap. With C=6, M=2, P=2, T=2
  // and a stride of 6, the spans 0..6, 0..3 and 0..2 add up to 0..11, which is 12 floats or 48
  // bytes. The min and max on the last span keep it ordered if M is negative.
  const int32_t lastIn = arith::divInt32(C - 1, M);
  span::Span in = span::plus(fp, span::term(fp, P, p.position_stride()), span::term(fp, T, cin));
  in = span::plus(fp, in, {std::min(0, lastIn), std::max(0, lastIn)});
  span::readsArena(fp, p.input_offset(), in, 4);
}

}  // namespace kalvex
