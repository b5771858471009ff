// The executor's own cost: a command stream run through the decoder against
// the same operations called directly, both on the register model (copies
// done when posted, nothing recorded); a poll against a plain read loop;
// XDMA transfers on fake nodes in a tmpfs against pread/pwrite. In one run of
// interleaved repetitions (medians).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "BenchSupport.h"
#include "DeviceInterface/TaviDevice.h"
#include "DeviceInterface/XDMADevice.h"
#include "FakeXdmaNodes.h"
#include "RegisterModel.h"

namespace {
std::atomic<uint64_t> g_allocations{0};  // every operator new of the process
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replacement pair is malloc and free; gcc cannot see that they match.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using zqtest::devif::FakeXdmaNodes;
using zqtest::devif::RegisterModel;

constexpr uint32_t kCsram = 0xFD000000;
constexpr uint32_t kStream = kCsram + 0x100000;
constexpr uint32_t kDescriptors = 4096;

// One operation of the mix, as decoded.
struct Op {
  uint8_t type;
  uint32_t a, b, c;
};

// A reset, then PE commands, DMA posts and the waits for them, which end at
// their first read.
std::vector<Op> mix() {
  std::vector<Op> ops{{38, 0, 0, 0}};
  uint32_t posted[4] = {};
  for (uint32_t g = 0; ops.size() < kDescriptors; ++g) {
    const uint32_t s = g % 4, p = (g / 4) % 4;
    ops.push_back({0, s, p, g & 0x7FFFF});
    ops.push_back({8, s, 1u << p, 1});
    ops.push_back({4, s, 0x1000, 0});
    ops.push_back({12, s, ++posted[s] & 0x3F, 0});
  }
  ops.resize(kDescriptors);
  return ops;
}

uint32_t encode(const Op& op) {
  switch (op.type) {
    case 0: return op.c << 13 | op.b << 10 | op.a << 8;
    case 8: return op.c << 15 | op.b << 11 | op.a << 8 | 8;
    case 4: return (op.b / 16) << 11 | op.a << 8 | 4;
    case 12: return op.b << 18 | op.a << 8 | 12;
    default: return 38;
  }
}

void call(TaviDevice& tavi, const Op& op) {
  switch (op.type) {
    case 0: return tavi.post_pe_cmd(int(op.a), int(op.b), op.c);
    case 8: return tavi.wait_for_done_gr(int(op.a), op.b, op.c);
    case 4: return tavi.post_dma_wr_cmd(int(op.a), op.b);
    case 12: return tavi.wait_for_done_dma_wr(int(op.a), op.b);
    default: return tavi.reset_aiss();
  }
}

struct Chip {
  RegisterModel model{RegisterModel::Options{0x400000, false}};
  TaviDevice tavi{&model, 100};
  std::vector<Op> ops = mix();
  Chip() {
    model.setRecording(false);
    model.pokeWord(kCsram + 0x1000, kCsram + 0x2000);  // 16 bytes from CSRAM 0x2000 to 0x3000
    model.pokeWord(kCsram + 0x1004, kCsram + 0x3000);
    model.pokeWord(kCsram + 0x1008, 16);
    for (uint32_t i = 0; i < kDescriptors; ++i) model.pokeWord(kStream + 4 * i, encode(ops[i]));
  }
};

void perDescriptor(benchmark::State& state, uint64_t allocations) {
  const double descriptors = double(state.iterations()) * kDescriptors;
  state.SetItemsProcessed(int64_t(descriptors));
  state.counters["allocs/desc"] = double(allocations) / descriptors;
}

void BM_RunE24Cmds(benchmark::State& state) {
  Chip chip;
  chip.tavi.run_e24_cmds(kStream, kDescriptors);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) chip.tavi.run_e24_cmds(kStream, kDescriptors);
  perDescriptor(state, g_allocations.load() - before);
}
BENCHMARK(BM_RunE24Cmds);

void BM_SameOperationsCalledDirectly(benchmark::State& state) {
  Chip chip;
  for (const Op& op : chip.ops) call(chip.tavi, op);
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (const Op& op : chip.ops) call(chip.tavi, op);
  }
  perDescriptor(state, g_allocations.load() - before);
}
BENCHMARK(BM_SameOperationsCalledDirectly);

// A PE command that shows at the 100000th status read, posted every
// iteration; read(model, tavi) then reads the status 100000 times.
template <class Read>
void pePosted(benchmark::State& state, Read read) {
  RegisterModel model{RegisterModel::Options{0x400000, false}};
  model.setRecording(false);
  TaviDevice tavi(&model, 100000);
  for (auto _ : state) {
    model.scripts.pe.push_back(99999);
    tavi.post_pe_cmd(0, 0, 1);
    read(model, tavi);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_Poll100000Reads(benchmark::State& state) {
  pePosted(state, [](RegisterModel&, TaviDevice& tavi) {
    tavi.RunPollAccumRegTask(0xF8000020, 0xF, 1);
  });
}
BENCHMARK(BM_Poll100000Reads);

void BM_Plain100000ReadRegister(benchmark::State& state) {
  pePosted(state, [](RegisterModel& model, TaviDevice&) {
    for (int i = 0; i < 100000; ++i) benchmark::DoNotOptimize(model.ReadRegister(0xF8000020));
  });
}
BENCHMARK(BM_Plain100000ReadRegister);

// Fake XDMA nodes in a tmpfs, shared by the transfer benchmarks; the span
// they write is touched once first, so no run pays for the pages.
FakeXdmaNodes& nodes() {
  static FakeXdmaNodes n(1, "/dev/shm");
  static const bool touched = (n.writeData(kCsram, std::vector<uint8_t>(16 << 20, 1)), true);
  (void)touched;
  return n;
}

void BM_XdmaWrite8(benchmark::State& state) {
  nodes();
  XDMADevice dev(1, false);
  std::vector<uint8_t> bytes(state.range(0), 0x5A);
  for (auto _ : state) dev.Write8(kCsram, uint32_t(bytes.size()), bytes.data());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Pwrite(benchmark::State& state) {
  const int fd = ::open(nodes().path(FakeXdmaNodes::kH2c).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  std::vector<uint8_t> bytes(state.range(0), 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), bytes.size(), kCsram));
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_XdmaRead8(benchmark::State& state) {
  nodes();
  XDMADevice dev(1, false);
  std::vector<uint8_t> bytes(state.range(0));
  for (auto _ : state) dev.Read8(kCsram, uint32_t(bytes.size()), bytes.data());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Pread(benchmark::State& state) {
  const int fd = ::open(nodes().path(FakeXdmaNodes::kC2h).c_str(), O_RDWR | O_SYNC | O_CLOEXEC);
  std::vector<uint8_t> bytes(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(::pread(fd, bytes.data(), bytes.size(), kCsram));
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n = 4 << 10; n <= 16 << 20; n *= 4) b->Arg(n);
}
BENCHMARK(BM_XdmaWrite8)->Apply(sizes);
BENCHMARK(BM_Pwrite)->Apply(sizes);
BENCHMARK(BM_XdmaRead8)->Apply(sizes);
BENCHMARK(BM_Pread)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  zqbench::initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
