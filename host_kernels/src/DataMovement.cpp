// Data-movement kernels: fills, copies, padding and im2col. They move bytes
// whatever the element type, by whole runs (one memmove or memset per chunk).
#include <algorithm>
#include <cstring>

#include "host_kernels/Ops.h"
#include "m4r_generated.h"
#include "Utilities/Trace.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

namespace {

// Output positions of one im2col dimension: the truncating 32-bit quotient
// plus one; a stride of 0 means one position. Wraps like the model compiler's.
int64_t im2colPositions(int32_t size, int32_t kernel, int32_t dilation, int32_t pad_a,
                        int32_t pad_b, int32_t stride) {
  uint32_t span = (static_cast<uint32_t>(kernel) - 1u) * static_cast<uint32_t>(dilation) + 1u;
  int32_t num = static_cast<int32_t>(static_cast<uint32_t>(size) - span +
                                     static_cast<uint32_t>(pad_a) + static_cast<uint32_t>(pad_b));
  int32_t q;
  if (stride == 0)
    q = 0;
  else if (stride == -1)
    q = static_cast<int32_t>(0u - static_cast<uint32_t>(num));
  else
    q = num / stride;
  if (q < 0) return 0;
  return int64_t{q} + 1;
}

// Runs are often a few bytes (one pixel's channels): constant sizes let the
// compiler move them with plain loads and stores instead of a library call.
// Every size is moved as by memmove: sources and destinations may overlap.
inline void moveRun(uint8_t* dst, const uint8_t* src, size_t n) {
  switch (n) {
    case 1: *dst = *src; return;
    case 2: std::memmove(dst, src, 2); return;
    case 3: std::memmove(dst, src, 3); return;
    case 4: std::memmove(dst, src, 4); return;
    case 8: std::memmove(dst, src, 8); return;
    case 16: std::memmove(dst, src, 16); return;
    default: std::memmove(dst, src, n);
  }
}

inline void fillRun(uint8_t* dst, uint8_t value, size_t n) {
  switch (n) {
    case 1: *dst = value; return;
    case 2: std::memset(dst, value, 2); return;
    case 3: std::memset(dst, value, 3); return;
    case 4: std::memset(dst, value, 4); return;
    case 8: std::memset(dst, value, 8); return;
    case 16: std::memset(dst, value, 16); return;
    default: std::memset(dst, value, n);
  }
}

}  // namespace

void ops::MEMSET(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::MEMSET");
  auto* p = static_cast<const ZQM4R::MEMSET*>(params);
  if (p->size() > 0)
    std::memset(arena + p->output_offset(), p->value() & 0xFF, static_cast<size_t>(p->size()));
}

void ops::ACTINIT(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::ACTINIT");
  auto* p = static_cast<const ZQM4R::ACTINIT*>(params);
  if (p->size() > 0)
    std::memmove(arena + p->output_offset(), constants + p->constants_offset(),
                 static_cast<size_t>(p->size()));
}

void ops::STRIDEDCOPY(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDCOPY");
  auto* p = static_cast<const ZQM4R::STRIDEDCOPY*>(params);
  const int32_t count = p->count();
  const int32_t chunk = p->chunk_size();
  if (count <= 0 || chunk <= 0) return;
  const int64_t in_stride = p->input_stride();
  const int64_t out_stride = p->output_stride();
  int64_t in = p->input_offset();
  int64_t out = p->output_offset();
  for (int32_t i = 0; i < count; ++i, in += in_stride, out += out_stride)
    moveRun(arena + out, arena + in, static_cast<size_t>(chunk));
}

void ops::IM2COL(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::IM2COL");
  auto* p = static_cast<const ZQM4R::IM2COL*>(params);
  const int32_t H = p->input_height(), W = p->input_width();
  const int32_t KH = p->kernel_height(), KW = p->kernel_width();
  const int32_t SH = p->stride_height(), SW = p->stride_width();
  const int32_t DH = p->dilation_height(), DW = p->dilation_width();
  const int32_t PT = p->pad_top(), PL = p->pad_left();
  const int64_t OH = im2colPositions(H, KH, DH, PT, p->pad_bottom(), SH);
  const int64_t OW = im2colPositions(W, KW, DW, PL, p->pad_right(), SW);
  const int32_t tap = p->tap_size();
  if (tap <= 0) return;
  const size_t n = static_cast<size_t>(tap);
  const int64_t pixel_stride = p->pixel_stride();
  const uint8_t fill = p->pad_value();
  const uint8_t* src = arena + p->input_offset();
  uint8_t* dst = arena + p->output_offset();
  // Taps of one kernel row that read neighbouring pixels back to back form one
  // contiguous source run; copy it at once when it cannot overlap its output.
  const bool runs = int64_t{DW} * pixel_stride == tap && KW > 1;
  const size_t row_bytes = static_cast<size_t>(KW) * n;
  // Source positions in 64 bits: the load-time check refuses models whose
  // positions would leave 32 bits, so this equals the 32-bit arithmetic.
  for (int64_t oy = 0; oy < OH; ++oy) {
    for (int64_t ox = 0; ox < OW; ++ox) {
      const int64_t ix0 = ox * SW - PL;
      const int64_t ix_last = ix0 + (KW - 1) * int64_t{DW};
      const bool whole_row = runs && std::min(ix0, ix_last) >= 0 && std::max(ix0, ix_last) < W;
      for (int64_t ky = 0; ky < KH; ++ky) {
        const int64_t iy = oy * SH - PT + ky * DH;
        const bool row_in = iy >= 0 && iy < H;
        if (row_in && whole_row) {
          const uint8_t* from = src + (iy * W + ix0) * pixel_stride;
          if (from + row_bytes <= dst || dst + row_bytes <= from) {
            std::memcpy(dst, from, row_bytes);
            dst += row_bytes;
            continue;
          }
        }
        for (int64_t kx = 0; kx < KW; ++kx, dst += n) {
          const int64_t ix = ix0 + kx * DW;
          if (row_in && ix >= 0 && ix < W)
            moveRun(dst, src + (iy * W + ix) * pixel_stride, n);
          else
            fillRun(dst, fill, n);
        }
      }
    }
  }
}

