// MATMULF32 with AVX2/FMA: 8-lane vectors, 8x8 transposes to pack weights.

#include <immintrin.h>

#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/MatMulTiles.h"
#include "host_kernels/float/Unaligned.h"

namespace kalvex::fast {
namespace {

struct Avx2 {
  static constexpr int kLanes = 8;
  static constexpr int kRegs = 16;
  static constexpr int kPack = 8;
  static constexpr int kPanel = 16;
  static constexpr int kDepth = 128;  // 32 KiB of packed weights
  using Reg = __m256;
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static __m256i firstLanes(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  // The other lanes are zero and their memory is not touched.
  static Reg loadPart(const float* p, int n) { return _mm256_maskload_ps(p, firstLanes(n)); }
  static void storePart(float* p, Reg v, int n) { _mm256_maskstore_ps(p, firstLanes(n), v); }
  static Reg bcast(const float* p) { return _mm256_set1_ps(loadF(p)); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }

  // dst[k * ldd + j] = src[j * lds + k] for j, k in [0, 8).
  static void pack(const float* src, int64_t lds, float* dst, int64_t ldd);
};

#define ZQ_INLINE inline __attribute__((always_inline))

// 8x8 transpose in registers: afterwards r<t> holds element t of each input row.
ZQ_INLINE void transpose8(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4,
                          __m256& r5, __m256& r6, __m256& r7) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
  r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
  r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
  r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
  r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
  r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
  r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
  r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

void Avx2::pack(const float* src, int64_t lds, float* dst, int64_t ldd) {
  __m256 r0 = _mm256_loadu_ps(src), r1 = _mm256_loadu_ps(src + lds);
  __m256 r2 = _mm256_loadu_ps(src + 2 * lds), r3 = _mm256_loadu_ps(src + 3 * lds);
  __m256 r4 = _mm256_loadu_ps(src + 4 * lds), r5 = _mm256_loadu_ps(src + 5 * lds);
  __m256 r6 = _mm256_loadu_ps(src + 6 * lds), r7 = _mm256_loadu_ps(src + 7 * lds);
  transpose8(r0, r1, r2, r3, r4, r5, r6, r7);
  _mm256_storeu_ps(dst, r0);
  _mm256_storeu_ps(dst + ldd, r1);
  _mm256_storeu_ps(dst + 2 * ldd, r2);
  _mm256_storeu_ps(dst + 3 * ldd, r3);
  _mm256_storeu_ps(dst + 4 * ldd, r4);
  _mm256_storeu_ps(dst + 5 * ldd, r5);
  _mm256_storeu_ps(dst + 6 * ldd, r6);
  _mm256_storeu_ps(dst + 7 * ldd, r7);
}

// Rows j and j + 4 of an 8x8 block, k..k+3 in the low and high lanes.
ZQ_INLINE __m256 rowPair(const float* w, int64_t K, int j) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(w + j * K)),
                              _mm_loadu_ps(w + (j + 4) * K), 1);
}

// acc += x[t] * column t of four rows pairs, t = 0..3 ascending.
ZQ_INLINE void quad(const float* x, __m256 v0, __m256 v1, __m256 v2, __m256 v3, __m256& acc) {
  const __m256 t0 = _mm256_unpacklo_ps(v0, v1), t1 = _mm256_unpackhi_ps(v0, v1);
  const __m256 t2 = _mm256_unpacklo_ps(v2, v3), t3 = _mm256_unpackhi_ps(v2, v3);
  acc = _mm256_fmadd_ps(Avx2::bcast(x + 0), _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)), acc);
  acc = _mm256_fmadd_ps(Avx2::bcast(x + 1), _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)), acc);
  acc = _mm256_fmadd_ps(Avx2::bcast(x + 2), _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)), acc);
  acc = _mm256_fmadd_ps(Avx2::bcast(x + 3), _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2)), acc);
}

// acc (8 columns from row w, rows K apart) += x[0..8) * W[.][k..k+8), k
// ascending. Loading rows j and j + 4 into the two lanes leaves a transpose
// within lanes, without lane-crossing shuffles.
ZQ_INLINE void block8(const float* x, const float* w, int64_t K, __m256& acc) {
  quad(x, rowPair(w, K, 0), rowPair(w, K, 1), rowPair(w, K, 2), rowPair(w, K, 3), acc);
  quad(x + 4, rowPair(w + 4, K, 0), rowPair(w + 4, K, 1), rowPair(w + 4, K, 2),
       rowPair(w + 4, K, 3), acc);
}

