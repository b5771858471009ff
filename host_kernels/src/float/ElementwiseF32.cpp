// Float element-wise kernels: two-operand arithmetic, products with a scalar,
// activations, PRELU, batch norm and softmax. One IEEE operation per element
// (one fused multiply-add in BATCHNORMF32), in ascending element order.

#include <math.h>

#include <cmath>

#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/Unaligned.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace kalvex {

namespace {
// Both operands of an element are loaded before its result is stored, so the output may lie
// exactly on an input. With a partial overlap, later elements read results already written, and
// the ascending order decides what they see.
template <typename F>
inline void binary(const float* a, const float* b, float* out, int32_t count, F f) {
  for (int32_t i = 0; i < count; ++i) storeF(out + i, f(loadF(a + i), loadF(b + i)));
}
template <typename F>
inline void unary(const float* in, float* out, int32_t count, F f) {
  for (int32_t i = 0; i < count; ++i) storeF(out + i, f(loadF(in + i)));
}
}  // namespace

void ref::sumF32(const float* a, const float* b, float* out, int32_t count) {
  binary(a, b, out, count, [](float x, float y) { return x + y; });
}
void ref::multF32(const float* a, const float* b, float* out, int32_t count) {
  binary(a, b, out, count, [](float x, float y) { return x * y; });
}
void ref::divF32(const float* a, const float* b, float* out, int32_t count) {
  // Floating-point exceptions stay masked: a zero divisor gives infinity or NaN.
  binary(a, b, out, count, [](float x, float y) { return x / y; });
}
void ref::multKF32(const float* in, float* out, float factor, int32_t count) {
  unary(in, out, count, [factor](float x) { return x * factor; });
}
void ref::reluF32(const float* in, float* out, int32_t count) {
  // The comparison is false for NaN and for negative zero, so both pass through unchanged.
  unary(in, out, count, [](float x) { return x < 0.0f ? 0.0f : x; });
}
void ref::leakyReluF32(const float* in, float* out, int32_t count, float alpha) {
  // Only values below zero are scaled: with alpha 0.5, -4 becomes -2 while 4 stays 4. A NaN fails
  // the comparison and is returned as it is.
  unary(in, out, count, [alpha](float x) { return x < 0.0f ? x * alpha : x; });
}
void ref::reluClippedF32(const float* in, float* out, int32_t count, float lower, float upper) {
  // The lower bound is applied first and the upper bound last, so the upper one wins if the bounds
  // are crossed. With bounds 0 and 6, -1 gives 0 and 7 gives 6. A NaN fails both comparisons and
  // comes out as NaN.
  unary(in, out, count, [lower, upper](float x) {
    const float y = x < lower ? lower : x;
    return upper < y ? upper : y;
  });
}
void ref::sigmoidF32(const float* in, float* out, int32_t count) {
  unary(in, out, count, [](float x) {
    // Outside -6..6 the result is fixed at exactly 0 or 1, so the curve has a small step there: -6
    // itself still goes through the formula and gives about 0.0025, while anything below gives 0.
    // A NaN fails both tests and reaches the exponential.
    if (x < -6.0f) return 0.0f;
    if (x > 6.0f) return 1.0f;
    return 1.0f / (1.0f + ::expf(-x));
  });
}
// The whole sum is needed before the first division, hence two passes over the input. The second
// pass computes each exponential again from the input, so when the output partly overlaps the
// input it may work on values already replaced.
void ref::softmaxF32(const float* in, float* out, int32_t count) {
  // No maximum is subtracted: a large input makes the sum infinite.
  float sum = 0.0f;
  // The sum is built in ascending order in single precision; another order could round differently
  // and change every output.
  for (int32_t i = 0; i < count; ++i) sum = sum + ::expf(loadF(in + i));
  for (int32_t i = 0; i < count; ++i) storeF(out + i, ::expf(loadF(in + i)) / sum);
}
// Each group of channels elements uses the same alphas from the start. With 4 channels and a count
// of 6, elements 4 and 5 form the clipped group and use alphas 0 and 1.
void ref::preluF32(const float* in, const float* alphas, float* out, int32_t channels,
                   int32_t count) {
  // The test on channels is also needed for the loop to end, because a step of zero would never
  // advance g.
  if (count <= 0 || channels <= 0) return;
  // A count that is not a multiple of channels ends with a clipped group:
  // nothing at or past count is read or written.
  for (int64_t g = 0; g < count; g += channels)
    for (int64_t c = 0; c < channels && g + c < count; ++c) {
      const float x = loadF(in + g + c);
      storeF(out + g + c, x < 0.0f ? loadF(alphas + c) * x : x);
    }
}
// Scales and bias hold one value per channel and are used again for every row. The product and the
// sum are rounded once, together.
void ref::batchNormF32(const float* in, const float* scales, const float* bias, float* out,
                       int32_t rows, int32_t channels) {
  if (rows <= 0 || channels <= 0) return;
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < channels; ++c)
      storeF(out + r * channels + c,
             std::fma(loadF(in + r * channels + c), loadF(scales + c), loadF(bias + c)));
}

