// Sum and max pooling of float32 and 8-bit data over windows laid out as rows
// of taps. No division by the window size happens here.

#include "FootprintSpan.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/Unaligned.h"
#include "host_kernels/requantize.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

namespace {
// Window element k of channel c at position p.
inline int64_t tapIndex(int32_t p, int32_t stride, int32_t k, int32_t channels, int32_t c) {
  // With p=2, stride 4, k=1, 3 channels and c=2 the index is 8 + 3 + 2 = 13. Channels are
  // interleaved, so neighbouring taps of one channel lie channels elements apart, and windows
  // share elements when the stride is shorter than a window.
  return int64_t{p} * stride + int64_t{k} * channels + c;
}
}  // namespace

// Taps are added in ascending order starting from zero, so an empty window gives 0. The order
// matters for the rounding.
void ref::sumPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                     int32_t taps, int32_t channels) {
  for (int32_t p = 0; p < positions; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      float r = 0.0f;
      for (int32_t k = 0; k < taps; ++k) r = r + loadF(in + tapIndex(p, position_stride, k, channels, c));
      storeF(out + int64_t{p} * channels + c, r);
    }
}

void ref::maxPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                     int32_t taps, int32_t channels) {
  for (int32_t p = 0; p < positions; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      // The floor is -1000, not -infinity, and a NaN never replaces r.
      float r = -1000.0f;
      // A window holding only -2000 and -1500 therefore gives -1000, and so does a window without
      // taps.
      for (int32_t k = 0; k < taps; ++k) {
        const float x = loadF(in + tapIndex(p, position_stride, k, channels, c));
        if (r < x) r = x;
      }
      storeF(out + int64_t{p} * channels + c, r);
    }
}

// The zero point is taken off every tap, not once per window. With a zero point of 128 the bytes
// 130, 120 and 128 add 2, -8 and 0; the unsigned sum wraps on the way and reads as -6 once
// converted back to signed.
void ref::sumPoolQ8(const uint8_t* in, int32_t* out, int32_t positions, int32_t position_stride,
                    int32_t taps, int32_t channels, int16_t input_zero_point) {
  for (int32_t p = 0; p < positions; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      uint32_t r = 0;  // 32-bit wrap-around
      for (int32_t k = 0; k < taps; ++k)
        r += static_cast<uint32_t>(int32_t{in[tapIndex(p, position_stride, k, channels, c)]} -
                                   input_zero_point);
      quant::store<int32_t>(reinterpret_cast<uint8_t*>(out + int64_t{p} * channels + c),
                            static_cast<int32_t>(r));
    }
}

void ref::maxPoolQ8(const uint8_t* in, uint8_t* out, int32_t positions, int32_t position_stride,
                    int32_t taps, int32_t channels) {
  for (int32_t p = 0; p < positions; ++p)
    for (int32_t c = 0; c < channels; ++c) {
      // Zero is the smallest 8-bit value, so any tap can replace it. An empty window stores 0.
      uint8_t r = 0;
      for (int32_t k = 0; k < taps; ++k) {
        const uint8_t x = in[tapIndex(p, position_stride, k, channels, c)];
        if (x > r) r = x;
      }
      out[int64_t{p} * channels + c] = r;
    }
}

namespace {
using PoolFn = void (*)(const float*, float*, int32_t, int32_t, int32_t, int32_t);

// The vector path when the output overlaps no window, else the reference.
void poolF32(const float* in, float* out, int32_t P, int32_t S, int32_t K, int32_t C,
             PoolFn fastFn, PoolFn refFn) {
  // Positions, channels and stride are tested before the casts to size_t. The tap count may be
  // zero or less, in which case no input is read and its extent is zero.
  if (fast::available() && P > 0 && C > 0 && S >= 0) {
    const size_t outBytes = size_t(P) * size_t(C) * 4;
    // Windows may overlap each other, so the extent runs from the first window to the end of the
    // last: P=3, S=2, K=3, C=1 gives (2*2 + 3) * 4 = 28 bytes.
    const size_t inBytes = K > 0 ? (size_t(P - 1) * size_t(S) + size_t(K) * size_t(C)) * 4 : 0;
    // An output written into a window that is still to be read would change later results, so only
    // separate buffers take this path.
    if (!fast::overlaps(out, outBytes, in, inBytes)) return fastFn(in, out, P, S, K, C);
  }
  refFn(in, out, P, S, K, C);
}
}  // namespace

