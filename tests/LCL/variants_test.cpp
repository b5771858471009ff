// The concrete device classes over fake cards: where each looks for its
// firmware, the prototypes' direct memory access, cards and prototypes
// whose firmware serves no ring, and the generation-1.1 status and start-up.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BootRomEmulator.h"
#include "ChipRegisters.h"
#include "DeviceFixture.h"
#include "Eventually.h"
#include "FirmwareEmulator.h"
#include "LCL/TaviDevicePcie_1p1.h"
#include "LCL/TaviDevicePcie_BigFpga.h"
#include "LCL/TraceGroups.h"
#include "TraceOutput.h"

namespace {

using namespace lcltest;
using LCL::DeviceMemoryType;
using LCL::MemoryRegion;

// The class the manager builds for a preset's type.
std::unique_ptr<LCL::TaviDevicePcie> deviceFor(Card& card) {
  const CardPreset& p = card.chip->preset();
  CDA::CDA_Device handle = card.cards->handle(*card.chip);
  switch (p.type) {
    case ZQ::TAVI: return std::make_unique<LCL::TaviDevicePcie_1>(p.type, 0, std::move(handle));
    case ZQ::TAVI_1P1: return std::make_unique<LCL::TaviDevicePcie_1p1>(p.type, 0, std::move(handle));
    case ZQ::BIG_FPGA:
      return std::make_unique<LCL::TaviDevicePcie_BigFpga_1>(p.type, 0, std::move(handle));
    default: return std::make_unique<LCL::TaviDevicePcie_BigFpga_1p1>(p.type, 0, std::move(handle));
  }
}

// The boot ROM of a generation-1.1 card that tells the card's firmware runs:
// the device keeps it, as no image lies in its firmware folder. Null for the
// other kinds of card.
struct RunningBootRom {
  explicit RunningBootRom(FakeChip& chip) : registers(chip), rom(registers, running()) {}
  static zqtest::BootRomConfig running() {
    zqtest::BootRomConfig config;
    config.firmwareRunning = true;
    return config;
  }
  zqtest::ChipRegisters registers;
  zqtest::BootRomEmulator rom;
};
std::unique_ptr<RunningBootRom> bootRomFor(Card& card) {
  if (card.chip->preset().type != ZQ::TAVI_1P1) return nullptr;
  return std::make_unique<RunningBootRom>(*card.chip);
}

LCL::DataBuffer bufferOver(std::vector<uint8_t>& v) {
  LCL::DataBuffer b;
  b.alloc(0, std::string(), {v.size()}, UINT8, ZQ::BasicTensor::quant_params_t{}, v.data());
  return b;
}

// Each class reads the context where its generation publishes it.
TEST(Variants, ContextWhereTheGenerationPublishesIt) {
  for (int row : {0, 2, 3, 5}) {
    const CardPreset& preset = zqtest::cda::layoutPreset(row);
    SCOPED_TRACE(preset.label);
    Card card;
    FirmwareRecords fw;
    fw.version = 0x02000000u + static_cast<uint32_t>(row);
    card.start(preset, &fw);
    const auto rom = bootRomFor(card);
    auto d = deviceFor(card);
    const LCL::DeviceProperties p = d->propertiesGet();
    EXPECT_EQ(p.fwContextAddr, preset.contextAddress());
    EXPECT_EQ(static_cast<uint32_t>(p.fwVersion), fw.version);
    EXPECT_FALSE(d->firmwareLoad("tavi-1.1.fi", ""));
  }
}

// A prototype reaches its memory directly: untranslated offsets for tensors,
// translated addresses for constants, whole words only, no cache.
TEST(Variants, PrototypeWritesAndReadsItsMemoryDirectly) {
  for (int row : {2, 5}) {
    const CardPreset& preset = zqtest::cda::layoutPreset(row);
    SCOPED_TRACE(preset.label);
    Card card;
    FirmwareRecords fw;
    fw.capabilities = 0;  // no ring
    card.start(preset, &fw);
    auto d = deviceFor(card);
    card.chip->put<uint64_t>(0xFD000108, 0xEEEEEEEEEEEEEEEEull);

    const uint8_t image[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    LCL::ModelDescriptor model{MemoryRegion(DeviceMemoryType::CSRAM, 0x100, 10), image, 42};
    const MemoryRegion placed = d->ensureModelLoaded(model, 1000.0, true);
    EXPECT_EQ(placed.type, DeviceMemoryType::CSRAM);
    EXPECT_EQ(placed.addr, 0x100u);
    EXPECT_EQ(placed.size, 10u);
    uint8_t seen[10];
    card.chip->read(0xFD000100, seen, sizeof seen);
    EXPECT_EQ(std::vector<uint8_t>(seen, seen + 10),
              (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0xEE, 0xEE}))
        << "10 bytes are 2 words";

    std::vector<uint8_t> out = {0x11, 0x22, 0x33, 0x44, 0x55};
    d->dataSend(MemoryRegion(DeviceMemoryType::CSRAM, 0xFD000203, 5), bufferOver(out), 1000.0);
    EXPECT_EQ(card.chip->get<uint8_t>(0xFD000203), 0x11) << "the offset is the device address";
    EXPECT_EQ(card.chip->get<uint8_t>(0xFD000207), 0x55);
    std::vector<uint8_t> in(5);
    LCL::DataBuffer back = bufferOver(in);
    d->dataReceive(MemoryRegion(DeviceMemoryType::DDR, 0xFD000203, 5), back, 1000.0);
    EXPECT_EQ(in, out);

    d->dataMove(MemoryRegion(DeviceMemoryType::CSRAM, 0, 16), MemoryRegion(DeviceMemoryType::CSRAM, 16, 16),
                1000.0);
    for (int ticket : {0, 5}) {
      const LCL::ProcessingResult r = d->processingWait(ticket, 0.0);
      EXPECT_EQ(r.ticket, ticket);
      EXPECT_EQ(r.duration, 0.0);
      EXPECT_EQ(r.data.element_count, 0u);
    }
    EXPECT_TRUE(d->ping()) << "the host runs the empty stream at once";
  }
}

// The data, model and processing operations, each with small arguments of its own.
struct Operations {
  explicit Operations(LCL::TaviDevicePcie& device) : d(device) {}
  std::vector<std::pair<const char*, std::function<void()>>> all() {
    return {
        {"ensureModelLoaded", [this] { d.ensureModelLoaded({r, image, 1}, 1000.0, false); }},
        {"dataSend", [this] { d.dataSend(r, buffer, 1000.0); }},
        {"dataReceive", [this] { d.dataReceive(r, buffer, 1000.0); }},
        {"dataMove", [this] { d.dataMove(r, r, 1000.0); }},
        {"processingStart", [this] { d.processingStart(r, true); }},
        {"processingWait", [this] { d.processingWait(0, 1000.0); }},
    };
  }
  LCL::TaviDevicePcie& d;
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4);
  LCL::DataBuffer buffer = bufferOver(bytes);
  const MemoryRegion r{DeviceMemoryType::CSRAM, 0, 4};
  const uint8_t image[4] = {};
};

