/*
 * Runs TaviSmallFpga on a ScriptedDevice and compares the text log of register and block accesses
 * with the exact expected lines. The calls fall into three groups: those that use this class's own
 * address formulas, those inherited from TaviDevice that keep the table addresses, and those that
 * must throw before touching the device. The first two groups go through runAll, while the third
 * compares error texts and requires an empty log.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "DeviceInterface/TaviSmallFpga.h"
#include "DevifTest.h"
#include "ErrorText.h"

namespace {

using zqtest::devif::AddressMap;
using zqtest::devif::codeAndFile;
using zqtest::devif::textOf;
using zqtest::devif::ScriptedDevice;

// One operation and the accesses it must make, one log line each and in order. The call takes the
// base type, so it also checks that the override is reached through a TaviDevice reference.
struct Case {
  const char* name;
  std::function<void(TaviDevice&)> call;
  std::string log;
};

// Reads answer 0x30001: slice waits end at once, accumulating waits add 1.
void runAll(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(cases[i].name);
    // A new device for each case, so the log holds that case's accesses alone.
    ScriptedDevice dev;
    dev.otherwise = 0x30001;
    TaviSmallFpga fpga(&dev, 5);
    // A throw is recorded as a failure and the log is still compared, which shows how far the call
    // got.
    EXPECT_NO_THROW(cases[i].call(fpga));
    EXPECT_EQ(dev.log, cases[i].log);
  }
}

// The expected logs hold no table address, so any lookup that follows g_aiss_addr would show up in
// the pass with the map at 1.
TEST(SmallFpga, PeRegistersAndMemoriesFollowItsFormulasUnderEitherMap) {
  // Sized for the largest transfer below, the 160-byte configuration write, which is logged as 160
  // / 4 = 40 words.
  char buf[160] = {};
  // Register blocks are at slice * 0x01000000 + pe * 0x8000: slice 1, PE 2, offset 0x10 gives
  // 0x01010010. Slice waits use index 4, so slice 3 polls 0x03020020. PE memories start at
  // 0x00400000 in the slice, 1 MiB apart: slice 0, PE 3, offset 0x10 gives 0x00700010. The mask
  // 0b0101 selects PEs 0 and 2, and PEs left out of it are not read. The two-stage wait polls one
  // register twice, and the cleanup does so for each of the four PEs.
  const Case cases[] = {
      {"post_pe_cmd", [](TaviDevice& t) { t.post_pe_cmd(1, 2, 0xC); }, "W 0x01010010 0xc\n"},
      {"post_pe_cmd_4s", [](TaviDevice& t) { t.post_pe_cmd_4s(1, 3); },
       "W 0x00008010 0x3\nW 0x01008010 0x3\nW 0x02008010 0x3\nW 0x03008010 0x3\n"},
      {"read_pe_sram", [&](TaviDevice& t) { t.read_pe_sram(buf, 0, 3, 0x10, 64); }, "R8 0x00700010 64\n"},
      {"write_pe_sram", [&](TaviDevice& t) { t.write_pe_sram(buf, 2, 1, 0, 8); }, "W8 0x02500000 8\n"},
      {"write_pe_cfg_sram", [&](TaviDevice& t) { t.write_pe_cfg_sram(buf, 2, 1, 4, 160); },
       "CFG 2.1 offset 4 words 40\n"},
      {"wait_for_done_gr", [](TaviDevice& t) { t.wait_for_done_gr(1, 0b0101, 1); },
       "R 0x01000020 0x30001\nR 0x01010020 0x30001\n"},
      {"wait_for_done_sr", [](TaviDevice& t) { t.wait_for_done_sr(3); }, "R 0x03020020 0x30001\n"},
      {"wait_for_done_sr_2stage", [](TaviDevice& t) { t.wait_for_done_sr_2stage(0); },
       "R 0x00020020 0x30001\nR 0x00020020 0x30001\n"},
      {"wait_for_done_sr_4s", [](TaviDevice& t) { t.wait_for_done_sr_4s(); },
       "R 0x00020020 0x30001\nR 0x01020020 0x30001\nR 0x02020020 0x30001\nR 0x03020020 0x30001\n"},
      {"sr2gr_cleanup_cmd", [](TaviDevice& t) { t.sr2gr_cleanup_cmd(0); },
       "R 0x00000020 0x30001\nR 0x00000020 0x30001\nR 0x00008020 0x30001\nR 0x00008020 0x30001\n"
       "R 0x00010020 0x30001\nR 0x00010020 0x30001\nR 0x00018020 0x30001\nR 0x00018020 0x30001\n"},
  };
  for (int map : {1, 0}) {
    AddressMap m(map);
    runAll(cases, std::size(cases));
  }
}

TEST(SmallFpga, InheritedOperationsKeepTheTableAddresses) {
  // These operations read the tables, so the expected addresses hold only with a non-zero switch.
  AddressMap m(1);
  // The slice 2 wait polls 0xfa002020, table entry [2][4] plus 0x20, where this class's own
  // formula would give 0x02020020. In the _4s2 sweep each slice takes its own 16-byte descriptor,
  // 0x10 further on in CSRAM, and stores it as four words at offsets 0x10 to 0x1c of its DMA
  // block. A slice is read and written before the next one starts.
  const Case cases[] = {
      // The base's own slice wait, not this class's formula.
      {"wait_for_done_sr_dmo_fix", [](TaviDevice& t) { t.wait_for_done_sr_dmo_fix(2, 1); },
       "R 0xfa002020 0x30001\n"},
      {"wait_for_done_sr_4s_dmo_fix", [](TaviDevice& t) { t.wait_for_done_sr_4s_dmo_fix(1); },
       "R 0xf8002020 0x30001\nR 0xf9002020 0x30001\nR 0xfa002020 0x30001\nR 0xfb002020 0x30001\n"},
      // The _4s2 sweeps still copy while the _4s sweeps are refused.
      {"post_dma_wr_cmd_4s2", [](TaviDevice& t) { t.post_dma_wr_cmd_4s2(0, 0x100); },
       "R8 0xfd000100 16\nW 0xf8800010 0x0\nW 0xf8800014 0x0\nW 0xf8800018 0x0\nW 0xf880001c 0x0\n"
       "R8 0xfd000110 16\nW 0xf9800010 0x0\nW 0xf9800014 0x0\nW 0xf9800018 0x0\nW 0xf980001c 0x0\n"
       "R8 0xfd000120 16\nW 0xfa800010 0x0\nW 0xfa800014 0x0\nW 0xfa800018 0x0\nW 0xfa80001c 0x0\n"
       "R8 0xfd000130 16\nW 0xfb800010 0x0\nW 0xfb800014 0x0\nW 0xfb800018 0x0\nW 0xfb80001c 0x0\n"},
      {"wait_for_done_pdma", [](TaviDevice& t) { t.wait_for_done_pdma(1); }, "R 0xf2040020 0x30001\n"},
      {"set_poll_timeout", [](TaviDevice& t) { t.set_poll_timeout(2); }, "W 0xf0040000 0x2\n"},
  };
  runAll(cases, std::size(cases));
}

TEST(SmallFpga, RefusesDmaCsramDdrAndStreamsBeforeAnyAccess) {
  // Smaller than the 100 bytes passed to write_pe_cfg_sram below, which works because the size
  // check throws before the buffer is read.
  char buf[16] = {};
  const std::string notSupported = "[ERROR]Functionality is not supported|TaviSmallFpga.cpp";
  const std::string notImplemented = "[ERROR]Functionality is not implemented|TaviSmallFpga.cpp";
  // Each entry pairs a call with its message and its error code and source file. Two entries are
  // refused for their arguments, not for the operation: 100 is not a multiple of 160, and slice 4
  // is outside 0-3. The slice error names this class's method but is raised in TaviDevice.cpp, so
  // the range check lives with the base.
  const std::pair<std::function<void(TaviDevice&)>, std::pair<const char*, std::string>> cases[] = {
      {[](TaviDevice& t) { t.run_e24_cmds(0xFD000000, 4); }, {"TaviSmallFpga::run_e24_cmds", notSupported}},
      {[&](TaviDevice& t) { t.write_csram(buf, 0, 4); }, {"TaviSmallFpga::write_csram", notSupported}},
      {[&](TaviDevice& t) { t.write_dma_desc(buf, 0, true); }, {"TaviSmallFpga::write_dma_desc", notSupported}},
      {[&](TaviDevice& t) { t.write_tavi_dram(buf, 0, 4); }, {"TaviSmallFpga::write_tavi_dram", notImplemented}},
      {[&](TaviDevice& t) { t.read_csram(buf, 0, 4); }, {"TaviSmallFpga::read_csram", notSupported}},
      {[&](TaviDevice& t) { t.read_pe_cfg_sram(buf, 0, 0, 0, 4); },
       {"TaviSmallFpga::read_pe_cfg_sram", notImplemented}},
      {[&](TaviDevice& t) { t.read_tavi_dram(buf, 0, 4); }, {"TaviSmallFpga::read_tavi_dram", notImplemented}},
      {[](TaviDevice& t) { t.post_dma_wr_cmd(0, 0); }, {"TaviSmallFpga::post_dma_wr_cmd", notSupported}},
      {[](TaviDevice& t) { t.post_dma_wr_cmd_4s(1, 0); }, {"TaviSmallFpga::post_dma_wr_cmd_4s", notSupported}},
      {[](TaviDevice& t) { t.post_dma_rd_cmd(0, 0); }, {"TaviSmallFpga::post_dma_rd_cmd", notSupported}},
      {[](TaviDevice& t) { t.post_dma_rd_cmd_4s(1, 0); }, {"TaviSmallFpga::post_dma_rd_cmd_4s", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_wr(0, 0); }, {"TaviSmallFpga::wait_for_done_dma_wr", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_wr_4s(0); }, {"TaviSmallFpga::wait_for_done_dma_wr_4s", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_wr_half(0, 0); },
       {"TaviSmallFpga::wait_for_done_dma_wr_half", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_wr_half_4s(0); },
       {"TaviSmallFpga::wait_for_done_dma_wr_half_4s", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_rd(0, 0); }, {"TaviSmallFpga::wait_for_done_dma_rd", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_rd_4s(0); }, {"TaviSmallFpga::wait_for_done_dma_rd_4s", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_rd_half(0, 0); },
       {"TaviSmallFpga::wait_for_done_dma_rd_half", notSupported}},
      {[](TaviDevice& t) { t.wait_for_done_dma_rd_half_4s(0); },
       {"TaviSmallFpga::wait_for_done_dma_rd_half_4s", notSupported}},
      {[&](TaviDevice& t) { t.write_pe_cfg_sram(buf, 0, 0, 0, 100); },
       {"Config Register not divisible by 160 bytes", "[ERROR]Incorrect value|TaviSmallFpga.cpp"}},
      {[](TaviDevice& t) { t.post_pe_cmd(4, 0, 1); },
       {"TaviSmallFpga::post_pe_cmd: slice 4 is outside 0-3", "[ERROR]Incorrect value of parameter|TaviDevice.cpp"}},
  };
  for (const auto& [call, expected] : cases) {
    SCOPED_TRACE(expected.first);
    ScriptedDevice dev;
    TaviSmallFpga fpga(&dev, 5);
    // std::bind stores copies of its arguments. std::ref makes the call act on this fpga instead
    // of a copy.
    const std::string text = textOf(std::bind(call, std::ref(fpga)));
    EXPECT_EQ(zqtest::errorMessage(text), expected.first);
    EXPECT_EQ(codeAndFile(text), expected.second);
    // An empty log shows that the refusal came first, so nothing was half done on the device.
    EXPECT_EQ(dev.log, "");
  }
}

}  // namespace
