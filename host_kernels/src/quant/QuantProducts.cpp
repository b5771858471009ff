// Scalar references of the 8-bit matrix and depthwise products, and the
// choice of the vector path.
#include <cstddef>

#include "host_kernels/CpuFeatures.h"
#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/requantize.h"

namespace kalvex::quant {

// Products add up zero-point-corrected input times weight in a wrapping 32-bit sum, and finishOne
// then adds the channel's bias and requantises to a byte: the float modes bound that sum with
// clampBiasSum, the integer mode lets it wrap. Callers enter through matmul and depthwise, which
// return on empty shapes, test whether output and input overlap, and choose a vector path or the
// scalar reference. The references store each byte before computing the next, which fixes the
// result for overlapping buffers.
uint8_t finishOne(const Finish& f, int32_t n, int32_t s) {
  const int32_t bias = load<int32_t>(f.bias + 4 * static_cast<ptrdiff_t>(n));
  const auto z = static_cast<int16_t>(f.output_zero_point);
  switch (f.mode) {
    case Requant::Float:
      return requantizeFloat(clampBiasSum(bias, s), f.scale, z);
    case Requant::FloatPerAxis:
      return requantizeFloat(clampBiasSum(bias, s), f.scale,
                             load<float>(f.scales + 4 * static_cast<ptrdiff_t>(n)), z);
    case Requant::Int:
      break;
  }
  const ptrdiff_t at = 4 * static_cast<ptrdiff_t>(n);
  return requantizeInt(wrapAdd(bias, s), load<int32_t>(f.multipliers + at),
                       load<int32_t>(f.left_shifts + at), load<int32_t>(f.right_shifts + at), z);
}

namespace {
// A table, when present, wins over the common value; its entries are int16, so column 3 is read at
// byte 6.
int32_t weightZeroPoint(const uint8_t* table, int32_t common, int32_t n) {
  return table ? load<int16_t>(table + 2 * static_cast<ptrdiff_t>(n)) : common;
}
}  // namespace

void matmulReference(const MatmulArgs& m) {
  if (m.rows <= 0 || m.columns <= 0) return;
  const ptrdiff_t K = m.depth;
  for (ptrdiff_t r = 0; r < m.rows; ++r) {
    const uint8_t* a = m.a + r * K;
    for (ptrdiff_t n = 0; n < m.columns; ++n) {
      const int32_t wz = weightZeroPoint(m.weights_zero_points, m.weights_zero_point,
                                         static_cast<int32_t>(n));
      const uint8_t* w = m.w + n * K;
      int32_t s = 0;
      // Bytes promote to int before the subtraction, so differences are signed: input 120 with
      // zero point 128 and weight 5 with zero point 0 add -40.
      for (ptrdiff_t k = 0; k < K; ++k)
        s = wrapAdd(s, wrapMul(a[k] - m.input_zero_point, w[k] - wz));
      m.out[r * m.columns + n] = finishOne(m.finish, static_cast<int32_t>(n), s);
    }
  }
}

void depthwiseReference(const DepthwiseArgs& d) {
  // A depth multiplier below 1 would divide by zero or read before the taps.
  if (d.positions <= 0 || d.channels <= 0 || d.depth_multiplier <= 0) return;
  // Input channels per tap row. With 6 output channels and a multiplier of 2 there are 3, and
  // output channel 5 reads input channel 5 / 2 = 2.
  const ptrdiff_t cin = d.channels / d.depth_multiplier;
  for (ptrdiff_t p = 0; p < d.positions; ++p) {
    const uint8_t* row = d.in + p * d.position_stride;
    for (ptrdiff_t n = 0; n < d.channels; ++n) {
      const ptrdiff_t c = n / d.depth_multiplier;
      const int32_t wz = weightZeroPoint(d.weights_zero_points, d.weights_zero_point,
                                         static_cast<int32_t>(n));
      // Weights lie channel by channel, all taps of one together, while the input taps are cin
      // bytes apart.
      const uint8_t* w = d.w + n * d.taps;
      int32_t s = 0;
      for (ptrdiff_t t = 0; t < d.taps; ++t)
        s = wrapAdd(s, wrapMul(row[t * cin + c] - d.input_zero_point, w[t] - wz));
      d.out[p * d.channels + n] = finishOne(d.finish, static_cast<int32_t>(n), s);
    }
  }
}

bool haveVectorPath() { return cpu::chosen(cpu::Family::Quant) != cpu::Isa::Scalar; }

// Ranges are half-open and a negative size counts as empty. Touching ranges are disjoint: 16 bytes
// at 100 end at 116, where the other may begin.
bool disjoint(const void* a, int64_t a_bytes, const void* b, int64_t b_bytes) {
  const auto al = reinterpret_cast<uintptr_t>(a), bl = reinterpret_cast<uintptr_t>(b);
  const uintptr_t ah = al + static_cast<uintptr_t>(a_bytes > 0 ? a_bytes : 0);
  const uintptr_t bh = bl + static_cast<uintptr_t>(b_bytes > 0 ? b_bytes : 0);
  return ah <= bl || bh <= al;
}

// The vector paths compute whole tiles before writing, so an output that
// overlaps its input takes the element-order reference.
void matmul(const MatmulArgs& m) {
  if (m.rows <= 0 || m.columns <= 0) return;
  const ptrdiff_t in_bytes = m.depth > 0 ? ptrdiff_t{m.rows} * m.depth : 0;
  const ptrdiff_t out_bytes = ptrdiff_t{m.rows} * m.columns;
  if (!disjoint(m.a, in_bytes, m.out, out_bytes)) return matmulReference(m);
  switch (cpu::chosen(cpu::Family::Quant)) {
#if defined(__x86_64__)
    case cpu::Isa::Avx512: return avx512::matmul(m);
    case cpu::Isa::Avx2: return avx2::matmul(m);
#elif defined(__aarch64__)
    case cpu::Isa::NeonDot: return neondot::matmul(m);
    case cpu::Isa::Neon: return neon::matmul(m);
#endif
    // Takes the scalar choice and any instruction set without a case in this build.
    default: return matmulReference(m);
  }
}

void depthwise(const DepthwiseArgs& d) {
  if (d.positions <= 0 || d.channels <= 0 || d.depth_multiplier <= 0) return;
  bool vector = haveVectorPath();
  // With no taps the input is never read, so there is no overlap to test.
  if (vector && d.taps > 0) {
    // Bounding range of the tap rows read.
    const ptrdiff_t cin = d.channels / d.depth_multiplier;
    // Distance from the first position to the last. It is negative for a negative stride, which
    // then moves the low bound instead of the high one.
    const ptrdiff_t span = ptrdiff_t{d.positions - 1} * d.position_stride;
    const uint8_t* lo = d.in + (span < 0 ? span : 0);
    // One past the last byte read: the last tap row, plus the highest input channel, plus 1. With
    // 9 taps, 6 channels and a multiplier of 2 that is 24 + 2 + 1 = 27 bytes from the start of a
    // position.
    const uint8_t* hi = d.in + (span > 0 ? span : 0) + ptrdiff_t{d.taps - 1} * cin +
                        (d.channels - 1) / d.depth_multiplier + 1;
    vector = disjoint(lo, hi - lo, d.out, ptrdiff_t{d.positions} * d.channels);
  }
  if (!vector) return depthwiseReference(d);
#if defined(__x86_64__)
  avx2::depthwise(d);
#elif defined(__aarch64__)
  neon::depthwise(d);
#endif
}

}  // namespace kalvex::quant
