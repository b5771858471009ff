// QUANTIZEF32, QUANTIZEQ32, DEQUANTIZEQ8, DEQUANTIZEQ32, the strided per-channel
// conversions and STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32.
#include <cfenv>
#include <cstddef>

#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/quant/Extent.h"
#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/requantize.h"
#include "m4r/M4RSchema.h"

// Whole-tensor kernels pass one scale and zero point to quant::convert. The strided kernels share
// convertStrided, which fetches a scale and zero point per channel from the constants and applies
// the lambda it is given to each element. The last kernel scales integers in fixed point and
// divides them by constant divisors. The footprint functions repeat the same loops as ranges, so
// strides, element sizes and early returns must match on both sides.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

using namespace quant;

namespace {

// The whole-tensor conversions share one struct layout.
void convert(Conversion kind, uint8_t* arena, const void* params) {
  const auto& p = *static_cast<const ZQM4R::QUANTIZEF32*>(params);
  // The list is positional and must follow the field order of ConvertArgs. The qualifier is
  // needed: a plain convert would find this helper and hide the one in quant.
  quant::convert({kind, arena + p.input_offset(), arena + p.output_offset(), p.count(),
                  p.zero_point(), p.scale()});
}

// The element loop of the strided per-channel conversions: e = j + k * S.
template <typename In, typename Out, typename F>
void convertStrided(uint8_t* arena, const uint8_t* constants, const void* params, F f) {
  const auto& p = *static_cast<const ZQM4R::STRIDEDQUANTIZEF32*>(params);  // one layout for the four
  // Nothing is read for an empty shape, not even the channel tables.
  if (p.channels() <= 0 || p.elements_per_channel() <= 0) return;
  const uint8_t* in = arena + p.input_offset();
  uint8_t* out = arena + p.output_offset();
  const uint8_t* zps = constants + p.zero_points_offset();
  const uint8_t* scales = constants + p.scales_offset();
  const ptrdiff_t S = p.stride();
  for (ptrdiff_t j = 0; j < p.channels(); ++j) {
    const int32_t z = load<int16_t>(zps + 2 * j);
    const float s = load<float>(scales + 4 * j);
    for (ptrdiff_t k = 0; k < p.elements_per_channel(); ++k) {
      // Counted in elements, then scaled by each type's size. With a stride of 3, channel 1 and k
      // = 2 give e = 7: byte 28 of a float input, byte 7 of a byte output.
      const ptrdiff_t e = j + k * S;
      // Signed byte offsets: a negative stride walks backwards.
      const ptrdiff_t out_at = ptrdiff_t{sizeof(Out)} * e, in_at = ptrdiff_t{sizeof(In)} * e;
      store<Out>(out + out_at, f(load<In>(in + in_at), s, z));
    }
  }
}

}  // namespace

void ops::QUANTIZEF32(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::QUANTIZEF32");
  convert(Conversion::QuantizeF32, arena, params);
}

void ops::QUANTIZEQ32(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::QUANTIZEQ32");
  // requantizeFloat works in float, so rounding is set to nearest first; the mode stays set on
  // return.
  std::fesetround(FE_TONEAREST);
  convert(Conversion::QuantizeQ32, arena, params);
}

void ops::DEQUANTIZEQ8(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::DEQUANTIZEQ8");
  convert(Conversion::DequantizeQ8, arena, params);
}

void ops::DEQUANTIZEQ32(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::DEQUANTIZEQ32");
  convert(Conversion::DequantizeQ32, arena, params);
}

void ops::STRIDEDQUANTIZEF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDQUANTIZEF32");
  convertStrided<float, uint8_t>(arena, constants, params, [](float x, float s, int32_t z) {
    // The scale multiplies, so it is the inverse of a step. With scale 20 and zero point 128, 1.0
    // gives 148, while 10.0 gives 328 and is clamped to 255.
    return quantizeScaled(x * s, z);
  });
}

void ops::STRIDEDQUANTIZEQ32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDQUANTIZEQ32");
  convertStrided<int32_t, uint8_t>(arena, constants, params, [](int32_t x, float s, int32_t z) {
    // Integers beyond 2^24 in magnitude may already be rounded by the cast to float, before the
    // scale is applied.
    return quantizeScaled(static_cast<float>(x) * s, z);
  });
}

void ops::STRIDEDDEQUANTIZEQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDDEQUANTIZEQ8");
  convertStrided<uint8_t, float>(arena, constants, params, [](uint8_t q, float s, int32_t z) {
    // The byte promotes to int, so the difference may be negative: q = 3 with zero point 128 and
    // scale 0.5 gives -62.5.
    return static_cast<float>(q - z) * s;
  });
}

void ops::STRIDEDDEQUANTIZEQ32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDDEQUANTIZEQ32");
  convertStrided<int32_t, float>(arena, constants, params, [](int32_t x, float s, int32_t z) {
    // The input spans all of int32, so the difference can overflow; wrapSub makes it wrap, where a
    // plain int subtraction would be undefined.
    return static_cast<float>(wrapSub(x, z)) * s;
  });
}

