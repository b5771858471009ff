// MATMULF32 with AVX-512F: 16-lane vectors in 32 registers, weight panels of
// 64 columns packed by 16x16 transposes, tiles of 6 rows x 64 columns.

// GCC 12 takes the deliberately undefined pass-through operand of some AVX-512
// intrinsics for a variable used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/MatMulTiles.h"
#include "host_kernels/float/Unaligned.h"

namespace kalvex::fast {
namespace {

#define ZQ_INLINE inline __attribute__((always_inline))

// In place: afterwards r[t] holds element t of each of the 16 input rows.
ZQ_INLINE void transpose16(__m512 (&r)[16]) {
  __m512 t[16];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
  }
  // u[4i + j], 128-bit lane q: rows 4i .. 4i+3 at column 4q + j.
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    r[4 * i + 0] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0x44);
    r[4 * i + 1] = _mm512_shuffle_ps(t[4 * i], t[4 * i + 2], 0xEE);
    r[4 * i + 2] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0x44);
    r[4 * i + 3] = _mm512_shuffle_ps(t[4 * i + 1], t[4 * i + 3], 0xEE);
  }
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m512 v = _mm512_shuffle_f32x4(r[j], r[4 + j], 0x88);
    const __m512 v1 = _mm512_shuffle_f32x4(r[j], r[4 + j], 0xDD);
    const __m512 w = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0x88);
    const __m512 w1 = _mm512_shuffle_f32x4(r[8 + j], r[12 + j], 0xDD);
    t[j] = _mm512_shuffle_f32x4(v, w, 0x88);
    t[8 + j] = _mm512_shuffle_f32x4(v, w, 0xDD);
    t[4 + j] = _mm512_shuffle_f32x4(v1, w1, 0x88);
    t[12 + j] = _mm512_shuffle_f32x4(v1, w1, 0xDD);
  }
#pragma GCC unroll 16
  for (int i = 0; i < 16; ++i) r[i] = t[i];
}

struct Avx512 {
  static constexpr int kLanes = 16;
  static constexpr int kRegs = 32;
  static constexpr int kPack = 16;
  static constexpr int kPanel = 64;
  // 64 KiB of packed weights: longer blocks halve the passes over the partial
  // sums and pay for themselves even from L2.
  static constexpr int kDepth = 256;
  using Reg = __m512;
  static Reg load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm512_storeu_ps(p, v); }
  static __mmask16 firstLanes(int n) { return static_cast<__mmask16>((1u << n) - 1); }
  // The other lanes are zero and their memory is not touched.
  static Reg loadPart(const float* p, int n) { return _mm512_maskz_loadu_ps(firstLanes(n), p); }
  static void storePart(float* p, Reg v, int n) { _mm512_mask_storeu_ps(p, firstLanes(n), v); }
  static Reg bcast(const float* p) { return _mm512_set1_ps(loadF(p)); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }

  // dst[k * ldd + j] = src[j * lds + k] for j, k in [0, 16).
  static void pack(const float* src, int64_t lds, float* dst, int64_t ldd) {
    __m512 r[16];
#pragma GCC unroll 16
    for (int j = 0; j < 16; ++j) r[j] = _mm512_loadu_ps(src + j * lds);
    transpose16(r);
#pragma GCC unroll 16
    for (int k = 0; k < 16; ++k) _mm512_storeu_ps(dst + k * ldd, r[k]);
  }
};

// Row p of each of the four row quads q (rows 4q + p, K apart, from base[q])
// at four k values, one row per 128-bit lane. The loads place the rows, so only
// an in-lane 4x4 transpose is left, without lane-crossing shuffles.
ZQ_INLINE __m512 rowQuad(const float* b0, const float* b1, const float* b2, const float* b3) {
  __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(b0));
  v = _mm512_mask_broadcast_f32x4(v, 0x00F0, _mm_loadu_ps(b1));
  v = _mm512_mask_broadcast_f32x4(v, 0x0F00, _mm_loadu_ps(b2));
  return _mm512_mask_broadcast_f32x4(v, 0xF000, _mm_loadu_ps(b3));
}

ZQ_INLINE __m512 unpackLo64(__m512 u, __m512 v) {
  return _mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(u), _mm512_castps_pd(v)));
}
ZQ_INLINE __m512 unpackHi64(__m512 u, __m512 v) {
  return _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(u), _mm512_castps_pd(v)));
}

// acc (16 columns) += x * W for 16 k values ascending. Rows 4q .. 4q+3 start
// at b[q], K apart; rows 0..7 take their x from xlo, rows 8..15 from xhi.
ZQ_INLINE void block16(const float* xlo, const float* xhi, const float* b0, const float* b1,
                       const float* b2, const float* b3, int64_t K, __m512& acc) {
  // Opaque to the compiler, so that the 16 row addresses are formed from the
  // four bases and K in addressing modes, not kept as 16 pointers of their
  // own (spilled, for want of registers).
  asm("" : "+r"(b0), "+r"(b1), "+r"(b2), "+r"(b3), "+r"(xlo), "+r"(xhi));
  const int64_t K3 = 3 * K;
#pragma GCC unroll 4
  for (int q = 0; q < 4; ++q) {
    const int o = 4 * q;
    const __m512 r0 = rowQuad(b0 + o, b1 + o, b2 + o, b3 + o);
    const __m512 r1 = rowQuad(b0 + K + o, b1 + K + o, b2 + K + o, b3 + K + o);
    const __m512 r2 = rowQuad(b0 + 2 * K + o, b1 + 2 * K + o, b2 + 2 * K + o, b3 + 2 * K + o);
    const __m512 r3 = rowQuad(b0 + K3 + o, b1 + K3 + o, b2 + K3 + o, b3 + K3 + o);
    const __m512 a = _mm512_unpacklo_ps(r0, r1), b = _mm512_unpackhi_ps(r0, r1);
    const __m512 c = _mm512_unpacklo_ps(r2, r3), d = _mm512_unpackhi_ps(r2, r3);
    const __m512 t[4] = {unpackLo64(a, c), unpackHi64(a, c), unpackLo64(b, d), unpackHi64(b, d)};
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      // x[lo] in lanes 0..7, x[hi] in lanes 8..15.
      const __m512 xv = _mm512_mask_broadcastss_ps(Avx512::bcast(xlo + o + i), 0xFF00,
                                                   _mm_set_ss(loadF(xhi + o + i)));
      acc = _mm512_fmadd_ps(xv, t[i], acc);
    }
  }
}

