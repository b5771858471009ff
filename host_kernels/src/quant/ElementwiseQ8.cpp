// SUMQ32, SUMQ8, SUMKQ8, CLAMPQ8, ARGMAXU8I64, STRIDEDSUMVQ8: element-wise
// kernels on integer tensors.
#include <cfenv>
#include <cstddef>

#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/quant/Extent.h"
#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/requantize.h"
#include "m4r/M4RSchema.h"

// Applies simple operations to integer tensors: sums, adding a constant, clamping, the index of
// the largest byte in a row, and a strided sum with a constant vector. Each op reads its
// parameters, forms byte pointers into the arena and loops directly or hands runs to the shared
// 8-bit sum. The matching footprint repeats the op's early exits and declares the bytes its loops
// touch. The two therefore have to change together.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

using quant::load;
using quant::requantizeFloat;
using quant::store;
using quant::wrapAdd;
using quant::wrapMul;

void ops::SUMQ32(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::SUMQ32");
  const auto& p = *static_cast<const ZQM4R::SUMQ32*>(params);
  const uint8_t* a = arena + p.input_a_offset();
  const uint8_t* b = arena + p.input_b_offset();
  uint8_t* out = arena + p.output_offset();
  for (ptrdiff_t i = 0; i < p.count(); ++i)
    store<int32_t>(out + 4 * i, wrapAdd(load<int32_t>(a + 4 * i), load<int32_t>(b + 4 * i)));
}

void ops::SUMQ8(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::SUMQ8");
  // Sets the thread's rounding mode for the float scaling in the sum, and leaves it set.
  std::fesetround(FE_TONEAREST);
  const auto& p = *static_cast<const ZQM4R::SUMQ8*>(params);
  quant::sumQ8({arena + p.input_a_offset(), arena + p.input_b_offset(), arena + p.output_offset(),
                p.count(), p.input_a_zero_point(), p.input_b_zero_point(), p.input_a_multiplier(),
                p.input_b_multiplier(), p.scale(), p.output_zero_point()});
}

void ops::SUMKQ8(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::SUMKQ8");
  const auto& p = *static_cast<const ZQM4R::SUMKQ8*>(params);
  const uint8_t* in = arena + p.input_offset();
  uint8_t* out = arena + p.output_offset();
  const uint8_t addend = p.addend();
  // The addition is done in int and cut to 8 bits, so it wraps rather than saturates: 250 + 10 =
  // 260 is stored as 4.
  for (ptrdiff_t i = 0; i < p.count(); ++i) out[i] = static_cast<uint8_t>(in[i] + addend);
}

void ops::CLAMPQ8(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::CLAMPQ8");
  const auto& p = *static_cast<const ZQM4R::CLAMPQ8*>(params);
  const uint8_t* in = arena + p.input_offset();
  uint8_t* out = arena + p.output_offset();
  const uint8_t lo = p.lower_bound(), hi = p.upper_bound();
  for (ptrdiff_t i = 0; i < p.count(); ++i) {
    const uint8_t x = in[i];
    // The lower bound is tested first, which matters if the bounds are crossed: with lo = 200 and
    // hi = 100, 150 becomes 200 and 220 becomes 100.
    out[i] = x < lo ? lo : (x > hi ? hi : x);
  }
}

void ops::ARGMAXU8I64(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::ARGMAXU8I64");
  const auto& p = *static_cast<const ZQM4R::ARGMAXU8I64*>(params);
  const uint8_t* in = arena + p.input_offset();
  uint8_t* out = arena + p.output_offset();
  const ptrdiff_t L = p.row_length();
  for (ptrdiff_t r = 0; r < p.rows(); ++r) {
    int64_t best_index = 0;
    // A row of fewer than two bytes (or a negative length) reads nothing.
    if (L > 1) {
      const uint8_t* row = in + r * L;
      uint8_t best = row[0];
      for (ptrdiff_t k = 1; k < L; ++k)
        if (row[k] > best) {
          best = row[k];
          best_index = k;
        }
    }
    // Runs for each row, so rows too short to compare get index 0 instead of keeping old bytes.
    store<int64_t>(out + 8 * r, best_index);
  }
}

