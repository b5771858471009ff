// MATMULF32: out = bias + A · Wᵀ, each output accumulated in ascending k with
// fused multiply-adds.

#include <cmath>

#include "FootprintSpan.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/Unaligned.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

// Row n of the weights holds the depth coefficients of output column n, so both operands are read
// forwards. With depth 3 and 4 columns, output element 1*4 + 2 combines a[3..5] with w[6..8]. A
// depth of zero or less leaves just the bias.
void ref::matmulF32(const float* a, const float* w, const float* bias, float* out,
                    int32_t rows, int32_t depth, int32_t columns) {
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t n = 0; n < columns; ++n) {
      float acc = loadF(bias + n);
      for (int32_t k = 0; k < depth; ++k)
        acc = std::fma(loadF(a + int64_t{r} * depth + k), loadF(w + int64_t{n} * depth + k), acc);
      storeF(out + int64_t{r} * columns + n, acc);
    }
  }
}

void ops::MATMULF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::MATMULF32");
  const auto& p = *static_cast<const ZQM4R::MATMULF32*>(params);
  const int32_t m = p.rows(), k = p.depth(), n = p.columns();
  const auto* a = reinterpret_cast<const float*>(arena + p.input_offset());
  const auto* w = reinterpret_cast<const float*>(constants + p.weights_offset());
  const auto* bias = reinterpret_cast<const float*>(constants + p.bias_offset());
  auto* out = reinterpret_cast<float*>(arena + p.output_offset());
  if (m <= 0 || n <= 0) return;
  if (fast::available()) {
    // A negative depth reads nothing, so it counts as zero bytes; cast directly to size_t it would
    // become a huge extent.
    const size_t kk = k > 0 ? size_t(k) : 0;
    const size_t outBytes = size_t(m) * size_t(n) * 4;
    // Each input is still needed for later outputs, so a shared output would make the result
    // depend on the order of the writes. Those cases fall through to the reference.
    if (!fast::overlaps(out, outBytes, a, size_t(m) * kk * 4) &&
        !fast::overlaps(out, outBytes, w, size_t(n) * kk * 4) &&
        !fast::overlaps(out, outBytes, bias, size_t(n) * 4)) {
#if defined(__x86_64__)
      // Only AVX-512 is asked for by name; any other choice for the float family takes the AVX2
      // routine.
      if (cpu::chosen(cpu::Family::Float) == cpu::Isa::Avx512)
        fast::matmulF32Avx512(a, w, bias, out, m, k, n);
      else
        fast::matmulF32Avx2(a, w, bias, out, m, k, n);
#elif defined(__aarch64__)
      fast::matmulF32Neon(a, w, bias, out, m, k, n);
#endif
      return;
    }
  }
  ref::matmulF32(a, w, bias, out, m, k, n);
}

void footprint::MATMULF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::MATMULF32*>(params);
  // Widened to 64 bits here, and the products below go through the checked multiplication.
  const int64_t m = p.rows(), k = p.depth(), n = p.columns();
  if (m <= 0 || n <= 0) return;
  fp.writesArena(p.output_offset(), fp.mul(fp.mul(m, n), 4));
  fp.readsConstants(p.bias_offset(), fp.mul(n, 4));
  // Without depth the result is the bias alone, so input and weights are left out, whatever their
  // offsets are.
  if (k > 0) {
    fp.readsArena(p.input_offset(), fp.mul(fp.mul(m, k), 4));
    fp.readsConstants(p.weights_offset(), fp.mul(fp.mul(n, k), 4));
  }
}

}  // namespace kalvex
