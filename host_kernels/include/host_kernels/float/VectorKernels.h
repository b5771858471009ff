#pragma once
// Vector forms of the depthwise and transposed convolutions, pooling and
// bilinear resize, shared by the AVX2 and the NEON units (internal linkage).
// Vectors run across channels; every output element receives exactly the
// operations of the scalar reference, in the same order. Callers guarantee
// that the output overlaps no input.

#include <algorithm>
#include <cmath>
#include <cstring>

#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/Reference.h"
#include "host_kernels/float/TargetArithmetic.h"
#include "host_kernels/float/Unaligned.h"
#include "host_kernels/float/VecTraits.h"

namespace kalvex::fast {
namespace {
namespace vk {

constexpr int L = Vec::kLanes;
using R = Vec::Reg;

// Depthwise weights staged tap-major for a block of channels.
constexpr int64_t kDepthwiseStage = 4096;  // floats, 16 KiB

bool depthwise(const float* in, const float* w, const float* bias, float* out, int32_t P,
               int32_t S, int32_t T, int32_t C) {
  if (T < 1 || T > kDepthwiseStage / L) return false;
  const int64_t perBlock = std::min<int64_t>(kDepthwiseStage / T / L * L, (C + L - 1) / L * L);
  alignas(32) float staged[kDepthwiseStage];
  for (int64_t c0 = 0; c0 < C; c0 += perBlock) {
    const int64_t cb = std::min<int64_t>(perBlock, C - c0);
    const int64_t cv = cb / L * L;  // vector part; the rest goes scalar
    for (int64_t t = 0; t < T; ++t)
      for (int64_t c = 0; c < cb; ++c) staged[t * perBlock + c] = loadF(w + (c0 + c) * T + t);
    for (int64_t p = 0; p < P; ++p) {
      const float* ip = in + p * S + c0;
      float* op = out + p * C + c0;
      for (int64_t c = 0; c < cv; c += L) {
        R acc = Vec::load(bias + c0 + c);
        for (int64_t t = 0; t < T; ++t)
          acc = Vec::fma(Vec::load(ip + t * C + c), Vec::load(staged + t * perBlock + c), acc);
        Vec::store(op + c, acc);
      }
      for (int64_t c = cv; c < cb; ++c) {
        float acc = loadF(bias + c0 + c);
        for (int64_t t = 0; t < T; ++t) acc = Vec::fma1(loadF(ip + t * C + c), staged[t * perBlock + c], acc);
        storeF(op + c, acc);
      }
    }
  }
  return true;
}

template <bool kMax>
void pool(const float* in, float* out, int32_t P, int32_t S, int32_t K, int32_t C) {
  const float start = kMax ? -1000.0f : 0.0f;
  const int64_t cv = int64_t{C} / L * L;
  for (int64_t p = 0; p < P; ++p) {
    const float* ip = in + p * S;
    float* op = out + p * C;
    for (int64_t c = 0; c < cv; c += L) {
      R r = Vec::set1(start);
      for (int64_t k = 0; k < K; ++k) {
        const R x = Vec::load(ip + k * C + c);
        r = kMax ? Vec::raise(r, x) : Vec::add(r, x);
      }
      Vec::store(op + c, r);
    }
    for (int64_t c = cv; c < C; ++c) {
      float r = start;
      for (int64_t k = 0; k < K; ++k) {
        const float x = loadF(ip + k * C + c);
        if (kMax) {
          if (r < x) r = x;
        } else {
          r = r + x;
        }
      }
      storeF(op + c, r);
    }
  }
}

void resize(const float* in, float* out, const ref::ResizeDims& d) {
  const int64_t Hi = d.input_height, Wi = d.input_width, Ci = d.input_channels;
  const int64_t Co = d.output_channels, cv = Co / L * L;
  for (int64_t b = 0; b < d.batch; ++b)
    for (int32_t oy = 0; oy < d.output_height; ++oy) {
      const ref::ResizeTap ty = ref::resizeTap(d.scale_height, oy, d.plain_mapping, d.input_height);
      const float fy = ty.frac, gy = 1.0f - fy;
      const float* row0 = in + (b * Hi + ty.lo) * Wi * Ci;
      const float* row1 = in + (b * Hi + ty.hi) * Wi * Ci;
      for (int32_t ox = 0; ox < d.output_width; ++ox) {
        const ref::ResizeTap tx = ref::resizeTap(d.scale_width, ox, d.plain_mapping, d.input_width);
        const float fx = tx.frac, gx = 1.0f - fx;
        const float w00 = gx * gy, w01 = fx * gy, w10 = gx * fy, w11 = fx * fy;
        const float* i00 = row0 + tx.lo * Ci;
        const float* i01 = row0 + tx.hi * Ci;
        const float* i10 = row1 + tx.lo * Ci;
        const float* i11 = row1 + tx.hi * Ci;
        float* o = out + ((b * d.output_height + oy) * d.output_width + ox) * Co;
        // Without overlap the four passes fold into one: each element still
        // gets the product, then the three fused steps, in order.
        const R v00 = Vec::set1(w00), v01 = Vec::set1(w01), v10 = Vec::set1(w10), v11 = Vec::set1(w11);
        for (int64_t c = 0; c < cv; c += L) {
          R r = Vec::mul(Vec::load(i00 + c), v00);
          r = Vec::fma(Vec::load(i01 + c), v01, r);
          r = Vec::fma(Vec::load(i10 + c), v10, r);
          r = Vec::fma(Vec::load(i11 + c), v11, r);
          Vec::store(o + c, r);
        }
        for (int64_t c = cv; c < Co; ++c) {
          float r = loadF(i00 + c) * w00;
          r = Vec::fma1(loadF(i01 + c), w01, r);
          r = Vec::fma1(loadF(i10 + c), w10, r);
          storeF(o + c, Vec::fma1(loadF(i11 + c), w11, r));
        }
      }
    }
}

// Transposed-convolution weights of L output channels, staged [tap][i][lane].
constexpr int64_t kTransposeStage = 8192;  // floats, 32 KiB

bool convTranspose(const float* in, const float* w, const float* bias, float* out,
                   const ref::ConvTransposeDims& d) {
  const int64_t N = d.batch, Hi = d.input_height, Wi = d.input_width, Ci = d.input_channels;
  const int64_t KH = d.kernel_height, KW = d.kernel_width;
  const int64_t Ho = d.output_height, Wo = d.output_width, Co = d.output_channels;
  if (N < 1 || Hi < 1 || Wi < 1 || Ci < 1 || KH < 1 || KW < 1 || Ho < 1 || Wo < 1 || Co < 1)
    return false;
  if (KH * KW * Ci * L > kTransposeStage) return false;
  const int64_t zeroed = arith::mulWrap(arith::mulWrap(arith::mulWrap(d.batch, d.output_height),
                                                       d.output_width), d.output_channels);
  if (zeroed != N * Ho * Wo * Co) return false;  // wrapped: the reference's business
  std::memset(out, 0, size_t(zeroed) * sizeof(float));
  const int64_t oStride = KH * KW * Ci;
  alignas(32) float staged[kTransposeStage];
  // For one input pixel each kernel tap reaches a different output, so the
  // input channels can run innermost: every output still receives its
  // products in the order (input row, column, channel, kernel row, column).
  auto scatter = [&](int64_t o0, auto lane) {
    for (int64_t b = 0; b < N; ++b)
      for (int64_t y = 0; y < Hi; ++y)
        for (int64_t x = 0; x < Wi; ++x) {
          const float* v = in + ((b * Hi + y) * Wi + x) * Ci;
          for (int64_t ky = 0; ky < KH; ++ky) {
            const int64_t oy = d.row_origin + y * d.stride_height - ky;
            if (oy < 0 || oy >= Ho) continue;
            for (int64_t kx = 0; kx < KW; ++kx) {
              const int64_t ox = d.column_origin + x * d.stride_width - kx;
              if (ox < 0 || ox >= Wo) continue;
              lane(out + ((b * Ho + oy) * Wo + ox) * Co + o0, v, (ky * KW + kx) * Ci);
            }
          }
        }
  };
  const int64_t ov = Co / L * L;
  for (int64_t o0 = 0; o0 < ov; o0 += L) {
    for (int64_t tap = 0; tap < oStride; ++tap)
      for (int l = 0; l < L; ++l) staged[tap * L + l] = loadF(w + (o0 + l) * oStride + tap);
    scatter(o0, [&](float* o, const float* v, int64_t tap) {
      R acc = Vec::load(o);
      for (int64_t i = 0; i < Ci; ++i)
        acc = Vec::fma(Vec::bcast(v + i), Vec::load(staged + (tap + i) * L), acc);
      Vec::store(o, acc);
    });
  }
  for (int64_t o0 = ov; o0 < Co; ++o0)
    scatter(o0, [&](float* o, const float* v, int64_t tap) {
      float acc = loadF(o);
      for (int64_t i = 0; i < Ci; ++i) acc = Vec::fma1(loadF(v + i), loadF(w + o0 * oStride + tap + i), acc);
      storeF(o, acc);
    });
  const int64_t pixels = N * Ho * Wo;
  for (int64_t px = 0; px < pixels; ++px) {
    float* o = out + px * Co;
    for (int64_t c = 0; c < ov; c += L) Vec::store(o + c, Vec::add(Vec::load(o + c), Vec::load(bias + c)));
    for (int64_t c = ov; c < Co; ++c) storeF(o + c, loadF(o + c) + loadF(bias + c));
  }
  return true;
}

// Element-wise maps: f on vectors and g on the scalar tail compute the same
// single IEEE operation per element.
template <class F, class G>
void map1(const float* in, float* out, int64_t n, F f, G g) {
  int64_t i = 0;
  for (; i + L <= n; i += L) Vec::store(out + i, f(Vec::load(in + i)));
  for (; i < n; ++i) storeF(out + i, g(loadF(in + i)));
}

template <class F, class G>
void map2(const float* a, const float* b, float* out, int64_t n, F f, G g) {
  int64_t i = 0;
  for (; i + L <= n; i += L) Vec::store(out + i, f(Vec::load(a + i), Vec::load(b + i)));
  for (; i < n; ++i) storeF(out + i, g(loadF(a + i), loadF(b + i)));
}

}  // namespace vk
}  // namespace
}  // namespace kalvex::fast
