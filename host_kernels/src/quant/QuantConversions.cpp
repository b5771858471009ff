// Scalar references of SUMQ8 and of the whole-tensor conversions, and the
// choice of their vector paths.
#include <cstddef>

#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/requantize.h"

namespace kalvex::quant {

void sumQ8Reference(const SumQ8Args& s) {
  const auto zo = static_cast<int16_t>(s.output_zero_point);
  for (ptrdiff_t i = 0; i < s.count; ++i) {
    const int32_t v = wrapAdd(wrapMul(s.a[i] - s.a_zero_point, s.a_multiplier),
                              wrapMul(s.b[i] - s.b_zero_point, s.b_multiplier));
    s.out[i] = requantizeFloat(v, s.scale, zo);
  }
}

uint8_t quantizeScaled(float scaled, int32_t zero_point) {
  return clampToByte(int64_t{roundToInt32Sat(scaled)} + zero_point);
}

void convertReference(const ConvertArgs& c) {
  const float s = c.scale;
  const int32_t z = c.zero_point;
  for (ptrdiff_t i = 0; i < c.count; ++i) {
    switch (c.kind) {
      case Conversion::QuantizeF32:
        c.out[i] = quantizeScaled(load<float>(c.in + 4 * i) * s, z);
        break;
      case Conversion::QuantizeQ32:
        c.out[i] = requantizeFloat(load<int32_t>(c.in + 4 * i), s, static_cast<int16_t>(z));
        break;
      case Conversion::DequantizeQ8:
        store<float>(c.out + 4 * i, static_cast<float>(c.in[i] - z) * s);
        break;
      case Conversion::DequantizeQ32:
        store<int32_t>(c.out + 4 * i, truncToInt32Sat(static_cast<float>(c.in[i] - z) * s));
        break;
    }
  }
}

namespace {
// Element-wise vector groups read a whole group before writing it, which is
// the element order too when the output is exactly an input or apart from it.
bool groupsSafe(const void* in, int64_t in_bytes, const void* out, int64_t out_bytes) {
  return in == out || disjoint(in, in_bytes, out, out_bytes);
}
}  // namespace

void sumQ8(const SumQ8Args& s) {
  if (s.count <= 0) return;
  if (!haveVectorPath() || !groupsSafe(s.a, s.count, s.out, s.count) ||
      !groupsSafe(s.b, s.count, s.out, s.count))
    return sumQ8Reference(s);
#if defined(__x86_64__)
  avx2::sumQ8(s);
#elif defined(__aarch64__)
  neon::sumQ8(s);
#endif
}

void convert(const ConvertArgs& c) {
  if (c.count <= 0) return;
  const int64_t n = c.count;
  const bool narrowing = c.kind == Conversion::QuantizeF32 || c.kind == Conversion::QuantizeQ32;
  const int64_t in_bytes = narrowing ? 4 * n : n, out_bytes = narrowing ? n : 4 * n;
  // Widening or narrowing in place is only element-order safe when apart.
  if (!haveVectorPath() || !disjoint(c.in, in_bytes, c.out, out_bytes)) return convertReference(c);
#if defined(__x86_64__)
  avx2::convert(c);
#elif defined(__aarch64__)
  neon::convert(c);
#endif
}

}  // namespace kalvex::quant
