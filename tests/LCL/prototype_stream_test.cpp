// A BIG_FPGA prototype whose firmware serves no ring runs a trigger batch's
// command stream itself, register by register. The card here has no firmware
// at all: only its records are published, and the status registers hold
// words that end every wait at its first read. What the stream leaves in the
// card's BAR is compared with a plain interpreter of the same stream, and the
// same stream is run through the XDMA backend.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceFixture.h"
#include "DeviceInterface/TaviDevice.h"
#include "DeviceInterface/XDMADevice.h"
#include "DeviceInterface/lcl_device_adapter.h"
#include "DevifTest.h"
#include "FakeXdmaNodes.h"
#include "LCL/TaviDevicePcie_BigFpga.h"
#include "StreamInterpreter.h"

namespace {

using namespace lcltest;
using LCL::DeviceMemoryType;
using LCL::MemoryRegion;
using zqtest::devif::FakeXdmaNodes;
using zqtest::devif::StreamInterpreter;
using zqtest::devif::textOf;

constexpr uint32_t kCsram = 0xFD000000;
constexpr uint32_t kAiss = 0xF8000000;
constexpr uint32_t kStreamOffset = 0x10000;
constexpr uint32_t kDescOffset = 0x1000;   // 24 descriptor slots of 16 bytes
constexpr uint32_t kFetchOffset = 0x2000;  // fetch values
constexpr uint32_t kDescSlots = 24;

uint32_t slice(uint32_t s) { return kAiss + s * 0x01000000; }
uint32_t dma(uint32_t s) { return s == 4 ? 0xFC000000 : slice(s) + 0x800000; }

// Status words that end each wait of the streams below at its first read.
std::vector<std::pair<uint32_t, uint32_t>> statusWords() {
  std::vector<std::pair<uint32_t, uint32_t>> words;
  for (uint32_t s = 0; s < 4; ++s) {
    for (uint32_t p = 0; p < 4; ++p) words.push_back({slice(s) + p * 0x800 + 0x20, 1});  // one completion
    words.push_back({slice(s) + 0x2020, 0x30001});  // idle, and something shown for the first stage
  }
  for (uint32_t s = 0; s < 5; ++s) {
    words.push_back({dma(s) + 0x20, 8});        // eight writes done, engine not busy
    words.push_back({dma(s) + 0x200020, 8});    // eight reads done
    words.push_back({dma(s) + 0x300070, 0xC05});  // five write fetches, three read fetches
  }
  return words;
}
constexpr uint32_t kPdmaStatus = 0xF2040020;
constexpr uint32_t kPdmaShown = 2;

// Descriptor builders, the fields at their places in the word.
uint32_t peCmd(uint32_t s, uint32_t p, uint32_t cmd) { return cmd << 13 | p << 10 | s << 8 | 0; }
uint32_t desc11(uint32_t type, uint32_t s, uint32_t slot) { return (kDescOffset / 16 + slot) << 11 | s << 8 | type; }
uint32_t desc12(uint32_t type, uint32_t chan, uint32_t offset) { return (offset / 16) << 12 | chan << 8 | type; }
uint32_t count6(uint32_t type, uint32_t s, uint32_t count) { return count << 18 | s << 8 | type; }

// What reaches the slices only: PE commands, DMA posts and sweeps, fetches
// and every kind of wait on them.
const std::vector<uint32_t> kSliceStream = {
    peCmd(1, 2, 0x1234),
    0x7FFFFu << 13 | 3u << 10 | 1,          // post_pe_cmd_4s(3, 0x7FFFF)
    peCmd(3, 4, 0x55),                       // the slice's own block
    1u << 15 | 0b0100u << 11 | 1u << 8 | 8,  // wait_for_done_gr(1, PE 2, 1)
    2u << 8 | 9,                             // wait_for_done_sr(2)
    3u << 8 | 10,                            // wait_for_done_sr_2stage(3)
    5u << 11 | 0u << 8 | 41,                 // wait_for_done_sr_dmo_fix(0, 5)
    7u << 11 | 42,                           // wait_for_done_sr_4s_dmo_fix(7)
    48,                                      // wait_for_done_sr_4s
    1u << 8 | 53,                            // sr2gr_cleanup_cmd(1)
    desc11(4, 2, 0),                         // post_dma_wr_cmd(2, slot 0)
    desc11(6, 4, 1),                         // post_dma_rd_cmd(4, slot 1)
    desc11(5, 2, 2),                         // post_dma_wr_cmd_4s: two passes, slots 2-9
    desc11(7, 1, 10),                        // post_dma_rd_cmd_4s: one pass, slots 10-13
    desc12(33, 1, kDescOffset + 14 * 16),    // the wide form: one pass, slots 14-17
    count6(12, 2, 8),                        // wait_for_done_dma_wr(2, 8)
    count6(14, 4, 8),                        // wait_for_done_dma_rd(4, 8)
    count6(16, 0, 4),                        // wait_for_done_dma_wr_half(0, 4)
    count6(18, 3, 7),                        // wait_for_done_dma_rd_half(3, 7)
    count6(49, 0, 8),
    count6(50, 0, 8),
    count6(51, 0, 0),
    count6(52, 0, 4),
    0xABCDEu << 12 | 0b1010u << 8 | 56,  // enable_dma_fetch(slices 1 and 3, 0xABCDE)
    ((kFetchOffset + 4 * 16) / 16) << 11 | 1u << 8 | 57,  // post_dma_fetch_wr_cmd(1, ...)
    ((kFetchOffset + 9 * 16) / 16) << 11 | 4u << 8 | 58,  // post_dma_fetch_rd_cmd(4, ...)
    5u << 11 | 2u << 8 | 59,                            // wait_for_done_dma_fetch_wr(2, 5)
    0xC00u << 11 | 0u << 8 | 60,                        // wait_for_done_dma_fetch_rd(0, 0xC00)
};

// What reaches the PDMA block, the poll-timeout word and the AISS reset.
const std::vector<uint32_t> kCpuStream = {
    desc12(3, 5, kDescOffset + 18 * 16),   // post_pdma_cmd(5, slots 18-19)
    desc12(54, 15, kDescOffset + 20 * 16), // post_pdma_vp_cmd(15, slots 20-21)
    desc12(55, 0, kDescOffset + 22 * 16),  // post_pdma_vp_cfg(0, slots 22-23)
    count6(11, 0, kPdmaShown),             // wait_for_done_pdma(2)
    0x123456u << 8 | 30,                   // set_poll_timeout(0x123456)
    38,                                    // reset_aiss
};

std::vector<uint32_t> wholeStream() {
  std::vector<uint32_t> words = kSliceStream;
  words.insert(words.end(), kCpuStream.begin(), kCpuStream.end());
  return words;
}

// Ranges of words compared whole, so that a write at a wrong place shows.
struct Window {
  uint32_t base, bytes;
};
std::vector<Window> sliceWindows() {
  std::vector<Window> w;
  for (uint32_t s = 0; s < 4; ++s) w.push_back({slice(s), 0x2800});  // PEs 0-3 and the slice's block
  for (uint32_t s = 0; s < 5; ++s) {
    for (uint32_t part : {0u, 0x200000u, 0x300000u}) w.push_back({dma(s) + part, 0x80});
  }
  return w;
}
const std::vector<Window> kCpuWindows = {{0xF2040000, 0x600}, {0xF2094000, 0x10}, {0xF0040000, 0x10}};

// The words of the windows that differ from what the interpreter and the
// seeded status words say they hold.
template <typename Read>
std::vector<std::string> differences(const std::vector<Window>& windows, const StreamInterpreter& ref, Read read) {
  std::map<uint32_t, uint32_t> expected(ref.regs.begin(), ref.regs.end());
  for (const auto& [a, v] : statusWords()) expected.emplace(a, v);
  expected.emplace(kPdmaStatus, kPdmaShown);
  expected[0xF0040000] = ref.mem.word(0xF0040000);
  std::vector<std::string> out;
  for (const Window& w : windows) {
    for (uint32_t a = w.base; a < w.base + w.bytes; a += 4) {
      const auto it = expected.find(a);
      const uint32_t want = it == expected.end() ? 0 : it->second, got = read(a);
      if (got != want) out.push_back(fmt::format("{:#x}: {:#x}, expected {:#x}", a, got, want));
    }
  }
  return out;
}

// The interpreter's view of CSRAM: descriptors (whose copies stay small and
// land nowhere the streams read), fetch values, the stream itself.
template <typename Put>
void seedCsram(const std::vector<uint32_t>& stream, StreamInterpreter& ref, Put put) {
  const auto word = [&](uint32_t a, uint32_t v) {
    put(a, v);
    ref.mem.setWord(a, v);
  };
  for (uint32_t i = 0; i < kDescSlots; ++i) {
    const uint32_t at = kCsram + kDescOffset + 16 * i;
    word(at, 0xD0000000 + 0x100 * i);
    word(at + 4, 0xE0000000 + 0x100 * i);
    word(at + 8, i % 8);
    word(at + 12, 0xA5000000 | i << 8 | i);
  }
  for (uint32_t i = 0; i < 16; ++i) word(kCsram + kFetchOffset + 16 * i, 0xFE000000 | i);
  for (size_t i = 0; i < stream.size(); ++i) word(kCsram + kStreamOffset + 4 * static_cast<uint32_t>(i), stream[i]);
}

// The device class of the prototypes, seeing its register traffic: counts
// it, and asks once, at the first access of a stream, whether another
// thread could take the device lock.
class Prototype : public LCL::TaviDevicePcie_BigFpga_Base {
 public:
  explicit Prototype(Card& card)
      : TaviDevicePcie_BigFpga_Base(card.chip->preset().type, 0, card.cards->handle(*card.chip),
                                    card.chip->preset().contextAddress()) {}

