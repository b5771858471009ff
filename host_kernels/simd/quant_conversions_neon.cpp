// NEON paths of SUMQ8, the whole-tensor conversions and the transposed
// convolution; each element gets exactly its scalar result.
#include <arm_neon.h>

#include <cstddef>
#include <cstring>

#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/quant/SimdLocal.h"

namespace kalvex::quant::neon {
namespace {

// Copies exactly four bytes, so the last group of a buffer is not read past its end and p needs no
// alignment; the widening is unsigned, giving lanes of 0 .. 255.
inline int32x4_t bytes4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  const uint16x8_t w = vmovl_u8(vreinterpret_u8_u32(vdup_n_u32(v)));
  return vreinterpretq_s32_u32(vmovl_u16(vget_low_u16(w)));
}

// The two saturating narrowings do the clamping: 300 passes the first and becomes 255 in the
// second, -5 becomes 0. Four bytes are written; the second copy of h only fills the vector.
inline void storeBytes(uint8_t* out, int32x4_t q) {
  const int16x4_t h = vqmovn_s32(q);
  const uint8x8_t b = vqmovun_s16(vcombine_s16(h, h));
  vst1_lane_u32(reinterpret_cast<uint32_t*>(out), vreinterpret_u32_u8(b), 0);
}

// Rounding, ties to even, comes before the zero point is added. The order matters: 2.5 with zero
// point 3 gives 2 + 3 = 5, while rounding 5.5 would give 6.
inline int32x4_t requantizeFloat4(int32x4_t v, float32x4_t scale, float32x4_t zero_point) {
  float32x4_t a = vrndnq_f32(vmulq_f32(vcvtq_f32_s32(v), scale));
  a = vaddq_f32(a, zero_point);
  // maxnm takes the number when the other operand is NaN: NaN becomes 0.
  a = vminq_f32(vmaxnmq_f32(a, vdupq_n_f32(0.0f)), vdupq_n_f32(255.0f));
  return vcvtq_s32_f32(a);
}

}  // namespace

void sumQ8(const SumQ8Args& s) {
  const int32x4_t za = vdupq_n_s32(s.a_zero_point), zb = vdupq_n_s32(s.b_zero_point);
  const int32x4_t ma = vdupq_n_s32(s.a_multiplier), mb = vdupq_n_s32(s.b_multiplier);
  const float32x4_t scale = vdupq_n_f32(s.scale);
  const float32x4_t zo = vdupq_n_f32(static_cast<float>(s.output_zero_point));
  ptrdiff_t i = 0;
  for (; i + 4 <= s.count; i += 4) {
    const int32x4_t v = vaddq_s32(vmulq_s32(vsubq_s32(bytes4(s.a + i), za), ma),
                                  vmulq_s32(vsubq_s32(bytes4(s.b + i), zb), mb));
    storeBytes(s.out + i, requantizeFloat4(v, scale, zo));
  }
  // The 0 to 3 elements left over go to the scalar routine with the same parameters: a count of 10
  // leaves i at 8 and a tail of 2.
  SumQ8Args tail = s;
  tail.a += i;
  tail.b += i;
  tail.out += i;
  tail.count = static_cast<int32_t>(s.count - i);
  sumQ8Reference(tail);
}

void convert(const ConvertArgs& c) {
  const float32x4_t s = vdupq_n_f32(c.scale);
  const int32x4_t zi = vdupq_n_s32(c.zero_point);
  ptrdiff_t i = 0;
  switch (c.kind) {
    case Conversion::QuantizeF32:
      for (; i + 4 <= c.count; i += 4) {
        const float32x4_t x = vreinterpretq_f32_u8(vld1q_u8(c.in + 4 * i));
        float32x4_t t = vrndiq_f32(vmulq_f32(x, s));  // the thread's rounding mode
        // Only a NaN differs from itself, so NaN lanes become 0 here and end up as the zero point.
        t = vbslq_f32(vceqq_f32(t, t), t, vdupq_n_f32(0.0f));
        // Bounding before the integer add keeps it from wrapping: infinity with zero point 128
        // gives 65664, stored as 255, whereas a saturated 2147483647 + 128 would turn negative and
        // store 0.
        t = vminq_f32(vmaxq_f32(t, vdupq_n_f32(-65536.0f)), vdupq_n_f32(65536.0f));
        storeBytes(c.out + i, vaddq_s32(vcvtq_s32_f32(t), zi));
      }
      break;
    case Conversion::QuantizeQ32: {
      const float32x4_t zf = vdupq_n_f32(static_cast<float>(c.zero_point));
      for (; i + 4 <= c.count; i += 4)
        storeBytes(c.out + i, requantizeFloat4(vreinterpretq_s32_u8(vld1q_u8(c.in + 4 * i)), s, zf));
      break;
    }
    case Conversion::DequantizeQ8:
      for (; i + 4 <= c.count; i += 4)
        vst1q_u8(c.out + 4 * i, vreinterpretq_u8_f32(
                                    vmulq_f32(vcvtq_f32_s32(vsubq_s32(bytes4(c.in + i), zi)), s)));
      break;
    case Conversion::DequantizeQ32:
      for (; i + 4 <= c.count; i += 4) {
        const float32x4_t a = vmulq_f32(vcvtq_f32_s32(vsubq_s32(bytes4(c.in + i), zi)), s);
        // FCVTZS saturates and turns NaN into 0, as truncToInt32Sat does.
        vst1q_u8(c.out + 4 * i, vreinterpretq_u8_s32(vcvtq_s32_f32(a)));
      }
      break;
  }
  // Quantizing reads four bytes and writes one per element, dequantizing the reverse. After i = 4
  // elements of QuantizeF32, in moves 16 bytes and out 4.
  const bool narrowing = c.kind == Conversion::QuantizeF32 || c.kind == Conversion::QuantizeQ32;
  ConvertArgs tail = c;
  tail.in += narrowing ? 4 * i : i;
  tail.out += narrowing ? i : 4 * i;
  tail.count = static_cast<int32_t>(c.count - i);
  convertReference(tail);
}

