// The device handle over fake cards of every BAR layout and over simulated
// records: translation, the end-of-BAR rule, the failure texts of both
// policies, interrupt waits, moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CardSession.h"
#include "CardTree.h"
#include "ErrorText.h"
#include "FakeChip.h"
#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"
#include "cda/cda_interface_class.h"
#include "cda/pcie_drv_lin.h"

namespace fs = std::filesystem;

namespace zqtest::cda {
namespace {

using CDA::CDA_Device;
using ZQ::ZQErrorID;

// The scatter/gather entry is a packed 8-byte address and 4-byte length. With natural alignment it
// would take 16 bytes, and the 12-byte steps used in the mapping tests below would no longer
// match.
static_assert(sizeof(CDA_Device::MapMemDesc::sg_item) == 12);
static_assert(offsetof(CDA_Device::MapMemDesc::sg_item, len) == 8);

// What a failed operation reported under either policy.
struct Reported {
  // The bare message: taken out of the decorated text for a ZQException, or what() as it stands
  // for a plain std::runtime_error.
  std::string text;
  std::string where;  // "cda_interface_class.cpp: <line> [<function>]"; "" when thrown plainly
  ZQErrorID code = ZQErrorID::NO_ERROR;
  bool recorded = false;  // an error record was kept
  bool threwPlain = false;  // std::runtime_error rather than ZQException
};

// Runs f, which has to fail, and sorts the failure by exception type. If f returns normally the
// test gets a failure and the caller an empty Reported, so later comparisons still run.
template <typename F>
Reported reported(F&& f) {
  Reported r;
  const auto& errors = ZQ::ErrorHandling::get_error_collection();
  // The records are copied beforehand so that a plain throw can be shown to have added none.
  const auto before = errors.records();
  try {
    f();
    ADD_FAILURE() << "no failure";
  } catch (const ZQException& e) {
    const std::string whole = e.what();
    r.text = errorMessage(whole);
    // The text ends in a newline and its last line is the location. The search starts before that
    // final newline: for "ab\ncd\n", of size 6, it finds index 2 and the next line cuts out "cd".
    const size_t last = whole.rfind('\n', whole.size() - 2);
    r.where = whole.substr(last + 1, whole.size() - last - 2);
    const auto after = errors.records();
    // The newest record counts as this failure's own when it carries the same full text; an older
    // record left by an earlier case does not pass for it.
    if (!after.empty() && after.back().message == whole) {
      r.recorded = true;
      r.code = static_cast<ZQErrorID>(after.back().code);
      EXPECT_EQ(after.back().type, static_cast<uint32_t>(ZQ::ErrorType::CRITICAL));
      EXPECT_EQ(whole.rfind("[CRITICAL]", 0), 0u) << whole;
    }
  } catch (const std::runtime_error& e) {
    r.text = e.what();
    r.threwPlain = true;
    const auto after = errors.records();
    // Either a changed number of records or a changed newest message counts as a new record, so
    // one that replaced another at the same count is noticed too.
    r.recorded = after.size() != before.size() ||
                 (!after.empty() && !before.empty() && after.back().message != before.back().message);
  }
  return r;
}

// The text of a failed module or simulated-device call, from this thread's last error.
std::string cdaText(const char* codeText) {
  // Has to run on the thread where the call failed, and before another call changes the last
  // error, because both the details and the location are read at this moment.
  return std::string("CDA error: ") + codeText + ". Details: " + cda_last_error() + "(" +
         cda_last_error_location() + ")";
}

std::string lower(uint64_t v) {
  // Sixteen hex digits and the terminator fit in 24 characters. There is no padding, so 0x1000
  // gives "1000", the form used in the handle's messages.
  char text[24];
  snprintf(text, sizeof(text), "%llx", static_cast<unsigned long long>(v));
  return text;
}

std::vector<uint8_t> bytesOf(uint32_t v) {
  // Lowest byte first, as the word lies in the BAR: 0x0BADCAFE becomes FE CA AD 0B.
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

size_t count(const std::vector<unsigned>& numbers, unsigned nr) {
  // Used on the fake driver's request log to tell how often one request number was issued.
  return static_cast<size_t>(std::count(numbers.begin(), numbers.end(), nr));
}

// Cards on the stand-in platform, then a session over all of them.
struct Cards : ::testing::Test {
  // Declared before the session so that it is destroyed after it: the session's end still needs
  // the platform.
  CardTree tree;
  FakePcie& fake = tree.fake;
  std::unique_ptr<CardSession> cards;

  FakeChip& add(const CardPreset& preset) { return tree.add(preset); }
  void start() {
    // Add the cards before this call: the driver is loaded over the tree as it is now, and the
    // session made next works on the result.
    tree.loadDriver();
    cards = std::make_unique<CardSession>();
  }
  CDA_Device handle(const FakeChip& chip, bool throwOnError = false) {
    return cards->handle(chip, throwOnError);
  }
};

// ------------------------------------------------------------ layouts

TEST_F(Cards, EveryLayoutRowTranslatesThroughItsOwnWindows) {
  for (const CardPreset& p : layoutPresets()) add(p);
  start();
  for (size_t i = 0; i < tree.size(); ++i) {
    FakeChip* chip = &tree.chip(i);
    const CardPreset& p = chip->preset();
    SCOPED_TRACE(p.label);
    CDA_Device h = handle(*chip);
    // An address of 0 marks a preset without a readable chip id, and the check is skipped for it.
    if (const uint64_t id = p.chipIdAddress()) {
      EXPECT_EQ(h.regRead(id), p.chipId());
    }
    for (const ChipWindow& w : p.windows) {
      SCOPED_TRACE(w.bar);
      // A word written through the handle lands at the window's BAR and offset.
      const uint64_t offset = w.size / 2 + 0x24;
      // The value names its own row and BAR, so a word that lands in the wrong window shows: row
      // 4, BAR 2 gives 0xA5000402.
      const uint32_t value = 0xA5000000u | static_cast<uint32_t>(p.row << 8 | w.bar);
      h.regWrite(w.base + offset, value);
      // Reads the BAR's contents from the platform, past the handle, so a translation error that
      // cancels out between write and read is still found.
      EXPECT_EQ(fake.readResource(chip->address(), w.bar, offset, 4), bytesOf(value));
      EXPECT_EQ(h.regRead(w.base + offset), value);
      // The last whole word of the window is a valid register, although a block may not end at
      // that same point.
      const uint64_t last = w.base + w.size - 4;
      chip->write32(last, ~value);
      EXPECT_EQ(h.regRead(last), ~value);

      // One past the window (and one below it) belongs to another window or to none.
      for (const uint64_t outside : {w.base + w.size, w.base - 1}) {
        // A window based at 0 has no address below it; the subtraction wraps to all ones.
        if (outside == ~uint64_t{0}) continue;
        int bar;
        uint64_t at;
        // The neighbour is looked up by its aligned word. If another window holds it, the word is
        // planted in that window's BAR and must be read back from there.
        if (p.locate(outside & ~uint64_t{3}, 4, &bar, &at)) {
          fake.writeResource(chip->address(), bar, at, bytesOf(0x0BADCAFE));
          EXPECT_EQ(h.regRead(outside & ~uint64_t{3}), 0x0BADCAFEu);
        } else {
          // Base minus one is not word-aligned, yet the report is about the mapping: the address
          // is translated before its alignment is judged.
          EXPECT_EQ(messageOf([&] { h.regRead(outside); }),
                    h.deviceDescGet() + ": device address 0x" + lower(outside) +
                        " is not mapped to BAR");
        }
      }

      // A block may not end at the BAR's end: 16 bytes there are refused, 15 read.
      std::vector<uint8_t> pattern(16);
      for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(0x40 + i);
      fake.writeResource(chip->address(), w.bar, w.size - 16, pattern);
      std::vector<uint8_t> got(16, 0xEE);
      EXPECT_EQ(messageOf([&] { h.memRead(w.base + w.size - 16, 16, got.data()); }),
                h.deviceDescGet() + ": end of memory block 0x" + lower(w.base + w.size) +
                    " is out of BAR range");
      // Writes obey the same end rule as reads, with the same text.
      EXPECT_EQ(messageOf([&] { h.memWrite(w.base + w.size - 16, 16, got.data()); }),
                h.deviceDescGet() + ": end of memory block 0x" + lower(w.base + w.size) +
                    " is out of BAR range");
      // Fifteen bytes end one short of the BAR's end, the longest block allowed from this start.
      h.memRead(w.base + w.size - 16, 15, got.data());
      EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 15),
                std::vector<uint8_t>(pattern.begin(), pattern.begin() + 15));
      // The filler byte after the 15 requested ones must survive, which shows that the read did
      // not run over its length.
      EXPECT_EQ(got[15], 0xEE);
      const uint8_t block[5] = {1, 2, 3, 4, 5};
      // An odd start and an odd length: the five bytes go to 0x101 to 0x105 of the upper half, and
      // the zeros at 0x100 and 0x106 must stay, so the write may not be widened to whole words.
      h.memWrite(w.base + w.size / 2 + 0x101, sizeof(block), block);
      EXPECT_EQ(fake.readResource(chip->address(), w.bar, w.size / 2 + 0x100, 7),
                (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 0}));
    }
  }
}

