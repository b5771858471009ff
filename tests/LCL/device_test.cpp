// The accelerator device over fake cards: modes, properties from the
// firmware's published records, capability cases, legacy contexts, address
// views, status, the closed device, initialisation failures and firmware
// restarts, ping.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceFixture.h"
#include "Utilities/FileHelper.h"

namespace {

using namespace lcltest;
using LCL::DeviceMemoryType;
using LCL::MemoryRegion;
using LCL::OpMode;

// The mode comes from the kind of handle alone: asking for it does not initialise the device.
// Closing is final for the mode and may be repeated.
TEST(Device, ModesFromTheHandleThenClosed) {
  Card card;
  card.start(FirmwareRecords{});
  auto pci = card.device();
  EXPECT_EQ(pci->opModeGet(), OpMode::HARDWARE);
  EXPECT_FALSE(pci->initialized());

  zqtest::cda::SimulatedCard sim;
  sim.bars[0] = 64 * MiB;
  sim.bus = 7;
  TestDevice simulated(ZQ::TAVI, 1, card.cards->handle(card.cards->addSimulated(sim), ZQ::TAVI, "TAVI"),
                       TaviDevicePcie::kContextAddrGen1);
  EXPECT_EQ(simulated.opModeGet(), OpMode::DUMMY);
  EXPECT_EQ(simulated.deviceDescGet(), "TAVI[ #0, bus 7, dev 0 ]");

  pci->close();
  EXPECT_EQ(pci->opModeGet(), OpMode::CLOSED);
  pci->close();  // again: nothing left to release
  EXPECT_EQ(pci->opModeGet(), OpMode::CLOSED);
}

// A closed device refuses everything guarded, also when it never was
// initialised, with the description it had before its handle went.
TEST(Device, ClosedDeviceRefusesWithItsDescription) {
  Card card;
  card.start(FirmwareRecords{});
  // Both rounds matter: one closes a device that never read the firmware's records, the other one
  // that holds a ring and allocators.
  for (bool initialisedFirst : {false, true}) {
    SCOPED_TRACE(initialisedFirst);
    auto d = card.device();
    // Any guarded call would do here; this one initialises the device as a side effect.
    if (initialisedFirst) d->propertiesGet();
    d->close();
    const std::string text = card.desc() + ": attempt to access closed device";
    std::vector<std::pair<const char*, std::function<void()>>> refused = {
        {"runtimeStatusGet", [&] { d->runtimeStatusGet(); }},
        {"checkInit", [&] { d->checkInit(); }},
        {"initialize", [&] { d->initialize(); }},
        {"regRead", [&] { d->regRead(0xF2000000); }},
        {"regWrite", [&] { d->regWrite(0xF2000000, 1); }},
        {"regBlockRead", [&] { uint32_t w[2]; d->regBlockRead(0xF2000000, w, 2); }},
        {"regBlockWrite", [&] { const uint32_t w[2] = {}; d->regBlockWrite(0xF2000000, w, 2); }},
    };
    // These two are expected to be refused only when no initialisation came before the close. For
    // a device that was initialised first the test states nothing about them.
    if (!initialisedFirst) {
      refused.push_back({"propertiesGet", [&] { d->propertiesGet(); }});
      refused.push_back({"memoryAllocatorGet", [&] { d->memoryAllocatorGet(DeviceMemoryType::DDR); }});
    }
    for (const auto& [what, f] : refused) {
      SCOPED_TRACE(what);
      EXPECT_EQ(criticalFailureOf(f), (Failure{text, ZQErrorID::DEVICE_ACCESS_ERROR}));
    }
    d->clearActiveModel();  // its cache is gone: nothing to forget
  }
}

TEST(Device, PropertiesFromThePublishedRecords) {
  // Every row whose windows hold the firmware's records, by its type.
  for (int row = 0; row < 6; ++row) {
    // Row 6 is left out because its windows do not reach the context; the next test uses it.
    const CardPreset& preset = zqtest::cda::layoutPreset(row);
    SCOPED_TRACE(preset.label);
    Card card;
    FirmwareRecords fw;
    fw.version = 0x01020003;
    fw.buildHash = 0xABCD0123;
    // The second entry is CSRAM in KiB and the third is DDR in MiB, so 0x2FFB becomes 12283 x 1024
    // = 12577792 bytes. The zero entries must not appear in the map of sizes.
    fw.memSize = {0, 0x2FFB, 4096, 0};
    card.start(preset, &fw);
    auto d = card.device();
    const LCL::DeviceProperties p = d->propertiesGet();
    EXPECT_EQ(p.type, preset.type);
    EXPECT_EQ(p.index, 0u);
    const std::map<DeviceMemoryType, size_t> sizes = {{DeviceMemoryType::CSRAM, 0x2FFB * 1024},
                                                      {DeviceMemoryType::DDR, 4096 * MiB}};
    EXPECT_EQ(p.memSizes, sizes);
    // Only windows with a size are listed, keyed by their BAR number, so absent ones leave gaps in
    // the keys instead of zero entries.
    std::map<uint64_t, uint64_t> spaces;
    for (int k = 0; k < 6; ++k)
      if (preset.bars[k]) spaces[k] = preset.bars[k];
    EXPECT_EQ(p.addressSpaces, spaces);
    // The build hash fills the upper 32 bits and the version the lower 32.
    EXPECT_EQ(p.fwVersion, 0xABCD012301020003ull);
    EXPECT_EQ(p.fwContextAddr, preset.contextAddress());
    EXPECT_EQ(p.description, card.desc());
    EXPECT_EQ(d->memSizeGet(DeviceMemoryType::DDR), 4096 * MiB);  // beyond 32 bits
    EXPECT_EQ(d->memSizeGet(DeviceMemoryType::HOST_LOCKED), 0u);
    EXPECT_EQ(d->memoryAllocatorGet(DeviceMemoryType::CSRAM).totalGet(), 0x2FFB * 1024u);
    EXPECT_EQ(d->memoryAllocatorGet(DeviceMemoryType::CSRAM).baseGet(), LCL::kCsramBase);
    // The largest free block equals the whole memory, so initialisation reserves nothing in DDR.
    EXPECT_EQ(d->memoryAllocatorGet(DeviceMemoryType::DDR).largestFree(), 4096 * MiB);
    // A type the card does not have is answered in two ways: memSizeGet gives 0, but there is no
    // allocator to refer to, so this throws.
    EXPECT_THROW(d->memoryAllocatorGet(DeviceMemoryType::HOST_LOCKED), std::out_of_range);
    EXPECT_FALSE(d->firmwareLoad("anything", ""));
    d.reset();
  }
}

// A card whose windows cannot reach the context fails at its first guarded
// operation and tries again at the next.
TEST(Device, UnreachableContextLeavesTheDeviceUninitialised) {
  Card card;
  card.start(zqtest::cda::layoutPreset(6), nullptr);
  auto d = card.device();
  // The same failure twice shows that the first one is not remembered as a finished
  // initialisation: the second call goes through the address translation again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(criticalFailureOf([&] { d->propertiesGet(); }),
              (Failure{card.desc() + ": device address 0xf001ff08 is not mapped to BAR",
                       ZQErrorID::NOT_SUPPORTED}));
    EXPECT_FALSE(d->initialized());
  }
}

