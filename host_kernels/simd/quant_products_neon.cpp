// NEON paths of the 8-bit matrix and depthwise products (see the AVX2 unit for
// the regrouping of the zero-point terms). Byte products are exact in 16 bits
// (umull) and are summed pairwise into 32-bit lanes (uadalp), wrapping like the
// scalar sums.
#include "quant_matmul_neon.inc"

namespace kalvex::quant::neon {
namespace {

using namespace neonmm;

struct Umull {
  static constexpr int kColTile = 3;
  static uint32x4_t add(uint32x4_t acc, uint8x16_t a, uint8x16_t w) {
    acc = vpadalq_u16(acc, vmull_u8(vget_low_u8(a), vget_low_u8(w)));
    return vpadalq_u16(acc, vmull_high_u8(a, w));
  }
};

}  // namespace

void matmul(const MatmulArgs& m) { neonmm::matmul<Umull>(m); }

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
      const int32_t wz = weightZero(d, n);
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
    const int32_t wz = weightZero(d, n);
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