// The last K % 8 values of k for 8 columns.
ZQ_INLINE void tail8(const float* x, const float* w, int64_t K, int64_t kk, __m256& acc) {
  for (int64_t k = 0; k < kk; ++k) {
    const float* c = w + k;
    const __m256 v = _mm256_setr_ps(loadF(c), loadF(c + K), loadF(c + 2 * K), loadF(c + 3 * K),
                                    loadF(c + 4 * K), loadF(c + 5 * K), loadF(c + 6 * K),
                                    loadF(c + 7 * K));
    acc = _mm256_fmadd_ps(Avx2::bcast(x + k), v, acc);
  }
}

// One row: a packed panel would be used once, so each 8x8 block of W is
// transposed in registers and consumed at once. Four groups of 8 columns run
// side by side to hide the latency of the multiply-add chains; k still ascends
// for every output.
void oneRow(const float* x, const float* w, const float* bias, float* out, int64_t K,
            int64_t N) {
  const int64_t kMain = K & ~int64_t{7};
  int64_t n0 = 0;
  for (; n0 + 32 <= N; n0 += 32) {
    const float* w0 = w + n0 * K;
    const float* w1 = w0 + 8 * K;
    const float* w2 = w1 + 8 * K;
    const float* w3 = w2 + 8 * K;
    __m256 a0 = _mm256_loadu_ps(bias + n0), a1 = _mm256_loadu_ps(bias + n0 + 8);
    __m256 a2 = _mm256_loadu_ps(bias + n0 + 16), a3 = _mm256_loadu_ps(bias + n0 + 24);
    // Steps of 16 use whole cache lines. The 32 rows are K floats apart, so
    // with K a multiple of 1024 they all fall into one cache set; group g
    // runs g steps behind group 0, which puts the groups into different sets.
    // Each group still takes its k in ascending order.
    const int64_t steps = kMain / 16;
    for (int64_t s = 0; s < steps + 3; ++s) {
      // Written out so that the accumulators stay in registers.
#define ZQ_STEP(LAG, WG, ACC)                                  \
  if (s >= (LAG) && s - (LAG) < steps) {                       \
    const int64_t k = 16 * (s - (LAG));                        \
    block8(x + k, (WG) + k, K, ACC);                           \
    block8(x + k + 8, (WG) + k + 8, K, ACC);                   \
  }
      ZQ_STEP(0, w0, a0)
      ZQ_STEP(1, w1, a1)
      ZQ_STEP(2, w2, a2)
      ZQ_STEP(3, w3, a3)
#undef ZQ_STEP
    }
    for (int64_t k = 16 * steps; k < kMain; k += 8) {
      block8(x + k, w0 + k, K, a0);
      block8(x + k, w1 + k, K, a1);
      block8(x + k, w2 + k, K, a2);
      block8(x + k, w3 + k, K, a3);
    }
    tail8(x + kMain, w0 + kMain, K, K - kMain, a0);
    tail8(x + kMain, w1 + kMain, K, K - kMain, a1);
    tail8(x + kMain, w2 + kMain, K, K - kMain, a2);
    tail8(x + kMain, w3 + kMain, K, K - kMain, a3);
    _mm256_storeu_ps(out + n0, a0);
    _mm256_storeu_ps(out + n0 + 8, a1);
    _mm256_storeu_ps(out + n0 + 16, a2);
    _mm256_storeu_ps(out + n0 + 24, a3);
  }
  for (; n0 + 8 <= N; n0 += 8) {
    __m256 a0 = _mm256_loadu_ps(bias + n0);
    for (int64_t k = 0; k < kMain; k += 8) block8(x + k, w + n0 * K + k, K, a0);
    tail8(x + kMain, w + n0 * K + kMain, K, K - kMain, a0);
    _mm256_storeu_ps(out + n0, a0);
  }
  for (; n0 < N; ++n0) {
    float acc = loadF(bias + n0);
    for (int64_t k = 0; k < K; ++k)
      acc = _mm_cvtss_f32(
          _mm_fmadd_ss(_mm_set_ss(loadF(x + k)), _mm_set_ss(loadF(w + n0 * K + k)), _mm_set_ss(acc)));
    storeF(out + n0, acc);
  }
}

}  // namespace

void matmulF32Avx2(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns) {
  if (depth > 0 && rows == 1) return oneRow(a, w, bias, out, depth, columns);
  tiles::matmul<Avx2>(a, w, bias, out, rows, depth, columns);
}

}  // namespace kalvex::fast
