// Register and block accesses of the device handle allocate nothing on
// success. This program counts the C library's allocations by standing in for
// malloc, calloc and realloc (forwarding to the C library's own), so it cannot
// run under a sanitizer, whose allocator must own every block.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <vector>

#include "CardSession.h"
#include "FakeChip.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZQ_COUNTS_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZQ_COUNTS_ALLOCATIONS 0
#endif
#endif
#ifndef ZQ_COUNTS_ALLOCATIONS
#define ZQ_COUNTS_ALLOCATIONS 1
#endif

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

#if ZQ_COUNTS_ALLOCATIONS
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);

void* malloc(size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return __libc_malloc(size);
}
void* calloc(size_t n, size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return __libc_realloc(p, size);
}
}
#endif

namespace zqtest::cda {
namespace {

// Allocations made by f.
template <typename F>
long allocationsOf(F&& f) {
  g_allocations = 0;
  g_counting = true;
  f();
  g_counting = false;
  return g_allocations.load();
}

TEST(DeviceAccess, AllocatesNothingOnSuccess) {
  if (!ZQ_COUNTS_ALLOCATIONS) GTEST_SKIP() << "a sanitizer owns the allocator";
  ASSERT_GT(allocationsOf([] { free(malloc(16)); }), 0) << "the count sees allocations";
  FakePcie fake;
  FakeChip chip(fake, layoutPreset(4));
  fake.loadDriver({chip.address()});
  CardSession cards;
  pci_dev* sim = cards.addSimulated({{64u << 20, 0, 0, 0, 0, 0}});
  CDA::CDA_Device pci = cards.handle(chip);
  CDA::CDA_Device simulated = cards.handle(sim, ZQ::TAVI, "TAVI");
  std::vector<uint8_t> block(300);
  for (CDA::CDA_Device* h : {&pci, &simulated}) {
    const uint64_t base = h == &pci ? 0xF2200000 : 0xF0000000;
    h->regRead(base);  // opens the device and deduces the layout: that may allocate
    const long n = allocationsOf([&] {
      for (uint32_t i = 0; i < 100; ++i) {
        h->regWrite(base + 4 * i, i);
        if (h->regRead(base + 4 * i) != i) ADD_FAILURE() << i;
        h->memWrite(base + 0x1001, block.size(), block.data());
        h->memRead(base + 0x1003, block.size(), block.data());
      }
    });
    EXPECT_EQ(n, 0) << (h == &pci ? "PCI device" : "simulated device");
  }
}

}  // namespace
}  // namespace zqtest::cda
