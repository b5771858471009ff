// NEON paths of the 8-bit matrix and depthwise products (see the AVX2 unit for
// the regrouping of the zero-point terms). Byte products are exact in 16 bits
// (umull) and are summed pairwise into 32-bit lanes (uadalp), wrapping like the
// scalar sums; sqrdmulh is exactly the doubling high multiply of requantize.h.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/quant/SimdLocal.h"

namespace kalvex::quant::neon {
namespace {

constexpr int kRowTile = 4;
constexpr int kColTile = 3;
constexpr int kColBlock = 96;

int32_t byteSum(const uint8_t* p, ptrdiff_t K) {
  uint32x4_t acc = vdupq_n_u32(0);
  ptrdiff_t k = 0;
  for (; k + 16 <= K; k += 16) acc = vpadalq_u16(acc, vpaddlq_u8(vld1q_u8(p + k)));
  uint32_t s = vaddvq_u32(acc);
  for (; k < K; ++k) s += p[k];
  return static_cast<int32_t>(s);
}

template <int R, int C>
void dotTile(const uint8_t* a, const uint8_t* w, ptrdiff_t K, int32_t* dots, ptrdiff_t ldo) {
  uint32x4_t acc[R][C];
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) acc[i][j] = vdupq_n_u32(0);

  auto step = [&](const uint8_t* ap, ptrdiff_t astride, const uint8_t* wp, ptrdiff_t wstride) {
    uint8x16_t wv[C];
    for (int j = 0; j < C; ++j) wv[j] = vld1q_u8(wp + j * wstride);
    for (int i = 0; i < R; ++i) {
      const uint8x16_t av = vld1q_u8(ap + i * astride);
      for (int j = 0; j < C; ++j) {
        acc[i][j] = vpadalq_u16(acc[i][j], vmull_u8(vget_low_u8(av), vget_low_u8(wv[j])));
        acc[i][j] = vpadalq_u16(acc[i][j], vmull_high_u8(av, wv[j]));
      }
    }
  };

  ptrdiff_t k = 0;
  for (; k + 16 <= K; k += 16) step(a + k, K, w + k, K);
  if (k < K) {
    uint8_t ta[R][16] = {};
    uint8_t tw[C][16] = {};
    for (int i = 0; i < R; ++i) std::memcpy(ta[i], a + i * K + k, K - k);
    for (int j = 0; j < C; ++j) std::memcpy(tw[j], w + j * K + k, K - k);
    step(&ta[0][0], 16, &tw[0][0], 16);
  }
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) dots[i * ldo + j] = static_cast<int32_t>(vaddvq_u32(acc[i][j]));
}

using TileFn = void (*)(const uint8_t*, const uint8_t*, ptrdiff_t, int32_t*, ptrdiff_t);
template <int R>
constexpr TileFn tileRow[kColTile] = {dotTile<R, 1>, dotTile<R, 2>, dotTile<R, 3>};
constexpr const TileFn* tiles[kRowTile] = {tileRow<1>, tileRow<2>, tileRow<3>, tileRow<4>};

inline int32x4_t loadI32(const uint8_t* p) { return vreinterpretq_s32_u8(vld1q_u8(p)); }

inline int32x4_t roundingDivide(int32x4_t h, int32x4_t r) {
  const int32x4_t one = vdupq_n_s32(1);
  const int32x4_t mask = vsubq_s32(vshlq_s32(one, r), one);
  const int32x4_t rem = vandq_s32(h, mask);
  const int32x4_t thr =
      vsubq_s32(vshrq_n_s32(mask, 1), vreinterpretq_s32_u32(vcltq_s32(h, vdupq_n_s32(0))));
  return vsubq_s32(vshlq_s32(h, vnegq_s32(r)), vreinterpretq_s32_u32(vcgtq_s32(rem, thr)));
}

// Four channels n .. n+3 of sums s to byte values (in int32 lanes).
inline int32x4_t finish4(const Finish& f, ptrdiff_t n, int32x4_t s) {
  const int32x4_t bias = loadI32(f.bias + 4 * n);
  if (f.mode == Requant::Int) {
    const int32x4_t s31 = vdupq_n_s32(31);
    const int32x4_t y = vshlq_s32(vaddq_s32(s, bias), vandq_s32(loadI32(f.left_shifts + 4 * n), s31));
    const int32x4_t h = vqrdmulhq_s32(y, loadI32(f.multipliers + 4 * n));
    int32x4_t w = roundingDivide(h, vandq_s32(loadI32(f.right_shifts + 4 * n), s31));
    w = vminq_s32(vmaxq_s32(w, vdupq_n_s32(-65536)), vdupq_n_s32(65536));
    return vaddq_s32(w, vdupq_n_s32(f.output_zero_point));
  }
  const int32x4_t v = vmaxq_s32(vqaddq_s32(s, bias), vdupq_n_s32(-kInt32Max));
  float32x4_t a = vmulq_f32(vcvtq_f32_s32(v), vdupq_n_f32(f.scale));
  if (f.mode == Requant::FloatPerAxis)
    a = vmulq_f32(a, vreinterpretq_f32_u8(vld1q_u8(f.scales + 4 * n)));
  a = vrndnq_f32(a);
  a = vaddq_f32(a, vdupq_n_f32(static_cast<float>(f.output_zero_point)));
  // maxnm takes the number when the other operand is NaN: NaN becomes 0.
  a = vminq_f32(vmaxnmq_f32(a, vdupq_n_f32(0.0f)), vdupq_n_f32(255.0f));
  return vcvtq_s32_f32(a);
}

