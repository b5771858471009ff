#pragma once
// Wider moves of the data-movement kernels on x86-64 (AVX2, 32 bytes), used
// when the float choice of CpuFeatures.h is not Scalar: every CPU with that
// choice has AVX2. Sources and destinations lie apart.

#include <cstddef>
#include <cstdint>

#include "host_kernels/CpuFeatures.h"

namespace kalvex::fast {

inline bool wideMoves() {
#if defined(__x86_64__)
  return cpu::chosen(cpu::Family::Float) != cpu::Isa::Scalar;
#else
  return false;
#endif
}

#if defined(__x86_64__)
// n >= 32 bytes.
void copyApartAvx2(uint8_t* dst, const uint8_t* src, size_t n);
// The first 8 bytes of each of count 16-byte groups at src, packed densely at
// dst, eight groups at a time, reading no byte past the last group's first 8;
// returns how many groups moved (a multiple of eight below count).
int64_t packHalvesAvx2(uint8_t* dst, const uint8_t* src, int64_t count);
#endif

}  // namespace kalvex::fast
