#pragma once
// Scalar references of the float matrix, convolution, pooling, resize and
// element-wise kernels. Each is the definition of its kernel's result: the
// kernels fall back to it when operands overlap, and the tests compare every
// fast path with it bit for bit. Operands are resolved pointers; counts are
// the struct fields as the model gives them.

#include <cstdint>

namespace kalvex::ref {

// out[r][n] = bias[n], then fma(a[r][k], w[n][k], acc) for k ascending.
void matmulF32(const float* a, const float* w, const float* bias, float* out, int32_t rows,
               int32_t depth, int32_t columns);

void convDepthwiseF32(const float* in, const float* w, const float* bias, float* out,
                      int32_t positions, int32_t position_stride, int32_t taps,
                      int32_t channels, int32_t depth_multiplier);

struct ConvTransposeDims {
  int32_t batch, input_height, input_width, input_channels;
  int32_t kernel_height, kernel_width;
  int32_t output_height, output_width, output_channels;
  int32_t stride_height, stride_width, row_origin, column_origin;
};
void convTransposeF32(const float* in, const float* w, const float* bias, float* out,
                      const ConvTransposeDims& d);

void sumPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                int32_t taps, int32_t channels);
void maxPoolF32(const float* in, float* out, int32_t positions, int32_t position_stride,
                int32_t taps, int32_t channels);
void sumPoolQ8(const uint8_t* in, int32_t* out, int32_t positions, int32_t position_stride,
               int32_t taps, int32_t channels, int16_t input_zero_point);
void maxPoolQ8(const uint8_t* in, uint8_t* out, int32_t positions, int32_t position_stride,
               int32_t taps, int32_t channels);

struct ResizeDims {
  int32_t input_height, input_width, input_channels, batch;
  int32_t output_height, output_width, output_channels;
  float scale_height, scale_width;
  bool plain_mapping;
};
void resizeBilinearF32(const float* in, float* out, const ResizeDims& d);

// Source coordinate of output row or column o: the lower and upper source
// index (only the lower raised to 0, only the upper lowered to size - 1) and
// the fraction t - lower.
struct ResizeTap {
  int32_t lo, hi;
  float frac;
};
ResizeTap resizeTap(float scale, int32_t o, bool plain_mapping, int32_t size);

// Element-wise kernels: nothing happens when count <= 0.
void sumF32(const float* a, const float* b, float* out, int32_t count);
void multF32(const float* a, const float* b, float* out, int32_t count);
void divF32(const float* a, const float* b, float* out, int32_t count);
void multKF32(const float* in, float* out, float factor, int32_t count);
void reluF32(const float* in, float* out, int32_t count);
void leakyReluF32(const float* in, float* out, int32_t count, float alpha);
void reluClippedF32(const float* in, float* out, int32_t count, float lower, float upper);
void sigmoidF32(const float* in, float* out, int32_t count);
void softmaxF32(const float* in, float* out, int32_t count);
void preluF32(const float* in, const float* alphas, float* out, int32_t channels,
              int32_t count);
void batchNormF32(const float* in, const float* scales, const float* bias, float* out,
                  int32_t rows, int32_t channels);

// The strided kernels' outer loop: pass p reads from p * input_outer_stride
// while that position is below outer_extent (the first pass always runs).
int64_t stridedPasses(int32_t outer_extent, int32_t input_outer_stride);

struct StridedDims {
  int32_t outer_extent, inner_count, input_outer_stride, output_outer_stride;
};
void stridedMultKF32(const float* in, float* out, float factor, const StridedDims& d);
void stridedMultVF32(const float* in, const float* v, float* out, const StridedDims& d,
                     int32_t vector_inner_stride, int32_t vector_outer_stride);
void stridedSumVF32(const float* in, const float* v, float* out, const StridedDims& d,
                    int32_t vector_inner_stride, int32_t vector_start);

}  // namespace kalvex::ref
