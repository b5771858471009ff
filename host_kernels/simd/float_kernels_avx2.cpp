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
