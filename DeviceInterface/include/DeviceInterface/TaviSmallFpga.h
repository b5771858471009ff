/*
 * Replaces the addressing of the command executor by overriding part of its virtual operations.
 * The device pointer, the poll limit and the pollers come from the base class, and so do the
 * operations with no override here, such as reset_aiss. Because process_cmd is not virtual but
 * calls its operations virtually, a descriptor decoded on this object reaches these overrides.
 */
#pragma once
// The executor for the small FPGA build of the chip: PE registers and PE
// memories at the small-FPGA formulas whatever g_aiss_addr says; the DMA,
// CSRAM and DDR operations, and command streams, are refused.

#include "DeviceInterface/TaviDevice.h"

class ZQ_DEVIF_EXPORT TaviSmallFpga : public TaviDevice {
 public:
  using TaviDevice::TaviDevice;
  ~TaviSmallFpga() override;

  void run_e24_cmds(uint64_t address, uint32_t count) override;
  void write_csram(const char* data, uint32_t offset, uint32_t length) override;
  void write_pe_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length) override;
  // The base keeps the word handling and the device call in the protected writeConfigRegs, so an
  // override can put a length check of its own before the same write.
  void write_pe_cfg_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length) override;
  void write_dma_desc(const char* data, int slice, bool write) override;
  void write_tavi_dram(const char* data, uint32_t address, uint32_t length) override;
  void read_csram(char* data, uint32_t offset, uint32_t length) override;
  void read_pe_sram(char* data, int slice, int pe, uint32_t offset, uint32_t length) override;
  void read_pe_cfg_sram(char* data, int slice, int pe, uint32_t offset, uint32_t length) override;
  void read_tavi_dram(char* data, uint32_t address, uint32_t length) override;
  void post_pe_cmd(int slice, int pe, uint32_t cmd) override;
  void post_pe_cmd_4s(int pe, uint32_t cmd) override;
  void wait_for_done_gr(int slice, uint32_t pe_mask, uint32_t count) override;
  // Not reached from the inherited wait_for_done_sr_dmo_fix, which names the base version
  // explicitly and so keeps the base's register address.
  void wait_for_done_sr(int slice) override;
  void wait_for_done_sr_2stage(int slice) override;
  void wait_for_done_sr_4s() override;
  void sr2gr_cleanup_cmd(int slice) override;
  void post_dma_wr_cmd(int slice, uint32_t offset) override;
  void post_dma_wr_cmd_4s(uint32_t passes, uint32_t offset) override;
  void post_dma_rd_cmd(int slice, uint32_t offset) override;
  void post_dma_rd_cmd_4s(uint32_t passes, uint32_t offset) override;
  void wait_for_done_dma_wr(int slice, uint32_t count) override;
  void wait_for_done_dma_wr_4s(uint32_t count) override;
  void wait_for_done_dma_wr_half(int slice, uint32_t count) override;
  void wait_for_done_dma_wr_half_4s(uint32_t count) override;
  void wait_for_done_dma_rd(int slice, uint32_t count) override;
  void wait_for_done_dma_rd_4s(uint32_t count) override;
  void wait_for_done_dma_rd_half(int slice, uint32_t count) override;
  void wait_for_done_dma_rd_half_4s(uint32_t count) override;

 private:
  // Small-FPGA bases, with the index checks of the table-driven ones.
  ZQ_DEVIF_LOCAL static uint32_t pr(const char* op, int slice, int index);
  ZQ_DEVIF_LOCAL static uint32_t pm(const char* op, int slice, int pe);
};