TEST_F(Cards, ARowMatchesByTypeAndEveryWindowSize) {
  // The same BARs under another type, or one BAR short, match no row.
  struct Case {
    const CardPreset& preset;
    ZQ::DEVICE_TYPES type;
    // True when the handle deduces a layout for this pair of card and type.
    bool matches;
  };
  const Case cases[] = {
      {layoutPreset(0), ZQ::TAVI_1P1, true},    // row 3
      {layoutPreset(1), ZQ::TAVI_1P1, false},   // 64 MiB is a TAVI size only
      {layoutPreset(4), ZQ::TAVI, false},
      {layoutPreset(2), ZQ::BIG_FPGA_1P1, true},  // row 5
      {layoutPreset(6), ZQ::BIG_FPGA_1P1, false},
      {layoutPreset(5), ZQ::TAVI, false},
  };
  // One card per case, added in the table's order, so the same index serves for both below.
  for (const Case& c : cases) add(c.preset);
  start();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // The type comes from the case and not from the card, so the same BARs can be tried under a
    // type they were not made for.
    CDA_Device h = cards->handle(cards->record(tree.chip(i).address()), cases[i].type, "X");
    // Asking for the address spaces makes the handle open the device and deduce the layout,
    // without touching a register.
    const std::string failure = messageOf([&] { h.supportedAddressSpaces(); });
    EXPECT_EQ(failure, cases[i].matches ? "" : h.deviceDescGet() + ": failed to deduce BAR layout");
  }
}

TEST_F(Cards, ACardOfNoRowIsClosedAgainAndRetriedAtItsNextCall) {
  for (const CardPreset& p : unmatchedPresets()) add(p);
  start();
  for (size_t i = 0; i < tree.size(); ++i) {
    FakeChip* chip = &tree.chip(i);
    SCOPED_TRACE(chip->preset().label);
    pci_dev* record = cards->record(chip->address());
    for (bool throwing : {false, true}) {
      CDA_Device h = handle(*chip, throwing);
      const std::string text = h.deviceDescGet() + ": failed to deduce BAR layout";
      // The second round goes through the same handle: the failure must not leave it half
      // initialised, and it has to open the card and fail in the same way again.
      for (int attempt = 0; attempt < 2; ++attempt) {
        const Reported r = reported([&] { h.regRead(0xF2000000); });
        EXPECT_EQ(r.text, text) << "attempt " << attempt;
        EXPECT_EQ(r.threwPlain, throwing);
        EXPECT_EQ(r.recorded, !throwing);
        if (!throwing) {
          EXPECT_EQ(r.code, ZQErrorID::OPERATION_FAILED);
          // The failing function is initialize, although the caller asked for a register read: the
          // read runs it first.
          EXPECT_NE(r.where.find("[CDA::CDA_Device::initialize]"), std::string::npos) << r.where;
        }
        // Back to zero after each failure. A device left open here would stay open, since the
        // handle does not count itself as initialised.
        EXPECT_EQ(record->opened, 0);
        EXPECT_EQ(record->res[0].base, 0u) << "its BARs are unmapped again";
      }
    }
  }
}

