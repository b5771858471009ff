// AVX2 paths of the 8-bit matrix and depthwise products.
//
// Integer sums wrap modulo 2^32, so they may be regrouped: the products are
// summed with vpmaddwd and the zero-point terms are applied afterwards,
// exactly, from row and column sums:
//   sum (a - az)(w - wz) = sum a*w - wz*sum a - az*sum w + K*az*wz.
// When a - az fits in 16 bits (az >= -32512) the input zero point is taken off
// the widened bytes instead, and no column sums are needed.
// The requantisation runs per element in vector registers with the same
// roundings as the scalar helpers of requantize.h (spelled out here: see
// SimdLocal.h).
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/quant/SimdLocal.h"

namespace kalvex::quant::avx2 {
namespace {

constexpr int kRowTile = 4;
constexpr int kColTile = 3;
constexpr int kColBlock = 96;  // columns whose weights stay in cache across a row pass

inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// Sum of K bytes, modulo 2^32.
int32_t byteSum(const uint8_t* p, ptrdiff_t K) {
  __m256i acc = _mm256_setzero_si256();
  ptrdiff_t k = 0;
  for (; k + 32 <= K; k += 32)
    acc = _mm256_add_epi64(
        acc, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k)),
                             _mm256_setzero_si256()));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint64_t s = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  for (; k < K; ++k) s += p[k];
  return static_cast<int32_t>(static_cast<uint32_t>(s));
}

inline __m256i bytes8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

inline __m256i widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Depth block: the rows of a row tile, widened to 16 bits once, stay in L1.
constexpr ptrdiff_t kDepthBlock = 2048;

// dots[i * ldo + j] (+)= sum_k A16(i, k) * W(j, k) over kc depths, for an R x C
// tile. A16 holds the widened rows, astride apart and zero from kc to the next
// multiple of 16; W rows are wstride apart.
template <int R, int C>
void dotTile(const int16_t* a, ptrdiff_t astride, const uint8_t* w, ptrdiff_t kc, ptrdiff_t wstride,
             int32_t* dots, ptrdiff_t ldo, bool accumulate) {
  __m256i acc[R][C];
#pragma GCC unroll 4
  for (int i = 0; i < R; ++i)
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) acc[i][j] = _mm256_setzero_si256();

  auto step = [&](ptrdiff_t k, const uint8_t* wp, ptrdiff_t ws) {
    __m256i wv[C];
#pragma GCC unroll 4
    for (int j = 0; j < C; ++j) wv[j] = widen16(wp + j * ws);
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) {
      const __m256i av = _mm256_load_si256(reinterpret_cast<const __m256i*>(a + i * astride + k));
#pragma GCC unroll 4
      for (int j = 0; j < C; ++j)
        acc[i][j] = _mm256_add_epi32(acc[i][j], _mm256_madd_epi16(av, wv[j]));
    }
  };

  ptrdiff_t k = 0;
  for (; k + 16 <= kc; k += 16) step(k, w + k, wstride);
  if (k < kc) {
    // Zero weights pad the tail: the padded products are 0.
    alignas(16) uint8_t tw[C][16] = {};
    for (int j = 0; j < C; ++j) std::memcpy(tw[j], w + j * wstride + k, kc - k);
    step(k, &tw[0][0], 16);
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j)
      dots[i * ldo + j] = accumulate ? wrapAdd(dots[i * ldo + j], hsum(acc[i][j])) : hsum(acc[i][j]);
}

using TileFn = void (*)(const int16_t*, ptrdiff_t, const uint8_t*, ptrdiff_t, ptrdiff_t, int32_t*,
                        ptrdiff_t, bool);
template <int R>
constexpr TileFn tileRow[kColTile] = {dotTile<R, 1>, dotTile<R, 2>, dotTile<R, 3>};
constexpr const TileFn* tiles[kRowTile] = {tileRow<1>, tileRow<2>, tileRow<3>, tileRow<4>};

inline __m256i loadI32(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The saturating rounding doubling high multiply, lane by lane.
inline __m256i doublingHighMul(__m256i y, __m256i m) {
  const __m256i nudge = _mm256_set1_epi64x(int64_t{1} << 30);
  __m256i even = _mm256_mul_epi32(y, m);
  __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(y, 32), _mm256_srli_epi64(m, 32));
  // floor((p + 2^30) / 2^31) is the truncating quotient with the nudge of
  // either sign; its low 32 bits are the same after a logical shift.
  even = _mm256_srli_epi64(_mm256_add_epi64(even, nudge), 31);
  odd = _mm256_srli_epi64(_mm256_add_epi64(odd, nudge), 31);
  __m256i h = _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
  const __m256i min = _mm256_set1_epi32(kInt32Min);
  const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi32(y, min), _mm256_cmpeq_epi32(m, min));
  return _mm256_blendv_epi8(h, _mm256_set1_epi32(kInt32Max), both);
}