TEST(Device, CapabilityCases) {
  // One firmware capability word and what the device must build from it. With ring false the
  // buffer columns are not compared; the test then only checks that no block was locked.
  struct Case {
    const char* what;
    uint32_t caps;
    uint64_t largestBlock;  // of the simulated driver; 0: any
    bool ring;
    uint64_t buffer;        // locked DMA buffer; 0: none
    uint64_t bufferFree;
  };
  // A word whose low 20 bits are all ones gives no ring, although the bits of kHostRing are set in
  // it. Without FW_CAP_RPC the host ring bit alone gives none either. In the last row the driver
  // refuses 4 MiB, so the buffer is half that size. Free space is 0x1000 less than the buffer in
  // both host rows: 0x400000 - 0x1000 = 0x3FF000.
  const Case cases[] = {
      {"low 20 bits all ones", 0xFFFFF | kHostRing, 0, false, 0, 0},
      {"ring bit clear", LCL::FW_CAP_HOST_RING | LCL::FW_CAP_IRQ, 0, false, 0, 0},
      {"ring in device memory", LCL::FW_CAP_RPC, 0, true, 0, 0},
      {"ring in host memory", kHostRing, 0, true, 4 * MiB, 0x3FF000},
      {"4 MiB refused, 2 MiB granted", kHostRing, 2 * MiB, true, 2 * MiB, 0x1FF000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Card card;
    FirmwareRecords fw;
    fw.capabilities = c.caps;
    fw.control.base = 0x1234000;  // what an earlier host left there
    // Head and tail must agree or initialisation refuses the ring. A value other than 0 shows
    // later that the host carries on from there instead of resetting it.
    fw.control.head = fw.control.tail = 5;
    card.fake.largestBlock = c.largestBlock;
    card.start(fw);
    auto d = card.device();
    const LCL::DeviceProperties p = d->propertiesGet();
    EXPECT_TRUE(d->initialized());
    // Ring, cache and memory sizes come together or not at all.
    EXPECT_EQ(d->rpc() != nullptr, c.ring);
    EXPECT_EQ(d->cache() != nullptr, c.ring);
    EXPECT_EQ(p.memSizes.size(), c.ring ? 2u : 0u);
    if (!c.ring) {
      // The catch is written out to compare the text, which is what libstdc++ reports for
      // std::map::at; another standard library may word it differently.
      try {
        d->memoryAllocatorGet(DeviceMemoryType::CSRAM);
        ADD_FAILURE() << "no allocator expected";
      } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "map::at");
      }
      EXPECT_FALSE(card.block(1));
    } else {
      LCL::TaviDMA& dma = d->rpc()->dmaGet();
      EXPECT_EQ(dma.bufferGet().size, c.buffer);
      EXPECT_EQ(dma.allocatorGet().largestFree(), c.bufferFree);
      EXPECT_EQ(card.block(1), c.buffer != 0);
      // A buffer means the ring lives in host memory: its bus address replaces the old base in the
      // control record, and the tail stays as found. Without a buffer the base must be left
      // untouched.
      if (c.buffer) {
        EXPECT_EQ(dma.descAreaAddrGet(), fw.udma.descAreaAddr);
        EXPECT_EQ(dma.descAreaSizeGet(), fw.udma.descAreaSize);
        // The host ring's buffer is the firmware's ring now.
        EXPECT_EQ(uint64_t{card.control().base}, dma.bufferGet().paddr);
        EXPECT_EQ(card.control().tail, 5u);
      } else {
        EXPECT_EQ(uint64_t{card.control().base}, 0x1234000u);
      }
      EXPECT_EQ(d->cache()->ddrBaseGet(), uint64_t{fw.udma.ddrBase});
    }
    // The device goes before the card so that the fake driver can still be asked whether the block
    // was released.
    d.reset();
    EXPECT_FALSE(card.block(1)) << "the buffer goes with the device";
  }
}