inline void storeBytes(uint8_t* out, int32x4_t q) {
  const int16x4_t h = vqmovn_s32(q);
  const uint8x8_t b = vqmovun_s16(vcombine_s16(h, h));
  vst1_lane_u32(reinterpret_cast<uint32_t*>(out), vreinterpret_u32_u8(b), 0);
}

}  // namespace

void matmul(const MatmulArgs& m) {
  if (m.rows <= 0 || m.columns <= 0) return;
  const ptrdiff_t M = m.rows, N = m.columns, K = m.depth > 0 ? m.depth : 0;
  const int32_t iz = m.input_zero_point;
  int32_t wz[kColBlock];
  int32_t corr[kColBlock];
  int32_t dots[kRowTile][kColBlock];
  int32_t rowsum[kRowTile];

  for (ptrdiff_t n0 = 0; n0 < N; n0 += kColBlock) {
    const ptrdiff_t nc = lesser(kColBlock, N - n0);
    for (ptrdiff_t j = 0; j < nc; ++j) {
      const ptrdiff_t n = n0 + j;
      wz[j] = m.weights_zero_points ? load<int16_t>(m.weights_zero_points + 2 * n)
                                    : m.weights_zero_point;
      const int32_t colsum = byteSum(m.w + n * K, K);
      corr[j] = wrapSub(wrapMul(wrapMul(static_cast<int32_t>(K), iz), wz[j]), wrapMul(iz, colsum));
    }
    for (ptrdiff_t r0 = 0; r0 < M; r0 += kRowTile) {
      const ptrdiff_t mr = lesser(kRowTile, M - r0);
      const uint8_t* a = m.a + r0 * K;
      for (ptrdiff_t i = 0; i < mr; ++i) rowsum[i] = byteSum(a + i * K, K);
      for (ptrdiff_t j0 = 0; j0 < nc; j0 += kColTile) {
        const ptrdiff_t nr = lesser(kColTile, nc - j0);
        tiles[mr - 1][nr - 1](a, m.w + (n0 + j0) * K, K, &dots[0][j0], kColBlock);
      }
      for (ptrdiff_t i = 0; i < mr; ++i) {
        uint8_t* out = m.out + (r0 + i) * N + n0;
        const int32x4_t rs = vdupq_n_s32(rowsum[i]);
        ptrdiff_t j = 0;
        for (; j + 4 <= nc; j += 4) {
          const int32x4_t s = vaddq_s32(
              vsubq_s32(vld1q_s32(&dots[i][j]), vmulq_s32(vld1q_s32(&wz[j]), rs)), vld1q_s32(&corr[j]));
          storeBytes(out + j, finish4(m.finish, n0 + j, s));
        }
        for (; j < nc; ++j) {
          const int32_t s = wrapAdd(wrapSub(dots[i][j], wrapMul(wz[j], rowsum[i])), corr[j]);
          out[j] = finishOne(m.finish, static_cast<int32_t>(n0 + j), s);
        }
      }
    }
  }
}

void depthwise(const DepthwiseArgs& d) {
  constexpr ptrdiff_t kMaxTaps = 256;
  if (d.depth_multiplier != 1 || d.taps > kMaxTaps) return depthwiseReference(d);
  const ptrdiff_t P = d.positions, C = d.channels, T = d.taps > 0 ? d.taps : 0;
  const ptrdiff_t S = d.position_stride;
  int32_t wt[kMaxTaps][4];

  ptrdiff_t n0 = 0;
  for (; n0 + 4 <= C; n0 += 4) {
    for (ptrdiff_t j = 0; j < 4; ++j) {
      const ptrdiff_t n = n0 + j;
      const int32_t wz = d.weights_zero_points ? load<int16_t>(d.weights_zero_points + 2 * n)
                                               : d.weights_zero_point;
      for (ptrdiff_t t = 0; t < T; ++t) wt[t][j] = d.w[n * T + t] - wz;
    }
    const int32x4_t izv = vdupq_n_s32(d.input_zero_point);
    for (ptrdiff_t p = 0; p < P; ++p) {
      const uint8_t* row = d.in + p * S + n0;
      int32x4_t acc = vdupq_n_s32(0);
      for (ptrdiff_t t = 0; t < T; ++t) {
        uint32_t bytes;
        std::memcpy(&bytes, row + t * C, 4);
        const uint16x8_t x16 = vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(bytes)));
        const int32x4_t x = vsubq_s32(vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(x16))), izv);
        acc = vmlaq_s32(acc, x, vld1q_s32(wt[t]));
      }
      storeBytes(d.out + p * C + n0, finish4(d.finish, n0, acc));
    }
  }
  for (ptrdiff_t n = n0; n < C; ++n) {
    const int32_t wz = d.weights_zero_points ? load<int16_t>(d.weights_zero_points + 2 * n)
                                             : d.weights_zero_point;
    for (ptrdiff_t p = 0; p < P; ++p) {
      const uint8_t* row = d.in + p * S + n;
      int32_t s = 0;
      for (ptrdiff_t t = 0; t < T; ++t)
        s = wrapAdd(s, wrapMul(row[t * C] - d.input_zero_point, d.w[n * T + t] - wz));
      d.out[p * C + n] = finishOne(d.finish, static_cast<int32_t>(n), s);
    }
  }
}

}  // namespace kalvex::quant::neon
