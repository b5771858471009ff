#pragma once
// One accelerator card of a preset on the stand-in platform, reached the way
// its chip sees itself: at chip addresses through the preset's own windows,
// plus the chip's DDR, which no BAR reaches. Tests and firmware stand-ins
// publish the firmware's records here; the product reads them through the
// real module calls. BAR memory and DDR are sparse files: only the pages
// touched cost memory. Every access is atomic, so an emulator thread and the
// test thread may share a chip.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "CardPresets.h"
#include "FakePcie.h"
#include "LCL/FirmwareContext.h"
#include "LCL/RpcProtocol.h"

namespace zqtest::cda {

// What a firmware publishes. A legacy version (major 0, minor 1) leaves the
// records at the fixed places the host assumes for it, and the context's
// address words then hold whatever lies there.
struct FirmwareRecords {
  uint32_t version = 0x01020003;
  uint32_t buildHash = 0x5eed1234;
  uint32_t capabilities = LCL::FW_CAP_RPC;
  LCL::MemSizeInfo memSize{0, 0x2FFB, 1024, 0};
  LCL::UdmaInfo udma{0, 0x4000, 0x80000000, 0xFD100000, 0};
  LCL::FwStatus status{};          // generation-1 chips
  LCL::FwStatus1p1 status1p1{};    // generation-1.1 chips
  LCL::RpcControl control{0, {}, 16, 0, {}, 0};

  bool legacy() const { return (version & 0xFFFF0000u) == 0x00010000u; }
};

// Where the records went (chip addresses).
struct FirmwareLayout {
  uint64_t context;
  uint64_t control;
  uint64_t ring;  // 16 slots of 32 bytes, used when the ring lives on the device
  uint64_t memSize;
  uint64_t status;
  uint64_t udma;
};

// The places a legacy context stands for.
inline constexpr uint64_t kLegacyMemSizeAddress = 0xF001FF38;
inline constexpr uint64_t kLegacyStatusAddress = 0xF001FF40;
inline constexpr uint64_t kLegacyUdmaAddress = 0xF001FF60;

class FakeChip {
 public:
  // Adds the card to the platform and seeds its chip-id word where mapped.
  FakeChip(FakePcie& fake, const CardPreset& preset, std::string address = "0000:03:00.0",
           uint64_t ddrBytes = uint64_t{1} << 30);
  ~FakeChip();
  FakeChip(const FakeChip&) = delete;
  FakeChip& operator=(const FakeChip&) = delete;

  const CardPreset& preset() const { return preset_; }
  const std::string& address() const { return address_; }

  // Chip addresses inside the preset's windows; std::out_of_range elsewhere.
  // A word in the order given (__ATOMIC_ACQUIRE / __ATOMIC_RELEASE for a word
  // that announces other data).
  uint32_t read32(uint64_t address, int order = __ATOMIC_RELAXED) const;
  void write32(uint64_t address, uint32_t value, int order = __ATOMIC_RELAXED);
  void read(uint64_t address, void* buf, size_t len) const;
  void write(uint64_t address, const void* buf, size_t len);
  template <typename T>
  T get(uint64_t address) const {
    T value;
    read(address, &value, sizeof(value));
    return value;
  }
  template <typename T>
  void put(uint64_t address, const T& value) {
    write(address, &value, sizeof(value));
  }

  // The chip's DDR from device address 0.
  uint64_t ddrSize() const { return ddr_size_; }
  void ddrRead(uint64_t offset, void* buf, size_t len) const;
  void ddrWrite(uint64_t offset, const void* buf, size_t len);

  // The memory itself, for a stand-in that plays the chip's side with atomic
  // accesses of its own: the BAR bytes at a chip address (this view's; the
  // module maps the same memory elsewhere, FakePcie::moduleBar), the DDR
  // bytes at an offset; std::out_of_range when the len bytes are not all there.
  uint8_t* bytes(uint64_t address, size_t len) const { return at(address, len); }
  uint8_t* ddrBytes(uint64_t offset, size_t len) const;

  // Writes the context at the preset's context address and every record it
  // points to; the status record of the chip's generation.
  FirmwareLayout publishFirmware(const FirmwareRecords& records = {});

 private:
  uint8_t* at(uint64_t address, size_t len) const;

  CardPreset preset_;
  std::string address_;
  std::array<uint8_t*, 6> bars_{};
  uint8_t* ddr_ = nullptr;
  uint64_t ddr_size_;
};

}  // namespace zqtest::cda
