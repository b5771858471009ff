/*
 * Turns 32-bit command words into register writes, descriptor copies and bounded polls on a
 * Device. run_e24_cmds fetches a whole stream, process_cmd splits each word into fields and picks
 * an operation, and the operation checks its indexes, forms an address from the map and calls the
 * device or a poller. Posting and waiting are separate commands, so a stream has to place the wait
 * after the work it covers. Errors from any command return to run_e24_cmds, which adds the failing
 * address and a status dump.
 */
#include "DeviceInterface/TaviDevice.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "DeviceInterface/HW_ADR.h"
#include "DeviceInterface/TaviRegisters.h"
#include "Utilities/ErrorHandling.h"
#include "WordBuffer.h"

using namespace TaviRegs;

namespace {

[[noreturn]] void outOfRange(const char* op, const char* what, int value, int last) {
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
           fmt::format("{}: {} {} is outside 0-{}", op, what, value, last));
}

// The negative test matters because callers pass signed values that would otherwise index in front
// of a table.
void checkIndex(const char* op, const char* what, int value, int count) {
  if (value < 0 || value >= count) outOfRange(op, what, value, count - 1);
}

// Built on the fixed CSRAM base rather than get_csram_adr, so g_aiss_addr has no influence here.
uint32_t csram(uint32_t offset) { return HW_ADR::kCsramBase + offset; }

[[noreturn]] void pollTimeout(const char* message) {
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_VALUE, message);
}

}  // namespace

TaviDevice::~TaviDevice() = default;

// Index 4 is valid and selects the slice's own block, which the slice waits poll. Both checks run
// before the table lookup, since the map functions index without checking.
uint32_t TaviDevice::peRegBase(const char* op, int slice, int index) {
  checkIndex(op, "slice", slice, HW_ADR::kSlices);
  checkIndex(op, "PE", index, HW_ADR::kPeRegBlocks);
  return HW_ADR::get_pe_reg_base(slice, index);
}

// Reads the table directly, so PE memory stays at the table addresses even when g_aiss_addr is 0;
// the register bases do switch. There are four memories per slice, so index 4 is refused here.
uint32_t TaviDevice::peMemBase(const char* op, int slice, int pe) {
  checkIndex(op, "slice", slice, HW_ADR::kSlices);
  checkIndex(op, "PE", pe, HW_ADR::kPeMems);
  return pe_mem_addrs[slice][pe];
}

// Accepts 0 to 4, one more than the PE lookups, because a fifth DMA block follows the four slices.
uint32_t TaviDevice::dmaRegBase(const char* op, int slice) {
  checkIndex(op, "slice", slice, HW_ADR::kDmaBlocks);
  return HW_ADR::get_dma_reg_base(slice);
}

uint32_t TaviDevice::pdmaDescAddress(const char* op, int channel) {
  checkIndex(op, "channel", channel, kPdmaChannels);
  // Channel 3, for example, gives 0xF2040430.
  return kPdmaDesc + kPdmaDescStride * static_cast<uint32_t>(channel);
}

// ---- block transfers ----

void TaviDevice::write_csram(const char* data, uint32_t offset, uint32_t length) {
  device->Write8(csram(offset), length, reinterpret_cast<const uint8_t*>(data));
}

void TaviDevice::write_pe_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  const uint32_t base = peMemBase("TaviDevice::write_pe_sram", slice, pe);
  device->Write8(base + offset, length, reinterpret_cast<const uint8_t*>(data));
}

void TaviDevice::writeConfigRegs(const char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  // The device takes a count of words, not bytes: one 160-byte row becomes 40. Slice and PE are
  // handed on as plain indexes without a check here; turning them into an address is left to the
  // device.
  const uint32_t nwords = length / 4;
  devif::withWordsIn(data, nwords, [&](const uint32_t* words) {
    device->BypassWriteConfigRegs(static_cast<uint32_t>(slice), static_cast<uint32_t>(pe), offset, nwords,
                                  words);
  });
}

