// MATMULQ8, MATMULPERAXISQ8, MATMULTFLCOMPATQ8: 8-bit matrix products.
#include <cfenv>

#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/quant/QuantKernels.h"
#include "m4r/M4RSchema.h"

// Each kernel casts its raw parameters to its schema struct, lets matmulArgs turn the shared
// offsets into pointers, adds its own weight zero points and requantisation tables, and hands the
// whole to quant::matmul for the arithmetic. The footprint functions read the same parameters but
// only report the arena and constant ranges to a Footprint. The two sides must stay in step: a
// table that a kernel starts to read needs an entry in its footprint as well.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

using quant::MatmulArgs;
using quant::Requant;

namespace {

template <typename P>
MatmulArgs matmulArgs(uint8_t* arena, const uint8_t* constants, const P& p) {
  // The braces zero what is not set here. A null weights_zero_points later makes the product use
  // the single weights_zero_point for all columns.
  MatmulArgs m{};
  m.a = arena + p.input_offset();
  m.w = constants + p.weights_offset();
  m.out = arena + p.output_offset();
  m.rows = p.rows();
  m.depth = p.depth();
  m.columns = p.columns();
  m.input_zero_point = p.input_zero_point();
  m.finish.bias = constants + p.bias_offset();
  m.finish.output_zero_point = p.output_zero_point();
  return m;
}

// Reads of A and W, the output, and the per-column tables of elem bytes.
template <typename P>
void matmulFootprint(const P& p, Footprint& fp) {
  if (p.rows() <= 0 || p.columns() <= 0) return;
  // Without depth there is nothing to read from A or W, but the output is still written from the
  // bias alone, so the last two ranges stay outside this test.
  if (p.depth() > 0) {
    fp.readsArena(p.input_offset(), fp.mul(p.rows(), p.depth()));
    fp.readsConstants(p.weights_offset(), fp.mul(p.columns(), p.depth()));
  }
  fp.writesArena(p.output_offset(), fp.mul(p.rows(), p.columns()));
  fp.readsConstants(p.bias_offset(), fp.mul(p.columns(), 4));
}

}  // namespace

void ops::MATMULQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::MATMULQ8");
  // Sets this thread's rounding to nearest before the float requantisation; the mode stays set on
  // return.
  std::fesetround(FE_TONEAREST);
  const auto& p = *static_cast<const ZQM4R::MATMULQ8*>(params);
  MatmulArgs m = matmulArgs(arena, constants, p);
  m.weights_zero_point = p.weights_zero_point();
  m.finish.mode = Requant::Float;
  m.finish.scale = p.scale();
  quant::matmul(m);
}

void ops::MATMULPERAXISQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::MATMULPERAXISQ8");
  std::fesetround(FE_TONEAREST);
  const auto& p = *static_cast<const ZQM4R::MATMULPERAXISQ8*>(params);
  MatmulArgs m = matmulArgs(arena, constants, p);
  // One int16 per column; setting this table overrides the common zero point.
  m.weights_zero_points = constants + p.weights_zero_points_offset();
  m.finish.mode = Requant::FloatPerAxis;
  m.finish.scale = p.scale();
  m.finish.scales = constants + p.channel_scales_offset();
  quant::matmul(m);
}

void ops::MATMULTFLCOMPATQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::MATMULTFLCOMPATQ8");
  const auto& p = *static_cast<const ZQM4R::MATMULTFLCOMPATQ8*>(params);
  MatmulArgs m = matmulArgs(arena, constants, p);
  m.weights_zero_point = p.weights_zero_point();
  // Integer mode scales by a multiplier and two shifts per column, so no float scale is set.
  m.finish.mode = Requant::Int;
  m.finish.multipliers = constants + p.multipliers_offset();
  m.finish.left_shifts = constants + p.left_shifts_offset();
  m.finish.right_shifts = constants + p.right_shifts_offset();
  quant::matmul(m);
}

void footprint::MATMULQ8(const void* params, Footprint& fp) {
  matmulFootprint(*static_cast<const ZQM4R::MATMULQ8*>(params), fp);
}

void footprint::MATMULPERAXISQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::MATMULPERAXISQ8*>(params);
  matmulFootprint(p, fp);
  // The return inside matmulFootprint leaves only that helper, so the empty case is tested again
  // here.
  if (p.rows() <= 0 || p.columns() <= 0) return;
  fp.readsConstants(p.channel_scales_offset(), fp.mul(p.columns(), 4));
  // Zero points take 2 bytes and scales 4: 16 columns read 32 and 64 bytes.
  fp.readsConstants(p.weights_zero_points_offset(), fp.mul(p.columns(), 2));
}

void footprint::MATMULTFLCOMPATQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::MATMULTFLCOMPATQ8*>(params);
  matmulFootprint(p, fp);
  if (p.rows() <= 0 || p.columns() <= 0) return;
  fp.readsConstants(p.multipliers_offset(), fp.mul(p.columns(), 4));
  fp.readsConstants(p.left_shifts_offset(), fp.mul(p.columns(), 4));
  fp.readsConstants(p.right_shifts_offset(), fp.mul(p.columns(), 4));
}

}  // namespace kalvex