void ops::PAD(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::PAD");
  auto* p = static_cast<const ZQM4R::PAD*>(params);
  const uint8_t fill = p->pad_value();
  // Positions are byte offsets from the arena, so ends past it are plain numbers.
  int64_t w = p->output_offset();
  int64_t r = p->input_offset();
  auto pad = [&](int32_t n) {
    if (n > 0) {
      fillRun(arena + w, fill, static_cast<size_t>(n));
      w += n;
    }
  };
  const int32_t chunk = p->chunk_size();
  pad(p->lead0());
  for (const int64_t end0 = w + p->span0(); w < end0;) {
    pad(p->lead1());
    for (const int64_t end1 = w + p->span1(); w < end1;) {
      pad(p->lead2());
      for (const int64_t end2 = w + p->span2(); w < end2;) {
        pad(p->lead3());
        if (chunk > 0) {
          moveRun(arena + w, arena + r, static_cast<size_t>(chunk));
          w += chunk;
          r += chunk;
        }
        pad(p->trail3());
      }
      pad(p->trail2());
    }
    pad(p->trail1());
  }
  pad(p->trail0());
}

// ---------------------------------------------------------------- footprints

void footprint::MEMSET(const void* params, Footprint& fp) {
  auto* p = static_cast<const ZQM4R::MEMSET*>(params);
  if (p->size() < 0) return fp.refuse("has a negative size");
  fp.writesArena(p->output_offset(), p->size());
}

void footprint::ACTINIT(const void* params, Footprint& fp) {
  auto* p = static_cast<const ZQM4R::ACTINIT*>(params);
  if (p->size() < 0) return fp.refuse("has a negative size");
  fp.readsConstants(p->constants_offset(), p->size());
  fp.writesArena(p->output_offset(), p->size());
}

namespace {

// The bytes [offset + min, offset + max + chunk) touched by count chunks that
// start stride bytes apart.
void stridedRange(Footprint& fp, bool write, int64_t offset, int64_t count, int64_t stride,
                  int64_t chunk) {
  const int64_t last = fp.mul(count - 1, stride);
  const int64_t lo = std::min<int64_t>(0, last), hi = std::max<int64_t>(0, last);
  const int64_t start = fp.add(offset, lo);
  const int64_t bytes = fp.add(hi - lo, chunk);
  if (!fp.ok()) return;
  if (write)
    fp.writesArena(start, bytes);
  else
    fp.readsArena(start, bytes);
}

}  // namespace

void footprint::STRIDEDCOPY(const void* params, Footprint& fp) {
  auto* p = static_cast<const ZQM4R::STRIDEDCOPY*>(params);
  if (p->count() == 0 || p->chunk_size() == 0) return;
  if (p->count() < 0) return fp.refuse("has a negative count");
  if (p->chunk_size() < 0) return fp.refuse("has a negative size");
  // Chunks that all land on the same bytes from the same bytes: count is bounded by nothing.
  if (p->input_stride() == 0 && p->output_stride() == 0) fp.idleLoop(p->count());
  stridedRange(fp, false, p->input_offset(), p->count(), p->input_stride(), p->chunk_size());
  stridedRange(fp, true, p->output_offset(), p->count(), p->output_stride(), p->chunk_size());
}

