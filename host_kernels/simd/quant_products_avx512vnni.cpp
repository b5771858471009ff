// AVX-512 VNNI path of the 8-bit matrix product.
//
// vpdpbusd multiplies unsigned bytes by signed bytes and adds each group of
// four products to a 32-bit lane, wrapping (the saturating vpdpbusds would
// not give the scalar sums). The weights are fed as w ^ 0x80 = w - 128, so a
// lane sums a * (w - 128), and the zero points come in afterwards, exactly
// in wrapping 32-bit arithmetic (integer sums may be regrouped freely):
//   sum (a - az)(w - wz) = sum a(w - 128) + (128 - wz) sum a - az sum w + K az wz.
// A tile of rows by columns keeps one vector of partial sums per output over
// the whole depth, 64 bytes at a time; a transposing reduction then turns 16
// of them into one vector of 16 sums. The requantisation runs 16 columns at a
// time with the same roundings as the scalar helpers of requantize.h (spelled
// out here: see SimdLocal.h).
// GCC 12 takes the deliberately undefined pass-through operand of some AVX-512
// intrinsics for a variable used uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstddef>

#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/quant/SimdLocal.h"

namespace kalvex::quant::avx512 {
namespace {

constexpr int kRowTile = 4;
constexpr int kColTile = 4;
constexpr int kWideTile = 8;    // columns per tile of a single row
constexpr int kColBlock = 128;  // columns whose weights stay in cache across a row pass

inline __mmask64 firstBytes(ptrdiff_t n) {
  return n >= 64 ? ~__mmask64{0} : (__mmask64{1} << n) - 1;
}
inline __mmask16 firstLanes(ptrdiff_t n) {
  return static_cast<__mmask16>(n >= 16 ? 0xFFFF : (1u << n) - 1);
}

// Sum of K bytes, modulo 2^32.
int32_t byteSum(const uint8_t* p, ptrdiff_t K) {
  __m512i acc = _mm512_setzero_si512();
  for (ptrdiff_t k = 0; k < K; k += 64)
    acc = _mm512_add_epi64(acc, _mm512_sad_epu8(_mm512_maskz_loadu_epi8(firstBytes(K - k), p + k),
                                                _mm512_setzero_si512()));
  return static_cast<int32_t>(_mm512_reduce_add_epi64(acc));
}

// out[i] = the lane sum of h[i], for 16 vectors.
inline __m512i reduce16(const __m512i (&h)[16]) {
  __m512i u[8], v[4], w[2];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i)
    u[i] = _mm512_add_epi32(_mm512_unpacklo_epi32(h[2 * i], h[2 * i + 1]),
                            _mm512_unpackhi_epi32(h[2 * i], h[2 * i + 1]));
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)
    v[i] = _mm512_add_epi32(_mm512_unpacklo_epi64(u[2 * i], u[2 * i + 1]),
                            _mm512_unpackhi_epi64(u[2 * i], u[2 * i + 1]));
  // Each 128-bit lane of v[i] now holds partial sums of h[4i .. 4i+3].
#pragma GCC unroll 2
  for (int i = 0; i < 2; ++i)
    w[i] = _mm512_add_epi32(_mm512_shuffle_i32x4(v[2 * i], v[2 * i + 1], 0x88),
                            _mm512_shuffle_i32x4(v[2 * i], v[2 * i + 1], 0xDD));
  return _mm512_add_epi32(_mm512_shuffle_i32x4(w[0], w[1], 0x88),
                          _mm512_shuffle_i32x4(w[0], w[1], 0xDD));
}

