// AVX2 paths of SUMQ8, the whole-tensor conversions and the transposed
// convolution. Each element gets exactly its scalar result: the same float
// operations in the same order, the same saturations written out.
#include <immintrin.h>

#include <cstddef>
#include <cstring>

#include "host_kernels/quant/QuantKernels.h"
#include "host_kernels/quant/SimdLocal.h"

namespace kalvex::quant::avx2 {
namespace {

// Reads exactly 8 bytes, so a caller that checks i + 8 <= count stays inside its input. Zero
// extension keeps the values in 0..255.
inline __m256i bytes8(const uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}

// Two saturating packs clamp each sum to a byte: 70000 becomes 32767, then 255, and -5 becomes 0.
// The halves are split first because a 256-bit pack works per lane and would mix up the element
// order. Exactly 8 bytes are written.
inline void storeBytes(uint8_t* out, __m256i q) {
  const __m128i w16 = _mm_packs_epi32(_mm256_castsi256_si128(q), _mm256_extracti128_si256(q, 1));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(w16, w16));
}

// The float requantisation of eight sums (rounding mode already nearest).
inline __m256i requantizeFloat8(__m256i v, __m256 scale, __m256 zero_point) {
  __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(v), scale);
  // Rounding has to precede the zero point, since ties go to even: 2.5 with zero point 1 gives 2 +
  // 1 = 3, whereas adding first would round 3.5 to 4.
  a = _mm256_round_ps(a, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  a = _mm256_add_ps(a, zero_point);
  // max_ps yields its second operand for a NaN: NaN becomes 0.
  a = _mm256_min_ps(_mm256_max_ps(a, _mm256_setzero_ps()), _mm256_set1_ps(255.0f));
  // Truncation loses nothing, because the value is already whole and within 0..255.
  return _mm256_cvttps_epi32(a);
}

// Adds the upper half onto the lower, then swaps 64-bit halves (0x4E) and neighbours (0xB1) to
// fold four lanes into one. The additions wrap modulo 2^32.
int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
  return _mm_cvtsi128_si32(s);
}

// The 16-bit lanes are read as signed by madd_epi16; zero-extended bytes stay non-negative there.
inline __m256i widen16(const uint8_t* p) {
  return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

}  // namespace

void sumQ8(const SumQ8Args& s) {
  const __m256i za = _mm256_set1_epi32(s.a_zero_point), zb = _mm256_set1_epi32(s.b_zero_point);
  const __m256i ma = _mm256_set1_epi32(s.a_multiplier), mb = _mm256_set1_epi32(s.b_multiplier);
  const __m256 scale = _mm256_set1_ps(s.scale);
  const __m256 zo = _mm256_set1_ps(static_cast<float>(s.output_zero_point));
  ptrdiff_t i = 0;
  for (; i + 8 <= s.count; i += 8) {
    const __m256i va = _mm256_mullo_epi32(_mm256_sub_epi32(bytes8(s.a + i), za), ma);
    const __m256i vb = _mm256_mullo_epi32(_mm256_sub_epi32(bytes8(s.b + i), zb), mb);
    storeBytes(s.out + i, requantizeFloat8(_mm256_add_epi32(va, vb), scale, zo));
  }
  // The remaining 0 to 7 elements go to the scalar routine through a copy of the arguments, with
  // only pointers and count moved on.
  SumQ8Args tail = s;
  tail.a += i;
  tail.b += i;
  tail.out += i;
  tail.count = static_cast<int32_t>(s.count - i);
  sumQ8Reference(tail);
}

void convert(const ConvertArgs& c) {
  const __m256 s = _mm256_set1_ps(c.scale);
  const __m256i zi = _mm256_set1_epi32(c.zero_point);
  ptrdiff_t i = 0;
  switch (c.kind) {
    case Conversion::QuantizeF32:
      for (; i + 8 <= c.count; i += 8) {
        const __m256 x = _mm256_loadu_ps(reinterpret_cast<const float*>(c.in + 4 * i));
        // Rounds in the current mode, unlike requantizeFloat8, which forces nearest. Without the
        // bounds below, a large value such as 1e10 would convert to INT_MIN and end as byte 0
        // instead of 255.
        __m256 t = _mm256_round_ps(_mm256_mul_ps(x, s), _MM_FROUND_CUR_DIRECTION | _MM_FROUND_NO_EXC);
        t = _mm256_and_ps(t, _mm256_cmp_ps(t, t, _CMP_ORD_Q));  // NaN converts to 0
        // Bounded to +-65536 first: the same byte after the zero point, no overflow.
        t = _mm256_min_ps(_mm256_max_ps(t, _mm256_set1_ps(-65536.0f)), _mm256_set1_ps(65536.0f));
        storeBytes(c.out + i, _mm256_add_epi32(_mm256_cvtps_epi32(t), zi));
      }
      break;
    case Conversion::QuantizeQ32: {
      const __m256 zf = _mm256_set1_ps(static_cast<float>(c.zero_point));
      for (; i + 8 <= c.count; i += 8) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c.in + 4 * i));
        storeBytes(c.out + i, requantizeFloat8(x, s, zf));
      }
      break;
    }
    case Conversion::DequantizeQ8:
      for (; i + 8 <= c.count; i += 8) {
        // The zero point is subtracted while still an integer, so the difference is exact before
        // scaling.
        const __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(bytes8(c.in + i), zi)), s);
        _mm256_storeu_ps(reinterpret_cast<float*>(c.out + 4 * i), a);
      }
      break;
    case Conversion::DequantizeQ32:
      for (; i + 8 <= c.count; i += 8) {
        const __m256 a = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(bytes8(c.in + i), zi)), s);
        // cvttps gives INT_MIN for NaN and overflow: saturate upward, NaN to 0.
        __m256i r = _mm256_cvttps_epi32(a);
        // 2^31 is the first float above the int32 maximum, which float cannot represent. Only this
        // side needs a patch: for values below the range, INT_MIN is already the saturated result.
        const __m256 high = _mm256_cmp_ps(a, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
        r = _mm256_blendv_epi8(r, _mm256_set1_epi32(kInt32Max), _mm256_castps_si256(high));
        r = _mm256_and_si256(r, _mm256_castps_si256(_mm256_cmp_ps(a, a, _CMP_ORD_Q)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(c.out + 4 * i), r);
      }
      break;
  }
  // Quantising reads 4 bytes and writes 1 per element, dequantising to either type the reverse.
  // After 16 elements, a quantising tail starts 64 bytes into the input and 16 into the output.
  const bool narrowing = c.kind == Conversion::QuantizeF32 || c.kind == Conversion::QuantizeQ32;
  ConvertArgs tail = c;
  tail.in += narrowing ? 4 * i : i;
  tail.out += narrowing ? i : 4 * i;
  tail.count = static_cast<int32_t>(c.count - i);
  convertReference(tail);
}