TEST_F(Cards, AddressSpacesAndDescription) {
  add(layoutPreset(4));
  add(layoutPreset(6));
  start();
  CDA_Device h = handle(tree.chip(0));
  EXPECT_EQ(h.deviceDescGet(), "TAVI_1P1[ #0, bus 3, dev 0 ]");
  EXPECT_FALSE(h.isDummy());
  // 16 bytes less than 16 MiB: 0x1000000 - 0x10.
  EXPECT_EQ(h.maxDMASize(), 0xFFFFF0u);
  EXPECT_EQ(cards->record(tree.chip(0).address())->opened, 0) << "none of these opens the device";
  const auto spaces = h.supportedAddressSpaces();
  ASSERT_EQ(spaces.size(), 2u);
  // This card is split over two BARs: 1 MiB in BAR 0 and 128 KiB in BAR 2. The list gives the
  // BAR's own number, so its second entry says 2 and not 1.
  EXPECT_EQ(spaces[0].bar, 0u);
  EXPECT_EQ(spaces[0].size, 0x100000u);
  EXPECT_EQ(spaces[1].bar, 2u);
  EXPECT_EQ(spaces[1].size, 0x20000u);
  // The index is the caller's choice and shows up after the "#" of the description; it need not
  // match the card's place on the bus.
  CDA_Device fpga = cards->handle(cards->record(tree.chip(1).address()), ZQ::BIG_FPGA, "BIG_FPGA",
                                  false, 12);
  EXPECT_EQ(fpga.deviceDescGet(), "BIG_FPGA[ #12, bus 4, dev 0 ]");
}

// What the stand-in's firmware publishes is what the handle reads at the
// generation's context address, on every row that reaches it.
TEST_F(Cards, PublishedFirmwareRecordsAreReadAtChipAddresses) {
  for (int row = 0; row <= 5; ++row) add(layoutPreset(row));
  start();
  for (size_t i = 0; i < tree.size(); ++i) {
    FakeChip* chip = &tree.chip(i);
    const CardPreset& p = chip->preset();
    SCOPED_TRACE(p.label);
    CDA_Device h = handle(*chip);
    FirmwareRecords records;
    records.memSize.ddrMB = 2048;
    records.status.temperatureC = -10;
    // Both status forms get a temperature, with different values, so the checks below can tell
    // which form was published for the generation.
    records.status1p1.temperatureC = 71;
    records.control.head = 3;
    const FirmwareLayout at = chip->publishFirmware(records);
    EXPECT_EQ(at.context, p.gen11 ? 0xF20CC070u : 0xF001FF08u);
    LCL::fwContext context;
    // The context is the one address known beforehand; the other records are then reached through
    // the addresses read from it, as a reader of real firmware would do.
    h.memRead(at.context, sizeof(context), &context);
    EXPECT_EQ(context.version, records.version);
    EXPECT_EQ(context.capabilities, LCL::FW_CAP_RPC);
    EXPECT_EQ(context.memSizeAddr, at.memSize);
    EXPECT_EQ(context.statusAddr, at.status);
    EXPECT_EQ(context.udmaInfoAddr, at.udma);
    EXPECT_EQ(context.rpcControlAddr, at.control);
    LCL::MemSizeInfo mem;
    h.memRead(context.memSizeAddr, sizeof(mem), &mem);
    EXPECT_EQ(mem.ddrMB, 2048);
    EXPECT_EQ(mem.csramKB, 0x2FFB);
    LCL::UdmaInfo udma;
    h.memRead(context.udmaInfoAddr, sizeof(udma), &udma);
    // EXPECT_EQ binds its arguments by reference, and an 8-byte field on a 4-byte boundary must
    // not be bound that way. Copies avoid it.
    const uint64_t ddrBase = udma.ddrBase, published = records.udma.ddrBase;  // 4-byte aligned fields
    EXPECT_EQ(ddrBase, published);
    EXPECT_EQ(h.regRead(context.rpcControlAddr + offsetof(LCL::RpcControl, size)), 16u);
    EXPECT_EQ(h.regRead(context.rpcControlAddr + offsetof(LCL::RpcControl, head)), 3u);
    if (p.gen11) {
      // On this generation the temperature is a full signed word, 12 bytes into the status record.
      EXPECT_EQ(static_cast<int32_t>(h.regRead(context.statusAddr + 12)), 71);
    } else {
      // Here it is one signed byte in bits 16 to 23: -10 is stored as 0xF6, and the cast to int8_t
      // brings the sign back.
      EXPECT_EQ(static_cast<int8_t>(h.regRead(context.statusAddr) >> 16), -10);
    }
    // Device DDR is the chip's own: no BAR reaches it.
    EXPECT_NE(messageOf([&] { h.regRead(0x100); }).find("is not mapped to BAR"), std::string::npos);
    // The DDR is checked through the chip itself, at the very address that the handle has just
    // refused.
    chip->ddrWrite(0x100, "ddr", 3);
    char ddr[3];
    chip->ddrRead(0x100, ddr, 3);
    EXPECT_EQ(std::string(ddr, 3), "ddr");
  }
  // A legacy context's address words are whatever its status record left there.
  FirmwareRecords legacy;
  // A version this old makes the publisher use the fixed legacy addresses instead of ones listed
  // in the context.
  legacy.version = 0x00010203;
  legacy.memSize.ddrMB = 512;
  const FirmwareLayout at = tree.chip(0).publishFirmware(legacy);
  EXPECT_EQ(at.memSize, kLegacyMemSizeAddress);
  EXPECT_EQ(at.udma, kLegacyUdmaAddress);
  CDA_Device h = handle(tree.chip(0));
  // The DDR size is the low half of the record's second word, hence the mask.
  EXPECT_EQ(h.regRead(kLegacyMemSizeAddress + 4) & 0xFFFF, 512u);
  LCL::fwContext context;
  h.memRead(at.context, sizeof(context), &context);
  LCL::FwStatus status;
  h.memRead(kLegacyStatusAddress, sizeof(status), &status);
  // The status record lies over the context's address fields, so for such a version those fields
  // hold status bytes and must not be followed as addresses.
  EXPECT_EQ(memcmp(&context.memSizeAddr, &status, sizeof(status)), 0);
}

// ------------------------------------------------------------ failures

struct FailureCase {
  // Not just a caption: it also picks the card for the case and the row of lastErrors to compare
  // with.
  const char* label;
  const char* operation;  // the function the error record names
  ZQErrorID code;
  // Null for the case whose failure needs no special call; a plain register read is made instead.
  std::function<void(Cards&, CDA_Device&)> act;
  std::function<std::string(const CDA_Device&)> text;  // computed after the failure
};