inline __m256i roundingDivide(__m256i h, __m256i r) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i mask = _mm256_sub_epi32(_mm256_sllv_epi32(one, r), one);
  const __m256i rem = _mm256_and_si256(h, mask);
  const __m256i thr = _mm256_sub_epi32(_mm256_srli_epi32(mask, 1), _mm256_cmpgt_epi32(zero, h));
  return _mm256_sub_epi32(_mm256_srav_epi32(h, r), _mm256_cmpgt_epi32(rem, thr));
}

// Eight channels n .. n+7 of sums s to byte values (in int32 lanes).
inline __m256i finish8(const Finish& f, ptrdiff_t n, __m256i s) {
  const __m256i bias = loadI32(f.bias + 4 * n);
  if (f.mode == Requant::Int) {
    const __m256i x = _mm256_add_epi32(s, bias);
    const __m256i s31 = _mm256_set1_epi32(31);
    const __m256i y = _mm256_sllv_epi32(x, _mm256_and_si256(loadI32(f.left_shifts + 4 * n), s31));
    const __m256i h = doublingHighMul(y, loadI32(f.multipliers + 4 * n));
    __m256i w = roundingDivide(h, _mm256_and_si256(loadI32(f.right_shifts + 4 * n), s31));
    // Bounded first so that adding the zero point cannot wrap.
    w = _mm256_min_epi32(_mm256_max_epi32(w, _mm256_set1_epi32(-65536)), _mm256_set1_epi32(65536));
    return _mm256_add_epi32(w, _mm256_set1_epi32(f.output_zero_point));
  }
  // bias + s clamped to -2147483647 .. 2147483647.
  __m256i v = _mm256_add_epi32(s, bias);
  const __m256i overflow = _mm256_and_si256(_mm256_xor_si256(s, v), _mm256_xor_si256(bias, v));
  const __m256i bound = _mm256_xor_si256(_mm256_srai_epi32(s, 31), _mm256_set1_epi32(kInt32Max));
  v = _mm256_blendv_epi8(v, bound, _mm256_srai_epi32(overflow, 31));
  v = _mm256_max_epi32(v, _mm256_set1_epi32(-kInt32Max));
  __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(v), _mm256_set1_ps(f.scale));
  if (f.mode == Requant::FloatPerAxis)
    a = _mm256_mul_ps(a, _mm256_loadu_ps(reinterpret_cast<const float*>(f.scales + 4 * n)));
  a = _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  a = _mm256_add_ps(a, _mm256_set1_ps(static_cast<float>(f.output_zero_point)));
  // max_ps yields its second operand for a NaN: NaN becomes 0.
  a = _mm256_min_ps(_mm256_max_ps(a, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  return _mm256_cvttps_epi32(a);
}

// Stores eight int32 lanes as bytes, clamped to 0 .. 255.
inline void storeBytes(uint8_t* out, __m256i q) {
  const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w16, w16));
}

}  // namespace

