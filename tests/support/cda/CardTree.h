#pragma once
// Several cards in one stand-in tree, one per bus from bus 3 up in the order
// added ("0000:03:00.0", "0000:04:00.0", ...), each with its chip-id word
// seeded. Firmware emulators attach to the chips; register their stop with
// FakePcie::onUnplug so that pulling a card out stops its firmware first.

#include <memory>
#include <string>
#include <vector>

#include "FakeChip.h"

namespace zqtest::cda {

class CardTree {
 public:
  CardTree() = default;
  CardTree(const CardTree&) = delete;
  CardTree& operator=(const CardTree&) = delete;

  FakePcie fake;

  FakeChip& add(const CardPreset& preset, uint64_t ddrBytes = uint64_t{1} << 30);
  // The driver loaded beforehand from outside, with every card of the tree
  // bound (whatever its vendor). Without it, the first scan loads the driver
  // itself: put a module file in place (FakePcie::putKernelModule).
  void loadDriver();

  FakeChip& chip(size_t i) { return *chips_.at(i); }
  const FakeChip& chip(size_t i) const { return *chips_.at(i); }
  size_t size() const { return chips_.size(); }

 private:
  std::vector<std::unique_ptr<FakeChip>> chips_;
};

}  // namespace zqtest::cda
