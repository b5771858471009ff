// Alloc plus free on an allocator holding N live regions (sizes multiples of
// 16 from a short list, so many are equal), and alloc with eviction on a full
// one; beside std::multimap insert plus erase of the same keys in the same
// order, in one run of interleaved repetitions (medians). Between 100 and
// 10,000 live regions both should grow by logarithmic lookups only.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <vector>

#include "BenchSupport.h"
#include "LCL/MemoryAllocator.h"

namespace {

constexpr size_t kSizes[] = {16, 32, 32, 48, 64, 64, 64, 128, 256};
constexpr size_t kMaxSize = 256;
constexpr size_t kPattern = 1 << 14;

// The same pseudo-random sizes and victims for every run and both sides.
struct Pattern {
  std::vector<size_t> sizes;
  std::vector<size_t> victims;
  explicit Pattern(size_t live) {
    std::mt19937_64 rng(live);
    for (size_t i = 0; i < kPattern; ++i) {
      sizes.push_back(kSizes[rng() % std::size(kSizes)]);
      victims.push_back(rng() % live);
    }
  }
};

void BM_AllocatorAllocFree(benchmark::State& state) {
  const size_t live = state.range(0);
  const Pattern p(live);
  LCL::MemoryAllocator a(LCL::DeviceMemoryType::DDR, 4 * live * kMaxSize, {}, 16, 0);
  std::vector<LCL::MemoryRegionPtr> regions;
  for (size_t i = 0; i < live; ++i) regions.push_back(a.alloc(p.sizes[i], false));
  size_t k = 0;
  for (auto _ : state) {
    LCL::MemoryRegionPtr& victim = regions[p.victims[k]];
    a.free(victim);
    victim = a.alloc(p.sizes[k], false);
    benchmark::DoNotOptimize(victim.get());
    k = (k + 1) % kPattern;
  }
}
BENCHMARK(BM_AllocatorAllocFree)->Arg(100)->Arg(1000)->Arg(10000);

void BM_MultimapInsertErase(benchmark::State& state) {
  const size_t live = state.range(0);
  const Pattern p(live);
  std::multimap<size_t, uint64_t> m;
  std::vector<std::multimap<size_t, uint64_t>::iterator> entries;
  for (size_t i = 0; i < live; ++i) entries.push_back(m.emplace(p.sizes[i], i * kMaxSize));
  size_t k = 0;
  for (auto _ : state) {
    auto& victim = entries[p.victims[k]];
    // A lookup by key as the allocator's best fit does, then the erase.
    auto found = m.lower_bound(victim->first);
    benchmark::DoNotOptimize(found);
    m.erase(victim);
    victim = m.emplace(p.sizes[k], k * kMaxSize);
    k = (k + 1) % kPattern;
  }
}
BENCHMARK(BM_MultimapInsertErase)->Arg(100)->Arg(1000)->Arg(10000);

// A full allocator: every alloc evicts the oldest regions until it fits.
void BM_AllocatorAllocEvict(benchmark::State& state) {
  const size_t live = state.range(0);
  const Pattern p(live);
  LCL::MemoryAllocator a(LCL::DeviceMemoryType::DDR, live * 64, {}, 16, 0);
  std::deque<LCL::MemoryRegionPtr> held;
  size_t k = 0;
  while (a.largestFree() >= kMaxSize) held.push_back(a.alloc(p.sizes[k++ % kPattern], false));
  for (auto _ : state) {
    held.push_back(a.alloc(p.sizes[k], true));
    held.pop_front();
    k = (k + 1) % kPattern;
  }
}
BENCHMARK(BM_AllocatorAllocEvict)->Arg(100)->Arg(1000)->Arg(10000);

void BM_MultimapInsertEraseOldest(benchmark::State& state) {
  const size_t live = state.range(0);
  const Pattern p(live);
  std::multimap<size_t, uint64_t> m;
  std::deque<std::multimap<size_t, uint64_t>::iterator> order;
  for (size_t i = 0; i < live; ++i) order.push_back(m.emplace(p.sizes[i], i * kMaxSize));
  size_t k = 0;
  for (auto _ : state) {
    auto found = m.lower_bound(p.sizes[k]);
    benchmark::DoNotOptimize(found);
    m.erase(order.front());
    order.pop_front();
    order.push_back(m.emplace(p.sizes[k], k * kMaxSize));
    k = (k + 1) % kPattern;
  }
}
BENCHMARK(BM_MultimapInsertEraseOldest)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  zqbench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