void matmul(const MatmulArgs& m) {
  if (m.rows <= 0 || m.columns <= 0) return;
  const ptrdiff_t M = m.rows, N = m.columns, K = m.depth > 0 ? m.depth : 0;
  // e is taken off in the tiles, the rest (iz) through the column sums.
  const int32_t e = m.input_zero_point >= -32512 ? m.input_zero_point : 0;
  const int32_t iz = m.input_zero_point - e;
  const __m256i ev = _mm256_set1_epi16(static_cast<int16_t>(e));
  alignas(32) int32_t wz[kColBlock];
  alignas(32) int32_t corr[kColBlock];  // K*az*wz - az*sum w, per column
  alignas(32) int32_t dots[kRowTile][kColBlock];
  int32_t rowsum[kRowTile];
  // A row tile widened with e taken off, one depth block at a time.
  alignas(32) int16_t a16[kRowTile][kDepthBlock];

  for (ptrdiff_t n0 = 0; n0 < N; n0 += kColBlock) {
    const ptrdiff_t nc = lesser(kColBlock, N - n0);
    for (ptrdiff_t j = 0; j < nc; ++j) {
      const ptrdiff_t n = n0 + j;
      wz[j] = weightZero(m, n);
      corr[j] = 0;
      if (iz != 0)
        corr[j] = columnTerm(K, iz, wz[j], byteSum(m.w + n * K, K));
    }
    for (ptrdiff_t r0 = 0; r0 < M; r0 += kRowTile) {
      const ptrdiff_t mr = lesser(kRowTile, M - r0);
      const uint8_t* a = m.a + r0 * K;
      for (ptrdiff_t i = 0; i < mr; ++i)
        rowsum[i] = wrapSub(byteSum(a + i * K, K), wrapMul(static_cast<int32_t>(K), e));
      for (ptrdiff_t kb = 0; kb == 0 || kb < K; kb += kDepthBlock) {
        const ptrdiff_t kc = lesser(kDepthBlock, K - kb);
        const ptrdiff_t kcp = (kc + 15) & ~ptrdiff_t{15};
        for (ptrdiff_t i = 0; i < mr; ++i) {
          const uint8_t* src = a + i * K + kb;
          int16_t* dst = a16[i];
          ptrdiff_t k = 0;
          for (; k + 16 <= kc; k += 16)
            _mm256_store_si256(reinterpret_cast<__m256i*>(dst + k), _mm256_sub_epi16(widen16(src + k), ev));
          for (; k < kc; ++k) dst[k] = static_cast<int16_t>(src[k] - e);
          for (; k < kcp; ++k) dst[k] = 0;
        }
        for (ptrdiff_t j0 = 0; j0 < nc; j0 += kColTile) {
          const ptrdiff_t nr = lesser(kColTile, nc - j0);
          tiles[mr - 1][nr - 1](&a16[0][0], kDepthBlock, m.w + (n0 + j0) * K + kb, kc, K, &dots[0][j0],
                                kColBlock, kb > 0);
        }
      }
      for (ptrdiff_t i = 0; i < mr; ++i) {
        uint8_t* out = m.out + (r0 + i) * N + n0;
        const __m256i rs = _mm256_set1_epi32(rowsum[i]);
        ptrdiff_t j = 0;
        for (; j + 8 <= nc; j += 8) {
          const __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(&dots[i][j]));
          const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(&wz[j]));
          const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(&corr[j]));
          const __m256i s = _mm256_add_epi32(_mm256_sub_epi32(d, _mm256_mullo_epi32(w, rs)), c);
          storeBytes(out + j, finish8(m.finish, n0 + j, s));
        }
        for (; j < nc; ++j) {
          const int32_t s = wrapAdd(wrapSub(dots[i][j], wrapMul(wz[j], rowsum[i])), corr[j]);
          out[j] = finishOne(m.finish, static_cast<int32_t>(n0 + j), s);
        }
      }
    }
  }
}