// Each tap of each input pixel adds, per output channel, a dot product over
// the input channels: sum (x - iz)(w - wz) = sum x*w - wz*sum x - iz*sum w + Cin*iz*wz.
void convTranspose(const ConvTransposeArgs& c) {
  const ptrdiff_t N = c.batch, Hin = c.input_height, Win = c.input_width, Cin = c.input_channels,
                  Kh = c.kernel_height, Kw = c.kernel_width, Hout = c.output_height,
                  Wout = c.output_width, Cout = c.output_channels;
  // Taps accumulate into the output, so it must start at zero. With an empty input or kernel,
  // these zeros are what addBias receives.
  std::memset(c.out, 0, 4 * static_cast<size_t>(N * Hout * Wout * Cout));
  if (Hin > 0 && Win > 0 && Cin > 0 && Kh > 0 && Kw > 0) {
    const int32_t iz = c.input_zero_point, wz = c.weights_zero_point;
    const int32_t constant = wrapMul(wrapMul(static_cast<int32_t>(Cin), iz), wz);
    // Weights are ordered output channel, kernel row, kernel column, input channel; this is the
    // distance between the same tap of two output channels.
    const ptrdiff_t wOcStride = Kh * Kw * Cin;
    const ptrdiff_t body = Cin & ~ptrdiff_t{15};
    const __m256i ones = _mm256_set1_epi16(1);
    for (ptrdiff_t b = 0; b < N; ++b)
      for (ptrdiff_t iy = 0; iy < Hin; ++iy)
        for (ptrdiff_t ix = 0; ix < Win; ++ix) {
          const uint8_t* x = c.in + ((b * Hin + iy) * Win + ix) * Cin;
          int32_t xsum = 0;
          for (ptrdiff_t k = 0; k < Cin; ++k) xsum = wrapAdd(xsum, x[k]);
          // These two terms do not depend on the weights, so they are computed once per input
          // pixel and reused for every tap and output channel.
          const int32_t xterm = wrapSub(constant, wrapMul(wz, xsum));
          for (ptrdiff_t kh = 0; kh < Kh; ++kh) {
            // The kernel index runs backwards over the output: with origin 1, stride 2 and iy 1,
            // kh 0, 1, 2 reach rows 3, 2, 1. Taps landing outside the output are dropped.
            const ptrdiff_t oy = c.row_origin + iy * c.stride_height - kh;
            if (oy < 0 || oy >= Hout) continue;
            for (ptrdiff_t kw = 0; kw < Kw; ++kw) {
              const ptrdiff_t ox = c.column_origin + ix * c.stride_width - kw;
              if (ox < 0 || ox >= Wout) continue;
              uint8_t* o = c.out + 4 * ((b * Hout + oy) * Wout + ox) * Cout;
              const uint8_t* wtap = c.w + (kh * Kw + kw) * Cin;
              for (ptrdiff_t oc = 0; oc < Cout; ++oc) {
                const uint8_t* w = wtap + oc * wOcStride;
                __m256i dot = _mm256_setzero_si256(), wsum = _mm256_setzero_si256();
                for (ptrdiff_t k = 0; k < body; k += 16) {
                  const __m256i wv = widen16(w + k);
                  // Each pair sum is at most 2 * 255 * 255 = 130050, well within a 32-bit lane.
                  dot = _mm256_add_epi32(dot, _mm256_madd_epi16(widen16(x + k), wv));
                  wsum = _mm256_add_epi32(wsum, _mm256_madd_epi16(wv, ones));
                }
                int32_t d = hsum(dot), ws = hsum(wsum);
                for (ptrdiff_t k = body; k < Cin; ++k) {
                  d = wrapAdd(d, x[k] * w[k]);
                  ws = wrapAdd(ws, w[k]);
                }
                // For one channel with x 5, w 7, iz 2, wz 3: d is 35, iz * ws is 14 and xterm is 6
                // - 15 = -9, giving 12 = (5 - 2)(7 - 3).
                const int32_t s = wrapAdd(wrapSub(d, wrapMul(iz, ws)), xterm);
                // Kernels of neighbouring input pixels can overlap, so the output is read, added
                // to and written back.
                store<int32_t>(o + 4 * oc, wrapAdd(load<int32_t>(o + 4 * oc), s));
              }
            }
          }
        }
  }
  // Comes after all taps, so that the bias enters once per output rather than once per
  // contribution.
  addBias(c);
}

}  // namespace kalvex::quant::avx2