TEST(Variants, ClosedDevicesRefuseTheirOperations) {
  for (int row : {0, 2, 3, 5}) {
    const CardPreset& preset = zqtest::cda::layoutPreset(row);
    SCOPED_TRACE(preset.label);
    Card card;
    card.start(preset, nullptr);
    auto d = deviceFor(card);
    d->close();
    const bool prototype = preset.type == ZQ::BIG_FPGA || preset.type == ZQ::BIG_FPGA_1P1;
    Operations ops(*d);
    auto refused = ops.all();
    refused.push_back({"runtimeStatusGet", [&] { d->runtimeStatusGet(); }});
    for (const auto& [what, f] : refused) {
      SCOPED_TRACE(what);
      if (prototype && std::string(what) == "dataMove")
        f();  // touches nothing, checks nothing
      else
        EXPECT_EQ(criticalFailureOf(f), (Failure{card.desc() + ": attempt to access closed device",
                                                 ZQErrorID::DEVICE_ACCESS_ERROR}));
    }
  }
}

// A card has no way to carry data without the ring: every such operation is
// refused rather than pretending.
TEST(Variants, CardWithoutRingRefusesDataAndProcessing) {
  for (int row : {0, 3}) {
    const CardPreset& preset = zqtest::cda::layoutPreset(row);
    SCOPED_TRACE(preset.label);
    for (uint32_t caps : {0u, 0xFFFFFu | LCL::FW_CAP_RPC}) {
      SCOPED_TRACE(caps);
      Card card;
      FirmwareRecords fw;
      fw.capabilities = caps;
      card.start(preset, &fw);
      const auto rom = bootRomFor(card);
      auto d = deviceFor(card);
      Operations ops(*d);
      for (const auto& [what, f] : ops.all()) {
        SCOPED_TRACE(what);
        EXPECT_EQ(criticalFailureOf(f), (Failure{card.desc() + ": firmware does not serve the message ring",
                                                 ZQErrorID::DEVICE_ACCESS_ERROR}));
      }
      EXPECT_FALSE(d->ping());
      d->runtimeStatusGet();  // the status record needs no ring
    }
  }
}

