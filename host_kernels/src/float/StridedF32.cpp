// Strided float kernels: an outer loop of passes, each over a run of
// inner_count elements, times a scalar or a vector, or plus a vector.

#include "FootprintSpan.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/Unaligned.h"
#include "m4r/M4RSchema.h"

// Scales a strided float tensor by a constant or a vector, or adds a vector to it, one run of
// elements per pass. The reference functions share a single loop template and differ only in the
// lambda they hand it. The ops walk the same passes in the same order but give each run to a
// vector routine when its buffers permit. Both sides, and the footprints, take the number of
// passes from one function, so the declared ranges match what the kernels touch.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

// Counts the passes as the extent divided by the stride, rounded up: extent 10 and stride 4 give
// (10 + 3) / 4 = 3, starting at 0, 4 and 8. A negative extent still yields one pass; the kernels
// run it, while the footprint refuses it.
int64_t ref::stridedPasses(int32_t outer_extent, int32_t input_outer_stride) {
  if (outer_extent == 0) return 0;
  // A stride of 0 or less would repeat the first pass for ever (refused at
  // load); the kernel stops after it.
  if (outer_extent < 0 || input_outer_stride <= 0) return 1;
  // The extent is widened first so that adding the stride can't overflow 32 bits.
  return (int64_t{outer_extent} + input_outer_stride - 1) / input_outer_stride;
}

namespace {
// Calls f with the element, the pass number and the index within the run. Each element is loaded,
// combined and stored before the next is loaded, which fixes the result when input and output
// overlap.
template <typename F>
void strided(const float* in, float* out, const ref::StridedDims& d, F f) {
  if (d.inner_count <= 0) return;
  const int64_t passes = ref::stridedPasses(d.outer_extent, d.input_outer_stride);
  for (int64_t p = 0; p < passes; ++p) {
    // p is 64-bit, so these offsets are computed without 32-bit overflow. Input and output advance
    // by separate strides, so the output can be packed more tightly or more loosely than the
    // input.
    const float* i = in + p * d.input_outer_stride;
    float* o = out + p * d.output_outer_stride;
    for (int64_t j = 0; j < d.inner_count; ++j) storeF(o + j, f(loadF(i + j), p, j));
  }
}
}  // namespace

void ref::stridedMultKF32(const float* in, float* out, float factor, const StridedDims& d) {
  strided(in, out, d, [factor](float x, int64_t, int64_t) { return x * factor; });
}
// The vector index moves with both the pass and the element. An inner stride of 0 therefore uses
// one factor for a whole run, and an outer stride of 0 reuses the same factors in every pass.
void ref::stridedMultVF32(const float* in, const float* v, float* out, const StridedDims& d,
                          int32_t vector_inner_stride, int32_t vector_outer_stride) {
  strided(in, out, d, [=](float x, int64_t p, int64_t j) {
    return x * loadF(v + p * vector_outer_stride + j * vector_inner_stride);
  });
}
// The vector index ignores the pass number, so every pass adds the same values, beginning at
// vector_start.
void ref::stridedSumVF32(const float* in, const float* v, float* out, const StridedDims& d,
                         int32_t vector_inner_stride, int32_t vector_start) {
  strided(in, out, d, [=](float x, int64_t, int64_t j) {
    return x + loadF(v + vector_start + j * vector_inner_stride);
  });
}

namespace {
// One pass of n elements: vectors when the pass's output is exactly its input
// or apart from it, otherwise element by element.
inline bool passInPlaceOrApart(const float* out, const float* in, int64_t n) {
  // A partial overlap is the case to keep out: with out = in + 1, storing element 0 changes
  // element 1 before it is loaded, whereas a vector load would already have fetched the old value.
  return out == in || !fast::overlaps(out, size_t(n) * 4, in, size_t(n) * 4);
}

// op applies v[j * vstride] (vstride 0: one element, 1: a run) to each element.
void stridedPass(fast::Elementwise op, fast::Elementwise opK, const float* in, const float* v,
                 int64_t vstride, float* out, int32_t n, float (*scalar)(float, float)) {
  // The vector routines are used for just two vector layouts, a single repeated value and a
  // contiguous run. Other strides, such as 2 or -1, go through the scalar loop. A run of v must
  // also lie apart from the output, since a store could otherwise change a later operand.
  if (fast::available() && (vstride == 0 || vstride == 1) && passInPlaceOrApart(out, in, n) &&
      (vstride == 0 || !fast::overlaps(out, size_t(n) * 4, v, size_t(n) * 4))) {
    // opK takes its operand by value, so v is loaded once here and the vector pointer is null.
    if (vstride == 0) return fast::elementwiseF32(opK, in, nullptr, out, n, loadF(v));
    return fast::elementwiseF32(op, in, v, out, n);
  }
  // The scalar function has to compute the same operation as op and opK, because the choice
  // between the paths depends only on strides and overlap.
  for (int64_t j = 0; j < n; ++j) storeF(out + j, scalar(loadF(in + j), loadF(v + j * vstride)));
}

float times(float x, float y) { return x * y; }
float plus(float x, float y) { return x + y; }

template <typename P>
ref::StridedDims dimsOf(const P& p) {
  return {p.outer_extent(), p.inner_count(), p.input_outer_stride(), p.output_outer_stride()};
}

// Checks the outer loop and declares the input and output ranges; returns the
// number of passes, 0 when nothing runs or the parameters are refused.
template <typename P>
int64_t stridedFootprint(const P& p, Footprint& fp) {
  // Zero counts are accepted as doing nothing, and are tested before the negative ones: an extent
  // of 0 with a negative inner count returns 0 without a refusal.
  const ref::StridedDims d = dimsOf(p);
  if (d.outer_extent == 0 || d.inner_count == 0) return 0;
  if (d.outer_extent < 0 || d.inner_count < 0) {
    fp.refuse("has a negative count");
    return 0;
  }
  if (d.input_outer_stride <= 0) {
    fp.refuse("would never end");
    return 0;
  }
  const int64_t passes = ref::stridedPasses(d.outer_extent, d.input_outer_stride);
  const span::Span run = span::term(fp, d.inner_count, 1);
  // A range joins the pass offsets with the offsets inside a run. Three passes 4 apart with runs
  // of 2 reach elements 0 to 9, although the gaps between runs aren't touched.
  span::readsArena(fp, p.input_offset(),
                   span::plus(fp, span::term(fp, passes, d.input_outer_stride), run), 4);
  span::writesArena(fp, p.output_offset(),
                    span::plus(fp, span::term(fp, passes, d.output_outer_stride), run), 4);
  return passes;
}
}  // namespace

