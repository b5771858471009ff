// The boot-ROM upload on generation-1.1 cards of the stand-in platform: the
// loader's register accesses go through the device handle and the PCIe module
// into the card's BARs, where the boot-ROM stand-in serves them.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

#include "BootRomEmulator.h"
#include "CardSession.h"
#include "ChipRegisters.h"
#include "FakeChip.h"
#include "FwImageBuilder.h"
#include "IdleDevice.h"
#include "LCL/BootRomRegisters.h"
#include "LCL/Tavi1p1FwImage.h"
#include "LCL/Tavi1p1FwLoader.h"
#include "TestEnv.h"

namespace {

using namespace zqtest::cda;
using namespace LCL::bootrom;

// Register access through a device handle, as the card's device object does it.
class HandleDevice : public zqtest::IdleDevice {
 public:
  explicit HandleDevice(CDA::CDA_Device handle) : handle_(std::move(handle)) {}
  ZQ::DEVICE_TYPES deviceTypeGet() override { return ZQ::TAVI_1P1; }
  void regWrite(uint64_t address, uint32_t value) override { handle_.regWrite(address, value); }
  uint32_t regRead(uint64_t address) override { return handle_.regRead(address); }

 private:
  CDA::CDA_Device handle_;
};

TEST(FwLoaderOnCard, ReplacesTheRunningFirmwareThroughTheBars) {
  const std::string path = zqtest::workDir() + "/tavi-1.1.fi";
  fwtest::ImageSpec spec;
  // The 0x1804 bytes do not fit one 0x1000-byte window: they go up as a chunk of 0x1000 bytes and
  // one of 0x804, so the reassembly below also checks that the second lands right behind the
  // first.
  spec.sections = {{0x00010000, fwtest::pattern(0x1804, 1)}};
  spec.ddr = fwtest::pattern(0x40, 2);
  const fwtest::Image img = fwtest::build(spec);
  zqtest::writeFile(path, std::string(img.bytes.begin(), img.bytes.end()));
  // The same file is parsed apart from the loader, which gets only the path, so these sections can
  // serve as the reference for what arrived.
  LCL::Tavi1p1FwImage parsed(path, "");
  parsed.parseFiles();

  // Both presets are generation-1.1 cards. Each pass builds its own platform, session and boot
  // ROM, so the second upload starts from a running old firmware again.
  for (int row : {3, 4}) {
    FakePcie fake;
    FakeChip chip(fake, layoutPreset(row));
    fake.loadDriver({chip.address()});
    CardSession cards;
    HandleDevice device(cards.handle(chip));
    zqtest::ChipRegisters registers(chip);
    // The emulator's hooks write to these two by reference, so they are declared before it and
    // destroyed after it.
    std::atomic<int> stops{0};
    std::atomic<uint32_t> version{0};
    zqtest::BootRomConfig config;
    config.firmwareRunning = true;
    config.version = 0x01010001;
    zqtest::BootRomEmulator bootRom(
        registers, config, [&](uint32_t v, uint32_t) { version = v; }, [&] { ++stops; });
    LCL::Tavi1p1FwLoader loader(device);

    // The running version is passed in the high word. It differs from the image's 0x01020003, so
    // the upload is not skipped.
    EXPECT_TRUE(loader.firmwareUpload(uint64_t{0x01010001} << 32, path, "")) << row;
    EXPECT_EQ(stops.load(), 1) << row;
    EXPECT_EQ(version.load(), 0x01020003u) << row;
    const auto events = bootRom.events();
    ASSERT_GE(events.size(), 2u) << row;
    EXPECT_EQ(events.front().kind, zqtest::BootRomEvent::Kind::Reset) << row;
    EXPECT_EQ(events.back().kind, zqtest::BootRomEvent::Kind::Start) << row;
    const auto& sections = parsed.sections();
    ASSERT_EQ(sections.size(), 3u);
    // Section addresses are moved up by 0xF0000000 on the way to the card: 0x00010000 arrives at
    // 0xF0010000.
    EXPECT_EQ(bootRom.reassembled(kCommandLoadMemory, 0xF0010000, sections[0].size),
              sections[0].data)
        << row;
    EXPECT_EQ(bootRom.reassembled(kCommandLoadMemory, 0xFD000000, sections[1].size),
              sections[1].data)
        << row;
    EXPECT_EQ(bootRom.reassembled(kCommandLoadCfg, 0, sections[2].size), sections[2].data) << row;
    EXPECT_TRUE(loader.isFirmwareLoaded()) << row;
  }
}

}  // namespace