TEST_F(Cards, FailureTextsAndCodesUnderBothPolicies) {
  // Three cards, since two cases spoil or lack something the others need: one loses its device
  // node, one matches no layout row, and the rest of the cases share the split card.
  FakeChip& split = add(layoutPreset(4));
  FakeChip& noNode = add(layoutPreset(0));
  FakeChip& noRow = add(unmatchedPresets()[0]);
  start();
  auto desc = [](const CDA_Device& h) { return h.deviceDescGet(); };
  auto cda = [](const char* codeText) {
    // Returns a function and not the text, because the last error it quotes does not exist until
    // the case has failed.
    return [codeText](const CDA_Device&) { return cdaText(codeText); };
  };
  const FailureCase cases[] = {
      {"open", "initialize", ZQErrorID::OPERATION_FAILED,
       [&](Cards& t, CDA_Device& h) {
         // Each case runs twice, once per policy. The second time the node is already gone, which
         // fs::remove reports by its result and not by throwing.
         fs::remove(t.fake.root() + "/dev/" + t.fake.nodeName(noNode.address()));
         h.regRead(0xF0000000);
       },
       cda("File operation failed")},
      {"no row", "initialize", ZQErrorID::OPERATION_FAILED, nullptr,
       [&](const CDA_Device& h) { return desc(h) + ": failed to deduce BAR layout"; }},
      {"regRead unmapped", "regRead", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) { h.regRead(0xF0000000); },
       [&](const CDA_Device& h) { return desc(h) + ": device address 0xf0000000 is not mapped to BAR"; }},
      {"regWrite unmapped", "regWrite", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) { h.regWrite(0xF2100000, 1); },
       [&](const CDA_Device& h) { return desc(h) + ": device address 0xf2100000 is not mapped to BAR"; }},
      {"memRead unmapped", "memRead", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) {
         uint8_t b[4];
         h.memRead(0xF2220000, 4, b);
       },
       [&](const CDA_Device& h) { return desc(h) + ": device address 0xf2220000 is not mapped to BAR"; }},
      {"memWrite unmapped", "memWrite", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) {
         const uint8_t b[4] = {};
         h.memWrite(0x1000, 4, b);
       },
       [&](const CDA_Device& h) { return desc(h) + ": device address 0x1000 is not mapped to BAR"; }},
      {"memRead past the BAR", "memRead", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) {
         // The block starts at BAR 2's base and is exactly as long as the BAR, so its end,
         // 0xF2220000, falls on the forbidden limit.
         std::vector<uint8_t> b(0x20000);
         h.memRead(0xF2200000, b.size(), b.data());
       },
       [&](const CDA_Device& h) { return desc(h) + ": end of memory block 0xf2220000 is out of BAR range"; }},
      {"memWrite past the BAR", "memWrite", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) {
         std::vector<uint8_t> b(0x10);
         // 0xF20FFFF8 + 0x10 = 0xF2100008, eight bytes beyond the end of the 1 MiB BAR 0.
         h.memWrite(0xF20FFFF8, b.size(), b.data());
       },
       [&](const CDA_Device& h) { return desc(h) + ": end of memory block 0xf2100008 is out of BAR range"; }},
      // offset + size wraps to a small number: still past the BAR.
      {"memRead wrapping", "memRead", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) {
         uint8_t b[16];
         // The length is 2^64 - 8. Added to offset 0x10 it wraps to 8, which a bare comparison of
         // the end with the BAR size would accept; the message shows the wrapped end, 0xF2000008.
         h.memRead(0xF2000010, ~size_t{0} - 7, b);
       },
       [&](const CDA_Device& h) { return desc(h) + ": end of memory block 0xf2000008 is out of BAR range"; }},
      {"memWrite wrapping", "memWrite", ZQErrorID::NOT_SUPPORTED,
       [](Cards&, CDA_Device& h) {
         const uint8_t b[16] = {};
         // The length is 2^64 - 16, which cancels the offset of 0x10 exactly: the wrapped end is
         // the BAR's own base.
         h.memWrite(0xF2200010, ~size_t{0} - 0xF, b);
       },
       [&](const CDA_Device& h) { return desc(h) + ": end of memory block 0xf2200000 is out of BAR range"; }},
      {"regread32", "regRead", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) { h.regRead(0xF2000002); }, cda("Input argument is invalid")},
      {"regwrite32", "regWrite", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) { h.regWrite(0xF2200001, 0); }, cda("Input argument is invalid")},
      {"regread", "memRead", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) { h.memRead(0xF2000000, 4, nullptr); },
       cda("Input argument is invalid")},
      {"regwrite", "memWrite", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) {
         const uint8_t b[1] = {};
         // The buffer is valid, so the zero length alone is what gets refused.
         h.memWrite(0xF2000000, 0, b);
       },
       cda("Input argument is invalid")},
      {"memalloc", "memAlloc", ZQErrorID::OPERATION_FAILED,
       [](Cards& t, CDA_Device& h) {
         // Makes the driver's next request number 1, the allocation, fail with this errno.
         t.fake.failNext[1] = ENOMEM;
         h.memAlloc(4096);
       },
       cda("Other error")},
      {"memfree", "memFree", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) {
         // Opens the device first, since memFree does not do so itself. Without this the module
         // would complain about the device pointer and not about the unknown region.
         h.regRead(0xF2000000);
         int other;
         h.memFree({&other, 0, 4});
       },
       cda("Input argument is invalid")},
      {"memmap", "memMap", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) {
         // Room for two whole 12-byte entries, so the list passes and the buffer length of 0 is
         // the cause of the failure.
         uint8_t sg[24];
         uint8_t buf[16];
         CDA_Device::MapMemDesc m{reinterpret_cast<CDA_Device::MapMemDesc::sg_item*>(sg),
                                  sizeof(sg), buf, 0};
         h.memMap(m);
       },
       cda("Input argument is invalid")},
      {"memunmap", "memUnmap", ZQErrorID::OPERATION_FAILED,
       [](Cards&, CDA_Device& h) {
         // As with memFree, the device must be open for the call to get as far as looking for the
         // mapping.
         h.regRead(0xF2000000);
         uint8_t buf[16];
         h.memUnmap({nullptr, 0, buf, sizeof(buf)});
       },
       cda("Input argument is invalid")},
      {"interrupt_lock", "interruptWait", ZQErrorID::OPERATION_FAILED,
       [](Cards& t, CDA_Device& h) {
         // Request 5 is the interrupt lock, made by a handle's first wait, so this fails before
         // any waiting begins.
         t.fake.failNext[5] = EBUSY;
         h.interruptWait(false, 0.0);
       },
       cda("Other error")},
      {"interrupt_request", "interruptWait", ZQErrorID::OPERATION_FAILED,
       [](Cards& t, CDA_Device& h) {
         // The lock succeeds here and the wait itself fails.
         t.fake.scriptWait(WaitOutcome::Fail, EIO);
         h.interruptWait(false, 0.0);
       },
       cda("Other error")},
  };
  // How the module's last error must begin for the cases that reach the module. Labels without a
  // row are failures the handle words itself.
  const std::pair<const char*, const char*> lastErrors[] = {
      {"open", "Can't open device node "},
      {"regread32", "Unaligned offset"},
      {"regwrite32", "Unaligned offset"},
      {"regread", "Wrong pointer to result buffer"},
      {"regwrite", "Wrong buffer length"},
      {"memalloc", "Can't alloc memory: Cannot allocate memory"},
      {"memfree", "Memory region not found: "},
      {"memmap", "Invalid buffer size"},
      {"memunmap", "Memory region not found: "},
      {"interrupt_lock", "Request lock interrupt failed: Device or resource busy"},
      {"interrupt_request", "Request interrupt failed: Input/output error"},
  };
  for (const FailureCase& c : cases) {
    for (bool throwing : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.label << (throwing ? " (throwing)" : ""));
      const FakeChip& chip = std::string(c.label) == "open" ? noNode
                             : std::string(c.label) == "no row" ? noRow
                                                                : split;
      // A fresh handle for each case and policy, so no case inherits an open device or an
      // interrupt lock from the one before.
      CDA_Device h = handle(chip, throwing);
      const Reported r = reported([&] {
        if (c.act)
          c.act(*this, h);
        else
          h.regRead(0xF2000000);
      });
      // The expected text is built now, while the last error still belongs to the failure just
      // caught.
      EXPECT_EQ(r.text, c.text(h));
      for (const auto& [label, last] : lastErrors) {
        if (std::string(label) == c.label) {
          // A prefix test: after some of these texts comes a path or an address that varies
          // between runs.
          EXPECT_EQ(std::string(cda_last_error()).rfind(last, 0), 0u) << cda_last_error();
        }
      }
      EXPECT_EQ(r.threwPlain, throwing);
      EXPECT_EQ(r.recorded, !throwing) << "a throwing handle keeps no record";
      if (!throwing) {
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.where.rfind("cda_interface_class.cpp: ", 0), 0u) << r.where;
        EXPECT_NE(r.where.find(std::string("[CDA::CDA_Device::") + c.operation + "]"),
                  std::string::npos)
            << r.where;
      }
    }
  }
}