void TaviDevice::write_pe_cfg_sram(const char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  // A length of 0 passes this test and leads to a write of zero words.
  if (length % kConfigRowBytes != 0) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_VALUE, "Config Register not divisible by 160 bytes");
  }
  writeConfigRegs(data, slice, pe, offset, length);
}

void TaviDevice::write_dma_desc(const char* data, int slice, bool write) {
  const uint32_t base = dmaRegBase("TaviDevice::write_dma_desc", slice);
  // Descriptor registers are written through the bypass path, not the block path used for memory;
  // the flag picks the write or the read side of the same DMA block.
  device->BypassWrite8(base + (write ? kDmaWriteDesc : kDmaReadDesc), kDmaDescBytes,
                       reinterpret_cast<const uint8_t*>(data));
}

void TaviDevice::write_tavi_dram(const char* data, uint32_t address, uint32_t length) {
  device->Write8(address, length, reinterpret_cast<const uint8_t*>(data));
}

void TaviDevice::read_csram(char* data, uint32_t offset, uint32_t length) {
  device->Read8(csram(offset), length, reinterpret_cast<uint8_t*>(data));
}

void TaviDevice::read_pe_sram(char* data, int slice, int pe, uint32_t offset, uint32_t length) {
  const uint32_t base = peMemBase("TaviDevice::read_pe_sram", slice, pe);
  device->Read8(base + offset, length, reinterpret_cast<uint8_t*>(data));
}

// Refuses the call and leaves the caller's buffer untouched.
void TaviDevice::read_pe_cfg_sram(char*, int, int, uint32_t, uint32_t) {
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_IMPLEMENTED, "TaviDevice::read_pe_cfg_sram");
}

void TaviDevice::read_tavi_dram(char* data, uint32_t address, uint32_t length) {
  device->Read8(address, length, reinterpret_cast<uint8_t*>(data));
}

// ---- PE commands and waits ----

void TaviDevice::post_pe_cmd(int slice, int pe, uint32_t cmd) {
  device->WriteRegister(peRegBase("TaviDevice::post_pe_cmd", slice, pe) + kPeCommand, cmd);
}

void TaviDevice::post_pe_cmd_4s(int pe, uint32_t cmd) {
  // Checked once ahead of the loop, so a bad index is refused before any slice has received the
  // command.
  checkIndex("TaviDevice::post_pe_cmd_4s", "PE", pe, HW_ADR::kPeRegBlocks);
  for (int s = 0; s < HW_ADR::kSlices; ++s) device->WriteRegister(HW_ADR::get_pe_reg_base(s, pe) + kPeCommand, cmd);
}

void TaviDevice::wait_for_done_gr(int slice, uint32_t pe_mask, uint32_t count) {
  checkIndex("TaviDevice::wait_for_done_gr", "slice", slice, HW_ADR::kSlices);
  for (int p = 0; p < HW_ADR::kPeMems; ++p) {
    // Bit p of the mask selects PE p: a mask of 5 waits for PE 0, then PE 2. Each selected PE has
    // to reach count by itself, as the sum starts again at 0 for each poll.
    if (pe_mask & (1u << p)) RunPollAccumRegTask(HW_ADR::get_pe_reg_base(slice, p) + kPeStatus, 0xF, count);
  }
}

void TaviDevice::wait_for_done_sr(int slice) {
  // Done means that bits 16 to 19 of the slice's status read exactly 3; a larger value does not
  // end the wait.
  RunPollRegisterTask(peRegBase("TaviDevice::wait_for_done_sr", slice, 4) + kPeStatus, 0xF0000, 0x30000);
}

// The plain slice wait of this class, also under a variant with its own.
void TaviDevice::wait_for_done_sr_dmo_fix(int slice, int delay_value) {
  TaviDevice::wait_for_done_sr(slice);
  delay(delay_value);
}

void TaviDevice::wait_for_done_sr_2stage(int slice) {
  const uint32_t status = peRegBase("TaviDevice::wait_for_done_sr_2stage", slice, 4) + kPeStatus;
  // Two stages on one register, and their order matters: first the low four bits must become
  // non-zero, then bits 4 to 11 must be zero. With the order reversed, a status still at 0 would
  // satisfy the second condition at once.
  RunPollNRegisterTask(status, 0xF, 0);
  RunPollRegisterTask(status, 0xFF0, 0);
}

