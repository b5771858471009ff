#pragma once
// A card's register memory as 32-bit words at chip addresses, as a boot-ROM
// or firmware stand-in thread sees it while the host reaches the same words
// through its own path. Every access is atomic. Two kinds: a plain block
// here, and a fake card's BAR memory (ChipRegisters.h).

#include <atomic>
#include <cstdint>
#include <memory>

namespace zqtest {

class RegisterMemory {
 public:
  virtual ~RegisterMemory() = default;
  // True when the word at address is reachable.
  virtual bool contains(uint64_t address) const = 0;
  virtual uint32_t load(uint64_t address) const = 0;
  virtual void store(uint64_t address, uint32_t value) = 0;
};

// A zeroed block that owns its memory; 1 MiB at 0xF2000000 covers the boot
// ROM's registers, its window and the firmware context of a generation-1.1 card.
class RegisterBlock : public RegisterMemory {
 public:
  explicit RegisterBlock(uint64_t base = 0xF2000000, uint64_t bytes = 0x100000)
      : words_(new uint32_t[bytes / 4]()), base_(base), bytes_(bytes) {}

  bool contains(uint64_t address) const override {
    return address >= base_ && address - base_ <= bytes_ - 4;
  }
  uint32_t load(uint64_t address) const override {
    return ref(address).load(std::memory_order_acquire);
  }
  void store(uint64_t address, uint32_t value) override {
    ref(address).store(value, std::memory_order_release);
  }

 private:
  std::atomic_ref<uint32_t> ref(uint64_t address) const {
    return std::atomic_ref<uint32_t>(words_[(address - base_) / 4]);
  }

  std::unique_ptr<uint32_t[]> words_;
  uint64_t base_;
  uint64_t bytes_;
};

}  // namespace zqtest