// Adds the same vector run to each pass over the input, with both operands shifted by their zero
// points and multiplied before the sum is scaled. The input moves on by ios per pass, the output
// by its own stride.
void ops::STRIDEDSUMVQ8(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDSUMVQ8");
  std::fesetround(FE_TONEAREST);
  const auto& p = *static_cast<const ZQM4R::STRIDEDSUMVQ8*>(params);
  // Only an extent of exactly 0 skips everything. A negative one still gets the first pass.
  if (p.outer_extent() == 0 || p.inner_count() <= 0) return;
  const uint8_t* in = arena + p.input_offset();
  const uint8_t* vec = constants + p.vector_offset();
  uint8_t* out = arena + p.output_offset();
  const int32_t zi = p.input_zero_point(), zv = p.vector_zero_point();
  const int32_t mi = p.input_multiplier(), mv = p.vector_multiplier();
  const float scale = p.scale();
  const int16_t zo = p.output_zero_point();
  const ptrdiff_t n = p.inner_count(), ios = p.input_outer_stride();
  // The first pass always runs; a stride of 0 or less would repeat it for ever.
  for (ptrdiff_t pass = 0, i = 0; pass == 0 || (ios > 0 && i < p.outer_extent());
       ++pass, i += ios) {
    const ptrdiff_t o = pass * ptrdiff_t{p.output_outer_stride()};
    if (p.vector_inner_stride() == 1) {
      // A contiguous run of V: the pass is a SUMQ8 of two runs.
      quant::sumQ8({in + i, vec + p.vector_start(), out + o, p.inner_count(), zi, zv, mi, mv,
                    scale, zo});
    } else {
      for (ptrdiff_t j = 0; j < n; ++j) {
        const int32_t x = in[i + j];
        const int32_t y = vec[p.vector_start() + j * ptrdiff_t{p.vector_inner_stride()}];
        // The integer sum comes first and is scaled once. With x - zi = 2, mi = 3, y - zv = -2 and
        // mv = 5 it is 6 - 10 = -4.
        out[o + j] = requantizeFloat(wrapAdd(wrapMul(x - zi, mi), wrapMul(y - zv, mv)), scale, zo);
      }
    }
    if (ios <= 0) break;
  }
}

namespace {
// Serves the ops with one input and one output; the sizes are bytes per element. A count of zero
// or less declares nothing, just as the kernel loops don't run.
template <typename P>
void countFootprint(const P& p, Footprint& fp, int64_t in_size, int64_t out_size) {
  if (p.count() <= 0) return;
  fp.readsArena(p.input_offset(), fp.mul(p.count(), in_size));
  fp.writesArena(p.output_offset(), fp.mul(p.count(), out_size));
}
}  // namespace

// Has two inputs, so it declares its ranges itself instead of using countFootprint.
void footprint::SUMQ32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::SUMQ32*>(params);
  if (p.count() <= 0) return;
  fp.readsArena(p.input_a_offset(), fp.mul(p.count(), 4));
  fp.readsArena(p.input_b_offset(), fp.mul(p.count(), 4));
  fp.writesArena(p.output_offset(), fp.mul(p.count(), 4));
}

void footprint::SUMQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::SUMQ8*>(params);
  if (p.count() <= 0) return;
  fp.readsArena(p.input_a_offset(), p.count());
  fp.readsArena(p.input_b_offset(), p.count());
  fp.writesArena(p.output_offset(), p.count());
}

void footprint::SUMKQ8(const void* params, Footprint& fp) {
  countFootprint(*static_cast<const ZQM4R::SUMKQ8*>(params), fp, 1, 1);
}

void footprint::CLAMPQ8(const void* params, Footprint& fp) {
  countFootprint(*static_cast<const ZQM4R::CLAMPQ8*>(params), fp, 1, 1);
}

void footprint::ARGMAXU8I64(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::ARGMAXU8I64*>(params);
  if (p.rows() <= 0) return;
  if (p.row_length() < 0) return fp.refuse("has a negative row length");
  // A row length of 0 or 1 declares no input, in line with the op, but the 8-byte indices are
  // still written.
  if (p.row_length() > 1) fp.readsArena(p.input_offset(), fp.mul(p.rows(), p.row_length()));
  fp.writesArena(p.output_offset(), fp.mul(p.rows(), 8));
}

void footprint::STRIDEDSUMVQ8(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::STRIDEDSUMVQ8*>(params);
  const int64_t extent = p.outer_extent(), ios = p.input_outer_stride();
  if (extent == 0 || p.inner_count() == 0) return;
  if (p.inner_count() < 0) return;  // writes nothing
  // A stride of 0 or less is accepted if it isn't below the extent, because one step then already
  // ends the loop: extent -3 with stride -2 is a single pass, while extent -3 with stride -5 is
  // refused.
  if (ios <= 0 && ios < extent) return fp.refuse("would never end");
  // Passes: the first, then every p with p * stride below the extent.
  const int64_t passes = ios <= 0 || extent <= ios ? 1 : (extent + ios - 1) / ios;
  quant::Extent in, out, vec;
  in.loop(fp, passes, ios).loop(fp, p.inner_count(), 1);
  out.loop(fp, passes, p.output_outer_stride()).loop(fp, p.inner_count(), 1);
  // There is no loop over passes here, since each pass starts again at vector_start.
  vec.loop(fp, p.inner_count(), p.vector_inner_stride());
  in.readsArena(fp, p.input_offset(), 1);
  out.writesArena(fp, p.output_offset(), 1);
  vec.readsConstants(fp, fp.add(p.vector_offset(), p.vector_start()), 1);
}

}  // namespace kalvex