void TaviDevice::wait_for_done_sr_4s() {
  // The qualified call bypasses an override of the single-slice wait, so a variant that changes
  // one has to override this loop as well. Slices are awaited in turn, each with its own poll
  // limit.
  for (int s = 0; s < HW_ADR::kSlices; ++s) TaviDevice::wait_for_done_sr(s);
}

void TaviDevice::wait_for_done_sr_4s_dmo_fix(int delay_value) {
  TaviDevice::wait_for_done_sr_4s();
  delay(delay_value);
}

void TaviDevice::sr2gr_cleanup_cmd(int slice) {
  checkIndex("TaviDevice::sr2gr_cleanup_cmd", "slice", slice, HW_ADR::kSlices);
  for (int p = 0; p < HW_ADR::kPeMems; ++p) {
    const uint32_t status = HW_ADR::get_pe_reg_base(slice, p) + kPeStatus;
    // The values are dropped on purpose: the two reads are the whole operation, so they must not
    // be merged or removed as unused.
    device->ReadRegister(status);
    device->ReadRegister(status);
  }
}

// ---- DMA and PDMA descriptors ----

void TaviDevice::copyDescriptor(uint32_t offset, uint32_t length, uint32_t to) {
  // Sized for the larger of the two descriptor kinds, so length may be at most 32; DMA descriptors
  // use 16 of these bytes.
  alignas(uint32_t) uint8_t d[kPdmaDescBytes];
  device->Read8(csram(offset), length, d);
  device->BypassWrite8(to, length, d);
}

void TaviDevice::post_dma_wr_cmd(int slice, uint32_t offset) {
  // The slice check runs while the arguments are formed, so a bad slice is refused before the
  // descriptor is read.
  copyDescriptor(offset, kDmaDescBytes, dmaRegBase("TaviDevice::post_dma_wr_cmd", slice) + kDmaWriteDesc);
}

void TaviDevice::post_dma_rd_cmd(int slice, uint32_t offset) {
  copyDescriptor(offset, kDmaDescBytes, dmaRegBase("TaviDevice::post_dma_rd_cmd", slice) + kDmaReadDesc);
}

void TaviDevice::postPdma(const char* op, int channel, uint32_t offset, uint32_t start_flags) {
  // The descriptor has to be in place before the start register is written, since that write names
  // the channel to run.
  copyDescriptor(offset, kPdmaDescBytes, pdmaDescAddress(op, channel));
  // The channel sits in the low four bits and the flags above it: channel 3 with kPdmaVpCmd writes
  // 0x40003.
  device->WriteRegister(kPdmaStart, (static_cast<uint32_t>(channel) & 15) | start_flags);
}

void TaviDevice::post_pdma_cmd(int channel, uint32_t offset) {
  postPdma("TaviDevice::post_pdma_cmd", channel, offset, 0);
}

void TaviDevice::post_pdma_vp_cmd(int channel, uint32_t offset) {
  postPdma("TaviDevice::post_pdma_vp_cmd", channel, offset, kPdmaVpCmd);
}

void TaviDevice::post_pdma_vp_cfg(int channel, uint32_t offset) {
  postPdma("TaviDevice::post_pdma_vp_cfg", channel, offset, kPdmaVpCfg);
}

// Descriptors lie back to back from offset; each pass gives one to every slice.
void TaviDevice::sweepDescriptors(uint32_t passes, uint32_t offset, uint32_t register_offset) {
  // From offset 0x100 the first pass hands 0x100, 0x110, 0x120 and 0x130 to slices 0 to 3, and the
  // second starts at 0x140. Zero passes copy nothing.
  for (uint32_t pass = 0; pass < passes; ++pass) {
    for (int s = 0; s < HW_ADR::kSlices; ++s) {
      copyDescriptor(offset, kDmaDescBytes, HW_ADR::get_dma_reg_base(s) + register_offset);
      offset += kDmaDescBytes;
    }
  }
}