// The general step: row j (of n rows, K apart from w) takes kk[h] k values
// from w[j][k0[h]] and x[k0[h]], h being 0 for rows 0..7 and 1 for rows 8..15;
// lanes with no k left stay as they are.
void edge16(const float* x, const float* w, int64_t K, int n, const int64_t (&k0)[2],
            const int64_t (&kk)[2], __m512& acc) {
  __m512 r[16];
  for (int j = 0; j < 16; ++j) {
    const int h = j / 8;
    r[j] = j < n && kk[h] > 0 ? Avx512::loadPart(w + j * K + k0[h], static_cast<int>(kk[h]))
                              : _mm512_setzero_ps();
  }
  transpose16(r);
  for (int64_t t = 0; t < 16; ++t) {
    const bool lo = t < kk[0], hi = t < kk[1];
    if (!lo && !hi) break;
    const __m512 xv = _mm512_mask_blend_ps(0xFF00, _mm512_set1_ps(lo ? loadF(x + k0[0] + t) : 0.0f),
                                           _mm512_set1_ps(hi ? loadF(x + k0[1] + t) : 0.0f));
    acc = _mm512_mask3_fmadd_ps(xv, r[t], acc,
                                static_cast<__mmask16>((lo ? 0x00FF : 0) | (hi ? 0xFF00 : 0)));
  }
}

// How far ahead the row streams are fetched, in bytes.
constexpr int64_t kAhead = 256;

// One row: a packed panel would be used once, so each 16x16 block of W is
// transposed in registers and consumed at once, k ascending for every output.
// One group of 16 columns at a time: more row streams in flight slow the
// reads down more than the longer multiply-add chain costs. When the rows lie
// a multiple of 4 KiB apart, they all fall into one L1 set, which cannot hold
// the 16 row lines of a block: then rows 8..15 run one block of 16 k behind
// rows 0..7, in the next set.
void oneRow(const float* x, const float* w, const float* bias, float* out, int64_t K,
            int64_t N) {
  const int64_t blocks = (K + 15) / 16, full = K / 16;
  for (int64_t n0 = 0; n0 < N; n0 += 16) {
    const int n = static_cast<int>(N - n0 < 16 ? N - n0 : 16);
    const float* wg = w + n0 * K;
    __m512 acc = n == 16 ? _mm512_loadu_ps(bias + n0) : Avx512::loadPart(bias + n0, n);
    // Step s: rows 0..7 take block s, rows 8..15 block s - lag.
    const int64_t lag = n == 16 && (K * 4) % 4096 == 0 ? 1 : 0;
    for (int64_t s = 0; s < blocks + lag; ++s) {
      const int64_t b[2] = {s, s - lag};
      if (n == 16 && b[1] >= 0 && b[0] < full) {
        const int64_t klo = 16 * b[0], khi = 16 * b[1];
        const float* b0 = wg + klo;
        const float* b1 = b0 + 4 * K;
        const float* b2 = wg + 8 * K + khi;
        const float* b3 = b2 + 4 * K;
        if (klo + kAhead / 4 < K) {
          const char* f[4] = {reinterpret_cast<const char*>(b0) + kAhead,
                              reinterpret_cast<const char*>(b1) + kAhead,
                              reinterpret_cast<const char*>(b2) + kAhead,
                              reinterpret_cast<const char*>(b3) + kAhead};
#pragma GCC unroll 4
          for (int q = 0; q < 4; ++q)
#pragma GCC unroll 4
            for (int p = 0; p < 4; ++p) _mm_prefetch(f[q] + 4 * p * K, _MM_HINT_T0);
        }
        block16(x + klo, x + khi, b0, b1, b2, b3, K, acc);
        continue;
      }
      int64_t k0[2], kk[2];
      for (int h = 0; h < 2; ++h) {
        const bool valid = b[h] >= 0 && b[h] < blocks;
        k0[h] = valid ? 16 * b[h] : 0;
        kk[h] = valid ? (K - k0[h] < 16 ? K - k0[h] : 16) : 0;
      }
      edge16(x, wg, K, n, k0, kk, acc);
    }
    if (n == 16)
      _mm512_storeu_ps(out + n0, acc);
    else
      Avx512::storePart(out + n0, acc, n);
  }
}

}  // namespace

void matmulF32Avx512(const float* a, const float* w, const float* bias, float* out,
                     int32_t rows, int32_t depth, int32_t columns) {
  if (depth > 0 && rows == 1) return oneRow(a, w, bias, out, depth, columns);
  tiles::matmul<Avx512>(a, w, bias, out, rows, depth, columns);
}

}  // namespace kalvex::fast
