// The 8-bit matrix product with the AArch64 dot-product extension: udot adds
// four byte products to each 32-bit lane at once, wrapping like the scalar
// sums. Taken when the CPU reports the extension (CpuFeatures.cpp).
#include "quant_matmul_neon.inc"

namespace kalvex::quant::neondot {
namespace {

struct Udot {
  // One instruction per product of 16 bytes leaves room for a wider tile.
  static constexpr int kColTile = 4;
  static uint32x4_t add(uint32x4_t acc, uint8x16_t a, uint8x16_t w) { return vdotq_u32(acc, a, w); }
};

}  // namespace

void matmul(const MatmulArgs& m) { neonmm::matmul<Udot>(m); }

}  // namespace kalvex::quant::neondot