void TaviDevice::post_dma_wr_cmd_4s(uint32_t passes, uint32_t offset) {
  sweepDescriptors(passes, offset, kDmaWriteDesc);
}

void TaviDevice::post_dma_wr_cmd_4s2(uint32_t passes, uint32_t offset) {
  // Here the argument counts the passes after the first, so 0 still serves every slice once.
  sweepDescriptors(passes + 1, offset, kDmaWriteDesc);
}

void TaviDevice::post_dma_rd_cmd_4s(uint32_t passes, uint32_t offset) {
  sweepDescriptors(passes, offset, kDmaReadDesc);
}

void TaviDevice::post_dma_rd_cmd_4s2(uint32_t passes, uint32_t offset) {
  sweepDescriptors(passes + 1, offset, kDmaReadDesc);
}

// ---- DMA and PDMA waits ----

void TaviDevice::wait_for_done_pdma(uint32_t count) { RunPollAccumRegTask(kPdmaStatus, 0xFF, count); }

void TaviDevice::wait_for_done_dma_wr(int slice, uint32_t count) {
  // Six status bits are compared for equality, so a count above 63 can never match and would end
  // in the timeout.
  RunPollRegisterTask(dmaRegBase("TaviDevice::wait_for_done_dma_wr", slice) + kDmaWriteStatus, 0x3F, count);
}

void TaviDevice::wait_for_done_dma_wr_4s(uint32_t count) {
  for (int s = 0; s < HW_ADR::kSlices; ++s) TaviDevice::wait_for_done_dma_wr(s, count);
}

void TaviDevice::wait_for_done_dma_wr_half(int slice, uint32_t count) {
  // The mask drops the two lowest bits and the comparison is strictly greater, so progress is seen
  // in steps of four: a count of 3 is passed at status 4, a count of 4 not before status 8.
  RunPollLowerRegTask(dmaRegBase("TaviDevice::wait_for_done_dma_wr_half", slice) + kDmaWriteStatus, 0x3C, count);
}

void TaviDevice::wait_for_done_dma_wr_half_4s(uint32_t count) {
  for (int s = 0; s < HW_ADR::kSlices; ++s) TaviDevice::wait_for_done_dma_wr_half(s, count);
}

void TaviDevice::wait_for_done_dma_rd(int slice, uint32_t count) {
  RunPollRegisterTask(dmaRegBase("TaviDevice::wait_for_done_dma_rd", slice) + kDmaReadStatus, 0x3F, count);
}

void TaviDevice::wait_for_done_dma_rd_4s(uint32_t count) {
  for (int s = 0; s < HW_ADR::kSlices; ++s) TaviDevice::wait_for_done_dma_rd(s, count);
}

void TaviDevice::wait_for_done_dma_rd_half(int slice, uint32_t count) {
  RunPollLowerRegTask(dmaRegBase("TaviDevice::wait_for_done_dma_rd_half", slice) + kDmaReadStatus, 0x3C, count);
}

void TaviDevice::wait_for_done_dma_rd_half_4s(uint32_t count) {
  for (int s = 0; s < HW_ADR::kSlices; ++s) TaviDevice::wait_for_done_dma_rd_half(s, count);
}

// ---- fixed registers and descriptor fetch ----

void TaviDevice::reset_aiss() {
  // The two values differ in bit 0 alone; the order is what makes this a pulse, with the release
  // written last.
  device->WriteRegister(kAissReset, kAissResetAssert);
  device->WriteRegister(kAissReset, kAissResetRelease);
}

void TaviDevice::set_poll_timeout(uint32_t value) { device->WriteRegister(kPollTimeout, value); }

void TaviDevice::enable_dma_fetch(int slice_mask, uint32_t value) {
  for (int s = 0; s < HW_ADR::kSlices; ++s) {
    // Bits 0 to 3 select slices and higher bits are ignored; a mask of 0 writes nothing. The loop
    // index stays within the table, so no check is needed.
    if (slice_mask & (1 << s)) device->WriteRegister(HW_ADR::get_dma_reg_base(s) + kDmaFetchEnable, value);
  }
}

