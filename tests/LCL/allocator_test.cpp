// The device-memory allocator: reservation, best fit, rounding, merging,
// eviction, re-allocation; a seeded random run against a shadow byte map; the
// transfer buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "LCL/MemoryAllocator.h"

namespace {

using LCL::DeviceMemoryType;
using LCL::MemoryAllocator;
using LCL::MemoryRegion;
using LCL::MemoryRegionPtr;

// Each allocator test checks the visible state, which is the free blocks, the handles' addresses
// and sizes, the capacity and check(). The table test and the eviction test write that state as
// text like "0x30+0xd0" and compare it with hand-worked strings. The random test keeps its own
// list of live regions in allocation order, predicts each step's effect on it, then rebuilds a map
// of the memory from the list and the free blocks. The order of that list matters, because
// eviction is judged by age. kMax, the largest size_t, is also the request that asks for the
// largest free block.
constexpr size_t kMax = std::numeric_limits<size_t>::max();

// Blocks appear in the order freeBlocksGet yields them, so the expected strings also pin address
// order. A full memory gives an empty string.
std::string blocksText(MemoryAllocator& a) {
  std::string text;
  for (const auto& [offset, size] : a.freeBlocksGet())
    text += fmt::format("{}{:#x}+{:#x}", text.empty() ? "" : " ", offset, size);
  return text;
}

// A freed region still prints its old address with size 0, as in "0x40+0x0", while a failed
// allocation prints "null"; the expected strings rely on that difference.
std::string regionsText(const std::vector<MemoryRegionPtr>& regions) {
  std::string text;
  for (const MemoryRegionPtr& r : regions) {
    text += text.empty() ? "" : " ";
    text += r ? fmt::format("{:#x}+{:#x}", r->addr, r->size) : "null";
  }
  return text;
}

// The sum wraps for n above kMax - 15, so callers must keep such sizes out. For example 0x21 gives
// 0x30, and 0x30 stays 0x30.
size_t roundUp16(size_t n) { return (n + 15) / 16 * 16; }

TEST(MemoryAllocator, Cases) {
  using Steps = std::function<void(MemoryAllocator&, std::vector<MemoryRegionPtr>&)>;
  struct Case {
    const char* what;
    size_t total;
    std::vector<MemoryRegion> reserved;
    Steps steps;
    const char* blocks;    // free blocks afterwards, by address
    // Listed in the order the steps pushed them, which need not be address order.
    const char* regions;   // the regions the steps kept
    // The total less the reserved ranges after rounding, whatever is allocated: 0x1000 with
    // 0x108+0x10 reserved loses 0x100..0x120, leaving 0xFE0.
    size_t capacity;
  };
  const auto csram = [](uint64_t addr, uint64_t size) {
    return MemoryRegion(DeviceMemoryType::CSRAM, addr, size);
  };
  const auto keep = [](std::vector<size_t> sizes) {
    // The sizes are captured by copy because the returned step runs later, in the loop over the
    // cases, when the parameter no longer exists.
    return [sizes](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
      for (size_t s : sizes) kept.push_back(a.alloc(s, false));
    };
  };
  const Steps none = [](MemoryAllocator&, std::vector<MemoryRegionPtr>&) {};
  const Case cases[] = {
      {"a reserved region splits the memory", 0x1000, {csram(0x100, 0x20)}, none,
       "0x0+0x100 0x120+0xee0", "", 0xFE0},
      {"an unaligned reserved region: start rounded down, end rounded up", 0x1000,
       {csram(0x108, 0x10)}, none, "0x0+0x100 0x120+0xee0", "", 0xFE0},
      {"the ring's place at the start of a 2 MiB buffer", 0x200000,
       {MemoryRegion(DeviceMemoryType::HOST_LOCKED, 0, 0x1000)}, none, "0x1000+0x1ff000", "",
       0x1FF000},
      {"a reserved region past the end", 0x1000, {csram(0x2000, 0x10)}, none, "0x0+0x1000", "",
       0x1000},
      {"a reserved region of size 0", 0x1000, {csram(0x100, 0)}, none, "0x0+0x1000", "", 0x1000},
      {"reserved regions given out of order", 0x1000, {csram(0x800, 0x10), csram(0x100, 0x10)},
       none, "0x0+0x100 0x110+0x6f0 0x810+0x7f0", "", 0xFE0},
      {"best fit takes the 0x40 block and leaves 0x10 after it", 0x150, {csram(0x40, 0x10)},
       keep({0x30}), "0x30+0x10 0x50+0x100", "0x0+0x30", 0x140},
      {"a request is rounded up to the alignment, its size kept", 0x100, {}, keep({0x21}),
       "0x30+0xd0", "0x0+0x21", 0x100},
      {"among equal blocks the one freed first",
       0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         std::vector<MemoryRegionPtr> r;
         for (int i = 0; i < 4; ++i) r.push_back(a.alloc(0x40, false));
         // The block at 0x80 is freed before the one at 0x0, so the next 0x40 request lands at
         // 0x80 although 0x0 is lower. The other two regions stay allocated after r goes out of
         // scope: dropping a handle does not free its memory.
         a.free(r[2]);
         a.free(r[0]);
         kept.push_back(a.alloc(0x40, false));
       },
       "0x0+0x40", "0x80+0x40", 0x100},
      {"0 bytes: no region, nothing evicted", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         // The memory is filled first so that the 0-byte request with eviction allowed has a
         // region it could wrongly evict.
         kept.push_back(a.alloc(0x100, false));
         kept.push_back(a.alloc(0, true));
       },
       "", "0x0+0x100 null", 0x100},
      {"0 bytes leave the blocks as they were", 0x150, {csram(0x40, 0x10)}, keep({0}),
       "0x0+0x40 0x50+0x100", "null", 0x140},
      {"the largest size asks for the largest free block", 0x150, {csram(0x40, 0x10)},
       keep({kMax}), "0x0+0x40", "0x50+0x100", 0x140},
      {"sizes within 15 of the largest value fail", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         // Adding 15 to kMax - 1 or kMax - 14 wraps to a tiny number, which would look like a
         // request that fits. kMax - 15 is the largest size that rounds without wrapping and must
         // fail simply for being too large.
         kept.push_back(a.alloc(kMax - 1, true));
         kept.push_back(a.alloc(kMax - 14, false));
         kept.push_back(a.alloc(kMax - 15, true));
       },
       "0x0+0x100", "null null null", 0x100},
      {"a re-allocation within 15 of the largest value fails and gives its block back", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         MemoryRegionPtr r = a.alloc(0x40, false);
         // This copy of the handle is taken before the call, so it shows the old region at size 0,
         // while r itself has been set to null.
         kept.push_back(r);
         EXPECT_FALSE(a.realloc(r, kMax - 1, true));
         kept.push_back(r);
       },
       "0x0+0x100", "0x0+0x0 null", 0x100},
      {"larger than the memory", 0x100, {}, keep({0x101, 0x100}), "", "null 0x0+0x100", 0x100},
      {"freeing between two free blocks leaves one block", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         std::vector<MemoryRegionPtr> r;
         for (int i = 0; i < 4; ++i) r.push_back(a.alloc(0x40, false));
         a.free(r[0]);
         a.free(r[2]);
         // The middle block 0x40..0x80 touches a free block on both sides, so all three must join
         // into 0x0+0xc0.
         a.free(r[1]);
         kept = r;
       },
       "0x0+0xc0", "0x0+0x0 0x40+0x0 0x80+0x0 0xc0+0x40", 0x100},
      {"re-allocating smaller keeps the offset and gives back the tail", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         MemoryRegionPtr r = a.alloc(0x80, false);
         // This neighbour at 0x80 keeps the returned tail 0x30..0x80 apart from the free end at
         // 0xc0, so the tail shows as its own block.
         kept.push_back(a.alloc(0x40, false));
         EXPECT_TRUE(a.realloc(r, 0x30, false));
         kept.push_back(r);
       },
       "0x30+0x50 0xc0+0x40", "0x80+0x40 0x0+0x30", 0x100},
      {"re-allocating larger moves the region", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         MemoryRegionPtr r = a.alloc(0x40, false);
         // The neighbour at 0x40 stops r from growing where it is, so only the free half at 0x80
         // can hold the new size.
         kept.push_back(a.alloc(0x40, false));
         EXPECT_TRUE(a.realloc(r, 0x80, false));
         kept.push_back(r);
       },
       "0x0+0x40", "0x40+0x40 0x80+0x80", 0x100},
      {"re-allocating a freed handle allocates anew", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         MemoryRegionPtr r = a.alloc(0x40, false);
         a.free(r);
         EXPECT_TRUE(a.realloc(r, 0x20, false));
         kept.push_back(r);
       },
       "0x20+0xe0", "0x0+0x20", 0x100},
      {"shrinking to 0 frees, past the size changes nothing", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         kept = {a.alloc(0x40, false), a.alloc(0x28, false)};
         a.shrink(kept[0], 0);
         // 0x28 already occupies 0x30 bytes, so asking for 0x30 leaves both the recorded size and
         // the free block at 0x70 alone.
         a.shrink(kept[1], 0x30);
       },
       "0x0+0x40 0x70+0x90", "0x0+0x0 0x40+0x28", 0x100},
      {"shrinking gives back the tail beyond the new size rounded up", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         kept = {a.alloc(0x80, false), a.alloc(0x10, false)};
         a.shrink(kept[0], 0x11);
       },
       "0x20+0x60 0x90+0x70", "0x0+0x11 0x80+0x10", 0x100},
      {"freeAll: every region size 0, the free capacity in one block", 0x1000,
       {csram(0x100, 0x20)},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         // The first request fits the gap before the reserved range exactly, and the others go
         // after it at 0x120 and 0x160. Freeing them all must still leave the reserved range as a
         // hole between two free blocks.
         kept = {a.alloc(0x100, false), a.alloc(0x40, false), a.alloc(0x33, false)};
         a.freeAll();
       },
       "0x0+0x100 0x120+0xee0", "0x0+0x0 0x120+0x0 0x160+0x0", 0xFE0},
      {"a range inside a free block never shortens it", 0x100, {},
       [](MemoryAllocator& a, std::vector<MemoryRegionPtr>& kept) {
         kept = {a.alloc(0x40, false), a.alloc(0x40, false)};
         // After this the whole 0x100 bytes are free while both old handles keep their sizes.
         // Freeing the second one names 0x40..0x80 inside that free block, which must stay whole.
         a.init(DeviceMemoryType::CSRAM, 0x100, {}, 16, 0);  // forgets both
         a.free(kept[1]);
       },
       "0x0+0x100", "0x0+0x40 0x40+0x0", 0x100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected addresses are offsets from 0, so the base 0xFD000000 does not appear in them.
    MemoryAllocator a(DeviceMemoryType::CSRAM, c.total, c.reserved, 16, 0xFD000000);
    std::vector<MemoryRegionPtr> kept;
    c.steps(a, kept);
    EXPECT_EQ(blocksText(a), c.blocks);
    EXPECT_EQ(regionsText(kept), c.regions);
    EXPECT_EQ(a.freeCapacityGet(), c.capacity);
    EXPECT_TRUE(a.check());
    for (const MemoryRegionPtr& r : kept)
      if (r && r->size) {
        EXPECT_EQ(r->type, DeviceMemoryType::CSRAM);
      }
  }
}

