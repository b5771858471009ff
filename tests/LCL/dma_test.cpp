// The locked DMA buffer and descriptor chains: the buffer's size, bounce
// blocks and their grants, chains counted and laid out for the descriptor
// area, and chains followed by the stand-in firmware.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "RingFixture.h"

namespace lcltest {
namespace {

using LCL::DmaDescriptor;
using LCL::MemoryRegionPtr;
using LCL::TaviDMA;
using LCL::kDmaFlagSendIrq;
using LCL::kDmaFlagUseNext;

// The page size that the expected chains are built on: each page makes one data descriptor of 4096
// bytes.
constexpr size_t kPage = 4096;

// Page-aligned user memory, so that n pages make n scatter-gather entries.
struct Pages {
  explicit Pages(size_t n) : size(n * kPage) {
    // An anonymous mapping starts on a page boundary, which a plain heap block would not promise;
    // an unaligned start would spread the data over one more page.
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data = static_cast<uint8_t*>(p);
  }
  ~Pages() { munmap(data, size); }
  // A copy would unmap the same range twice.
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* data;
  size_t size;
};

TEST(DmaBuffer, IsFourMiBElseTwo) {
  struct Case {
    uint64_t largestBlock;
    uint64_t buffer;
    size_t largestFree;
  };
  // The driver limit of 0x300000 lies between the two sizes, so 4 MiB is refused and 2 MiB
  // granted. Either way the first 0x1000 bytes belong to the ring: 0x200000 - 0x1000 = 0x1FF000.
  for (const Case& c : {Case{0, 0x400000, 0x3FF000}, Case{0x300000, 0x200000, 0x1FF000}}) {
    SCOPED_TRACE(c.largestBlock);
    Ring r({.largestBlock = c.largestBlock});
    EXPECT_EQ(r.dma().bufferGet().size, c.buffer);
    EXPECT_EQ(r.dma().bufferGet().paddr, kBufferBus);
    EXPECT_EQ(r.dma().allocatorGet().largestFree(), c.largestFree) << "the ring's place is reserved";
    EXPECT_EQ(r.dma().descAreaAddrGet(), kDescArea);
    EXPECT_EQ(r.dma().descAreaSizeGet(), 0x1400u);
  }
  // The fixture is told not to initialise, so that the failure surfaces in the call below and not
  // in its constructor.
  Ring r({.largestBlock = 0x100000, .initialize = false});
  EXPECT_EQ(failureOf([&] { r.rpc->initialize(); }),
            (Failure{r.desc() + ": fail to allocate locked buffer for DMA transfers",
                     ZQErrorID::INSUFFICIENT_MEMORY}));
}

TEST(DmaBuffer, AnInitialisationAgainGivesTheOldBufferBack) {
  Ring r;
  ASSERT_TRUE(r.fake.blockExists(r.chip->address(), 1));
  // Called directly on a working ring, with the ring's place of 0x1000 bytes at offset 0. The
  // driver's block 1 has to go and block 2 take its place.
  r.dma().initialize(LCL::MemoryRegion(LCL::DeviceMemoryType::HOST_LOCKED, 0, 0x1000),
                     r.context.udmaInfoAddr);
  EXPECT_FALSE(r.fake.blockExists(r.chip->address(), 1));
  EXPECT_TRUE(r.fake.blockExists(r.chip->address(), 2));
  r.rpc.reset();
  EXPECT_FALSE(r.fake.blockExists(r.chip->address(), 2)) << "freed with the ring";
}

TEST(DmaBounce, AGrantIsTheBlockOrTheLargestFreeOne) {
  Ring r({.firmware = false});
  TaviDMA& dma = r.dma();
  auto* buffer = static_cast<uint8_t*>(dma.bufferGet().vaddr);
  // 0x100 bytes more than the buffer can hold, for the case that asks for too much.
  const std::vector<uint8_t> data = pattern(0x3FF000 + 0x100);
  struct Case {
    size_t size;
    size_t granted;
  };
  // A size that is no multiple of the granule is granted exactly, here 5 bytes. A request above
  // the free space is cut to 0x3FF000 instead of refused, and the caller learns of it through
  // granted.
  for (const Case& c : {Case{0x10, 0x10}, Case{5, 5}, Case{0x3FF000, 0x3FF000}, Case{0x3FF100, 0x3FF000}}) {
    SCOPED_TRACE(c.size);
    // The fill makes one byte copied too many visible just behind the block.
    memset(buffer + 0x1000, 0xEE, 0x3FF000);
    size_t granted = 0;
    const MemoryRegionPtr block = dma.memoryPrepareBuf(TaviDMA::SEND, data.data(), c.size, &granted);
    EXPECT_EQ(granted, c.granted);
    EXPECT_EQ(block->size, c.granted);
    EXPECT_EQ(block->addr, 0x1000u);
    EXPECT_EQ(memcmp(buffer + block->addr, data.data(), c.granted), 0);
    if (c.granted < 0x3FF000) {
      EXPECT_EQ(buffer[block->addr + c.granted], 0xEE) << "no more copied";
    }
    dma.memoryWrapupBuf(block, TaviDMA::SEND, nullptr);
    EXPECT_EQ(dma.allocatorGet().largestFree(), 0x3FF000u);
  }
  // This takes all the free space. With nothing left even one byte cannot be granted, and only
  // then is the request refused.
  const MemoryRegionPtr all = dma.memoryPrepareBuf(TaviDMA::RECEIVE, nullptr, 0x3FF000);
  EXPECT_EQ(failureOf([&] { dma.memoryPrepareBuf(TaviDMA::SEND, data.data(), 1); }),
            (Failure{r.desc() + ": all pre-locked memory for DMA transfer is exhausted",
                     ZQErrorID::INSUFFICIENT_MEMORY}));
  dma.memoryWrapupBuf(all, TaviDMA::RECEIVE, nullptr);
  EXPECT_TRUE(dma.allocatorGet().check());
}

TEST(DmaBounce, AReceiveIsCopiedOutOnlyWithAHostPointer) {
  Ring r({.firmware = false});
  TaviDMA& dma = r.dma();
  auto* buffer = static_cast<uint8_t*>(dma.bufferGet().vaddr);
  std::vector<uint8_t> host(64, 0x11);
  MemoryRegionPtr block = dma.memoryPrepareBuf(TaviDMA::RECEIVE, host.data(), 64);
  // Stands for the device writing into the bounce block.
  memset(buffer + block->addr, 0x22, 64);
  // With no host pointer the received bytes are discarded, which leaves the host's data untouched,
  // but the block is still freed.
  dma.memoryWrapupBuf(block, TaviDMA::RECEIVE, nullptr);
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0x11));
  EXPECT_EQ(dma.allocatorGet().largestFree(), 0x3FF000u) << "freed all the same";
  block = dma.memoryPrepareBuf(TaviDMA::RECEIVE, host.data(), 64);
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0x11)) << "nothing copied in for a receive";
  memset(buffer + block->addr, 0x22, 64);
  dma.memoryWrapupBuf(block, TaviDMA::RECEIVE, host.data());
  EXPECT_EQ(host, std::vector<uint8_t>(64, 0x22));
  // A null block is accepted and nothing is done, so a caller may wrap up without having prepared
  // one.
  dma.memoryWrapupBuf(nullptr, TaviDMA::RECEIVE, host.data());
}