void ops::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32(uint8_t* arena, const uint8_t* constants,
                                            const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32");
  const auto& p = *static_cast<const ZQM4R::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32*>(params);
  const ptrdiff_t ios = p.input_outer_stride();
  // A stride of 0 or less never leaves the first step: refused at load.
  if (p.outer_extent() <= 0 || p.inner_count() <= 0 || ios <= 0) return;
  const uint8_t* in = arena + p.input_offset();
  const uint8_t* divisors = constants + p.divisors_offset();
  uint8_t* out = arena + p.output_offset();
  // The extent is in input elements, not steps: extent 10 with stride 4 runs o = 0, 1, 2, starting
  // at elements 0, 4 and 8.
  for (ptrdiff_t o = 0; o * ios < p.outer_extent(); ++o) {
    for (ptrdiff_t i = 0; i < p.inner_count(); ++i) {
      const int32_t x = load<int32_t>(in + 4 * (o * ios + i));
      const int64_t v = fixedPointScale(x, p.multiplier(), p.left_shift(), p.right_shift());
      // Divisors have strides of their own; a stride of 0 reuses the same divisor along that loop.
      const int64_t d = load<int32_t>(
          divisors + 4 * (o * ptrdiff_t{p.divisor_outer_stride()} + i * ptrdiff_t{p.divisor_inner_stride()}));
      // In 64 bits: v + d/2 cannot wrap, and -2^31 / -1 has its true quotient.
      const int64_t h = d / 2;
      // Division truncates towards zero, so half the divisor is added on the side of v's sign. For
      // a divisor of 2, 7 becomes 8 / 2 = 4 and -7 becomes -8 / 2 = -4. A zero divisor yields 0,
      // which leaves just the output zero point.
      const int64_t q = d == 0 ? 0 : (v > 0 ? (v + h) / d : (v - h) / d);
      out[o * ptrdiff_t{p.output_outer_stride()} + i] = clampToByte(q + p.output_zero_point());
    }
  }
}

// Four bytes in and one out per element: a count of 10 reads 40 bytes and writes 10.
void footprint::QUANTIZEF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::QUANTIZEF32*>(params);
  if (p.count() <= 0) return;
  fp.readsArena(p.input_offset(), fp.mul(p.count(), 4));
  fp.writesArena(p.output_offset(), p.count());
}

// Shares the float version because both inputs are 4 bytes wide and the struct layout is the same.
void footprint::QUANTIZEQ32(const void* params, Footprint& fp) { QUANTIZEF32(params, fp); }

void footprint::DEQUANTIZEQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::DEQUANTIZEQ8*>(params);
  if (p.count() <= 0) return;
  fp.readsArena(p.input_offset(), p.count());
  fp.writesArena(p.output_offset(), fp.mul(p.count(), 4));
}

// Float and int32 outputs are both 4 bytes wide, so the ranges are the same.
void footprint::DEQUANTIZEQ32(const void* params, Footprint& fp) { DEQUANTIZEQ8(params, fp); }

namespace {
void stridedFootprint(const void* params, Footprint& fp, int64_t in_size, int64_t out_size) {
  const auto& p = *static_cast<const ZQM4R::STRIDEDQUANTIZEF32*>(params);
  if (p.channels() <= 0 || p.elements_per_channel() <= 0) return;
  // A stride of 0 converts one element of the channel again and again.
  if (p.stride() == 0) fp.idleLoop(p.elements_per_channel());
  Extent e;
  // Mirrors e = j + k * S: 3 channels of 5 elements with stride 3 reach element 2 + 4 * 3 = 14.
  // Sizes in bytes come in only with the two calls below.
  e.loop(fp, p.channels(), 1).loop(fp, p.elements_per_channel(), p.stride());
  e.readsArena(fp, p.input_offset(), in_size);
  e.writesArena(fp, p.output_offset(), out_size);
  fp.readsConstants(p.zero_points_offset(), fp.mul(p.channels(), 2));
  fp.readsConstants(p.scales_offset(), fp.mul(p.channels(), 4));
}
}  // namespace

void footprint::STRIDEDQUANTIZEF32(const void* params, Footprint& fp) {
  // The sizes must match the In and Out types the kernel gives convertStrided, here float to byte.
  stridedFootprint(params, fp, 4, 1);
}
void footprint::STRIDEDQUANTIZEQ32(const void* params, Footprint& fp) {
  stridedFootprint(params, fp, 4, 1);
}
void footprint::STRIDEDDEQUANTIZEQ8(const void* params, Footprint& fp) {
  stridedFootprint(params, fp, 1, 4);
}
void footprint::STRIDEDDEQUANTIZEQ32(const void* params, Footprint& fp) {
  stridedFootprint(params, fp, 4, 4);
}

void footprint::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32*>(params);
  const int64_t extent = p.outer_extent(), ios = p.input_outer_stride();
  if (extent <= 0 || p.inner_count() <= 0) return;
  // Tested after the empty shapes, so a bad stride is refused only when there is work to do.
  if (ios <= 0) return fp.refuse("would never end");
  // Rounds up to the number of outer steps the kernel takes: extent 10 with stride 4 gives 13 / 4
  // = 3.
  const int64_t steps = (extent + ios - 1) / ios;
  Extent in, div, out;
  in.loop(fp, steps, ios).loop(fp, p.inner_count(), 1);
  // Input, divisors and output share the loop counts but not the strides, so each needs its own
  // Extent.
  div.loop(fp, steps, p.divisor_outer_stride()).loop(fp, p.inner_count(), p.divisor_inner_stride());
  out.loop(fp, steps, p.output_outer_stride()).loop(fp, p.inner_count(), 1);
  in.readsArena(fp, p.input_offset(), 4);
  div.readsConstants(fp, p.divisors_offset(), 4);
  out.writesArena(fp, p.output_offset(), 1);
}

}  // namespace kalvex
