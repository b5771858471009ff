// Data-movement kernels against a plain per-byte reference, and the load-time
// footprint of their parameters.
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "host_kernels/CpuFeatures.h"
#include "host_kernels/Footprint.h"
#include "host_kernels/Ops.h"
#include "m4r_generated.h"

namespace {

// Checks the kernels reached through kalvex::callOp by running each beside a slow byte-by-byte
// reference on identically seeded buffers and comparing every byte, guards included. Random
// parameters pass through kalvex::checkFootprint first, and only accepted ones run, so that check
// and the kernels are tested against each other. Parameters travel as untyped pointers, so the
// code must match the type: 1 PAD, 2 IM2COL, 3 STRIDEDCOPY, 4 MEMSET, 5 ACTINIT. The random tests
// force one vector choice at a time and clear it afterwards, because the choice is global state.
// Fixed cases with hand-computed bytes and a table of expected footprint messages follow.
constexpr int64_t kArena = 256;
// Size of the constants area. The footprint check is told this same number, so it must stay equal
// to the size of the consts area built in expectSameAsReference.
constexpr int64_t kConstants = 64;
// Bytes on each side of an area. A stray reference access within 64 bytes lands in the guard; one
// further out makes at() throw instead.
constexpr size_t kGuard = 64;

// An area with guard bytes on both sides; at() throws outside the whole buffer.
struct Area {
  // Equal size and seed give equal bytes, guards included, which is what makes two areas
  // comparable after a run. Random content also makes a misplaced copy visible, where zeros would
  // hide it.
  explicit Area(int64_t size, uint32_t seed) : buf(kGuard + size + kGuard) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < buf.size(); i += 4) {
      const uint32_t v = rng();
      // The last word is cut to what is left, so a size that is no multiple of 4 does not write
      // past the vector.
      std::memcpy(buf.data() + i, &v, std::min<size_t>(4, buf.size() - i));
    }
  }
  // Kernels get this raw pointer, so their accesses are unchecked; the references go through at()
  // instead.
  uint8_t* base() { return buf.data() + kGuard; }
  // Offset 0 is the first byte after the lower guard. An offset below -64 turns into a huge size_t
  // and throws like one that is too large.
  uint8_t& at(int64_t off) { return buf.at(static_cast<size_t>(static_cast<int64_t>(kGuard) + off)); }
  std::vector<uint8_t> buf;
};

// ---------------------------------------------------------------- references

void refMemset(Area& a, const ZQM4R::MEMSET& p) {
  // Only the low byte of the value counts: 0x1FF fills with 0xFF, and so does -1. A size of zero
  // or less writes nothing.
  for (int32_t i = 0; i < p.size(); ++i) a.at(p.output_offset() + i) = p.value() & 0xFF;
}

void refActinit(Area& a, Area& c, const ZQM4R::ACTINIT& p) {
  for (int32_t i = 0; i < p.size(); ++i) a.at(p.output_offset() + i) = c.at(p.constants_offset() + i);
}

// Chunks go in index order and each is read completely before it is written. Both matter when
// source and destination overlap: a later chunk sees what earlier ones wrote, but never a
// half-written version of itself.
void refStridedCopy(Area& a, const ZQM4R::STRIDEDCOPY& p) {
  if (p.count() == 0 || p.chunk_size() == 0) return;
  for (int64_t i = 0; i < p.count(); ++i) {
    std::vector<uint8_t> chunk;
    for (int64_t k = 0; k < p.chunk_size(); ++k)
      chunk.push_back(a.at(p.input_offset() + i * p.input_stride() + k));
    for (int64_t k = 0; k < p.chunk_size(); ++k)
      a.at(p.output_offset() + i * p.output_stride() + k) = chunk[static_cast<size_t>(k)];
  }
}

// Number of kernel positions along one axis, or -1 for none. Size 4, kernel 3, dilation 1 and pads
// 1 and 1 leave 4 - 3 + 2 = 3 spare pixels, so stride 1 gives 4 positions. The division truncates
// toward zero, so -1 / 2 still yields one position, while -1 / 1 yields none. Stride 0 counts as a
// single position.
int64_t refPositions(int64_t size, int64_t k, int64_t d, int64_t pa, int64_t pb, int64_t s) {
  const int64_t num = size - ((k - 1) * d + 1) + pa + pb;
  const int64_t q = s == 0 ? 0 : num / s;
  return q < 0 ? -1 : q + 1;
}

