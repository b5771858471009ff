#pragma once
// SIMD fast paths of the float kernels, each bit-identical to its reference
// (Reference.h). On x86-64 the AVX2/FMA paths are taken only when the CPU has
// both; on AArch64 the NEON paths always. Callers fall back to the reference
// when an output overlaps an input other than exactly in place.

#include <cstddef>
#include <cstdint>

#include "host_kernels/float/Reference.h"

namespace kalvex::fast {

#if defined(__x86_64__)
// Decided once per process.
inline bool haveAvx2Fma() {
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
}
#endif

// True when a fast path exists on this machine.
inline bool available() {
#if defined(__x86_64__)
  return haveAvx2Fma();
#elif defined(__aarch64__)
  return true;
#else
  return false;
#endif
}

// Byte ranges [a, a + an) and [b, b + bn) share a byte.
inline bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return an != 0 && bn != 0 && pa < pb + bn && pb < pa + an;
}

// Each path below: rows, columns >= 1 and no operand overlaps the output;
// call only when available().
#if defined(__x86_64__)
void matmulF32Avx2(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns);
#elif defined(__aarch64__)
void matmulF32Neon(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns);
#endif

inline void matmulF32(const float* a, const float* w, const float* bias, float* out,
                      int32_t rows, int32_t depth, int32_t columns) {
#if defined(__x86_64__)
  matmulF32Avx2(a, w, bias, out, rows, depth, columns);
#elif defined(__aarch64__)
  matmulF32Neon(a, w, bias, out, rows, depth, columns);
#else
  (void)a, (void)w, (void)bias, (void)out, (void)rows, (void)depth, (void)columns;
#endif
}

// Vectorised across channels; the same conditions. Those returning bool
// decline (returning false, having written nothing) shapes they do not cover.
// Depthwise: depth multiplier 1 only.
bool convDepthwiseF32(const float* in, const float* w, const float* bias, float* out,
                      int32_t positions, int32_t position_stride, int32_t taps, int32_t channels);
void sumPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                int32_t taps, int32_t channels);
void maxPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                int32_t taps, int32_t channels);
void resizeBilinearF32(const float* in, float* out, const ref::ResizeDims& d);
bool convTransposeF32(const float* in, const float* w, const float* bias, float* out,
                      const ref::ConvTransposeDims& d);

// One IEEE operation per element; a and out are equal or disjoint, and so
// are b and out. p0, p1: the factor, the slope or the bounds.
enum class Elementwise { Sum, Mult, Div, MultK, SumK, Relu, LeakyRelu, ReluClipped };
void elementwiseF32(Elementwise op, const float* a, const float* b, float* out, int32_t count,
                    float p0 = 0.0f, float p1 = 0.0f);
// rows, channels >= 1; in and out equal or disjoint.
void batchNormF32(const float* in, const float* scales, const float* bias, float* out,
                  int32_t rows, int32_t channels);

}  // namespace kalvex::fast