void ops::STRIDEDMULTKF32(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDMULTKF32");
  const auto& p = *static_cast<const ZQM4R::STRIDEDMULTKF32*>(params);
  const auto* in = reinterpret_cast<const float*>(arena + p.input_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  const ref::StridedDims d = dimsOf(p);
  // stridedPass has no check of its own for a negative count, and its overlap test converts n to
  // size_t, so such counts must stop here.
  if (d.inner_count <= 0) return;
  const float factor = p.factor();
  const int64_t passes = ref::stridedPasses(d.outer_extent, d.input_outer_stride);
  // Passes run strictly one after another, so a pass may read what an earlier one wrote. Only
  // overlap within a single pass decides between vector and scalar code.
  for (int64_t q = 0; q < passes; ++q)
    stridedPass(fast::Elementwise::Mult, fast::Elementwise::MultK, in + q * d.input_outer_stride,
                &factor, 0, out + q * d.output_outer_stride, d.inner_count, times);
}
void footprint::STRIDEDMULTKF32(const void* params, Footprint& fp) {
  stridedFootprint(*static_cast<const ZQM4R::STRIDEDMULTKF32*>(params), fp);
}

// The factors come from the constants, while input and output both live in the arena. v moves on
// by the outer stride with each pass.
void ops::STRIDEDMULTVF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDMULTVF32");
  const auto& p = *static_cast<const ZQM4R::STRIDEDMULTVF32*>(params);
  const auto* in = reinterpret_cast<const float*>(arena + p.input_offset());
  const auto* v = reinterpret_cast<const float*>(constants + p.vector_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  const ref::StridedDims d = dimsOf(p);
  if (d.inner_count <= 0) return;
  const int64_t passes = ref::stridedPasses(d.outer_extent, d.input_outer_stride);
  for (int64_t q = 0; q < passes; ++q)
    stridedPass(fast::Elementwise::Mult, fast::Elementwise::MultK, in + q * d.input_outer_stride,
                v + q * p.vector_outer_stride(), p.vector_inner_stride(),
                out + q * d.output_outer_stride, d.inner_count, times);
}
void footprint::STRIDEDMULTVF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::STRIDEDMULTVF32*>(params);
  const int64_t passes = stridedFootprint(p, fp);
  // Zero covers both nothing to do and refused, and in neither case is there a vector range to
  // declare.
  if (passes == 0) return;
  span::readsConstants(fp, p.vector_offset(),
                       span::plus(fp, span::term(fp, passes, p.vector_outer_stride()),
                                  span::term(fp, p.inner_count(), p.vector_inner_stride())),
                       4);
}

void ops::STRIDEDSUMVF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDSUMVF32");
  const auto& p = *static_cast<const ZQM4R::STRIDEDSUMVF32*>(params);
  const auto* in = reinterpret_cast<const float*>(arena + p.input_offset());
  const auto* v = reinterpret_cast<const float*>(constants + p.vector_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  const ref::StridedDims d = dimsOf(p);
  if (d.inner_count <= 0) return;
  const int64_t passes = ref::stridedPasses(d.outer_extent, d.input_outer_stride);
  // Unlike the multiplying op, v isn't advanced by q: each pass adds the same run.
  for (int64_t q = 0; q < passes; ++q)
    stridedPass(fast::Elementwise::Sum, fast::Elementwise::SumK, in + q * d.input_outer_stride,
                v + p.vector_start(), p.vector_inner_stride(), out + q * d.output_outer_stride,
                d.inner_count, plus);
}
void footprint::STRIDEDSUMVF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::STRIDEDSUMVF32*>(params);
  const int64_t passes = stridedFootprint(p, fp);
  if (passes == 0) return;
  // The one-point span shifts the run by vector_start, and no pass term appears because the passes
  // share the run.
  span::readsConstants(fp, p.vector_offset(),
                       span::plus(fp, {p.vector_start(), p.vector_start()},
                                  span::term(fp, p.inner_count(), p.vector_inner_stride())),
                       4);
}

}  // namespace kalvex