// Scatters each input pixel over the output cells its kernel reaches, accumulating raw int32 sums
// directly in c.out.
void convTranspose(const ConvTransposeArgs& c) {
  const ptrdiff_t N = c.batch, Hin = c.input_height, Win = c.input_width, Cin = c.input_channels,
                  Kh = c.kernel_height, Kw = c.kernel_width, Hout = c.output_height,
                  Wout = c.output_width, Cout = c.output_channels;
  // Cells are added to, so they must start at zero; those no tap reaches keep it until the bias
  // step, even when the input is empty.
  std::memset(c.out, 0, 4 * static_cast<size_t>(N * Hout * Wout * Cout));
  if (Hin > 0 && Win > 0 && Cin > 0 && Kh > 0 && Kw > 0) {
    const int32_t iz = c.input_zero_point, wz = c.weights_zero_point;
    const int32_t constant = wrapMul(wrapMul(static_cast<int32_t>(Cin), iz), wz);
    const ptrdiff_t wOcStride = Kh * Kw * Cin;
    const ptrdiff_t body = Cin & ~ptrdiff_t{15};
    for (ptrdiff_t b = 0; b < N; ++b)
      for (ptrdiff_t iy = 0; iy < Hin; ++iy)
        for (ptrdiff_t ix = 0; ix < Win; ++ix) {
          const uint8_t* x = c.in + ((b * Hin + iy) * Win + ix) * Cin;
          int32_t xsum = 0;
          for (ptrdiff_t k = 0; k < Cin; ++k) xsum = wrapAdd(xsum, x[k]);
          // Depends on the input pixel alone, so it is computed once for all taps and output
          // channels.
          const int32_t xterm = wrapSub(constant, wrapMul(wz, xsum));
          for (ptrdiff_t kh = 0; kh < Kh; ++kh) {
            // Taps run backwards from the origin: with row_origin 2 and stride 2, input row 0
            // reaches rows 2, 1, 0 and row 1 reaches 4, 3, 2, so both add to row 2. Taps outside
            // the output are dropped.
            const ptrdiff_t oy = c.row_origin + iy * c.stride_height - kh;
            if (oy < 0 || oy >= Hout) continue;
            for (ptrdiff_t kw = 0; kw < Kw; ++kw) {
              const ptrdiff_t ox = c.column_origin + ix * c.stride_width - kw;
              if (ox < 0 || ox >= Wout) continue;
              uint8_t* o = c.out + 4 * ((b * Hout + oy) * Wout + ox) * Cout;
              const uint8_t* wtap = c.w + (kh * Kw + kw) * Cin;
              for (ptrdiff_t oc = 0; oc < Cout; ++oc) {
                const uint8_t* w = wtap + oc * wOcStride;
                uint32x4_t dot = vdupq_n_u32(0), wsum = vdupq_n_u32(0);
                for (ptrdiff_t k = 0; k < body; k += 16) {
                  const uint8x16_t xv = vld1q_u8(x + k), wv = vld1q_u8(w + k);
                  // A byte product is at most 65025 and fits 16 bits; the pairwise add widens to
                  // 32 bits before summing, so only the 32-bit lanes can wrap, as the scalar sums
                  // do.
                  dot = vpadalq_u16(dot, vmull_u8(vget_low_u8(xv), vget_low_u8(wv)));
                  dot = vpadalq_u16(dot, vmull_high_u8(xv, wv));
                  wsum = vpadalq_u16(wsum, vpaddlq_u8(wv));
                }
                int32_t d = static_cast<int32_t>(vaddvq_u32(dot));
                int32_t ws = static_cast<int32_t>(vaddvq_u32(wsum));
                for (ptrdiff_t k = body; k < Cin; ++k) {
                  d = wrapAdd(d, x[k] * w[k]);
                  ws = wrapAdd(ws, w[k]);
                }
                // Expands (x - iz)(w - wz): for one channel with x = 5, iz = 3, w = 7, wz = 2, it
                // is 35 - 21 + (6 - 10) = 10 = 2 * 5.
                const int32_t s = wrapAdd(wrapSub(d, wrapMul(iz, ws)), xterm);
                store<int32_t>(o + 4 * oc, wrapAdd(load<int32_t>(o + 4 * oc), s));
              }
            }
          }
        }
  }
  // Runs after all taps, since a cell may receive several contributions but takes its bias once.
  addBias(c);
}

}  // namespace kalvex::quant::neon
