// The checking layer's cost per register access: a mapped BAR stands in as
// plain memory, so the difference to the raw load is the checks alone; block
// reads beside memcpy of the same bytes. Interleaved repetitions; prints the
// ratios of the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "BenchSupport.h"

#include "cda/cda_common.h"
#include "cda/cda_module.h"
#ifdef ZQ_BENCH_DEVICE
#include <memory>

#include "CardSession.h"
#include "FakeChip.h"
#endif

namespace {

// A pci_dev whose first resource points at ordinary memory of 65536 words, or 0x40000 bytes. The
// masks in the loops below depend on that size. mem must not be resized after construction, since
// dev holds its address as a plain integer.
struct Bar {
  std::vector<uint32_t> mem = std::vector<uint32_t>(1 << 16);
  pci_dev dev{};
  void* opts = create_opts();
  Bar() {
    dev.size = sizeof(pci_dev);
    dev.opened = 1;
    const auto base = reinterpret_cast<uint64_t>(mem.data());
    dev.res[0] = {PCI_RES_MEM, 0, base, base, mem.size() * 4};
    bar_option o{OPTION_BAR, sizeof(bar_option), 32, 0};
    add_opt(opts, &o);
  }
  // Ends the option list made by create_opts, which this object owns.
  ~Bar() { realease_opts(opts); }
};

// regread32 over the BAR, a cache line apart each time, without options or
// with the BAR option.
void regread32Loop(benchmark::State& state, bool bar_option) {
  Bar bar;
  // A null list is the case without options; the rest of the loop is the same for both.
  void* opts = bar_option ? bar.opts : nullptr;
  uint32_t v = 0;
  uint64_t offset = 0;
  for (auto _ : state) {
    regread32(&bar.dev, offset, &v, opts);
    benchmark::DoNotOptimize(v);
    // Wraps at the end of the BAR and keeps the offset a multiple of 4: 0x3FFC0 + 64 = 0x40000,
    // which masks to 0. The walk visits 4096 offsets.
    offset = (offset + 64) & 0x3FFFC;
  }
}

void BM_Regread32NoOptions(benchmark::State& state) { regread32Loop(state, false); }
BENCHMARK(BM_Regread32NoOptions);

void BM_Regread32BarOption(benchmark::State& state) { regread32Loop(state, true); }
BENCHMARK(BM_Regread32BarOption);

// Baseline for regread32Loop, with the same walk counted in words: 16 words are 64 bytes, and
// 0xFFF0 + 16 wraps to 0. The volatile pointer forces a real load on each pass.
void BM_RawLoad(benchmark::State& state) {
  Bar bar;
  volatile uint32_t* p = bar.mem.data();
  uint64_t index = 0;
  for (auto _ : state) {
    uint32_t v = p[index];
    benchmark::DoNotOptimize(v);
    index = (index + 16) & 0xFFFF;
  }
}
BENCHMARK(BM_RawLoad);

void BM_BlockRead(benchmark::State& state) {
  Bar bar;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Set afresh on each pass because regread gets its address, so a changed length could not
    // carry over into the next call.
    uint64_t len = out.size();
    regread(&bar.dev, 0, out.data(), &len, bar.opts);
    benchmark::DoNotOptimize(out.data());
  }
  // Makes the library report "bytes_per_second", the counter main reads.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
// Both sizes fit in the 262144 bytes of the BAR. main builds its lookup names from the same two
// numbers, so change them together, here and for BM_Memcpy.
BENCHMARK(BM_BlockRead)->Arg(4096)->Arg(65536);

void BM_Memcpy(benchmark::State& state) {
  Bar bar;
  std::vector<uint8_t> out(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    memcpy(out.data(), bar.mem.data(), out.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Memcpy)->Arg(4096)->Arg(65536);

#ifdef ZQ_BENCH_DEVICE
// The device handle over a card of the stand-in platform (its BARs are mapped
// files) and over a simulated record, beside a plain load of the same mapping.
struct DeviceBench {
  // Declaration order matters: chip is built on fake, and destruction runs in reverse, so the
  // handles go before the session and the session before the chip.
  zqtest::cda::FakePcie fake;
  zqtest::cda::FakeChip chip{fake, zqtest::cda::layoutPreset(4)};
  std::unique_ptr<zqtest::cda::CardSession> cards;
  CDA::CDA_Device pci;
  CDA::CDA_Device simulated;
  DeviceBench() {
    // The driver is loaded with the chip's address before the session is created, which is why
    // cards is a pointer filled in here and not a plain member.
    fake.loadDriver({chip.address()});
    cards = std::make_unique<zqtest::cda::CardSession>();
    pci = cards->handle(chip);
    // One read through each handle here keeps any first-access work out of the timed loops.
    pci.regRead(0xF2000000);
    simulated = cards->handle(cards->addSimulated({{64u << 20, 0, 0, 0, 0, 0}}), ZQ::TAVI, "TAVI");
    simulated.regRead(0xF0000000);
  }
  // Argument 0: the PCI card, 1: the simulated record; labelled as such.
  CDA::CDA_Device& handle(benchmark::State& state) {
    state.SetLabel(state.range(0) ? "simulated" : "PCI");
    return state.range(0) ? simulated : pci;
  }
  // Must agree with handle() on what the argument means, and gives the same addresses the
  // constructor reads first.
  static uint64_t base(const benchmark::State& state) {
    return state.range(0) ? 0xF0000000 : 0xF2000000;
  }
};

void BM_DeviceRegRead(benchmark::State& state) {
  DeviceBench b;
  CDA::CDA_Device& h = b.handle(state);
  const uint64_t base = DeviceBench::base(state);
  uint64_t offset = 0;
  for (auto _ : state) {
    uint32_t v = h.regRead(base + offset);
    benchmark::DoNotOptimize(v);
    // Stays within 0x100000 bytes from the base, 16384 offsets in all, before wrapping to 0.
    offset = (offset + 64) & 0xFFFFC;
  }
}
BENCHMARK(BM_DeviceRegRead)->Arg(0)->Arg(1);

void BM_DeviceRegWrite(benchmark::State& state) {
  DeviceBench b;
  CDA::CDA_Device& h = b.handle(state);
  const uint64_t base = DeviceBench::base(state);
  uint64_t offset = 0;
  uint32_t v = 0;
  for (auto _ : state) {
    // The value changes on each pass, so no write repeats the one before it.
    h.regWrite(base + offset, ++v);
    offset = (offset + 64) & 0xFFFFC;
  }
}
BENCHMARK(BM_DeviceRegWrite)->Arg(0)->Arg(1);

void BM_RawLoadMappedBar(benchmark::State& state) {
  DeviceBench b;
  // Takes the mapping's address from the card's record and so bypasses the handle. b has to stay
  // alive while p is in use.
  auto* p = reinterpret_cast<volatile uint32_t*>(b.cards->record(b.chip.address())->res[0].base);
  uint64_t index = 0;
  for (auto _ : state) {
    uint32_t v = p[index];
    benchmark::DoNotOptimize(v);
    // 0x40000 words are 0x100000 bytes, so this covers the same range in the same steps as
    // BM_DeviceRegRead.
    index = (index + 16) & 0x3FFFF;
  }
}
BENCHMARK(BM_RawLoadMappedBar);
#endif

}  // namespace

int main(int argc, char** argv) {
  zqbench::initialize(&argc, argv);
  zqbench::MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  // These names must match the registered functions; a misspelt or filtered-out one prints 0.00.
  // The device benchmarks show up only in the console table.
  std::printf("\nmedians: regread32 %.2f ns (with a BAR option %.2f ns), raw load %.2f ns\n",
              r.nanoseconds("BM_Regread32NoOptions"), r.nanoseconds("BM_Regread32BarOption"),
              r.nanoseconds("BM_RawLoad"));
  // The argument is part of the run name, as in "BM_BlockRead/4096". A ratio below 1 means the
  // block read is slower than memcpy.
  for (const char* bytes : {"4096", "65536"}) {
    const double block = r.counter(std::string("BM_BlockRead/") + bytes, "bytes_per_second") / 1e9;
    const double copy = r.counter(std::string("BM_Memcpy/") + bytes, "bytes_per_second") / 1e9;
    std::printf("block read of %6s bytes: %6.2f GB/s, memcpy %6.2f GB/s, ratio %.3f\n", bytes,
                block, copy, zqbench::ratio(block, copy));
  }
  benchmark::Shutdown();
  return 0;
}