TEST(MemoryAllocator, DefaultAllocatorManagesNothing) {
  MemoryAllocator a;
  EXPECT_EQ(static_cast<uint32_t>(a.typeGet()), 0xFFFFFFFFu);
  EXPECT_EQ(a.totalGet(), 0u);
  EXPECT_EQ(a.alloc(16, true), nullptr);
  EXPECT_EQ(a.largestFree(), 0u);
  EXPECT_EQ(a.totalFree(), 0u);
  EXPECT_TRUE(a.check());
}

// Eviction frees in allocation order, not address order: a re-allocated
// region becomes the newest.
TEST(MemoryAllocator, EvictionFreesTheOldestFirst) {
  MemoryAllocator a(DeviceMemoryType::DDR, 0x1000, {}, 16, 0);
  // Not const, unlike the others, because realloc takes the handle itself and can change it.
  MemoryRegionPtr first = a.alloc(0x400, false);
  const MemoryRegionPtr second = a.alloc(0x400, false);
  const MemoryRegionPtr third = a.alloc(0x400, false);
  ASSERT_EQ(regionsText({first, second, third}), "0x0+0x400 0x400+0x400 0x800+0x400");

  // Without eviction a request that does not fit fails and frees nothing.
  EXPECT_EQ(a.alloc(0x800, false), nullptr);
  EXPECT_EQ(regionsText({first, second, third}), "0x0+0x400 0x400+0x400 0x800+0x400");

  // first's own block and the last 0x400 are free, not together: the oldest
  // other allocation (second) goes.
  ASSERT_TRUE(a.realloc(first, 0x500, true));
  EXPECT_EQ(regionsText({first, second, third}), "0x0+0x500 0x400+0x0 0x800+0x400");

  // Now third is older than first: it goes, and that alone makes room.
  const MemoryRegionPtr next = a.alloc(0x700, true);
  EXPECT_EQ(regionsText({first, third, next}), "0x0+0x500 0x800+0x0 0x500+0x700");
  EXPECT_TRUE(a.check());
}

