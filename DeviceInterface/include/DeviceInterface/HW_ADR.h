#pragma once
// The Tavi chip's address map as the host sees it: fixed windows, per-slice
// and per-PE bases. The table-driven map (g_aiss_addr non-zero) and the small
// FPGA build's formulas (g_aiss_addr 0) are chosen at every call.

#include <cstdint>

#include "DeviceInterface/DeviceBase.h"

// Exported and writable: a host may change the map. Index s is slice s.
ZQ_DEVIF_EXPORT extern uint32_t dma_reg_addrs[5];    // [4]: the block after the four slices
ZQ_DEVIF_EXPORT extern uint32_t gm_reg_addrs[4];
ZQ_DEVIF_EXPORT extern uint32_t pe_mem_addrs[4][4];
ZQ_DEVIF_EXPORT extern uint32_t pe_reg_addrs[4][5];  // [s][4]: the slice's own block
ZQ_DEVIF_EXPORT extern int g_aiss_addr;              // 1: tables; 0: small-FPGA formulas

namespace HW_ADR {

inline constexpr uint32_t kDdrEnd = 0x01000000;
inline constexpr uint32_t kDtcmBase = 0xF0040000;
inline constexpr uint32_t kDtcmEnd = 0xF0050000;
inline constexpr uint32_t kCpussApbBase = 0xF2000000;
inline constexpr uint32_t kCpussApbEnd = 0xF4000000;
inline constexpr uint32_t kAissBase = 0xF8000000;
inline constexpr uint32_t kSliceSpan = 0x01000000;
// The four slices and the fifth DMA block that follows them.
inline constexpr uint32_t kAissSpan = 0x05000000;
inline constexpr uint32_t kCsramBase = 0xFD000000;
inline constexpr uint32_t kPeMemSize = 0x00100000;

// Index ranges the tables define.
inline constexpr int kSlices = 4;
inline constexpr int kDmaBlocks = 5;
inline constexpr int kPeRegBlocks = 5;
inline constexpr int kPeMems = 4;

// All arithmetic is 32-bit unsigned and wraps; indexes are not checked.
uint32_t compute_slice_no(uint32_t a, uint32_t lo, uint32_t hi);
bool in_dtcm(uint32_t a);
bool in_cpuss_apb(uint32_t a);
bool in_ddr(uint32_t a);
uint32_t get_slice_no(uint32_t a);
uint32_t get_csram_adr();
bool in_csram(uint32_t a, uint32_t size);
bool in_csram_offset(uint32_t a, uint32_t size);
uint32_t get_aiss_adr_start();
bool in_aiss(uint32_t a, uint32_t size);
uint32_t get_pe_mem_base_sfpga(int slice, int pe);
uint32_t get_pe_mem_base(int slice, int pe);
bool in_pe_sram(uint32_t a);
bool in_pe_sram(uint32_t a, int slice, int pe);
uint32_t get_pe_reg_base_sfpga(int slice, int index);
uint32_t get_pe_reg_base(int slice, int index);
uint32_t get_dma_reg_base_sfpga(int slice);
uint32_t get_dma_reg_base(int slice);

}  // namespace HW_ADR
