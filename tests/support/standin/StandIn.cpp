#include "StandIn.h"

#include <utility>

namespace zqtest {

using namespace cda;

namespace {

// The road cards' layout rows, in bus order.
constexpr int kRows[kRoadCards] = {0, 1, 4, 2, 5};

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
    default:
      r.version = 0x00090002;
      r.capabilities = 0;
      r.status1p1 = {50, 100, 400, 28, 0, 0, 0, 4, 0, 0, {}};
      break;
  }
  return r;
}

StandIn::StandIn() {
  for (size_t card = 0; card < kRoadCards; ++card) {
    FakeChip& chip = tree.add(layoutPreset(kRows[card]));
    chip.publishFirmware(roadFirmware(card));
  }
  for (const CardPreset& decoy : decoyPresets()) tree.add(decoy);
  tree.add(unmatchedPresets().front());
  tree.loadDriver();
}

StandIn::~StandIn() = default;

std::string StandIn::address(size_t card) const {
  return const_cast<CardTree&>(tree).chip(card).address();
}

std::vector<std::string> StandIn::heldOf(size_t card) const { return tree.fake.heldOf(address(card)); }

void StandIn::scanResults(std::deque<int> results) { tree.fake.walkResults = std::move(results); }

void StandIn::openResults(size_t card, std::deque<int> results) {
  tree.fake.nodeOpenResults[address(card)] = std::move(results);
}

void StandIn::unplug(size_t card) { tree.fake.unplug(address(card)); }

}  // namespace zqtest
