#pragma once
// One small, ordinary parameter set for every host operation (codes 1 to 49)
// over an arena and constants of one page each: inputs in the first half of
// the arena, outputs in the second, tables in the constants. Counts leave
// vector tails, so vector and scalar parts both run.

#include <cstdint>
#include <cstring>
#include <vector>

#include "m4r/M4RSchema.h"

namespace opcat {

constexpr int32_t kArena = 4096;
constexpr int32_t kConstants = 4096;
constexpr int32_t kOut = 2048;  // outputs and second tables start here

struct Entry {
  unsigned code;
  const char* name;
  std::vector<uint8_t> params;  // the struct's bytes as they lie in a model file
};

template <class S>
Entry entry(const S& s) {
  const auto op = ZQM4R::OpTraits<S>::enum_value;
  std::vector<uint8_t> bytes(sizeof s);
  std::memcpy(bytes.data(), &s, sizeof s);
  return {static_cast<unsigned>(op), ZQM4R::EnumNameOp(op), bytes};
}

inline std::vector<Entry> catalogue() {
  using namespace ZQM4R;
  constexpr int32_t O = kOut;
  return {
      // A 2x3 block padded to 4x5.
      entry(PAD(0, O, 10, 5, 5, 5, 0, 0, 5, 0, 0, 3, 1, 1, 0xCC)),
      // 4x4 pixels of 2 bytes, 3x3 kernel, padding 1.
      entry(IM2COL(0, O, 2, 2, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0x7F)),
      entry(STRIDEDCOPY(0, O, 5, 8, 16, 8)),
      entry(MEMSET(O, 100, 0x1AB)),
      entry(ACTINIT(16, O, 100)),
      entry(MATMULF32(0, 0, O, O, 3, 11, 13)),
      entry(MATMULQ8(0, 0, O, O, 3, 11, 13, 128, 120, 3, 0.01f)),
      entry(MATMULPERAXISQ8(0, 0, O, O, 2560, 3072, 3, 11, 13, 128, 3, 0.5f)),
      entry(MATMULTFLCOMPATQ8(0, 0, O, O, 2560, 3072, 3584, 3, 11, 13, 128, 120, 3)),
      entry(CONVDEPTHWISE2DF32(0, 0, O, O, 4, 44, 4, 11, 1)),
      entry(CONVDEPTHWISE2DQ8(0, 0, O, O, 4, 44, 4, 11, 0, 0, 128, 120, 3, 0.01f, 1)),
      entry(CONVDEPTHWISE2DPERAXISQ8(0, 0, O, O, 2560, 3072, 4, 44, 4, 11, 128, 3, 0.5f, 1)),
      entry(CONVDEPTHWISE2DTFLCOMPATQ8(0, 0, O, O, 2560, 3072, 3584, 4, 44, 4, 11, 128, 120, 3, 1)),
      entry(CONVTRANSPOSEF32(0, 0, O, O, 1, 3, 3, 2, 2, 2, 6, 6, 9, 2, 2, 1, 1)),
      entry(SUMPOOLF32(0, O, 5, 22, 4, 11)),
      entry(SUMPOOLQ8(0, O, 5, 22, 4, 11, 100)),
      entry(MAXPOOLF32(0, O, 5, 22, 4, 11)),
      entry(MAXPOOLQ8(0, O, 5, 22, 4, 11)),
      entry(RESIZEBILINEARF32(0, O, 3, 4, 5, 2, 5, 6, 5, 0.6f, 0.66f, 0)),
      entry(SUMF32(0, 1024, O, 13)),
      entry(STRIDEDSUMVF32(0, 0, O, 40, 9, 10, 1, 2, 12)),
      entry(SUMQ32(0, 1024, O, 13)),
      entry(SUMQ8(0, 1024, O, 100, 50, 3, 3, -2, 0.25f, 37)),
      entry(SUMKQ8(0, O, 37, 7)),
      entry(MULTF32(0, 1024, O, 13)),
      entry(MULTKF32(0, O, 1.5f, 13)),
      entry(STRIDEDMULTKF32(0, O, 0.75f, 40, 9, 10, 12)),
      entry(STRIDEDMULTVF32(0, 0, O, 40, 9, 10, 1, 3, 12)),
      entry(DIVF32(0, 1024, O, 13)),
      entry(LEAKYRELUF32(0, O, 13, 0.1f)),
      entry(PRELUF32(0, 0, O, 5, 13)),
      entry(RELUF32(0, O, 13)),
      entry(RELUCLIPPEDF32(0, O, 13, -0.5f, 0.5f)),
      entry(SIGMOIDF32(0, O, 13)),
      entry(SOFTMAXF32(0, O, 13)),
      entry(BATCHNORMF32(0, 0, O, O, 3, 11)),
      entry(QUANTIZEF32(0, O, 13, 100, 20.0f)),
      entry(QUANTIZEQ32(0, O, 13, 100, 0.01f)),
      entry(STRIDEDROUNDDIVCLAMPVTFLCOMPATQ32(0, 0, O, 40, 9, 10, 1, 2, 12, 3, 1 << 30, 1, 2)),
      entry(DEQUANTIZEQ8(0, O, 37, 100, 0.5f)),
      entry(DEQUANTIZEQ32(0, O, 37, 100, 0.5f)),
      entry(ARGMAXU8I64(0, O, 5, 7)),
      entry(CLAMPQ8(0, O, 37, 50, 200)),
      entry(STRIDEDSUMVQ8(0, 0, O, 40, 9, 10, 1, 2, 12, 100, 50, 3, 3, 2, 0.25f)),
      entry(CONVTRANSPOSEQ8Q32(0, 0, O, O, 1, 3, 3, 2, 2, 2, 6, 6, 9, 2, 2, 1, 1, 100, 120)),
      entry(STRIDEDQUANTIZEF32(0, O, 0, O, 5, 5, 7)),
      entry(STRIDEDQUANTIZEQ32(0, O, 0, O, 5, 5, 7)),
      entry(STRIDEDDEQUANTIZEQ8(0, O, 0, O, 5, 5, 7)),
      entry(STRIDEDDEQUANTIZEQ32(0, O, 0, O, 5, 5, 7)),
  };
}

}  // namespace opcat