void footprint::IM2COL(const void* params, Footprint& fp) {
  auto* p = static_cast<const ZQM4R::IM2COL*>(params);
  if (p->tap_size() < 0) return fp.refuse("has a negative size");
  const int64_t OH = im2colPositions(p->input_height(), p->kernel_height(), p->dilation_height(),
                                     p->pad_top(), p->pad_bottom(), p->stride_height());
  const int64_t OW = im2colPositions(p->input_width(), p->kernel_width(), p->dilation_width(),
                                     p->pad_left(), p->pad_right(), p->stride_width());
  const int64_t KH = p->kernel_height(), KW = p->kernel_width(), tap = p->tap_size();
  if (tap == 0) return;
  // A negative kernel size widens the output positions the kernel loops over.
  if (KH < 0 || KW < 0) return fp.refuse("has a negative size");
  if (OH <= 0) return;
  // Output rows without columns, or output positions of a zero kernel size,
  // leave the loops without a tap to write.
  if (OW <= 0) return fp.idleLoop(OH);
  if (KH == 0) return fp.idleLoop(fp.mul(OH, OW));
  if (KW == 0) return fp.idleLoop(fp.mul(fp.mul(OH, OW), KH));

  // Source coordinates o*S - P + k*D over o < O, k < K: a linear form, so
  // its extremes are at the corners. The kernel computes them in 32 bits.
  struct Axis {
    int64_t lo, hi;
  };
  auto axis = [&](int64_t O, int64_t S, int64_t P, int64_t K, int64_t D) -> Axis {
    const int64_t a = fp.mul(O - 1, S), b = fp.mul(K - 1, D);
    if (!fp.ok()) return {0, 0};
    const int64_t lo = std::min<int64_t>(0, a) + std::min<int64_t>(0, b) - P;
    const int64_t hi = std::max<int64_t>(0, a) + std::max<int64_t>(0, b) - P;
    if (lo < INT32_MIN || hi > INT32_MAX) fp.refuse("has extents that overflow");
    return {lo, hi};
  };
  const Axis y = axis(OH, p->stride_height(), p->pad_top(), KH, p->dilation_height());
  const Axis x = axis(OW, p->stride_width(), p->pad_left(), KW, p->dilation_width());
  if (!fp.ok()) return;

  const int64_t rows = fp.mul(OH, OW);
  const int64_t taps = fp.mul(rows, fp.mul(KH, KW));
  const int64_t out_bytes = fp.mul(taps, tap);
  if (!fp.ok()) return;
  fp.writesArena(p->output_offset(), out_bytes);

  const int64_t H = p->input_height(), W = p->input_width();
  const int64_t y0 = std::max<int64_t>(y.lo, 0), y1 = std::min<int64_t>(y.hi, H - 1);
  const int64_t x0 = std::max<int64_t>(x.lo, 0), x1 = std::min<int64_t>(x.hi, W - 1);
  if (y0 > y1 || x0 > x1) return;  // every tap is a fill
  const int64_t first = fp.mul(fp.add(fp.mul(y0, W), x0), p->pixel_stride());
  const int64_t last = fp.mul(fp.add(fp.mul(y1, W), x1), p->pixel_stride());
  if (!fp.ok()) return;
  const int64_t lo = std::min(first, last), hi = std::max(first, last);
  const int64_t start = fp.add(p->input_offset(), lo);
  const int64_t bytes = fp.add(hi - lo, tap);
  if (!fp.ok()) return;
  fp.readsArena(start, bytes);
}

void footprint::PAD(const void* params, Footprint& fp) {
  auto* p = static_cast<const ZQM4R::PAD*>(params);
  const int32_t runs[] = {p->lead0(), p->trail0(), p->lead1(), p->trail1(), p->lead2(),
                          p->trail2(), p->lead3(),  p->trail3(), p->chunk_size()};
  for (int32_t n : runs)
    if (n < 0) return fp.refuse("has a negative size");

  // Passes of a loop over span bytes whose every pass advances by step bytes.
  auto passes = [&](int32_t span, int64_t step) -> int64_t {
    if (!fp.ok()) return 0;
    if (step == 0) {
      fp.refuse("would never end");
      return 0;
    }
    return (span + step - 1) / step;  // step > 0 and span < 2^31 here
  };
  // Bytes written by one group of each level and chunks read by it; an inner
  // loop matters only when its enclosing span lets it run.
  int64_t n3 = 0, n2 = 0, n1 = 0;
  const int64_t g3 = int64_t{p->lead3()} + p->chunk_size() + p->trail3();
  int64_t g2 = int64_t{p->lead2()} + p->trail2();
  int64_t g1 = int64_t{p->lead1()} + p->trail1();
  if (p->span0() > 0) {
    if (p->span1() > 0) {
      if (p->span2() > 0) {
        n3 = passes(p->span2(), g3);
        g2 = fp.add(g2, fp.mul(n3, g3));
      }
      n2 = passes(p->span1(), g2);
      g1 = fp.add(g1, fp.mul(n2, g2));
    }
    n1 = passes(p->span0(), g1);
  }
  const int64_t total = fp.add(fp.add(p->lead0(), fp.mul(n1, g1)), p->trail0());
  const int64_t reads = fp.mul(fp.mul(fp.mul(n1, n2), n3), p->chunk_size());
  if (!fp.ok()) return;
  fp.writesArena(p->output_offset(), total);
  fp.readsArena(p->input_offset(), reads);
}

}  // namespace kalvex