TEST(Device, NoLockedMemoryAtAll) {
  Card card;
  FirmwareRecords fw;
  fw.capabilities = kHostRing;
  // One MiB is below both sizes that are tried, 4 MiB and then 2 MiB, so neither request can
  // succeed.
  card.fake.largestBlock = MiB;
  card.start(fw);
  auto d = card.device();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(criticalFailureOf([&] { d->checkInit(); }),
              (Failure{card.desc() + ": fail to allocate locked buffer for DMA transfers",
                       ZQErrorID::INSUFFICIENT_MEMORY}));
    EXPECT_FALSE(d->initialized());
  }
}

// A legacy context's address words are garbage (here: the status record the
// firmware keeps on top of them); the fixed places count.
TEST(Device, LegacyContextUsesTheFixedPlaces) {
  Card card;
  FirmwareRecords fw;
  fw.version = 0x00010007;
  // The 0xFFFF entries are not sizes: only CSRAM and DDR may show up in the map below.
  fw.memSize = {0xFFFF, 0x100, 0x200, 0xFFFF};
  // This record overlies the context's address words, so trusting those words would lead to
  // addresses made of status bytes.
  fw.status = {700, 55, {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB}};
  card.start(fw);
  auto d = card.device();
  const LCL::fwContext ctx = d->fwContextGet();
  EXPECT_EQ(ctx.memSizeAddr, 0xF001FF38u);
  EXPECT_EQ(ctx.statusAddr, 0xF001FF40u);
  EXPECT_EQ(ctx.addressWord64, 0xF001FF50u);
  EXPECT_EQ(ctx.udmaInfoAddr, 0xF001FF60u);
  EXPECT_EQ(ctx.addressWord72, 0xF001FFB0u);
  const std::map<DeviceMemoryType, size_t> sizes = {{DeviceMemoryType::CSRAM, 0x100 * 1024},
                                                    {DeviceMemoryType::DDR, 0x200 * MiB}};
  EXPECT_EQ(d->propertiesGet().memSizes, sizes);
  EXPECT_EQ(d->ddrBase(), uint64_t{fw.udma.ddrBase});
  // Reading back 55 and 700 shows that the fixed status address is really used, not just reported
  // in the context.
  const LCL::RuntimeStatus s = d->runtimeStatusGet();
  EXPECT_EQ(s.temperature_C, 55.0);
  EXPECT_EQ(s.frequency_MHz, 700.0);
}