// dots[i * ldo + j] = sum_k A(i, k) * (W(j, k) - 128) for an R x C tile; A rows
// and W rows K apart. With kSums (one row only) also wsums[j] = sum_k
// (W(j, k) - 128), from the same loads: a single row would otherwise pay a
// pass over the weights of its own.
template <int R, int C, bool kSums = false>
void dotTile(const uint8_t* a, const uint8_t* w, ptrdiff_t K, int32_t* dots, ptrdiff_t ldo,
             int32_t* wsums = nullptr) {
  static_assert(R * C * (kSums ? 2 : 1) <= 16);
  const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
  const __m512i ones = _mm512_set1_epi8(1);
  __m512i acc[R][C], sum[C];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j) acc[i][j] = _mm512_setzero_si512();
#pragma GCC unroll 8
  for (int j = 0; j < C; ++j) sum[j] = _mm512_setzero_si512();
  auto step = [&](ptrdiff_t k, __mmask64 m) {
    __m512i wv[C];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
      wv[j] = _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, w + j * K + k), flip);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      // Bytes past the depth are zero in A, so their products vanish.
      const __m512i av = _mm512_maskz_loadu_epi8(m, a + i * K + k);
#pragma GCC unroll 8
      for (int j = 0; j < C; ++j) acc[i][j] = _mm512_dpbusd_epi32(acc[i][j], av, wv[j]);
    }
    if constexpr (kSums) {
      // Past the depth the weights read 0 - 128: masked ones leave them out.
      const __m512i on = _mm512_maskz_mov_epi8(m, ones);
#pragma GCC unroll 8
      for (int j = 0; j < C; ++j) sum[j] = _mm512_dpbusd_epi32(sum[j], on, wv[j]);
    }
  };
  ptrdiff_t k = 0;
  for (; k + 64 <= K; k += 64) step(k, ~__mmask64{0});
  if (k < K) step(k, firstBytes(K - k));
  __m512i h[16];
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t)
    h[t] = t < R * C ? acc[t / C][t % C]
           : kSums && t < 2 * C ? sum[(t - C) % C]
                                : _mm512_setzero_si512();
  const __m512i s = reduce16(h);
  if constexpr (C == 4) {
    // Row i's four sums are 128-bit lane i.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dots), _mm512_castsi512_si128(s));
    if (R > 1) _mm_storeu_si128(reinterpret_cast<__m128i*>(dots + ldo), _mm512_extracti32x4_epi32(s, 1));
    if (R > 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(dots + 2 * ldo), _mm512_extracti32x4_epi32(s, 2));
    if (R > 3) _mm_storeu_si128(reinterpret_cast<__m128i*>(dots + 3 * ldo), _mm512_extracti32x4_epi32(s, 3));
  } else if constexpr (R == 1 && C == 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dots), _mm512_castsi512_si256(s));
    if constexpr (kSums)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(wsums), _mm512_extracti64x4_epi64(s, 1));
  } else {
    alignas(64) int32_t sums[16];
    _mm512_store_si512(sums, s);
    for (int i = 0; i < R; ++i)
      for (int j = 0; j < C; ++j) dots[i * ldo + j] = sums[i * C + j];
  }
}

using TileFn = void (*)(const uint8_t*, const uint8_t*, ptrdiff_t, int32_t*, ptrdiff_t, int32_t*);
template <int R>
constexpr TileFn tileRow[kColTile] = {dotTile<R, 1>, dotTile<R, 2>, dotTile<R, 3>, dotTile<R, 4>};

constexpr const TileFn* tiles[kRowTile] = {tileRow<1>, tileRow<2>, tileRow<3>, tileRow<4>};

inline __m512i loadI32(const uint8_t* p, __mmask16 m) { return _mm512_maskz_loadu_epi32(m, p); }

