/*
 * Carries out the PE-level operations of a small FPGA by turning slice and PE numbers into
 * addresses and passing them to the device or to the polling helpers. Reads, writes and commands
 * that work take their base from pr or pm, which first hand the operation name and indices to
 * peRegBase or peMemBase and then return the address from the sfpga map. Operations with no path
 * on this target end in SFPGA_REFUSE and never touch the device.
 */
#include "DeviceInterface/TaviSmallFpga.h"

#include "DeviceInterface/HW_ADR.h"
#include "DeviceInterface/TaviRegisters.h"
#include "Utilities/ErrorHandling.h"

using namespace TaviRegs;

// The code is pasted after ZQErrorID::, so callers give the bare enumerator. The name must be a
// string literal, because it is joined to the prefix by literal concatenation.
#define SFPGA_REFUSE(code, name) ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::code, "TaviSmallFpga::" name)

TaviSmallFpga::~TaviSmallFpga() = default;

// The result of peRegBase is dropped on purpose: the call matters only for what it does with op
// and the indices, while the address returned comes from the sfpga map.
uint32_t TaviSmallFpga::pr(const char* op, int slice, int index) {
  peRegBase(op, slice, index);
  return HW_ADR::get_pe_reg_base_sfpga(slice, index);
}

uint32_t TaviSmallFpga::pm(const char* op, int slice, int pe) {
  peMemBase(op, slice, pe);
  return HW_ADR::get_pe_mem_base_sfpga(slice, pe);
}

void TaviSmallFpga::run_e24_cmds(uint64_t, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "run_e24_cmds"); }

void TaviSmallFpga::write_csram(const char*, uint32_t, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "write_csram"); }

// The offset is added to the PE's memory base as a plain address offset, and the transfer goes
// through Write8 as bytes. The cast changes only the pointer type.
void TaviSmallFpga::write_pe_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  const uint32_t base = pm("TaviSmallFpga::write_pe_sram", slice, pe);
  device->Write8(base + offset, length, reinterpret_cast<const uint8_t*>(data));
}

void TaviSmallFpga::write_pe_cfg_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  // Only whole config rows go on to writeConfigRegs. With the 160 bytes the message names, 320
  // passes as two rows and 200 is refused; a length of 0 passes too.
  if (length % kConfigRowBytes != 0) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_VALUE, "Config Register not divisible by 160 bytes");
  }
  writeConfigRegs(data, slice, pe, offset, length);
}

void TaviSmallFpga::write_dma_desc(const char*, int, bool) { SFPGA_REFUSE(NOT_SUPPORTED, "write_dma_desc"); }

// Reported as NOT_IMPLEMENTED, as are read_pe_cfg_sram and read_tavi_dram, while the other
// refusals here use NOT_SUPPORTED. Callers that look at the code can tell the two groups apart.
void TaviSmallFpga::write_tavi_dram(const char*, uint32_t, uint32_t) {
  SFPGA_REFUSE(NOT_IMPLEMENTED, "write_tavi_dram");
}

void TaviSmallFpga::read_csram(char*, uint32_t, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "read_csram"); }

void TaviSmallFpga::read_pe_sram(char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  const uint32_t base = pm("TaviSmallFpga::read_pe_sram", slice, pe);
  device->Read8(base + offset, length, reinterpret_cast<uint8_t*>(data));
}

void TaviSmallFpga::read_pe_cfg_sram(char*, int, int, uint32_t, uint32_t) {
  SFPGA_REFUSE(NOT_IMPLEMENTED, "read_pe_cfg_sram");
}

void TaviSmallFpga::read_tavi_dram(char*, uint32_t, uint32_t) { SFPGA_REFUSE(NOT_IMPLEMENTED, "read_tavi_dram"); }

void TaviSmallFpga::post_pe_cmd(int slice, int pe, uint32_t cmd) {
  device->WriteRegister(pr("TaviSmallFpga::post_pe_cmd", slice, pe) + kPeCommand, cmd);
}