// A version of 0 means the firmware has not published its context yet, so it is not kept and the
// next call reads the card again. The first nonzero version is kept from then on.
TEST(Device, UnpublishedContextIsReadAgainUntilItIsNot) {
  Card card;
  FirmwareRecords fw;
  fw.version = 0;
  card.start(fw);
  auto d = card.device();
  EXPECT_EQ(d->fwContextGet().version, 0u);
  card.chip->put<uint32_t>(card.at.context, 0x01000001);
  EXPECT_EQ(d->fwContextGet().version, 0x01000001u);
  // The card now says something else, but the device must keep answering from its copy.
  card.chip->put<uint32_t>(card.at.context, 0x02000002);
  card.chip->put<uint32_t>(card.at.context + 8, 0);  // no ring any more: not seen either
  EXPECT_EQ(d->fwContextGet().version, 0x01000001u);
  EXPECT_EQ(d->fwContextGet().capabilities, LCL::FW_CAP_RPC);
}

TEST(Device, AddressViews) {
  Card card;
  FirmwareRecords fw;
  // A base above 32 bits would be lost if the translation were done in 32-bit arithmetic.
  fw.udma.ddrBase = 0x800000000;
  card.start(fw);
  auto d = card.device();
  d->initialize();
  struct Case {
    DeviceMemoryType type;
    TaviDevicePcie::AddrTranslationMode mode;
    uint64_t address;
  };
  // CSRAM gets its base of 0xFD000000 in both views, so 0x100 becomes 0xFD000100. DDR gets its
  // base only in the firmware's DMA view, and host memory stays an offset even there. RAW adds
  // nothing.
  const Case cases[] = {
      {DeviceMemoryType::CSRAM, TaviDevicePcie::DEVICE_VIEW, 0xFD000100},
      {DeviceMemoryType::CSRAM, TaviDevicePcie::FW_DMA_VIEW, 0xFD000100},
      {DeviceMemoryType::CSRAM, TaviDevicePcie::RAW, 0x100},
      {DeviceMemoryType::DDR, TaviDevicePcie::DEVICE_VIEW, 0x100},
      {DeviceMemoryType::DDR, TaviDevicePcie::FW_DMA_VIEW, 0x800000100},
      {DeviceMemoryType::DDR, TaviDevicePcie::RAW, 0x100},
      {DeviceMemoryType::HOST_LOCKED, TaviDevicePcie::FW_DMA_VIEW, 0x100},
  };
  for (const Case& c : cases) {
    // Type and mode are packed into one number, the mode in the last digit, to name the failing
    // row.
    SCOPED_TRACE(static_cast<int>(c.type) * 10 + c.mode);
    EXPECT_EQ(d->memAddrTranslate(MemoryRegion(c.type, 0x100, 0x40), c.mode), c.address);
  }
}

TEST(Device, StatusFromTheFirmwareRecord) {
  Card card;
  FirmwareRecords fw;
  fw.status.frequencyMHz = 1200;
  // 0xF6 is 246 unsigned, but 246 - 256 = -10 as a signed byte; a read without the sign would
  // report a very hot card.
  fw.status.temperatureC = static_cast<int8_t>(0xF6);
  card.start(fw);
  auto d = card.device();
  const LCL::RuntimeStatus s = d->runtimeStatusGet();
  // Both readings are optional, so they are checked before they are dereferenced.
  ASSERT_TRUE(s.temperature_C && s.frequency_MHz);
  EXPECT_EQ(*s.temperature_C, -10.0);
  EXPECT_EQ(*s.frequency_MHz, 1200.0);
  EXPECT_TRUE(d->initialized()) << "status initialises";
}