  uint32_t regRead(uint64_t address) override {
    saw();
    return TaviDevicePcie_BigFpga_Base::regRead(address);
  }
  void regWrite(uint64_t address, uint32_t value) override {
    saw();
    TaviDevicePcie_BigFpga_Base::regWrite(address, value);
  }
  void regBlockRead(uint64_t address, uint32_t* words, uint32_t count) override {
    saw();
    TaviDevicePcie_BigFpga_Base::regBlockRead(address, words, count);
  }
  void regBlockWrite(uint64_t address, const uint32_t* words, uint32_t count) override {
    saw();
    TaviDevicePcie_BigFpga_Base::regBlockWrite(address, words, count);
  }

  bool lockFree() {
    bool got = false;
    std::thread([&] {
      got = mutex_.try_lock();
      if (got) mutex_.unlock();
    }).join();
    return got;
  }
  void arm() {
    accesses = 0;
    lockFreeInStream = -1;
  }

  uint64_t accesses = 0;
  int lockFreeInStream = -1;  // -1: no access seen since arm()

 private:
  void saw() {
    if (accesses++ == 0) lockFreeInStream = lockFree();
  }
};

// A stand-in prototype card whose firmware publishes a legacy context
// without the ring capability, and the status words.
struct PrototypeCard {
  explicit PrototypeCard(int row) {
    FirmwareRecords fw;
    fw.version = 0x00010007;
    fw.capabilities = 0;
    card.start(zqtest::cda::layoutPreset(row), &fw);
    device = std::make_unique<Prototype>(card);
    device->propertiesGet();  // initialised: no ring
    for (const auto& [a, v] : statusWords()) card.chip->write32(a, v);
    card.chip->write32(kPdmaStatus, kPdmaShown);
  }
  int start(uint32_t words) {
    device->arm();
    return device->processingStart(MemoryRegion(DeviceMemoryType::CSRAM, kStreamOffset, 4 * uint64_t{words}), true);
  }
  void seed(const std::vector<uint32_t>& stream, StreamInterpreter& ref) {
    seedCsram(stream, ref, [&](uint32_t a, uint32_t v) { card.chip->write32(a, v); });
  }

