// The data-movement kernels' 32-byte moves (AVX2).
#include <immintrin.h>

#include "host_kernels/MovePaths.h"

namespace kalvex::fast {

namespace {

inline __m256i load(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

}  // namespace

void copyApartAvx2(uint8_t* dst, const uint8_t* src, size_t n) {
  size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    const __m256i a = load(src + i), b = load(src + i + 32);
    const __m256i c = load(src + i + 64), d = load(src + i + 96);
    store(dst + i, a);
    store(dst + i + 32, b);
    store(dst + i + 64, c);
    store(dst + i + 96, d);
  }
  for (; i + 32 <= n; i += 32) store(dst + i, load(src + i));
  // The tail as the last 32 bytes, overlapping what is already written.
  if (i < n) store(dst + n - 32, load(src + n - 32));
}

int64_t packHalvesAvx2(uint8_t* dst, const uint8_t* src, int64_t count) {
  int64_t i = 0;
  // Whole groups are loaded: the eighth one's upper half lies before the
  // next group's first byte, so at least one group is left to the caller.
  for (; i + 8 < count; i += 8, src += 128, dst += 64) {
    // Quadwords [a0 a1 b0 b1] and [c0 c1 d0 d1]: the low halves interleave
    // within each 128-bit lane to [a0 c0 b0 d0], then move to [a0 b0 c0 d0].
    const __m256i lo = _mm256_unpacklo_epi64(load(src), load(src + 32));
    const __m256i hi = _mm256_unpacklo_epi64(load(src + 64), load(src + 96));
    store(dst, _mm256_permute4x64_epi64(lo, 0xD8));
    store(dst + 32, _mm256_permute4x64_epi64(hi, 0xD8));
  }
  return i;
}

}  // namespace kalvex::fast
