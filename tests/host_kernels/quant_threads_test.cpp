// Kernels on several threads at once: each thread keeps its own rounding mode,
// and results depend only on each thread's own arena.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <thread>
#include <vector>

#include "host_kernels/Ops.h"
#include "m4r/M4RSchema.h"

namespace {

template <typename T>
void put(std::vector<uint8_t>& v, int offset, T x) {
  std::memcpy(v.data() + offset, &x, sizeof x);
}

TEST(QuantThreads, RoundingModeStaysWithTheCallingThread) {
  const int saved = std::fegetround();
  std::fesetround(FE_DOWNWARD);

  // MATMULQ8 of one 1x1 product: 7 * 1 * 0.5 = 3.5, to nearest even 4 (toward zero 3).
  alignas(4) uint8_t matmul[40] = {};
  {
    const int32_t fields[] = {0, 0, 4, 8, 1, 1, 1};  // bias 0 at constants 4
    std::memcpy(matmul, fields, sizeof fields);
    const float scale = 0.5f;
    std::memcpy(matmul + 36, &scale, 4);
  }
  // QUANTIZEF32 of 2.1 with scale 1: 3 when the thread rounds upward.
  alignas(4) uint8_t quantize[20] = {};
  {
    const int32_t fields[] = {0, 8, 1};
    std::memcpy(quantize, fields, sizeof fields);
    const float scale = 1.0f;
    std::memcpy(quantize + 16, &scale, 4);
  }

  bool matmulOk = true, quantizeOk = true;
  std::thread a([&] {
    std::fesetround(FE_TOWARDZERO);
    std::vector<uint8_t> arena(16, 0), constants(8, 0);
    arena[0] = 7;
    constants[0] = 1;
    for (int i = 0; i < 2000; ++i) {
      arena[8] = 0xEE;
      kalvex::callOp(static_cast<unsigned long>(ZQM4R::Op::MATMULQ8), arena.data(), constants.data(), matmul);
      matmulOk = matmulOk && arena[8] == 4 && std::fegetround() == FE_TONEAREST;
    }
  });
  std::thread b([&] {
    std::fesetround(FE_UPWARD);
    std::vector<uint8_t> arena(16, 0);
    put<float>(arena, 0, 2.1f);
    for (int i = 0; i < 2000; ++i) {
      arena[8] = 0xEE;
      kalvex::callOp(static_cast<unsigned long>(ZQM4R::Op::QUANTIZEF32), arena.data(), nullptr, quantize);
      quantizeOk = quantizeOk && arena[8] == 3 && std::fegetround() == FE_UPWARD;
    }
  });
  a.join();
  b.join();
  EXPECT_TRUE(matmulOk);
  EXPECT_TRUE(quantizeOk);
  EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
  std::fesetround(saved);
}

}  // namespace
