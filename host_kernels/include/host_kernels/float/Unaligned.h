#pragma once
// Float operands lie at any byte offset of the arena or the constants, so the
// float kernels read and write single elements as bytes: the compilers turn
// these copies into the plain load and store instructions of x86-64 and
// AArch64, without a claim of 4-byte alignment (the explicit cast to a byte
// pointer keeps the copy from inheriting the float's alignment). Vector loads
// and stores are the unaligned forms already. Internal linkage: the SIMD units
// include this too.

#include <cstring>

namespace kalvex {
namespace {

inline float loadF(const float* p) {
  float v;
  std::memcpy(&v, reinterpret_cast<const unsigned char*>(p), sizeof v);
  return v;
}

inline void storeF(float* p, float v) {
  std::memcpy(reinterpret_cast<unsigned char*>(p), &v, sizeof v);
}

}  // namespace
}  // namespace kalvex
