// RESIZEBILINEARF32: bilinear resampling of NHWC float32 images, built in four
// passes over each output pixel's channels.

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

// Resamples images in NHWC layout by blending, for each output pixel, the four source pixels
// around its mapped position. The op turns its parameters into dimensions and then picks the
// vector kernel or the element-wise reference, depending on whether the output bytes overlap the
// input bytes that can be reached. The footprint function declares those same byte ranges, or
// refuses the parameters. Kernel, overlap test and footprint all derive source positions from one
// tap function, so a change to the mapping reaches all three together.
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

// Maps output index o to a source position t and returns the two neighbours and the fraction
// between them. With scale 0.5 and the half-pixel mapping, o = 0 gives t = -0.25: lo is raised
// from -1 to 0, hi is 0 and frac stays -0.25. The weights 1.25 and -0.25 then fall on the same
// sample and still add up to 1.
ref::ResizeTap ref::resizeTap(float scale, int32_t o, bool plain_mapping, int32_t size) {
  const float t = plain_mapping ? scale * static_cast<float>(o)
                                : std::fma(scale, static_cast<float>(o) + 0.5f, -0.5f);
  int32_t lo = arith::floatToInt32Sat(std::floor(t));
  // lo is clamped only from below and hi only from above, so a large scale can leave lo greater
  // than hi. Code that bounds the reads has to look at both.
  if (lo < 0) lo = 0;
  int32_t hi = arith::floatToInt32Sat(std::ceil(t));
  const int32_t last = arith::addWrap(size, -1);  // 32-bit arithmetic: wraps for INT32_MIN
  if (hi > last) hi = last;
  // frac is measured from the clamped lo, not from floor(t), so it can lie outside 0 to 1 at the
  // edges.
  return {lo, hi, t - static_cast<float>(lo)};
}

namespace {
// The source rows (or columns) the outputs [0, n) read, lower and upper taps.
span::Span sourceExtent(float scale, int32_t n, bool plain, int32_t size) {
  // Starts inverted so that the first tap sets both ends. For n <= 0 it stays inverted, which is
  // why both callers rule out empty outputs first.
  span::Span s{INT64_MAX, INT64_MIN};
  for (int32_t o = 0; o < n; ++o) {
    const ref::ResizeTap t = ref::resizeTap(scale, o, plain, size);
    s.lo = std::min<int64_t>({s.lo, t.lo, t.hi});
    s.hi = std::max<int64_t>({s.hi, t.lo, t.hi});
  }
  return s;
}

ref::ResizeDims dimsOf(const ZQM4R::RESIZEBILINEARF32& p) {
  return {p.input_height(),  p.input_width(),     p.input_channels(),
          p.batch(),         p.output_height(),   p.output_width(),
          p.output_channels(), p.scale_height(),  p.scale_width(),
          p.plain_mapping() != 0};
}
}  // namespace

// Defines the result, including for overlapping buffers. Input pixels are Ci floats apart but Co
// channels are read from each, so the two counts are independent here.
void ref::resizeBilinearF32(const float* in, float* out, const ResizeDims& d) {
  const int64_t Hi = d.input_height, Wi = d.input_width, Ci = d.input_channels;
  const int64_t Co = d.output_channels;
  for (int64_t b = 0; b < d.batch; ++b)
    for (int32_t oy = 0; oy < d.output_height; ++oy) {
      const ResizeTap ty = resizeTap(d.scale_height, oy, d.plain_mapping, d.input_height);
      const float fy = ty.frac, gy = 1.0f - fy;
      const float* row0 = in + (b * Hi + ty.lo) * Wi * Ci;
      const float* row1 = in + (b * Hi + ty.hi) * Wi * Ci;
      for (int32_t ox = 0; ox < d.output_width; ++ox) {
        const ResizeTap tx = resizeTap(d.scale_width, ox, d.plain_mapping, d.input_width);
        const float fx = tx.frac, gx = 1.0f - fx;
        // The four weights are products of the row and column fractions: fx = 0.25 and fy = 0.5
        // give 0.375, 0.125, 0.375 and 0.125, which add up to 1.
        const float w00 = gx * gy, w01 = fx * gy, w10 = gx * fy, w11 = fx * fy;
        const float* i00 = row0 + tx.lo * Ci;
        const float* i01 = row0 + tx.hi * Ci;
        const float* i10 = row1 + tx.lo * Ci;
        const float* i11 = row1 + tx.hi * Ci;
        float* o = out + ((b * d.output_height + oy) * d.output_width + ox) * Co;
        // Each pass reads back what the previous one stored.
        for (int64_t c = 0; c < Co; ++c) storeF(o + c, loadF(i00 + c) * w00);
        // Fused multiply-add rounds once per pass, so both the order of the four passes and the
        // use of fma affect the last bits.
        for (int64_t c = 0; c < Co; ++c) storeF(o + c, std::fma(loadF(i01 + c), w01, loadF(o + c)));
        for (int64_t c = 0; c < Co; ++c) storeF(o + c, std::fma(loadF(i10 + c), w10, loadF(o + c)));
        for (int64_t c = 0; c < Co; ++c) storeF(o + c, std::fma(loadF(i11 + c), w11, loadF(o + c)));
      }
    }
}

