// Sum and max pooling (float32 and 8-bit) and bilinear resize: defined results
// through the operation table, against the scalar reference, and footprints.
#include <climits>

#include "float_test_support.h"
#include "host_kernels/float/Reference.h"

namespace {

using namespace floattest;
using ZQM4R::Op;

// Serves as a pooled value that a maximum must skip and as a resize scale. sameBits lets any two
// NaNs match, so no test here depends on NaN payload bits.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------------ pooling

// One position, one channel: the window is the input itself.
struct FloatPoolCase {
  // Printed through SCOPED_TRACE, so a failing row can be told from its neighbours.
  const char* name;
  Op op;
  Floats window;
  float expected;
};

TEST(PoolF32, OneWindow) {
  // The expected values are compared bit for bit, so the rows with -0.0f tell the two zeros apart.
  // In the ascending-order row 1e30 + 1 rounds back to 1e30 and subtracting 1e30 leaves 0; adding
  // the 1 last would give 1 instead.
  const FloatPoolCase cases[] = {
      {"max floor is -1000, not the window's maximum", Op::MAXPOOLF32, {-1500, -1200.5f}, -1000},
      {"max skips NaN", Op::MAXPOOLF32, {-3, kNaN, -1}, -1},
      {"max of NaN alone is the floor", Op::MAXPOOLF32, {kNaN}, -1000},
      {"max keeps the first of equal values", Op::MAXPOOLF32, {0.0f, -0.0f}, 0.0f},
      {"max over an empty window", Op::MAXPOOLF32, {}, -1000},
      {"max picks the largest", Op::MAXPOOLF32, {3, 200, 17}, 200},
      {"sum is not divided", Op::SUMPOOLF32, {1, 2, 3.5f}, 6.5f},
      {"sum over an empty window is +0", Op::SUMPOOLF32, {}, 0.0f},
      {"sum of -0 starts from +0", Op::SUMPOOLF32, {-0.0f}, 0.0f},
      {"sum in ascending order", Op::SUMPOOLF32, {1e30f, 1, -1e30f}, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t taps = static_cast<int32_t>(c.window.size());
    Floats arena = c.window;
    // The first filler is the output slot and the second a guard behind it. With an empty window
    // the arena is just these two, so input and output offsets are both 0 and the kernel must
    // still write its result without reading the slot.
    arena.push_back(kUntouched);
    arena.push_back(kUntouched);
    const ZQM4R::SUMPOOLF32 sum(0, at(taps), 1, taps, taps, 1);
    if (c.op == Op::SUMPOOLF32)
      run(c.op, arena, {}, sum);
    else
      run(c.op, arena, {}, ZQM4R::MAXPOOLF32(0, at(taps), 1, taps, taps, 1));
    EXPECT_TRUE(sameBits({c.expected, kUntouched}, Floats(arena.begin() + taps, arena.end())));
  }
}

// The window holds raw bytes, while expected is wide enough for both the 32-bit sums and the
// single-byte maxima.
struct Q8PoolCase {
  const char* name;
  Op op;
  std::vector<uint8_t> window;
  int16_t zero_point;
  int32_t expected;
};

TEST(PoolQ8, OneWindow) {
  // The zero point is subtracted once per tap: 0 + 255 + 128 - 3 * 128 = -1, and 1 + 2 + 2 * 300 =
  // 603. With no taps nothing is subtracted either, so the empty sum is 0 and not -128.
  const Q8PoolCase cases[] = {
      {"sum less the zero point", Op::SUMPOOLQ8, {0, 255, 128}, 128, -1},
      {"sum over an empty window", Op::SUMPOOLQ8, {}, 128, 0},
      {"negative zero point", Op::SUMPOOLQ8, {1, 2}, -300, 603},
      {"max", Op::MAXPOOLQ8, {3, 200, 17}, 0, 200},
      {"max over an empty window", Op::MAXPOOLQ8, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t taps = static_cast<int32_t>(c.window.size());
    // 32 bytes in all: the window takes at most the first 3, and the output starts at byte 16, so
    // the two never meet.
    Floats arena(8, kUntouched);
    std::copy(c.window.begin(), c.window.end(), bytes(arena));
    if (c.op == Op::SUMPOOLQ8) {
      run(c.op, arena, {}, ZQM4R::SUMPOOLQ8(0, at(4), 1, taps, taps, 1, c.zero_point));
      int32_t got;
      // The sum is an int32_t stored in a float vector, so its bytes are copied out rather than
      // read through a float.
      std::memcpy(&got, bytes(arena) + at(4), 4);
      EXPECT_EQ(got, c.expected);
    } else {
      run(c.op, arena, {}, ZQM4R::MAXPOOLQ8(0, at(4), 1, taps, taps, 1));
      EXPECT_EQ(bytes(arena)[at(4)], c.expected);
      // The maximum is one byte wide. The byte after it must still be the second byte of the
      // filler, which a kernel storing a wider result would overwrite.
      EXPECT_EQ(bytes(arena)[at(4) + 1], bytes(Floats{kUntouched})[1]);
    }
  }
}

TEST(PoolQ8, SumWrapsAround) {
  // 2^24 taps would be needed to overflow by value; a large zero point needs few.
  Floats arena(4, 0.0f);
  run(Op::SUMPOOLQ8, arena, {}, ZQM4R::SUMPOOLQ8(0, at(2), 1, 0, 2, 1, INT16_MIN));
  int32_t got;
  std::memcpy(&got, bytes(arena) + at(2), 4);
  EXPECT_EQ(got, 65536);
}

TEST(PoolF32, WindowsLayoutAndOverlap) {
  // 3 positions of 2 taps of 2 channels, stride 2 (overlapping windows).
  Floats arena = {1, -1, 2, -2, 3, -3, 4, -4, 5, -5};
  arena.resize(10 + 6, kUntouched);
  // Position p reads elements 2p to 2p + 3, so position 1 sums 2 + 3 and -2 - 3 to give 5 and -5.
  // Channels stay interleaved in the output. The arena ends with the sixth result, and the max run
  // below reuses the same output area.
  run(Op::SUMPOOLF32, arena, {}, ZQM4R::SUMPOOLF32(0, at(10), 3, 2, 2, 2));
  EXPECT_TRUE(sameBits({3, -3, 5, -5, 7, -7}, Floats(arena.begin() + 10, arena.end())));
  run(Op::MAXPOOLF32, arena, {}, ZQM4R::MAXPOOLF32(0, at(10), 3, 2, 2, 2));
  EXPECT_TRUE(sameBits({2, -1, 3, -2, 4, -3}, Floats(arena.begin() + 10, arena.end())));
}

TEST(PoolF32, MatchesReferenceOnRandomShapes) {
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    std::uniform_int_distribution<int32_t> dp(1, 7), dk(0, 9), dc(1, 19);
    // Odd rounds shorten the stride by one tap, so neighbouring windows share a tap. With K = 0
    // that makes the stride -C, which is harmless because no tap is read.
    const int32_t P = dp(rng), K = dk(rng), C = dc(rng), S = K * C - (round % 2) * C;
    // The last window ends at (P - 1) * S + K * C, which is below this offset, so input and output
    // stay apart. The maximum with 0 covers the negative stride that K = 0 can give.
    const int32_t out_at = P * std::max(S, 0) + K * C + 1;
    // A scale of 2000 puts many values below the -1000 floor of max pooling, so the floor is
    // exercised as well as the ordinary maximum.
    const Floats start = randomFloats(size_t(out_at + P * C), rng, 5, 2000.0f);
    for (Op op : {Op::SUMPOOLF32, Op::MAXPOOLF32}) {
      Floats expected = start, arena = start;
      auto f = op == Op::SUMPOOLF32 ? kalvex::ref::sumPoolF32 : kalvex::ref::maxPoolF32;
      f(expected.data(), expected.data() + out_at, P, S, K, C);
      // The max pooling parameters are passed for both operations, as run hands over only their
      // address. This holds only while the two structures share one layout. The whole arenas are
      // compared, so a stray write into the input or the gap fails too.
      run(op, arena, {}, ZQM4R::MAXPOOLF32(0, at(out_at), P, S, K, C));
      EXPECT_TRUE(sameBits(expected, arena)) << P << " " << K << " " << C;
    }
  }
}

TEST(PoolF32, OverlappingOutputGivesTheReferenceOrder) {
  std::mt19937 rng(13);
  // 5 positions of 2 taps of 12 channels, stride 24; the output starts inside the input.
  for (int32_t out_at : {12, 30, 0}) {
    // The input spans 120 floats and the output 60. From offset 30, position 0 writes elements 30
    // to 41, which position 1 then reads from its window 24 to 47. From 12 or 0, position 0 writes
    // over one of its own taps. A kernel that loads or stores in another order than the reference
    // can therefore differ.
    const Floats start = randomFloats(5 * 24 + 60, rng, 5);
    for (Op op : {Op::SUMPOOLF32, Op::MAXPOOLF32}) {
      Floats expected = start, arena = start;
      auto f = op == Op::SUMPOOLF32 ? kalvex::ref::sumPoolF32 : kalvex::ref::maxPoolF32;
      f(expected.data(), expected.data() + out_at, 5, 24, 2, 12);
      run(op, arena, {}, ZQM4R::MAXPOOLF32(0, at(out_at), 5, 24, 2, 12));
      EXPECT_TRUE(sameBits(expected, arena)) << out_at;
    }
  }
}

TEST(Pool, NothingWrittenWithoutPositionsOrChannels) {
  // Zero and negative values are tried for each count in turn. SUMPOOLF32 is absent from the
  // operations below; the footprint test expects a negative position count to be refused for it.
  for (auto [p, c] : {std::pair{0, 3}, {3, 0}, {-2, 3}, {3, -1}}) {
    for (Op op : {Op::MAXPOOLF32, Op::SUMPOOLQ8, Op::MAXPOOLQ8}) {
      Floats arena(32, kUntouched);
      if (op == Op::MAXPOOLF32) run(op, arena, {}, ZQM4R::MAXPOOLF32(0, at(8), p, 2, 2, c));
      if (op == Op::SUMPOOLQ8) run(op, arena, {}, ZQM4R::SUMPOOLQ8(0, at(8), p, 2, 2, c, 0));
      if (op == Op::MAXPOOLQ8) run(op, arena, {}, ZQM4R::MAXPOOLQ8(0, at(8), p, 2, 2, c));
      EXPECT_TRUE(sameBits(Floats(32, kUntouched), arena)) << p << " " << c;
    }
  }
}

TEST(Pool, Footprint) {
  // An empty problem means the parameters are accepted. The arena is 200 bytes: 24 input floats
  // take 96 bytes and 8 output floats take 32, so offsets 200 - 95 and 200 - 31 each overrun by
  // one byte. With stride -6 the last position starts 3 * 6 * 4 = 72 bytes below the input offset,
  // so 72 just fits and 40 does not.
  struct Case {
    const char* name;
    Op op;
    int32_t in, out, positions, stride, taps, channels;
    std::string problem;
  } cases[] = {
      // 4 positions, stride 6, 3 taps of 2 channels: input elements 0 .. 3*6 + 2*2 + 1 = 23.
      {"fits", Op::MAXPOOLF32, 0, 96, 4, 6, 3, 2, ""},
      {"input ends at the arena end", Op::MAXPOOLF32, 200 - 96, 0, 4, 6, 3, 2, ""},
      {"input past the end", Op::SUMPOOLF32, 200 - 95, 0, 4, 6, 3, 2, "reads past the activation area"},
      {"output past the end", Op::MAXPOOLF32, 0, 200 - 31, 4, 6, 3, 2, "writes past the activation area"},
      {"bytes in, 32-bit sums out", Op::SUMPOOLQ8, 200 - 24, 200 - 32, 4, 6, 3, 2, ""},
      {"32-bit sums past the end", Op::SUMPOOLQ8, 0, 200 - 31, 4, 6, 3, 2, "writes past the activation area"},
      {"bytes in and out", Op::MAXPOOLQ8, 200 - 24, 200 - 8, 4, 6, 3, 2, ""},
      {"no taps reads nothing", Op::MAXPOOLF32, 9999, 0, 4, 6, 0, 2, ""},
      {"negative positions do nothing in max pooling", Op::MAXPOOLF32, 9999, 9999, -4, 6, 3, 2, ""},
      {"negative positions are a huge count in sum pooling", Op::SUMPOOLF32, 0, 0, -4, 6, 3, 2, "has a negative count"},
      {"negative taps are a huge count in sum pooling", Op::SUMPOOLF32, 0, 0, 4, 6, -3, 2, "has a negative count"},
      {"negative stride reads below the input", Op::MAXPOOLF32, 40, 100, 4, -6, 3, 2, "reads past the activation area"},
      {"negative stride within the arena", Op::MAXPOOLF32, 72, 100, 4, -6, 3, 2, ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // Only the 8-bit sum needs its own structure for the zero point. The last branch serves both
    // float operations with the max pooling parameters. Pooling reads no constants, hence their
    // size of 0.
    if (c.op == Op::SUMPOOLQ8)
      got = footprintOf(c.op, ZQM4R::SUMPOOLQ8(c.in, c.out, c.positions, c.stride, c.taps, c.channels, 0), 200, 0);
    else if (c.op == Op::MAXPOOLQ8)
      got = footprintOf(c.op, ZQM4R::MAXPOOLQ8(c.in, c.out, c.positions, c.stride, c.taps, c.channels), 200, 0);
    else
      got = footprintOf(c.op, ZQM4R::MAXPOOLF32(c.in, c.out, c.positions, c.stride, c.taps, c.channels), 200, 0);
    EXPECT_EQ(got, c.problem) << c.name;
  }
}

// ------------------------------------------------------------------- resize

using RZ = ZQM4R::RESIZEBILINEARF32;
// Fields: input, output offsets, Hi, Wi, Ci, batch, Ho, Wo, Co, sy, sx, plain_mapping.

TEST(ResizeBilinearF32, UnitScaleCopiesFiniteInput) {
  std::mt19937 rng(8);
  // No special values are mixed in: an infinity multiplied by a zero weight would give NaN instead
  // of a copy. The 2 * 3 * 4 * 5 = 120 floats fix the output offset used below.
  Floats in = randomFloats(2 * 3 * 4 * 5, rng, 0, 1e6f);
  Floats arena = in;
  arena.resize(in.size() * 2, kUntouched);
  run(Op::RESIZEBILINEARF32, arena, {}, RZ(0, at(120), 3, 4, 5, 2, 3, 4, 5, 1.0f, 1.0f, 1));
  EXPECT_TRUE(sameBits(in, Floats(arena.begin() + 120, arena.end())));
}

TEST(ResizeBilinearF32, HalfPixelCentresDoubleARow) {
  Floats arena = {0, 10, kUntouched, kUntouched, kUntouched, kUntouched};
  // Without plain mapping, output column x samples (x + 0.5) * 0.5 - 0.5. For x = 1 that is 0.25,
  // and 0.75 * 0 + 0.25 * 10 = 2.5.
  run(Op::RESIZEBILINEARF32, arena, {}, RZ(0, at(2), 1, 2, 1, 1, 1, 4, 1, 1.0f, 0.5f, 0));
  // tx = -0.25 (fx = -0.25, both taps on column 0), 0.25, 0.75, 1.25 (x1 lowered to 1).
  EXPECT_TRUE(sameBits({0, 2.5f, 7.5f, 10}, Floats(arena.begin() + 2, arena.end())));
}

TEST(ResizeBilinearF32, FewerOutputChannelsPackDensely) {
  // 1x1 image of 3 channels to a 1x2 image of the first 2 channels.
  Floats arena = {1, 2, 3, kUntouched, kUntouched, kUntouched, kUntouched, kUntouched};
  // A horizontal scale of 0 keeps both output columns on the single input column. The second pixel
  // starts 2 floats after the first, not 3, so the fifth output float must remain filler.
  run(Op::RESIZEBILINEARF32, arena, {}, RZ(0, at(3), 1, 1, 3, 1, 1, 2, 2, 1.0f, 0.0f, 1));
  EXPECT_TRUE(sameBits({1, 2, 1, 2, kUntouched}, Floats(arena.begin() + 3, arena.end())));
}

TEST(ResizeBilinearF32, NaNScaleReadsTheFirstRowAndGivesNaN) {
  // floor and ceil of NaN convert to row 0 as on the target, not to an
  // undefined index; the NaN fraction spreads into every weight.
  Floats arena = {1, 2, 3, 4, kUntouched, kUntouched, kUntouched};
  // The only output row is row 0, yet its coordinate is still NaN because 0 * NaN is NaN.
  run(Op::RESIZEBILINEARF32, arena, {}, RZ(0, at(4), 2, 2, 1, 1, 1, 2, 1, kNaN, 0.0f, 1));
  EXPECT_TRUE(std::isnan(arena[4]) && std::isnan(arena[5])) << arena[4] << " " << arena[5];
  EXPECT_EQ(arena[6], kUntouched);
}

TEST(ResizeBilinearF32, FourPassesWithFusedTaps) {
  // 2x2 image, plain mapping, scale 0.5: output (1, 1) samples (0.5, 0.5).
  Floats arena = {1, 2, 3, 4};
  arena.resize(4 + 9, kUntouched);
  run(Op::RESIZEBILINEARF32, arena, {}, RZ(0, at(4), 2, 2, 1, 1, 3, 3, 1, 0.5f, 0.5f, 1));
  const float w = 0.25f;
  // The order is part of the expected result: the first tap is a plain product and the others are
  // fused in, row by row. Here the running total is 0.25, 0.75, 1.5, 2.5.
  const float centre = std::fma(4.0f, w, std::fma(3.0f, w, std::fma(2.0f, w, 1.0f * w)));
  EXPECT_TRUE(sameBits({1, 1.5f, 2, 2, centre, 3, 3, 3.5f, 4}, Floats(arena.begin() + 4, arena.end())));
}

TEST(ResizeBilinearF32, MatchesReferenceOnRandomShapes) {
  std::mt19937 rng(9);
  for (int round = 0; round < 30; ++round) {
    std::uniform_int_distribution<int32_t> d(1, 6), dc(1, 21);
    const int32_t N = d(rng) % 3 + 1, Hi = d(rng), Wi = d(rng), Ci = dc(rng);
    // The output never has more channels than the input, since each output channel is taken from
    // the input channel of the same index.
    const int32_t Ho = d(rng), Wo = d(rng), Co = std::min(Ci, dc(rng));
    const bool plain = round % 2 == 0;
    // Scales that keep every source coordinate inside the input.
    const float sy = Ho > 1 ? float(Hi - 1) / float(Ho) : 0.5f;
    // With plain mapping the last column samples (Wo - 1) * (Wi - 1) / Wo, which is below Wi - 1.
    // For Wi = 6 and Wo = 2 the scale is 2.5, so column 1 samples 2.5 between columns 2 and 3.
    // Half-pixel centres stay below that limit too.
    const float sx = Wo > 1 ? float(Wi - 1) / float(Wo) : 0.5f;
    const RZ p(0, at(N * Hi * Wi * Ci), Hi, Wi, Ci, N, Ho, Wo, Co, sy, sx, plain);
    Floats arena = randomFloats(size_t(N * Hi * Wi * Ci + N * Ho * Wo * Co), rng, 3);
    Floats expected = arena;
    kalvex::ref::resizeBilinearF32(expected.data(), expected.data() + N * Hi * Wi * Ci,
                                   {Hi, Wi, Ci, N, Ho, Wo, Co, sy, sx, plain});
    run(Op::RESIZEBILINEARF32, arena, {}, p);
    EXPECT_TRUE(sameBits(expected, arena)) << "round " << round;
    // The arena ends exactly where the output does, so this catches a footprint that refuses
    // parameters the kernel can run.
    EXPECT_EQ(footprintOf(Op::RESIZEBILINEARF32, p, arena.size() * 4, 0), "") << "round " << round;
  }
}

TEST(ResizeBilinearF32, OverlappingOutputGivesTheReferenceOrder) {
  std::mt19937 rng(14);
  // A 3x3x10 image to 4x4x10; the output starts inside the image or on it.
  for (int32_t out_at : {40, 0}) {
    // Only finite values are used, so no pair of NaNs can match and hide a difference. The output
    // ends at float 200 at the latest, and the floats behind it are compared as well.
    Floats arena = randomFloats(90 + 160 + 40, rng, 0);
    Floats expected = arena;
    kalvex::ref::resizeBilinearF32(expected.data(), expected.data() + out_at,
                                   {3, 3, 10, 1, 4, 4, 10, 0.5f, 0.5f, false});
    run(Op::RESIZEBILINEARF32, arena, {}, RZ(0, at(out_at), 3, 3, 10, 1, 4, 4, 10, 0.5f, 0.5f, 0));
    EXPECT_TRUE(sameBits(expected, arena)) << out_at;
  }
}

TEST(ResizeBilinearF32, Footprint) {
  const float nan = kNaN;
  // The arena is exactly 128 + 512 = 640 bytes. At scale 0.5 the last output row samples 7.5 * 0.5
  // - 0.5 = 3.25; its upper tap, row 4, is lowered to row 3, so the image may end at the arena
  // end. At scale 1.0 that row samples 7, where the lower tap is already outside the 4 rows, and
  // the read is refused.
  struct Case {
    const char* name;
    RZ p;
    std::string problem;
  } cases[] = {
      // A 4x4x2 image (128 bytes) to 8x8x2 (512 bytes), half-pixel centres.
      {"fits", RZ(0, 128, 4, 4, 2, 1, 8, 8, 2, 0.5f, 0.5f, 0), ""},
      {"output past the end", RZ(0, 129, 4, 4, 2, 1, 8, 8, 2, 0.5f, 0.5f, 0), "writes past the activation area"},
      {"scale reaching past the last row", RZ(640 - 128, 0, 4, 4, 2, 1, 8, 8, 2, 1.0f, 0.5f, 0), "reads past the activation area"},
      {"image ending at the arena end", RZ(640 - 128, 0, 4, 4, 2, 1, 8, 8, 2, 0.5f, 0.5f, 0), ""},
      {"image past the arena end", RZ(640 - 120, 0, 4, 4, 2, 1, 8, 8, 2, 0.5f, 0.5f, 0), "reads past the activation area"},
      {"NaN scale reads row 0", RZ(0, 128, 4, 4, 2, 1, 8, 8, 2, nan, 0.5f, 0), ""},
      {"negative batch is a huge count", RZ(0, 128, 4, 4, 2, -1, 8, 8, 2, 0.5f, 0.5f, 0), "has a negative count"},
      {"empty output touches nothing", RZ(9999, 9999, 4, 4, 2, 1, 0, 8, 2, 0.5f, 0.5f, 0), ""},
      {"output extents beyond 64 bits", RZ(0, 0, 4, 4, 2, INT_MAX, INT_MAX, INT_MAX, INT_MAX, 0.5f, 0.5f, 0), "has extents that overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(footprintOf(Op::RESIZEBILINEARF32, c.p, 640, 0), c.problem) << c.name;
}

}  // namespace
