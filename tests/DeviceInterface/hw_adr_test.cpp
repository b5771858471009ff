/*
 * Compares the HW_ADR address tables and lookup functions with literal addresses. The tables are
 * first checked against slice and PE strides, then a list of calls runs with the g_aiss_addr value
 * each one names. That global is the state shared by the whole file: non-zero makes the base
 * lookups read the tables, zero makes them compute small-FPGA offsets that start at 0. The last
 * test changes the switch and one table entry between calls, so it has to put the entry back
 * before it ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "DevifTest.h"
#include "DeviceInterface/HW_ADR.h"

namespace {

using zqtest::devif::AddressMap;
using namespace HW_ADR;

TEST(AddressTables, FollowTheSliceAndPeStrides) {
  for (uint32_t s = 0; s < 4; ++s) {
    // Slices are 16 MiB apart, so s = 3 gives 0xFB000000.
    const uint32_t slice = 0xF8000000 + s * 0x01000000;
    EXPECT_EQ(dma_reg_addrs[s], slice + 0x00800000) << s;
    EXPECT_EQ(gm_reg_addrs[s], slice + 0x2000) << s;
    // PE memories begin 12 MiB into the slice and are 1 MiB apart: s = 1, p = 2 gives 0xF9E00000,
    // the value the get_pe_mem_base(1, 2) row below expects.
    for (uint32_t p = 0; p < 4; ++p) EXPECT_EQ(pe_mem_addrs[s][p], slice + 0x00C00000 + p * 0x00100000) << s << p;
    // There are five register blocks for four PEs. Index 4 lands on 0x2000, which is the slice's
    // gm_reg_addrs entry, so both tables must change together.
    for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(pe_reg_addrs[s][i], slice + i * 0x800) << s << i;
    EXPECT_EQ(pe_reg_addrs[s][4], gm_reg_addrs[s]);
  }
  // The fifth DMA entry leaves the pattern: the slice stride would give 0xFC800000, but the table
  // holds 0xFC000000.
  EXPECT_EQ(dma_reg_addrs[4], 0xFC000000u);
  // Needs the switch to be 1 on entry, so a test that ran earlier and left it changed would fail
  // this line.
  EXPECT_EQ(g_aiss_addr, 1);
}

// One call with its expected result. The call is wrapped in a function so that it runs after the
// switch is set, not while the list is built, and yes/no answers are compared as 1 and 0.
struct Row {
  int map;  // g_aiss_addr while the function runs
  const char* call;
  std::function<uint32_t()> f;
  uint32_t expected;
};

TEST(AddressFunctions, UnderBothMaps) {
  // Slice numbers are an unsigned distance divided by the stride: (0xF9800000 - 0xF8000000) /
  // 0x01000000 = 1. Addresses below the base wrap: 0xF0040000 gives 0xF8, 0x01000000 gives 9, and
  // (1 - 3) / 1 gives 0xFFFFFFFE. Equal slice addresses, a stride of zero, must yield 0. Range
  // ends are exclusive and also wrap: 0xFD000000 + 0x03000000 becomes 0, so even the first CSRAM
  // byte is then outside. With the switch at 0, slice 1 and PE 2 give 0x01000000 + 2 * 0x8000 =
  // 0x01010000.
  const Row rows[] = {
      // Independent of the switch.
      {1, "compute_slice_no(5, 7, 7)", [] { return compute_slice_no(5, 7, 7); }, 0},
      {1, "compute_slice_no(0xF9800000, 0xF8000000, 0xF9000000)",
       [] { return compute_slice_no(0xF9800000, 0xF8000000, 0xF9000000); }, 1},
      {1, "compute_slice_no wraps", [] { return compute_slice_no(1, 3, 4); }, 0xFFFFFFFE},
      {1, "in_dtcm(first)", [] { return in_dtcm(0xF0040000); }, 1},
      {1, "in_dtcm(last)", [] { return in_dtcm(0xF004FFFF); }, 1},
      {1, "in_dtcm(end)", [] { return in_dtcm(0xF0050000); }, 0},
      {1, "in_dtcm(before)", [] { return in_dtcm(0xF003FFFF); }, 0},
      {1, "in_cpuss_apb(first)", [] { return in_cpuss_apb(0xF2000000); }, 1},
      {1, "in_cpuss_apb(last)", [] { return in_cpuss_apb(0xF3FFFFFF); }, 1},
      {1, "in_cpuss_apb(end)", [] { return in_cpuss_apb(0xF4000000); }, 0},
      {1, "in_ddr(last)", [] { return in_ddr(0x00FFFFFF); }, 1},
      {1, "in_ddr(end)", [] { return in_ddr(0x01000000); }, 0},
      {0, "get_slice_no(DDR)", [] { return get_slice_no(0x00FFFFFC); }, 4},
      {1, "get_slice_no(slice 0)", [] { return get_slice_no(0xF8000000); }, 0},
      {1, "get_slice_no(slice 2)", [] { return get_slice_no(0xFA123456); }, 2},
      {0, "get_slice_no(slice 3)", [] { return get_slice_no(0xFBFFFFFF); }, 3},
      {1, "get_slice_no(DTCM)", [] { return get_slice_no(0xF0040000); }, 0xF8},
      {1, "get_slice_no(past DDR)", [] { return get_slice_no(0x01000000); }, 9},
      {0, "get_pe_reg_base_sfpga(1, 2)", [] { return get_pe_reg_base_sfpga(1, 2); }, 0x01010000},
      {1, "get_pe_reg_base_sfpga(3, 4)", [] { return get_pe_reg_base_sfpga(3, 4); }, 0x03020000},
      {1, "get_pe_mem_base_sfpga(1, 2)", [] { return get_pe_mem_base_sfpga(1, 2); }, 0x01600000},
      {1, "get_dma_reg_base_sfpga(2)", [] { return get_dma_reg_base_sfpga(2); }, 0},
      // Table-driven map.
      {1, "get_csram_adr()", [] { return get_csram_adr(); }, 0xFD000000},
      {1, "in_csram(first, 1)", [] { return in_csram(0xFD000000, 1); }, 1},
      {1, "in_csram(size is exclusive)", [] { return in_csram(0xFD000010, 0x10); }, 0},
      {1, "in_csram(before)", [] { return in_csram(0xFCFFFFFF, 16); }, 0},
      {1, "in_csram(end wraps)", [] { return in_csram(0xFD000000, 0x03000000); }, 0},
      {1, "in_csram_offset(low)", [] { return in_csram_offset(0x10, 0); }, 1},
      {1, "in_csram_offset(0xF0000000)", [] { return in_csram_offset(0xF0000000, 0); }, 0},
      {1, "in_csram_offset(inside)", [] { return in_csram_offset(0xFD000004, 8); }, 1},
      {1, "get_aiss_adr_start()", [] { return get_aiss_adr_start(); }, 0xF8000000},
      {1, "in_aiss(fifth block end, 0)", [] { return in_aiss(0xFCFFFFFF, 0); }, 1},
      {1, "in_aiss(CSRAM, 0)", [] { return in_aiss(0xFD000000, 0); }, 0},
      {1, "in_aiss(12 MiB of CSRAM)", [] { return in_aiss(0xFDBFFFFF, 0xC00000); }, 1},
      {1, "in_aiss(past 12 MiB)", [] { return in_aiss(0xFDC00000, 0xC00000); }, 0},
      {1, "in_aiss(before)", [] { return in_aiss(0xF7FFFFFF, 0); }, 0},
      {1, "get_pe_mem_base(1, 2)", [] { return get_pe_mem_base(1, 2); }, 0xF9E00000},
      {1, "in_pe_sram(first)", [] { return in_pe_sram(0xF8C00000); }, 1},
      {1, "in_pe_sram(between slices)", [] { return in_pe_sram(0xF9000000); }, 1},
      {1, "in_pe_sram(last)", [] { return in_pe_sram(0xFBFFFFFF); }, 1},
      {1, "in_pe_sram(end)", [] { return in_pe_sram(0xFC000000); }, 0},
      {1, "in_pe_sram(before)", [] { return in_pe_sram(0xF8BFFFFF); }, 0},
      {1, "in_pe_sram(0x1 PE 1)", [] { return in_pe_sram(0xF8D00000, 0, 1); }, 1},
      {1, "in_pe_sram(0x1 PE 1 end)", [] { return in_pe_sram(0xF8E00000, 0, 1); }, 0},
      {1, "get_pe_reg_base(1, 2)", [] { return get_pe_reg_base(1, 2); }, 0xF9001000},
      {1, "get_pe_reg_base(3, 4)", [] { return get_pe_reg_base(3, 4); }, 0xFB002000},
      {1, "get_dma_reg_base(3)", [] { return get_dma_reg_base(3); }, 0xFB800000},
      {1, "get_dma_reg_base(4)", [] { return get_dma_reg_base(4); }, 0xFC000000},
      // Small-FPGA formulas.
      {0, "sfpga get_pe_reg_base(1, 2)", [] { return get_pe_reg_base(1, 2); }, 0x01010000},
      {0, "sfpga get_pe_mem_base(1, 2)", [] { return get_pe_mem_base(1, 2); }, 0x01600000},
      {0, "sfpga get_dma_reg_base(3)", [] { return get_dma_reg_base(3); }, 0},
      {0, "sfpga get_csram_adr()", [] { return get_csram_adr(); }, 0},
      {0, "sfpga get_aiss_adr_start()", [] { return get_aiss_adr_start(); }, 0},
      {0, "sfpga in_csram(0x10, 0x20)", [] { return in_csram(0x10, 0x20); }, 1},
      {0, "sfpga in_aiss(last, 0)", [] { return in_aiss(0x04FFFFFF, 0); }, 1},
      {0, "sfpga in_aiss(end, 0)", [] { return in_aiss(0x05000000, 0); }, 0},
      {0, "sfpga in_pe_sram(first)", [] { return in_pe_sram(0x00400000); }, 1},
      {0, "sfpga in_pe_sram(last)", [] { return in_pe_sram(0x037FFFFF); }, 1},
      {0, "sfpga in_pe_sram(end)", [] { return in_pe_sram(0x03800000); }, 0},
      {0, "sfpga in_pe_sram(before)", [] { return in_pe_sram(0x003FFFFF); }, 0},
  };
  for (const Row& row : rows) {
    // Must be built before row.f() runs, since the functions look at the switch when called.
    AddressMap map(row.map);
    EXPECT_EQ(row.f(), row.expected) << row.call << " with g_aiss_addr " << row.map;
  }
}

// Guards against a base address being cached: the same arguments must follow the switch and the
// table contents as they are at the time of the call.
TEST(AddressFunctions, ReadTheSwitchAtEveryCall) {
  AddressMap map(1);
  EXPECT_EQ(get_pe_reg_base(1, 2), 0xF9001000u);
  g_aiss_addr = 0;
  EXPECT_EQ(get_pe_reg_base(1, 2), 0x01010000u);
  g_aiss_addr = 7;  // any non-zero value selects the tables
  EXPECT_EQ(get_pe_reg_base(1, 2), 0xF9001000u);
  // The switch is still 7 here, so the next lookup goes through this entry.
  pe_reg_addrs[1][2] = 0x12345678;  // the tables are writable data
  EXPECT_EQ(get_pe_reg_base(1, 2), 0x12345678u);
  // The table is global, and the other tests in this file compare this same entry with its normal
  // value. The checks above are EXPECTs, so a failed one still reaches this line.
  pe_reg_addrs[1][2] = 0xF9001000;
}

}  // namespace