  Card card;
  std::unique_ptr<Prototype> device;
};

TEST(PrototypeWithoutFirmware, ATriggerBatchLeavesTheInterpretersCommandsAndDescriptorsInTheBar) {
  for (int row : {2, 5}) {
    SCOPED_TRACE(zqtest::cda::layoutPreset(row).label);
    PrototypeCard p(row);
    const std::vector<uint32_t> stream = wholeStream();
    StreamInterpreter ref;
    p.seed(stream, ref);
    ref.run(stream);

    EXPECT_EQ(p.start(static_cast<uint32_t>(stream.size())), 0);
    EXPECT_EQ(p.device->lockFreeInStream, 0) << "the stream runs under the device lock";
    EXPECT_TRUE(p.device->lockFree());
    std::vector<Window> windows = sliceWindows();
    windows.insert(windows.end(), kCpuWindows.begin(), kCpuWindows.end());
    EXPECT_EQ(differences(windows, ref, [&](uint32_t a) { return p.card.chip->read32(a); }),
              std::vector<std::string>{});

    const LCL::ProcessingResult r = p.device->processingWait(0, 1000.0);
    EXPECT_EQ(r.ticket, 0);
    EXPECT_EQ(r.duration, 0.0);
    EXPECT_EQ(r.data.element_count, 0u);

    EXPECT_EQ(p.start(0), 0) << "an empty region runs nothing";
    EXPECT_EQ(p.device->accesses, 1u) << "one read of no words";
  }
}

TEST(PrototypeWithoutFirmware, TheSameStreamThroughXdmaLandsAlike) {
  // 46 pages reach from the slices into the first 12 MiB of CSRAM, where the
  // fetch values are read as registers; the backend maps nothing else, so
  // the stream stays in the slices.
  constexpr uint32_t kPages = 46;
  FakeXdmaNodes nodes(kPages);
  const auto bytesOf = [](uint32_t v) {
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  };
  for (const auto& [a, v] : statusWords()) nodes.writeBypass(a - kAiss, bytesOf(v));
  StreamInterpreter ref;
  seedCsram(kSliceStream, ref, [&](uint32_t a, uint32_t v) {
    nodes.writeData(a, bytesOf(v));
    nodes.writeBypass(a - kAiss, bytesOf(v));
  });
  ref.run(kSliceStream);
  XDMADevice xdma(kPages, false);
  TaviDevice(&xdma, LCL::TaviDevicePcie_BigFpga_Base::kStreamPollCount)
      .run_e24_cmds(kCsram + kStreamOffset, static_cast<uint32_t>(kSliceStream.size()));

  const auto bypassWord = [&](uint32_t a) {
    const std::vector<uint8_t> b = nodes.readBypass(a - kAiss, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  };
  EXPECT_EQ(differences(sliceWindows(), ref, bypassWord), std::vector<std::string>{});
}

// A stream that does not run reports why, leaves the lock free, and the
// device runs the next one.
TEST(PrototypeWithoutFirmware, RefusedAndFailingStreams) {
  struct Row {
    const char* what;
    uint64_t bytes;  // of the command region
    std::vector<uint32_t> stream;
    ZQErrorID code;
    const char* message;  // {desc}: the device's description; {original}: the failing descriptor's own text
    uint64_t accesses;    // register accesses of the run
    size_t failing;       // the descriptor that fails; what ran before it stays
  };
  const std::vector<Row> rows = {
      {"a size whose words do not fit 32 bits", uint64_t{1} << 34, {}, ZQErrorID::INCORRECT_PARAMETER,
       "{desc}: command stream of 17179869184 bytes is too long", 0, 0},
      {"the most words 32 bits hold reach the executor whole", 0x3FFFFFFFFull, {}, ZQErrorID::INCORRECT_PARAMETER,
       "run_e24_cmds: 4294967295 descriptors do not fit one read", 0, 0},
      {"an unsupported descriptor", 12, {peCmd(0, 1, 7), 2, peCmd(0, 2, 9)}, ZQErrorID::INCORRECT_VALUE,
       "Failed at 0xfd010004. After retry, descriptor read is 0x2. Status register: H:0x0 L:0x0. "
       "Original: {original}",
       4, 1},
      {"a wait that never ends", 8, {peCmd(0, 1, 7), count6(12, 0, 9)}, ZQErrorID::INCORRECT_VALUE,
       "Failed at 0xfd010004. After retry, descriptor read is 0x24000c. Status register: H:0x0 L:0x0. "
       "Original: {original}",
       2 + LCL::TaviDevicePcie_BigFpga_Base::kStreamPollCount + 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PrototypeCard p(2);
    StreamInterpreter ref;
    p.seed(row.stream, ref);
    std::string original;
    if (!row.stream.empty()) {
      LCLDeviceAdapter adapter(p.device.get());
      uint32_t failing = row.stream[row.failing];
      original = textOf([&] { TaviDevice(&adapter, 1).process_cmd(&failing); });
    }
    const std::string message =
        fmt::format(fmt::runtime(row.message), fmt::arg("desc", p.card.desc()), fmt::arg("original", original));

    p.device->arm();
    EXPECT_EQ(failureOf([&] {
                p.device->processingStart(MemoryRegion(DeviceMemoryType::CSRAM, kStreamOffset, row.bytes), true);
              }),
              (Failure{message, row.code}));
    EXPECT_EQ(p.device->accesses, row.accesses);
    EXPECT_TRUE(p.device->lockFree());
    EXPECT_EQ(p.card.chip->read32(slice(0) + 0x0800 + 0x10), row.stream.empty() ? 0u : 7u)
        << "what ran before the failure stays";
    EXPECT_EQ(p.card.chip->read32(slice(0) + 0x1000 + 0x10), 0u) << "nothing after it runs";

    p.seed({peCmd(2, 3, 0x42)}, ref);
    EXPECT_EQ(p.start(1), 0);
    EXPECT_EQ(p.card.chip->read32(slice(2) + 3 * 0x800 + 0x10), 0x42u);
  }
}

}  // namespace
