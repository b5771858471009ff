// A generation-1.1 card brought up to its firmware image: the device object
// over a fake card whose boot ROM and firmware are stand-ins, the boot ROM
// starting the firmware with the version of the CFG it was sent.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BootRomEmulator.h"
#include "ChipRegisters.h"
#include "DeviceFixture.h"
#include "FirmwareEmulator.h"
#include "FwImageBuilder.h"
#include "LCL/BootRomRegisters.h"
#include "LCL/TaviDevicePcie_1p1.h"
#include "RegisterDevice.h"
#include "TestEnv.h"

namespace {

using namespace lcltest;
using namespace LCL::bootrom;
using zqtest::BootRomConfig;
using zqtest::BootRomEvent;
using zqtest::RegisterAccess;

constexpr uint32_t kOldVersion = 0x01010006;
constexpr uint32_t kOldBuild = 0x0000AAAA;
constexpr uint32_t kNewVersion = 0x01010007;
constexpr uint32_t kNewBuild = 0x0000BBBB;

// The register operations the loader drives, recorded on their way to the card.
class LoggedDevice : public LCL::TaviDevicePcie_1p1 {
 public:
  using TaviDevicePcie_1p1::TaviDevicePcie_1p1;
  std::vector<RegisterAccess> accesses;
  std::vector<RegisterAccess> writes() const { return zqtest::writesIn(accesses); }
  void regWrite(uint64_t address, uint32_t value) override {
    accesses.push_back({'W', address, value});
    TaviDevicePcie_1p1::regWrite(address, value);
  }
  uint32_t regRead(uint64_t address) override {
    const uint32_t value = TaviDevicePcie_1p1::regRead(address);
    accesses.push_back({'R', address, value});
    return value;
  }
  bool initialised() const { return initialized_; }
};

// A generation-1.1 card whose boot ROM starts the firmware stand-in with the
// version and build of the uploaded CFG, and stops it on a reset.
struct UploadCard {
  explicit UploadCard(BootRomConfig config, int row = 3) {
    card.start(zqtest::cda::layoutPreset(row), nullptr);
    zqtest::FirmwareConfig fc;
    fc.records.capabilities = kHostRing;
    fc.running = false;
    fw = std::make_unique<zqtest::FirmwareEmulator>(card.fake, *card.chip, fc);
    registers = std::make_unique<zqtest::ChipRegisters>(*card.chip);
    rom = std::make_unique<zqtest::BootRomEmulator>(
        *registers, config, [this](uint32_t v, uint32_t h) { fw->start(v, h); },
        [this] { fw->stop(); });
    d = std::make_unique<LoggedDevice>(ZQ::TAVI_1P1, 0, card.cards->handle(*card.chip));
  }
  ~UploadCard() {
    d.reset();
    rom.reset();  // its hooks reach the firmware
  }
  std::vector<BootRomEvent::Kind> events() const {
    std::vector<BootRomEvent::Kind> kinds;
    for (const auto& e : rom->events()) kinds.push_back(e.kind);
    return kinds;
  }