// Register access reaches the chip at its own addresses and never initialises.
TEST(Device, RegistersWithoutInitialisation) {
  Card card;
  card.start(FirmwareRecords{});
  auto d = card.device();
  // The write goes through the device and is read straight from the chip, so a matching error in
  // the device's write and read paths could not hide.
  d->regWrite(0xF2000100, 0x11223344);
  EXPECT_EQ(card.chip->read32(0xF2000100), 0x11223344u);
  EXPECT_EQ(d->regRead(0xF2000000), zqtest::cda::kChipIdGen1);
  const uint32_t words[3] = {1, 2, 3};
  d->regBlockWrite(0xF2000200, words, 3);
  uint32_t back[3] = {};
  d->regBlockRead(0xF2000200, back, 3);
  EXPECT_EQ(std::memcmp(words, back, sizeof words), 0);
  EXPECT_FALSE(d->initialized());
  // count x 4 in 64 bits: a wrap to 0 would write nothing and report nothing.
  EXPECT_EQ(criticalFailureOf([&] { d->regBlockWrite(0xF0000000, words, 0x40000000); }),
            (Failure{card.desc() + ": end of memory block 0x1f0000000 is out of BAR range",
                     ZQErrorID::NOT_SUPPORTED}));
}

// A failure after the DMA buffer is locked leaves the device uninitialised;
// the retry holds one buffer, not two.
TEST(Device, FailedInitialisationRetriedHoldsOneBuffer) {
  Card card;
  FirmwareRecords fw;
  fw.capabilities = kHostRing;
  fw.control.base = 0x42;
  // Head and tail differ, which is refused only after the DMA buffer has been locked. That order
  // is what puts the buffer at risk of being left behind.
  fw.control.head = 4;
  fw.control.tail = 3;
  card.start(fw);
  auto d = card.device();
  EXPECT_EQ(criticalFailureOf([&] { d->checkInit(); }),
            (Failure{card.desc() +
                         ": RPC control is in inconsistent state (ring head is 4, which differs "
                         "from ring tail 3). Software recovery is not possible: please restart "
                         "device",
                     ZQErrorID::DEVICE_ACCESS_ERROR}));
  EXPECT_FALSE(d->initialized());
  EXPECT_FALSE(card.block(1)) << "the failed attempt's buffer is given back";

  // Only the head is changed, in the card's own record, and the same device object is tried again.
  // The driver numbers its blocks from 1, so the second attempt holds block 2.
  LCL::RpcControl c = card.control();
  c.head = 3;
  card.chip->put(card.at.control, c);
  d->checkInit();
  EXPECT_TRUE(d->initialized());
  EXPECT_FALSE(card.block(1));
  EXPECT_TRUE(card.block(2));

  // Initialising again drops the old ring and its buffer first.
  d->initialize();
  // Blocks 2 and 3 show the exchange; the absence of block 4 shows that initialising locks just
  // one.
  EXPECT_FALSE(card.block(2));
  EXPECT_TRUE(card.block(3));
  EXPECT_FALSE(card.block(4));
}