void TaviDevice::post_dma_fetch_wr_cmd(int slice, uint32_t offset) {
  const uint32_t base = dmaRegBase("TaviDevice::post_dma_fetch_wr_cmd", slice);
  // One word is fetched from CSRAM and stored in the command register, in contrast to the 16-byte
  // descriptor copy of the plain DMA posts.
  device->WriteRegister(base + kDmaFetchWriteCmd, device->ReadRegister(csram(offset)));
}

void TaviDevice::post_dma_fetch_rd_cmd(int slice, uint32_t offset) {
  const uint32_t base = dmaRegBase("TaviDevice::post_dma_fetch_rd_cmd", slice);
  device->WriteRegister(base + kDmaFetchReadCmd, device->ReadRegister(csram(offset)));
}

void TaviDevice::wait_for_done_dma_fetch_wr(int slice, uint32_t count) {
  const uint32_t base = dmaRegBase("TaviDevice::wait_for_done_dma_fetch_wr", slice);
  // The fetch counter in the low ten bits has to match first; after that the two lowest bits of
  // the write status must be zero. Reaching the count alone does not end the wait.
  RunPollRegisterTask(base + kDmaFetchStatus, 0x3FF, count);
  RunPollRegisterTask(base + kDmaWriteStatus, 3, 0);
}

void TaviDevice::wait_for_done_dma_fetch_rd(int slice, uint32_t count) {
  const uint32_t base = dmaRegBase("TaviDevice::wait_for_done_dma_fetch_rd", slice);
  // The read counter occupies bits 10 to 19 and is compared in place without a shift, so the
  // caller passes a count of 1 as 0x400.
  RunPollRegisterTask(base + kDmaFetchStatus, 0xFFC00, count);
  RunPollRegisterTask(base + kDmaReadStatus, 3, 0);
}

// ---- pollers: at most poll_count reads, no clock ----

void TaviDevice::RunPollAccumRegTask(uint32_t address, uint32_t mask, uint32_t value) {
  // Readings are added up across polls and the total must hit value exactly: for 3, readings of 1,
  // 0 and 2 succeed on the third read. A total that steps past value does not count as success,
  // and a register that repeats its reading is counted again each time.
  uint32_t sum = 0;
  for (uint32_t i = 0; i < poll_count; ++i) {
    sum += device->ReadRegister(address) & mask;
    if (sum == value) return;
  }
  pollTimeout("TaviDevice::RunPollAccumRegTask Timeout");
}

void TaviDevice::RunPollRegisterTask(uint32_t address, uint32_t mask, uint32_t value) {
  // A limit of 0 goes straight to the timeout without touching the register; the other pollers
  // behave the same way.
  for (uint32_t i = 0; i < poll_count; ++i) {
    if ((device->ReadRegister(address) & mask) == value) return;
  }
  pollTimeout("TaviDevice::RunPollRegisterTask Timeout");
}

void TaviDevice::RunPollRegisterTask_wfi(uint32_t address, uint32_t mask, uint32_t value) {
  for (uint32_t i = 0; i < poll_count; ++i) {
    // Runs before every read, the first one included, so an override that sleeps delays even a
    // condition that is already met.
    wfi();
    if ((device->ReadRegister(address) & mask) == value) return;
  }
  pollTimeout("TaviDevice::RunPollRegisterTask_wfi Timeout");
}

void TaviDevice::RunPollLowerRegTask(uint32_t address, uint32_t mask, uint32_t value) {
  for (uint32_t i = 0; i < poll_count; ++i) {
    // Strictly greater: a masked reading equal to value keeps the poll going.
    if ((device->ReadRegister(address) & mask) > value) return;
  }
  pollTimeout("TaviDevice::RunPollLowerRegTask Timeout");
}

void TaviDevice::RunPollLowerRegTask_wfi(uint32_t address, uint32_t mask, uint32_t value) {
  for (uint32_t i = 0; i < poll_count; ++i) {
    wfi();
    if ((device->ReadRegister(address) & mask) > value) return;
  }
  pollTimeout("TaviDevice::RunPollLowerRegTask_wfi Timeout");
}