namespace {

constexpr ptrdiff_t kMaxTaps = 256;

// Eight channels n0 .. n0+7 in 32-bit lanes: any zero points.
void depthwise8(const DepthwiseArgs& d, ptrdiff_t n0) {
  const ptrdiff_t P = d.positions, C = d.channels, T = d.taps > 0 ? d.taps : 0;
  const __m256i iz = _mm256_set1_epi32(d.input_zero_point);
  alignas(32) int32_t wt[kMaxTaps][8];  // (w - wz) of eight channels, tap-major
  for (ptrdiff_t j = 0; j < 8; ++j) {
    const int32_t wz = weightZero(d, n0 + j);
    for (ptrdiff_t t = 0; t < T; ++t) wt[t][j] = d.w[(n0 + j) * T + t] - wz;
  }
  for (ptrdiff_t p = 0; p < P; ++p) {
    const uint8_t* row = d.in + p * d.position_stride + n0;
    // (x - iz) * (w - wz) of tap t; two chains for latency.
    auto term = [&](ptrdiff_t t) {
      const __m256i x = _mm256_sub_epi32(bytes8(row + t * C), iz);
      return _mm256_mullo_epi32(x, _mm256_load_si256(reinterpret_cast<const __m256i*>(wt[t])));
    };
    __m256i acc0 = _mm256_setzero_si256(), acc1 = _mm256_setzero_si256();
    ptrdiff_t t = 0;
    for (; t + 2 <= T; t += 2) {
      acc0 = _mm256_add_epi32(acc0, term(t));
      acc1 = _mm256_add_epi32(acc1, term(t + 1));
    }
    if (t < T) acc0 = _mm256_add_epi32(acc0, term(t));
    storeBytes(d.out + p * C + n0, finish8(d.finish, n0, _mm256_add_epi32(acc0, acc1)));
  }
}

// The zero points for which every x - iz and w - wz fits in 16 bits and a
// pair of their products in 32: vpmaddwd over two taps at once.
constexpr int32_t kMinNarrowZero = -32512;

bool narrowZeros(const DepthwiseArgs& d, ptrdiff_t n0) {
  if (d.input_zero_point < kMinNarrowZero) return false;
  for (ptrdiff_t j = 0; j < 16; ++j)
    if (weightZero(d, n0 + j) < kMinNarrowZero) return false;
  return true;
}

// Sixteen channels n0 .. n0+15, taps paired: interleaving taps t and t+1 puts
// both products of a channel side by side for vpmaddwd. The unpacks work per
// 128-bit half, so "lo" sums hold channels 0-3 and 8-11, "hi" 4-7 and 12-15.
void depthwise16(const DepthwiseArgs& d, ptrdiff_t n0) {
  const ptrdiff_t P = d.positions, C = d.channels, T = d.taps > 0 ? d.taps : 0;
  const ptrdiff_t pairs = (T + 1) / 2;
  const __m256i iz = _mm256_set1_epi16(static_cast<int16_t>(d.input_zero_point));
  alignas(32) int16_t wt[kMaxTaps][16];  // (w - wz), tap-major, a zero tap past the end
  for (ptrdiff_t j = 0; j < 16; ++j) {
    const int32_t wz = weightZero(d, n0 + j);
    for (ptrdiff_t t = 0; t < T; ++t) wt[t][j] = static_cast<int16_t>(d.w[(n0 + j) * T + t] - wz);
    wt[T][j] = 0;
  }
  auto wv = [&](ptrdiff_t t) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(wt[t])); };
  alignas(32) __m256i wlo[kMaxTaps / 2], whi[kMaxTaps / 2];
  for (ptrdiff_t q = 0; q < pairs; ++q) {
    wlo[q] = _mm256_unpacklo_epi16(wv(2 * q), wv(2 * q + 1));
    whi[q] = _mm256_unpackhi_epi16(wv(2 * q), wv(2 * q + 1));
  }
  for (ptrdiff_t p = 0; p < P; ++p) {
    const uint8_t* row = d.in + p * d.position_stride + n0;
    auto xv = [&](ptrdiff_t t) {
      // The zero tap past the end must not read: its weights are 0 anyway.
      return t < T ? _mm256_sub_epi16(widen16(row + t * C), iz) : _mm256_setzero_si256();
    };
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    for (ptrdiff_t q = 0; q < pairs; ++q) {
      const __m256i x0 = xv(2 * q), x1 = xv(2 * q + 1);
      lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(x0, x1), wlo[q]));
      hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(x0, x1), whi[q]));
    }
    uint8_t* out = d.out + p * C + n0;
    storeBytes(out, finish8(d.finish, n0, _mm256_permute2x128_si256(lo, hi, 0x20)));
    storeBytes(out + 8, finish8(d.finish, n0 + 8, _mm256_permute2x128_si256(lo, hi, 0x31)));
  }
}

}  // namespace

void depthwise(const DepthwiseArgs& d) {
  // Only a depth multiplier of 1 has contiguous channels in a tap.
  if (d.depth_multiplier != 1 || d.taps >= kMaxTaps) return depthwiseReference(d);
  const ptrdiff_t P = d.positions, C = d.channels, T = d.taps > 0 ? d.taps : 0;
  ptrdiff_t n0 = 0;
  for (; n0 + 16 <= C; n0 += 16) {
    if (narrowZeros(d, n0)) {
      depthwise16(d, n0);
    } else {
      depthwise8(d, n0);
      depthwise8(d, n0 + 8);
    }
  }
  if (n0 + 8 <= C) {
    depthwise8(d, n0);
    n0 += 8;
  }
  // Remaining channels, element by element.
  for (ptrdiff_t n = n0; n < C; ++n) {
    const int32_t wz = weightZero(d, n);
    for (ptrdiff_t p = 0; p < P; ++p) {
      const uint8_t* row = d.in + p * d.position_stride + n;
      int32_t s = 0;
      for (ptrdiff_t t = 0; t < T; ++t)
        s = wrapAdd(s, wrapMul(row[t * C] - d.input_zero_point, d.w[n * T + t] - wz));
      d.out[p * C + n] = finishOne(d.finish, static_cast<int32_t>(n), s);
    }
  }
}

}  // namespace kalvex::quant::avx2
