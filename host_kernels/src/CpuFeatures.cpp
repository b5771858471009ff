// CPU feature detection for the kernels' vector paths.
#include "host_kernels/CpuFeatures.h"

#include <atomic>

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace kalvex::cpu {

namespace {

// Lists a family's usable paths in order of preference; entry 0 becomes the default, so the order
// of the add calls matters. With AVX-512F but no VNNI, Float gets Avx512, Avx2, Scalar and Quant
// gets Avx2, Scalar.
Choices detect(Family family) {
  Choices c{{}, 0};
  auto add = [&c](Isa isa) { c.isa[c.count++] = isa; };
#if defined(__x86_64__)
  // __builtin_cpu_supports also checks that the system saves the registers.
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  const bool avx512f = avx2 && __builtin_cpu_supports("avx512f");
  const bool vnni = avx512f && __builtin_cpu_supports("avx512bw") &&
                    __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni");
  if (family == Family::Float ? avx512f : vnni) add(Isa::Avx512);
  if (avx2) add(Isa::Avx2);
#elif defined(__aarch64__)
  if (family == Family::Quant && (getauxval(AT_HWCAP) & HWCAP_ASIMDDP) != 0) add(Isa::NeonDot);
  add(Isa::Neon);
#endif
  // Added unconditionally, so isa[0] is valid on every target.
  add(Isa::Scalar);
  return c;
}

struct State {
  // Lookups index by the Family value, so Float must be 0 and Quant 1.
  Choices choices[2] = {detect(Family::Float), detect(Family::Quant)};
  // Must stay declared after choices, which initializes it.
  std::atomic<Isa> chosen[2] = {choices[0].isa[0], choices[1].isa[0]};
};

State& state() {
  // Detection runs once, on first use, even with concurrent callers.
  static State s;
  return s;
}

}  // namespace

const char* isaName(Isa isa) {
  switch (isa) {
    case Isa::Scalar: return "scalar";
    case Isa::Avx2: return "AVX2";
    case Isa::Avx512: return "AVX-512";
    case Isa::Neon: return "NEON";
    case Isa::NeonDot: return "NEON dot product";
  }
  return "?";
}

Choices choices(Family family) { return state().choices[static_cast<int>(family)]; }

Isa chosen(Family family) {
  // Relaxed order suffices: no other data is published through this value.
  return state().chosen[static_cast<int>(family)].load(std::memory_order_relaxed);
}

// An isa not detected for this family returns false and leaves the current choice unchanged.
bool force(Family family, Isa isa) {
  State& s = state();
  for (Isa c : s.choices[static_cast<int>(family)])
    if (c == isa) {
      s.chosen[static_cast<int>(family)].store(isa, std::memory_order_relaxed);
      return true;
    }
  return false;
}

void clearForced() {
  State& s = state();
  // The families reset one after the other, not as one atomic step.
  for (int f = 0; f < 2; ++f) s.chosen[f].store(s.choices[f].isa[0], std::memory_order_relaxed);
}

}  // namespace kalvex::cpu