// Every operation in random order, eviction included; after each step the
// live regions, the reserved range and the free blocks must tile the memory
// exactly, and only regions the step may drop have size 0.
TEST(MemoryAllocator, RandomRunAgainstShadowMap) {
  constexpr size_t kTotal = 0x2000;
  const MemoryRegion reserved(DeviceMemoryType::HOST_LOCKED, 0x208, 0x30);  // 0x200..0x240
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    // A seed replays the same steps with one standard library; how the distribution maps the
    // numbers is left to the implementation, so another library may give a different run.
    std::mt19937 rng(seed);
    // Returns 0 to n - 1. n must not be 0, or n - 1 wraps to the full range.
    const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
    // Mixes the edge sizes (0, kMax, the fifteen values just below it, just over the total) with
    // aligned sizes up to 0x200 and arbitrary ones up to 0x300.
    const auto randomSize = [&]() -> size_t {
      switch (pick(10)) {
        case 0: return 0;
        case 1: return kMax;
        case 2: return kMax - 1 - pick(15);
        case 3: return kTotal + 1 + pick(64);
        case 4: case 5: return 16 * (1 + pick(32));
        default: return 1 + pick(0x300);
      }
    };
    MemoryAllocator a(DeviceMemoryType::HOST_LOCKED, kTotal, {reserved}, 16, 0);
    std::vector<MemoryRegionPtr> order;  // the live regions, oldest first

    for (int step = 0; step < 2000; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      std::set<const MemoryRegion*> mayDrop;
      bool evict = false;
      // With no live region the step must be an allocation, since the other operations need a
      // target.
      const size_t op = order.empty() ? 0 : pick(20);
      // The copy records ages before the step and keeps the regions alive, so the pointer
      // comparisons below stay valid.
      const std::vector<MemoryRegionPtr> before = order;
      MemoryRegionPtr target = (op >= 8 && !order.empty()) ? order[pick(order.size())] : nullptr;
      if (target) mayDrop.insert(target.get());
      std::string what;
      if (op < 8) {  // alloc
        evict = pick(2) == 1;
        const size_t asked = randomSize();
        what = fmt::format("alloc {:#x} evict {}", asked, evict);
        // Read before the call, because the allocation itself changes the largest free block.
        const size_t s = asked == kMax ? a.largestFree() : asked;
        const MemoryRegionPtr r = a.alloc(asked, evict);
        if (r) {
          EXPECT_EQ(r->size, s) << what;
          EXPECT_EQ(r->type, DeviceMemoryType::HOST_LOCKED);
          order.push_back(r);
        }
      } else if (op < 12) {  // realloc
        evict = pick(2) == 1;
        const size_t asked = randomSize();
        what = fmt::format("realloc {:#x}+{:#x} to {:#x} evict {}", target->addr, target->size, asked,
                           evict);
        const size_t s = asked == kMax ? a.largestFree() : asked;
        // Predicts whether the region keeps its place and its age. 0x40 to 0x28 does, as 0x40
        // exceeds 0x30; 0x33 to 0x31 does not, as 0x31 rounds up to 0x40. The size limit is tested
        // first so that roundUp16 cannot wrap.
        const bool inPlace = s != 0 && s < kMax - 15 && target->size > roundUp16(s);
        // realloc may null the handle it is given, so it gets a copy and target stays usable for
        // the checks.
        MemoryRegionPtr handle = target;
        const bool ok = a.realloc(handle, asked, evict);
        order.erase(std::find(order.begin(), order.end(), target));
        if (ok && handle) {
          EXPECT_EQ(handle.get(), target.get());
          EXPECT_EQ(handle->size, s);
          // Evicted regions are still in order here, so the old index is still the right place; a
          // moved region goes to the end as the newest.
          if (inPlace)
            order.insert(std::find(before.begin(), before.end(), target) - before.begin() + order.begin(),
                         target);
          else
            order.push_back(target);
        } else {
          EXPECT_EQ(handle, nullptr) << what;
          EXPECT_EQ(target->size, 0u);
        }
      } else if (op < 15) {  // shrink
        const size_t s = pick(target->size + 0x40);
        what = fmt::format("shrink {:#x}+{:#x} to {:#x}", target->addr, target->size, s);
        const uint64_t was = target->size;
        a.shrink(target, s);
        // The size changes only if whole granules come free: 0x33 shrunk to 0x31 stays 0x33.
        EXPECT_EQ(target->size, s == 0 ? 0 : was > roundUp16(s) ? s : was) << what;
      } else if (op < 19) {
        what = "free";
        a.free(target);
        EXPECT_EQ(target->size, 0u);
      } else {
        what = "freeAll";
        for (const auto& r : order) mayDrop.insert(r.get());
        a.freeAll();
      }
      SCOPED_TRACE(what);

      // Regions that went to size 0: the step's own, or the oldest ones when it evicted.
      std::vector<MemoryRegionPtr> dropped;
      for (const MemoryRegionPtr& r : order)
        if (r->size == 0) dropped.push_back(r);
      std::erase_if(order, [](const MemoryRegionPtr& r) { return r->size == 0; });
      size_t oldest = 0;
      for (const MemoryRegionPtr& r : dropped) {
        if (mayDrop.count(r.get())) continue;
        ASSERT_TRUE(evict) << "dropped without eviction";
        // Evicted regions are the oldest ones, in order, apart from the target.
        while (oldest < before.size() && before[oldest] == target) ++oldest;
        ASSERT_LT(oldest, before.size());
        EXPECT_EQ(before[oldest].get(), r.get()) << "evicted out of order";
        ++oldest;
      }

      // Shadow map of 16-byte granules (every start and size is checked to be
      // aligned): 1 reserved, 2 live, 3 free; each granule exactly one of them.
      std::vector<uint8_t> shadow(kTotal / 16, 0);
      std::fill(shadow.begin() + 0x200 / 16, shadow.begin() + 0x240 / 16, 1);
      // Fails on the first granule already taken. Offsets and ends must be aligned and inside the
      // memory, which the callers assert first, as the index is not checked here.
      const auto mark = [&](uint64_t offset, uint64_t size, uint8_t as) {
        for (uint64_t g = offset / 16; g < (offset + size) / 16; ++g) {
          if (shadow[g] != 0) return false;
          shadow[g] = as;
        }
        return true;
      };
      for (const MemoryRegionPtr& r : order) {
        ASSERT_EQ(r->addr % 16, 0u);
        ASSERT_LE(r->addr + roundUp16(r->size), kTotal);
        ASSERT_TRUE(mark(r->addr, roundUp16(r->size), 2))
            << fmt::format("{:#x}+{:#x} overlaps", r->addr, r->size);
      }
      uint64_t lastEnd = 0;
      // Without this flag a free block at offset 0 would fail the comparison with the initial
      // lastEnd of 0.
      bool firstBlock = true;
      size_t largest = 0, sum = 0;
      for (const auto& [offset, size] : a.freeBlocksGet()) {
        ASSERT_EQ(offset % 16, 0u);
        ASSERT_EQ(size % 16, 0u);
        ASSERT_GT(size, 0u);
        ASSERT_LE(offset + size, kTotal);
        if (!firstBlock) {
          // Strictly greater, so neighbours that should have been merged fail, and so do blocks
          // listed out of address order.
          ASSERT_GT(offset, lastEnd) << "free blocks touch";
        }
        firstBlock = false;
        lastEnd = offset + size;
        largest = std::max(largest, size);
        sum += size;
        ASSERT_TRUE(mark(offset, size, 3)) << fmt::format("free {:#x}+{:#x} is in use", offset, size);
      }
      ASSERT_EQ(std::count(shadow.begin(), shadow.end(), 0), 0) << "memory lost";
      ASSERT_EQ(a.largestFree(), largest);
      ASSERT_EQ(a.totalFree(), sum);
      ASSERT_TRUE(a.check());
    }
  }
}

TEST(DataBuffer, OwnedZeroedBytes) {
  for (size_t size : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(size);
    LCL::DataBuffer b(size);
    EXPECT_EQ(b.id, 0);
    EXPECT_EQ(b.name, "");
    // The braces make a one-element vector holding size, so the shape has one dimension, which is
    // 0 for the empty buffer.
    EXPECT_EQ(b.shape, std::vector<size_t>{size});
    EXPECT_EQ(b.quant_params.axis, -1);
    ASSERT_EQ(b.quant_params.scales.size(), 1u);
    EXPECT_EQ(b.quant_params.scales[0].scale, 1.0);
    EXPECT_EQ(b.quant_params.scales[0].zero_point, 0);
    // Holds for size 0 too: an empty buffer still has a non-null pointer.
    EXPECT_NE(b.data, nullptr);
    EXPECT_FALSE(b.is_external);
    EXPECT_EQ(b.element_count, size);
    EXPECT_EQ(b.element_size, 1u);
    EXPECT_EQ(*b.element_type, typeid(uint8_t));
    const auto* bytes = static_cast<const uint8_t*>(b.data);
    EXPECT_EQ(std::count(bytes, bytes + size, 0), static_cast<long>(size));
  }
}

}  // namespace