void TaviDevice::RunPollNRegisterTask(uint32_t address, uint32_t mask, uint32_t value) {
  for (uint32_t i = 0; i < poll_count; ++i) {
    // Succeeds on the first reading that differs from value, whichever way it differs.
    if ((device->ReadRegister(address) & mask) != value) return;
  }
  pollTimeout("TaviDevice::RunPollNRegisterTask Timeout");
}

// Does nothing here, which leaves the _wfi pollers equal to the plain ones until a subclass
// overrides it.
void TaviDevice::wfi() {}

uint64_t TaviDevice::Time() { return device->Time(); }

// Ignores its argument, so the dmo_fix waits add no time unless a subclass overrides this.
void TaviDevice::delay(int) {}

// Stores the value once, whatever the name suggests.
void TaviDevice::DoublePostFix(uint32_t address, uint32_t value) { device->WriteRegister(address, value); }

// ---- the command stream ----

void TaviDevice::process_cmd(uint32_t* descriptor) {
  // The low byte is the opcode, and the fields above it overlap because each opcode has its own
  // layout. For opcode 0 the word 0xB200 means slice 2, PE 4, command 5: bits 8 to 9, 10 to 12 and
  // 13 upward.
  const uint32_t w = *descriptor;
  // Three bits can hold up to 7; the operations that take this value as a slice refuse what lies
  // outside their tables. The two-bit form below cannot leave 0 to 3.
  const int slice3 = static_cast<int>((w >> 8) & 7);
  const int slice2 = static_cast<int>((w >> 8) & 3);
  const int pe = static_cast<int>((w >> 10) & 7);
  const uint32_t chan = (w >> 8) & 0xF;
  const uint32_t mask = (w >> 11) & 0xF;
  const uint32_t gcount = (w >> 15) & 7;
  const uint32_t count6 = (w >> 18) & 0x3F;
  const uint32_t hi13 = w >> 13;
  const uint32_t hi12 = w >> 12;
  const uint32_t hi11 = w >> 11;
  const uint32_t hi8 = w >> 8;
  switch (w & 0xFF) {
    case 0: return post_pe_cmd(slice2, pe, hi13);
    case 1: return post_pe_cmd_4s(pe, hi13);
    // Descriptor offsets are encoded in units of 16 bytes, so a field of 2 means CSRAM offset 32.
    case 3: return post_pdma_cmd(static_cast<int>(chan), hi12 * 16);
    case 4: return post_dma_wr_cmd(slice3, hi11 * 16);
    // In this form the slice bits carry the number of passes, 0 to 7. Opcode 33 calls the same
    // operation with a four-bit field for up to 15 passes, which moves its offset up by one bit.
    case 5: return post_dma_wr_cmd_4s(static_cast<uint32_t>(slice3), hi11 * 16);
    case 6: return post_dma_rd_cmd(slice3, hi11 * 16);
    case 7: return post_dma_rd_cmd_4s(static_cast<uint32_t>(slice3), hi11 * 16);
    case 8: return wait_for_done_gr(slice3, mask, gcount);
    case 9: return wait_for_done_sr(slice3);
    case 10: return wait_for_done_sr_2stage(slice3);
    case 11: return wait_for_done_pdma(count6);
    case 12: return wait_for_done_dma_wr(slice3, count6);
    case 14: return wait_for_done_dma_rd(slice3, count6);
    case 16: return wait_for_done_dma_wr_half(slice3, count6);
    case 18: return wait_for_done_dma_rd_half(slice3, count6);
    case 30: return set_poll_timeout(hi8);
    case 33: return post_dma_wr_cmd_4s(chan, hi12 * 16);
    case 38: return reset_aiss();
    case 41: return wait_for_done_sr_dmo_fix(slice3, static_cast<int>(hi11));
    case 42: return wait_for_done_sr_4s_dmo_fix(static_cast<int>(hi11));
    case 48: return wait_for_done_sr_4s();
    case 49: return wait_for_done_dma_wr_4s(count6);
    case 50: return wait_for_done_dma_rd_4s(count6);
    case 51: return wait_for_done_dma_wr_half_4s(count6);
    case 52: return wait_for_done_dma_rd_half_4s(count6);
    case 53: return sr2gr_cleanup_cmd(slice2);
    case 54: return post_pdma_vp_cmd(static_cast<int>(chan), hi12 * 16);
    case 55: return post_pdma_vp_cfg(static_cast<int>(chan), hi12 * 16);
    // The four channel bits serve as a slice mask here, one bit per slice.
    case 56: return enable_dma_fetch(static_cast<int>(chan), hi12);
    case 57: return post_dma_fetch_wr_cmd(slice3, hi11 * 16);
    case 58: return post_dma_fetch_rd_cmd(slice3, hi11 * 16);
    // All 21 upper bits are passed as the count, since the fetch counters are wider than the
    // six-bit field of the plain DMA waits.
    case 59: return wait_for_done_dma_fetch_wr(slice3, hi11);
    case 60: return wait_for_done_dma_fetch_rd(slice3, hi11);
    default:
      ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_SUPPORTED,
               fmt::format("process_cmd cmd type not supported. Desc=0x{:x}", w));
  }
}