// Each round initialises a device, hands out a region in each memory, rewrites the control record
// as the firmware would leave it, and calls checkInit again. The base address is the sign: if it
// is still the host's buffer the firmware kept running, otherwise it restarted.
TEST(Device, RestartDetection) {
  struct Case {
    const char* what;
    bool keepBase;  // the firmware still has the host's buffer
    uint32_t head, tail, size;
    const char* error;  // "" when none
  };
  const Case cases[] = {
      {"same base: nothing happens", true, 3, 3, 16, ""},
      {"restarted, ring empty", false, 3, 3, 16, ""},
      {"restarted, head and tail differ", false, 3, 4, 16,
       "ring head is 3, which differs from ring tail 4"},
      {"restarted, wrong ring size", false, 3, 3, 8, "ring size is 8, expected size 16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Card card;
    FirmwareRecords fw;
    fw.capabilities = kHostRing;
    card.start(fw);
    auto d = card.device();
    d->checkInit();
    const uint64_t bus = d->rpc()->dmaGet().bufferGet().paddr;
    // The references stay good across the restart: the allocators are emptied in place, not
    // replaced.
    LCL::MemoryAllocator& csram = d->memoryAllocatorGet(DeviceMemoryType::CSRAM);
    LCL::MemoryAllocator& ddr = d->memoryAllocatorGet(DeviceMemoryType::DDR);
    const LCL::MemoryRegionPtr a = csram.alloc(0x100, false);
    const LCL::MemoryRegionPtr b = ddr.alloc(0x1000, false);

    // Starting from the current record keeps the fields not set below as they were.
    LCL::RpcControl restarted = card.control();
    restarted.base = c.keepBase ? bus : 0;
    restarted.head = c.head;
    restarted.tail = c.tail;
    restarted.size = c.size;
    // A recognisable fill in the reserved words shows whether the host disturbs them when it
    // writes the base back.
    std::memset(restarted.reserved1, 0x5A, sizeof restarted.reserved1);
    card.chip->put(card.at.control, restarted);

    if (*c.error) {
      EXPECT_EQ(criticalFailureOf([&] { d->checkInit(); }),
                (Failure{card.desc() + ": RPC control is in inconsistent state (" + c.error +
                             "). Software recovery is not possible: please restart device",
                         ZQErrorID::DEVICE_ACCESS_ERROR}));
      // The state is judged before anything is changed, so after a refusal the base is still 0 and
      // the regions keep their sizes.
      EXPECT_EQ(uint64_t{card.control().base}, 0u) << "nothing written";
      EXPECT_EQ(a->size, 0x100u);
      continue;
    }
    d->checkInit();
    const LCL::RpcControl now = card.control();
    // After a restart the old buffer is offered to the firmware again, at the same bus address.
    // Head and tail stay the firmware's, so both sides agree on the next slot.
    EXPECT_EQ(uint64_t{now.base}, bus);
    EXPECT_EQ(now.head, c.head);
    EXPECT_EQ(now.tail, c.tail);
    EXPECT_EQ(std::memcmp(now.reserved1, restarted.reserved1, sizeof now.reserved1), 0);
    if (c.keepBase) {
      EXPECT_EQ(a->size, 0x100u);
      EXPECT_EQ(b->size, 0x1000u);
    } else {
      // A restarted firmware: every region handed out before is gone.
      EXPECT_EQ(a->size, 0u);
      EXPECT_EQ(b->size, 0u);
      EXPECT_EQ(csram.largestFree(), csram.totalGet());
      EXPECT_EQ(ddr.largestFree(), ddr.totalGet());
      // The working copy cannot be relied on after a restart, so no model counts as loaded.
      EXPECT_EQ(d->cache()->activeIdGet(), LCL::ModelCache::kNoModel);
    }
  }
}

TEST(Device, PingAsksTheFirmwareToRunNothing) {
  Card card;
  card.start(FirmwareRecords{});
  using O = TestDevice::Outcome;
  // What the start and the wait do in turn, the expected answer, and how many of the two calls are
  // reached.
  struct Case {
    O start, wait;
    bool answer;
    size_t calls;
  };
  // A start that fails ends the ping after one call; a wait that fails comes second. Whatever kind
  // of exception is raised, the ping answers false and lets nothing escape.
  const Case cases[] = {
      {O::Answer, O::Answer, true, 2},   {O::ZqError, O::Answer, false, 1},
      {O::StdError, O::Answer, false, 1}, {O::Answer, O::ZqError, false, 2},
      {O::Answer, O::Other, false, 2},
  };
  auto d = card.device();
  for (const Case& c : cases) {
    // One device serves all cases, so the calls of the previous one have to be dropped.
    d->calls.clear();
    d->start = c.start;
    d->wait = c.wait;
    EXPECT_EQ(d->ping(), c.answer);
    ASSERT_EQ(d->calls.size(), c.calls);
    // An operation with address, size and flag all 0 gives the firmware nothing to run; only its
    // answer matters.
    EXPECT_EQ(d->calls[0], "start type=0 addr=0 size=0 flag=0");
    if (c.calls == 2) {
      EXPECT_EQ(d->calls[1], "wait 7 timeout=500.000000");
    }
  }
}

TEST(Device, FirmwareFolderBesideTheLibrary) {
  Card card;
  card.start(FirmwareRecords{});
  std::string dir;
  // The folder name is appended below without a separator, so the directory has to come back with
  // one at its end.
  ZQ::FileHelper::module_path(&dir, nullptr, false);
  EXPECT_EQ(card.device()->firmwarePathGet(), dir + "FW");
}

}  // namespace