  Card card;
  std::unique_ptr<zqtest::FirmwareEmulator> fw;
  std::unique_ptr<zqtest::ChipRegisters> registers;
  std::unique_ptr<zqtest::BootRomEmulator> rom;
  std::unique_ptr<LoggedDevice> d;
};

BootRomConfig running(uint32_t version = kOldVersion, uint32_t build = kOldBuild) {
  BootRomConfig config;
  config.firmwareRunning = true;
  config.version = version;
  config.buildHash = build;
  return config;
}

BootRomConfig idle() { return {}; }

std::string imagePath() { return zqtest::workDir() + "/tavi-1.1.fi"; }

// The image of the new firmware, at imagePath(); returns its bytes.
std::vector<uint8_t> writeImage(uint32_t version = kNewVersion, uint32_t build = kNewBuild) {
  fwtest::ImageSpec spec;
  spec.version = version;
  spec.buildHash = build;
  spec.sections = {{0x00010000, fwtest::pattern(0x1804, 1)}};
  spec.ddr = fwtest::pattern(0x40, 2);
  const fwtest::Image img = fwtest::build(spec);
  zqtest::writeFile(imagePath(), std::string(img.bytes.begin(), img.bytes.end()));
  return img.bytes;
}

uint32_t versionOf(LCL::TaviDevicePcie& d) { return static_cast<uint32_t>(d.propertiesGet().fwVersion); }

// Any firmware but the image's own is replaced, whatever its version, and
// a chip without firmware gets one. The device then works with the new
// firmware's context and ring, although the old context was read to decide;
// its initialisation finds no image in the firmware folder and keeps what runs.
TEST(FirmwareLoad, AnyOtherFirmwareIsReplaced) {
  writeImage();
  const struct Row {
    const char* name;
    BootRomConfig config;
    int layout;
  } rows[] = {
      {"none", idle(), 3},
      {"none, small BARs", idle(), 4},
      {"older", running(kOldVersion, kOldBuild), 3},
      {"same version, other build", running(kNewVersion, kOldBuild), 3},
      {"newer, small BARs", running(0x01020000, kNewBuild), 4},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    UploadCard c(row.config, row.layout);
    EXPECT_TRUE(c.d->firmwareLoad(imagePath(), ""));
    const auto kinds = c.events();
    ASSERT_GE(kinds.size(), 2u);
    EXPECT_EQ(kinds.front() == BootRomEvent::Kind::Reset, row.config.firmwareRunning);
    EXPECT_EQ(kinds.back(), BootRomEvent::Kind::Start);
    c.d->accesses.clear();
    EXPECT_EQ(c.d->propertiesGet().fwVersion, uint64_t{kNewBuild} << 32 | kNewVersion);
    EXPECT_TRUE(c.d->writes().empty()) << "nothing uploaded again";
    EXPECT_EQ(c.d->propertiesGet().memSizes.size(), 2u) << "with a ring";
    EXPECT_TRUE(c.d->ping());
  }
}

TEST(FirmwareLoad, TheImagesOwnFirmwareIsKept) {
  writeImage();
  UploadCard c(running(kNewVersion, kNewBuild));
  EXPECT_FALSE(c.d->firmwareLoad(imagePath(), ""));
  EXPECT_TRUE(c.d->writes().empty());
  EXPECT_TRUE(c.rom->events().empty());
  EXPECT_EQ(versionOf(*c.d), kNewVersion);
  EXPECT_TRUE(c.d->ping());
}

// No image: fatal only when no firmware runs; a dangling link counts as none.
TEST(FirmwareLoad, WithoutAnImage) {
  const std::string dangling = zqtest::workDir() + "/dangling.fi";
  ASSERT_EQ(::symlink("nowhere.fi", dangling.c_str()), 0);
  for (const std::string& path : {zqtest::workDir() + "/missing.fi", dangling}) {
    SCOPED_TRACE(path);
    {
      UploadCard c(idle());
      EXPECT_EQ(failureOf([&] { c.d->firmwareLoad(path, ""); }),
                (Failure{c.card.desc() + ": firmware image file '" + path + "' is not found",
                         ZQErrorID::FILE_NOT_FOUND}));
      EXPECT_TRUE(c.d->writes().empty());
    }
    UploadCard c(running());
    EXPECT_FALSE(c.d->firmwareLoad(path, ""));
    EXPECT_TRUE(c.d->writes().empty());
    EXPECT_TRUE(c.rom->events().empty());
    EXPECT_EQ(versionOf(*c.d), kOldVersion) << "the running firmware serves";
  }
}

// A refused image touches no register: the running firmware goes on.
TEST(FirmwareLoad, ARefusedImageWritesNothing) {
  const std::string path = imagePath();
  const struct Row {
    const char* name;
    std::function<void()> make;
    Failure expected;
  } rows[] = {
      {"truncated",
       [&] {
         std::vector<uint8_t> bytes = writeImage();
         zqtest::writeFile(path, std::string(bytes.begin(), bytes.begin() + 271));
       },
       loadFailed("Firmware image file '" + path + "' is invalid or corrupt")},
      {"a folder", [&] { std::filesystem::create_directory(path); },
       Failure{"Error reading file " + path, ZQErrorID::FILE_READ_FAILURE}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove_all(path);
    row.make();
    UploadCard c(running());
    EXPECT_EQ(failureOf([&] { c.d->firmwareLoad(path, ""); }), row.expected);
    EXPECT_TRUE(c.d->writes().empty());
    EXPECT_TRUE(c.rom->events().empty());
    EXPECT_EQ(versionOf(*c.d), kOldVersion);
  }
}

// The empty path only brings the boot ROM into its loader: the running
// firmware is reset away, nothing is uploaded.
TEST(FirmwareLoad, AnEmptyPathOnlyPrepares) {
  for (bool firmware : {true, false}) {
    SCOPED_TRACE(firmware);
    UploadCard c(firmware ? running() : idle());
    EXPECT_TRUE(c.d->firmwareLoad("", ""));
    const auto writes = c.d->writes();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.front(), (RegisterAccess{'W', kUploadSetup, kUploadSetupValue}));
    EXPECT_EQ(writes.size(), firmware ? 4u : 1u) << "setup, and the reset when a firmware ran";
    EXPECT_EQ(c.events(), firmware ? std::vector<BootRomEvent::Kind>{BootRomEvent::Kind::Reset}
                                   : std::vector<BootRomEvent::Kind>{});
    EXPECT_EQ(c.card.chip->get<uint32_t>(kFirmwareContext), 0u) << "no firmware runs";
  }
}

// The new firmware publishes its context after its start: the device waits
// for it (about a second) rather than going on without a ring for good.
TEST(FirmwareLoad, TheNewContextIsAwaited) {
  writeImage();
  {
    BootRomConfig config = running();
    config.contextDelay = std::chrono::milliseconds(300);
    UploadCard c(config);
    c.rom->scriptStart(zqtest::StartOutcome::ContextLate);
    EXPECT_TRUE(c.d->firmwareLoad(imagePath(), ""));
    EXPECT_EQ(versionOf(*c.d), kNewVersion);
    EXPECT_TRUE(c.d->ping());
  }
  UploadCard c(running());
  c.rom->scriptStart(zqtest::StartOutcome::ContextNever);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { c.d->firmwareLoad(imagePath(), ""); }),
            loadFailed("Firmware context is not published after upload"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  // The boot ROM says a firmware runs, but it published nothing: the device
  // does not initialise on it.
  const std::string firmwareImage =
      (std::filesystem::path(c.d->firmwarePathGet()) / "tavi-1.1.fi").string();
  EXPECT_EQ(failureOf([&] { c.d->propertiesGet(); }),
            (Failure{c.card.desc() + ": firmware image file '" + firmwareImage + "' is not found",
                     ZQErrorID::FILE_NOT_FOUND}));
  EXPECT_FALSE(c.d->initialised());
}

}  // namespace
