#pragma once
// Accelerator cards as the stand-in platform offers them: one preset per BAR
// layout the device handle knows, and cards whose BARs match none. Each
// preset spells out its own windows of chip addresses, so that a handle that
// picks a wrong layout reads or writes somewhere else than the test expects.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "FakePcie.h"
#include "zq_m4r/DeviceTypes.h"

namespace zqtest::cda {

// A range of chip addresses served by one BAR from offset 0.
struct ChipWindow {
  int bar;
  uint64_t size;
  uint64_t base;
};

inline constexpr uint16_t kTaviVendor = 0x1e5c;
inline constexpr uint16_t kTaviDevice = 0x0100;
inline constexpr uint16_t kXilinxVendor = 0x10ee;
inline constexpr uint16_t kBigFpgaDevice = 0x8011;

// Chip identification words and where they sit.
inline constexpr uint64_t kChipIdAddressGen1 = 0xF2000000;
inline constexpr uint32_t kChipIdGen1 = 0xFE019197;
inline constexpr uint64_t kChipIdAddressGen11 = 0xF2020034;
inline constexpr uint32_t kChipIdGen11 = 0x039D81AD;

// Where the firmware of each generation publishes its context.
inline constexpr uint64_t kContextAddressGen1 = 0xF001FF08;
inline constexpr uint64_t kContextAddressGen11 = 0xF20CC070;

struct CardPreset {
  const char* label;     // for test traces: "TAVI_1P1 1 MiB + 128 KiB"
  ZQ::DEVICE_TYPES type;  // the type a handle over it is made with
  const char* typeName;  // as the scan names the type: "TAVI_1P1"
  uint16_t vendor;
  uint16_t device;
  std::array<uint64_t, 6> bars;
  int row;                          // the layout row it must get; -1: none
  std::vector<ChipWindow> windows;  // empty for a card of no row
  bool gen11;                       // generation-1.1 chip (or its prototype)
  uint32_t seededChipId = 0;        // the chip-id word it holds; 0: its generation's

  // The chip-id word, seeded when a window holds it (0 address: none does).
  uint64_t chipIdAddress() const;
  uint32_t chipId() const {
    return seededChipId ? seededChipId : gen11 ? kChipIdGen11 : kChipIdGen1;
  }
  uint64_t contextAddress() const { return gen11 ? kContextAddressGen11 : kContextAddressGen1; }
  // The BAR and offset of a chip address, when a window holds all len bytes.
  bool locate(uint64_t address, uint64_t len, int* bar, uint64_t* offset) const;
  // The card as FakePcie describes it.
  FakeCard card(const std::string& address) const;
};

// One preset per layout row, in row order (index = row).
const std::vector<CardPreset>& layoutPresets();
const CardPreset& layoutPreset(int row);
// Cards of the four types whose BAR sizes match no row.
const std::vector<CardPreset>& unmatchedPresets();
// Cards with a layout row's BARs that are no accelerator: another chip id,
// another vendor, another device identifier.
const std::vector<CardPreset>& decoyPresets();

}  // namespace zqtest::cda
