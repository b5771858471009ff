// The host side of simulated devices on records built by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cda/cda_module.h"
#include "cda/hwacc_dummy.h"
#include "cda/pcie_drv_lin.h"

namespace {

// A simulated record with one 4 KiB BAR 0, alone in no session.
struct Simulated {
  // Zeroed, so the other resource entries stay empty unless a test fills them in.
  pci_dev dev{};
  uint8_t* bar = static_cast<uint8_t*>(dummy_bar_alloc(4096));
  Simulated() {
    dev.size = sizeof(pci_dev);
    dev.domain = PCI_DOMAIN_DUMMY;
    // The BAR is ordinary host memory, so its host address fills both address fields.
    const auto base = reinterpret_cast<uint64_t>(bar);
    dev.res[0] = {PCI_RES_MEM, 0, base, base, 4096};
  }
  ~Simulated() { dummy_bar_free(bar, 4096); }
};

TEST(SimulatedBar, IsZeroFilled) {
  Simulated s;
  ASSERT_NE(s.bar, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(s.bar, s.bar + 4096), std::vector<uint8_t>(4096, 0));
}

// Every byte ends up at its own offset and nothing outside the block changes,
// whatever the alignment of offset and size.
TEST(SimulatedBlockCopies, EveryByteAtItsOwnOffset) {
  Simulated s;
  // Background bytes run from 0x80 to 0xBF and data bytes from 1 to 21. The ranges do not meet, so
  // a stray, missing or misplaced byte shows.
  std::vector<uint8_t> background(64);
  for (size_t i = 0; i < background.size(); ++i) background[i] = static_cast<uint8_t>(0x80 + i);
  // The furthest write ends at 11 + 21 = 32, which leaves the upper half of the 64 compared bytes
  // as a guard area.
  for (size_t offset = 0; offset < 12; ++offset) {
    for (size_t size = 0; size <= 21; ++size) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << " size " << size);
      std::vector<uint8_t> data(size);
      for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i + 1);

      // Restores the background, since the previous round has overwritten part of it.
      memcpy(s.bar, background.data(), background.size());
      dummy_write_data_block(&s.dev, 0, offset, data.data(), size);
      std::vector<uint8_t> expected = background;
      std::copy(data.begin(), data.end(), expected.begin() + static_cast<long>(offset));
      EXPECT_EQ(std::vector<uint8_t>(s.bar, s.bar + 64), expected);

      // One 0xEE byte on each side of the destination reveals a read that stores too much.
      std::vector<uint8_t> out(size + 2, 0xEE);
      EXPECT_EQ(dummy_read_data_block(&s.dev, 0, offset, out.data() + 1, size), size);
      std::vector<uint8_t> want(size + 2, 0xEE);
      std::copy_n(expected.begin() + static_cast<long>(offset), size, want.begin() + 1);
      EXPECT_EQ(out, want) << "nothing written around the buffer";
    }
  }
}

TEST(SimulatedBlockCopies, ReachTheSelectedBar) {
  Simulated s;
  uint8_t* bar3 = static_cast<uint8_t*>(dummy_bar_alloc(4096));
  const auto base = reinterpret_cast<uint64_t>(bar3);
  s.dev.res[3] = {PCI_RES_MEM, 0, base, base, 4096};
  const uint8_t data[3] = {7, 8, 9};
  dummy_write_data_block(&s.dev, 3, 4, data, sizeof(data));
  EXPECT_EQ(std::vector<uint8_t>(bar3, bar3 + 8), (std::vector<uint8_t>{0, 0, 0, 0, 7, 8, 9, 0}));
  // Offset 4 of BAR 0 must stay zero, which shows that the index picks the BAR.
  EXPECT_EQ(s.bar[4], 0);
  dummy_bar_free(bar3, 4096);
}

// Capacity is the list buffer's size in bytes. The result is 0 for a complete list, -2 when only
// the first entries fit, and -1 when there is no room for even one.
struct MapCase {
  size_t size;
  uint64_t capacity;
  int rc;
  std::vector<uint32_t> lengths;  // of the entries written
};

