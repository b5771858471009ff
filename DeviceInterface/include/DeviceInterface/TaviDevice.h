#pragma once
// Executes the chip's command stream from the host: register writes, block
// copies of DMA descriptors and bounded register polls, all through a Device.
// There is no clock: a poll gives up after poll_count reads. The order of the
// virtual operations is part of the interface (the decoder calls through it).

#include <cstdint>

#include "DeviceInterface/DeviceBase.h"

class ZQ_DEVIF_EXPORT TaviDevice {
 public:
  // Neither pointer is owned nor checked.
  TaviDevice(Device* device, uint32_t poll_count) : device(device), poll_count(poll_count) {}
  virtual ~TaviDevice();

  // Runs count descriptors stored at a device address.
  virtual void run_e24_cmds(uint64_t address, uint32_t count);
  virtual void write_csram(const char* data, uint32_t offset, uint32_t length);
  virtual void write_pe_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length);
  virtual void write_pe_cfg_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length);
  virtual void write_dma_desc(const char* data, int slice, bool write);
  virtual void write_tavi_dram(const char* data, uint32_t address, uint32_t length);
  virtual void read_csram(char* data, uint32_t offset, uint32_t length);
  virtual void read_pe_sram(char* data, int slice, int pe, uint32_t offset, uint32_t length);
  virtual void read_pe_cfg_sram(char* data, int slice, int pe, uint32_t offset, uint32_t length);
  virtual void read_tavi_dram(char* data, uint32_t address, uint32_t length);
  virtual void post_pe_cmd(int slice, int pe, uint32_t cmd);
  virtual void post_pe_cmd_4s(int pe, uint32_t cmd);
  virtual void wait_for_done_gr(int slice, uint32_t pe_mask, uint32_t count);
  virtual void wait_for_done_sr(int slice);
  virtual void wait_for_done_sr_dmo_fix(int slice, int delay);
  virtual void wait_for_done_sr_2stage(int slice);
  virtual void wait_for_done_sr_4s();
  virtual void wait_for_done_sr_4s_dmo_fix(int delay);
  virtual void sr2gr_cleanup_cmd(int slice);
  virtual void post_dma_wr_cmd(int slice, uint32_t offset);
  virtual void post_pdma_cmd(int channel, uint32_t offset);
  virtual void post_pdma_vp_cmd(int channel, uint32_t offset);
  virtual void post_pdma_vp_cfg(int channel, uint32_t offset);
  virtual void post_dma_wr_cmd_4s(uint32_t passes, uint32_t offset);
  virtual void post_dma_wr_cmd_4s2(uint32_t passes, uint32_t offset);
  virtual void post_dma_rd_cmd(int slice, uint32_t offset);
  virtual void post_dma_rd_cmd_4s(uint32_t passes, uint32_t offset);
  virtual void post_dma_rd_cmd_4s2(uint32_t passes, uint32_t offset);
  virtual void wait_for_done_pdma(uint32_t count);
  virtual void wait_for_done_dma_wr(int slice, uint32_t count);
  virtual void wait_for_done_dma_wr_4s(uint32_t count);
  virtual void wait_for_done_dma_wr_half(int slice, uint32_t count);
  virtual void wait_for_done_dma_wr_half_4s(uint32_t count);
  virtual void wait_for_done_dma_rd(int slice, uint32_t count);
  virtual void wait_for_done_dma_rd_4s(uint32_t count);
  virtual void wait_for_done_dma_rd_half(int slice, uint32_t count);
  virtual void wait_for_done_dma_rd_half_4s(uint32_t count);
  virtual void reset_aiss();
  virtual void set_poll_timeout(uint32_t value);
  virtual void enable_dma_fetch(int slice_mask, uint32_t value);
  virtual void post_dma_fetch_wr_cmd(int slice, uint32_t offset);
  virtual void post_dma_fetch_rd_cmd(int slice, uint32_t offset);
  virtual void wait_for_done_dma_fetch_wr(int slice, uint32_t count);
  virtual void wait_for_done_dma_fetch_rd(int slice, uint32_t count);
  virtual void RunPollAccumRegTask(uint32_t address, uint32_t mask, uint32_t value);
  virtual void RunPollRegisterTask(uint32_t address, uint32_t mask, uint32_t value);
  virtual void RunPollRegisterTask_wfi(uint32_t address, uint32_t mask, uint32_t value);
  virtual void RunPollLowerRegTask(uint32_t address, uint32_t mask, uint32_t value);
  virtual void RunPollLowerRegTask_wfi(uint32_t address, uint32_t mask, uint32_t value);
  virtual void RunPollNRegisterTask(uint32_t address, uint32_t mask, uint32_t value);
  virtual void wfi();
  virtual uint64_t Time();
  virtual void delay(int);

  // Decodes one descriptor and calls its operation through the slots above.
  void process_cmd(uint32_t* descriptor);
  void DoublePostFix(uint32_t address, uint32_t value);

 protected:
  // Register and memory bases of the address map, refusing indexes outside
  // its tables before any access; op names the refusing operation.
  ZQ_DEVIF_LOCAL static uint32_t peRegBase(const char* op, int slice, int index);
  ZQ_DEVIF_LOCAL static uint32_t peMemBase(const char* op, int slice, int pe);
  ZQ_DEVIF_LOCAL static uint32_t dmaRegBase(const char* op, int slice);
  ZQ_DEVIF_LOCAL static uint32_t pdmaDescAddress(const char* op, int channel);
  // The configuration write shared with the small-FPGA variant, after its
  // length check.
  ZQ_DEVIF_LOCAL void writeConfigRegs(const char* data, int slice, int pe, uint32_t offset, uint32_t length);

  Device* device;
  uint32_t poll_count;

 private:
  ZQ_DEVIF_LOCAL void copyDescriptor(uint32_t offset, uint32_t length, uint32_t to);
  ZQ_DEVIF_LOCAL void sweepDescriptors(uint32_t passes, uint32_t offset, uint32_t register_offset);
  ZQ_DEVIF_LOCAL void postPdma(const char* op, int channel, uint32_t offset, uint32_t start_flags);
};
