/*
 * Checks TaviDevice by the register traffic it causes, mostly by comparing whole logs, so that a
 * missing, extra or reordered access fails. Calls go from a TaviDevice to the device under it,
 * which keeps the log: a RegisterModel where counters and copies have to take effect, a
 * ScriptedDevice where the test dictates the answers to reads. TaviDevice gets a poll count on
 * construction, 5 or 0 here, which bounds the reads of a poller. Where a test picks an address
 * map, it does so before making the TaviDevice.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "DeviceInterface/TaviDevice.h"
#include "DevifTest.h"
#include "ErrorText.h"
#include "RegisterModel.h"

namespace {

using zqtest::messageOf;
using zqtest::devif::AddressMap;
using zqtest::devif::codeAndFile;
using zqtest::devif::textOf;
using zqtest::devif::RegisterModel;
using zqtest::devif::ScriptedDevice;

constexpr uint32_t kCsram = 0xFD000000;

// The descriptor the fixture keeps at every 16-byte slot b from 0x100 to
// 0x400 of CSRAM: copy 16 bytes from CSRAM 0x10000 + b to 0x20000 + b.
uint32_t descWord(uint32_t offset) {
  // Rounds down to the 16-byte slot. For 0x104 the slot is 0x100 and the word index 1, which gives
  // the destination 0xFD020100.
  const uint32_t slot = offset & ~15u;
  switch ((offset - slot) / 4) {
    case 0: return kCsram + 0x10000 + slot;
    case 1: return kCsram + 0x20000 + slot;
    case 2: return 16;
    default: return slot;
  }
}

// The register writes of the descriptor kept at offset to the registers at reg.
std::string writeLines(uint32_t offset, uint32_t bytes, uint32_t reg) {
  std::string text;
  // Addresses are padded to eight digits and values are not: offset 0x100 to 0xFA800010 starts
  // with "W 0xfa800010 0xfd010100". With 32 bytes the loop runs on into the next slot's four
  // words.
  for (uint32_t k = 0; k < bytes / 4; ++k) text += fmt::format("W {:#010x} {:#x}\n", reg + 4 * k, descWord(offset + 4 * k));
  return text;
}

// The log of one descriptor copy from CSRAM to the registers at reg.
std::string copyLines(uint32_t offset, uint32_t bytes, uint32_t reg) {
  return fmt::format("R8 {:#010x} {}\n", kCsram + offset, bytes) + writeLines(offset, bytes, reg);
}

// The log of a sweep over four slices, repeated for each pass. Descriptor k comes from offset + 16
// * k and goes to block k % 4: with 2 passes from 0x100, k = 5 reads 0x150 and writes at
// 0xF9800000 + reg_offset. Zero passes give an empty log.
std::string sweepLines(uint32_t passes, uint32_t offset, uint32_t reg_offset) {
  const uint32_t dma[4] = {0xF8800000, 0xF9800000, 0xFA800000, 0xFB800000};
  std::string text;
  for (uint32_t k = 0; k < 4 * passes; ++k) text += copyLines(offset + 16 * k, 16, dma[k % 4] + reg_offset);
  return text;
}

std::string reads(std::initializer_list<uint32_t> addresses, uint32_t value) {
  std::string text;
  for (uint32_t a : addresses) text += fmt::format("R {:#010x} {:#x}\n", a, value);
  return text;
}

// A TaviDevice on top of a register model, with the memory that the table's commands read. The
// model is declared first because tavi gets its address and members are built in declaration
// order.
struct Chip {
  RegisterModel model;
  TaviDevice tavi{&model, 5};
  Chip() {
    // Fills 48 slots, the last at 0x3f0. The longest sweep below takes 16 of them from 0x100, up
    // to 0x1f0.
    for (uint32_t o = 0x100; o < 0x400; o += 4) model.pokeWord(kCsram + o, descWord(o));
    model.pokeWord(kCsram + 0x40, 0xABCD);
  }
  std::vector<char> bytes(uint32_t offset, uint32_t n) const {
    const std::vector<uint8_t> b = model.peek(kCsram + offset, n);
    return std::vector<char>(b.begin(), b.end());
  }
};

TEST(Executor, EachOperationAsRegisterAccesses) {
  struct Case {
    const char* name;
    std::function<void(Chip&)> setup;  // accesses before the log is cleared
    std::function<void(Chip&)> call;
    std::string log;
  };
  // As long as the largest transfer in the table, the 320 bytes of write_pe_cfg_sram, logged as 80
  // words.
  char buf[320] = {};
  // The expected addresses follow a pattern: a slice adds 0x1000000, a PE adds 0x100000 in PE
  // memory and 0x800 among the command registers. Slice 1, PE 2 thus gives 0xF8C00000 + 0x1000000
  // + 0x200000 + 0x20 = 0xF9E00020 for memory and 0xF8000000 + 0x1000000 + 0x1000 + 0x10 =
  // 0xF9001010 for a command. DMA read registers lie 0x200000 above the write ones. The fifth DMA
  // block, at 0xFC000000, does not follow the slice step.
  const Case cases[] = {
      {"write_csram", nullptr, [&](Chip& c) { c.tavi.write_csram(buf, 0x10, 4); }, "W8 0xfd000010 4\n"},
      {"write_pe_sram", nullptr, [&](Chip& c) { c.tavi.write_pe_sram(buf, 1, 2, 0x20, 8); }, "W8 0xf9e00020 8\n"},
      {"write_pe_cfg_sram", nullptr, [&](Chip& c) { c.tavi.write_pe_cfg_sram(buf, 1, 2, 3, 320); },
       "CFG 1.2 offset 3 words 80\n"},
      {"write_dma_desc write", nullptr,
       [](Chip& c) { c.tavi.write_dma_desc(c.bytes(0x100, 16).data(), 2, true); },
       writeLines(0x100, 16, 0xFA800010)},
      {"write_dma_desc read", nullptr,
       [](Chip& c) { c.tavi.write_dma_desc(c.bytes(0x100, 16).data(), 2, false); },
       writeLines(0x100, 16, 0xFAA00010)},
      {"write_tavi_dram", nullptr, [&](Chip& c) { c.tavi.write_tavi_dram(buf, 0x1000, 8); }, "W8 0x00001000 8\n"},
      {"read_csram", nullptr, [&](Chip& c) { c.tavi.read_csram(buf, 0x20, 8); }, "R8 0xfd000020 8\n"},
      {"read_pe_sram", nullptr, [&](Chip& c) { c.tavi.read_pe_sram(buf, 3, 3, 0x10, 64); }, "R8 0xfbf00010 64\n"},
      {"read_tavi_dram", nullptr, [&](Chip& c) { c.tavi.read_tavi_dram(buf, 0x40, 4); }, "R8 0x00000040 4\n"},
      {"post_pe_cmd", nullptr, [](Chip& c) { c.tavi.post_pe_cmd(1, 2, 0x55); }, "W 0xf9001010 0x55\n"},
      {"post_pe_cmd to the slice block", nullptr, [](Chip& c) { c.tavi.post_pe_cmd(3, 4, 9); },
       "W 0xfb002010 0x9\n"},
      {"post_pe_cmd_4s", nullptr, [](Chip& c) { c.tavi.post_pe_cmd_4s(3, 7); },
       "W 0xf8001810 0x7\nW 0xf9001810 0x7\nW 0xfa001810 0x7\nW 0xfb001810 0x7\n"},
      {"wait_for_done_gr PEs 1 and 3",
       [](Chip& c) {
         // Two commands to each of PEs 1 and 3 bring their counts to 2, the value waited for, so
         // one read per PE is enough. PEs 0 and 2 are not in the mask 0b1010 and are not read.
         for (int p : {1, 1, 3, 3}) c.tavi.post_pe_cmd(0, p, 1);
       },
       [](Chip& c) { c.tavi.wait_for_done_gr(0, 0b1010, 2); }, "R 0xf8000820 0x2\nR 0xf8001820 0x2\n"},
      {"wait_for_done_gr no PE", nullptr, [](Chip& c) { c.tavi.wait_for_done_gr(2, 0, 5); }, ""},
      {"wait_for_done_sr", nullptr, [](Chip& c) { c.tavi.wait_for_done_sr(2); }, reads({0xFA002020}, 0x30000)},
      {"wait_for_done_sr_dmo_fix", nullptr, [](Chip& c) { c.tavi.wait_for_done_sr_dmo_fix(1, 5); },
       reads({0xF9002020}, 0x30000)},
      {"wait_for_done_sr_2stage plays both stages",
       [](Chip& c) {
         // A fresh Chip answers 0x30000 at once, as the wait_for_done_sr row shows. This setup
         // makes the status register of slice 0 pass through 0x10010 and 0x30001 first, so that
         // the wait has to read three times.
         c.model.scripts.pe = {1};
         c.tavi.post_pe_cmd(0, 0, 1);
       },
       [](Chip& c) { c.tavi.wait_for_done_sr_2stage(0); },
       "R 0xf8002020 0x10010\nR 0xf8002020 0x30001\nR 0xf8002020 0x30000\n"},
      {"wait_for_done_sr_4s", nullptr, [](Chip& c) { c.tavi.wait_for_done_sr_4s(); },
       reads({0xF8002020, 0xF9002020, 0xFA002020, 0xFB002020}, 0x30000)},
      {"wait_for_done_sr_4s_dmo_fix", nullptr, [](Chip& c) { c.tavi.wait_for_done_sr_4s_dmo_fix(3); },
       reads({0xF8002020, 0xF9002020, 0xFA002020, 0xFB002020}, 0x30000)},
      {"sr2gr_cleanup_cmd", nullptr, [](Chip& c) { c.tavi.sr2gr_cleanup_cmd(1); },
       reads({0xF9000020, 0xF9000020, 0xF9000820, 0xF9000820, 0xF9001020, 0xF9001020, 0xF9001820, 0xF9001820},
             0)},
      {"post_dma_wr_cmd", nullptr, [](Chip& c) { c.tavi.post_dma_wr_cmd(1, 0x100); },
       copyLines(0x100, 16, 0xF9800010)},
      {"post_dma_wr_cmd to the fifth block", nullptr, [](Chip& c) { c.tavi.post_dma_wr_cmd(4, 0x110); },
       copyLines(0x110, 16, 0xFC000010)},
      {"post_dma_rd_cmd", nullptr, [](Chip& c) { c.tavi.post_dma_rd_cmd(3, 0x120); },
       copyLines(0x120, 16, 0xFBA00010)},
      {"post_pdma_cmd", nullptr, [](Chip& c) { c.tavi.post_pdma_cmd(2, 0x200); },
       copyLines(0x200, 32, 0xF2040420) + "W 0xf2040010 0x2\n"},
      {"post_pdma_vp_cmd", nullptr, [](Chip& c) { c.tavi.post_pdma_vp_cmd(15, 0x200); },
       copyLines(0x200, 32, 0xF20404F0) + "W 0xf2040010 0x4000f\n"},
      {"post_pdma_vp_cfg", nullptr, [](Chip& c) { c.tavi.post_pdma_vp_cfg(1, 0x220); },
       copyLines(0x220, 32, 0xF2040410) + "W 0xf2040010 0x80001\n"},
      {"post_dma_wr_cmd_4s 2 passes", nullptr, [](Chip& c) { c.tavi.post_dma_wr_cmd_4s(2, 0x100); },
       sweepLines(2, 0x100, 0x10)},
      {"post_dma_wr_cmd_4s no pass", nullptr, [](Chip& c) { c.tavi.post_dma_wr_cmd_4s(0, 0x100); }, ""},
      {"post_dma_wr_cmd_4s2 one pass more", nullptr, [](Chip& c) { c.tavi.post_dma_wr_cmd_4s2(0, 0x100); },
       sweepLines(1, 0x100, 0x10)},
      {"post_dma_rd_cmd_4s", nullptr, [](Chip& c) { c.tavi.post_dma_rd_cmd_4s(1, 0x140); },
       sweepLines(1, 0x140, 0x200010)},
      {"post_dma_rd_cmd_4s2", nullptr, [](Chip& c) { c.tavi.post_dma_rd_cmd_4s2(1, 0x100); },
       sweepLines(2, 0x100, 0x200010)},
      {"wait_for_done_pdma", [](Chip& c) { c.tavi.post_pdma_cmd(0, 0x200); },
       [](Chip& c) { c.tavi.wait_for_done_pdma(1); }, reads({0xF2040020}, 1)},
      {"wait_for_done_dma_wr", [](Chip& c) { c.tavi.post_dma_wr_cmd(1, 0x100); },
       [](Chip& c) { c.tavi.wait_for_done_dma_wr(1, 1); }, reads({0xF9800020}, 1)},
      {"wait_for_done_dma_wr_4s", nullptr, [](Chip& c) { c.tavi.wait_for_done_dma_wr_4s(0); },
       reads({0xF8800020, 0xF9800020, 0xFA800020, 0xFB800020}, 0)},
      {"wait_for_done_dma_wr_half",
       [](Chip& c) {
         // Four posted descriptors leave the count at 4, above the 0 passed to the half wait, so
         // the first read ends it.
         for (uint32_t o : {0x100, 0x110, 0x120, 0x130}) c.tavi.post_dma_wr_cmd(0, o);
       },
       [](Chip& c) { c.tavi.wait_for_done_dma_wr_half(0, 0); }, reads({0xF8800020}, 4)},
      {"wait_for_done_dma_wr_half_4s", [](Chip& c) { c.tavi.post_dma_wr_cmd_4s(4, 0x100); },
       [](Chip& c) { c.tavi.wait_for_done_dma_wr_half_4s(3); },
       reads({0xF8800020, 0xF9800020, 0xFA800020, 0xFB800020}, 4)},
      {"wait_for_done_dma_rd", [](Chip& c) { c.tavi.post_dma_rd_cmd(2, 0x100); },
       [](Chip& c) { c.tavi.wait_for_done_dma_rd(2, 1); }, reads({0xFAA00020}, 1)},
      {"wait_for_done_dma_rd_4s", nullptr, [](Chip& c) { c.tavi.wait_for_done_dma_rd_4s(0); },
       reads({0xF8A00020, 0xF9A00020, 0xFAA00020, 0xFBA00020}, 0)},
      {"wait_for_done_dma_rd_half",
       [](Chip& c) {
         for (uint32_t o : {0x100, 0x110, 0x120, 0x130}) c.tavi.post_dma_rd_cmd(3, o);
       },
       [](Chip& c) { c.tavi.wait_for_done_dma_rd_half(3, 0); }, reads({0xFBA00020}, 4)},
      {"wait_for_done_dma_rd_half_4s", [](Chip& c) { c.tavi.post_dma_rd_cmd_4s(4, 0x100); },
       [](Chip& c) { c.tavi.wait_for_done_dma_rd_half_4s(3); },
       reads({0xF8A00020, 0xF9A00020, 0xFAA00020, 0xFBA00020}, 4)},
      {"reset_aiss", nullptr, [](Chip& c) { c.tavi.reset_aiss(); },
       "W 0xf2094008 0x3ffffe\nW 0xf2094008 0x3fffff\n"},
      {"set_poll_timeout", nullptr, [](Chip& c) { c.tavi.set_poll_timeout(0x123456); }, "W 0xf0040000 0x123456\n"},
      {"enable_dma_fetch", nullptr, [](Chip& c) { c.tavi.enable_dma_fetch(0b0101, 9); },
       "W 0xf8b00000 0x9\nW 0xfab00000 0x9\n"},
      {"post_dma_fetch_wr_cmd", nullptr, [](Chip& c) { c.tavi.post_dma_fetch_wr_cmd(1, 0x40); },
       "R 0xfd000040 0xabcd\nW 0xf9b00010 0xabcd\n"},
      {"post_dma_fetch_rd_cmd", nullptr, [](Chip& c) { c.tavi.post_dma_fetch_rd_cmd(4, 0x40); },
       "R 0xfd000040 0xabcd\nW 0xfc300020 0xabcd\n"},
      {"wait_for_done_dma_fetch_wr", [](Chip& c) { c.tavi.post_dma_fetch_wr_cmd(1, 0x40); },
       [](Chip& c) { c.tavi.wait_for_done_dma_fetch_wr(1, 1); }, "R 0xf9b00070 0x1\nR 0xf9800020 0x0\n"},
      {"wait_for_done_dma_fetch_rd counts unshifted", [](Chip& c) { c.tavi.post_dma_fetch_rd_cmd(1, 0x40); },
       [](Chip& c) { c.tavi.wait_for_done_dma_fetch_rd(1, 0x400); }, "R 0xf9b00070 0x400\nR 0xf9a00020 0x0\n"},
      {"DoublePostFix", nullptr, [](Chip& c) { c.tavi.DoublePostFix(0xF8000030, 3); }, "W 0xf8000030 0x3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Chip chip;
    // Rows with nullptr hold an empty std::function, which would throw std::bad_function_call if
    // called.
    if (c.setup) c.setup(chip);
    // Drops the log of the setup but keeps its effect on the counters, which the waits depend on.
    chip.model.clearLog();
    EXPECT_NO_THROW(c.call(chip));
    EXPECT_EQ(chip.model.logText(), c.log);
  }
}

TEST(Executor, DescriptorCopiesAndFixedRegistersTakeEffect) {
  Chip chip;
  // The source of the descriptor at 0x100: 0x10000 + 0x100. Its destination is checked below at
  // 0x20100.
  chip.model.poke(kCsram + 0x10100, std::vector<uint8_t>(16, 0x5A));
  chip.tavi.post_dma_wr_cmd(1, 0x100);
  chip.tavi.wait_for_done_dma_wr(1, 1);
  EXPECT_EQ(chip.model.peek(kCsram + 0x20100, 16), std::vector<uint8_t>(16, 0x5A));
  chip.tavi.set_poll_timeout(0x123456);
  EXPECT_EQ(chip.model.peekWord(0xF0040000), 0x123456u);
  chip.tavi.reset_aiss();
  // The two writes of reset_aiss, 0x3ffffe and then 0x3fffff, count as a single reset: bit 0 goes
  // low and comes back.
  EXPECT_EQ(chip.model.resets(), 1);
  EXPECT_EQ(chip.model.peekWord(0xF2094008), 0x3FFFFFu);
}

TEST(Executor, ConfigurationWordsComeFromAnyBuffer) {
  Chip chip;
  alignas(4) char row[161];
  for (int i = 0; i < 161; ++i) row[i] = static_cast<char>(i);
  chip.tavi.write_pe_cfg_sram(row + 1, 0, 3, 2, 160);  // not aligned for words
  const auto words = chip.model.configWords();
  ASSERT_EQ(words.size(), 40u);
  uint32_t first;
  std::memcpy(&first, row + 1, 4);
  // The key has slice 0, PE 3 and 8, which is four times the offset 2 passed in; at() throws if
  // there is no such word.
  EXPECT_EQ(words.at("0.3.8"), first);
  // 100 is no multiple of 160 and is refused; the 320 bytes in the table above are two times 160.
  EXPECT_EQ(messageOf([&] { chip.tavi.write_pe_cfg_sram(row, 0, 3, 2, 100); }),
            "Config Register not divisible by 160 bytes");
  // Reading configuration back throws even with a size that the write accepts.
  EXPECT_EQ(messageOf([&] { chip.tavi.read_pe_cfg_sram(row, 0, 3, 2, 160); }), "TaviDevice::read_pe_cfg_sram");
}

// Pollers read through a scripted device: reads answer the listed values.
struct Poll {
  const char* name;
  void (TaviDevice::*poller)(uint32_t, uint32_t, uint32_t);
  uint32_t mask, value;
  // Once the list is used up, reads get the device's fallback answer; a row with an empty list
  // relies on that answer for all its reads.
  std::deque<uint32_t> answers;
  size_t reads;        // reads expected
  const char* timeout;  // "" when it succeeds
};

TEST(Pollers, StopAtTheirConditionOrAfterPollCountReads) {
  using T = TaviDevice;
  // The mask is applied before the comparison and the value is not shifted: with 0x3C and 4, an
  // answer of 7 becomes 4, which is not greater, and 8 is. The accumulating poller adds up masked
  // answers and wants the exact sum: 0x11 and 0xF2 give 1 + 2 = 3, while 2 + 2 = 4 has passed 3
  // and times out. The sum may wrap, since 0xFFFFFFFF + 2 is 1 in 32 bits.
  const Poll polls[] = {
      {"accumulating reaches the target", &T::RunPollAccumRegTask, 0xF, 3, {0x11, 0xF2}, 2, ""},
      {"accumulating passes the target", &T::RunPollAccumRegTask, 0xF, 3, {2, 2, 1, 0, 0}, 5,
       "TaviDevice::RunPollAccumRegTask Timeout"},
      {"accumulating sum wraps at 32 bits", &T::RunPollAccumRegTask, 0xFFFFFFFF, 1, {0xFFFFFFFF, 2}, 2, ""},
      {"accumulating target 0 at the first read", &T::RunPollAccumRegTask, 0xF, 0, {0x10}, 1, ""},
      {"equal", &T::RunPollRegisterTask, 0xF0000, 0x30000, {0x10000, 0x3FFFF}, 2, ""},
      {"equal never", &T::RunPollRegisterTask, 0xF0000, 0x30000, {}, 5, "TaviDevice::RunPollRegisterTask Timeout"},
      {"equal _wfi", &T::RunPollRegisterTask_wfi, 0x3F, 2, {1, 2}, 2, ""},
      {"equal _wfi never", &T::RunPollRegisterTask_wfi, 0x3F, 2, {}, 5,
       "TaviDevice::RunPollRegisterTask_wfi Timeout"},
      {"greater, not equal", &T::RunPollLowerRegTask, 0x3C, 4, {4, 7, 8}, 3, ""},
      {"greater never", &T::RunPollLowerRegTask, 0x3C, 4, {}, 5, "TaviDevice::RunPollLowerRegTask Timeout"},
      {"greater is unsigned", &T::RunPollLowerRegTask, 0xFFFFFFFF, 4, {0x80000000}, 1, ""},
      {"greater _wfi", &T::RunPollLowerRegTask_wfi, 0x3C, 4, {8}, 1, ""},
      {"greater _wfi never", &T::RunPollLowerRegTask_wfi, 0x3C, 4, {}, 5,
       "TaviDevice::RunPollLowerRegTask_wfi Timeout"},
      {"not equal", &T::RunPollNRegisterTask, 0xF, 0, {0x10, 1}, 2, ""},
      {"not equal never", &T::RunPollNRegisterTask, 0xF, 0, {}, 5, "TaviDevice::RunPollNRegisterTask Timeout"},
  };
  // Replaces wfi with a counter, so the number of waits can be compared with the number of reads.
  struct Counting : TaviDevice {
    using TaviDevice::TaviDevice;
    int wfis = 0;
    void wfi() override { ++wfis; }
  };
  for (const Poll& p : polls) {
    SCOPED_TRACE(p.name);
    ScriptedDevice dev;
    dev.reads = p.answers;
    Counting tavi(&dev, 5);
    const std::string text = textOf([&] { (tavi.*p.poller)(0xF8000020, p.mask, p.value); });
    EXPECT_EQ(zqtest::errorMessage(text), p.timeout);
    if (*p.timeout) {
      EXPECT_EQ(codeAndFile(text), "[ERROR]Incorrect value|TaviDevice.cpp");
    }
    size_t reads = 0;
    // ++at steps past the start of a match so that the next search finds the following one. The
    // log is counted instead of the answers used, as a timeout can read beyond the list.
    for (size_t at = 0; (at = dev.log.find("R 0xf8000020 ", at)) != std::string::npos; ++at) ++reads;
    EXPECT_EQ(reads, p.reads);
    // Two of the pollers call wfi once for each read, including the read that succeeds; the others
    // must not call it.
    const bool wfi = p.poller == &T::RunPollRegisterTask_wfi || p.poller == &T::RunPollLowerRegTask_wfi;
    EXPECT_EQ(tavi.wfis, wfi ? static_cast<int>(p.reads) : 0);
  }
}

// With mask 0 and value 0 the equality condition holds for any answer, so an equality poller that
// read once before looking at its count would succeed instead of timing out.
TEST(Pollers, PollCountZeroTimesOutWithoutReading) {
  using T = TaviDevice;
  const std::pair<void (T::*)(uint32_t, uint32_t, uint32_t), const char*> polls[] = {
      {&T::RunPollAccumRegTask, "TaviDevice::RunPollAccumRegTask Timeout"},
      {&T::RunPollRegisterTask, "TaviDevice::RunPollRegisterTask Timeout"},
      {&T::RunPollRegisterTask_wfi, "TaviDevice::RunPollRegisterTask_wfi Timeout"},
      {&T::RunPollLowerRegTask, "TaviDevice::RunPollLowerRegTask Timeout"},
      {&T::RunPollLowerRegTask_wfi, "TaviDevice::RunPollLowerRegTask_wfi Timeout"},
      {&T::RunPollNRegisterTask, "TaviDevice::RunPollNRegisterTask Timeout"},
  };
  for (const auto& row : polls) {
    ScriptedDevice dev;
    TaviDevice tavi(&dev, 0);
    EXPECT_EQ(messageOf([&] { (tavi.*row.first)(0x20, 0, 0); }), row.second);
    EXPECT_EQ(dev.log, "");
  }
}

TEST(Executor, IndexesOutsideTheTablesAreRefusedBeforeAnyAccess) {
  struct Case {
    std::function<void(TaviDevice&)> call;
    const char* message;
  };
  char buf[32] = {};
  // The limits differ by operation: PE commands take slices 0-3 and PEs 0-4, PE memory takes PEs
  // 0-3, DMA takes slices 0-4 and PDMA channels 0-15. Negative values are refused too.
  // wait_for_done_sr_dmo_fix reports under the name wait_for_done_sr, and wait_for_done_gr refuses
  // slice 5 even with an empty mask, which for a valid slice leads to no read.
  const Case cases[] = {
      {[](TaviDevice& t) { t.post_pe_cmd(4, 0, 1); }, "TaviDevice::post_pe_cmd: slice 4 is outside 0-3"},
      {[](TaviDevice& t) { t.post_pe_cmd(-1, 0, 1); }, "TaviDevice::post_pe_cmd: slice -1 is outside 0-3"},
      {[](TaviDevice& t) { t.post_pe_cmd(0, 5, 1); }, "TaviDevice::post_pe_cmd: PE 5 is outside 0-4"},
      {[](TaviDevice& t) { t.post_pe_cmd_4s(7, 1); }, "TaviDevice::post_pe_cmd_4s: PE 7 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_gr(5, 0, 0); }, "TaviDevice::wait_for_done_gr: slice 5 is outside 0-3"},
      {[](TaviDevice& t) { t.wait_for_done_sr(4); }, "TaviDevice::wait_for_done_sr: slice 4 is outside 0-3"},
      {[](TaviDevice& t) { t.wait_for_done_sr_dmo_fix(7, 0); },
       "TaviDevice::wait_for_done_sr: slice 7 is outside 0-3"},
      {[](TaviDevice& t) { t.wait_for_done_sr_2stage(6); },
       "TaviDevice::wait_for_done_sr_2stage: slice 6 is outside 0-3"},
      {[](TaviDevice& t) { t.sr2gr_cleanup_cmd(4); }, "TaviDevice::sr2gr_cleanup_cmd: slice 4 is outside 0-3"},
      {[&](TaviDevice& t) { t.write_pe_sram(buf, 0, 4, 0, 4); }, "TaviDevice::write_pe_sram: PE 4 is outside 0-3"},
      {[&](TaviDevice& t) { t.read_pe_sram(buf, 4, 0, 0, 4); }, "TaviDevice::read_pe_sram: slice 4 is outside 0-3"},
      {[&](TaviDevice& t) { t.write_dma_desc(buf, 5, true); }, "TaviDevice::write_dma_desc: slice 5 is outside 0-4"},
      {[](TaviDevice& t) { t.post_dma_wr_cmd(5, 0x100); }, "TaviDevice::post_dma_wr_cmd: slice 5 is outside 0-4"},
      {[](TaviDevice& t) { t.post_dma_rd_cmd(7, 0x100); }, "TaviDevice::post_dma_rd_cmd: slice 7 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_dma_wr(5, 0); },
       "TaviDevice::wait_for_done_dma_wr: slice 5 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_dma_wr_half(6, 0); },
       "TaviDevice::wait_for_done_dma_wr_half: slice 6 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_dma_rd(5, 0); },
       "TaviDevice::wait_for_done_dma_rd: slice 5 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_dma_rd_half(7, 0); },
       "TaviDevice::wait_for_done_dma_rd_half: slice 7 is outside 0-4"},
      {[](TaviDevice& t) { t.post_dma_fetch_wr_cmd(5, 0x40); },
       "TaviDevice::post_dma_fetch_wr_cmd: slice 5 is outside 0-4"},
      {[](TaviDevice& t) { t.post_dma_fetch_rd_cmd(6, 0x40); },
       "TaviDevice::post_dma_fetch_rd_cmd: slice 6 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_dma_fetch_wr(7, 0); },
       "TaviDevice::wait_for_done_dma_fetch_wr: slice 7 is outside 0-4"},
      {[](TaviDevice& t) { t.wait_for_done_dma_fetch_rd(5, 0); },
       "TaviDevice::wait_for_done_dma_fetch_rd: slice 5 is outside 0-4"},
      {[](TaviDevice& t) { t.post_pdma_cmd(16, 0x200); }, "TaviDevice::post_pdma_cmd: channel 16 is outside 0-15"},
      {[](TaviDevice& t) { t.post_pdma_vp_cmd(-1, 0x200); },
       "TaviDevice::post_pdma_vp_cmd: channel -1 is outside 0-15"},
      {[](TaviDevice& t) { t.post_pdma_vp_cfg(17, 0x200); },
       "TaviDevice::post_pdma_vp_cfg: channel 17 is outside 0-15"},
  };
  for (int map : {1, 0}) {
    AddressMap m(map);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.message);
      ScriptedDevice dev;
      TaviDevice tavi(&dev, 5);
      const std::string text = textOf([&] { c.call(tavi); });
      EXPECT_EQ(zqtest::errorMessage(text), c.message);
      EXPECT_EQ(codeAndFile(text), "[ERROR]Incorrect value of parameter|TaviDevice.cpp");
      // The range check has to come first; even the descriptor read from CSRAM would show up here.
      EXPECT_EQ(dev.log, "");
    }
  }
}

TEST(Executor, SmallFpgaMapMovesRegistersButNotCsramOrPeMemory) {
  AddressMap map(0);
  ScriptedDevice dev;
  // One answer has to end both waits: 0x30000 is the status wait_for_done_sr looks for, and it
  // passes as a count of 0 for the DMA wait.
  dev.otherwise = 0x30000;
  TaviDevice tavi(&dev, 5);
  char buf[16] = {};
  // The map changes the base and the step between PEs: this goes to 0x01010010, where the table of
  // operations above has 0xF9001010.
  tavi.post_pe_cmd(1, 2, 7);
  tavi.wait_for_done_sr(3);
  // The slice number does not show in the DMA addresses here: slice 3 reads 0x00000020, and the
  // descriptor for slice 2 goes to 0x00000010.
  tavi.wait_for_done_dma_wr(3, 0);
  tavi.write_dma_desc(buf, 2, true);
  tavi.post_dma_fetch_wr_cmd(0, 0x40);
  // From here on the addresses match those of the table above: 0xF9E00000 is again slice 1, PE 2
  // of PE memory.
  tavi.write_csram(buf, 0x10, 4);
  tavi.read_pe_sram(buf, 1, 2, 0, 8);
  EXPECT_EQ(dev.log,
            "W 0x01010010 0x7\n"
            "R 0x03020020 0x30000\n"
            "R 0x00000020 0x30000\n"
            "W 0x00000010 0x0\nW 0x00000014 0x0\nW 0x00000018 0x0\nW 0x0000001c 0x0\n"
            "R 0xfd000040 0x30000\nW 0x00300010 0x30000\n"
            "W8 0xfd000010 4\n"
            "R8 0xf9e00000 8\n");
}

}  // namespace