TEST(SimulatedMapping, FillsWhatFitsOfFourKiBPieces) {
  Simulated s;
  std::vector<uint8_t> buffer(10000);
  // An entry takes 12 bytes, and 10000 splits into 4096 + 4096 + 1808, so a full list needs 36
  // bytes. With 30 bytes two entries fit and 6 bytes stay unused. An empty mapping writes nothing
  // but still needs room for one entry.
  const MapCase cases[] = {
      {10000, 36, 0, {4096, 4096, 1808}},
      {10000, 48, 0, {4096, 4096, 1808}},
      {10000, 24, -2, {4096, 4096}},
      {10000, 30, -2, {4096, 4096}},
      {10000, 11, -1, {}},
      {4096, 12, 0, {4096}},
      {1, 12, 0, {1}},
      {0, 12, 0, {}},
      {0, 11, -1, {}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, capacity " << c.capacity);
    std::vector<uint8_t> sg(64, 0xEE);
    uint64_t bytes = c.capacity;
    // The odd start address shows that pieces are cut relative to the buffer. bytes goes in as the
    // capacity and comes back as the length used.
    EXPECT_EQ(dummy_memmap(&s.dev, buffer.data() + 1, c.size, sg.data(), &bytes), c.rc);
    const uint64_t written = c.lengths.size() * sizeof(cda_sg_item);
    // A capacity of 48 comes back as 36, but on -1 the capacity is left unchanged.
    EXPECT_EQ(bytes, c.rc == -1 ? c.capacity : written);
    for (size_t i = 0; i < c.lengths.size(); ++i) {
      uint64_t addr;
      uint32_t len;
      // An entry is an 8-byte address followed by a 4-byte length. At a stride of 12 the second
      // address is not 8-byte aligned, so the fields are copied out instead of being read through
      // a cast pointer.
      memcpy(&addr, sg.data() + 12 * i, 8);
      memcpy(&len, sg.data() + 12 * i + 8, 4);
      // Pieces follow the buffer's start, not page boundaries.
      EXPECT_EQ(addr, reinterpret_cast<uint64_t>(buffer.data() + 1 + 4096 * i)) << i;
      EXPECT_EQ(len, c.lengths[i]) << i;
    }
    EXPECT_EQ(std::vector<uint8_t>(sg.begin() + static_cast<long>(written), sg.end()),
              std::vector<uint8_t>(64 - written, 0xEE))
        << "no partial entry";
  }
}

TEST(SimulatedDma, HostMemoryUpToItsLimit) {
  Simulated s;
  void* vaddr = nullptr;
  uint64_t paddr = 0;
  // One byte below 5 MiB is the largest size accepted; 0x500000 itself gives -2.
  ASSERT_EQ(dummy_memalloc(&s.dev, 0x4FFFFF, &vaddr, &paddr), 0);
  EXPECT_EQ(paddr, reinterpret_cast<uint64_t>(vaddr)) << "the bus address is the host address";
  memset(vaddr, 0x5A, 0x4FFFFF);
  EXPECT_EQ(dummy_memfree(&s.dev, vaddr), 0);
  // Cleared so that the last check can tell whether the refused call stored a pointer.
  vaddr = nullptr;
  EXPECT_EQ(dummy_memalloc(&s.dev, 0x500000, &vaddr, &paddr), -2);
  EXPECT_EQ(vaddr, nullptr);
}

TEST(SimulatedFirmwareLess, WaitAndDoorbellReturnAtOnce) {
  Simulated s;
  EXPECT_TRUE(dummy_task_wait(&s.dev, false, 0.0));
  // Neither a zero nor a negative last argument makes the wait fail.
  EXPECT_TRUE(dummy_task_wait(&s.dev, true, -1.0));
  dummy_device_signal(&s.dev);
}

TEST(SimulatedRemoval, LeavesOnlyThePciDevicesInOrder) {
  session s{};
  s.size = sizeof(session);
  s.devices = create_list(true);
  std::vector<pci_dev*> pci;
  for (int i = 0; i < 6; ++i) {
    // Records left on the list are released with free at the end of the test, so they have to come
    // from calloc.
    auto* d = static_cast<pci_dev*>(calloc(1, sizeof(pci_dev)));
    d->size = sizeof(pci_dev);
    d->bus = static_cast<uint8_t>(i);
    // Even positions are simulated, so removal has to take out the head as well as inner nodes,
    // while the tail stays.
    if (i % 2 == 0) {
      d->domain = PCI_DOMAIN_DUMMY;
      void* mem = dummy_bar_alloc(1 << 20);
      // The BAR index varies too: devices 0, 2 and 4 use BARs 0, 4 and 2.
      d->res[i % 3 * 2] = {PCI_RES_MEM, 0, reinterpret_cast<uint64_t>(mem),
                           reinterpret_cast<uint64_t>(mem), 1 << 20};
    } else {
      pci.push_back(d);
    }
    push_data(s.devices, d);
  }
  remove_dummy_device(&s);
  std::vector<pci_dev*> left;
  for (slist_node* n = s.devices->head; n; n = n->next) left.push_back(static_cast<pci_dev*>(n->data));
  EXPECT_EQ(left, pci);
  EXPECT_EQ(s.devices->count, 3u);
  while (void* d = pop_data(s.devices)) free(d);
  free_list(s.devices);
}

}  // namespace
