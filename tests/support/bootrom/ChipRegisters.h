#pragma once
// The register memory of a fake card on the stand-in platform, at the chip
// addresses its preset's windows map: what the product reaches through the
// device handle and the PCIe module. Link zq_cda_stand_in to use it.

#include <atomic>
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
  // The chip's words are relaxed atomics; the fences order them as a
  // register protocol needs (data before the command that announces it).
  uint32_t load(uint64_t address) const override {
    const uint32_t value = chip_.read32(address);
    std::atomic_thread_fence(std::memory_order_acquire);
    return value;
  }
  void store(uint64_t address, uint32_t value) override {
    std::atomic_thread_fence(std::memory_order_release);
    chip_.write32(address, value);
  }

 private:
  cda::FakeChip& chip_;
};

}  // namespace zqtest
