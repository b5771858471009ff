#pragma once
// Shared by the float kernel tests: float areas addressed by byte offsets,
// calls through the operation table, bitwise comparison and random data rich
// in special values.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "host_kernels/Footprint.h"
#include "host_kernels/Ops.h"
#include "m4r/M4RSchema.h"

namespace floattest {

using Floats = std::vector<float>;

inline uint8_t* bytes(Floats& v) { return reinterpret_cast<uint8_t*>(v.data()); }
inline const uint8_t* bytes(const Floats& v) { return reinterpret_cast<const uint8_t*>(v.data()); }

// Byte offset of float element i.
constexpr int32_t at(int32_t i) { return 4 * i; }

template <class S>
void run(ZQM4R::Op op, Floats& arena, const Floats& constants, const S& params) {
  kalvex::callOp(static_cast<unsigned long>(op), bytes(arena), bytes(constants), &params);
}

template <class S>
std::string footprintOf(ZQM4R::Op op, const S& params, uint64_t arena_bytes,
                        uint64_t constants_bytes) {
  return kalvex::checkFootprint(static_cast<unsigned long>(op), &params, arena_bytes,
                                constants_bytes);
}

inline uint32_t bitsOf(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
inline float fromBits(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Equal bit for bit, except that any two NaNs match: which NaN operand an
// instruction propagates depends on its operand order, not on the kernel.
inline ::testing::AssertionResult sameBits(const Floats& expected, const Floats& actual) {
  if (expected.size() != actual.size())
    return ::testing::AssertionFailure() << "sizes " << expected.size() << " and " << actual.size();
  for (size_t i = 0; i < expected.size(); ++i) {
    if (std::isnan(expected[i]) && std::isnan(actual[i])) continue;
    if (bitsOf(expected[i]) != bitsOf(actual[i])) {
      char text[128];
      std::snprintf(text, sizeof text, "element %zu: expected %.9g (0x%08x), got %.9g (0x%08x)", i,
                    double(expected[i]), bitsOf(expected[i]), double(actual[i]), bitsOf(actual[i]));
      return ::testing::AssertionFailure() << text;
    }
  }
  return ::testing::AssertionSuccess();
}

// Values in [-scale, scale], with special_percent per cent of NaN, infinities,
// signed zeros, denormals and large magnitudes mixed in.
inline Floats randomFloats(size_t n, std::mt19937& rng, int special_percent = 10,
                           float scale = 2.0f) {
  std::uniform_real_distribution<float> u(-scale, scale);
  std::uniform_int_distribution<int> pick(0, 999);
  std::uniform_int_distribution<int> which(0, 9);
  const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            0.0f,
                            -0.0f,
                            std::numeric_limits<float>::denorm_min(),
                            -3.5e-39f,
                            1.0e-38f,
                            3.0e38f,
                            -1.0e30f};
  Floats v(n);
  for (auto& x : v) {
    x = pick(rng) < special_percent * 10 ? kSpecial[which(rng)] : u(rng);
  }
  return v;
}

// A filler that no kernel result will produce by chance.
constexpr float kUntouched = -12345.678f;

}  // namespace floattest
