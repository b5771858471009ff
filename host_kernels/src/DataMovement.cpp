// Data-movement kernels: fills, copies, padding and im2col. They move bytes
// whatever the element type, by whole runs: short runs of a size known once
// per call move with constant-size loads and stores, longer ones with memmove,
// memcpy or memset.
#include <algorithm>
#include <cstring>
#include <type_traits>

// The baseline vector registers of each target: SSE2 on x86-64, NEON on AArch64.
#if defined(__x86_64__)
#include <emmintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

#include "host_kernels/MovePaths.h"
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

// Runs between ranges that lie apart. Short ones without a library call
// (whose cost would exceed the move's): moves of 16, 8, 4, 2 or 1 bytes, the
// last one overlapping the one before (harmless, the source being apart).
// Long ones with 32-byte moves when wide (fast::wideMoves()): the library's
// copy of a few kilobytes is slower here than a plain loop.
inline void copyApart(uint8_t* d, const uint8_t* s, size_t n, [[maybe_unused]] bool wide = false) {
  if (n > 64) {
#if defined(__x86_64__)
    if (wide) return fast::copyApartAvx2(d, s, n);
#endif
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    for (size_t i = 0; i + 16 < n; i += 16) std::memcpy(d + i, s + i, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else if (n >= 2) {
    std::memcpy(d, s, 2);
    std::memcpy(d + n - 2, s + n - 2, 2);
  } else if (n == 1) {
    *d = *s;
  }
}

// Calls f(std::integral_constant<size_t, S>{}) for the S among Sizes equal to
// n, else f(std::integral_constant<size_t, 0>{}): a kernel picks its
// constant-size moves once per call, not per run.
template <size_t... Sizes, class F>
void withSize(size_t n, F&& f) {
  if (!((n == Sizes && (f(std::integral_constant<size_t, Sizes>{}), true)) || ...))
    f(std::integral_constant<size_t, 0>{});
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

namespace {

// Byte ranges spanned by count chunks of n bytes, stride bytes apart.
struct Span {
  const uint8_t* lo;
  const uint8_t* hi;
};
Span spanOf(const uint8_t* first, int64_t count, int64_t stride, size_t n) {
  const int64_t last = (count - 1) * stride;
  return {first + (last < 0 ? last : 0), first + (last > 0 ? last : 0) + n};
}

// Two 8-byte chunks, a and b, as one 16-byte store at dst.
inline void storePair8(uint8_t* dst, const uint8_t* a, const uint8_t* b) {
#if defined(__x86_64__)
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi64(lo, hi));
#elif defined(__aarch64__)
  vst1q_u8(dst, vcombine_u8(vld1_u8(a), vld1_u8(b)));
#else
  std::memcpy(dst, a, 8);
  std::memcpy(dst + 8, b, 8);
#endif
}

// count chunks of N bytes, N known at compile time (0: of n bytes, one memmove
// each). In order, each moved as by memmove (a constant-size memmove is a few
// loads followed by the stores): a chunk reads what the chunks before it
// wrote. Chunks whose sources and destinations lie apart may move in any
// order: four at a time, and 8-byte chunks packed densely two to a 16-byte
// store.
template <size_t N>
void stridedChunks(uint8_t* dst, const uint8_t* src, int64_t count, int64_t in_stride,
                   int64_t out_stride, bool apart, size_t n) {
  if constexpr (N == 0) {
    for (int64_t i = 0; i < count; ++i, src += in_stride, dst += out_stride)
      std::memmove(dst, src, n);
    return;
  }
  int64_t i = 0;
#if defined(__x86_64__)
  // Half of every 16-byte group: whole groups load and pack 32 bytes per store.
  if (apart && N == 8 && out_stride == 8 && in_stride == 16 && fast::wideMoves()) {
    i = fast::packHalvesAvx2(dst, src, count);
    src += i * 16;
    dst += i * 8;
  }
#endif
  if (apart && N == 8 && out_stride == 8) {
    for (; i + 8 <= count; i += 8, src += 8 * in_stride, dst += 64)
#pragma GCC unroll 4
      for (int j = 0; j < 4; ++j)
        storePair8(dst + 16 * j, src + 2 * j * in_stride, src + (2 * j + 1) * in_stride);
  } else if (apart) {
    for (; i + 4 <= count; i += 4, src += 4 * in_stride, dst += 4 * out_stride) {
      std::memcpy(dst, src, N);
      std::memcpy(dst + out_stride, src + in_stride, N);
      std::memcpy(dst + 2 * out_stride, src + 2 * in_stride, N);
      std::memcpy(dst + 3 * out_stride, src + 3 * in_stride, N);
    }
  }
  for (; i < count; ++i, src += in_stride, dst += out_stride) std::memmove(dst, src, N);
}

}  // namespace

void ops::STRIDEDCOPY(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::STRIDEDCOPY");
  auto* p = static_cast<const ZQM4R::STRIDEDCOPY*>(params);
  const int64_t count = p->count();
  const int32_t chunk = p->chunk_size();
  if (count <= 0 || chunk <= 0) return;
  uint8_t* dst = arena + p->output_offset();
  const uint8_t* src = arena + p->input_offset();
  const int64_t is = p->input_stride(), os = p->output_stride();
  const Span from = spanOf(src, count, is, static_cast<size_t>(chunk));
  const Span to = spanOf(dst, count, os, static_cast<size_t>(chunk));
  const bool apart = from.hi <= to.lo || to.hi <= from.lo;
  withSize<1, 2, 4, 8, 16, 32>(static_cast<size_t>(chunk), [&](auto size) {
    stridedChunks<decltype(size)::value>(dst, src, count, is, os, apart, static_cast<size_t>(chunk));
  });
}

namespace {

struct Im2col {
  int64_t H, W, KH, KW, SH, SW, DH, DW, PT, PL, OH, OW, pixel_stride;
  size_t tap;
  uint8_t fill;
};

// One kernel row of a source apart from it: RB bytes, or n when RB is 0.
template <size_t RB>
inline void copyRow(uint8_t* dst, const uint8_t* src, size_t n) {
  if constexpr (RB != 0)
    std::memcpy(dst, src, RB);
  else
    copyApart(dst, src, n);
}

// The positions of IM2COL, with whole kernel rows of RB bytes (when RB is not
// 0; else of the runtime size): a constant size makes each run's move a few
// plain loads and stores instead of a library call.
template <size_t RB>
void im2colRows(const Im2col& g, const uint8_t* src, uint8_t* dst) {
  const size_t n = g.tap;
  // Taps of one kernel row that read neighbouring pixels back to back form one
  // contiguous source run; it moves at once when it cannot overlap its output.
  const bool runs = g.DW * g.pixel_stride == static_cast<int64_t>(n) && g.KW > 1;
  const size_t row_bytes = RB ? RB : static_cast<size_t>(g.KW) * n;
  for (int64_t oy = 0; oy < g.OH; ++oy) {
    for (int64_t ox = 0; ox < g.OW; ++ox) {
      // Whether the whole kernel row lies inside the source, once per position.
      const int64_t ix0 = ox * g.SW - g.PL;
      const int64_t ix_last = ix0 + (g.KW - 1) * g.DW;
      const bool whole_row = runs && std::min(ix0, ix_last) >= 0 && std::max(ix0, ix_last) < g.W;
      for (int64_t ky = 0; ky < g.KH; ++ky) {
        const int64_t iy = oy * g.SH - g.PT + ky * g.DH;
        const bool row_in = iy >= 0 && iy < g.H;
        if (row_in && whole_row) {
          const uint8_t* from = src + (iy * g.W + ix0) * g.pixel_stride;
          if (from + row_bytes <= dst || dst + row_bytes <= from) {
            copyRow<RB>(dst, from, row_bytes);
            dst += row_bytes;
            continue;
          }
        }
        for (int64_t kx = 0; kx < g.KW; ++kx, dst += n) {
          const int64_t ix = ix0 + kx * g.DW;
          if (row_in && ix >= 0 && ix < g.W)
            moveRun(dst, src + (iy * g.W + ix) * g.pixel_stride, n);
          else
            fillRun(dst, g.fill, n);
        }
      }
    }
  }
}

// Rows of taps the apart path keeps source rows for; taller kernels take the
// in-order path.
constexpr int64_t kApartRows = 16;

// The positions of IM2COL when no source byte lies in the output and kernel
// rows are contiguous source runs: per output row the source row of each
// kernel row once, then per column either one run per kernel row (RB bytes,
// or the runtime size when RB is 0) or, at the edges, tap by tap.
template <size_t RB>
void im2colApart(const Im2col& g, const uint8_t* src, uint8_t* dst) {
  const size_t n = g.tap;
  const size_t row_bytes = RB ? RB : static_cast<size_t>(g.KW) * n;
  const uint8_t* rows[kApartRows];
  for (int64_t oy = 0; oy < g.OH; ++oy) {
    for (int64_t ky = 0; ky < g.KH; ++ky) {
      const int64_t iy = oy * g.SH - g.PT + ky * g.DH;
      rows[ky] = iy >= 0 && iy < g.H ? src + iy * g.W * g.pixel_stride : nullptr;
    }
    for (int64_t ox = 0; ox < g.OW; ++ox) {
      const int64_t ix0 = ox * g.SW - g.PL;
      const int64_t ix_last = ix0 + (g.KW - 1) * g.DW;
      if (std::min(ix0, ix_last) >= 0 && std::max(ix0, ix_last) < g.W) {
        const int64_t at = ix0 * g.pixel_stride;
        for (int64_t ky = 0; ky < g.KH; ++ky, dst += row_bytes) {
          if (rows[ky] == nullptr)
            std::memset(dst, g.fill, row_bytes);
          else
            copyRow<RB>(dst, rows[ky] + at, row_bytes);
        }
        continue;
      }
      for (int64_t ky = 0; ky < g.KH; ++ky)
        for (int64_t kx = 0; kx < g.KW; ++kx, dst += n) {
          const int64_t ix = ix0 + kx * g.DW;
          if (rows[ky] != nullptr && ix >= 0 && ix < g.W)
            moveRun(dst, rows[ky] + ix * g.pixel_stride, n);
          else
            fillRun(dst, g.fill, n);
        }
    }
  }
}

// Whether im2colApart may run: kernel rows are runs, the kernel is at most
// kApartRows tall, and the output lies apart from every byte a tap can read
// (the whole source image, so that the test is one comparison).
bool im2colMayRunApart(const Im2col& g, const uint8_t* src, const uint8_t* dst) {
  if (g.KH < 1 || g.KH > kApartRows || g.KW < 1 || g.OH <= 0 || g.OW <= 0) return false;
  if (g.KW > 1 && g.DW * g.pixel_stride != static_cast<int64_t>(g.tap)) return false;
  if (g.H <= 0 || g.W <= 0) return true;  // no tap reads the source
  int64_t pixels, last, taps, out_bytes;
  if (__builtin_mul_overflow(g.H, g.W, &pixels) ||
      __builtin_mul_overflow(pixels - 1, g.pixel_stride, &last) ||
      __builtin_mul_overflow(g.OH * g.OW, g.KH * g.KW, &taps) ||
      __builtin_mul_overflow(taps, static_cast<int64_t>(g.tap), &out_bytes))
    return false;
  const auto s = reinterpret_cast<uintptr_t>(src), d = reinterpret_cast<uintptr_t>(dst);
  const uintptr_t lo = s + static_cast<uintptr_t>(std::min<int64_t>(0, last));
  const uintptr_t hi = s + static_cast<uintptr_t>(std::max<int64_t>(0, last)) + g.tap;
  if (lo > s || hi < s) return false;  // an image past either end of the address space
  return hi <= d || d + static_cast<uintptr_t>(out_bytes) <= lo;
}

}  // namespace

void ops::IM2COL(uint8_t* arena, const uint8_t*, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::IM2COL");
  auto* p = static_cast<const ZQM4R::IM2COL*>(params);
  const int32_t tap = p->tap_size();
  if (tap <= 0) return;
  // Source positions in 64 bits: the load-time check refuses models whose
  // positions would leave 32 bits, so this equals the 32-bit arithmetic.
  const Im2col g{p->input_height(),   p->input_width(),     p->kernel_height(),
                 p->kernel_width(),   p->stride_height(),   p->stride_width(),
                 p->dilation_height(), p->dilation_width(), p->pad_top(),
                 p->pad_left(),
                 im2colPositions(p->input_height(), p->kernel_height(), p->dilation_height(),
                                 p->pad_top(), p->pad_bottom(), p->stride_height()),
                 im2colPositions(p->input_width(), p->kernel_width(), p->dilation_width(),
                                 p->pad_left(), p->pad_right(), p->stride_width()),
                 p->pixel_stride(),   static_cast<size_t>(tap), p->pad_value()};
  const uint8_t* src = arena + p->input_offset();
  uint8_t* dst = arena + p->output_offset();
  // Kernel rows of 3 taps of 4, 8, 16 or 32 bytes, or of one or two 16-byte
  // taps, get moves of their own size.
  const size_t row_bytes = g.KW > 0 ? static_cast<size_t>(g.KW) * g.tap : 0;
  const bool apart = im2colMayRunApart(g, src, dst);
  withSize<12, 16, 24, 32, 48, 96>(row_bytes, [&](auto rb) {
    constexpr size_t RB = decltype(rb)::value;
    apart ? im2colApart<RB>(g, src, dst) : im2colRows<RB>(g, src, dst);
  });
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
  const bool wide = fast::wideMoves();
  pad(p->lead0());
  for (const int64_t end0 = w + p->span0(); w < end0;) {
    pad(p->lead1());
    for (const int64_t end1 = w + p->span1(); w < end1;) {
      pad(p->lead2());
      for (const int64_t end2 = w + p->span2(); w < end2;) {
        pad(p->lead3());
        if (chunk > 0) {
          // A chunk apart from its destination moves without a library call
          // when short; chunks still move one after the other.
          uint8_t* to = arena + w;
          const uint8_t* from = arena + r;
          if (from + chunk <= to || to + chunk <= from)
            copyApart(to, from, static_cast<size_t>(chunk), wide);
          else
            moveRun(to, from, static_cast<size_t>(chunk));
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
