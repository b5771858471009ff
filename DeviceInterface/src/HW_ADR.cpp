/*
 * Answers two kinds of question about device addresses: where a block starts and which region an
 * address falls in. The base getters read g_aiss_addr and the writable tables at each call, and
 * the range tests for AISS, CSRAM and PE memory build on those getters, so a change of the map
 * affects both without further setup.
 */
#include "DeviceInterface/HW_ADR.h"

uint32_t dma_reg_addrs[5] = {0xF8800000, 0xF9800000, 0xFA800000, 0xFB800000, 0xFC000000};
uint32_t gm_reg_addrs[4] = {0xF8002000, 0xF9002000, 0xFA002000, 0xFB002000};
uint32_t pe_mem_addrs[4][4] = {
    {0xF8C00000, 0xF8D00000, 0xF8E00000, 0xF8F00000},
    {0xF9C00000, 0xF9D00000, 0xF9E00000, 0xF9F00000},
    {0xFAC00000, 0xFAD00000, 0xFAE00000, 0xFAF00000},
    {0xFBC00000, 0xFBD00000, 0xFBE00000, 0xFBF00000},
};
uint32_t pe_reg_addrs[4][5] = {
    {0xF8000000, 0xF8000800, 0xF8001000, 0xF8001800, 0xF8002000},
    {0xF9000000, 0xF9000800, 0xF9001000, 0xF9001800, 0xF9002000},
    {0xFA000000, 0xFA000800, 0xFA001000, 0xFA001800, 0xFA002000},
    {0xFB000000, 0xFB000800, 0xFB001000, 0xFB001800, 0xFB002000},
};
int g_aiss_addr = 1;

namespace HW_ADR {

uint32_t compute_slice_no(uint32_t a, uint32_t lo, uint32_t hi) {
  const uint32_t span = hi - lo;
  return span == 0 ? 0 : (a - lo) / span;
}

bool in_dtcm(uint32_t a) { return a >= kDtcmBase && a < kDtcmEnd; }

bool in_cpuss_apb(uint32_t a) { return a >= kCpussApbBase && a < kCpussApbEnd; }

bool in_ddr(uint32_t a) { return a < kDdrEnd; }

uint32_t get_slice_no(uint32_t a) {
  if (in_ddr(a)) return 4;
  // The addition wraps, which makes the first slice 0: 0xF9800000 becomes 0x01800000 and gives 1.
  // The block at 0xFC000000 gives 4, the same number as DDR.
  return (a + 0x08000000u) >> 24;
}

uint32_t get_csram_adr() { return g_aiss_addr != 0 ? kCsramBase : 0; }

bool in_csram(uint32_t a, uint32_t size) {
  const uint32_t start = get_csram_adr();
  return a >= start && a < start + size;
}

// Values below 0xF0000000 pass as well, so a bare offset is accepted like a full address.
bool in_csram_offset(uint32_t a, uint32_t size) { return in_csram(a, size) || a < 0xF0000000u; }

uint32_t get_aiss_adr_start() { return g_aiss_addr != 0 ? kAissBase : 0; }

bool in_aiss(uint32_t a, uint32_t size) {
  const uint32_t start = get_aiss_adr_start();
  // size is added on top of the five-block span: with 0xC00000 and the table map the range ends at
  // 0xFDC00000 and takes in the CSRAM base.
  return a >= start && a < start + size + kAissSpan;
}

uint32_t get_pe_mem_base_sfpga(int slice, int pe) {
  return (static_cast<uint32_t>(slice) << 24) + 0x00400000u + (static_cast<uint32_t>(pe) << 20);
}

uint32_t get_pe_mem_base(int slice, int pe) {
  return g_aiss_addr != 0 ? pe_mem_addrs[slice][pe] : get_pe_mem_base_sfpga(slice, pe);
}

bool in_pe_sram(uint32_t a) {
  return a >= get_pe_mem_base(0, 0) && a < get_pe_mem_base(3, 3) + kPeMemSize;
}

bool in_pe_sram(uint32_t a, int slice, int pe) {
  const uint32_t base = get_pe_mem_base(slice, pe);
  return a >= base && a < base + kPeMemSize;
}

uint32_t get_pe_reg_base_sfpga(int slice, int index) {
  // Slices lie 16 MiB apart and blocks 32 KiB: slice 1, index 2 gives 514 << 15, or 0x01010000.
  return (static_cast<uint32_t>(index) + (static_cast<uint32_t>(slice) << 9)) << 15;
}

uint32_t get_pe_reg_base(int slice, int index) {
  return g_aiss_addr != 0 ? pe_reg_addrs[slice][index] : get_pe_reg_base_sfpga(slice, index);
}

uint32_t get_dma_reg_base_sfpga(int) { return 0; }

uint32_t get_dma_reg_base(int slice) {
  return g_aiss_addr != 0 ? dma_reg_addrs[slice] : get_dma_reg_base_sfpga(slice);
}

}  // namespace HW_ADR