namespace {
// The offset counts bytes and is added before the cast. Nothing here rounds it to a float
// boundary, which is why elements are read and written through loadF and storeF.
inline const float* arenaF(uint8_t* arena, int32_t offset) {
  return reinterpret_cast<const float*>(arena + offset);
}
inline float* arenaOut(uint8_t* arena, int32_t offset) {
  return reinterpret_cast<float*>(arena + offset);
}
inline const float* constF(const uint8_t* constants, int32_t offset) {
  return reinterpret_cast<const float*>(constants + offset);
}

// Vectors give the scalar result when the output is exactly the input or
// apart from it; a partial overlap needs the element-by-element order.
inline bool inPlaceOrApart(const float* out, const float* in, int64_t n) {
  // Needs a count that is not negative, as it is cast to size_t; the callers test that first. If
  // the output starts one float after the input, each scalar step reads the result of the step
  // before, which a vector load of several elements would miss.
  return out == in || !fast::overlaps(out, size_t(n) * 4, in, size_t(n) * 4);
}

// Runs a one-input operation on the vector path or through refCall. The reference functions take
// different arguments, so the caller wraps its own in a lambda, while the vector path gets the
// scalars as p0 and p1. Both must describe the same operation with the same values.
template <class RefCall>
void unaryF32(fast::Elementwise op, const float* in, float* out, int32_t n, float p0, float p1,
              RefCall refCall) {
  if (n > 0 && fast::available() && inPlaceOrApart(out, in, n))
    return fast::elementwiseF32(op, in, nullptr, out, n, p0, p1);
  // Also reached for an empty or negative count, where the reference loops do nothing.
  refCall();
}

// With the output exactly on the input or apart from it, each exponential is
// computed once and kept in the output: the second pass of the definition
// would compute the same value again.
void softmaxF32(const float* in, float* out, int32_t n) {
  // A partial overlap must use the two-pass reference: storing exponentials during the first pass
  // would overwrite inputs that have not been summed yet.
  if (n <= 0 || !inPlaceOrApart(out, in, n)) return ref::softmaxF32(in, out, n);
  float sum = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    const float e = ::expf(loadF(in + i));
    // The input element has been read by now, so writing is harmless even when out equals in.
    storeF(out + i, e);
    sum = sum + e;
  }
  // The division has to wait for the complete sum. The output holds the exponentials here, and the
  // input may no longer exist if both share memory.
  for (int32_t i = 0; i < n; ++i) storeF(out + i, loadF(out + i) / sum);
}

// The output is compared with each input separately. The inputs may overlap each other freely
// because they are only read, so out equal to a with b elsewhere still takes the vector path.
void binaryF32(fast::Elementwise op, const float* a, const float* b, float* out, int32_t n,
               void (*refFn)(const float*, const float*, float*, int32_t)) {
  if (n > 0 && fast::available() && inPlaceOrApart(out, a, n) && inPlaceOrApart(out, b, n))
    return fast::elementwiseF32(op, a, b, out, n);
  refFn(a, b, out, n);
}
}  // namespace

