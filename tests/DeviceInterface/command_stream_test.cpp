/*
 * Checks how TaviDevice decodes descriptor words and runs streams of them. The decoder test
 * replaces the operations with a recorder and compares the calls. The run-loop tests place a
 * stream in a register model's memory, run it, and compare the access log, error text and
 * remaining state. The differential test generates random streams and compares the model, driven
 * directly and through LCLDeviceAdapter, with a plain interpreter. The encoders and the Generator
 * must keep to the decoder's bit layout, and the Generator must also predict each count that a
 * wait will read.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "DeviceInterface/TaviDevice.h"
#include "DeviceInterface/lcl_device_adapter.h"
#include "DevifTest.h"
#include "ErrorText.h"
#include "ModelAiDevice.h"
#include "RegisterModel.h"
#include "StreamInterpreter.h"
#include "Utilities/ErrorHandling.h"

namespace {

using zqtest::devif::codeAndFile;
using zqtest::devif::textOf;
using zqtest::devif::ModelAiDevice;
using zqtest::devif::RegisterModel;
using zqtest::devif::ScriptedDevice;
using zqtest::devif::StreamInterpreter;

// Absolute base of CSRAM. Offsets inside descriptor words are relative to it, so a post with
// offset 0x100 uses the descriptor at 0xFD000100.
constexpr uint32_t kCsram = 0xFD000000;

// ---- the decoder, through a recording executor ----

class Recorder : public TaviDevice {
 public:
  // The second argument is the poll count; it has no effect here because the recorded waits do not
  // reach the device.
  explicit Recorder(Device* d) : TaviDevice(d, 1) {}
  // Holds only the latest call. The test clears it before each word, so a word that calls nothing
  // leaves an empty string instead of the previous text.
  std::string call;

// For operations without operands; the stringized name and the literal "()" join into one text,
// such as "reset_aiss()".
#define REC0(name) \
  void name() override { call = #name "()"; }
  REC0(reset_aiss)
  REC0(wait_for_done_sr_4s)
#undef REC0
  void post_pe_cmd(int s, int p, uint32_t c) override { call = fmt::format("post_pe_cmd({}, {}, {:#x})", s, p, c); }
  // Operands of type int print in decimal and those of type uint32_t in hex. The expected strings
  // in the table below depend on this.
  void post_pe_cmd_4s(int p, uint32_t c) override { call = fmt::format("post_pe_cmd_4s({}, {:#x})", p, c); }
  void post_pdma_cmd(int c, uint32_t o) override { call = fmt::format("post_pdma_cmd({}, {:#x})", c, o); }
  void post_pdma_vp_cmd(int c, uint32_t o) override { call = fmt::format("post_pdma_vp_cmd({}, {:#x})", c, o); }
  void post_pdma_vp_cfg(int c, uint32_t o) override { call = fmt::format("post_pdma_vp_cfg({}, {:#x})", c, o); }
  void post_dma_wr_cmd(int s, uint32_t o) override { call = fmt::format("post_dma_wr_cmd({}, {:#x})", s, o); }
  void post_dma_rd_cmd(int s, uint32_t o) override { call = fmt::format("post_dma_rd_cmd({}, {:#x})", s, o); }
  void post_dma_wr_cmd_4s(uint32_t n, uint32_t o) override {
    call = fmt::format("post_dma_wr_cmd_4s({:#x}, {:#x})", n, o);
  }
  void post_dma_rd_cmd_4s(uint32_t n, uint32_t o) override {
    call = fmt::format("post_dma_rd_cmd_4s({:#x}, {:#x})", n, o);
  }
  void wait_for_done_gr(int s, uint32_t m, uint32_t c) override {
    call = fmt::format("wait_for_done_gr({}, {:#x}, {:#x})", s, m, c);
  }
  void wait_for_done_sr(int s) override { call = fmt::format("wait_for_done_sr({})", s); }
  void wait_for_done_sr_2stage(int s) override { call = fmt::format("wait_for_done_sr_2stage({})", s); }
  void wait_for_done_sr_dmo_fix(int s, int d) override { call = fmt::format("wait_for_done_sr_dmo_fix({}, {})", s, d); }
  void wait_for_done_sr_4s_dmo_fix(int d) override { call = fmt::format("wait_for_done_sr_4s_dmo_fix({})", d); }
  void sr2gr_cleanup_cmd(int s) override { call = fmt::format("sr2gr_cleanup_cmd({})", s); }
  void wait_for_done_pdma(uint32_t c) override { call = fmt::format("wait_for_done_pdma({:#x})", c); }
  void wait_for_done_dma_wr(int s, uint32_t c) override { call = fmt::format("wait_for_done_dma_wr({}, {:#x})", s, c); }
  void wait_for_done_dma_rd(int s, uint32_t c) override { call = fmt::format("wait_for_done_dma_rd({}, {:#x})", s, c); }
  void wait_for_done_dma_wr_half(int s, uint32_t c) override {
    call = fmt::format("wait_for_done_dma_wr_half({}, {:#x})", s, c);
  }
  void wait_for_done_dma_rd_half(int s, uint32_t c) override {
    call = fmt::format("wait_for_done_dma_rd_half({}, {:#x})", s, c);
  }
  void wait_for_done_dma_wr_4s(uint32_t c) override { call = fmt::format("wait_for_done_dma_wr_4s({:#x})", c); }
  void wait_for_done_dma_rd_4s(uint32_t c) override { call = fmt::format("wait_for_done_dma_rd_4s({:#x})", c); }
  void wait_for_done_dma_wr_half_4s(uint32_t c) override {
    call = fmt::format("wait_for_done_dma_wr_half_4s({:#x})", c);
  }
  void wait_for_done_dma_rd_half_4s(uint32_t c) override {
    call = fmt::format("wait_for_done_dma_rd_half_4s({:#x})", c);
  }
  void set_poll_timeout(uint32_t v) override { call = fmt::format("set_poll_timeout({:#x})", v); }
  void enable_dma_fetch(int m, uint32_t v) override { call = fmt::format("enable_dma_fetch({}, {:#x})", m, v); }
  void post_dma_fetch_wr_cmd(int s, uint32_t o) override {
    call = fmt::format("post_dma_fetch_wr_cmd({}, {:#x})", s, o);
  }
  void post_dma_fetch_rd_cmd(int s, uint32_t o) override {
    call = fmt::format("post_dma_fetch_rd_cmd({}, {:#x})", s, o);
  }
  void wait_for_done_dma_fetch_wr(int s, uint32_t c) override {
    call = fmt::format("wait_for_done_dma_fetch_wr({}, {:#x})", s, c);
  }
  void wait_for_done_dma_fetch_rd(int s, uint32_t c) override {
    call = fmt::format("wait_for_done_dma_fetch_rd({}, {:#x})", s, c);
  }
};

// The low byte of a word is its type, so the loop covers all 256 values: a listed type must make
// its exact call, and any other must throw.
TEST(Decoder, EveryTypeCallsItsSlotWithItsFieldsOrIsRejected) {
  // One row per accepted type (random operand bits), plus the fixed cases.
  const std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> accepted = [] {
    // In 0x00029908 the low byte 8 selects the group wait, bits 8 to 10 give slice 1, the four
    // bits from 11 give mask 3, and the bits from 15 give count 5. Random high bits show that
    // fields are masked: 0xb447c00b shifted right by 18 is 0x2d11, of which the six-bit count
    // keeps 0x11.
    const std::pair<uint32_t, std::string> rows[] = {
        {0x00029908, "wait_for_done_gr(1, 0x3, 0x5)"},
        {0x00010804, "post_dma_wr_cmd(0, 0x210)"},
        {0x1234561e, "set_poll_timeout(0x123456)"},
        {0x12345630, "wait_for_done_sr_4s()"},  // byte 0 is 0x30: type 48
        {0x00000808, "wait_for_done_gr(0, 0x1, 0x0)"},
        {0x85a0bc00, "post_pe_cmd(0, 7, 0x42d05)"},
        {0x6a06e901, "post_pe_cmd_4s(2, 0x35037)"},
        {0xce834903, "post_pdma_cmd(9, 0xce8340)"},
        {0x4dad2904, "post_dma_wr_cmd(1, 0x9b5a50)"},
        {0xf5e2fc05, "post_dma_wr_cmd_4s(0x4, 0x1ebc5f0)"},
        {0x5d998006, "post_dma_rd_cmd(0, 0xbb3300)"},
        {0x4a24e307, "post_dma_rd_cmd_4s(0x3, 0x9449c0)"},
        {0x2cb85f08, "wait_for_done_gr(7, 0xb, 0x0)"},
        {0xc41f9d09, "wait_for_done_sr(5)"},
        {0xb484380a, "wait_for_done_sr_2stage(0)"},
        {0xb447c00b, "wait_for_done_pdma(0x11)"},
        {0x8a49960c, "wait_for_done_dma_wr(6, 0x12)"},
        {0xa950660e, "wait_for_done_dma_rd(6, 0x14)"},
        {0x473d2110, "wait_for_done_dma_wr_half(1, 0xf)"},
        {0x1c339412, "wait_for_done_dma_rd_half(4, 0xc)"},
        {0xeae0d21e, "set_poll_timeout(0xeae0d2)"},
        {0x06e55421, "post_dma_wr_cmd_4s(0x4, 0x6e550)"},
        {0x3fb81d26, "reset_aiss()"},
        {0x62590929, "wait_for_done_sr_dmo_fix(1, 805665)"},
        {0xd0b0092a, "wait_for_done_sr_4s_dmo_fix(1709569)"},
        {0xbf13c130, "wait_for_done_sr_4s()"},
        {0x6b68b431, "wait_for_done_dma_wr_4s(0x1a)"},
        {0x409c3832, "wait_for_done_dma_rd_4s(0x27)"},
        {0xdc159e33, "wait_for_done_dma_wr_half_4s(0x5)"},
        {0x80690834, "wait_for_done_dma_rd_half_4s(0x1a)"},
        {0xcd686135, "sr2gr_cleanup_cmd(1)"},
        {0x51436d36, "post_pdma_vp_cmd(13, 0x514360)"},
        {0xa3f96f37, "post_pdma_vp_cfg(15, 0xa3f960)"},
        {0xd8a8f038, "enable_dma_fetch(0, 0xd8a8f)"},
        {0xaf371d39, "post_dma_fetch_wr_cmd(5, 0x15e6e30)"},
        {0xf1f83a3a, "post_dma_fetch_rd_cmd(2, 0x1e3f070)"},
        {0xb969ec3b, "wait_for_done_dma_fetch_wr(4, 0x172d3d)"},
        {0x66cea93c, "wait_for_done_dma_fetch_rd(1, 0xcd9d5)"},
    };
    std::map<uint32_t, std::vector<std::pair<uint32_t, std::string>>> byType;
    for (const auto& row : rows) byType[row.first & 0xFF].push_back(row);
    return byType;
  }();
  // The 38 rows hold 33 types, since type 8 has three rows and types 4, 0x1e and 0x30 have two
  // each. Without this check, a type dropped from the table would be tested as a rejected one.
  ASSERT_EQ(accepted.size(), 33u);

  ScriptedDevice dev;
  Recorder rec(&dev);
  for (uint32_t type = 0; type < 256; ++type) {
    const auto it = accepted.find(type);
    if (it != accepted.end()) {
      for (const auto& [word, call] : it->second) {
        uint32_t w = word;
        rec.call.clear();
        rec.process_cmd(&w);
        EXPECT_EQ(rec.call, call) << fmt::format("{:#010x}", word);
      }
      continue;
    }
    // The high bits are set so that the message must show the whole word, 0xabcde002 for type 2,
    // and not just the type.
    uint32_t w = 0xABCDE000 | type;
    const std::string text = textOf([&] { rec.process_cmd(&w); });
    EXPECT_EQ(zqtest::errorMessage(text), fmt::format("process_cmd cmd type not supported. Desc=0x{:x}", w)) << type;
    EXPECT_EQ(codeAndFile(text), "[ERROR]Functionality is not supported|TaviDevice.cpp") << type;
  }
  // A small word shows that the hex value in the message is not padded with zeros.
  uint32_t two = 2;
  EXPECT_EQ(zqtest::messageOf([&] { rec.process_cmd(&two); }), "process_cmd cmd type not supported. Desc=0x2");
  EXPECT_EQ(dev.log, "") << "every accepted type went through its slot";
}

// ---- the run loop over the register model ----

// A stream at CSRAM 0x300000 over a model whose PE 0 registers of slice 0
// hold known words (the run loop reports them after a failure).
struct Stream {
  static constexpr uint32_t kAt = kCsram + 0x300000;
  // Declared before tavi, which keeps a pointer to it, so the model is built first and destroyed
  // last. For the same reason a Stream must not be copied or moved.
  RegisterModel model;
  // The 7 is the poll count, which the test of an endless poll counts in the log.
  TaviDevice tavi{&model, 7};
  explicit Stream(const std::vector<uint32_t>& words) {
    // Poking leaves no trace in the access log, so the logs compared below begin with the run
    // loop's own stream read.
    for (size_t i = 0; i < words.size(); ++i) model.pokeWord(kAt + 4 * static_cast<uint32_t>(i), words[i]);
    // A descriptor at CSRAM 0x100: 16 bytes from CSRAM 0x1000 to 0x2000.
    model.pokeWord(kCsram + 0x100, kCsram + 0x1000);
    model.pokeWord(kCsram + 0x104, kCsram + 0x2000);
    model.pokeWord(kCsram + 0x108, 16);
  }
  // The run loop's report for a failure at descriptor i, status words zero.
  static std::string report(uint32_t i, uint32_t again, const std::string& original) {
    // The second argument is the word found when the descriptor is read again, and the last is the
    // full text of the first failure. Descriptor 1 is reported at 0xfd300004.
    return fmt::format("Failed at {:#x}. After retry, descriptor read is {:#x}. Status register: H:0x0 L:0x0. "
                       "Original: {}",
                       kAt + 4 * i, again, original);
  }
};

// These helpers put the type in the low byte and the operands above it, without masking, so an
// operand that is too large spills into its neighbour. setPollTimeout(1) is 0x11e.
constexpr uint32_t setPollTimeout(uint32_t v) { return v << 8 | 30; }
// The type is 0, so nothing is added in the low byte: slice 1, PE 2 and command 7 give 0xe900.
constexpr uint32_t postPeCmd(uint32_t s, uint32_t p, uint32_t cmd) { return cmd << 13 | p << 10 | s << 8; }
// The offset is stored in units of 16 bytes, so its low four bits are lost. Slice 2 with offset
// 0x100 gives 16 << 11, 0x200 and 4, which is 0x8204.
constexpr uint32_t postDmaWr(uint32_t s, uint32_t off) { return (off / 16) << 11 | s << 8 | 4; }
constexpr uint32_t waitDmaWr(uint32_t s, uint32_t count) { return count << 18 | s << 8 | 12; }

TEST(RunLoop, ReadsWholeGroupsOfFourAndExecutesCount) {
  // Five descriptors, then three that would show if they ran.
  Stream s({setPollTimeout(1), setPollTimeout(2), setPollTimeout(3), setPollTimeout(4), setPollTimeout(5),
            postPeCmd(0, 0, 1), postPeCmd(0, 0, 2), 2});
  s.tavi.run_e24_cmds(Stream::kAt, 5);
  // Five descriptors round up to eight words, hence one read of 32 bytes, but only five writes
  // follow. Had the loop run on, the last word, type 2, would have thrown.
  EXPECT_EQ(s.model.logText(),
            "R8 0xfd300000 32\n"
            "W 0xf0040000 0x1\nW 0xf0040000 0x2\nW 0xf0040000 0x3\nW 0xf0040000 0x4\nW 0xf0040000 0x5\n");
  EXPECT_TRUE(s.model.peCommands(0, 0).empty());

  s.model.clearLog();
  // A count of zero still makes its one read, of length 0, and runs nothing.
  s.tavi.run_e24_cmds(Stream::kAt, 0);
  EXPECT_EQ(s.model.logText(), "R8 0xfd300000 0\n");
}

TEST(RunLoop, TheSameStreamThroughTheAdapterMakesTheSameAccesses) {
  const std::vector<uint32_t> words = {postPeCmd(1, 2, 7), postDmaWr(2, 0x100), waitDmaWr(2, 1), setPollTimeout(9),
                                       10 | 1 << 8};
  // Each path gets a model of its own, because a run changes memory, registers and log.
  Stream direct(words);
  // With a count of 4 the fifth word is neither read nor run: four descriptors fill one 16-byte
  // group exactly.
  direct.tavi.run_e24_cmds(Stream::kAt, 4);
  Stream viaAdapter(words);
  ModelAiDevice lcl(viaAdapter.model);
  LCLDeviceAdapter adapter(&lcl);
  TaviDevice tavi(&adapter, 7);
  tavi.run_e24_cmds(Stream::kAt, 4);
  EXPECT_EQ(viaAdapter.model.logText(), direct.model.logText());
  EXPECT_EQ(viaAdapter.model.transfers(), direct.model.transfers());
}

TEST(RunLoop, AnUnsupportedTypeGivesTwoRecordsAndStopsTheStream) {
  Stream s({setPollTimeout(1), 2, setPollTimeout(3)});
  // Four distinct words show how the report joins the status block: H is the words at offsets 12
  // and 8, L those at 4 and 0, with the higher address in the upper half.
  s.model.pokeWord(0xF8000000, 0x11111111);
  s.model.pokeWord(0xF8000004, 0x22222222);
  s.model.pokeWord(0xF8000008, 0x33333333);
  s.model.pokeWord(0xF800000C, 0x44444444);
  uint32_t two = 2;
  ScriptedDevice other;
  // The same word on an unrelated device yields the inner text that the run loop must embed. This
  // throw adds an error record too, so the record count is taken after it.
  const std::string first = textOf([&] { TaviDevice(&other, 1).process_cmd(&two); });
  const size_t before = ZQ::ErrorHandling::get_error_collection().records().size();

  const std::string text = textOf([&] { s.tavi.run_e24_cmds(Stream::kAt, 3); });
  EXPECT_EQ(zqtest::errorMessage(text),
            fmt::format("Failed at {:#x}. After retry, descriptor read is 0x2. Status register: H:0x4444444433333333 "
                        "L:0x2222222211111111. Original: {}",
                        Stream::kAt + 4, first));
  EXPECT_EQ(codeAndFile(text), "[ERROR]Incorrect value|TaviDevice.cpp");
  const auto records = ZQ::ErrorHandling::get_error_collection().records();
  // A failing descriptor adds two records, the decoder's and the run loop's. The expected size
  // stops at 101, so in a long test process the count may not grow, but the newest two are still
  // at the end.
  ASSERT_EQ(records.size(), std::min<size_t>(before + 2, 101));
  EXPECT_EQ(records[records.size() - 2].code, static_cast<uint32_t>(ZQ::ZQErrorID::NOT_SUPPORTED));
  EXPECT_EQ(records.back().code, static_cast<uint32_t>(ZQ::ZQErrorID::INCORRECT_VALUE));
  EXPECT_EQ(s.model.logText(),
            "R8 0xfd300000 16\nW 0xf0040000 0x1\nR8 0xfd300004 16\nR8 0xf8000000 16\n")
      << "the descriptor and the status block are read again; nothing after it runs";
}

TEST(RunLoop, BadInputIsRefusedWithItsTextAndWritesNothing) {
  ScriptedDevice other;
  TaviDevice plain(&other, 0);
  // Calls an operation directly, outside any stream, to get the text that the run loop's report
  // should carry as its original error.
  const auto inner = [&](std::function<void(TaviDevice&)> f) { return textOf([&] { f(plain); }); };
  struct Case {
    const char* name;
    uint32_t word;
    std::string original;
  };
  // The first five rows take their inner text from a direct call. The last two fail in the
  // register model, where 0xfd000000 + 0x800000 is 0xfd800000: one reads a 16-byte descriptor
  // there, the other a 4-byte fetch word.
  const Case cases[] = {
      {"unknown type", 13, inner([](TaviDevice& t) {
         uint32_t w = 13;
         t.process_cmd(&w);
       })},
      {"DMA slice 5", postDmaWr(5, 0x100), inner([](TaviDevice& t) { t.post_dma_wr_cmd(5, 0x100); })},
      {"PE 5", postPeCmd(1, 5, 3), inner([](TaviDevice& t) { t.post_pe_cmd(1, 5, 3); })},
      {"group slice 6", 6u << 8 | 1u << 11 | 8, inner([](TaviDevice& t) { t.wait_for_done_gr(6, 1, 0); })},
      {"slice wait 7", 7u << 8 | 9, inner([](TaviDevice& t) { t.wait_for_done_sr(7); })},
      {"offset past CSRAM", postDmaWr(0, 0x800000), "register model: 0xfd800000 (+16) is outside the map"},
      {"fetch offset past CSRAM", (0x800000u / 16) << 11 | 57,
       "register model: 0xfd800000 (+4) is outside the map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s({c.word});
    // Taken after the stream is in place, so that the later comparison shows only what the run
    // itself changed.
    const auto registers = s.model.registers();
    const auto memory = s.model.memoryPages();
    const std::string text = textOf([&] { s.tavi.run_e24_cmds(Stream::kAt, 1); });
    EXPECT_EQ(zqtest::errorMessage(text), Stream::report(0, c.word, c.original));
    EXPECT_EQ(s.model.registers(), registers);
    EXPECT_EQ(s.model.memoryPages(), memory);
    // The log starts with the stream read, so a write line would have a newline before it.
    EXPECT_EQ(s.model.logText().find("\nW"), std::string::npos) << s.model.logText();
  }
}

TEST(RunLoop, CountsAndAddressesThatLeaveThe32BitSpaceAreRefusedBeforeAnyRead) {
  struct Case {
    uint64_t address;
    uint32_t count;
    const char* message;
  };
  // The count is rounded up to a multiple of four first: 0x3FFFFFFD becomes 0x40000000 words, or
  // 2^32 bytes, too long for a 32-bit length. 0x3FFFFFFC words are 0xFFFFFFF0 bytes, which fit a
  // length but run past the end from 0xfd000000. Five descriptors at 0xfffffff0 need 32 bytes
  // where 16 remain. An address of 2^32 is refused even with a count of zero.
  const Case cases[] = {
      {kCsram, 0x3FFFFFFD, "run_e24_cmds: 1073741821 descriptors do not fit one read"},
      {kCsram, 0xFFFFFFFF, "run_e24_cmds: 4294967295 descriptors do not fit one read"},
      {kCsram, 0x3FFFFFFC, "run_e24_cmds: 1073741820 descriptors at 0xfd000000 pass the 32-bit address space"},
      {0xFFFFFFF0, 5, "run_e24_cmds: 5 descriptors at 0xfffffff0 pass the 32-bit address space"},
      {0x100000000, 0, "run_e24_cmds: 0 descriptors at 0x100000000 pass the 32-bit address space"},
      {0x1FD300000, 1, "run_e24_cmds: 1 descriptors at 0x1fd300000 pass the 32-bit address space"},
  };
  for (const Case& c : cases) {
    // The stream sits at 0xfd300000, which is what 0x1fd300000 becomes when cut to 32 bits. A
    // truncated address would therefore run it and show in the log.
    Stream s({setPollTimeout(1)});
    const std::string text = textOf([&] { s.tavi.run_e24_cmds(c.address, c.count); });
    EXPECT_EQ(zqtest::errorMessage(text), c.message);
    EXPECT_EQ(codeAndFile(text), "[ERROR]Incorrect value of parameter|TaviDevice.cpp");
    EXPECT_EQ(s.model.logText(), "");
  }
  // Ending exactly at 2^32 is the device's to answer.
  Stream s({});
  // 0xfffffff0 plus 16 bytes is exactly 2^32, so the range check passes and the read reaches the
  // model. The model throws and marks the access with an exclamation mark in its log.
  EXPECT_THROW(s.tavi.run_e24_cmds(0xFFFFFFF0, 4), std::runtime_error);
  EXPECT_EQ(s.model.logText(), "R8 0xfffffff0 16 !\n");
}

TEST(RunLoop, APollThatNeverEndsTakesExactlyPollCountReads) {
  Stream s({postDmaWr(0, 0x100), waitDmaWr(0, 1)});
  // The posted DMA does not complete, so the wait in descriptor 1 keeps reading a count of 0 until
  // its polls run out.
  s.model.scripts.dma = {RegisterModel::kNever};
  ScriptedDevice other;
  // A poll count of 0 gives the timeout text at once. It can stand for the stream's own timeout
  // only while that text names neither the register nor the number of polls.
  const std::string timeout = textOf([&] { TaviDevice(&other, 0).RunPollRegisterTask(0, 0, 0); });
  const std::string text = textOf([&] { s.tavi.run_e24_cmds(Stream::kAt, 2); });
  EXPECT_EQ(zqtest::errorMessage(text), Stream::report(1, waitDmaWr(0, 1), timeout));
  const std::string log = s.model.logText();
  size_t reads = 0;
  // Stepping at past the start of each match lets the next search find the following one. The full
  // line with value 0x0 is matched, so only reads of the unfinished count are counted.
  for (size_t at = 0; (at = log.find("R 0xf8800020 0x0\n", at)) != std::string::npos; ++at) ++reads;
  EXPECT_EQ(reads, 7u);
  EXPECT_TRUE(s.model.transfers().empty());
}

TEST(RunLoop, AFailureAtAccessKKeepsWhatRanBefore) {
  const std::vector<uint32_t> words = {postPeCmd(0, 1, 5), setPollTimeout(7), postDmaWr(1, 0x100), waitDmaWr(1, 1)};
  // Accesses: 0 stream read, 1 PE command, 2 poll timeout, 3 descriptor read,
  // 4-7 descriptor words, 8 status read.
  struct Case {
    const char* name;
    uint64_t k;
    RegisterModel::Fault fault;
    std::string message;  // "" : not reported by the run loop
  };
  // Accesses 3 and 6 both belong to descriptor 2, so both reports name it. The fault hits a single
  // access, so the reads made for the report still succeed. The foreign type passes through the
  // run loop unchanged and gets no report.
  const Case cases[] = {
      {"std::runtime_error", 3, RegisterModel::Fault::Runtime,
       Stream::report(2, postDmaWr(1, 0x100), "register model: scripted failure at access 3")},
      {"ZQException", 6, RegisterModel::Fault::ZQ,
       Stream::report(2, postDmaWr(1, 0x100), "[ERROR]scripted\nregister model failure at access 6\nRegisterModel\n")},
      {"another type", 3, RegisterModel::Fault::Foreign, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(words);
    s.model.failAccess(c.k, c.fault);
    if (c.message.empty()) {
      EXPECT_THROW(s.tavi.run_e24_cmds(Stream::kAt, 4), RegisterModel::ForeignFault);
    } else {
      EXPECT_EQ(zqtest::messageOf([&] { s.tavi.run_e24_cmds(Stream::kAt, 4); }), c.message);
    }
    // The PE command and the poll timeout came before the failure and stay in effect, while the
    // DMA was not started and so has no transfer.
    EXPECT_EQ(s.model.peCommands(0, 1), std::vector<uint32_t>{5});
    EXPECT_EQ(s.model.peekWord(0xF0040000), 7u);
    EXPECT_TRUE(s.model.transfers().empty());
  }

  // A failure of the stream read itself, or of a read-again, is not wrapped.
  for (uint64_t k : {0, 4}) {
    Stream s({setPollTimeout(1), 2});
    s.model.failAccess(k == 0 ? 0 : 3, RegisterModel::Fault::Runtime);
    try {
      s.tavi.run_e24_cmds(Stream::kAt, 2);
      ADD_FAILURE() << "no failure";
    } catch (const ZQException& e) {
      ADD_FAILURE() << e.what();
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), fmt::format("register model: scripted failure at access {}", k == 0 ? 0 : 3));
    }
  }
}

// ---- differential: random valid streams against a plain interpreter ----

constexpr uint32_t kStreamOffset = 0x300000;
// The slots fill 0x1000 to 0x2FFF, above the fetch words at 0x800 and below the copy area at
// 0x10000, so no copy can change a descriptor that is still to be used.
constexpr uint32_t kDescOffset = 0x1000;  // 512 slots of 16 bytes
constexpr uint32_t kDescSlots = 512;
constexpr uint32_t kFetchOffset = 0x800;  // 16 fetch words, 16 bytes apart

// Areas copies read and write: none holds descriptors, fetch words or the stream.
struct Area {
  uint32_t base, size;
};
constexpr Area kAreas[] = {
    {0x00000000, 0x10000}, {kCsram + 0x10000, 0x10000}, {0xF8C00000, 0x1000}, {0xF9D00000, 0x1000},
    {0xFAE00000, 0x1000},  {0xFBF00000, 0x1000},
};

// Emits random descriptors whose waits end at their first read, tracking
// what the model will show (every status read completes all that is pending).
class Generator {
 public:
  // The seed fixes the stream for a given standard library; the sequence of
  // uniform_int_distribution may differ between libraries.
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<uint32_t> stream(size_t n) {
    std::vector<uint32_t> words;
    while (words.size() < n) {
      const uint32_t w = next();
      // A draw without a valid word is repeated. Each return of kNone comes before any tracked
      // count changes, so the state stays in step with the words really emitted.
      if (w != kNone) words.push_back(w);
    }
    return words;
  }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // Gives 0 to n - 1. n must not be 0, since n - 1 would wrap.
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // Picks the first of count consecutive slots so that the last one still exists: for 4 the
  // highest start is slot 508.
  uint32_t slot(uint32_t count) { return kDescOffset + 16 * pick(kDescSlots - count + 1); }

  // Finished commands are counted twice, per PE and per slice, because each view is cleared by its
  // own kind of read.
  void completePe(uint32_t s, uint32_t p) {
    unseen_[s][p] += pending_[s][p];
    sliceUnseen_[s] += pending_[s][p];
    pending_[s][p] = 0;
  }
  // A read shows at most 15 but clears everything: with 20 finished commands it shows 15 and
  // leaves 0.
  uint32_t takePe(uint32_t s, uint32_t p) {
    completePe(s, p);
    const uint32_t shown = std::min(unseen_[s][p], 15u);
    unseen_[s][p] = 0;
    return shown;
  }
  // Clears the slice count only. The PE counts stay, so a later group wait still sees the same
  // commands.
  uint32_t readSlice(uint32_t s) {
    for (uint32_t p = 0; p < 4; ++p) completePe(s, p);
    const uint32_t shown = std::min(sliceUnseen_[s], 15u);
    sliceUnseen_[s] = 0;
    return shown;
  }

  // The labels repeat to weight the draw, and the values 21 to 23 fall to the default branch.
  uint32_t next() {
    switch (pick(24)) {
      case 0: case 1: {  // post_pe_cmd, now and then to the slice's own block
        // PE number 4 stands for the slice's own block. Its commands are not tracked, since no
        // wait emitted here counts them.
        const uint32_t s = pick(4), p = pick(9) == 0 ? 4 : pick(4);
        if (p < 4) ++pending_[s][p];
        return (rng_() & 0x7FFFF) << 13 | p << 10 | s << 8 | 0;
      }
      case 2: {
        const uint32_t p = pick(4);
        for (uint32_t s = 0; s < 4; ++s) ++pending_[s][p];
        return (rng_() & 0x7FFFF) << 13 | p << 10 | 1;
      }
      case 3: {  // wait_for_done_gr over the PEs that will show the same count
        const uint32_t s = pick(4);
        uint32_t shown[4];
        // Computes what a read would show without changing any state, because the draw may still
        // be dropped.
        for (uint32_t p = 0; p < 4; ++p) shown[p] = std::min(unseen_[s][p] + pending_[s][p], 15u);
        const uint32_t c = shown[pick(4)];
        if (c > 7) return kNone;
        uint32_t mask = 0;
        for (uint32_t p = 0; p < 4; ++p) {
          // Only PEs with the chosen count may enter the mask. With counts 2, 0, 2, 1 and c = 2
          // these are PEs 0 and 2; if both are taken on slice 0, the word is 0x12808.
          if (shown[p] == c && pick(3) != 0) mask |= 1u << p;
        }
        for (uint32_t p = 0; p < 4; ++p) {
          if (mask & (1u << p)) takePe(s, p);
        }
        return c << 15 | mask << 11 | s << 8 | 8;
      }
      case 4: {  // slice waits
        const uint32_t s = pick(4);
        const uint32_t form = pick(3);
        if (form == 2) {  // both stages: something must show in the first
          uint32_t pending = 0;
          for (uint32_t p = 0; p < 4; ++p) pending += pending_[s][p];
          // The first stage needs something to show. On an idle slice it would poll until it
          // failed.
          if (sliceUnseen_[s] + pending == 0) return kNone;
          readSlice(s);
          readSlice(s);
          return s << 8 | 10;
        }
        readSlice(s);
        return form == 0 ? (s << 8 | 9) : (pick(100) << 11 | s << 8 | 41);
      }
      case 5: {
        for (uint32_t s = 0; s < 4; ++s) readSlice(s);
        return pick(2) ? 48 : (pick(100) << 11 | 42);
      }
      case 6: {
        const uint32_t s = pick(4);
        // Takes each PE twice; the second take finds nothing and changes nothing. The slice count
        // is not cleared, so a later slice wait still shows these commands.
        for (uint32_t p = 0; p < 4; ++p) takePe(s, p), takePe(s, p);
        return s << 8 | 53;
      }
      case 7: case 8: {  // single DMA posts, the fifth block included
        const bool wr = pick(2);
        const uint32_t s = pick(5);
        // Posts are kept as running totals that waits do not clear; only the reset sets them back
        // to 0.
        ++(wr ? wr_ : rd_)[s];
        return (slot(1) / 16) << 11 | s << 8 | (wr ? 4 : 6);
      }
      case 9: {  // sweeps
        const uint32_t passes = pick(3), kind = pick(3);
        for (uint32_t s = 0; s < 4; ++s) (kind == 1 ? rd_ : wr_)[s] += passes;
        // Each pass uses four consecutive descriptors, one per slice, so two passes need eight
        // slots. Zero passes post nothing, but the word still carries a valid offset.
        const uint32_t off = slot(4 * std::max(passes, 1u));
        if (kind == 2) return (off / 16) << 12 | passes << 8 | 33;
        return (off / 16) << 11 | passes << 8 | (kind == 1 ? 7 : 5);
      }
      case 10: case 11: {  // equality and half waits on one engine
        const bool wr = pick(2);
        const uint32_t s = pick(5), total = (wr ? wr_ : rd_)[s];
        // The count field has six bits, so the total is compared modulo 64: after 70 posts the
        // wait asks for 6.
        if (pick(2)) return (total & 0x3F) << 18 | s << 8 | (wr ? 12 : 14);
        if ((total & 0x3C) == 0) return kNone;
        // The half wait gets a count below the total rounded down to a multiple of 4. A total of
        // 10 gives 8, so 0 to 7 can be drawn, and a masked total under 4 leaves nothing to draw.
        return pick(total & 0x3C) << 18 | s << 8 | (wr ? 16 : 18);
      }
      case 12: {  // waits on the four slices at once
        const bool wr = pick(2);
        const uint32_t* t = wr ? wr_ : rd_;
        if (pick(2)) {
          // One count serves all four slices, so the equality wait is valid only while their
          // totals agree modulo 64.
          for (uint32_t s = 1; s < 4; ++s) {
            if ((t[s] & 0x3F) != (t[0] & 0x3F)) return kNone;
          }
          return (t[0] & 0x3F) << 18 | (wr ? 49 : 50);
        }
        uint32_t low = 0x3C;
        // The slice that is furthest behind sets the limit, so that the wait holds for all four.
        for (uint32_t s = 0; s < 4; ++s) low = std::min(low, t[s] & 0x3C);
        if (low == 0) return kNone;
        return pick(low) << 18 | (wr ? 51 : 52);
      }
      case 13: case 14: {  // PDMA posts
        // The three kinds of post share one completion count, so a single wait covers any mix of
        // them.
        const uint32_t kinds[] = {3, 54, 55};
        ++pdmaPending_;
        return (slot(2) / 16) << 12 | pick(16) << 8 | kinds[pick(3)];
      }
      case 15: {
        const uint32_t shown = std::min(pdmaUnseen_ + pdmaPending_, 0xFFu);
        // The shown count goes up to 255, but the word has six bits for it.
        if (shown > 63) return kNone;
        pdmaUnseen_ = 0;
        pdmaPending_ = 0;
        return shown << 18 | 11;
      }
      case 16: return (rng_() & 0xFFFFFF) << 8 | 30;
      case 17:
        if (pick(4) != 0) return kNone;
        // The reset clears the PE, DMA and fetch counts but leaves the PDMA counts, so posts made
        // before it still count in the next PDMA wait.
        for (auto& row : pending_) std::fill(std::begin(row), std::end(row), 0);
        for (auto& row : unseen_) std::fill(std::begin(row), std::end(row), 0);
        std::fill(std::begin(sliceUnseen_), std::end(sliceUnseen_), 0);
        std::fill(std::begin(wr_), std::end(wr_), 0);
        std::fill(std::begin(rd_), std::end(rd_), 0);
        std::fill(std::begin(fetchWr_), std::end(fetchWr_), 0);
        std::fill(std::begin(fetchRd_), std::end(fetchRd_), 0);
        return 38;
      case 18: return (rng_() & 0xFFFFF) << 12 | pick(16) << 8 | 56;
      case 19: case 20: {
        const bool wr = pick(2);
        const uint32_t s = pick(5);
        ++(wr ? fetchWr_ : fetchRd_)[s];
        // Each fetch picks one of 16 words, 16 bytes apart, because the offset field counts in
        // units of 16.
        return ((kFetchOffset + 16 * pick(16)) / 16) << 11 | s << 8 | (wr ? 57 : 58);
      }
      default: {  // fetch waits: the engine's count must then read a multiple of 4
        const bool wr = pick(2);
        const uint32_t s = pick(5);
        if (((wr ? wr_ : rd_)[s] & 3) != 0) return kNone;
        // The write count takes the low ten bits and the read count the ten above them: 3 read
        // fetches give 0xC00 before the shift into the word.
        const uint32_t count = wr ? (fetchWr_[s] & 0x3FF) : (fetchRd_[s] & 0x3FF) << 10;
        return count << 11 | s << 8 | (wr ? 59 : 60);
      }
    }
  }

  std::mt19937 rng_;
  // Pending commands are posted but not yet noticed by a status read; unseen ones have completed
  // but have not been shown by a read that clears them.
  uint32_t pending_[4][4] = {}, unseen_[4][4] = {}, sliceUnseen_[4] = {};
  uint32_t wr_[5] = {}, rd_[5] = {}, fetchWr_[5] = {}, fetchRd_[5] = {};
  uint32_t pdmaPending_ = 0, pdmaUnseen_ = 0;
};

// The same contents in the model and the interpreter.
void seed(uint32_t seed, const std::vector<uint32_t>& words, RegisterModel& a, RegisterModel& b,
          StreamInterpreter& ref) {
  // The changed seed gives the memory contents a different random sequence from the one that
  // Generator draws for the stream.
  std::mt19937 rng(seed ^ 0x5EED);
  const auto word = [&](uint32_t address, uint32_t value) {
    a.pokeWord(address, value);
    b.pokeWord(address, value);
    ref.mem.setWord(address, value);
  };
  for (const Area& area : kAreas) {
    for (uint32_t o = 0; o < area.size; o += 4) word(area.base + o, rng());
  }
  for (uint32_t i = 0; i < kDescSlots; ++i) {
    // Source and destination are drawn independently, so copies can overlap or feed one another,
    // and a wrong order of transfers can show in the final memory.
    const Area& from = kAreas[rng() % std::size(kAreas)];
    const Area& to = kAreas[rng() % std::size(kAreas)];
    const uint32_t len = 1 + rng() % 256;
    const uint32_t at = kCsram + kDescOffset + 16 * i;
    // The length is at most 256 and the smallest area has 0x1000 bytes, so the range always ends
    // inside its area. Addresses need not be aligned.
    word(at, from.base + rng() % (from.size - len));
    word(at + 4, to.base + rng() % (to.size - len));
    word(at + 8, len);
    word(at + 12, rng());
  }
  // 64 words are 256 bytes, which covers the 16 fetch words and the gaps between them.
  for (uint32_t i = 0; i < 64; ++i) word(kCsram + kFetchOffset + 4 * i, rng());
  for (size_t i = 0; i < words.size(); ++i) word(kCsram + kStreamOffset + 4 * static_cast<uint32_t>(i), words[i]);
}

TEST(Differential, RandomStreamsMatchAPlainInterpreterDirectlyAndThroughTheAdapter) {
  for (uint32_t s = 1; s <= 25; ++s) {
    SCOPED_TRACE(fmt::format("seed {}", s));
    const std::vector<uint32_t> words = Generator(s).stream(300);
    RegisterModel direct, viaAdapter;
    StreamInterpreter ref;
    seed(s, words, direct, viaAdapter, ref);
    ref.run(words);

    // A poll count of 3 is enough because the generated waits are met at their first read.
    TaviDevice(&direct, 3).run_e24_cmds(kCsram + kStreamOffset, static_cast<uint32_t>(words.size()));
    ModelAiDevice lcl(viaAdapter);
    LCLDeviceAdapter adapter(&lcl);
    TaviDevice(&adapter, 3).run_e24_cmds(kCsram + kStreamOffset, static_cast<uint32_t>(words.size()));
    // A stream may end with posted work that no wait has covered. Draining finishes it, so the
    // models can be compared with the interpreter's final state.
    direct.drain();
    viaAdapter.drain();

    EXPECT_EQ(viaAdapter.logText(), direct.logText());
    EXPECT_EQ(direct.transfers(), ref.transfers);
    EXPECT_EQ(viaAdapter.transfers(), ref.transfers);
    EXPECT_EQ(direct.memoryPages(), ref.mem.pages());
    EXPECT_EQ(viaAdapter.memoryPages(), ref.mem.pages());
    EXPECT_EQ(direct.registers(), ref.regs);
    EXPECT_EQ(viaAdapter.registers(), ref.regs);
    for (int sl = 0; sl < 4; ++sl) {
      for (int p = 0; p < 4; ++p) {
        // A PE that received no commands has no entry in the interpreter's map and is compared as
        // an empty list.
        const auto it = ref.commands.find({sl, p});
        const std::vector<uint32_t> expected = it == ref.commands.end() ? std::vector<uint32_t>() : it->second;
        EXPECT_EQ(direct.peCommands(sl, p), expected) << sl << "." << p;
        EXPECT_EQ(viaAdapter.peCommands(sl, p), expected) << sl << "." << p;
      }
    }
    // The poll timeout register gets a comparison of its own, against the last value the
    // interpreter stored.
    EXPECT_EQ(direct.peekWord(0xF0040000), ref.mem.word(0xF0040000));
    // Stops at the first failing seed, which the scoped trace names.
    if (HasFailure()) break;
  }
}

}  // namespace