// ---------------------------------------------------------------------------
// Descriptor chains.

std::vector<DmaDescriptor> chainOf(TaviDMA& dma, const MemoryRegionPtr& region) {
  // The region's address is an offset into the buffer and its size a whole number of 40-byte
  // descriptors, so the division gives their count.
  std::vector<DmaDescriptor> out(region->size / sizeof(DmaDescriptor));
  memcpy(out.data(), static_cast<const uint8_t*>(dma.bufferGet().vaddr) + region->addr,
         out.size() * sizeof(DmaDescriptor));
  return out;
}

// The descriptor as the device fetches it: 24 bits of size, then the flags byte.
TEST(DmaChains, ADescriptorIsFortyBytesWithItsSizeAndFlagsInOneWord) {
  DmaDescriptor d{};
  // Every byte of each field is distinct, so a shifted or swapped field shows. In the expected
  // bytes, lowest first, the size fills 24 to 26 as 56 34 12 and the flags byte 27 as 0x21.
  d.sys_addr = 0x0102030405060708;
  d.ext_addr = 0x1112131415161718;
  d.dma_size = 0x123456;
  d.flags = kDmaFlagUseNext | kDmaFlagSendIrq;
  d.next_desc = 0x2122232425262728;
  uint8_t bytes[40];
  memcpy(bytes, &d, sizeof bytes);
  const uint8_t expected[40] = {8,    7,    6,    5,    4,    3,    2,    1,    0,    0,
                                0,    0,    0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11,
                                0,    0,    0,    0,    0x56, 0x34, 0x12, 0x21, 0,    0,
                                0,    0,    0x28, 0x27, 0x26, 0x25, 0x24, 0x23, 0x22, 0x21};
  EXPECT_EQ(memcmp(bytes, expected, sizeof bytes), 0);
}