void TaviSmallFpga::post_pe_cmd_4s(int pe, uint32_t cmd) {
  // Run once for slice 0 ahead of the loop, so if it throws for this pe, no slice has received the
  // command yet.
  pr("TaviSmallFpga::post_pe_cmd_4s", 0, pe);
  for (int s = 0; s < HW_ADR::kSlices; ++s) {
    device->WriteRegister(HW_ADR::get_pe_reg_base_sfpga(s, pe) + kPeCommand, cmd);
  }
}

void TaviSmallFpga::wait_for_done_gr(int slice, uint32_t pe_mask, uint32_t count) {
  pr("TaviSmallFpga::wait_for_done_gr", slice, 0);
  for (int p = 0; p < HW_ADR::kPeMems; ++p) {
    // Bit p of the mask selects PE p, so 0x5 polls PEs 0 and 2, one after the other. Bits at or
    // above kPeMems are ignored, and a mask of 0 waits for nothing.
    if (pe_mask & (1u << p)) RunPollAccumRegTask(HW_ADR::get_pe_reg_base_sfpga(slice, p) + kPeStatus, 0xF, count);
  }
}

void TaviSmallFpga::wait_for_done_sr(int slice) {
  RunPollRegisterTask(pr("TaviSmallFpga::wait_for_done_sr", slice, 4) + kPeStatus, 0xF0000, 0x30000);
}

void TaviSmallFpga::wait_for_done_sr_2stage(int slice) {
  // Both polls use this one address, the status register at index 4 of the slice. The first is
  // given the low four bits (0xF), the second the eight bits above them (0xFF0).
  const uint32_t status = pr("TaviSmallFpga::wait_for_done_sr_2stage", slice, 4) + kPeStatus;
  RunPollNRegisterTask(status, 0xF, 0);
  RunPollRegisterTask(status, 0xFF0, 0);
}

void TaviSmallFpga::wait_for_done_sr_4s() {
  // The qualified name turns off virtual dispatch, so an override of wait_for_done_sr in a derived
  // class is not used here. Slices are waited for in turn.
  for (int s = 0; s < HW_ADR::kSlices; ++s) TaviSmallFpga::wait_for_done_sr(s);
}

void TaviSmallFpga::sr2gr_cleanup_cmd(int slice) {
  pr("TaviSmallFpga::sr2gr_cleanup_cmd", slice, 0);
  for (int p = 0; p < HW_ADR::kPeMems; ++p) {
    const uint32_t status = HW_ADR::get_pe_reg_base_sfpga(slice, p) + kPeStatus;
    // Two reads per PE with the values thrown away: they count only as accesses to the status
    // register, so they must not be dropped as unused.
    device->ReadRegister(status);
    device->ReadRegister(status);
  }
}

// From here on, the posts and waits for DMA all refuse, so a sequence that posts a transfer and
// then waits for it already stops at the post.
void TaviSmallFpga::post_dma_wr_cmd(int, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "post_dma_wr_cmd"); }
void TaviSmallFpga::post_dma_wr_cmd_4s(uint32_t, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "post_dma_wr_cmd_4s"); }
void TaviSmallFpga::post_dma_rd_cmd(int, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "post_dma_rd_cmd"); }
void TaviSmallFpga::post_dma_rd_cmd_4s(uint32_t, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "post_dma_rd_cmd_4s"); }
void TaviSmallFpga::wait_for_done_dma_wr(int, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_wr"); }
void TaviSmallFpga::wait_for_done_dma_wr_4s(uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_wr_4s"); }
void TaviSmallFpga::wait_for_done_dma_wr_half(int, uint32_t) {
  SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_wr_half");
}
void TaviSmallFpga::wait_for_done_dma_wr_half_4s(uint32_t) {
  SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_wr_half_4s");
}
void TaviSmallFpga::wait_for_done_dma_rd(int, uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_rd"); }
void TaviSmallFpga::wait_for_done_dma_rd_4s(uint32_t) { SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_rd_4s"); }
void TaviSmallFpga::wait_for_done_dma_rd_half(int, uint32_t) {
  SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_rd_half");
}
void TaviSmallFpga::wait_for_done_dma_rd_half_4s(uint32_t) {
  SFPGA_REFUSE(NOT_SUPPORTED, "wait_for_done_dma_rd_half_4s");
}
