/*
 * Exercises the C calls for register, block, memory and interrupt access on ordinary process
 * memory instead of a card. A Card record points its BARs at byte vectors, so the effect of an
 * access can be compared byte by byte. One table sends bad arguments through the checking
 * functions and compares the return code and the calling thread's last-error text; the other tests
 * use valid arguments at the edges of a BAR, or hand a vector's address straight to the raw
 * functions. The error text outlives a successful call, so tests that depend on it clear it first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cda/cda_common.h"
#include "cda/cda_module.h"
#include "cda/pcie_drv_lin.h"

namespace {

TEST(ResultCodes, Texts) {
  // The last two rows are codes without a text of their own: 7 is positive like the two non-error
  // results, and -6 lies in the gap between -5 and -70. Both must give the fallback text.
  const std::pair<int, const char*> rows[] = {
      {0, "Success"},
      {1, "Busy flag, not error"},
      {2, "Timeout expired, not error"},
      {-1, "Input argument is invalid"},
      {-2, "Memory allocation failed"},
      {-3, "Operation timed out"},
      {-4, "File operation failed"},
      {-5, "Not initialized"},
      {-70, "Functionality has not supported yet"},
      {-80, "Functionality has not implemented yet"},
      {-99, "Other error"},
      {7, "Unknown error"},
      {-6, "Unknown error"},
  };
  for (const auto& [code, text] : rows) EXPECT_STREQ(cda_error_text(code), text) << code;
}

TEST(LastError, BelongsToTheFailingThread) {
  uint32_t value = 0;
  EXPECT_EQ(com_pcie_regread32(nullptr, 0, &value, nullptr), CDA_ERR_INVALID_ARG);
  EXPECT_STREQ(g_last_error, "Invalid device pointer");
  // Copied into a string so that it can be compared with what this thread still reports after
  // another thread has failed.
  const std::string location = cda_last_error_location();
  EXPECT_EQ(location.rfind("cda/src/reg_common.cpp: ", 0), 0u) << location;
  // The location has the form "file: line". Two characters past the colon the number starts, and
  // it must parse and be positive.
  EXPECT_GT(std::stoi(location.substr(location.find(": ") + 2)), 0);

  // The record belongs to the thread that failed, so the new thread copies its own texts out
  // before it ends; this thread could not read them afterwards.
  std::string other_error, other_location;
  std::thread([&] {
    EXPECT_EQ(com_pcie_memfree(nullptr, nullptr), CDA_ERR_INVALID_ARG);
    other_error = cda_last_error();
    other_location = cda_last_error_location();
  }).join();
  EXPECT_EQ(other_error, "Invalid device pointer");
  EXPECT_EQ(other_location.rfind("cda/src/mem_pci_common.cpp: ", 0), 0u) << other_location;
  EXPECT_EQ(std::string(cda_last_error_location()), location) << "this thread's record is untouched";

  // Success does not clear it; long texts are cut to the array.
  EXPECT_EQ(com_pcie_interrupt_lock(nullptr, 0, 1, nullptr), CDA_ERR_INVALID_ARG);
  EXPECT_EQ(std::string(cda_last_error_location()).rfind("cda/src/interrupt_common.cpp: ", 0), 0u);
  const std::string long_text(400, 'y');
  // Of the 400 characters 255 remain, with the terminating null behind them.
  cda_set_last_error(-1, false, "f", 1, "%s", long_text.c_str());
  EXPECT_EQ(strlen(g_last_error), 255u);
}

// A device record over plain memory: BAR 0 mapped (4 KiB), BAR 1 mapped with
// an odd size, BAR 2 present but not mapped.
struct Card {
  // Value-initialised, so the BARs not filled in below have size 0 and no mapping. An access to
  // BAR 3 is therefore refused by the range check, even at offset 0.
  pci_dev dev{};
  std::vector<uint8_t> bar0 = std::vector<uint8_t>(0x1000);
  std::vector<uint8_t> bar1 = std::vector<uint8_t>(0x1004);
  void* opts[6] = {};
  Card() {
    // The size field doubles as a tag: the calls refuse a record whose size is not that of
    // pci_dev, as the "wrong tag" row shows with 8.
    dev.size = sizeof(pci_dev);
    dev.opened = 1;
    dev.res[0] = {PCI_RES_MEM, 0xf0000000, addr(bar0), addr(bar0), 0x1000};
    // The BAR ends at 0x1002 while its memory goes on to 0x1004. The word at 0x1000 is aligned and
    // starts inside the BAR but ends two bytes past it, which tells a check of the whole access
    // from a check of its start.
    dev.res[1] = {PCI_RES_MEM, 0xf1000000, addr(bar1), addr(bar1), 0x1002};
    // The size is valid but both mapped addresses are 0, so an offset in range gets past the range
    // check and meets the "Wrong bar" refusal.
    dev.res[2] = {PCI_RES_MEM, 0xf2000000, 0, 0, 0x1000};
    // One option list per BAR number, so a test picks BAR k by passing opts[k]. Numbers 3 to 5 get
    // a list too, although the record has no such BARs.
    for (uint8_t k = 0; k < 6; ++k) {
      opts[k] = create_opts();
      bar_option o{OPTION_BAR, sizeof(bar_option), 32, k};
      add_opt(opts[k], &o);
    }
    // Since 7 is odd, any 256 neighbouring bytes are all different, and a read from a slightly
    // wrong offset shows up. Byte 0 holds 1, byte 1 holds 8, and the pattern repeats after 256
    // bytes.
    for (size_t i = 0; i < bar0.size(); ++i) bar0[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  // The card owns its option lists. Hand it on by reference: a copy would release the same lists
  // again, and its BAR addresses would still point into the first card's vectors.
  ~Card() {
    for (void* o : opts) realease_opts(o);
  }
  // The record keeps this address as a number, so the vectors must not be resized while the card
  // is in use.
  static uint64_t addr(std::vector<uint8_t>& v) { return reinterpret_cast<uint64_t>(v.data()); }
  uint32_t word0(size_t offset) {
    // Copied with memcpy because the bytes are not uint32_t objects; the result has the byte order
    // of the host.
    uint32_t w;
    memcpy(&w, bar0.data() + offset, 4);
    return w;
  }
};

// One refused call. The function receives a fresh Card and may change it first, as the "closed"
// row does; rc and message are what the refusal must return and record.
struct Check {
  const char* name;
  std::function<int(Card&)> call;
  int rc;
  const char* message;
};

// Where a call breaks two rules at once, the message tells which check comes first. With BAR 2
// unmapped and offset 0x1000, the 32-bit write reports the address but the 8-bit read reports the
// BAR.
TEST(CheckingLayer, RefusesInCheckOrderWithFixedMessages) {
  uint8_t buf[32];
  uint64_t len = 16;
  uint32_t v32 = 0;
  uint64_t v64 = 0;
  uint8_t v8 = 0;
  void* vaddr = nullptr;
  uint64_t paddr = 0;
  uint64_t sg_bytes = 24;
  // Marked as opened, so that the size tag is the one thing wrong with it.
  pci_dev wrong_tag{};
  wrong_tag.size = 8;
  wrong_tag.opened = 1;
  // The limits are tested from the refused side. A block may start at 0x1000, the end of BAR 0,
  // and moves nothing, so its rows use 0x1001; a single register at 0x1000 is refused. For
  // allocations 0x1000000, which is 16777216, is too large, while 0xFFFFFF passes and fails later
  // for want of a device context. Interrupt counts of 0 and 2049 and vectors of -1 and 2048 are
  // out of range.
  const Check checks[] = {
      {"null device", [&](Card&) { return com_pcie_regread(nullptr, 0, buf, &len, nullptr); }, -1,
       "Invalid device pointer"},
      {"wrong tag", [&](Card&) { return com_pcie_regwrite32(&wrong_tag, 0, 1, nullptr); }, -1,
       "Invalid device pointer"},
      {"closed", [&](Card& c) { c.dev.opened = 0; return com_pcie_regread32(&c.dev, 0, &v32, nullptr); },
       -1, "Device wasn't opened"},
      {"read buffer", [&](Card& c) { return com_pcie_regread(&c.dev, 0, nullptr, &len, nullptr); }, -1,
       "Wrong pointer to result buffer"},
      {"read length", [&](Card& c) { return com_pcie_regread(&c.dev, 0, buf, nullptr, nullptr); }, -1,
       "Wrong pointer to buffer length"},
      {"read past BAR", [&](Card& c) { return com_pcie_regread(&c.dev, 0x1001, buf, &len, nullptr); },
       -1, "Wrong register address: 0x1001"},
      {"write buffer", [&](Card& c) { return com_pcie_regwrite(&c.dev, 0, nullptr, 4, nullptr); }, -1,
       "Wrong pointer to data buffer"},
      {"write length", [&](Card& c) { return com_pcie_regwrite(&c.dev, 0, buf, 0, nullptr); }, -1,
       "Wrong buffer length"},
      {"write past BAR", [&](Card& c) { return com_pcie_regwrite(&c.dev, 0x1002, buf, 4, nullptr); },
       -1, "Wrong register address: 0x1002"},
      {"unaligned 32", [&](Card& c) { return com_pcie_regread32(&c.dev, 2, &v32, nullptr); }, -1,
       "Unaligned offset"},
      {"unaligned 8", [&](Card& c) { return com_pcie_regread8(&c.dev, 2, &v8, nullptr); }, -1,
       "Unaligned offset"},
      {"unaligned 64", [&](Card& c) { return com_pcie_regread64(&c.dev, 4, &v64, nullptr); }, -1,
       "Unaligned offset"},
      {"unaligned write", [&](Card& c) { return com_pcie_regwrite32(&c.dev, 6, 0, nullptr); }, -1,
       "Unaligned offset"},
      {"null value", [&](Card& c) { return com_pcie_regread32(&c.dev, 0, nullptr, nullptr); }, -1,
       "Wrong pointer to result buffer"},
      {"32 at end", [&](Card& c) { return com_pcie_regread32(&c.dev, 0x1000, &v32, nullptr); }, -1,
       "Wrong register address: 0x1000"},
      {"32 across end", [&](Card& c) { return com_pcie_regread32(&c.dev, 0x1000, &v32, c.opts[1]); },
       -1, "Wrong register address: 0x1000"},
      {"8 past end", [&](Card& c) { return com_pcie_regread8(&c.dev, 0x1000, &v8, nullptr); }, -1,
       "Wrong register address"},
      {"64 across end", [&](Card& c) { return com_pcie_regwrite64(&c.dev, 0xFF8 + 8, 0, nullptr); },
       -1, "Wrong register address: 0x1000"},
      // offset + 4 would wrap to a small number and pass a naive check
      {"32 wrapping", [&](Card& c) { return com_pcie_regread32(&c.dev, ~uint64_t{3}, &v32, nullptr); },
       -1, "Wrong register address: 0xfffffffffffffffc"},
      {"64 wrapping", [&](Card& c) { return com_pcie_regwrite64(&c.dev, ~uint64_t{7}, 0, nullptr); },
       -1, "Wrong register address: 0xfffffffffffffff8"},
      {"block wrapping", [&](Card& c) { return com_pcie_regread(&c.dev, ~uint64_t{0}, buf, &len, nullptr); },
       -1, "Wrong register address: 0xffffffffffffffff"},
      // a present BAR without mapping, and a number that is no BAR
      {"unmapped 32", [&](Card& c) { return com_pcie_regread32(&c.dev, 0, &v32, c.opts[2]); }, -1,
       "Wrong bar"},
      {"unmapped write", [&](Card& c) { return com_pcie_regwrite32(&c.dev, 0, 1, c.opts[2]); }, -1,
       "Wrong bar"},
      {"unmapped 64", [&](Card& c) { return com_pcie_regread64(&c.dev, 0, &v64, c.opts[2]); }, -1,
       "Wrong bar"},
      {"unmapped 8", [&](Card& c) { return com_pcie_regread8(&c.dev, 0, &v8, c.opts[2]); }, -1,
       "Wrong bar"},
      {"unmapped block", [&](Card& c) { return com_pcie_regread(&c.dev, 0, buf, &len, c.opts[2]); },
       -1, "Wrong bar"},
      {"unmapped block write", [&](Card& c) { return com_pcie_regwrite(&c.dev, 0, buf, 4, c.opts[5]); },
       -1, "Wrong bar"},
      // the range is checked before the mapping, except by the 8-bit read
      {"absent 32", [&](Card& c) { return com_pcie_regread32(&c.dev, 0, &v32, c.opts[3]); }, -1,
       "Wrong register address: 0x0"},
      {"unmapped past end", [&](Card& c) { return com_pcie_regwrite32(&c.dev, 0x1000, 1, c.opts[2]); },
       -1, "Wrong register address: 0x1000"},
      {"unmapped block past end",
       [&](Card& c) { return com_pcie_regread(&c.dev, 0x1001, buf, &len, c.opts[2]); }, -1,
       "Wrong register address: 0x1001"},
      {"unmapped 8 past end", [&](Card& c) { return com_pcie_regread8(&c.dev, 0x1000, &v8, c.opts[2]); },
       -1, "Wrong bar"},
      {"no such BAR",
       [&](Card& c) {
         // The number 9 lies beyond the six BARs, so this row needs a list of its own. The result
         // is held in rc so that the list can be released before returning.
         void* o = create_opts();
         bar_option bad{OPTION_BAR, sizeof(bar_option), 32, 9};
         add_opt(o, &bad);
         const int rc = com_pcie_regread32(&c.dev, 0, &v32, o);
         realease_opts(o);
         return rc;
       },
       -1, "Wrong bar"},
      {"memread", [&](Card& c) { return com_memread(&c.dev, 0, buf, &len, nullptr); }, -1,
       "Cannot find memblock/bar"},
      {"memread zero", [&](Card& c) { uint64_t z = 0; return com_memread(&c.dev, 0, buf, &z, nullptr); },
       -1, "Wrong buffer length"},
      {"memread length", [&](Card& c) { return com_memread(&c.dev, 0, buf, nullptr, nullptr); }, -1,
       "Wrong pointer to buffer length"},
      {"memwrite buffer", [&](Card& c) { return com_memwrite(&c.dev, 0, nullptr, 4, nullptr); }, -1,
       "Wrong pointer to result buffer"},
      {"memwrite", [&](Card& c) { return com_memwrite(&c.dev, 0, buf, 4, nullptr); }, -1,
       "Cannot find memblock/bar"},
      {"alloc 0", [&](Card& c) { return com_pcie_memalloc(&c.dev, 0, &vaddr, &paddr, nullptr); }, -1,
       "Invalid size 0"},
      {"alloc 16 MiB", [&](Card& c) { return com_pcie_memalloc(&c.dev, 0x1000000, &vaddr, &paddr, nullptr); },
       -1, "Invalid size 16777216"},
      {"alloc vaddr", [&](Card& c) { return com_pcie_memalloc(&c.dev, 16, nullptr, &paddr, nullptr); },
       -1, "Invalid pointer to virtual address"},
      {"alloc paddr", [&](Card& c) { return com_pcie_memalloc(&c.dev, 16, &vaddr, nullptr, nullptr); },
       -1, "Invalid pointer to physical address"},
      // the largest size passes the checks and reaches the module
      {"alloc largest", [&](Card& c) { return com_pcie_memalloc(&c.dev, 0xFFFFFF, &vaddr, &paddr, nullptr); },
       -1, "Uninitialized OS device context. Exit"},
      {"free", [&](Card& c) { return com_pcie_memfree(&c.dev, nullptr); }, -1,
       "Invalid pointer to virtual address"},
      {"map buffer", [&](Card& c) { return com_pcie_memmap(&c.dev, nullptr, 16, buf, &sg_bytes, nullptr); },
       -1, "Invalid pointer to buffer address"},
      {"map size", [&](Card& c) { return com_pcie_memmap(&c.dev, buf, 0, buf, &sg_bytes, nullptr); }, -1,
       "Invalid buffer size"},
      {"map list", [&](Card& c) { return com_pcie_memmap(&c.dev, buf, 16, nullptr, &sg_bytes, nullptr); },
       -1, "Invalid pointer to virtual address of scatter-gather list"},
      {"map bytes", [&](Card& c) { return com_pcie_memmap(&c.dev, buf, 16, buf, nullptr, nullptr); }, -1,
       "Invalid pointer to virtual address"},
      {"unmap", [&](Card& c) { return com_pcie_memunmap(&c.dev, nullptr); }, -1,
       "Invalid pointer to buffer address"},
      {"irq type", [&](Card& c) { return com_pcie_interrupt_lock(&c.dev, 3, 1, nullptr); }, -1,
       "Invalid interrupt type"},
      {"irq count 0", [&](Card& c) { return com_pcie_interrupt_lock(&c.dev, 1, 0, nullptr); }, -1,
       "Invalid count of interrupts"},
      {"irq count 2049", [&](Card& c) { return com_pcie_interrupt_lock(&c.dev, 1, 2049, nullptr); }, -1,
       "Invalid count of interrupts"},
      {"irq vector 2048", [&](Card& c) { return com_pcie_interrupt_request(&c.dev, 2048, 0, false, nullptr); },
       -1, "Invalid interrupt vector number"},
      {"irq vector -1", [&](Card& c) { return com_pcie_interrupt_request(&c.dev, -1, 0, false, nullptr); },
       -1, "Invalid interrupt vector number"},
      {"cancel vector", [&](Card& c) { return com_pcie_interrupt_cancel(&c.dev, 4096); }, -1,
       "Invalid interrupt vector number"},
      {"unlock closed", [&](Card& c) { c.dev.opened = 0; return com_pcie_interrupt_unlock(&c.dev); }, -1,
       "Device wasn't opened"},
      {"raw null", [&](Card&) { return com_regread(nullptr, 0, buf, &len, nullptr); }, -1,
       "Invalid device pointer"},
      {"raw write length", [&](Card& c) { return com_regwrite(c.bar0.data(), 0, buf, 0, nullptr); }, -1,
       "Wrong buffer length"},
      {"raw unaligned", [&](Card& c) { return com_regread8(c.bar0.data(), 1, &v8, nullptr); }, -1,
       "Unaligned offset"},
      {"raw 64 unaligned", [&](Card& c) { return com_regwrite64(c.bar0.data(), 4, 0, nullptr); }, -1,
       "Unaligned offset"},
  };
  for (const Check& check : checks) {
    SCOPED_TRACE(check.name);
    // Built anew for each row, because a row may alter the record, for example by marking it
    // closed.
    Card card;
    const std::vector<uint8_t> before = card.bar0;
    // A recognisable value put back before each call, so that a refused read which still stores
    // something is noticed below.
    v32 = 0x5A5A5A5A;
    // Without this, a call that fails but records nothing could pass on the text left by the row
    // before.
    g_last_error[0] = '\0';
    EXPECT_EQ(check.call(card), check.rc);
    EXPECT_STREQ(g_last_error, check.message);
    EXPECT_EQ(card.bar0, before) << "nothing written";
    EXPECT_EQ(v32, 0x5A5A5A5Au) << "no value handed back";
  }
}

TEST(CheckingLayer, SingleRegistersAtTheEdgesOfTheBar) {
  Card c;
  uint32_t v = 0;
  // 0xFFC is the last aligned word, as 0xFFC + 4 is exactly the BAR's size of 0x1000.
  EXPECT_EQ(com_pcie_regread32(&c.dev, 0xFFC, &v, nullptr), 0);
  EXPECT_EQ(v, c.word0(0xFFC));
  EXPECT_EQ(regwrite32(&c.dev, 0xFFC, 0xCAFEF00D, nullptr), 0);
  EXPECT_EQ(c.word0(0xFFC), 0xCAFEF00Du);
  uint64_t v64 = 0;
  // The eight bytes from 0xFF8 also cover the word at 0xFFC written above. In little-endian order
  // the upper half, 0x11223344, lands there, so the byte at 0xFFC is 0x44.
  EXPECT_EQ(regwrite64(&c.dev, 0xFF8, 0x1122334455667788ull, nullptr), 0);
  EXPECT_EQ(regread64(&c.dev, 0xFF8, &v64, nullptr), 0);
  EXPECT_EQ(v64, 0x1122334455667788ull);
  uint8_t v8 = 0;
  EXPECT_EQ(com_pcie_regread8(&c.dev, 0xFFC, &v8, nullptr), 0);
  EXPECT_EQ(v8, 0x44) << "byte 0 of the word at 0xFFC";
  // The BAR is chosen by the option: BAR 1 holds its own bytes.
  EXPECT_EQ(regwrite32(&c.dev, 0x1000 - 4, 0xA1B2C3D4, c.opts[1]), 0);
  // Still the upper half of the 64-bit value: the write to the same offset of BAR 1 has not
  // reached BAR 0.
  EXPECT_EQ(c.word0(0xFFC), 0x11223344u);
  uint32_t w;
  memcpy(&w, c.bar1.data() + 0xFFC, 4);
  EXPECT_EQ(w, 0xA1B2C3D4u);
}

TEST(CheckingLayer, BlocksAreCutAtTheEndOfTheBar) {
  Card c;
  // Filled with 0xEE so that a byte stored beyond the shortened length can be seen.
  std::vector<uint8_t> buf(32, 0xEE);
  uint64_t len = 16;
  // The length goes in as the wanted count and comes back as the count moved. From 0xFFA there are
  // 6 bytes to the end, so 16 becomes 6 and the call still succeeds.
  EXPECT_EQ(regread(&c.dev, 0x1000 - 6, buf.data(), &len, nullptr), 0);
  EXPECT_EQ(len, 6u);
  EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 6, c.bar0.end() - 6));
  EXPECT_EQ(buf[6], 0xEE);
  len = 4;
  // Starting exactly at the end is a success with length 0; one byte further on the call is
  // refused, as the table above shows.
  EXPECT_EQ(regread(&c.dev, 0x1000, buf.data(), &len, nullptr), 0);
  EXPECT_EQ(len, 0u);
  // A length that would wrap past the end of the address space is cut too.
  std::vector<uint8_t> big(0x1000);
  // This is 2^64 - 4. Added to offset 8 it wraps to 4, which would look like a valid end; the
  // length must instead be cut to the 0xFF8 bytes that are left.
  len = ~uint64_t{3};
  EXPECT_EQ(regread(&c.dev, 8, big.data(), &len, nullptr), 0);
  EXPECT_EQ(len, 0x1000u - 8);
  EXPECT_TRUE(std::equal(big.begin(), big.begin() + 0xFF8, c.bar0.begin() + 8));
  std::vector<uint8_t> src(0x1000, 0x42);
  // A write has no way to report its shortened length, so the test looks at the BAR itself: 16
  // bytes fit from 0xFF0 on.
  EXPECT_EQ(regwrite(&c.dev, 0xFF0, src.data(), ~uint64_t{0}, nullptr), 0);
  EXPECT_TRUE(std::all_of(c.bar0.end() - 16, c.bar0.end(), [](uint8_t b) { return b == 0x42; }));
}

TEST(BlockTransfer, ByteLanesOfWords) {
  std::vector<uint8_t> bar(16, 0);
  const uint32_t w0 = 0x44332211, w1 = 0x88776655;
  for (int k = 0; k < 4; ++k) {
    // Stored lowest byte first, so the BAR holds 11 22 33 44 55 66 77 88 whatever the byte order
    // of the host.
    bar[k] = static_cast<uint8_t>(w0 >> (8 * k));
    bar[4 + k] = static_cast<uint8_t>(w1 >> (8 * k));
  }
  uint8_t out[3] = {};
  // Starts in the middle of a word and crosses into the next: bytes 2 and 3 of the first word,
  // then byte 0 of the second, giving 33 44 55.
  EXPECT_EQ(read_data_block(bar.data(), 2, out, 3, nullptr), 3u);
  EXPECT_EQ(out[0], 0x33);
  EXPECT_EQ(out[1], 0x44);
  EXPECT_EQ(out[2], 0x55);
  EXPECT_EQ(read_data_block(bar.data(), 0, out, 0, nullptr), 0u);

  uint8_t aa = 0xAA;
  // A write of part of a word must keep the word's other bytes: 11 22 33 44 becomes 11 AA 33 44.
  write_data_block(bar.data(), 1, &aa, 1, nullptr);
  uint32_t now;
  memcpy(&now, bar.data(), 4);
  EXPECT_EQ(bar[0], 0x11);
  EXPECT_EQ(bar[1], 0xAA);
  EXPECT_EQ(bar[2], 0x33);
  EXPECT_EQ(bar[3], 0x44);
  EXPECT_EQ(bar[4], 0x55) << "the next word is untouched";
}

// Offsets 0 to 7 with lengths 0 to 13 give every start within a word combined with every end, with
// and without whole words between. Offset 3 with length 13, for example, is one head byte and
// three full words; offset 1 with length 2 stays inside one word.
TEST(BlockTransfer, EveryHeadAndTailMatchesAPlainCopy) {
  for (uint64_t offset = 0; offset < 8; ++offset) {
    for (uint64_t len = 0; len <= 13; ++len) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " len " << len);
      std::vector<uint8_t> bar(32);
      for (size_t i = 0; i < bar.size(); ++i) bar[i] = static_cast<uint8_t>(0xA0 + i);
      // One byte longer than the request; the last one must still be 0xEE after the read.
      std::vector<uint8_t> got(len + 1, 0xEE);
      uint64_t n = len;
      ASSERT_EQ(com_regread(bar.data(), offset, got.data(), &n, nullptr), 0);
      EXPECT_EQ(n, len);
      EXPECT_TRUE(std::equal(got.begin(), got.begin() + len, bar.begin() + offset));
      EXPECT_EQ(got[len], 0xEE);

      // A read of zero bytes succeeds, but a write of zero bytes is refused with "Wrong buffer
      // length", so there is nothing to compare.
      if (len == 0) continue;
      std::vector<uint8_t> src(len);
      for (size_t i = 0; i < len; ++i) src[i] = static_cast<uint8_t>(i + 1);
      // The whole 32 bytes are compared, not just the written range, so a neighbour damaged by a
      // partial word fails the test. The new bytes 1 to 13 cannot be mistaken for the old ones,
      // which start at 0xA0.
      std::vector<uint8_t> expected = bar;
      memcpy(expected.data() + offset, src.data(), len);
      ASSERT_EQ(com_regwrite(bar.data(), offset, src.data(), len, nullptr), 0);
      EXPECT_EQ(bar, expected);
    }
  }
}

TEST(BarAccessors, NullBarReadsAllOnesAndRecords) {
  g_last_error[0] = '\0';
  // All ones is also what software usually sees when it reads from a PCI device that does not
  // answer. The value alone is therefore no proof of a missing BAR; the recorded text is.
  EXPECT_EQ(read32(nullptr, 0, nullptr), 0xFFFFFFFFu);
  EXPECT_STREQ(g_last_error, "No MMIO BAR or wrong BAR number");
  EXPECT_EQ(std::string(cda_last_error_location()).rfind("cda/modules/pcie_drv_lin.cpp: ", 0), 0u);
  EXPECT_EQ(read8(nullptr, 0, nullptr), 0xFF);
  EXPECT_EQ(read16(nullptr, 0, nullptr), 0xFFFF);
  EXPECT_EQ(read64(nullptr, 0, nullptr), ~uint64_t{0});
  // With no BAR there is nothing to inspect afterwards; the write just has to return without
  // touching memory.
  write32(nullptr, 0, 1, nullptr);
  // An aligned 8-byte variable serves as the BAR. The 16-bit access uses bytes 2 and 3 and the
  // 8-bit access byte 0, so the two do not overlap.
  uint64_t word = 0;
  write16(&word, 2, 0xBEEF, nullptr);
  EXPECT_EQ(read16(&word, 2, nullptr), 0xBEEF);
  write8(&word, 0, 0x7F, nullptr);
  EXPECT_EQ(read8(&word, 0, nullptr), 0x7F);
}

}  // namespace