// Writes, for each output position, every kernel tap in row then column order, packed without
// gaps. The write offset only moves forward, so output size is OH * OW * kernel height * kernel
// width * tap size.
void refIm2col(Area& a, const ZQM4R::IM2COL& p) {
  const int64_t OH = refPositions(p.input_height(), p.kernel_height(), p.dilation_height(),
                                  p.pad_top(), p.pad_bottom(), p.stride_height());
  const int64_t OW = refPositions(p.input_width(), p.kernel_width(), p.dilation_width(),
                                  p.pad_left(), p.pad_right(), p.stride_width());
  if (OH < 0 || OW < 0) return;
  int64_t w = p.output_offset();
  for (int64_t oy = 0; oy < OH; ++oy)
    for (int64_t ox = 0; ox < OW; ++ox)
      for (int64_t ky = 0; ky < p.kernel_height(); ++ky)
        for (int64_t kx = 0; kx < p.kernel_width(); ++kx) {
          // Source coordinates may be negative or past the image. With stride, pad and dilation 1,
          // position (1, 1) has its first tap at 1 - 1 + 0 = 0 on both axes.
          const int64_t iy = oy * p.stride_height() - p.pad_top() + ky * p.dilation_height();
          const int64_t ix = ox * p.stride_width() - p.pad_left() + kx * p.dilation_width();
          // Both axes are tested before an offset is formed. Otherwise a column of -1 would
          // silently read the last pixel of the row above instead of giving the pad value.
          const bool in = iy >= 0 && iy < p.input_height() && ix >= 0 && ix < p.input_width();
          // each tap moves as a whole (read, then written)
          std::vector<uint8_t> tap;
          // tap_size bytes are read at each pixel, independently of pixel_stride, so neighbouring
          // taps may overlap or leave gaps in the source.
          for (int64_t b = 0; b < p.tap_size(); ++b)
            tap.push_back(in ? a.at(p.input_offset() + (iy * p.input_width() + ix) * p.pixel_stride() + b)
                             : p.pad_value());
          for (uint8_t b : tap) a.at(w++) = b;
        }
}

// Nested loops, each with a lead fill before it and a trail fill after it. The source offset r is
// never rewound, so chunks are consumed one after another across all levels.
void refPad(Area& a, const ZQM4R::PAD& p) {
  int64_t w = p.output_offset(), r = p.input_offset();
  auto fill = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) a.at(w++) = p.pad_value();
  };
  fill(p.lead0());
  // The end is fixed once, after the lead, and tested only before a group starts. A group that has
  // begun is always finished, even past the end, and a group that writes nothing would loop
  // forever; the footprint check refuses such parameters.
  for (int64_t end0 = w + p.span0(); w < end0;) {
    fill(p.lead1());
    for (int64_t end1 = w + p.span1(); w < end1;) {
      fill(p.lead2());
      for (int64_t end2 = w + p.span2(); w < end2;) {
        fill(p.lead3());
        std::vector<uint8_t> chunk;  // each chunk moves as a whole
        for (int64_t i = 0; i < p.chunk_size(); ++i) chunk.push_back(a.at(r++));
        for (uint8_t b : chunk) a.at(w++) = b;
        fill(p.trail3());
      }
      fill(p.trail2());
    }
    fill(p.trail1());
  }
  fill(p.trail0());
}

// ---------------------------------------------------------------- random comparison

std::string footprintOf(unsigned long op, const void* params, int64_t arena = kArena) {
  // An empty string means the parameters are accepted; otherwise the text names the problem.
  return kalvex::checkFootprint(op, params, arena, kConstants);
}

// Runs the kernel and the reference on equal areas; guards must stay untouched.
template <typename P>
void expectSameAsReference(unsigned long op, const P& p, uint32_t seed,
                           const std::function<void(Area&, Area&, const P&)>& ref, int64_t arena) {
  Area got(arena, seed), want(arena, seed), consts(kConstants, seed + 1);
  // Taken before either run, so the guards can be compared with their original bytes.
  const std::vector<uint8_t> before = got.buf;
  // Kernel and reference work on separate areas but share the constants, which are read by
  // ACTINIT.
  kalvex::callOp(op, got.base(), consts.base(), &p);
  ref(want, consts, p);
  // Compares guards as well as the arena. Together with the loop below, which shows the reference
  // left its guards alone, this proves the kernel left them alone too.
  ASSERT_EQ(got.buf, want.buf) << "op " << op << " seed " << seed;
  for (size_t i = 0; i < kGuard; ++i) {
    ASSERT_EQ(want.buf[i], before[i]) << "footprint let the reference write below the arena";
    ASSERT_EQ(want.buf[want.buf.size() - 1 - i], before[before.size() - 1 - i])
        << "footprint let the reference write past the arena";
  }
}

