// MATMULF32 with AVX2/FMA: 8-lane vectors, 8x8 transposes to pack weights.

#include <immintrin.h>

#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/MatMulTiles.h"

namespace kalvex::fast {
namespace {

struct Avx2 {
  static constexpr int kLanes = 8;
  static constexpr int kRegs = 16;
  static constexpr int kPack = 8;
  using Reg = __m256;
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static Reg bcast(const float* p) { return _mm256_broadcast_ss(p); }
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }

  // dst[k * ldd + j] = src[j * lds + k] for j, k in [0, 8).
  static void pack(const float* src, int64_t lds, float* dst, int64_t ldd) {
    __m256 r[8];
    for (int j = 0; j < 8; ++j) r[j] = _mm256_loadu_ps(src + j * lds);
    __m256 t[8], u[8];
    for (int j = 0; j < 8; j += 2) {
      t[j] = _mm256_unpacklo_ps(r[j], r[j + 1]);
      t[j + 1] = _mm256_unpackhi_ps(r[j], r[j + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
      u[h + 0] = _mm256_shuffle_ps(t[h + 0], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
      u[h + 1] = _mm256_shuffle_ps(t[h + 0], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
      u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
      u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
    }
    for (int c = 0; c < 4; ++c) {
      _mm256_storeu_ps(dst + c * ldd, _mm256_permute2f128_ps(u[c], u[c + 4], 0x20));
      _mm256_storeu_ps(dst + (c + 4) * ldd, _mm256_permute2f128_ps(u[c], u[c + 4], 0x31));
    }
  }
};

}  // namespace

void matmulF32Avx2(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns) {
  tiles::matmul<Avx2>(a, w, bias, out, rows, depth, columns);
}

}  // namespace kalvex::fast
