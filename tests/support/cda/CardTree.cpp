/*
 * Creates chips on consecutive buses of one fake platform and loads its driver with all of them
 * bound.
 */
#include "CardTree.h"

#include <cstdio>

namespace zqtest::cda {

FakeChip& CardTree::add(const CardPreset& preset, uint64_t ddrBytes) {
  char address[16];
  // The bus is printed in hex: the eighth card gets 0a.
  snprintf(address, sizeof(address), "0000:%02zx:00.0", 3 + chips_.size());
  chips_.push_back(std::make_unique<FakeChip>(fake, preset, address, ddrBytes));
  return *chips_.back();
}

void CardTree::loadDriver() {
  std::vector<std::string> bound;
  for (const auto& c : chips_) bound.push_back(c->address());
  fake.loadDriver(bound);
}

}  // namespace zqtest::cda