// The saturating rounding doubling high multiply, lane by lane.
inline __m512i doublingHighMul(__m512i y, __m512i m) {
  const __m512i nudge = _mm512_set1_epi64(int64_t{1} << 30);
  __m512i even = _mm512_mul_epi32(y, m);
  __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(y, 32), _mm512_srli_epi64(m, 32));
  // floor((p + 2^30) / 2^31) is the truncating quotient with the nudge of
  // either sign; its low 32 bits are the same after a logical shift.
  even = _mm512_srli_epi64(_mm512_add_epi64(even, nudge), 31);
  odd = _mm512_srli_epi64(_mm512_add_epi64(odd, nudge), 31);
  const __m512i h = _mm512_mask_blend_epi32(0xAAAA, even, _mm512_slli_epi64(odd, 32));
  const __m512i min = _mm512_set1_epi32(kInt32Min);
  const __mmask16 both = _mm512_cmpeq_epi32_mask(y, min) & _mm512_cmpeq_epi32_mask(m, min);
  return _mm512_mask_blend_epi32(both, h, _mm512_set1_epi32(kInt32Max));
}

inline __m512i roundingDivide(__m512i h, __m512i r) {
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i mask = _mm512_sub_epi32(_mm512_sllv_epi32(one, r), one);
  const __m512i rem = _mm512_and_si512(h, mask);
  __m512i thr = _mm512_srli_epi32(mask, 1);
  thr = _mm512_mask_add_epi32(thr, _mm512_cmplt_epi32_mask(h, _mm512_setzero_si512()), thr, one);
  const __m512i w = _mm512_srav_epi32(h, r);
  return _mm512_mask_add_epi32(w, _mm512_cmpgt_epi32_mask(rem, thr), w, one);
}

// The bytes of channels n .. n+15 (those in m) for the sums s.
inline void finish16(const Finish& f, ptrdiff_t n, __m512i s, __mmask16 m, uint8_t* out) {
  const __m512i bias = loadI32(f.bias + 4 * n, m);
  __m512i q;
  if (f.mode == Requant::Int) {
    const __m512i x = _mm512_add_epi32(s, bias);
    const __m512i s31 = _mm512_set1_epi32(31);
    const __m512i y = _mm512_sllv_epi32(x, _mm512_and_si512(loadI32(f.left_shifts + 4 * n, m), s31));
    const __m512i h = doublingHighMul(y, loadI32(f.multipliers + 4 * n, m));
    __m512i w = roundingDivide(h, _mm512_and_si512(loadI32(f.right_shifts + 4 * n, m), s31));
    // Bounded first so that adding the zero point cannot wrap.
    w = _mm512_min_epi32(_mm512_max_epi32(w, _mm512_set1_epi32(-65536)), _mm512_set1_epi32(65536));
    q = _mm512_add_epi32(w, _mm512_set1_epi32(f.output_zero_point));
  } else {
    // bias + s clamped to -2147483647 .. 2147483647.
    __m512i v = _mm512_add_epi32(s, bias);
    const __mmask16 overflow = _mm512_cmplt_epi32_mask(
        _mm512_and_si512(_mm512_xor_si512(s, v), _mm512_xor_si512(bias, v)), _mm512_setzero_si512());
    const __m512i bound = _mm512_xor_si512(_mm512_srai_epi32(s, 31), _mm512_set1_epi32(kInt32Max));
    v = _mm512_mask_blend_epi32(overflow, v, bound);
    v = _mm512_max_epi32(v, _mm512_set1_epi32(-kInt32Max));
    __m512 a = _mm512_mul_ps(_mm512_cvtepi32_ps(v), _mm512_set1_ps(f.scale));
    if (f.mode == Requant::FloatPerAxis)
      a = _mm512_mul_ps(a, _mm512_castsi512_ps(loadI32(f.scales + 4 * n, m)));
    a = _mm512_roundscale_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    a = _mm512_add_ps(a, _mm512_set1_ps(static_cast<float>(f.output_zero_point)));
    // max_ps yields its second operand for a NaN: NaN becomes 0.
    a = _mm512_min_ps(_mm512_max_ps(a, _mm512_setzero_ps()), _mm512_set1_ps(255.0f));
    q = _mm512_cvttps_epi32(a);
  }
  // Negative values to 0; the unsigned narrowing saturates the rest at 255.
  _mm512_mask_cvtusepi32_storeu_epi8(out, m, _mm512_max_epi32(q, _mm512_setzero_si512()));
}

}  // namespace

