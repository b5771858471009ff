// A device initialised against the stand-in firmware: every generation's
// context, legacy or not, with the capabilities the firmware announces; and
// the firmware started and stopped through the boot ROM's hooks.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "BootRomEmulator.h"
#include "ChipRegisters.h"
#include "DeviceFixture.h"
#include "LCL/BootRomRegisters.h"
#include "RingFixture.h"

namespace lcltest {
namespace {

// Brings a device up against an emulated card and firmware and checks what checkInit makes of the
// context it finds. Each test sets up the chip, the firmware and the driver first and calls
// checkInit last, because that call reads the state the others publish. After it, rpc() is either
// null or a ring that carries messages, and the firmware's log shows what arrived. A further
// checkInit must leave a running ring alone, but has to set ring and allocators up again once the
// firmware has restarted.
struct ContextCase {
  const char* name;
  int row;
  uint32_t version;
  uint32_t caps;
  bool ring;
};
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class RingDevice : public ::testing::TestWithParam<ContextCase> {};

// The ring and plain cases share one body: a case without a ring ends after the version check,
// since everything below it goes through rpc().
TEST_P(RingDevice, InitialisesItsRingFromTheContextThatCameUp) {
  const ContextCase& c = GetParam();
  FakePcie fake;
  FakeChip chip(fake, zqtest::cda::layoutPreset(c.row));
  FirmwareConfig config;
  config.records.version = c.version;
  config.records.capabilities = c.caps;
  FirmwareEmulator fw(fake, chip, config);
  fake.loadDriver({chip.address()});
  CardSession cards;
  const zqtest::cda::CardPreset& p = chip.preset();
  // The context address depends on the card's generation, so it is chosen from the preset and not
  // from the case.
  TestDevice dev(p.type, 0, cards.handle(chip),
                 p.gen11 ? LCL::TaviDevicePcie::kContextAddrGen1p1 : LCL::TaviDevicePcie::kContextAddrGen1);
  dev.checkInit();
  // This assertion is fatal because the lines below dereference rpc() whenever the case expects a
  // ring.
  ASSERT_EQ(dev.rpc() != nullptr, c.ring);
  // The version word fills the low 32 bits and a second word the high ones. No case sets
  // 0x5eed1234, so it comes from the default records; Gen1HostRing reads 0x5eed123401020003.
  EXPECT_EQ(dev.propertiesGet().fwVersion, uint64_t{0x5eed1234} << 32 | c.version);
  if (!c.ring) return;
  EXPECT_EQ(dev.propertiesGet().memSizes.at(LCL::DeviceMemoryType::DDR), 1024 * kMiB);
  EXPECT_EQ(dev.ddrBase(), 0x80000000u);
  double duration = -1;
  dev.rpc()->processingWait(dev.rpc()->processingStart(0xFD000000, 0x20), kLong, nullptr, &duration);
  EXPECT_EQ(duration, 0.0);
  // The receive buffer starts zeroed, so it can equal the pattern only if both the SEND and the
  // RECV moved the bytes.
  std::vector<uint8_t> data = pattern(0x100), back(0x100);
  if (c.caps & LCL::FW_CAP_HOST_RING) {
    dev.rpc()->hostTransfer(TaviRPC::Direction::SEND, data.data(), data.size(), dev.ddrBase() + 0x40, kLong);
    dev.rpc()->hostTransfer(TaviRPC::Direction::RECV, back.data(), back.size(), dev.ddrBase() + 0x40, kLong);
    EXPECT_EQ(back, data);
  }
  // The firmware the host set up has not restarted.
  dev.checkInit();
  // Three messages are the EXEC, the SEND and the RECV; a device ring carries the EXEC alone. The
  // second checkInit must add none.
  EXPECT_EQ(fw.log().size(), (c.caps & LCL::FW_CAP_HOST_RING) ? 3u : 1u);
}

// The last two cases show that announcing the host ring bit is not enough: with 0xFFFFF beside it,
// or with the interrupt bit alone, rpc() stays null.
INSTANTIATE_TEST_SUITE_P(
    Contexts, RingDevice,
    ::testing::Values(
        ContextCase{"Gen1HostRing", 0, 0x01020003, kHostRingCaps, true},
        ContextCase{"Gen1LegacyHostRingIrq", 0, 0x00010005, kHostRingCaps | LCL::FW_CAP_IRQ, true},
        ContextCase{"Gen1SmallBarLegacyDeviceRing", 1, 0x00010001, kDeviceRingCaps, true},
        ContextCase{"Gen11HostRingIrq", 4, 0x01010007, kHostRingCaps | LCL::FW_CAP_IRQ, true},
        ContextCase{"Gen11DeviceRing", 3, 0x01010007, kDeviceRingCaps, true},
        ContextCase{"NoServices", 0, 0x01020003, 0xFFFFF | LCL::FW_CAP_HOST_RING, false},
        ContextCase{"NoRing", 0, 0x01020003, LCL::FW_CAP_HOST_RING | LCL::FW_CAP_IRQ, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RingDevice, ARestartedFirmwareEmptiesTheCacheAndTheAllocators) {
  FakePcie fake;
  FakeChip chip(fake, zqtest::cda::layoutPreset(0));
  FirmwareConfig config;
  config.records.capabilities = kHostRingCaps;
  FirmwareEmulator fw(fake, chip, config);
  fake.loadDriver({chip.address()});
  CardSession cards;
  TestDevice dev(ZQ::TAVI, 0, cards.handle(chip), LCL::TaviDevicePcie::kContextAddrGen1);
  dev.checkInit();
  LCL::MemoryAllocator& ddr = dev.memoryAllocatorGet(LCL::DeviceMemoryType::DDR);
  // The region is held and not freed before the restart, so a fully free allocator afterwards can
  // only come from the reinitialisation.
  const LCL::MemoryRegionPtr held = ddr.alloc(0x1000, false);
  fw.restart(zqtest::restartedControl(6));
  dev.checkInit();
  EXPECT_EQ(ddr.totalFree(), ddr.totalGet());
  // The restarted firmware's control block must again name the host's buffer, otherwise the
  // message posted next would not be found.
  EXPECT_EQ(uint64_t{chip.get<LCL::RpcControl>(fw.layout().control).base}, kBufferBus);
  dev.rpc()->processingWait(dev.rpc()->processingStart(0xFD000000, 0x20), kLong, nullptr, nullptr);
  // The restarted block puts the ring at slot 6, and the host has to continue there and not at
  // slot 0.
  EXPECT_EQ(fw.log().back().slot, 6u);
}

// The boot ROM starts the firmware it uploaded, with the version and build
// the image carries, and a reset takes the firmware and its context away.
TEST(RingBootRom, StartsAndStopsTheFirmware) {
  FakePcie fake;
  FakeChip chip(fake, zqtest::cda::layoutPreset(4));
  FirmwareConfig config;
  // The firmware starts out stopped, so a context can appear only through the boot ROM's start
  // callback.
  config.running = false;
  config.records.capabilities = kHostRingCaps;
  FirmwareEmulator fw(fake, chip, config);
  zqtest::ChipRegisters registers(chip);
  zqtest::BootRomConfig rom;
  rom.firmwareRunning = true;
  rom.version = 0x01010009;
  rom.buildHash = 0xabcd0001;
  // The callbacks hold references to fw. Declaring bootRom after it means bootRom is destroyed
  // first, so no callback outlives the firmware it calls.
  zqtest::BootRomEmulator bootRom(
      registers, rom, [&](uint32_t version, uint32_t hash) { fw.start(version, hash); },
      [&] { fw.stop(); });
  const uint64_t context = zqtest::cda::kContextAddressGen11;
  // The start happens in its own time, so the test waits for the version word before it reads the
  // hash or creates a device.
  ASSERT_TRUE(eventually([&] { return chip.read32(context) == rom.version; }));
  EXPECT_EQ(chip.read32(context + 4), rom.buildHash);
  fake.loadDriver({chip.address()});
  CardSession cards;
  TestDevice dev(ZQ::TAVI_1P1, 0, cards.handle(chip), LCL::TaviDevicePcie::kContextAddrGen1p1);
  dev.checkInit();
  ASSERT_NE(dev.rpc(), nullptr);
  dev.rpc()->processingWait(dev.rpc()->processingStart(0xFD000000, 0x20), kLong, nullptr, nullptr);
  // A reset as the loader requests it.
  dev.regWrite(LCL::bootrom::kResetControl, LCL::bootrom::kResetControlSet);
  // Posting has to wait until the context is zero; before that the firmware could still answer and
  // the wait below would succeed.
  ASSERT_TRUE(eventually([&] { return chip.read32(context) == 0; }));
  EXPECT_EQ(failureOf([&] {
              dev.rpc()->processingWait(dev.rpc()->processingStart(0xFD000000, 0x20), 5.0, nullptr, nullptr);
            }).code,
            ZQErrorID::TIMEOUT)
      << "nobody serves the ring";
}

}  // namespace
}  // namespace lcltest
