#pragma once
// The 8-bit matrix and depthwise products in a form independent of the model
// file: resolved pointers and plain fields. The kernels of the operation table
// fill these from their parameter structs; the scalar references define the
// results, the vector paths must match them bit for bit.

#include <cstdint>

namespace kalvex::quant {

// How the 32-bit sums of a product become bytes.
enum class Requant {
  Float,         // 64-bit bias sum, clamped; one float factor
  FloatPerAxis,  // as Float, then the channel's factor
  Int,           // wrapping bias sum; the channel's fixed-point multiplier and shifts
};

// Tables in the constants are read unaligned, so they are kept as byte pointers.
struct Finish {
  Requant mode;
  const uint8_t* bias;         // int32[channels]
  float scale;                 // Float, FloatPerAxis
  const uint8_t* scales;       // float32[channels], FloatPerAxis
  const uint8_t* multipliers;  // int32[channels], Int
  const uint8_t* left_shifts;
  const uint8_t* right_shifts;
  int32_t output_zero_point;
};

// out(r, n) = finish(sum_k (A(r, k) - az) * (W(n, k) - wz(n))).
struct MatmulArgs {
  const uint8_t* a;  // rows x depth
  const uint8_t* w;  // columns x depth
  uint8_t* out;      // rows x columns
  int32_t rows, depth, columns;
  int32_t input_zero_point;
  int32_t weights_zero_point;            // when weights_zero_points is null
  const uint8_t* weights_zero_points;    // int16[columns], per column
  Finish finish;
};

// out(p, n) = finish(sum_t (in(p, t, n / M) - iz) * (W(n, t) - wz(n))).
struct DepthwiseArgs {
  const uint8_t* in;
  const uint8_t* w;  // channels x taps
  uint8_t* out;      // positions x channels
  int32_t positions, position_stride, taps, channels, depth_multiplier;
  int32_t input_zero_point;
  int32_t weights_zero_point;
  const uint8_t* weights_zero_points;  // int16[channels] or null
  Finish finish;
};

// out[i] = float requantisation of (A[i] - za) * ma + (B[i] - zb) * mb.
struct SumQ8Args {
  const uint8_t* a;
  const uint8_t* b;
  uint8_t* out;
  int32_t count;
  int32_t a_zero_point, b_zero_point, a_multiplier, b_multiplier;
  float scale;
  int32_t output_zero_point;
};

// The whole-tensor conversions of one scale and zero point.
enum class Conversion {
  QuantizeF32,    // float32 -> uint8, rounding in the thread's mode
  QuantizeQ32,    // int32 -> uint8, the float requantisation
  DequantizeQ8,   // uint8 -> float32
  DequantizeQ32,  // uint8 -> int32, truncated and saturated
};
struct ConvertArgs {
  Conversion kind;
  const uint8_t* in;
  uint8_t* out;
  int32_t count;
  int32_t zero_point;
  float scale;
};

// The 32-bit image of a transposed convolution (bias included).
struct ConvTransposeArgs {
  const uint8_t* in;
  const uint8_t* w;
  const uint8_t* bias;
  uint8_t* out;  // int32 elements
  int32_t batch, input_height, input_width, input_channels, kernel_height, kernel_width;
  int32_t output_height, output_width, output_channels, stride_height, stride_width;
  int32_t row_origin, column_origin;
  int32_t input_zero_point, weights_zero_point;
};

// The byte of channel n for the 32-bit sum s (scalar; the definition).
uint8_t finishOne(const Finish& f, int32_t n, int32_t s);
// round(scaled) in the thread's mode, saturated to int32, plus the zero point
// without wrapping, clamped to a byte (the quantize kernels of float data).
uint8_t quantizeScaled(float scaled, int32_t zero_point);

void matmulReference(const MatmulArgs& args);
void depthwiseReference(const DepthwiseArgs& args);
void sumQ8Reference(const SumQ8Args& args);
void convertReference(const ConvertArgs& args);
void convTransposeReference(const ConvTransposeArgs& args);
// Adds the bias to every output element (the last step of the product).
void addBias(const ConvTransposeArgs& args);

// The vector paths; only called where the CPU has them (CpuFeatures.h).
namespace avx512 {
void matmul(const MatmulArgs& args);
}  // namespace avx512
namespace avx2 {
void matmul(const MatmulArgs& args);
void depthwise(const DepthwiseArgs& args);
void sumQ8(const SumQ8Args& args);
void convert(const ConvertArgs& args);
void convTranspose(const ConvTransposeArgs& args);
}  // namespace avx2
namespace neon {
void matmul(const MatmulArgs& args);
void depthwise(const DepthwiseArgs& args);
void sumQ8(const SumQ8Args& args);
void convert(const ConvertArgs& args);
void convTranspose(const ConvTransposeArgs& args);
}  // namespace neon
namespace neondot {
void matmul(const MatmulArgs& args);
}  // namespace neondot

// Whether the vector paths are to be used: the 8-bit choice of CpuFeatures.h
// is not the scalar references. The kernels with no path of the chosen
// instruction set take their AVX2 or NEON one.
bool haveVectorPath();

// Whether [a, a + a_bytes) and [b, b + b_bytes) share no byte.
bool disjoint(const void* a, int64_t a_bytes, const void* b, int64_t b_bytes);

// The fastest path that gives the reference result.
void matmul(const MatmulArgs& args);
void depthwise(const DepthwiseArgs& args);
void sumQ8(const SumQ8Args& args);
void convert(const ConvertArgs& args);
void convTranspose(const ConvTransposeArgs& args);

}  // namespace kalvex::quant