// Under every vector choice this CPU runs (the data-movement kernels widen
// their moves when the float choice is a vector one).
template <typename P, typename Gen>
void randomCases(unsigned long op, Gen gen, const std::function<void(Area&, Area&, const P&)>& ref,
                 int64_t arena = kArena) {
  for (kalvex::cpu::Isa isa : kalvex::cpu::choices(kalvex::cpu::Family::Float)) {
    SCOPED_TRACE(kalvex::cpu::isaName(isa));
    ASSERT_TRUE(kalvex::cpu::force(kalvex::cpu::Family::Float, isa));
    // Seeded anew for each vector choice, so all of them face the same parameter sequence.
    std::mt19937 rng(1234 + op);
    int accepted = 0;
    for (uint32_t i = 0; i < 3000; ++i) {
      const P p = gen(rng);
      // Refused parameters must not run: the kernel works on raw pointers and could write outside
      // the buffer, and some loops would not end.
      if (!footprintOf(op, &p, arena).empty()) continue;
      ++accepted;
      expectSameAsReference<P>(op, p, i, ref, arena);
      // A failed ASSERT returns only from the helper it is in, so the failure has to be looked for
      // here to stop the loop.
      if (::testing::Test::HasFatalFailure()) break;
    }
    // Done before the early return, so that a failing case does not leave its vector choice forced
    // for later tests.
    kalvex::cpu::clearForced();
    if (::testing::Test::HasFatalFailure()) return;
    // Guards against an empty test: with nearly everything refused, the comparisons above would
    // pass without having run.
    EXPECT_GT(accepted, 300) << "the generator rarely makes usable parameters";
  }
}

// Both ends are included, so pick(rng, 0, 7) can index an array of 8.
int32_t pick(std::mt19937& rng, int32_t lo, int32_t hi) {
  return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
}

TEST(DataMovementRandom, MemsetMatchesReference) {
  randomCases<ZQM4R::MEMSET>(
      4,
      [](std::mt19937& r) {
        // Ranges reach slightly outside what is valid, here negative offsets and sizes and ends
        // past the arena, so the acceptance limit itself is exercised. The other small generators
        // do the same.
        return ZQM4R::MEMSET(pick(r, -8, kArena), pick(r, -2, 80), pick(r, -1000, 1000));
      },
      [](Area& a, Area&, const ZQM4R::MEMSET& p) { refMemset(a, p); });
}

TEST(DataMovementRandom, ActinitMatchesReference) {
  randomCases<ZQM4R::ACTINIT>(
      5,
      [](std::mt19937& r) {
        return ZQM4R::ACTINIT(pick(r, -4, kConstants), pick(r, -4, kArena), pick(r, -2, 40));
      },
      [](Area& a, Area& c, const ZQM4R::ACTINIT& p) { refActinit(a, c, p); });
}

TEST(DataMovementRandom, StridedCopyMatchesReference) {
  randomCases<ZQM4R::STRIDEDCOPY>(
      3,
      [](std::mt19937& r) {
        // Strides from -20 to 20 against chunks of up to 12 bytes give backward, repeated,
        // overlapping and gapped copies.
        return ZQM4R::STRIDEDCOPY(pick(r, -8, kArena), pick(r, -8, kArena), pick(r, -1, 8),
                                  pick(r, -1, 12), pick(r, -20, 20), pick(r, -20, 20));
      },
      [](Area& a, Area&, const ZQM4R::STRIDEDCOPY& p) { refStridedCopy(a, p); });
}