// A bank holds D = 21 descriptors. If more are to follow, one of them is a link and 20 carry data;
// the last bank needs no link. So 21 pages take 21, 22 take 1 + 20 + 2 = 23, 41 take 1 + 20 + 21 =
// 42, and 45 take two full banks of 21 and 5 more, 47.
TEST(DmaChains, CountOneLinkPerFullBank) {
  struct Case {
    size_t entries;
    size_t total;
  };
  for (const Case& c : {Case{1, 1}, Case{10, 10}, Case{20, 20}, Case{21, 21}, Case{22, 23},
                        Case{41, 42}, Case{45, 47}}) {
    SCOPED_TRACE(c.entries);
    Ring r({.firmware = false});  // D = 0x1400 / 240 = 21
    Pages user(c.entries);
    uintptr_t first = 0;
    size_t firstSize = 0;
    const MemoryRegionPtr region =
        r.dma().memoryPrepareSGList(0, TaviDMA::SEND, user.data, kDdrBase, user.size, &first, &firstSize);
    EXPECT_EQ(region->size, c.total * sizeof(DmaDescriptor));
    EXPECT_EQ(region->type, LCL::DeviceMemoryType::HOST_LOCKED);
    EXPECT_EQ(first, kDescArea);
    // What has to be fetched to begin with is one bank at most: 21 x 40 = 840 bytes.
    EXPECT_EQ(firstSize, 40 * std::min<size_t>(21, c.total));
    // Every page once, in order, to consecutive device addresses.
    uint64_t offset = 0;
    size_t data = 0;
    for (const DmaDescriptor& d : chainOf(r.dma(), region)) {
      // A system address inside the descriptor area marks a link, which loads descriptors and
      // carries no user data.
      if (d.sys_addr >= kDescArea && d.sys_addr < kDescArea + 0x1400) continue;
      EXPECT_EQ(uint64_t{d.sys_addr}, kDdrBase + offset);
      EXPECT_EQ(d.dma_size, kPage);
      offset += d.dma_size;
      ++data;
    }
    EXPECT_EQ(data, c.entries);
    r.dma().memoryWrapupSGList(region);
    EXPECT_EQ(r.dma().allocatorGet().largestFree(), 0x3FF000u);
  }
}