void TaviDevice::run_e24_cmds(uint64_t address, uint32_t count) {
  // The count is model data: everything below is computed in 64 bits and
  // refused before anything is allocated or read.
  const uint64_t rounded = (uint64_t{count} + 3) & ~uint64_t{3};
  // The count is rounded up to a multiple of four words: 5 descriptors read 8 words, or 32 bytes.
  const uint64_t bytes = rounded * 4;
  constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
  if (bytes > UINT32_MAX) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             fmt::format("run_e24_cmds: {} descriptors do not fit one read", count));
  }
  // Comparing against the space left avoids adding to a 64-bit address that could wrap; the first
  // test keeps the subtraction from going below zero. A stream ending exactly at 4 GiB is
  // accepted.
  if (address >= kAddressSpace || bytes > kAddressSpace - address) {
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_PARAMETER,
             fmt::format("run_e24_cmds: {} descriptors at {:#x} pass the 32-bit address space", count, address));
  }

  // Never empty: even the read of no descriptors hands the device a real
  // buffer, which an accelerator device requires of every block read.
  std::vector<uint32_t> buffer(std::max<uint64_t>(rounded, 4));
  // The stream is copied before the first command runs, so commands that change device memory do
  // not alter the ones still to come.
  device->Read8(static_cast<uint32_t>(address), static_cast<uint32_t>(bytes),
                reinterpret_cast<uint8_t*>(buffer.data()));
  // Declared outside the try block so that the handler knows which descriptor failed.
  uint32_t i = 0;
  try {
    // Stops at count, so the padding words fetched by the rounding are not executed. Commands run
    // strictly in order, and the first failure ends the stream.
    for (; i < count; ++i) process_cmd(&buffer[i]);
  } catch (const std::exception& e) {
    // Descriptors are 4 bytes each: index 3 of a stream at 0x1000 is reported as 0x100C.
    const uint64_t at = address + 4 * uint64_t{i};
    uint32_t again[4];
    // Fetches the descriptor from the device again, so the message can be compared with the word
    // that was executed. Four words are read, but the first alone is reported.
    device->Read8(static_cast<uint32_t>(at), sizeof(again), reinterpret_cast<uint8_t*>(again));
    uint8_t status[16];
    device->Read8(HW_ADR::kAissBase, sizeof(status), status);
    uint64_t low = 0, high = 0;
    // Assembles two 64-bit values from the most significant byte down, with status[0] and
    // status[8] as the lowest bytes, so the result does not depend on the host's byte order.
    for (int b = 7; b >= 0; --b) {
      low = (low << 8) | status[b];
      high = (high << 8) | status[8 + b];
    }
    ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::INCORRECT_VALUE,
             fmt::format("Failed at {:#x}. After retry, descriptor read is {:#x}. Status register: H:{:#x} L:{:#x}. "
                         "Original: {}",
                         at, again[0], high, low, e.what()));
  }
}