TEST_F(Cards, AHandleWithoutARecordFailsThroughItsPolicy) {
  add(layoutPreset(0));
  start();
  for (bool throwing : {false, true}) {
    SCOPED_TRACE(throwing);
    CDA_Device empty(cards->session, ZQ::TAVI, 7, "TAVI", nullptr, throwing);
    EXPECT_FALSE(empty.isDummy());
    EXPECT_EQ(empty.deviceDescGet(), "TAVI[ #7 ]");
    // Has nothing to act on and must return quietly; a throw here would end the test.
    empty.dummyInterruptGenerate();
    const std::string text = "TAVI[ #7 ]: no device record";
    uint8_t buf[8] = {};
    CDA_Device::MapMemDesc map{nullptr, 0, buf, sizeof(buf)};
    // The operations that initialise the handle first. Each must stop at the missing record,
    // before its arguments are used.
    const std::vector<std::function<void()>> initializing = {
        [&] { empty.regRead(0xF0000000); },
        [&] { empty.regWrite(0xF0000000, 1); },
        [&] { empty.memRead(0xF0000000, 4, buf); },
        [&] { empty.memWrite(0xF0000000, 4, buf); },
        [&] { empty.memAlloc(4096); },
        [&] { empty.memMap(map); },
        [&] { empty.interruptWait(false, 0.0); },
        [&] { empty.supportedAddressSpaces(); },
        [&] { empty.initialize(); },
    };
    for (const auto& op : initializing) {
      const Reported r = reported(op);
      EXPECT_EQ(r.text, text);
      EXPECT_EQ(r.threwPlain, throwing);
      if (!throwing) {
        EXPECT_EQ(r.code, ZQErrorID::OPERATION_FAILED);
      }
    }
    // Never opened: the module refuses the missing record.
    std::string refused = reported([&] { empty.memFree({buf, 0, 8}); }).text;
    // memFree and memUnmap skip the initialisation, so the refusal comes from the module and has
    // its wording, not "no device record".
    EXPECT_EQ(refused, cdaText("Input argument is invalid"));
    EXPECT_STREQ(cda_last_error(), "Invalid device pointer");
    refused = reported([&] { empty.memUnmap(map); }).text;
    EXPECT_EQ(refused, cdaText("Input argument is invalid"));
  }
  // A default-made handle has no type name and index 0, which leaves a description that starts
  // with the bracket.
  CDA_Device none;
  EXPECT_EQ(none.deviceDescGet(), "[ #0 ]");
  EXPECT_EQ(messageOf([&] { none.regRead(0); }), "[ #0 ]: no device record");
}

// ------------------------------------------------------------ DMA memory

TEST_F(Cards, DmaBlocksAndMappedBuffersThroughTheDriver) {
  FakeChip& chip = add(layoutPreset(0));
  start();
  CDA_Device h = handle(chip);
  // The driver's largest block decides whether 4 MiB or only 2 MiB is had.
  fake.largestBlock = 2u << 20;
  // 4 MiB is over the limit of 2 MiB just set. Nothing is split or retried in smaller pieces; the
  // caller is told.
  const std::string refused = reported([&] { h.memAlloc(4u << 20); }).text;
  EXPECT_EQ(refused, cdaText("Other error"));
  EXPECT_STREQ(cda_last_error(), "Can't alloc memory: Cannot allocate memory");
  const CDA_Device::AllocMemDesc block = h.memAlloc(2u << 20);
  EXPECT_NE(block.vaddr, nullptr);
  // The first block's bus address. The refused attempt used up neither an address nor a block
  // number, as the block directory below is number 1.
  EXPECT_EQ(block.paddr, fake.dmaBusBase + 0x1000000);
  EXPECT_EQ(block.size, 2u << 20);
  // Written through the handle's pointer and read from the file behind the block, which shows the
  // pointer is a mapping of the driver's memory and not a copy.
  memcpy(block.vaddr, "dma!", 4);
  EXPECT_EQ(readFile(fake.blockDir(chip.address(), 1) + "/mmap").substr(0, 4), "dma!");
  h.memFree(block);
  EXPECT_FALSE(fake.blockExists(chip.address(), 1));

  std::vector<uint8_t> buffer(10000);
  std::vector<CDA_Device::MapMemDesc::sg_item> sg(4);
  // The three pieces add up to the buffer: 0x1000 + 0x1000 + 0x710 = 10000 bytes.
  fake.nextSgList = "00000000a0000000 00001000\n00000000a0010000 00001000\n00000000a0020000 00000710\n";
  CDA_Device::MapMemDesc map{sg.data(), sg.size() * 12, buffer.data(), buffer.size()};
  h.memMap(map);
  // The field goes in as the list's capacity, 4 x 12 = 48 bytes, and comes back as the bytes
  // filled, 3 x 12 = 36.
  EXPECT_EQ(map.sg_list_bytes, 36u);
  const uint64_t second = sg[1].addr;  // packed entries: copied out before comparing
  const uint32_t third = sg[2].len;
  EXPECT_EQ(second, 0xa0010000u);
  EXPECT_EQ(third, 0x710u);
  h.memUnmap(map);
  // The whole conversation with the driver: 1 for the refused and the granted allocation, 2 for
  // the free, 3 for the map and 4 for the unmap.
  EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{1, 1, 2, 3, 4}));
}