void matmul(const MatmulArgs& m) {
  if (m.rows <= 0 || m.columns <= 0) return;
  const ptrdiff_t M = m.rows, N = m.columns, K = m.depth > 0 ? m.depth : 0;
  const int32_t az = m.input_zero_point;
  alignas(64) int32_t wz[kColBlock];    // weight zero point per column
  alignas(64) int32_t corr[kColBlock];  // K*az*wz - az*sum w, per column
  alignas(64) int32_t dots[kRowTile][kColBlock];
  int32_t rowsum[kRowTile];

  for (ptrdiff_t n0 = 0; n0 < N; n0 += kColBlock) {
    const ptrdiff_t nc = lesser(kColBlock, N - n0);
    // One row takes the column sums from its own pass over the weights.
    const bool fused = M == 1 && az != 0;
    for (ptrdiff_t j = 0; j < nc; ++j) {
      const ptrdiff_t n = n0 + j;
      wz[j] = weightZero(m, n);
      corr[j] = 0;
      if (az != 0 && !fused) corr[j] = columnTerm(K, az, wz[j], byteSum(m.w + n * K, K));
    }
    for (ptrdiff_t r0 = 0; r0 < M; r0 += kRowTile) {
      const ptrdiff_t mr = lesser(kRowTile, M - r0);
      const uint8_t* a = m.a + r0 * K;
      for (ptrdiff_t i = 0; i < mr; ++i) rowsum[i] = byteSum(a + i * K, K);
      ptrdiff_t j0 = 0;
      // A single row reuses nothing across columns: more of them per pass.
      if (mr == 1) {
        alignas(32) int32_t wsums[kWideTile];
        for (; j0 + kWideTile <= nc; j0 += kWideTile) {
          if (!fused) {
            dotTile<1, kWideTile>(a, m.w + (n0 + j0) * K, K, &dots[0][j0], kColBlock);
            continue;
          }
          dotTile<1, kWideTile, true>(a, m.w + (n0 + j0) * K, K, &dots[0][j0], kColBlock, wsums);
          for (int j = 0; j < kWideTile; ++j)
            corr[j0 + j] = columnTerm(K, az, wz[j0 + j],
                                      wrapAdd(wsums[j], wrapMul(128, static_cast<int32_t>(K))));
        }
        if (fused)
          for (ptrdiff_t j = j0; j < nc; ++j)
            corr[j] = columnTerm(K, az, wz[j], byteSum(m.w + (n0 + j) * K, K));
      }
      for (; j0 < nc; j0 += kColTile) {
        const ptrdiff_t nr = lesser(kColTile, nc - j0);
        tiles[mr - 1][nr - 1](a, m.w + (n0 + j0) * K, K, &dots[0][j0], kColBlock, nullptr);
      }
      for (ptrdiff_t i = 0; i < mr; ++i) {
        uint8_t* out = m.out + (r0 + i) * N + n0;
        const __m512i rs = _mm512_set1_epi32(rowsum[i]);
        const __m512i c128 = _mm512_set1_epi32(128);
        for (ptrdiff_t j = 0; j < nc; j += 16) {
          const __mmask16 lanes = firstLanes(nc - j);
          const __m512i d = _mm512_maskz_load_epi32(lanes, &dots[i][j]);
          const __m512i w = _mm512_maskz_load_epi32(lanes, &wz[j]);
          const __m512i c = _mm512_maskz_load_epi32(lanes, &corr[j]);
          const __m512i s =
              _mm512_add_epi32(_mm512_add_epi32(d, _mm512_mullo_epi32(_mm512_sub_epi32(c128, w), rs)), c);
          finish16(m.finish, n0 + j, s, lanes, out + j);
        }
      }
    }
  }
}

}  // namespace kalvex::quant::avx512
