#pragma once
// What a test may do to the stand-in platform of the road tests, also when it
// lives inside the stand-in plug-in: every control is virtual, so a test that
// reached it through dlopen runs the plug-in's own code on it.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "FirmwareEmulator.h"

namespace zqtest {

// The cards of the road tree, on buses 3 to 7 in this order; decoys follow.
enum RoadCard : size_t {
  kTavi0,       // TAVI #0: host ring, completion interrupts
  kTavi1,       // TAVI #1: host ring, polled
  kTavi1p1,     // TAVI_1P1 #0: host ring, completion interrupts
  kBigFpga,     // BIG_FPGA #0: ring in device memory, polled
  kBigFpga1p1,  // BIG_FPGA_1P1 #0: a firmware without the ring
  kRoadCards,
};

class StandInControl {
 public:
  // "0000:03:00.0", ...
  virtual std::string address(size_t card) const = 0;
  // What the module holds of a card (see FakePcie::heldOf).
  virtual std::vector<std::string> heldOf(size_t card) const = 0;
  // The next scans' walks of the driver's folder: errno each (0: success).
  virtual void scanResults(std::deque<int> results) = 0;
  // Pulls a card out: its firmware stops, its entries vanish, its requests
  // fail with ENODEV, its registers read all ones.
  virtual void unplug(size_t card) = 0;

  // A card's firmware: how its next message of an operation is answered,
  // what it was sent, a restart now (a fresh control block, its cache and
  // allocations lost), and a restart in place of the next answer to an operation.
  virtual void script(size_t card, LCL::RpcOpcode opcode, Reply reply) = 0;
  virtual std::vector<LoggedMessage> log(size_t card) const = 0;
  virtual void restart(size_t card) = 0;
  virtual void restartAt(size_t card, LCL::RpcOpcode opcode) = 0;

  // The firmware image of the generation-1.1 card ("tavi-1.1.fi"): its boot
  // ROM runs an older one until a host uploads this.
  virtual std::vector<uint8_t> firmwareImage() const = 0;

 protected:
  ~StandInControl() = default;
};

}  // namespace zqtest
