#pragma once
// SIMD fast paths of the float kernels, each bit-identical to its reference
// (Reference.h). On x86-64 the matrix product has an AVX-512F and an AVX2/FMA
// path and the other kernels an AVX2/FMA one; on AArch64 all have NEON paths.
// Which one runs is the float choice of CpuFeatures.h. Callers fall back to
// the reference when an output overlaps an input other than exactly in place.

#include <cstddef>
#include <cstdint>

#include "host_kernels/CpuFeatures.h"
#include "host_kernels/float/Reference.h"

namespace kalvex::fast {

// True when the fast paths are to be used. Every CPU with AVX-512F also has
// AVX2 and FMA, so the kernels without an AVX-512 path take their AVX2 one.
inline bool available() { return cpu::chosen(cpu::Family::Float) != cpu::Isa::Scalar; }

// Byte ranges [a, a + an) and [b, b + bn) share a byte.
inline bool overlaps(const void* a, size_t an, const void* b, size_t bn) {
  auto pa = reinterpret_cast<uintptr_t>(a);
  auto pb = reinterpret_cast<uintptr_t>(b);
  return an != 0 && bn != 0 && pa < pb + bn && pb < pa + an;
}

// Each path below: rows, columns >= 1 and no operand overlaps the output;
// call only when available().
#if defined(__x86_64__)
void matmulF32Avx512(const float* a, const float* w, const float* bias, float* out,
                     int32_t rows, int32_t depth, int32_t columns);
void matmulF32Avx2(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns);
#elif defined(__aarch64__)
void matmulF32Neon(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns);
#endif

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
