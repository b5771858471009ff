#pragma once
// The instruction sets of the kernels' vector paths, and the one each family
// of kernels uses: the best this CPU runs, decided once. Tests can force any
// other choice the CPU runs, so that one run compares every path with the
// scalar references.

#include <cstdint>

namespace kalvex::cpu {

enum class Isa : uint8_t {
  Scalar,   // the references
  Avx2,     // x86-64 AVX2 with FMA
  Avx512,   // x86-64 AVX-512: F for float; F, BW, VL and VNNI for 8-bit
  Neon,     // AArch64 Advanced SIMD
  NeonDot,  // AArch64 with the dot-product instructions (8-bit only)
};

enum class Family : uint8_t { Float, Quant };

const char* isaName(Isa isa);

// What this CPU runs for a family, best first; Scalar always comes last.
struct Choices {
  Isa isa[4];
  int count;
  const Isa* begin() const { return isa; }
  const Isa* end() const { return isa + count; }
};
Choices choices(Family family);

// The choice in use.
Isa chosen(Family family);

// Test hook: family uses isa from now on. False, and nothing changes, when
// isa is not among its choices.
bool force(Family family, Isa isa);
// Back to the best choice of every family.
void clearForced();

}  // namespace kalvex::cpu