void ops::RESIZEBILINEARF32(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::RESIZEBILINEARF32");
  const auto& p = *static_cast<const ZQM4R::RESIZEBILINEARF32*>(params);
  const auto* in = reinterpret_cast<const float*>(arena + p.input_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  const ref::ResizeDims d = dimsOf(p);
  if (fast::available() && d.batch > 0 && d.output_height > 0 && d.output_width > 0 &&
      d.output_channels > 0) {
    // The bytes the taps reach, bounded as the load-time check bounds them.
    const span::Span ys = sourceExtent(d.scale_height, d.output_height, d.plain_mapping, d.input_height);
    const span::Span xs = sourceExtent(d.scale_width, d.output_width, d.plain_mapping, d.input_width);
    const int64_t row = int64_t{d.input_width} * d.input_channels;
    const int64_t img = int64_t{d.input_height} * row;
    // Lowest and highest float index relative to in. Each term takes the min or max of both ends
    // because a negative dimension would turn the order round. One 4x4x3 image read in full gives
    // hi = 36 + 9 + 2 = 47, that is 48 floats.
    const int64_t lo = std::min<int64_t>(0, (d.batch - 1) * img) + std::min(ys.lo * row, ys.hi * row) +
                       std::min(xs.lo * d.input_channels, xs.hi * d.input_channels);
    const int64_t hi = std::max<int64_t>(0, (d.batch - 1) * img) + std::max(ys.lo * row, ys.hi * row) +
                       std::max(xs.lo * d.input_channels, xs.hi * d.input_channels) +
                       d.output_channels - 1;
    const size_t outBytes = size_t(d.batch) * size_t(d.output_height) * size_t(d.output_width) *
                            size_t(d.output_channels) * 4;
    // With overlap, a store can change an input value that is loaded later, so only the
    // reference's order gives the defined result.
    if (!fast::overlaps(out, outBytes, in + lo, size_t(hi - lo + 1) * 4))
      return fast::resizeBilinearF32(in, out, d);
  }
  ref::resizeBilinearF32(in, out, d);
}

// Declares the output before the input, and reports loops that would spin without touching memory
// as idle work.
void footprint::RESIZEBILINEARF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::RESIZEBILINEARF32*>(params);
  const ref::ResizeDims d = dimsOf(p);
  if (d.batch < 0 || d.output_height < 0 || d.output_width < 0 || d.output_channels < 0)
    return fp.refuse("has a negative count");
  // The loops over images, rows and columns run until the first empty one.
  if (d.batch == 0) return;
  if (d.output_height == 0) return fp.idleLoop(d.batch);
  if (d.output_width == 0) return fp.idleLoop(fp.mul(d.batch, d.output_height));
  if (d.output_channels == 0)
    return fp.idleLoop(fp.mul(fp.mul(d.batch, d.output_height), d.output_width));
  fp.writesArena(p.output_offset(),
                 fp.mul(fp.mul(fp.mul(fp.mul(d.batch, d.output_height), d.output_width),
                               d.output_channels), 4));
  // Only an output that fits bounds the walk over its rows and columns below.
  if (!fp.ok()) return;
  const span::Span ys = sourceExtent(d.scale_height, d.output_height, d.plain_mapping, d.input_height);
  const span::Span xs = sourceExtent(d.scale_width, d.output_width, d.plain_mapping, d.input_width);
  const int64_t ci = d.input_channels;
  const int64_t rowElems = fp.mul(d.input_width, ci);
  // Adds up the image, row, column and channel offsets as the op does for its overlap test, but
  // with the arithmetic routed through fp.
  span::Span s = span::scaled(fp, 0, d.batch - 1, fp.mul(d.input_height, rowElems));
  s = span::plus(fp, s, span::scaled(fp, ys.lo, ys.hi, rowElems));
  s = span::plus(fp, s, span::scaled(fp, xs.lo, xs.hi, ci));
  s = span::plus(fp, s, span::term(fp, d.output_channels, 1));
  span::readsArena(fp, p.input_offset(), s, 4);
}

}  // namespace kalvex