TEST(Variants, Generation11StatusRecord) {
  Card card;
  FirmwareRecords fw;
  fw.status1p1 = {800, 1000, 1600, -5, -12, 3, 0xF0, 64, 0xA5, 7, {0xFFFFFFFF, 0xFFFFFFFF}};
  card.start(zqtest::cda::layoutPreset(3), &fw);
  const auto rom = bootRomFor(card);
  auto d = deviceFor(card);
  zqtest::TraceOutput trace;
  trace.messages("TaviRuntimeStatus::");
  __zq_trace_TaviRuntimeStatus = 1;
  const LCL::RuntimeStatus s = d->runtimeStatusGet();
  __zq_trace_TaviRuntimeStatus = 0;
  ASSERT_TRUE(s.temperature_C && s.frequency_MHz);
  EXPECT_EQ(*s.temperature_C, -5.0);
  EXPECT_EQ(*s.frequency_MHz, 800.0);
  EXPECT_EQ(trace.messages("TaviRuntimeStatus::"),
            std::vector<std::string>{
                "[1] T = -5 C, F(AISS) = 800 MHz, F(CPU) = 1000 MHz, F(DDR) = 1600 MHz, Vdd(offset) = -12 mV, "
                "Disabled Blocks = 3, Power Blocks = 240, Active PEs = 64, Flags = 000000a5, Throttle # = 7"});
  d->runtimeStatusGet();
  EXPECT_TRUE(trace.messages("TaviRuntimeStatus::").empty()) << "only while the group is enabled";
}

// A generation-1.1 card asks for its firmware image before it reads the
// context, so it reads the context of the firmware that runs afterwards.
TEST(Variants, Generation11LoadsFirmwareBeforeReadingTheContext) {
  struct Recording : LCL::TaviDevicePcie_1p1 {
    using TaviDevicePcie_1p1::TaviDevicePcie_1p1;
    std::function<void()> onLoad;
    std::vector<std::pair<std::string, std::string>> loads;
    bool firmwareLoad(const std::string& path, const std::string& second) override {
      loads.emplace_back(path, second);
      if (onLoad) onLoad();
      return true;
    }
  };
  FirmwareRecords fw;
  fw.version = 0x01010007;
  {
    Card card;
    card.start(zqtest::cda::layoutPreset(3), nullptr);  // nothing runs yet
    Recording d(ZQ::TAVI_1P1, 0, card.cards->handle(*card.chip));
    d.onLoad = [&] { card.chip->publishFirmware(fw); };
    EXPECT_EQ(static_cast<uint32_t>(d.propertiesGet().fwVersion), 0x01010007u);
    const auto want = std::vector<std::pair<std::string, std::string>>{
        {(std::filesystem::path(d.firmwarePathGet()) / "tavi-1.1.fi").string(), ""}};
    EXPECT_EQ(d.loads, want);
    d.runtimeStatusGet();
    EXPECT_EQ(d.loads.size(), 1u) << "once initialised, never again";
  }
  // A running firmware and no image: the class keeps what runs.
  Card plain;
  plain.start(zqtest::cda::layoutPreset(3), &fw);
  const auto rom = bootRomFor(plain);
  LCL::TaviDevicePcie_1p1 p(ZQ::TAVI_1P1, 0, plain.cards->handle(*plain.chip));
  EXPECT_FALSE(p.firmwareLoad("anything", ""));
  EXPECT_EQ(static_cast<uint32_t>(p.propertiesGet().fwVersion), 0x01010007u);
}

// A card pulled out under an initialised device: closing gives its ring's
// locked buffer back to a driver that answers nothing but ENODEV, and must
// get past that. Once the device and its session are gone the platform holds
// nothing of the card.
TEST(Variants, ClosingADeviceWhoseCardIsGoneNeverThrows) {
  for (bool explicitClose : {true, false}) {
    SCOPED_TRACE(explicitClose);
    Card card;
    FirmwareRecords fw;
    fw.capabilities = kHostRing;
    card.start(fw);
    auto d = deviceFor(card);
    d->propertiesGet();
    ASSERT_TRUE(card.block(1)) << "the ring's buffer is locked";
    card.fake.unplug(card.chip->address());
    if (explicitClose) {
      EXPECT_NO_THROW(d->close());
      EXPECT_EQ(d->opModeGet(), LCL::OpMode::CLOSED);
    }
    EXPECT_NO_THROW(d.reset());
    card.cards.reset();
    EXPECT_EQ(card.fake.heldOf(card.chip->address()), std::vector<std::string>{});
  }
}

// ---------------------------------------------------------------- the ring versions