// ------------------------------------------------------------ interrupts

TEST_F(Cards, InterruptWaitTimeoutsAsTheDriverRecordsThem) {
  FakeChip& chip = add(layoutPreset(4));
  start();
  {
    CDA_Device h = handle(chip);
    struct Case {
      double seconds;
      int64_t micros;
    };
    // Seconds become whole microseconds, cut and not rounded: 0.0000015 gives 1. Negative values,
    // NaN and anything from 2147483647 microseconds up are passed as -1; 2147483646 is the largest
    // finite wait.
    const Case cases[] = {
        {-1.0, -1},        {0.0, 0},           {0.5, 500000},     {1.0, 1000000},
        {2147.483646, 2147483646}, {2147.483647, -1}, {1e9, -1},  {std::nan(""), -1},
        {-0.000001, -1},   {0.0000015, 1},
    };
    // One interrupt is scripted per case beforehand, so even the waits passed as -1 return at
    // once.
    for (size_t i = 0; i < std::size(cases); ++i) fake.scriptWait(WaitOutcome::Fire);
    for (const Case& c : cases) EXPECT_TRUE(h.interruptWait(false, c.seconds)) << c.seconds;
    std::vector<int64_t> expected;
    for (const Case& c : cases) expected.push_back(c.micros);
    EXPECT_EQ(fake.waitTimeouts(), expected);
    fake.scriptWait(WaitOutcome::Timeout);
    // A wait that runs out is an ordinary result, false, and not a failure. The true argument must
    // arrive as flag 1 in the request checked below.
    EXPECT_FALSE(h.interruptWait(true, 0.25));
    cda_intr_wait_req wait;
    // The request is logged as raw bytes; copying them into the struct avoids reading it through a
    // pointer that may not be aligned.
    memcpy(&wait, fake.requests.back().arg.data(), sizeof(wait));
    EXPECT_EQ(wait.vector, 0);
    EXPECT_EQ(wait.flag, 1u);
    EXPECT_EQ(count(fake.requestNumbers(), 5), 1u) << "locked by the first wait only";
    const auto locked = std::find_if(fake.requests.begin(), fake.requests.end(),
                                     [](const FakeRequest& r) { return r.nr == 5; });
    // Must end the test on failure, because the iterator is dereferenced next.
    ASSERT_NE(locked, fake.requests.end());
    cda_intr_lock_req lock;
    memcpy(&lock, locked->arg.data(), sizeof(lock));
    EXPECT_EQ(lock.type, 1);
    EXPECT_EQ(lock.count, 1);
    // No unlock while the handle lives: the lock is kept from one wait to the next.
    EXPECT_EQ(count(fake.requestNumbers(), 6), 0u);
  }
  EXPECT_EQ(fake.requests.back().nr, 6u) << "the handle's end unlocks";
  EXPECT_EQ(cards->record(chip.address())->opened, 0);
}

TEST_F(Cards, ARefusedInterruptLockIsTriedAgainByTheNextWait) {
  FakeChip& chip = add(layoutPreset(0));
  start();
  CDA_Device h = handle(chip);
  fake.failNext[5] = EBUSY;
  const std::string refused = messageOf([&] { h.interruptWait(false, 0.0); });
  EXPECT_EQ(refused, cdaText("Other error"));
  fake.scriptWait(WaitOutcome::Timeout);
  fake.scriptWait(WaitOutcome::Fire);
  EXPECT_FALSE(h.interruptWait(false, 0.0));
  EXPECT_TRUE(h.interruptWait(false, 0.0));
  // Request 5 appears twice, refused and then granted, and the second wait after that goes
  // straight to 7. A refused lock must not be remembered as held.
  EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{5, 5, 7, 7}));
}

TEST_F(Cards, TwoThreadsFirstWaitsLockOnce) {
  FakeChip& chip = add(layoutPreset(0));
  start();
  for (int round = 0; round < 20; ++round) {
    // Also drops the unlock that the previous round's handle sent when it ended.
    fake.requests.clear();
    CDA_Device h = handle(chip);  // not even opened yet
    fake.scriptWait(WaitOutcome::Fire);
    fake.scriptWait(WaitOutcome::Fire);
    // Lets both threads go together, so that they race for the opening of the device as well as
    // for the lock.
    std::barrier start(2);
    auto wait = [&] {
      start.arrive_and_wait();
      EXPECT_TRUE(h.interruptWait(false, 1.0));
    };
    std::thread a(wait), b(wait);
    a.join();
    b.join();
    // One lock and two waits: the thread that loses the race must use the winner's lock and not
    // ask for its own.
    EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{5, 7, 7})) << round;
  }
}

TEST_F(Cards, EachCardHasItsOwnInterruptLine) {
  FakeChip& a = add(layoutPreset(0));
  FakeChip& b = add(layoutPreset(4));
  start();
  CDA_Device ha = handle(a);
  CDA_Device hb = handle(b);
  // Fired before anyone waits: it has to stay pending for its own card while the other card's wait
  // runs out.
  fake.fireInterrupt(b.address());
  EXPECT_FALSE(ha.interruptWait(false, 0.02)) << "another card's interrupt";
  EXPECT_TRUE(hb.interruptWait(false, 1.0));
  fake.scriptWait(a.address(), WaitOutcome::Fire);
  EXPECT_TRUE(ha.interruptWait(false, 1.0));
  // The 0.02 s wait and the 1 s wait, in microseconds, logged for this card alone.
  EXPECT_EQ(fake.waitTimeouts(a.address()), (std::vector<int64_t>{20000, 1000000}));
  EXPECT_EQ(fake.waitTimeouts(b.address()), (std::vector<int64_t>{1000000}));
}