// CALL_TAIL is expanded inside the kernel body and relies on the local names in, out and p. IN_T
// and OUT_T set the element types, which differ where bytes are summed into 32-bit integers.
#define ZQ_POOL_KERNEL(NAME, IN_T, OUT_T, CALL_TAIL)                                       \
  void ops::NAME(uint8_t* arena, const uint8_t*, const void* params) {                    \
    ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::" #NAME);                                   \
    const auto& p = *static_cast<const ZQM4R::NAME*>(params);                              \
    const auto* in = reinterpret_cast<const IN_T*>(arena + p.input_offset());              \
    auto* out = reinterpret_cast<OUT_T*>(arena + p.output_offset());                       \
    CALL_TAIL;                                                                             \
  }

// The two float kernels choose between a vector and a reference routine; the two 8-bit kernels
// call the reference directly and need no overlap test.
ZQ_POOL_KERNEL(SUMPOOLF32, float, float,
               poolF32(in, out, p.positions(), p.position_stride(), p.taps(), p.channels(),
                       fast::sumPoolF32, ref::sumPoolF32))
ZQ_POOL_KERNEL(MAXPOOLF32, float, float,
               poolF32(in, out, p.positions(), p.position_stride(), p.taps(), p.channels(),
                       fast::maxPoolF32, ref::maxPoolF32))
ZQ_POOL_KERNEL(SUMPOOLQ8, uint8_t, int32_t,
               ref::sumPoolQ8(in, out, p.positions(), p.position_stride(), p.taps(),
                              p.channels(), p.input_zero_point()))
ZQ_POOL_KERNEL(MAXPOOLQ8, uint8_t, uint8_t,
               ref::maxPoolQ8(in, out, p.positions(), p.position_stride(), p.taps(),
                              p.channels()))
#undef ZQ_POOL_KERNEL

namespace {
// Shared by the pooling operations, whose parameter types offer the same accessors. Input and
// output element sizes are separate because an 8-bit sum reads 1 byte per element but writes 4.
template <typename P>
void poolFootprint(const P& p, Footprint& fp, int64_t inElem, int64_t outElem) {
  const int32_t P_ = p.positions(), K = p.taps(), C = p.channels();
  if (P_ <= 0) return;
  // Positions without channels pass through the loop with nothing to do.
  if (C <= 0) return fp.idleLoop(P_);
  // Reported before the test on taps, as every output is written even when its window is empty.
  fp.writesArena(p.output_offset(), fp.mul(fp.mul(P_, C), outElem));
  if (K <= 0) return;
  // Adds the spans of positions, taps and channels. With P_=3, a stride of 4, K=2 and C=4 these
  // are 0..8, 0..4 and 0..3, together 0..15, so 16 elements. A negative stride moves the low end
  // below the offset instead.
  span::Span s = span::plus(fp, span::term(fp, P_, p.position_stride()), span::term(fp, K, C));
  span::readsArena(fp, p.input_offset(), span::plus(fp, s, span::term(fp, C, 1)), inElem);
}
}  // namespace

void footprint::SUMPOOLF32(const void* params, Footprint& fp) {
  // The signs are tested before the shared function is called, because that one treats a negative
  // number of positions or taps as empty and returns without refusing.
  const auto& p = *static_cast<const ZQM4R::SUMPOOLF32*>(params);
  // The kernel's loops take a negative count as a huge one.
  if (p.positions() < 0 || p.channels() < 0 || p.taps() < 0)
    return fp.refuse("has a negative count");
  poolFootprint(p, fp, 4, 4);
}
void footprint::MAXPOOLF32(const void* params, Footprint& fp) {
  poolFootprint(*static_cast<const ZQM4R::MAXPOOLF32*>(params), fp, 4, 4);
}
void footprint::SUMPOOLQ8(const void* params, Footprint& fp) {
  // Two positions of 3 channels write 6 sums of 4 bytes, 24 in all, while the input is counted in
  // single bytes.
  poolFootprint(*static_cast<const ZQM4R::SUMPOOLQ8*>(params), fp, 1, 4);
}
void footprint::MAXPOOLQ8(const void* params, Footprint& fp) {
  poolFootprint(*static_cast<const ZQM4R::MAXPOOLQ8*>(params), fp, 1, 1);
}

}  // namespace kalvex
