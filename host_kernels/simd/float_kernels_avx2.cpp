// Depthwise and transposed convolution, pooling and resize, vectorised across
// channels (AVX2/FMA, 8 lanes).

#include "host_kernels/float/VectorKernels.h"

namespace kalvex::fast {

bool convDepthwiseF32(const float* in, const float* w, const float* bias, float* out,
                      int32_t positions, int32_t position_stride, int32_t taps, int32_t channels) {
  return vk::depthwise(in, w, bias, out, positions, position_stride, taps, channels);
}

void sumPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                int32_t taps, int32_t channels) {
  vk::pool<false>(in, out, positions, position_stride, taps, channels);
}

void maxPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                int32_t taps, int32_t channels) {
  vk::pool<true>(in, out, positions, position_stride, taps, channels);
}

void resizeBilinearF32(const float* in, float* out, const ref::ResizeDims& d) {
  vk::resize(in, out, d);
}

bool convTransposeF32(const float* in, const float* w, const float* bias, float* out,
                      const ref::ConvTransposeDims& d) {
  return vk::convTranspose(in, w, bias, out, d);
}

}  // namespace kalvex::fast

namespace kalvex::fast {

void elementwiseF32(Elementwise op, const float* a, const float* b, float* out, int32_t count,
                    float p0, float p1) {
  using vk::R;
  const int64_t n = count;
  switch (op) {
    case Elementwise::Sum:
      return vk::map2(a, b, out, n, [](R x, R y) { return Vec::add(x, y); },
                      [](float x, float y) { return x + y; });
    case Elementwise::Mult:
      return vk::map2(a, b, out, n, [](R x, R y) { return Vec::mul(x, y); },
                      [](float x, float y) { return x * y; });
    case Elementwise::Div:
      return vk::map2(a, b, out, n, [](R x, R y) { return Vec::div(x, y); },
                      [](float x, float y) { return x / y; });
    case Elementwise::MultK: {
      const R k = Vec::set1(p0);
      return vk::map1(a, out, n, [k](R x) { return Vec::mul(x, k); },
                      [p0](float x) { return x * p0; });
    }
    case Elementwise::SumK: {
      const R k = Vec::set1(p0);
      return vk::map1(a, out, n, [k](R x) { return Vec::add(x, k); },
                      [p0](float x) { return x + p0; });
    }
    case Elementwise::Relu: {
      const R zero = Vec::set1(0.0f);
      return vk::map1(a, out, n, [zero](R x) { return Vec::whereLess(x, zero, zero, x); },
                      [](float x) { return x < 0.0f ? 0.0f : x; });
    }
    case Elementwise::LeakyRelu: {
      const R zero = Vec::set1(0.0f), alpha = Vec::set1(p0);
      return vk::map1(a, out, n,
                      [=](R x) { return Vec::whereLess(x, zero, Vec::mul(x, alpha), x); },
                      [p0](float x) { return x < 0.0f ? x * p0 : x; });
    }
    case Elementwise::ReluClipped: {
      const R lo = Vec::set1(p0), hi = Vec::set1(p1);
      return vk::map1(a, out, n,
                      [=](R x) {
                        const R y = Vec::whereLess(x, lo, lo, x);
                        return Vec::whereLess(hi, y, hi, y);
                      },
                      [p0, p1](float x) {
                        const float y = x < p0 ? p0 : x;
                        return p1 < y ? p1 : y;
                      });
    }
  }
}

void batchNormF32(const float* in, const float* scales, const float* bias, float* out,
                  int32_t rows, int32_t channels) {
  const int64_t C = channels, cv = C / vk::L * vk::L;
  for (int64_t r = 0; r < rows; ++r) {
    const float* i = in + r * C;
    float* o = out + r * C;
    for (int64_t c = 0; c < cv; c += vk::L)
      Vec::store(o + c, Vec::fma(Vec::load(i + c), Vec::load(scales + c), Vec::load(bias + c)));
    for (int64_t c = cv; c < C; ++c) o[c] = Vec::fma1(i[c], scales[c], bias[c]);
  }
}

}  // namespace kalvex::fast
