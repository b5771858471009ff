#pragma once
// A card's register memory as 32-bit words at device addresses: a view over
// memory that both the host side and an emulator thread reach, so every
// access is atomic. It views a plain block here, or a fake card's BAR memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zqtest {

class RegisterMemory {
 public:
  // words: 4-aligned memory of `bytes` bytes, at device address `base`.
  RegisterMemory(void* words, uint64_t base, uint64_t bytes)
      : words_(static_cast<uint32_t*>(words)), base_(base), bytes_(bytes) {}

  uint64_t base() const { return base_; }
  uint64_t bytes() const { return bytes_; }
  bool contains(uint64_t address, uint64_t length = 4) const {
    return address >= base_ && length <= bytes_ && address - base_ <= bytes_ - length;
  }

  uint32_t load(uint64_t address) const { return ref(address).load(std::memory_order_acquire); }
  void store(uint64_t address, uint32_t value) const {
    ref(address).store(value, std::memory_order_release);
  }
  uint32_t fetchAnd(uint64_t address, uint32_t mask) const {
    return ref(address).fetch_and(mask, std::memory_order_acq_rel);
  }

 private:
  std::atomic_ref<uint32_t> ref(uint64_t address) const {
    return std::atomic_ref<uint32_t>(words_[(address - base_) / 4]);
  }

  uint32_t* words_;
  uint64_t base_;
  uint64_t bytes_;
};

// A zeroed block that owns its memory; 1 MiB at 0xF2000000 covers the boot
// ROM's registers, its window and the firmware context of a generation-1.1 card.
class RegisterBlock {
 public:
  explicit RegisterBlock(uint64_t base = 0xF2000000, uint64_t bytes = 0x100000)
      : storage_(new uint32_t[bytes / 4]()), view_(storage_.get(), base, bytes) {}
  const RegisterMemory& view() const { return view_; }

 private:
  std::unique_ptr<uint32_t[]> storage_;
  RegisterMemory view_;
};

}  // namespace zqtest