// ------------------------------------------------------------ a card pulled out

TEST_F(Cards, ACardPulledOutWhileOpenReadsAllOnesAndItsRequestsFail) {
  FakeChip& chip = add(layoutPreset(4));
  FakeChip& other = add(layoutPreset(0));
  start();
  const std::string address = chip.address();
  bool stopped = false;
  fake.onUnplug(address, [&] { stopped = true; });
  {
    CDA_Device h = handle(chip);
    CDA_Device untouched = handle(other);
    EXPECT_EQ(untouched.regRead(kChipIdAddressGen1), kChipIdGen1);
    // Allocated while the card is present and freed after it has gone, to show that the clean-up
    // still works.
    const CDA_Device::AllocMemDesc block = h.memAlloc(0x1000);
    std::string waited, expected, lastError;
    std::thread waiter([&] {
      // The failure and its last error are gathered on the waiting thread, because the last error
      // is kept per thread; the main thread compares the strings after the join.
      waited = messageOf([&] { h.interruptWait(false, 5.0); });
      expected = cdaText("Other error");
      lastError = cda_last_error();
    });
    // Pulled out while the wait is in the driver.
    for (int i = 0; i < 5000 && fake.waitTimeouts(address).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The loop above has seen the wait's timeout in the log, or given up after about 5 s, so the
    // card normally goes while the request is blocked.
    fake.unplug(address);
    waiter.join();
    EXPECT_TRUE(stopped);
    EXPECT_EQ(waited, expected);
    EXPECT_EQ(lastError, "Request interrupt failed: No such device");

    // A register read of a missing card does not fail: it returns all ones, so callers cannot tell
    // the loss from the call's outcome.
    EXPECT_EQ(h.regRead(kChipIdAddressGen11), 0xFFFFFFFFu);
    std::vector<uint8_t> bytes(24);
    h.memRead(0xF2200000, bytes.size(), bytes.data());
    EXPECT_EQ(bytes, std::vector<uint8_t>(24, 0xFF));
    EXPECT_EQ(chip.read32(kChipIdAddressGen11), kChipIdGen11) << "the card's own view keeps its memory";
    EXPECT_EQ(untouched.regRead(kChipIdAddressGen1), kChipIdGen1);

    const std::string refused = messageOf([&] { h.memAlloc(0x1000); });
    EXPECT_EQ(refused, cdaText("Other error"));
    EXPECT_STREQ(cda_last_error(), "Can't alloc memory: No such device");
    // Must not throw although the card is gone; otherwise the handle's owner could not give its
    // blocks back.
    h.memFree(block);
    EXPECT_FALSE(fs::exists(fake.deviceDir(address)));
    EXPECT_FALSE(fs::exists(fake.root() + "/sys/bus/pci/devices/" + address));
    EXPECT_FALSE(fs::exists(fake.driverDir() + "/" + address));
    EXPECT_FALSE(fs::exists(fake.root() + "/dev/" + fake.nodeName(address)));
    // The driver keeps the freed block for the open node.
    const std::vector<std::string> held = fake.heldOf(address);
    // The block was freed through the handle, yet the driver still lists it until the node is
    // closed at the end of this scope.
    EXPECT_EQ(std::count(held.begin(), held.end(), "block 1"), 1);
  }
  EXPECT_EQ(fake.heldOf(address), std::vector<std::string>{"open " + fake.deviceDir(address)})
      << "the session still holds its record";
  cards.reset();
  // With the session gone too, nothing of the removed card may be left open.
  EXPECT_EQ(fake.heldOf(address), std::vector<std::string>{});
  CardSession again;
  EXPECT_EQ(again.record(address), nullptr) << "a new scan does not find it";
  EXPECT_NE(again.record(other.address()), nullptr);
}

// ------------------------------------------------------------ moves

TEST_F(Cards, AMoveCarriesEveryFieldAndReleasesWhatTheTargetHeld) {
  FakeChip& first = add(layoutPreset(4));
  FakeChip& second = add(layoutPreset(0));
  start();
  pci_dev* firstRecord = cards->record(first.address());
  pci_dev* secondRecord = cards->record(second.address());
  // A marker in the first card's memory, to recognise that card after the move.
  first.write32(0xF2000040, 0x11223344);

  CDA_Device source = handle(first, true);
  fake.scriptWait(WaitOutcome::Fire);
  // Brings the source to its fullest state before it is moved, so the checks below have something
  // to lose.
  EXPECT_TRUE(source.interruptWait(false, 0.0));  // opened, layout known, interrupts locked
  CDA_Device target;
  target = std::move(source);
  EXPECT_EQ(target.regRead(0xF2000040), 0x11223344u) << "the layout came along";
  // Still open exactly once: the move neither closed nor reopened the device.
  EXPECT_EQ(firstRecord->opened, 1);
  fake.scriptWait(WaitOutcome::Fire);
  EXPECT_TRUE(target.interruptWait(false, 0.0));
  EXPECT_EQ(count(fake.requestNumbers(), 5), 1u) << "the lock came along";
  // This address lies outside the split card's windows, and a std::runtime_error is what a handle
  // made with throwOnError gives.
  EXPECT_THROW(target.regRead(0xF0000000), std::runtime_error) << "the policy came along";
  EXPECT_EQ(target.deviceDescGet(), "TAVI_1P1[ #0, bus 3, dev 0 ]");
  EXPECT_EQ(target.supportedAddressSpaces().size(), 2u);
  // The source is an empty handle now.
  EXPECT_EQ(source.deviceDescGet(), "[ #0 ]");
  // The source must have let go of the record, or two handles would close and unlock the same
  // device.
  EXPECT_EQ(messageOf([&] { source.regRead(0xF2000040); }), "[ #0 ]: no device record");

  // Moving into a handle that holds an open device closes it first.
  CDA_Device other = handle(second);
  EXPECT_EQ(other.regRead(kChipIdAddressGen1), kChipIdGen1);
  EXPECT_EQ(secondRecord->opened, 1);
  // Empties the log so that what the next move sends stands alone.
  fake.requests.clear();
  target = std::move(other);
  EXPECT_EQ(firstRecord->opened, 0) << "the target's own device was closed";
  EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{6})) << "and its interrupts unlocked";
  // The second device changes hands while open, so its count stays at 1 throughout.
  EXPECT_EQ(secondRecord->opened, 1);
  EXPECT_EQ(target.regRead(kChipIdAddressGen1), kChipIdGen1);
  // One word below the 0xF0000000 window. The message names the second card, so the description
  // was replaced along with the layout.
  EXPECT_EQ(messageOf([&] { target.regRead(0xF0000000 - 4); }),
            "TAVI[ #0, bus 4, dev 0 ]: device address 0xeffffffc is not mapped to BAR")
      << "and its policy replaced";
  // Move construction gets the same check as the assignment above: the device must be usable from
  // the new handle.
  CDA_Device moved(std::move(target));
  EXPECT_EQ(moved.regRead(kChipIdAddressGen1), kChipIdGen1);
}