// Five pages with three descriptors per bank make one link and five data descriptors. While bank 0
// is being worked through, its link loads the next three from host memory into bank 1, so the
// chain can run on without the host.
TEST(DmaChains, LayOutBanksLinksAndFlagsPerChannel) {
  // D = 720 / 240 = 3; channel 1 starts at descriptor 6 of the area.
  const uint64_t area = kDescArea;
  const auto at = [&](uint64_t index) { return area + 40 * index; };
  struct Case {
    TaviDMA::Direction direction;
    // Only the link's flags depend on the direction: a receive marks it with the interrupt flag
    // where a send uses the next flag.
    uint8_t link, bankEnd;
  };
  for (const Case& c : {Case{TaviDMA::SEND, kDmaFlagUseNext, kDmaFlagUseNext},
                        Case{TaviDMA::RECEIVE, kDmaFlagSendIrq, kDmaFlagUseNext}}) {
    SCOPED_TRACE(c.direction);
    Ring r({.descAreaSize = 720, .firmware = false});
    Pages user(5);
    uintptr_t first = 0;
    size_t firstSize = 0;
    const MemoryRegionPtr region =
        r.dma().memoryPrepareSGList(1, c.direction, user.data, 0x80001000, user.size, &first, &firstSize);
    // The device reads the chain by bus address, so the region's offset is added to the buffer's
    // bus address.
    const uint64_t chain = kBufferBus + region->addr;
    EXPECT_EQ(first, at(6));
    EXPECT_EQ(firstSize, 120u);
    struct Expected {
      uint64_t sys, ext;
      uint32_t size;
      uint8_t flags;
      uint64_t next;
    };
    // The sg list of the stand-in: one page each, bus addresses one after the other.
    const std::vector<DmaDescriptor> got = chainOf(r.dma(), region);
    ASSERT_EQ(got.size(), 6u);
    // The first page's bus address is the fixture's choice, so it is taken from the result; the
    // later pages are checked relative to it.
    const uint64_t bus = got[1].ext_addr;
    const std::vector<Expected> expected = {
        {at(9), chain + 120, 120, c.link, at(7)},                // link: the next 3 into bank 1
        {0x80001000, bus, 4096, kDmaFlagUseNext, at(8)},        // bank 0, slot 1
        {0x80002000, bus + 4096, 4096, c.bankEnd, at(9)},       // slot 2: on to bank 1
        {0x80003000, bus + 2 * 4096, 4096, kDmaFlagUseNext, at(10)},
        {0x80004000, bus + 3 * 4096, 4096, kDmaFlagUseNext, at(11)},
        {0x80005000, bus + 4 * 4096, 4096, kDmaFlagSendIrq, 0},  // the last one
    };
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(uint64_t{got[i].sys_addr}, expected[i].sys);
      EXPECT_EQ(uint64_t{got[i].ext_addr}, expected[i].ext);
      EXPECT_EQ(uint32_t{got[i].dma_size}, expected[i].size);
      EXPECT_EQ(uint32_t{got[i].flags}, expected[i].flags);
      EXPECT_EQ(uint64_t{got[i].next_desc}, expected[i].next);
      EXPECT_EQ(uint32_t{got[i].reserved0} | got[i].reserved1 | got[i].reserved2, 0u);
    }
    r.dma().memoryWrapupSGList(region);
  }
}

// Each bank gets a sixth of the area, so 479 / 240 = 1 descriptor. One slot can hold a link or
// data but not both, and a long chain could never advance. 480 bytes are the least that works.
TEST(DmaChains, ADescriptorAreaOfFewerThanTwoPerBankIsRefused) {
  for (uint32_t size : {0u, 240u, 479u}) {
    SCOPED_TRACE(size);
    Ring r({.descAreaSize = size, .firmware = false});
    Pages user(3);
    char hexSize[16];
    // The refusal prints the size in hexadecimal without padding: 0, f0 and 1df.
    snprintf(hexSize, sizeof hexSize, "%x", size);
    EXPECT_EQ(failureOf([&] {
                r.dma().memoryPrepareSGList(0, TaviDMA::SEND, user.data, kDdrBase, user.size, nullptr,
                                            nullptr);
              }),
              (Failure{r.desc() + ": DMA descriptor area of 0x" + hexSize +
                           " bytes is too small for descriptor chains",
                       ZQErrorID::NOT_SUPPORTED}));
    // A refusal must leave no chain block behind in the buffer.
    EXPECT_EQ(r.dma().allocatorGet().largestFree(), 0x3FF000u);
  }
  Ring r({.descAreaSize = 480, .firmware = false});  // D = 2: one data descriptor a bank
  Pages user(3);
  const MemoryRegionPtr region =
      r.dma().memoryPrepareSGList(0, TaviDMA::SEND, user.data, kDdrBase, user.size, nullptr, nullptr);
  // A link, one page, then the last two: the count keeps one to spare at two a bank.
  EXPECT_EQ(region->size, 5 * sizeof(DmaDescriptor));
  // The chain ends at index 3, the third page; the fifth descriptor stays spare and is never
  // linked to.
  EXPECT_EQ(uint64_t{chainOf(r.dma(), region)[3].next_desc}, 0u);
}