// Defines a kernel and its footprint together, so that both read the same parameter type. NAME
// must be a ZQM4R type with a count, two input offsets and an output offset. For a count of 10 the
// footprint reports 40 bytes for each input and 40 for the output.
#define ZQ_BINARY_KERNEL(NAME, OP, FN)                                                  \
  void ops::NAME(uint8_t* arena, const uint8_t*, const void* params) {                  \
    ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::" #NAME);                                 \
    const auto& p = *static_cast<const ZQM4R::NAME*>(params);                            \
    binaryF32(fast::Elementwise::OP, arenaF(arena, p.input_a_offset()),                  \
              arenaF(arena, p.input_b_offset()), arenaOut(arena, p.output_offset()),     \
              p.count(), ref::FN);                                                       \
  }                                                                                      \
  void footprint::NAME(const void* params, Footprint& fp) {                              \
    const auto& p = *static_cast<const ZQM4R::NAME*>(params);                            \
    if (p.count() <= 0) return;                                                          \
    const int64_t bytes = fp.mul(p.count(), 4);                                          \
    fp.readsArena(p.input_a_offset(), bytes);                                            \
    fp.readsArena(p.input_b_offset(), bytes);                                            \
    fp.writesArena(p.output_offset(), bytes);                                            \
  }
// OP and FN must name the same arithmetic, since the state of the CPU and the overlap of the
// buffers decide which of them runs.
ZQ_BINARY_KERNEL(SUMF32, Sum, sumF32)
ZQ_BINARY_KERNEL(MULTF32, Mult, multF32)
ZQ_BINARY_KERNEL(DIVF32, Div, divF32)
#undef ZQ_BINARY_KERNEL

// Kernels over one input and one output of count elements.
#define ZQ_UNARY_KERNEL(NAME, CALL)                                                     \
  void ops::NAME(uint8_t* arena, const uint8_t*, const void* params) {                  \
    ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::" #NAME);                                 \
    const auto& p = *static_cast<const ZQM4R::NAME*>(params);                            \
    const float* in = arenaF(arena, p.input_offset());                                   \
    float* out = arenaOut(arena, p.output_offset());                                     \
    CALL;                                                                                \
  }                                                                                      \
  void footprint::NAME(const void* params, Footprint& fp) {                              \
    const auto& p = *static_cast<const ZQM4R::NAME*>(params);                            \
    if (p.count() <= 0) return;                                                          \
    const int64_t bytes = fp.mul(p.count(), 4);                                          \
    fp.readsArena(p.input_offset(), bytes);                                              \
    fp.writesArena(p.output_offset(), bytes);                                            \
  }
ZQ_UNARY_KERNEL(MULTKF32, unaryF32(fast::Elementwise::MultK, in, out, p.count(), p.factor(), 0,
                                   [&] { ref::multKF32(in, out, p.factor(), p.count()); }))
ZQ_UNARY_KERNEL(RELUF32, unaryF32(fast::Elementwise::Relu, in, out, p.count(), 0, 0,
                                  [&] { ref::reluF32(in, out, p.count()); }))
ZQ_UNARY_KERNEL(LEAKYRELUF32,
                unaryF32(fast::Elementwise::LeakyRelu, in, out, p.count(), p.alpha(), 0,
                         [&] { ref::leakyReluF32(in, out, p.count(), p.alpha()); }))
ZQ_UNARY_KERNEL(RELUCLIPPEDF32,
                unaryF32(fast::Elementwise::ReluClipped, in, out, p.count(), p.lower_bound(),
                         p.upper_bound(), [&] {
                           // The bounds go in as lower then upper, the same order as the two
                           // scalars given to the vector path.
                           ref::reluClippedF32(in, out, p.count(), p.lower_bound(),
                                               p.upper_bound());
                         }))
ZQ_UNARY_KERNEL(SIGMOIDF32, ref::sigmoidF32(in, out, p.count()))
ZQ_UNARY_KERNEL(SOFTMAXF32, softmaxF32(in, out, p.count()))
#undef ZQ_UNARY_KERNEL

void ops::PRELUF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::PRELUF32");
  const auto& p = *static_cast<const ZQM4R::PRELUF32*>(params);
  // There is no vector path here; the scalar loop handles every overlap in element order.
  ref::preluF32(arenaF(arena, p.input_offset()), constF(constants, p.alphas_offset()),
                arenaOut(arena, p.output_offset()), p.channels(), p.count());
}
void footprint::PRELUF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::PRELUF32*>(params);
  // Mirrors the early return of the reference, which touches no memory in these cases.
  if (p.count() <= 0 || p.channels() <= 0) return;
  const int64_t bytes = fp.mul(p.count(), 4);
  fp.readsArena(p.input_offset(), bytes);
  fp.writesArena(p.output_offset(), bytes);
  // If count is smaller than channels only the first count alphas are used: 8 channels and a count
  // of 3 read 3 alphas, or 12 bytes.
  fp.readsConstants(p.alphas_offset(), fp.mul(std::min(p.channels(), p.count()), 4));
}

void ops::BATCHNORMF32(uint8_t* arena, const uint8_t* constants, const void* params) {
  ZQ_TRACE_SCOPE(M4R_SW_OPS, 2, "M4R_SW_OPS::BATCHNORMF32");
  const auto& p = *static_cast<const ZQM4R::BATCHNORMF32*>(params);
  const float* in = arenaF(arena, p.input_offset());
  const float* scales = constF(constants, p.scales_offset());
  const float* bias = constF(constants, p.bias_offset());
  float* out = arenaOut(arena, p.output_offset());
  if (p.rows() > 0 && p.channels() > 0 && fast::available()) {
    // One factor is widened first, so the product is formed in 64 bits.
    const int64_t n = int64_t{p.rows()} * p.channels();
    const size_t cBytes = size_t(p.channels()) * 4;
    // The output may lie exactly on the input, but not on the scales or bias: those are read again
    // for every row, so writing over them would change the rows that follow. Such layouts are left
    // to the reference and its fixed order.
    if (inPlaceOrApart(out, in, n) && !fast::overlaps(out, size_t(n) * 4, scales, cBytes) &&
        !fast::overlaps(out, size_t(n) * 4, bias, cBytes))
      return fast::batchNormF32(in, scales, bias, out, p.rows(), p.channels());
  }
  ref::batchNormF32(in, scales, bias, out, p.rows(), p.channels());
}
void footprint::BATCHNORMF32(const void* params, Footprint& fp) {
  const auto& p = *static_cast<const ZQM4R::BATCHNORMF32*>(params);
  if (p.rows() <= 0 || p.channels() <= 0) return;
  // With 3 rows and 5 channels, input and output take 60 bytes each, while scales and bias take 20
  // bytes each whatever the number of rows.
  const int64_t bytes = fp.mul(fp.mul(p.rows(), p.channels()), 4);
  fp.readsArena(p.input_offset(), bytes);
  fp.writesArena(p.output_offset(), bytes);
  fp.readsConstants(p.scales_offset(), fp.mul(p.channels(), 4));
  fp.readsConstants(p.bias_offset(), fp.mul(p.channels(), 4));
}

}  // namespace kalvex