TEST(DataMovementRandom, StridedCopyOfManyChunksMatchesReference) {
  // The chunk sizes moved by fixed-size code, enough chunks for the grouped
  // moves, dense and strided outputs; sources and destinations apart or
  // overlapping as it comes.
  randomCases<ZQM4R::STRIDEDCOPY>(
      3,
      [](std::mt19937& r) {
        // 8 is listed twice and so drawn twice as often; 3 stands for sizes that are no power of
        // two.
        const int32_t chunk = std::array<int32_t, 8>{1, 2, 4, 8, 16, 32, 8, 3}[pick(r, 0, 7)];
        const int32_t count = pick(r, 1, 24);
        // Bounds the strides so that all chunks span roughly one arena at most: 24 chunks get
        // strides within 256 / 24 = 10. Wider strides would mostly be refused.
        const int32_t room = std::max<int32_t>(1, int32_t{kArena} / count);
        const int32_t in_stride = pick(r, -room, room);
        // Half of the cases pack the output densely, which free strides would rarely hit.
        const int32_t out_stride = pick(r, 0, 1) ? chunk : pick(r, -room, room);
        return ZQM4R::STRIDEDCOPY(pick(r, 0, int32_t{kArena}), pick(r, 0, int32_t{kArena}), count,
                                  chunk, in_stride, out_stride);
      },
      [](Area& a, Area&, const ZQM4R::STRIDEDCOPY& p) { refStridedCopy(a, p); });
}

TEST(DataMovementRandom, StridedCopyOfHalfPixelsMatchesReference) {
  // The first 8 bytes of 16-byte pixels, packed: enough chunks for the
  // grouped moves and tails, output apart from or overlapping the source.
  constexpr int64_t kBig = 1024;
  randomCases<ZQM4R::STRIDEDCOPY>(
      3,
      [](std::mt19937& r) {
        return ZQM4R::STRIDEDCOPY(pick(r, 0, 512), pick(r, 0, 900), pick(r, 1, 40), 8, 16, 8);
      },
      [](Area& a, Area&, const ZQM4R::STRIDEDCOPY& p) { refStridedCopy(a, p); }, kBig);
}

