#pragma once
// Vector traits for the SIMD units: AVX2/FMA (8 lanes) or NEON (4 lanes),
// whichever the including unit is built for. Internal linkage only, and the
// SIMD units use no inline function shared with the portable code (such as
// std::fma): the linker might keep their AVX2 copy for everyone.

#include <cstdint>

#include "host_kernels/float/Unaligned.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#elif defined(__aarch64__)
#include <arm_neon.h>
#endif

namespace kalvex::fast {
namespace {

#if defined(__AVX2__) && defined(__FMA__)
struct Vec {
  static constexpr int kLanes = 8;
  using Reg = __m256;
  static Reg load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, Reg v) { _mm256_storeu_ps(p, v); }
  static Reg bcast(const float* p) { return _mm256_set1_ps(loadF(p)); }
  static Reg set1(float v) { return _mm256_set1_ps(v); }
  static Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static Reg div(Reg a, Reg b) { return _mm256_div_ps(a, b); }
  // then where a < b (an ordered test, false with a NaN), else otherwise.
  static Reg whereLess(Reg a, Reg b, Reg then, Reg otherwise) {
    return _mm256_blendv_ps(otherwise, then, _mm256_cmp_ps(a, b, _CMP_LT_OQ));
  }
  // a * b + c, rounded once.
  static Reg fma(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }
  static float fma1(float a, float b, float c) {
    return _mm_cvtss_f32(_mm_fmadd_ss(_mm_set_ss(a), _mm_set_ss(b), _mm_set_ss(c)));
  }
  // x where r < x (an ordered test: a NaN x never replaces r), else r.
  static Reg raise(Reg r, Reg x) { return _mm256_blendv_ps(r, x, _mm256_cmp_ps(r, x, _CMP_LT_OQ)); }
};
#elif defined(__aarch64__)
struct Vec {
  static constexpr int kLanes = 4;
  using Reg = float32x4_t;
  static Reg load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, Reg v) { vst1q_f32(p, v); }
  static Reg bcast(const float* p) { return vdupq_n_f32(loadF(p)); }
  static Reg set1(float v) { return vdupq_n_f32(v); }
  static Reg add(Reg a, Reg b) { return vaddq_f32(a, b); }
  static Reg mul(Reg a, Reg b) { return vmulq_f32(a, b); }
  static Reg div(Reg a, Reg b) { return vdivq_f32(a, b); }
  static Reg whereLess(Reg a, Reg b, Reg then, Reg otherwise) {
    return vbslq_f32(vcltq_f32(a, b), then, otherwise);
  }
  static Reg fma(Reg a, Reg b, Reg c) { return vfmaq_f32(c, a, b); }
  static float fma1(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
  static Reg raise(Reg r, Reg x) { return vbslq_f32(vcltq_f32(r, x), x, r); }
};
#endif

}  // namespace
}  // namespace kalvex::fast