TEST(DmaChains, WithoutRoomInTheBufferAreRefused) {
  Ring r({.firmware = false});
  LCL::MemoryAllocator& a = r.dma().allocatorGet();
  // Leaves 16 x 40 = 640 bytes, while 45 pages need 47 descriptors, 1880 bytes. The chain is
  // refused as a whole, never shortened.
  const MemoryRegionPtr most = a.alloc(a.largestFree() - 16 * 40, false);
  Pages user(45);
  EXPECT_EQ(failureOf([&] {
              r.dma().memoryPrepareSGList(2, TaviDMA::RECEIVE, user.data, kDdrBase, user.size, nullptr,
                                          nullptr);
            }),
            (Failure{r.desc() + ": fail to allocate locked buffer for 47 DMA descriptors for 0x2d000 "
                                "bytes transfer",
                     ZQErrorID::INSUFFICIENT_MEMORY}));
  a.free(most);
}

// Three pages fit into one bank without a link, while 45 need two links, so both shapes of chain
// are run by the firmware in each direction.
TEST(DmaChains, AreFollowedByTheFirmwareBothWays) {
  for (size_t pages : {size_t{3}, size_t{45}}) {
    SCOPED_TRACE(pages);
    Ring r;
    TaviDMA& dma = r.dma();
    Pages user(pages);
    const std::vector<uint8_t> data = pattern(user.size, static_cast<uint32_t>(pages));
    memcpy(user.data, data.data(), user.size);
    const auto run = [&](uint16_t opcode, TaviDMA::Direction direction, int ticket) {
      uintptr_t first = 0;
      size_t firstSize = 0;
      const MemoryRegionPtr region = dma.memoryPrepareSGList(0, direction, user.data, kDdrBase + 0x4000,
                                                             user.size, &first, &firstSize);
      TaviRPCImpl::MsgContext m;
      m.ticket = ticket;
      // The message names only the first bank: where it goes in the descriptor area, its bus
      // address in the buffer, and its length. The chain flag tells the firmware that these bytes
      // are descriptors, and the links bring in the rest.
      m.message = message(opcode, first, dma.bufferGet().paddr + region->addr,
                          static_cast<uint32_t>(firstSize), LCL::kRpcFlagsTransfer | LCL::kRpcFlagsChain,
                          static_cast<uint32_t>(ticket));
      r.impl().messagePost(std::move(m), true);
      // The region may be given back only after the answer, because the firmware reads descriptors
      // from it and reaches the user's pages until then.
      EXPECT_TRUE(r.impl().messageWait(ticket, kLong, nullptr, nullptr));
      dma.memoryWrapupSGList(region);
    };
    run(LCL::RPC_SEND, TaviDMA::SEND, 100);
    EXPECT_TRUE(r.ddr(0x4000, user.size) == data);
    // Clearing the pages makes sure that the bytes compared below came back from the device.
    memset(user.data, 0, user.size);
    run(LCL::RPC_RECV, TaviDMA::RECEIVE, 101);
    EXPECT_EQ(memcmp(user.data, data.data(), user.size), 0);
    EXPECT_EQ(dma.allocatorGet().largestFree(), 0x3FF000u);
    EXPECT_FALSE(r.fake.blockExists(r.chip->address(), 2)) << "the user memory is unpinned";
  }
}

}  // namespace
}  // namespace lcltest
