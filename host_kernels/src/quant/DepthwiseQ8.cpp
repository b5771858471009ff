// CONVDEPTHWISE2DQ8, CONVDEPTHWISE2DPERAXISQ8, CONVDEPTHWISE2DTFLCOMPATQ8:
// depthwise reductions over prepared tap rows.
#include <cfenv>

#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/quant/Extent.h"
#include "host_kernels/quant/QuantKernels.h"
#include "m4r/M4RSchema.h"

// Prepares three variants of a quantized depthwise convolution for one shared kernel. The fields
// they have in common are filled by a helper; each op then adds its weight zero points and its way
// of scaling the sums back to 8 bits before calling the kernel. The variants differ in whether
// scaling uses one float, a float per channel, or integer multipliers with shifts. The footprints
// follow the same split: a shared part first, then the tables particular to the variant.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

using quant::DepthwiseArgs;
using quant::Requant;

namespace {

template <typename P>
DepthwiseArgs depthwiseArgs(uint8_t* arena, const uint8_t* constants, const P& p) {
  // Value-initialised, so fields a variant doesn't set are zero or null. The caller still has to
  // set finish.mode and the weight zero point or points.
  DepthwiseArgs d{};
  d.in = arena + p.input_offset();
  d.w = constants + p.weights_offset();
  d.out = arena + p.output_offset();
  d.positions = p.positions();
  d.position_stride = p.position_stride();
  d.taps = p.taps();
  d.channels = p.channels();
  d.depth_multiplier = p.depth_multiplier();
  d.input_zero_point = p.input_zero_point();
  d.finish.bias = constants + p.bias_offset();
  d.finish.output_zero_point = p.output_zero_point();
  return d;
}

// Returns false when nothing is touched.
template <typename P>
bool depthwiseFootprint(const P& p, Footprint& fp) {
  // With no positions or no channels, false tells the callers to leave their per-channel tables
  // undeclared too.
  if (p.positions() <= 0 || p.channels() <= 0) return false;
  // Must precede the divisions by depth_multiplier below.
  if (p.depth_multiplier() <= 0) {
    fp.refuse("divides by zero");
    return false;
  }
  // Input channels per tap, since each one feeds depth_multiplier output channels.
  const int64_t cin = p.channels() / p.depth_multiplier();
  if (p.taps() > 0) {
    quant::Extent in;
    in.loop(fp, p.positions(), p.position_stride()).loop(fp, p.taps(), cin);
    // The last output channel sets the furthest input channel. For 6 channels and multiplier 2
    // that is 5 / 2 = 2; for 7 it is 6 / 2 = 3, one more than cin - 1, so cin alone wouldn't bound
    // it. With 4 positions 27 apart, 9 taps and 6 channels, the highest offset is 81 + 24 + 2 =
    // 107.
    in.hi = fp.add(in.hi, (p.channels() - 1) / p.depth_multiplier());
    in.readsArena(fp, p.input_offset(), 1);
    fp.readsConstants(p.weights_offset(), fp.mul(p.channels(), p.taps()));
  }
  // Output and bias are declared even without taps, when no input or weights are.
  fp.writesArena(p.output_offset(), fp.mul(p.positions(), p.channels()));
  fp.readsConstants(p.bias_offset(), fp.mul(p.channels(), 4));
  return true;
}

}  // namespace

void ops::CONVDEPTHWISE2DQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVDEPTHWISE2DQ8");
  // The float scaling relies on the thread's rounding mode, so it is set before the kernel runs.
  // It isn't restored afterwards.
  std::fesetround(FE_TONEAREST);
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DQ8*>(params);
  DepthwiseArgs d = depthwiseArgs(arena, constants, p);
  d.weights_zero_point = p.weights_zero_point();
  d.finish.mode = Requant::Float;
  d.finish.scale = p.scale();
  quant::depthwise(d);
}

void ops::CONVDEPTHWISE2DPERAXISQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVDEPTHWISE2DPERAXISQ8");
  std::fesetround(FE_TONEAREST);
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DPERAXISQ8*>(params);
  DepthwiseArgs d = depthwiseArgs(arena, constants, p);
  // One zero point per channel, 2 bytes each as the footprint declares, in place of the single
  // weights_zero_point.
  d.weights_zero_points = constants + p.weights_zero_points_offset();
  d.finish.mode = Requant::FloatPerAxis;
  // The common scale is passed along with the per-channel scales.
  d.finish.scale = p.scale();
  d.finish.scales = constants + p.channel_scales_offset();
  quant::depthwise(d);
}

void ops::CONVDEPTHWISE2DTFLCOMPATQ8(uint8_t* arena, const uint8_t* constants,
                                     const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CONVDEPTHWISE2DTFLCOMPATQ8");
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DTFLCOMPATQ8*>(params);
  DepthwiseArgs d = depthwiseArgs(arena, constants, p);
  d.weights_zero_point = p.weights_zero_point();
  // Scaling takes a multiplier, a left shift and a right shift for each channel, so this variant
  // has no float scale and leaves the rounding mode alone.
  d.finish.mode = Requant::Int;
  d.finish.multipliers = constants + p.multipliers_offset();
  d.finish.left_shifts = constants + p.left_shifts_offset();
  d.finish.right_shifts = constants + p.right_shifts_offset();
  quant::depthwise(d);
}

void footprint::CONVDEPTHWISE2DQ8(const void* params, Footprint& fp) {
  depthwiseFootprint(*static_cast<const ZQM4R::CONVDEPTHWISE2DQ8*>(params), fp);
}

void footprint::CONVDEPTHWISE2DPERAXISQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DPERAXISQ8*>(params);
  // A refusal also returns false, so no table is declared after one.
  if (!depthwiseFootprint(p, fp)) return;
  fp.readsConstants(p.channel_scales_offset(), fp.mul(p.channels(), 4));
  fp.readsConstants(p.weights_zero_points_offset(), fp.mul(p.channels(), 2));
}

void footprint::CONVDEPTHWISE2DTFLCOMPATQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::CONVDEPTHWISE2DTFLCOMPATQ8*>(params);
  if (!depthwiseFootprint(p, fp)) return;
  fp.readsConstants(p.multipliers_offset(), fp.mul(p.channels(), 4));
  fp.readsConstants(p.left_shifts_offset(), fp.mul(p.channels(), 4));
  fp.readsConstants(p.right_shifts_offset(), fp.mul(p.channels(), 4));
}

}  // namespace kalvex
