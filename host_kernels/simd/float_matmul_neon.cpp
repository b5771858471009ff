// MATMULF32 with NEON: 4-lane vectors, 4x4 transposes to pack weights.

#include <arm_neon.h>

#include "host_kernels/float/FastPaths.h"
#include "host_kernels/float/MatMulTiles.h"
#include "host_kernels/float/Unaligned.h"

namespace kalvex::fast {
namespace {

struct Neon {
  static constexpr int kLanes = 4;
  static constexpr int kRegs = 32;
  static constexpr int kPack = 4;
  static constexpr int kPanel = 16;
  static constexpr int kDepth = 128;  // 32 KiB of packed weights
  using Reg = float32x4_t;
  static Reg load(const float* p) { return vld1q_f32(p); }
  static void store(float* p, Reg v) { vst1q_f32(p, v); }
  // The other lanes are zero and their memory is not touched.
  static Reg loadPart(const float* p, int n) {
    float t[4] = {};
    for (int i = 0; i < n && i < 4; ++i) t[i] = loadF(p + i);
    return vld1q_f32(t);
  }
  static void storePart(float* p, Reg v, int n) {
    float t[4];
    vst1q_f32(t, v);
    for (int i = 0; i < n && i < 4; ++i) storeF(p + i, t[i]);
  }
  static Reg bcast(const float* p) { return vdupq_n_f32(loadF(p)); }
  static Reg fma(Reg a, Reg b, Reg c) { return vfmaq_f32(c, a, b); }

  // dst[k * ldd + j] = src[j * lds + k] for j, k in [0, 4).
  static void pack(const float* src, int64_t lds, float* dst, int64_t ldd) {
    const float32x4x2_t t01 = vtrnq_f32(vld1q_f32(src), vld1q_f32(src + lds));
    const float32x4x2_t t23 = vtrnq_f32(vld1q_f32(src + 2 * lds), vld1q_f32(src + 3 * lds));
    vst1q_f32(dst, vcombine_f32(vget_low_f32(t01.val[0]), vget_low_f32(t23.val[0])));
    vst1q_f32(dst + ldd, vcombine_f32(vget_low_f32(t01.val[1]), vget_low_f32(t23.val[1])));
    vst1q_f32(dst + 2 * ldd, vcombine_f32(vget_high_f32(t01.val[0]), vget_high_f32(t23.val[0])));
    vst1q_f32(dst + 3 * ldd, vcombine_f32(vget_high_f32(t01.val[1]), vget_high_f32(t23.val[1])));
  }
};

}  // namespace

void matmulF32Neon(const float* a, const float* w, const float* bias, float* out, int32_t rows,
                   int32_t depth, int32_t columns) {
  tiles::matmul<Neon>(a, w, bias, out, rows, depth, columns);
}

}  // namespace kalvex::fast