TEST_F(Cards, TheSessionEndsWithItsLastHandle) {
  // A session that loaded the driver unloads it at its end.
  FakeChip& chip = add(layoutPreset(0));
  // Leaves the module to be loaded by the session, instead of loading it with start(); a driver
  // that was there already would not show who unloads it.
  fake.putKernelModule();
  cards = std::make_unique<CardSession>();
  CDA_Device h = handle(chip);
  EXPECT_EQ(h.regRead(kChipIdAddressGen1), kChipIdGen1);
  // Drops the test's own share of the session. The handle holds another, so the driver must not be
  // unloaded yet.
  cards.reset();
  EXPECT_TRUE(fake.driverLoaded()) << "the handle keeps the session";
  // Assigning an empty handle closes the device and drops the last share, and that ends the
  // session.
  h = CDA_Device();
  EXPECT_FALSE(fake.driverLoaded());
}

// ------------------------------------------------------------ simulated devices

TEST_F(Cards, ASimulatedDeviceIsServedWithoutTheModule) {
  // No cards were added, so whatever works below is served by the simulation.
  start();
  // One BAR of 64 MiB; the 7 and the 2 are the bus and device numbers seen in the description.
  pci_dev* record = cards->addSimulated({{64u << 20, 0, 0, 0, 0, 0}, kTaviVendor, kTaviDevice, 7, 2});
  CDA_Device h = cards->handle(record, ZQ::TAVI, "TAVI", false, 1);
  EXPECT_TRUE(h.isDummy());
  EXPECT_EQ(h.deviceDescGet(), "TAVI[ #1, bus 7, dev 2 ]");
  EXPECT_EQ(record->opened, 0);
  // For a simulated record the BAR base is a pointer into this process, so the test can look at
  // the memory directly.
  auto* bar = reinterpret_cast<uint8_t*>(record->res[0].base);

  // A register access takes the aligned word.
  h.regWrite(0xF0001006, 0xCAFEF00D);
  uint32_t stored;
  memcpy(&stored, bar + 0x1004, 4);
  EXPECT_EQ(stored, 0xCAFEF00Du);
  EXPECT_EQ(h.regRead(0xF0001007), 0xCAFEF00Du);
  EXPECT_EQ(record->opened, 1);
  const uint8_t block[7] = {1, 2, 3, 4, 5, 6, 7};
  // Block accesses keep their exact byte address, unlike registers: the bytes start at 0x2001 and
  // both neighbours stay zero.
  h.memWrite(0xF0002001, sizeof(block), block);
  EXPECT_EQ(std::vector<uint8_t>(bar + 0x2000, bar + 0x2009),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 0}));
  uint8_t back[7] = {};
  h.memRead(0xF0002001, sizeof(back), back);
  EXPECT_EQ(memcmp(back, block, sizeof(block)), 0);
  // The window ends at 0xF4000000 and the end rule holds here as well. The refusal must come
  // before any copying, as the buffer has just 7 bytes.
  EXPECT_EQ(messageOf([&] { h.memRead(0xF3FFFFF0, 16, back); }),
            "TAVI[ #1, bus 7, dev 2 ]: end of memory block 0xf4000000 is out of BAR range");

  // One byte below 0x500000, the size refused further down, so the two calls mark both sides of
  // the limit.
  const CDA_Device::AllocMemDesc dma = h.memAlloc(0x4FFFFF);
  // With no bus in between, the host address doubles as the device's address.
  EXPECT_EQ(dma.paddr, reinterpret_cast<uint64_t>(dma.vaddr));
  EXPECT_EQ(dma.size, 0x4FFFFFu);
  h.memFree(dma);
  strcpy(g_last_error, "earlier");
  const std::string refused = messageOf([&] { h.memAlloc(0x500000); });
  EXPECT_EQ(refused, cdaText("Memory allocation failed"));

  std::vector<uint8_t> buffer(10000);
  struct MapCase {
    uint64_t capacity;
    const char* failure;  // null: mapped whole
    uint64_t bytes;
  };
  // Room for three entries, for two and for less than one: the first is enough, the second too
  // small for the buffer, and the third is refused as an argument.
  for (const MapCase& c : {MapCase{36, nullptr, 36}, MapCase{24, "Memory allocation failed", 24},
                           MapCase{11, "Input argument is invalid", 11}}) {
    SCOPED_TRACE(c.capacity);
    std::vector<CDA_Device::MapMemDesc::sg_item> sg(3);
    CDA_Device::MapMemDesc map{sg.data(), c.capacity, buffer.data(), buffer.size()};
    const std::string failure = messageOf([&] { h.memMap(map); });
    EXPECT_EQ(failure, c.failure ? cdaText(c.failure) : "");
    // A failed map leaves the field as the caller set it; the successful one reports all 36 bytes
    // as used.
    EXPECT_EQ(map.sg_list_bytes, c.bytes);
    // Also run after the failed maps: unmapping must not throw for a simulated device, even if
    // nothing was mapped.
    h.memUnmap(map);
  }
  EXPECT_TRUE(h.interruptWait(false, 0.0)) << "no firmware: nothing to wait for";
  EXPECT_TRUE(h.interruptWait(false, -1.0));
  h.dummyInterruptGenerate();
  const auto spaces = h.supportedAddressSpaces();
  ASSERT_EQ(spaces.size(), 1u);
  // The five BARs of size 0 are left out of the list.
  EXPECT_EQ(spaces[0].size, 64u << 20);
  EXPECT_TRUE(fake.requests.empty()) << "no driver request for a simulated device";
  h = CDA_Device();
  // Replacing the handle closes the simulated record, just as it closes a real one.
  EXPECT_EQ(record->opened, 0);
}

}  // namespace
}  // namespace zqtest::cda
