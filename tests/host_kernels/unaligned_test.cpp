// Operands at offsets that are not multiples of 4: every kernel, and every
// scalar float reference, gives the same bytes as with aligned operands.
// Under UndefinedBehaviorSanitizer this also shows that no element is
// accessed through a pointer its type claims is aligned.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "host_kernels/Ops.h"
#include "host_kernels/float/Reference.h"
#include "op_catalogue.h"

namespace {

using opcat::kArena;
using opcat::kConstants;

// Bytes of floats in [-2, 2] with a few specials, so every float operand
// holds an ordinary value and the integer kernels see varied bytes.
std::vector<uint8_t> pattern(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<uint8_t> out(bytes);
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    float f = u(rng);
    if (rng() % 16 == 0) f = rng() % 2 ? -0.0f : 1e-40f;
    std::memcpy(out.data() + i, &f, 4);
  }
  return out;
}

// The arena and the constants, shifted by `shift` bytes from a 64-byte boundary.
struct Shifted {
  explicit Shifted(int shift)
      : arena_buf(kArena + 64 + 8), constants_buf(kConstants + 64 + 8),
        arena(aligned(arena_buf) + shift), constants(aligned(constants_buf) + shift) {
    const auto a = pattern(kArena, 1), c = pattern(kConstants, 2);
    std::memcpy(arena, a.data(), a.size());
    std::memcpy(constants, c.data(), c.size());
  }
  static uint8_t* aligned(std::vector<uint8_t>& v) {
    const auto at = reinterpret_cast<uintptr_t>(v.data());
    return v.data() + (64 - at % 64) % 64;
  }
  std::vector<uint8_t> result() const { return {arena, arena + kArena}; }

  std::vector<uint8_t> arena_buf, constants_buf;
  uint8_t* arena;
  uint8_t* constants;
};

using Call = std::function<void(uint8_t* arena, const uint8_t* constants)>;

void expectSameAtEveryShift(const char* what, const Call& call) {
  Shifted aligned(0);
  call(aligned.arena, aligned.constants);
  for (int shift : {1, 2, 3}) {
    Shifted moved(shift);
    call(moved.arena, moved.constants);
    EXPECT_EQ(moved.result(), aligned.result()) << what << " shifted by " << shift;
  }
}

TEST(Unaligned, EveryKernelGivesTheSameBytes) {
  for (const auto& e : opcat::catalogue()) {
    ASSERT_EQ(kalvex::checkFootprint(e.code, e.params.data(), kArena, kConstants), "") << e.name;
    expectSameAtEveryShift(e.name, [&](uint8_t* a, const uint8_t* c) {
      kalvex::callOp(e.code, a, c, e.params.data());
    });
  }
}

// The kernels take their vector paths above; the references run when operands
// overlap, so they are called directly here.
const float* cf(const uint8_t* p) { return reinterpret_cast<const float*>(p); }
float* af(uint8_t* p) { return reinterpret_cast<float*>(p); }

TEST(Unaligned, EveryScalarReferenceGivesTheSameBytes) {
  namespace ref = kalvex::ref;
  constexpr int32_t O = opcat::kOut;
  const struct {
    const char* what;
    Call call;
  } cases[] = {
      {"matmul", [](uint8_t* a, const uint8_t* c) { ref::matmulF32(cf(a), cf(c), cf(c + O), af(a + O), 3, 11, 13); }},
      {"depthwise", [](uint8_t* a, const uint8_t* c) {
         ref::convDepthwiseF32(cf(a), cf(c), cf(c + O), af(a + O), 4, 44, 4, 11, 1);
       }},
      {"conv transpose", [](uint8_t* a, const uint8_t* c) {
         ref::convTransposeF32(cf(a), cf(c), cf(c + O), af(a + O), {1, 3, 3, 2, 2, 2, 6, 6, 9, 2, 2, 1, 1});
       }},
      {"sum pool", [](uint8_t* a, const uint8_t*) { ref::sumPoolF32(cf(a), af(a + O), 5, 22, 4, 11); }},
      {"max pool", [](uint8_t* a, const uint8_t*) { ref::maxPoolF32(cf(a), af(a + O), 5, 22, 4, 11); }},
      {"sum pool q8", [](uint8_t* a, const uint8_t*) {
         ref::sumPoolQ8(a, reinterpret_cast<int32_t*>(a + O), 5, 22, 4, 11, 100);
       }},
      {"resize", [](uint8_t* a, const uint8_t*) {
         ref::resizeBilinearF32(cf(a), af(a + O), {3, 4, 5, 2, 5, 6, 5, 0.6f, 0.66f, false});
       }},
      {"sum", [](uint8_t* a, const uint8_t*) { ref::sumF32(cf(a), cf(a + 1024), af(a + O), 13); }},
      {"mult", [](uint8_t* a, const uint8_t*) { ref::multF32(cf(a), cf(a + 1024), af(a + O), 13); }},
      {"div", [](uint8_t* a, const uint8_t*) { ref::divF32(cf(a), cf(a + 1024), af(a + O), 13); }},
      {"mult k", [](uint8_t* a, const uint8_t*) { ref::multKF32(cf(a), af(a + O), 1.5f, 13); }},
      {"relu", [](uint8_t* a, const uint8_t*) { ref::reluF32(cf(a), af(a + O), 13); }},
      {"leaky relu", [](uint8_t* a, const uint8_t*) { ref::leakyReluF32(cf(a), af(a + O), 13, 0.1f); }},
      {"relu clipped", [](uint8_t* a, const uint8_t*) { ref::reluClippedF32(cf(a), af(a + O), 13, -0.5f, 0.5f); }},
      {"sigmoid", [](uint8_t* a, const uint8_t*) { ref::sigmoidF32(cf(a), af(a + O), 13); }},
      {"softmax", [](uint8_t* a, const uint8_t*) { ref::softmaxF32(cf(a), af(a + O), 13); }},
      {"prelu", [](uint8_t* a, const uint8_t* c) { ref::preluF32(cf(a), cf(c), af(a + O), 5, 13); }},
      {"batch norm", [](uint8_t* a, const uint8_t* c) { ref::batchNormF32(cf(a), cf(c), cf(c + O), af(a + O), 3, 11); }},
      {"strided mult k", [](uint8_t* a, const uint8_t*) { ref::stridedMultKF32(cf(a), af(a + O), 0.75f, {40, 9, 10, 12}); }},
      {"strided mult v", [](uint8_t* a, const uint8_t* c) {
         ref::stridedMultVF32(cf(a), cf(c), af(a + O), {40, 9, 10, 12}, 1, 3);
       }},
      {"strided sum v", [](uint8_t* a, const uint8_t* c) {
         ref::stridedSumVF32(cf(a), cf(c), af(a + O), {40, 9, 10, 12}, 1, 2);
       }},
      // An output one element past its input: the kernel's own fallback.
      {"sum kernel over a shifted output", [](uint8_t* a, const uint8_t* c) {
         const ZQM4R::SUMF32 p(0, 1024, 4, 13);
         kalvex::callOp(static_cast<unsigned long>(ZQM4R::Op::SUMF32), a, c, &p);
       }},
  };
  for (const auto& c : cases) expectSameAtEveryShift(c.what, c.call);
}

}  // namespace
