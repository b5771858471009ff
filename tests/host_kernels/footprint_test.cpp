// The load-time footprint against the kernels, for every operation code:
// starting from an ordinary parameter set, single fields and pairs of fields
// take hostile values; whatever the footprint accepts then runs on an arena
// and constants of exactly the checked sizes. A kernel that reads or writes
// outside them is caught by AddressSanitizer; one whose loops the footprint
// does not bound keeps the test from finishing.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "host_kernels/Footprint.h"
#include "host_kernels/Ops.h"
#include "op_catalogue.h"

namespace {

using opcat::kArena;
using opcat::kConstants;

// Sizes and offsets around the areas' ends, zero, signs and 32-bit extremes.
const int32_t kSingles[] = {0,    1,     -1,    2,         3,       7,       64,      1023,
                            2047, 2048,  4095,  4096,      4097,    -2,      -4096,   1 << 20,
                            -(1 << 20), 1 << 30, INT32_MAX, INT32_MIN, INT32_MIN + 1};
const int32_t kPairs[] = {0, 1, -1, 4096, 1 << 20, INT32_MAX, INT32_MIN};

struct Runner {
  explicit Runner(const opcat::Entry& e) : entry(e), params(e.params) {}

  // Checks the parameters as they stand and runs the kernel when they are accepted.
  void tryOnce() {
    ++tried;
    if (!kalvex::checkFootprint(entry.code, params.data(), kArena, kConstants).empty()) return;
    ++accepted;
    kalvex::callOp(entry.code, arena.data(), constants.data(), params.data());
  }
  void set(size_t word, int32_t v) { std::memcpy(params.data() + 4 * word, &v, 4); }
  void reset(size_t word) { std::memcpy(params.data() + 4 * word, entry.params.data() + 4 * word, 4); }
  size_t words() const { return params.size() / 4; }

  const opcat::Entry& entry;
  std::vector<uint8_t> params;
  // Heap blocks of exactly the checked sizes, so any byte beyond them is the sanitizer's.
  std::vector<uint8_t> arena = std::vector<uint8_t>(kArena, 0x3C);
  std::vector<uint8_t> constants = std::vector<uint8_t>(kConstants, 0x3C);
  long tried = 0, accepted = 0;
};

TEST(Footprint, HostileFieldsNeverTakeAKernelOutsideItsAreas) {
  for (const auto& e : opcat::catalogue()) {
    SCOPED_TRACE(e.name);
    Runner r(e);
    r.tryOnce();
    ASSERT_EQ(r.accepted, 1) << "the ordinary parameters must be accepted";
    for (size_t i = 0; i < r.words(); ++i) {
      for (int32_t v : kSingles) {
        r.set(i, v);
        r.tryOnce();
      }
      for (size_t j = i + 1; j < r.words(); ++j)
        for (int32_t vi : kPairs)
          for (int32_t vj : kPairs) {
            r.set(i, vi);
            r.set(j, vj);
            r.tryOnce();
            r.reset(j);
          }
      r.reset(i);
    }
    // Hostile values are mostly refused; some must still run.
    EXPECT_GT(r.accepted, r.words()) << r.accepted << " of " << r.tried;
  }
}

// One row per rule the kernels need beyond the areas' bounds.
TEST(Footprint, RefusesLoopsTheAreasDoNotBound) {
  using namespace ZQM4R;
  constexpr int32_t O = opcat::kOut;
  const struct {
    const char* what;
    opcat::Entry op;
    std::string problem;
  } cases[] = {
      // The kernel turned a negative kernel size into 2^32 output positions.
      {"im2col negative kernel", opcat::entry(IM2COL(0, O, 1, 1, 1, 1, -65536, -65536, 1, 1, 1, 1, 0, 0, 0, 0, 0)),
       "has a negative size"},
      {"im2col zero kernel height", opcat::entry(IM2COL(0, O, 1, 1, INT32_MAX, INT32_MAX, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)),
       "has a loop that moves through no operand"},
      {"im2col zero kernel width", opcat::entry(IM2COL(0, O, 1, 1, 4, 4, 2, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0)),
       "has a loop that moves through no operand"},
      // Padding that leaves a row of positions with no columns.
      {"im2col rows without columns", opcat::entry(IM2COL(0, O, 1, 1, 1, 1, 1, 3, 1, 2, 1, 1, INT32_MAX / 2, 0, 0, 0, 0)),
       "has a loop that moves through no operand"},
      {"im2col one position of a zero kernel", opcat::entry(IM2COL(0, O, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0)), ""},
      {"im2col negative kernel without taps", opcat::entry(IM2COL(0, O, 1, 0, 1, 1, -5, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)), ""},
      {"strided copy in place", opcat::entry(STRIDEDCOPY(0, O, INT32_MAX, 4096, 0, 0)),
       "has a loop that moves through no operand"},
      {"strided copy of one chunk in place", opcat::entry(STRIDEDCOPY(0, O, 1, 16, 0, 0)), ""},
      {"strided copy broadcasting one chunk", opcat::entry(STRIDEDCOPY(0, O, 4, 16, 0, 16)), ""},
      // The 8-bit kernel read its whole input from an unchecked offset.
      {"conv transpose q8 without output rows reads its input",
       opcat::entry(CONVTRANSPOSEQ8Q32(1 << 20, 0, O, O, 1, 3, 3, 2, 2, 2, 0, 6, 9, 2, 2, 1, 1, 0, 0)),
       "reads past the activation area"},
      {"conv transpose q8 without output channels",
       opcat::entry(CONVTRANSPOSEQ8Q32(0, 0, O, O, 1, 3, 3, 2, 2, INT32_MAX, 6, 6, 0, 2, 2, 1, 1, 0, 0)),
       "has a loop that moves through no operand"},
      {"conv transpose f32 with negative output width",
       opcat::entry(CONVTRANSPOSEF32(0, 0, O, O, 1, 3, 3, 2, INT32_MAX, 2, 6, -6, 9, 2, 2, 1, 1)),
       "has a loop that moves through no operand"},
      {"pool positions without channels", opcat::entry(MAXPOOLQ8(0, O, INT32_MAX, 0, 1, 0)),
       "has a loop that moves through no operand"},
      {"depthwise positions without channels", opcat::entry(CONVDEPTHWISE2DF32(0, 0, O, O, INT32_MAX, 0, 1, -1, 1)),
       "has a loop that moves through no operand"},
      {"resize rows without columns", opcat::entry(RESIZEBILINEARF32(0, O, 1, 1, 1, INT32_MAX, INT32_MAX, 0, 1, 1.0f, 1.0f, 0)),
       "has a loop that moves through no operand"},
      {"resize one image without rows", opcat::entry(RESIZEBILINEARF32(0, O, 1, 1, 1, 1, 0, 5, 1, 1.0f, 1.0f, 0)), ""},
      {"strided conversion of one element again and again", opcat::entry(STRIDEDDEQUANTIZEQ8(0, O, 0, O, 1, 0, INT32_MAX)),
       "has a loop that moves through no operand"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(kalvex::checkFootprint(c.op.code, c.op.params.data(), kArena, kConstants), c.problem) << c.what;
}

}  // namespace
