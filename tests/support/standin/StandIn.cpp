/*
 * Puts five road cards, then decoys and an unmatched card, into one fake tree, loads the driver,
 * and gives each road card's chip a firmware emulator. A card's number is at once its place in the
 * tree and in the firmware list, so the controls at the end find a card by that number alone. They
 * pass on to the fake platform for what the driver sees and to the card's emulator for messages
 * and restarts. The generation-1.1 card's firmware stays stopped until the boot ROM emulator's
 * callback starts it.
 */
#include "StandIn.h"

#include <exception>
#include <utility>

#include "FwImageBuilder.h"
#include "SampleModel.h"

namespace zqtest {

using namespace cda;

namespace {

// The road cards' layout rows, in bus order.
constexpr int kRows[kRoadCards] = {0, 1, 4, 2, 5};

// The device sample's command, run on the firmware's thread; a command list
// it cannot read (a ping's empty one) does nothing.
void runCommand(FirmwareEmulator& fw, const LCL::RpcMsg& m) {
  m4r_run::DeviceCommand c;
  if (m.execLen < sizeof c) return;
  // An exception from any step, the allocation of the buffer included, ends the command here and
  // does not leave the callback.
  try {
    fw.csramRead(m.devAddr, &c, sizeof c);
    std::vector<uint8_t> bytes(c.length);
    fw.csramRead(c.source, bytes.data(), bytes.size());
    // Sums wrap to a byte: 250 plus an addend of 10 stores 4.
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(b + c.addend);
    fw.csramWrite(c.destination, bytes.data(), bytes.size());
  } catch (const std::exception&) {
  }
}

}  // namespace

FirmwareRecords roadFirmware(size_t card) {
  FirmwareRecords r;
  switch (card) {
    case kTavi0:
      r.version = 0x01020003;
      r.capabilities = LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING | LCL::FW_CAP_IRQ;
      r.memSize = {0, 0x2FFB, 1024, 0};
      r.status.frequencyMHz = 1200;
      r.status.temperatureC = 45;
      break;
    case kTavi1:
      r.version = 0x01020004;
      r.capabilities = LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING;
      r.memSize = {0, 0x2FFB, 512, 0};
      r.status.frequencyMHz = 1000;
      r.status.temperatureC = -5;
      break;
    case kTavi1p1:
      // One above kRoadOlderFirmware (0x01010006), so a host can tell the uploaded firmware from
      // the one the boot ROM begins with.
      r.version = 0x01010007;
      r.capabilities = LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING | LCL::FW_CAP_IRQ;
      r.memSize = {0, 0x2FFB, 2048, 0};
      r.status1p1 = {800, 1000, 1600, 38, -12, 0, 0xF, 64, 0, 0, {}};
      break;
    case kBigFpga:
      r.version = 0x00090001;
      r.capabilities = LCL::FW_CAP_RPC;
      r.memSize = {0, 0x0C00, 256, 0};
      r.status.frequencyMHz = 100;
      r.status.temperatureC = 30;
      break;
    // Reached by kBigFpga1p1, and by any number outside the enum. The generation-1.1 cases fill
    // status1p1, the generation-1 cases status.
    default:
      r.version = 0x00090002;
      r.capabilities = 0;
      r.status1p1 = {50, 100, 400, 28, 0, 0, 0, 4, 0, 0, {}};
      break;
  }
  return r;
}

StandIn::StandIn(bool keepLog) {
  // Road cards go in first, so that tree.chip(card) is the card of that number; kTavi1p1 (2), for
  // one, takes layout row 4.
  for (size_t card = 0; card < kRoadCards; ++card) tree.add(layoutPreset(kRows[card]));
  for (const CardPreset& decoy : decoyPresets()) tree.add(decoy);
  tree.add(unmatchedPresets().front());
  tree.loadDriver();
  for (size_t card = 0; card < kRoadCards; ++card) {
    FirmwareConfig config;
    config.records = roadFirmware(card);
    config.keepLog = keepLog;
    config.running = card != kTavi1p1;  // the boot ROM starts it
    // The emulator lives on the heap, so this reference, which the callbacks below capture, stays
    // valid when the vector grows.
    auto& fw = *firmware.emplace_back(
        std::make_unique<FirmwareEmulator>(tree.fake, tree.chip(card), std::move(config)));
    fw.onExec([&fw](const LCL::RpcMsg& m) { runCommand(fw, m); });
    tree.fake.onUnplug(address(card), [&fw] { fw.stop(); });
  }
  FirmwareEmulator& fw = *firmware[kTavi1p1];
  BootRomConfig config;
  config.firmwareRunning = true;
  config.version = kRoadOlderFirmware;
  // The older firmware shares the road firmware's build hash; only the version differs.
  config.buildHash = roadFirmware(kTavi1p1).buildHash;
  bootRomRegisters = std::make_unique<ChipRegisters>(tree.chip(kTavi1p1));
  bootRom = std::make_unique<BootRomEmulator>(
      *bootRomRegisters, config, [&fw](uint32_t v, uint32_t h) { fw.start(v, h); },
      [&fw] { fw.stop(); });
}

// Members are destroyed in reverse order: the boot ROM, whose callbacks reach into the firmware,
// then its registers, the firmware and last the tree.
StandIn::~StandIn() = default;

std::vector<uint8_t> roadFirmwareImage() {
  const FirmwareRecords records = roadFirmware(kTavi1p1);
  fwtest::ImageSpec spec;
  spec.version = records.version;
  spec.buildHash = records.buildHash;
  spec.sections = {{0x00010000, fwtest::pattern(0x2000, 7)}};
  spec.ddr = fwtest::pattern(0x100, 8);
  return fwtest::build(spec).bytes;
}

std::string StandIn::address(size_t card) const {
  return tree.chip(card).address();
}

std::vector<std::string> StandIn::heldOf(size_t card) const { return tree.fake.heldOf(address(card)); }

void StandIn::scanResults(std::deque<int> results) { tree.fake.walkResults = std::move(results); }

void StandIn::unplug(size_t card) { tree.fake.unplug(address(card)); }

void StandIn::script(size_t card, LCL::RpcOpcode opcode, Reply reply) {
  firmware.at(card)->script(opcode, std::move(reply));
}

std::vector<LoggedMessage> StandIn::log(size_t card) const { return firmware.at(card)->log(); }

void StandIn::restart(size_t card) { firmware.at(card)->restart(restartedControl(0)); }

void StandIn::restartAt(size_t card, LCL::RpcOpcode opcode) {
  Reply reply;
  reply.restart = restartedControl(0);
  script(card, opcode, std::move(reply));
}

}  // namespace zqtest
