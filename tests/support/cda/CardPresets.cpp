/*
 * Builds the tables of test cards, each with PCI identifiers, BAR sizes and chip-address windows,
 * and translates chip addresses into a BAR and an offset. The tables are function-local statics,
 * built at the first call and handed out by const reference. The decoy table copies rows of the
 * layout table, relabels them and changes one identifying field in each copy, so an edit to a
 * layout row carries over to its decoys.
 */
#include "CardPresets.h"

namespace zqtest::cda {
namespace {

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

CardPreset tavi(const char* label, ZQ::DEVICE_TYPES type, const char* name, bool gen11,
                std::array<uint64_t, 6> bars, int row, std::vector<ChipWindow> windows) {
  return {label, type, name, kTaviVendor, kTaviDevice, bars, row, std::move(windows), gen11};
}

CardPreset fpga(const char* label, ZQ::DEVICE_TYPES type, const char* name, bool gen11,
                std::array<uint64_t, 6> bars, int row, std::vector<ChipWindow> windows) {
  return {label, type, name, kXilinxVendor, kBigFpgaDevice, bars, row, std::move(windows), gen11};
}

}  // namespace

// Asks for all four bytes of the word. On the 4 KiB + 64 KiB card both windows start at chip
// address 0, so 0xF2000000 lies in neither and the result is 0.
uint64_t CardPreset::chipIdAddress() const {
  const uint64_t address = gen11 ? kChipIdAddressGen11 : kChipIdAddressGen1;
  int bar;
  uint64_t offset;
  return locate(address, 4, &bar, &offset) ? address : 0;
}

// The first window that contains the address decides, and a range running past its end fails. The
// outputs are written only on success. Example with row 4: 0xF2200010 is 0x200010 past the first
// base, beyond that window's 1 MiB, so the second window answers with BAR 2, offset 0x10.
bool CardPreset::locate(uint64_t address, uint64_t len, int* bar, uint64_t* offset) const {
  for (const ChipWindow& w : windows) {
    if (address < w.base || address - w.base >= w.size) continue;
    // Compares with the bytes left in the window instead of adding len to the address, so a huge
    // len cannot wrap around.
    if (len > w.size - (address - w.base)) return false;
    *bar = w.bar;
    *offset = address - w.base;
    return true;
  }
  return false;
}

FakeCard CardPreset::card(const std::string& address) const {
  FakeCard c;
  c.address = address;
  c.vendor = vendor;
  c.device = device;
  c.bars = bars;
  return c;
}

const std::vector<CardPreset>& layoutPresets() {
  static const std::vector<CardPreset> presets = {
      tavi("TAVI 256 MiB", ZQ::TAVI, "TAVI", false, {256 * MiB, 0, 0, 0, 0, 0}, 0,
           {{0, 256 * MiB, 0xF0000000}}),
      tavi("TAVI 64 MiB", ZQ::TAVI, "TAVI", false, {64 * MiB, 0, 0, 0, 0, 0}, 1,
           {{0, 64 * MiB, 0xF0000000}}),
      fpga("BIG_FPGA 256 MiB", ZQ::BIG_FPGA, "BIG_FPGA", false, {0, 0, 256 * MiB, 0, 0, 0}, 2,
           {{2, 256 * MiB, 0xF0000000}}),
      tavi("TAVI_1P1 256 MiB", ZQ::TAVI_1P1, "TAVI_1P1", true, {256 * MiB, 0, 0, 0, 0, 0}, 3,
           {{0, 256 * MiB, 0xF0000000}}),
      tavi("TAVI_1P1 1 MiB + 128 KiB", ZQ::TAVI_1P1, "TAVI_1P1", true,
           {1 * MiB, 0, 128 * KiB, 0, 0, 0}, 4,
           {{0, 1 * MiB, 0xF2000000}, {2, 128 * KiB, 0xF2200000}}),
      fpga("BIG_FPGA_1P1 256 MiB", ZQ::BIG_FPGA_1P1, "BIG_FPGA_1P1", true,
           {0, 0, 256 * MiB, 0, 0, 0}, 5, {{2, 256 * MiB, 0xF0000000}}),
      fpga("BIG_FPGA 4 KiB + 64 KiB", ZQ::BIG_FPGA, "BIG_FPGA", false, {4 * KiB, 0, 64 * KiB, 0, 0, 0},
           6, {{0, 4 * KiB, 0}, {2, 64 * KiB, 0}}),
  };
  return presets;
}

// A row of -1 becomes a huge index here, so at() throws std::out_of_range.
const CardPreset& layoutPreset(int row) { return layoutPresets().at(static_cast<size_t>(row)); }

const std::vector<CardPreset>& unmatchedPresets() {
  static const std::vector<CardPreset> presets = {
      tavi("TAVI 32 MiB", ZQ::TAVI, "TAVI", false, {32 * MiB, 0, 0, 0, 0, 0}, -1, {}),
      tavi("TAVI 256 MiB in BAR 2", ZQ::TAVI, "TAVI", false, {0, 0, 256 * MiB, 0, 0, 0}, -1, {}),
      tavi("TAVI_1P1 1 MiB without BAR 2", ZQ::TAVI_1P1, "TAVI_1P1", true, {1 * MiB, 0, 0, 0, 0, 0},
           -1, {}),
      fpga("BIG_FPGA 256 MiB in BAR 0", ZQ::BIG_FPGA, "BIG_FPGA", false, {256 * MiB, 0, 0, 0, 0, 0},
           -1, {}),
      fpga("BIG_FPGA_1P1 4 KiB + 64 KiB", ZQ::BIG_FPGA_1P1, "BIG_FPGA_1P1", true,
           {4 * KiB, 0, 64 * KiB, 0, 0, 0}, -1, {}),
  };
  return presets;
}

const std::vector<CardPreset>& decoyPresets() {
  static const std::vector<CardPreset> presets = [] {
    auto decoy = [](int row, const char* label) {
      CardPreset p = layoutPreset(row);
      p.label = label;
      return p;
    };
    std::vector<CardPreset> decoys = {
        decoy(0, "TAVI 256 MiB holding another chip id"),
        // The other generation's word, at its own generation's place.
        decoy(4, "TAVI_1P1 1 MiB + 128 KiB holding the generation-1 chip id"),
        decoy(2, "BIG_FPGA 256 MiB of another vendor"),
        decoy(0, "TAVI 256 MiB of another device"),
    };
    decoys[0].seededChipId = 0x0BADC0DE;
    // Row 4 is a generation-1.1 card; the nonzero seed overrides the word chipId() would otherwise
    // pick for it.
    decoys[1].seededChipId = kChipIdGen1;
    decoys[2].vendor = 0x8086;
    decoys[3].device = 0x0110;
    return decoys;
  }();
  return presets;
}

}  // namespace zqtest::cda
