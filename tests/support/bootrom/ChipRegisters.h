#pragma once
// The register memory of a fake card on the stand-in platform, at the chip
// addresses its preset's windows map: what the product reaches through the
// device handle and the PCIe module. Link zq_cda_stand_in to use it.

#include <cstdint>

#include "FakeChip.h"
#include "RegisterMemory.h"

namespace zqtest {

class ChipRegisters : public RegisterMemory {
 public:
  explicit ChipRegisters(cda::FakeChip& chip) : chip_(chip) {}

  bool contains(uint64_t address) const override {
    int bar;
    uint64_t offset;
    return chip_.preset().locate(address, 4, &bar, &offset);
  }
  // Acquire and release, as the plain block: a register protocol needs data
  // ordered before the command that announces it.
  uint32_t load(uint64_t address) const override { return chip_.read32(address, __ATOMIC_ACQUIRE); }
  void store(uint64_t address, uint32_t value) override {
    chip_.write32(address, value, __ATOMIC_RELEASE);
  }

 private:
  cda::FakeChip& chip_;
};

}  // namespace zqtest
