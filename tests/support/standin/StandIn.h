#pragma once
// The stand-in platform of the road tests: a card of each kind in one tree
// (two generation-1 Tavi cards, a generation-1.1 card, a prototype of each
// generation) among decoys, the driver loaded beforehand with all of them
// bound, and a firmware on each card that runs the device sample's command.
// Tests build it in process; the stand-in plug-in builds one for itself.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "BootRomEmulator.h"
#include "CardTree.h"
#include "ChipRegisters.h"
#include "FirmwareEmulator.h"
#include "StandInControl.h"

namespace zqtest {

// What each road card's firmware publishes.
cda::FirmwareRecords roadFirmware(size_t card);
// The generation-1.1 card's boot ROM starts with an older firmware than
// roadFirmware's, whose image this is: a host that uploads it runs the road's.
inline constexpr uint32_t kRoadOlderFirmware = 0x01010006;
std::vector<uint8_t> roadFirmwareImage();

class StandIn final : public StandInControl {
 public:
  // keepLog: whether the firmware logs what it was sent (off for long runs).
  explicit StandIn(bool keepLog = true);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  cda::CardTree tree;
  std::vector<std::unique_ptr<FirmwareEmulator>> firmware;  // per road card
  std::unique_ptr<ChipRegisters> bootRomRegisters;
  std::unique_ptr<BootRomEmulator> bootRom;  // of the generation-1.1 card; goes first

  std::string address(size_t card) const override;
  std::vector<std::string> heldOf(size_t card) const override;
  void scanResults(std::deque<int> results) override;
  void unplug(size_t card) override;
  void script(size_t card, LCL::RpcOpcode opcode, Reply reply) override;
  std::vector<LoggedMessage> log(size_t card) const override;
  void restart(size_t card) override;
  void restartAt(size_t card, LCL::RpcOpcode opcode) override;
  std::vector<uint8_t> firmwareImage() const override { return roadFirmwareImage(); }
};

}  // namespace zqtest