TEST(DataMovement, StridedCopyReadsNothingPastItsLastChunk) {
  // The source's last chunk ends where an inaccessible page begins; every
  // vector choice must stop reading at its last byte.
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  auto* base = static_cast<uint8_t*>(
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(base, MAP_FAILED);
  // With the second page inaccessible, a single byte read too far stops the test with a fault
  // instead of passing unnoticed.
  ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
  // A known pattern, so expected bytes can be computed from their source offset without keeping a
  // copy.
  for (size_t i = 0; i < page; ++i) base[i] = static_cast<uint8_t>(i * 7);
  for (kalvex::cpu::Isa isa : kalvex::cpu::choices(kalvex::cpu::Family::Float)) {
    ASSERT_TRUE(kalvex::cpu::force(kalvex::cpu::Family::Float, isa));
    // Multiples of 8 and 16 and counts one above them, so runs both with and without a leftover
    // chunk end at the page edge.
    for (int32_t count : {8, 9, 16, 17, 33}) {
      // Puts the last chunk at page - 8. For 8 chunks and a 4096-byte page, in is 3976 and the
      // last chunk starts at 3976 + 112 = 4088, ending exactly at 4096.
      const int32_t in = static_cast<int32_t>(page) - 16 * (count - 1) - 8;
      const ZQM4R::STRIDEDCOPY p(in, 0, count, 8, 16, 8);
      kalvex::callOp(3, base, nullptr, &p);
      for (int32_t c = 0; c < count; ++c)
        for (int32_t k = 0; k < 8; ++k)
          ASSERT_EQ(base[8 * c + k], static_cast<uint8_t>((in + 16 * c + k) * 7))
              << kalvex::cpu::isaName(isa) << " count " << count;
      // Restores the pattern under the output, so the next run starts from the same page contents.
      for (size_t i = 0; i < 8 * static_cast<size_t>(count); ++i) base[i] = static_cast<uint8_t>(i * 7);
    }
  }
  kalvex::cpu::clearForced();
  munmap(base, 2 * page);
}

TEST(DataMovementRandom, Im2colMatchesReference) {
  randomCases<ZQM4R::IM2COL>(
      2,
      [](std::mt19937& r) {
        // Zero and negative sizes, strides and dilations are drawn on purpose: stride 0 means one
        // position, and a negative extent must be refused or handled alike on both sides.
        return ZQM4R::IM2COL(pick(r, 0, 64), pick(r, 64, 128), pick(r, -3, 4), pick(r, -1, 3),
                             pick(r, -1, 5), pick(r, -1, 5), pick(r, -1, 3), pick(r, -1, 3),
                             pick(r, -1, 3), pick(r, -1, 3), pick(r, 0, 2), pick(r, 0, 2),
                             pick(r, -1, 2), pick(r, -1, 2), pick(r, -1, 2), pick(r, -1, 2),
                             static_cast<uint8_t>(pick(r, 0, 255)));
      },
      [](Area& a, Area&, const ZQM4R::IM2COL& p) { refIm2col(a, p); });
}

TEST(DataMovementRandom, Im2colOfWholePixelsMatchesReference) {
  // Taps of whole pixels, so kernel rows inside the source are contiguous runs.
  randomCases<ZQM4R::IM2COL>(
      2,
      [](std::mt19937& r) {
        const int32_t tap = std::array<int32_t, 4>{1, 4, 8, 16}[pick(r, 0, 3)];
        const int32_t dw = pick(r, -1, 2);
        // Chosen so that pixel stride times column dilation equals the tap size: tap 8 with
        // dilation 2 gives stride 4. Dilation -1 gives a negative stride, and the two signs
        // cancel. Tap 1 with dilation 2 divides to 0, so every tap reads the same pixel.
        const int32_t ps = dw == 0 ? tap : tap / dw;
        return ZQM4R::IM2COL(pick(r, 0, 100), pick(r, 0, 200), ps, tap, pick(r, 1, 3), pick(r, 1, 4),
                             pick(r, 1, 2), pick(r, 1, 3), pick(r, 1, 2), pick(r, 1, 2), pick(r, 1, 2), dw,
                             pick(r, 0, 1), pick(r, 0, 1), pick(r, -1, 2), pick(r, 0, 1),
                             static_cast<uint8_t>(pick(r, 0, 255)));
      },
      [](Area& a, Area&, const ZQM4R::IM2COL& p) { refIm2col(a, p); });
}

TEST(DataMovementRandom, Im2colApartFromItsSourceMatchesReference) {
  // The output past the whole source image: kernel rows as runs of the sizes
  // with moves of their own and of others, edge columns, rows outside the
  // source, and pixel strides that are no runs.
  constexpr int64_t kBig = 4096;
  randomCases<ZQM4R::IM2COL>(
      2,
      [](std::mt19937& r) {
        const int32_t tap = std::array<int32_t, 7>{4, 8, 16, 32, 3, 5, 1}[pick(r, 0, 6)];
        const int32_t dw = pick(r, 1, 2);
        // Three in four cases aim for contiguous runs; the rest leave 1 to 3 bytes between pixels.
        // The largest source, 6 x 8 pixels at stride 35 from offset 64, ends at 64 + 47 * 35 + 32
        // = 1741, below the lowest output offset of 1800.
        const int32_t ps = pick(r, 0, 3) ? (tap % dw == 0 ? tap / dw : tap) : tap + pick(r, 1, 3);
        return ZQM4R::IM2COL(pick(r, 0, 64), pick(r, 1800, 1900), ps, tap, pick(r, 1, 6),
                             pick(r, 1, 8), pick(r, 1, 4), pick(r, 1, 3), pick(r, 1, 2), pick(r, 1, 2),
                             pick(r, 1, 2), dw, pick(r, 0, 2), pick(r, 0, 2), pick(r, 0, 2),
                             pick(r, 0, 2), static_cast<uint8_t>(pick(r, 0, 255)));
      },
      [](Area& a, Area&, const ZQM4R::IM2COL& p) { refIm2col(a, p); }, kBig);
}

TEST(DataMovementRandom, PadMatchesReference) {
  randomCases<ZQM4R::PAD>(
      1,
      [](std::mt19937& r) {
        // The order is source, output, then span, lead and trail for levels 0 to 2, then chunk
        // size with its own lead and trail, and last the fill byte.
        return ZQM4R::PAD(pick(r, 0, 64), pick(r, 64, 128), pick(r, -2, 60), pick(r, 0, 4),
                          pick(r, 0, 4), pick(r, -2, 20), pick(r, 0, 2), pick(r, 0, 2),
                          pick(r, -2, 10), pick(r, 0, 2), pick(r, 0, 2), pick(r, 0, 4),
                          pick(r, 0, 2), pick(r, 0, 2), static_cast<uint8_t>(pick(r, 0, 255)));
      },
      [](Area& a, Area&, const ZQM4R::PAD& p) { refPad(a, p); });
}

TEST(DataMovementRandom, PadOfLongChunksMatchesReference) {
  // Chunks longer than the short moves, apart from or overlapping their
  // destinations.
  constexpr int64_t kBig = 2048;
  randomCases<ZQM4R::PAD>(
      1,
      [](std::mt19937& r) {
        const int32_t chunk = pick(r, 30, 200);
        // Spans derive from the chunk but need not fit it exactly. A 100-byte chunk with no fill
        // and a span2 of 104 starts a second chunk, since 100 is still below 104.
        const int32_t group = chunk + pick(r, 0, 8);
        return ZQM4R::PAD(pick(r, 0, 600), pick(r, 0, 1200), pick(r, 1, 3) * group, pick(r, 0, 4),
                          pick(r, 0, 4), group, 0, 0, group - pick(r, 0, 4), pick(r, 0, 4),
                          pick(r, 0, 4), chunk, pick(r, 0, 2), pick(r, 0, 2),
                          static_cast<uint8_t>(pick(r, 0, 255)));
      },
      [](Area& a, Area&, const ZQM4R::PAD& p) { refPad(a, p); }, kBig);
}

// ---------------------------------------------------------------- fixed cases

std::vector<uint8_t> run(unsigned long op, const void* params, std::vector<uint8_t> arena,
                         const std::vector<uint8_t>& constants = {}) {
  // The arena is passed by value, so callers can reuse their input vector. There are no guards and
  // no bounds check here: the vector must be large enough for whatever the parameters reach.
  kalvex::callOp(op, arena.data(), constants.data(), params);
  return arena;
}

TEST(DataMovement, NoneIgnoresItsParams) {
  std::vector<uint8_t> arena(16, 7);
  // Null parameters show that code 0 never reads them.
  kalvex::callOp(0, arena.data(), nullptr, nullptr);
  EXPECT_EQ(arena, std::vector<uint8_t>(16, 7));
}

TEST(DataMovement, FillsAndCopies) {
  const std::vector<uint8_t> zero(8, 0);
  const ZQM4R::MEMSET fill_ff(2, 3, 0x1FF), fill_none(0, 0, 5);
  EXPECT_EQ(run(4, &fill_ff, zero), (std::vector<uint8_t>{0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0}));
  EXPECT_EQ(run(4, &fill_none, zero), zero);

  const std::vector<uint8_t> consts{9, 8, 7, 6};
  const ZQM4R::ACTINIT init(1, 4, 3), init_none(0, 0, 0);
  EXPECT_EQ(run(5, &init, zero, consts), (std::vector<uint8_t>{0, 0, 0, 0, 8, 7, 6, 0}));
  EXPECT_EQ(run(5, &init_none, zero, consts), zero);
}

TEST(DataMovement, StridedCopyCases) {
  const std::vector<uint8_t> src{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* what;
    ZQM4R::STRIDEDCOPY p;
    std::vector<uint8_t> want;
  };
  // In the overlapping case, the first chunk copies 1, 2, 3 to offset 1, giving 1, 1, 2, 3, 5. The
  // second then reads 1, 2, 3 from offset 1 and writes it at offset 2, leaving 1, 1, 1, 2, 3.
  const Case cases[] = {
      {"chunk 0 copies nothing", {0, 8, 3, 0, 1, 1}, src},
      {"count 0 copies nothing", {0, 8, 0, 2, 1, 1}, src},
      {"stride 0 repeats one chunk", {0, 8, 3, 2, 0, 2},
       {1, 2, 3, 4, 5, 6, 7, 8, 1, 2, 1, 2, 1, 2, 0, 0}},
      {"dense packing of strided chunks", {0, 8, 3, 1, 3, 1},
       {1, 2, 3, 4, 5, 6, 7, 8, 1, 4, 7, 0, 0, 0, 0, 0}},
      // each chunk moves as a whole; the second reads what the first wrote
      {"overlapping chunks in order", {0, 1, 2, 3, 1, 1},
       {1, 1, 1, 2, 3, 6, 7, 8, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(3, &c.p, src), c.want) << c.what;
}

TEST(DataMovement, Im2colPadsTapsOutsideTheSource) {
  // 4x4 one-byte pixels 1..16, 3x3 kernel, strides and dilations 1, pads 1.
  std::vector<uint8_t> arena(16 + 16 * 9, 0);
  for (int i = 0; i < 16; ++i) arena[i] = static_cast<uint8_t>(i + 1);
  // Each axis has 4 - 3 + 2 + 1 = 4 positions, so there are 16 output rows of 9 bytes, starting at
  // offset 16.
  const ZQM4R::IM2COL p(0, 16, 1, 1, 4, 4, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0xEE);
  ASSERT_EQ(footprintOf(2, &p), "");
  const auto out = run(2, &p, arena);
  const std::vector<uint8_t> row0(out.begin() + 16, out.begin() + 25);
  EXPECT_EQ(row0, (std::vector<uint8_t>{0xEE, 0xEE, 0xEE, 0xEE, 1, 2, 0xEE, 5, 6}));
  // Row 5 is position (1, 1), the first whose kernel lies wholly inside the source, so it holds no
  // pad byte. Rows 0 and 15 are opposite corners.
  const std::vector<uint8_t> row5(out.begin() + 16 + 5 * 9, out.begin() + 16 + 6 * 9);
  EXPECT_EQ(row5, (std::vector<uint8_t>{1, 2, 3, 5, 6, 7, 9, 10, 11}));
  const std::vector<uint8_t> row15(out.end() - 9, out.end());
  EXPECT_EQ(row15, (std::vector<uint8_t>{11, 12, 0xEE, 15, 16, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST(DataMovement, Im2colKeepsOnePositionWhenOnePixelShort) {
  // Two source rows under a 3-row kernel with stride 2: (2 - 3) / 2 truncates to 0.
  std::vector<uint8_t> arena{1, 2, 0, 0, 0};
  // The one remaining position reads rows 0 and 1, and its third kernel row falls outside the
  // source, so it writes 1, 2 and the pad value.
  const ZQM4R::IM2COL p(0, 2, 1, 1, 2, 1, 3, 1, 2, 1, 1, 1, 0, 0, 0, 0, 0xAA);
  EXPECT_EQ(run(2, &p, arena), (std::vector<uint8_t>{1, 2, 1, 2, 0xAA}));
  const ZQM4R::IM2COL stride1(0, 2, 1, 1, 2, 1, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0xAA);
  EXPECT_EQ(run(2, &stride1, arena), arena) << "a quotient of -1 writes nothing";
}

TEST(DataMovement, PadSurroundsABlock) {
  // 2x3 block to 4x5 with one fill byte around it.
  std::vector<uint8_t> arena(6 + 20, 0);
  for (int i = 0; i < 6; ++i) arena[i] = static_cast<uint8_t>(i + 1);
  // Five fill bytes form the top row, then span0 10 holds two rows of 1 + 3 + 1 bytes, and five
  // more fill bytes form the bottom row.
  const ZQM4R::PAD p(0, 6, 10, 5, 5, 5, 0, 0, 5, 0, 0, 3, 1, 1, 0xF0);
  ASSERT_EQ(footprintOf(1, &p), "");
  const auto out = run(1, &p, arena);
  const std::vector<uint8_t> want{0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 1, 2, 3, 0xF0,
                                  0xF0, 4, 5, 6, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0, 0xF0};
  EXPECT_EQ(std::vector<uint8_t>(out.begin() + 6, out.end()), want);
}

TEST(DataMovement, PadCompletesTheLastGroupPastItsEnd) {
  // span2 4 with groups of 3 bytes: two groups, 6 bytes.
  std::vector<uint8_t> arena{1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0};
  // After the first group 3 bytes are written, still below 4, so a second group starts and ends at
  // 6. The outer spans of 1 are then already exceeded and stop.
  const ZQM4R::PAD p(0, 4, 1, 0, 0, 1, 0, 0, 4, 0, 0, 2, 1, 0, 0xCC);
  EXPECT_EQ(run(1, &p, arena), (std::vector<uint8_t>{1, 2, 3, 4, 0xCC, 1, 2, 0xCC, 3, 4, 0}));
}

// ---------------------------------------------------------------- footprints

struct FootprintCase {
  const char* what;
  unsigned long op;
  // A closure rather than a parameter pointer, so cases with different parameter types fit in one
  // table.
  std::function<std::string()> check;
  // The exact expected message, or empty where the parameters must be accepted.
  std::string problem;
};

// The parameters are captured by value, so their address is valid whenever the check runs, long
// after the temporary in the table is gone.
template <typename P>
std::function<std::string()> fp(unsigned long op, P p) {
  return [op, p] { return footprintOf(op, &p); };
}

TEST(DataMovementFootprint, RefusesWhatTheKernelsCannotRun) {
  // Many cases sit in pairs around a limit: 252 + 4 ends at 256 and fits, 252 + 5 does not; three
  // backward chunks from 8 start at 8, 4 and 0, but from 4 they reach -4. Empty work is accepted
  // at any offset. A pad whose inner loop makes no progress is refused only if that loop is
  // entered, so span0 0 passes.
  const FootprintCase cases[] = {
      {"memset up to the end", 4, fp(4, ZQM4R::MEMSET(kArena - 4, 4, 0)), ""},
      {"memset one past the end", 4, fp(4, ZQM4R::MEMSET(kArena - 4, 5, 0)),
       "writes past the activation area"},
      {"memset below the arena", 4, fp(4, ZQM4R::MEMSET(-1, 1, 0)), "writes past the activation area"},
      {"memset of nothing anywhere", 4, fp(4, ZQM4R::MEMSET(INT32_MAX, 0, 0)), ""},
      {"memset negative size", 4, fp(4, ZQM4R::MEMSET(0, -1, 0)), "has a negative size"},
      {"actinit past the constants", 5, fp(5, ZQM4R::ACTINIT(kConstants - 2, 0, 3)),
       "reads past the constants"},
      {"actinit negative size", 5, fp(5, ZQM4R::ACTINIT(0, 0, -3)), "has a negative size"},
      {"actinit past the arena", 5, fp(5, ZQM4R::ACTINIT(0, kArena - 1, 2)),
       "writes past the activation area"},
      {"stridedcopy negative count", 3, fp(3, ZQM4R::STRIDEDCOPY(0, 0, -1, 4, 4, 4)),
       "has a negative count"},
      {"stridedcopy negative chunk", 3, fp(3, ZQM4R::STRIDEDCOPY(0, 0, 2, -4, 4, 4)),
       "has a negative size"},
      {"stridedcopy backwards below the arena", 3, fp(3, ZQM4R::STRIDEDCOPY(4, 100, 3, 4, -4, 4)),
       "reads past the activation area"},
      {"stridedcopy backwards inside", 3, fp(3, ZQM4R::STRIDEDCOPY(8, 100, 3, 4, -4, 4)), ""},
      {"stridedcopy huge strides", 3,
       fp(3, ZQM4R::STRIDEDCOPY(0, 0, INT32_MAX, 1, INT32_MAX, 1)), "reads past the activation area"},
      {"pad with a zero-progress chunk loop", 1,
       fp(1, ZQM4R::PAD(0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0)), "would never end"},
      {"pad with a zero-progress level-2 loop", 1,
       fp(1, ZQM4R::PAD(0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0)), "would never end"},
      {"pad with empty spans writes its leads", 1,
       fp(1, ZQM4R::PAD(0, kArena - 3, 0, 2, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0)), ""},
      {"pad leads past the end", 1,
       fp(1, ZQM4R::PAD(0, kArena - 3, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
       "writes past the activation area"},
      {"pad negative lead", 1, fp(1, ZQM4R::PAD(0, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)),
       "has a negative size"},
      {"pad reading past the arena", 1,
       fp(1, ZQM4R::PAD(kArena - 2, 0, 4, 0, 0, 4, 0, 0, 4, 0, 0, 4, 0, 0, 0)),
       "reads past the activation area"},
      {"im2col negative tap", 2,
       fp(2, ZQM4R::IM2COL(0, 0, 1, -1, 2, 2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)), "has a negative size"},
      {"im2col output past the end", 2,
       fp(2, ZQM4R::IM2COL(0, kArena - 15, 1, 1, 4, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)),
       "writes past the activation area"},
      {"im2col source past the end", 2,
       fp(2, ZQM4R::IM2COL(kArena - 15, 0, 1, 1, 4, 4, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0)),
       "reads past the activation area"},
      {"im2col only fills, source anywhere", 2,
       fp(2, ZQM4R::IM2COL(INT32_MIN, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, -5, 0, 0, 0)), ""},
      {"im2col positions beyond 32 bits", 2,
       fp(2, ZQM4R::IM2COL(0, 0, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, INT32_MIN, INT32_MAX, 0, 0, 0)),
       "has extents that overflow"},
      {"unknown code", 50, [] { return footprintOf(50, nullptr); }, "has an unknown operation code"},
      {"none", 0, [] { return footprintOf(0, nullptr); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.check(), c.problem) << c.what;
}

}  // namespace
