/*
 * Runs XDMADevice on files that FakeXdmaNodes provides for the card-to-host, host-to-card and
 * bypass nodes. Block transfers use the two channel files with the address as file position, while
 * register and bypass accesses go to a mapping of the bypass file at address - 0xF8000000. A test
 * therefore writes through the device and reads the file, or the other way round, and compares
 * error texts for accesses that must be refused. The nodes have to be prepared before the device
 * is constructed, because construction opens them. Two short tests at the end cover VirtualDevice
 * windows and DeviceException texts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceInterface/DeviceInterface.h"
#include "DeviceInterface/TaviDevice.h"
#include "DeviceInterface/XDMADevice.h"
#include "DevifTest.h"
#include "ErrorText.h"
#include "FakeXdmaNodes.h"
#include "TestEnv.h"

namespace {

using zqtest::messageOf;
using zqtest::devif::codeAndFile;
using zqtest::devif::textOf;
using zqtest::devif::FakeXdmaNodes;

// A page is 2 MiB, so 46 pages are 0x05C00000 bytes and the mapping ends at 0xFDC00000.
constexpr uint32_t kPages = 46;

// Descriptors and mappings of this process on files in a folder.
size_t heldIn(const std::string& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // rfind from position 0 is a prefix test. A link that cannot be read gives an empty path
    // through ec instead of throwing, and so is not counted.
    if (std::filesystem::read_symlink(entry.path(), ec).string().rfind(folder, 0) == 0) ++n;
  }
  const std::string maps = zqtest::readFile("/proc/self/maps");
  // Counts each mention of the folder. Stepping one past a hit keeps find from returning the same
  // place again.
  for (size_t at = 0; (at = maps.find(folder, at)) != std::string::npos; ++at) ++n;
  return n;
}

// Byte i is start + 7 * i modulo 256: start 0x40 gives 0x40, 0x47, 0x4E. As 7 is odd, 256 bytes in
// a row all differ, so shifted data shows up.
std::vector<uint8_t> pattern(size_t n, uint8_t start) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(start + i * 7);
  return bytes;
}

// The address is printed in decimal, so 0x100 reads as 256. It is 64 bits wide because
// configuration offsets can go beyond 32 bits.
std::string notSupported(uint64_t address) { return "address not supported: " + std::to_string(address); }

// An error text with the line numbers of its locations taken out.
std::string withoutLines(std::string text) {
  for (size_t at = 0; (at = text.find(".cpp: ", at)) != std::string::npos;) {
    // Skips the six characters of the marker, which also moves the search forward when nothing is
    // replaced.
    at += 6;
    const size_t end = text.find_first_not_of("0123456789", at);
    // Only digits followed by a space count as a line number: "A.cpp: 12 [f]" becomes "A.cpp: N
    // [f]".
    if (end != std::string::npos && end > at && text[end] == ' ') text.replace(at, end - at, "N");
  }
  return text;
}

// Returns an empty string if nothing is thrown, which then fails the comparison with the expected
// text. Exceptions of other types pass through and fail the test.
template <typename F>
std::string deviceExceptionOf(F&& f) {
  try {
    f();
  } catch (const DeviceException& e) {
    return e.what();
  }
  return std::string();
}

TEST(Xdma, ExistNeedsAllThreeNodes) {
  FakeXdmaNodes nodes(1);
  EXPECT_TRUE(XDMADevice::exist());
  for (const char* node : {FakeXdmaNodes::kC2h, FakeXdmaNodes::kH2c, FakeXdmaNodes::kBypass}) {
    // A new set for each pass, so exactly one node is lacking each time.
    FakeXdmaNodes other(1);
    other.remove(node);
    EXPECT_FALSE(XDMADevice::exist()) << node;
  }
}

TEST(Xdma, RegistersReachTheMappedWindowAndNothingElse) {
  FakeXdmaNodes nodes(kPages);
  XDMADevice dev(kPages, false);
  // Registers are little-endian: bytes 1, 2, 3, 4 read back as 0x04030201.
  nodes.writeBypass(0x20, {1, 2, 3, 4});
  EXPECT_EQ(dev.ReadRegister(0xF8000020), 0x04030201u);
  dev.WriteRegister(0xF8000024, 0xCAFEBABE);
  EXPECT_EQ(nodes.readBypass(0x24, 4), (std::vector<uint8_t>{0xBE, 0xBA, 0xFE, 0xCA}));
  // 46 pages are exactly the span the address test accepts.
  dev.WriteRegister(0xFDBFFFFC, 0x11223344);
  EXPECT_EQ(nodes.readBypass(0x5BFFFFC, 4), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));

  TaviDevice tavi(&dev, 5);
  // Holds the first address after the window, addresses below it, and TaviDevice operations whose
  // registers lie outside it. The latter show that the refusal passes up through the higher layer
  // with its text unchanged.
  const std::pair<std::function<void()>, uint64_t> refused[] = {
      {[&] { dev.ReadRegister(0xF1000000); }, 0xF1000000},
      {[&] { dev.ReadRegister(0xFDC00000); }, 0xFDC00000},
      {[&] { dev.ReadRegister(0x100); }, 0x100},  // DDR window: never mapped
      {[&] { tavi.set_poll_timeout(5); }, 0xF0040000},
      {[&] { tavi.reset_aiss(); }, 0xF2094008},
      {[&] { tavi.post_pdma_cmd(1, 0x100); }, 0xF2040410},
  };
  const std::vector<uint8_t> before = nodes.readBypass(0, 64);
  for (const auto& [call, address] : refused) {
    const std::string text = textOf(call);
    EXPECT_EQ(zqtest::errorMessage(text), notSupported(address));
    EXPECT_EQ(codeAndFile(text), "[ERROR]Functionality is not supported|DeviceInterface.cpp");
  }
  EXPECT_EQ(nodes.readBypass(0, 64), before);
}

TEST(Xdma, AccessesPastAShortMappingAreRefusedWritingNothing) {
  FakeXdmaNodes nodes(2);  // 4 MiB: 0xF8000000 to 0xF8400000
  XDMADevice dev(2, false);
  dev.WriteRegister(0xF83FFFFC, 7);
  uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // The whole access has to fit, not just its start: 0xF83FFFFE + 4 and 0xF83FFFF8 + 16 both begin
  // inside the mapping but end past 0xF8400000.
  const std::pair<std::function<void()>, uint64_t> refused[] = {
      {[&] { dev.ReadRegister(0xF8400000); }, 0xF8400000},
      {[&] { dev.WriteRegister(0xF83FFFFE, 1); }, 0xF83FFFFE},
      {[&] { dev.BypassWrite8(0xF83FFFF8, 16, bytes); }, 0xF83FFFF8},
      {[&] { dev.BypassRead8(0xF9800010, 16, bytes); }, 0xF9800010},
  };
  for (const auto& [call, address] : refused) EXPECT_EQ(messageOf(call), notSupported(address));
  // The 7 comes from the accepted write. The four zero bytes before it show that the refused
  // 16-byte write did not store the part that would have fitted.
  EXPECT_EQ(nodes.readBypass(0x3FFFF8, 8), (std::vector<uint8_t>{0, 0, 0, 0, 7, 0, 0, 0}));
}

TEST(Xdma, BypassCopiesMapLikeRegisterAccesses) {
  FakeXdmaNodes nodes(kPages);
  XDMADevice dev(kPages, false);
  TaviDevice tavi(&dev, 5);
  const std::vector<uint8_t> desc = pattern(16, 0x40);
  nodes.writeData(0xFD000100, desc);
  tavi.post_dma_wr_cmd(1, 0x100);  // CSRAM through the card-to-host channel, then the bypass window
  // 0xF9800010 is slice 1's DMA block plus 0x10, which is offset 0x01800010 in the bypass file.
  EXPECT_EQ(nodes.readBypass(0xF9800010 - 0xF8000000, 16), desc);
  uint8_t back[16];
  dev.BypassRead8(0xF9800010, 16, back);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 16), desc);
}

TEST(Xdma, ConfigurationRegistersGoToTheSmallFpgaOffsets) {
  FakeXdmaNodes nodes(kPages);
  XDMADevice dev(kPages, false);
  std::vector<uint32_t> words(8);
  for (uint32_t i = 0; i < 8; ++i) words[i] = 0xA0A0A0A0 + i;
  dev.BypassWriteConfigRegs(0, 1, 2, 8, words.data());
  std::vector<uint8_t> expected(32);
  std::memcpy(expected.data(), words.data(), 32);
  // The offset is ((pe + (slice << 9)) << 15) + 0x400 + 16 * index: PE 1 of slice 0 with index 2
  // gives 0x8000 + 0x400 + 0x20 = 0x8420.
  EXPECT_EQ(nodes.readBypass(0x8420, 32), expected);

  // Six words are 24 bytes, one and a half 16-byte rows. The check of PE 2's offset 0x10400
  // further down shows that the first row was not written before the throw.
  EXPECT_EQ(deviceExceptionOf([&] { dev.BypassWriteConfigRegs(0, 2, 0, 6, words.data()); }),
            "DeviceBypass::WriteSRAM: Not writing SRAM_WIDTH_DATA bits of data. There can be errors");
  // Slice 8 gives 0x08008420, past the 0x05C00000 mapped bytes. The arithmetic is 64-bit so that
  // the expected value cannot wrap.
  const uint64_t past = ((1ull + (8ull << 9)) << 15) + 0x400 + 2 * 16;
  EXPECT_EQ(messageOf([&] { dev.BypassWriteConfigRegs(8, 1, 2, 8, words.data()); }), notSupported(past));
  // Slice 0x80000 would wrap to offset 0x8420 in 32 bits.
  EXPECT_EQ(messageOf([&] { dev.BypassWriteConfigRegs(0x80000, 1, 2, 4, words.data()); }),
            notSupported(((1ull + (0x80000ull << 9)) << 15) + 0x420));
  EXPECT_EQ(nodes.readBypass(0x10000 + 0x400, 16), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(nodes.readBypass(0x8420, 32), expected);
}

TEST(Xdma, BlockTransfersRoundTripAtTheirAddresses) {
  FakeXdmaNodes nodes(1);
  XDMADevice dev(1, false);
  // The last block ends exactly at 2^32, the top of the 32-bit range. The top address byte seeds
  // the pattern, so each block has different contents. One mapped page is enough, as block
  // transfers do not use the bypass window.
  for (uint32_t address : {0xFD000000u, 0x0u, 0xFFFFF000u}) {
    const std::vector<uint8_t> bytes = pattern(4096, static_cast<uint8_t>(address >> 24));
    dev.Write8(address, 4096, bytes.data());
    EXPECT_EQ(nodes.readData(address, 4096), bytes);
    std::vector<uint8_t> back(4096);
    dev.Read8(address, 4096, back.data());
    EXPECT_EQ(back, bytes);
  }
}

TEST(Xdma, ChannelFailuresThrowTheChannelsText) {
  const std::string c2h = "C2HDevice::Read: rc != array_size*sizeof(T)";
  const std::string h2c = "H2CDevice::Write: rc != array_size*sizeof(T)";
  struct Case {
    const char* name;
    std::function<void(FakeXdmaNodes&)> breakNode;
    bool write;
    std::string text;
  };
  // The short read asks for 0x1000 bytes at 0x800, which runs to 0x1800 and past the 0x1000 given
  // to makeShort. A FIFO opens normally but cannot be positioned, so that failure appears only at
  // the transfer.
  const Case cases[] = {
      {"short read", [](FakeXdmaNodes& n) { n.makeShort(FakeXdmaNodes::kC2h, 0x1000); }, false, c2h},
      {"full device", [](FakeXdmaNodes& n) { n.makeFull(FakeXdmaNodes::kH2c); }, true, h2c},
      {"read from a FIFO", [](FakeXdmaNodes& n) { n.makeFifo(FakeXdmaNodes::kC2h); }, false, c2h},
      {"write to a FIFO", [](FakeXdmaNodes& n) { n.makeFifo(FakeXdmaNodes::kH2c); }, true, h2c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdmaNodes nodes(1);
    // Must come before the constructor, which opens the nodes.
    c.breakNode(nodes);
    XDMADevice dev(1, false);
    std::vector<uint8_t> bytes = pattern(0x1000, 1);
    EXPECT_EQ(deviceExceptionOf([&] {
                if (c.write) {
                  dev.Write8(0x800, 0x1000, bytes.data());
                } else {
                  dev.Read8(0x800, 0x1000, bytes.data());
                }
              }),
              c.text);
  }

  // A node that cannot be positioned receives nothing at all.
  FakeXdmaNodes nodes(1);
  nodes.makeFifo(FakeXdmaNodes::kH2c);
  XDMADevice dev(1, false);
  const std::vector<uint8_t> bytes = pattern(64, 1);
  EXPECT_EQ(deviceExceptionOf([&] { dev.Write8(0xFD000000, 64, bytes.data()); }), h2c);
  // O_NONBLOCK keeps both this open and the read below from waiting on an empty FIFO.
  const int fifo = ::open(nodes.path(FakeXdmaNodes::kH2c).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  char got[64];
  // Zero means no writer and -1 means a writer with nothing queued. Either one shows that no byte
  // arrived.
  EXPECT_LE(::read(fifo, got, sizeof(got)), 0);
  ::close(fifo);
}

TEST(Xdma, AFailedConstructionReportsAndLeaksNoDescriptor) {
  struct Case {
    const char* name;
    std::function<void(FakeXdmaNodes&)> breakNode;
    std::string text;
  };
  const std::string failed = "...\n[ERROR]<continued>\nXDMADevice is failed\nXDMADevice.cpp: N [XDMADevice::XDMADevice]\n";
  const std::string bypassFailed = "...\n[ERROR]<continued>\nDeviceBypass::Initialize failed\n"
                                   "DeviceInterface.cpp: N [BypassDevice::Initialize]\n";
  // Texts grow outwards from the innermost failure. A bypass error passes through
  // BypassDevice::Initialize first, so it carries one more section than a channel error.
  const Case cases[] = {
      {"no card-to-host node", [](FakeXdmaNodes& n) { n.remove(FakeXdmaNodes::kC2h); },
       "DeviceBypass::Initialize: cannot open the device" + failed},
      {"no host-to-card node", [](FakeXdmaNodes& n) { n.remove(FakeXdmaNodes::kH2c); },
       "DeviceBypass::Initialize: cannot open the device" + failed},
      {"no bypass node", [](FakeXdmaNodes& n) { n.remove(FakeXdmaNodes::kBypass); },
       "DeviceBypass::Initialize: cannot open the device" + bypassFailed + failed},
      {"a bypass node that cannot be mapped", [](FakeXdmaNodes& n) { n.makeFifo(FakeXdmaNodes::kBypass); },
       "DeviceBypass::Initialize: mmap failed" + bypassFailed + failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeXdmaNodes nodes(1);
    c.breakNode(nodes);
    const std::string text = textOf([&] { XDMADevice dev(1, false); });
    EXPECT_EQ(withoutLines(text), c.text);
    // A constructor that throws does not get its own destructor run, so whatever was opened before
    // the failing step must be released on the way out. The bypass cases test this, with both
    // channel nodes present.
    EXPECT_EQ(heldIn(nodes.folder()), 0u);
  }

  // A device that stands holds both channels and the mapping, until destroyed.
  FakeXdmaNodes nodes(1);
  {
    XDMADevice dev(1, false);
    // Two channel descriptors plus one mapping. The bypass descriptor is not among them, since a
    // mapping stays valid after its descriptor is closed.
    EXPECT_EQ(heldIn(nodes.folder()), 3u);
  }
  EXPECT_EQ(heldIn(nodes.folder()), 0u);
}

TEST(Xdma, AnExternalDeviceOpensNothingAndRefusesEveryAccess) {
  // Points to a folder without nodes, so an attempt to open one would make construction fail.
  xdma_node_folder_set(zqtest::workDir() + "/nothing-here");
  XDMADevice dev(kPages, true);
  uint8_t bytes[16] = {};
  uint32_t words[4] = {};
  const std::pair<std::function<void()>, const char*> ops[] = {
      {[&] { dev.Write8(0, 16, bytes); }, "Write8"},
      {[&] { dev.Read8(0, 16, bytes); }, "Read8"},
      {[&] { dev.BypassWriteConfigRegs(0, 0, 0, 4, words); }, "BypassWriteConfigRegs"},
      {[&] { dev.WriteRegister(0xF8000000, 1); }, "WriteRegister"},
      {[&] { dev.ReadRegister(0xF8000000); }, "ReadRegister"},
      {[&] { dev.BypassWrite8(0xF8000000, 16, bytes); }, "BypassWrite8"},
      {[&] { dev.BypassRead8(0xF8000000, 16, bytes); }, "BypassRead8"},
  };
  for (const auto& [call, name] : ops) {
    const std::string text = textOf(call);
    EXPECT_EQ(zqtest::errorMessage(text), std::string("XDMADevice::") + name + ": the device is external and has nothing opened");
    EXPECT_EQ(codeAndFile(text), "[ERROR]Subsystem is not initialized|XDMADevice.cpp");
  }
  // The folder setting outlives this test's objects, so it is not left pointing at the missing
  // folder.
  xdma_node_folder_set("/dev");
}

// Threads share one device but use separate ranges, so a mismatch means that their transfers got
// mixed up inside the device.
TEST(Xdma, FourThreadsAtOnce) {
  FakeXdmaNodes nodes(kPages);
  XDMADevice dev(kPages, false);
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&dev, t] {
      for (uint32_t i = 0; i < 25; ++i) {
        const std::vector<uint8_t> bytes = pattern(256, static_cast<uint8_t>(t * 31 + i));
        // A thread uses 25 * 256 = 0x1900 bytes of its 0x10000, so blocks do not overlap: t = 1, i
        // = 2 gives 0xFD010200.
        const uint32_t at = 0xFD000000 + t * 0x10000 + i * 256;
        dev.Write8(at, 256, bytes.data());
        std::vector<uint8_t> back(256);
        dev.Read8(at, 256, back.data());
        EXPECT_EQ(back, bytes);

        // Sixteen registers take 0x40 bytes of the 0x100 between threads. The value written holds
        // both t and i, so it differs from that of any other thread or pass.
        const uint32_t reg = 0xF8000100 + t * 0x100 + (i % 16) * 4;
        dev.WriteRegister(reg, t << 16 | i);
        EXPECT_EQ(dev.ReadRegister(reg), t << 16 | i);

        const uint32_t window = 0xF8100000 + t * 0x1000;
        dev.BypassWrite8(window, 16, bytes.data());
        uint8_t copy[16];
        dev.BypassRead8(window, 16, copy);
        EXPECT_EQ(std::vector<uint8_t>(copy, copy + 16), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16));
      }
    });
  }
  // The threads use dev by reference, so they must finish before it is destroyed. Destroying an
  // unjoined thread would also end the program.
  for (std::thread& t : threads) t.join();
}

TEST(VirtualWindows, HoldTheFillPatternAndTheirSizes) {
  VirtualDevice v(1, 0x1000, 2, 0x400000);
  v.Initialize(nullptr);
  EXPECT_EQ(v.GetAddrPtr(0xF8000010)[0], 0x10);
  // The fill is the low byte of the offset: 0x11FC + 3 = 0x11FF gives 0xFF. The cast keeps a
  // signed element from comparing as -1.
  EXPECT_EQ(static_cast<uint8_t>(v.GetAddrPtr(0xF80011FC)[3]), 0xFF);
  EXPECT_NE(v.GetAddrPtr(0xF004FFFC), nullptr);
  EXPECT_NE(v.GetAddrPtr(0xF3FFFFFC), nullptr);
  EXPECT_NE(v.GetAddrPtr(0x00FFFFFC), nullptr);
  EXPECT_EQ(messageOf([&] { v.GetAddrPtr(0xF8002000); }), notSupported(0xF8002000));
  // The default length is checked too: the last word at 0xF004FFFC is accepted above, but an
  // access two bytes later runs over the end.
  EXPECT_EQ(messageOf([&] { v.GetAddrPtr(0xF004FFFE); }), notSupported(0xF004FFFE));
  // The window is 0x2000 bytes, so an explicit length one byte longer is refused even from its
  // start.
  EXPECT_EQ(messageOf([&] { v.GetAddrPtr(0xF8000000, 0x2001); }), notSupported(0xF8000000));
}

TEST(DeviceExceptions, AppendErrnoWhenAsked) {
  // Set directly before use, as library calls in between may change errno. The second check shows
  // that it is ignored when not asked for, although it was set.
  errno = ENOENT;
  EXPECT_STREQ(DeviceException("open", true).what(), "open : 2 : ");
  EXPECT_STREQ(DeviceException("open", false).what(), "open");
}

}  // namespace