// A generation-1 card with its firmware running.
struct RingCard {
  Card card;
  std::unique_ptr<zqtest::FirmwareEmulator> fw;
  std::unique_ptr<LCL::TaviDevicePcie> d;
  explicit RingCard(uint32_t caps = kHostRing) {
    card.start(zqtest::cda::layoutPreset(0), nullptr);
    zqtest::FirmwareConfig config;
    config.records.capabilities = caps;
    config.records.udma.ddrBase = 0x80000000;
    fw = std::make_unique<zqtest::FirmwareEmulator>(card.fake, *card.chip, config);
    d = deviceFor(card);
  }
  ~RingCard() { d.reset(); }
  // What the firmware was sent, from message `from` on: opcode, device
  // address, second address (MOVE) and length.
  std::vector<std::string> sent(size_t from = 0) const {
    std::vector<std::string> out;
    const auto log = fw->log();
    for (size_t i = from; i < log.size(); ++i) {
      const LCL::RpcMsg& m = log[i].message;
      char line[96];
      switch (m.opcode & LCL::kRpcOpcodeMask) {
        case LCL::RPC_MOVE:
          snprintf(line, sizeof line, "MOVE 0x%llx 0x%llx %u",
                   static_cast<unsigned long long>(m.devAddr),
                   static_cast<unsigned long long>(m.hostAddr), m.len);
          break;
        case LCL::RPC_EXEC:
          snprintf(line, sizeof line, "EXEC 0x%llx %u", static_cast<unsigned long long>(m.devAddr), m.execLen);
          break;
        default:
          snprintf(line, sizeof line, "%s 0x%llx %u",
                   (m.opcode & LCL::kRpcOpcodeMask) == LCL::RPC_SEND ? "SEND" : "RECV",
                   static_cast<unsigned long long>(m.devAddr), m.len);
      }
      out.push_back(line);
    }
    return out;
  }
};

// Host transfers and model uploads in the firmware's DMA view, moves and
// command lists in the device view.
TEST(Variants, CardRingOperationsTranslateEachInItsView) {
  RingCard rc;
  std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6, 7, 8};
  rc.d->dataSend(MemoryRegion(DeviceMemoryType::DDR, 0x100, 8), bufferOver(out), 1000.0);
  std::vector<uint8_t> in(8);
  LCL::DataBuffer back = bufferOver(in);
  rc.d->dataReceive(MemoryRegion(DeviceMemoryType::DDR, 0x100, 8), back, 1000.0);
  EXPECT_EQ(in, out);
  rc.d->dataMove(MemoryRegion(DeviceMemoryType::CSRAM, 0x100, 0x20),
                 MemoryRegion(DeviceMemoryType::DDR, 0x40, 0x20), 1000.0);
  const uint8_t image[16] = {9};
  const MemoryRegion slot = rc.d->ensureModelLoaded(
      {MemoryRegion(DeviceMemoryType::CSRAM, 0x200, 16), image, 7}, 1000.0, false);
  EXPECT_EQ(slot.type, DeviceMemoryType::DDR) << "cached: the DDR copy's region";
  EXPECT_EQ(slot.size, 16u);
  const int ticket = rc.d->processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0x300, 64), false);
  const LCL::ProcessingResult r = rc.d->processingWait(ticket, 1000.0);
  EXPECT_EQ(r.ticket, ticket);
  EXPECT_EQ(r.data.element_count, 0u);
  char cached[64];
  snprintf(cached, sizeof cached, "MOVE 0xfd000200 0x%llx 16", static_cast<unsigned long long>(slot.addr));
  const std::vector<std::string> want = {"SEND 0x80000100 8",  "RECV 0x80000100 8", "MOVE 0xfd000100 0x40 32",
                                         "SEND 0xfd000200 16", cached,              "EXEC 0xfd000300 64"};
  EXPECT_EQ(rc.sent(), want);
}

TEST(Variants, CardWaitReportsTheFirmwaresTime) {
  RingCard rc;
  zqtest::Reply reply;
  reply.ticks = 3000;
  rc.fw->script(LCL::RPC_EXEC, reply);
  const int ticket = rc.d->processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 16), true);
  EXPECT_EQ(rc.d->processingWait(ticket, 1000.0).duration, 2.0);
  EXPECT_TRUE(rc.d->ping());
}

// A wait holds the device lock only inside each poll: another thread's
// transfer on the same device goes through while a command is still running.
TEST(Variants, OthersUseTheDeviceWhileACommandIsAwaited) {
  RingCard rc;
  zqtest::Reply slow;
  slow.delay = std::chrono::milliseconds(1000);
  rc.fw->script(LCL::RPC_EXEC, slow);
  const int ticket = rc.d->processingStart(MemoryRegion(DeviceMemoryType::CSRAM, 0, 16), true);
  std::jthread waiter([&] { rc.d->processingWait(ticket, 20000.0); });  // joined on any way out
  std::vector<uint8_t> out = {1, 2, 3, 4};
  eventually([&] { return !rc.fw->log().empty(); });
  rc.d->dataSend(MemoryRegion(DeviceMemoryType::CSRAM, 0x100, 4), bufferOver(out), 20000.0);
  const auto log = rc.fw->log();
  waiter.join();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[1].answered) << "the transfer was answered";
  EXPECT_FALSE(log[0].answered) << "while the command still ran";
}

}  // namespace
