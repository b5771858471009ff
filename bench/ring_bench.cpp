// A ring round trip (EXEC, completion found by polling, the firmware stand-in
// spinning) beside a two-thread std::atomic ping-pong: a poll that finds
// nothing pauses 10,000 ns, so the trip is reported whole, with its empty
// polls, and less those pauses. A 64 MiB SEND into the fake card's DDR beside
// memcpy of the same bytes into the same DDR range, pages touched first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "CardSession.h"
#include "FakeChip.h"
#include "FirmwareEmulator.h"
#include "LCL/TaviRPC.h"

namespace {

using namespace zqtest;

// hostTransfer() takes card addresses while ddrBytes() takes offsets: 0x80000000 here is offset 0
// there.
constexpr uint64_t kDdrBase = 0x80000000;
constexpr size_t kTransfer = size_t{64} << 20;
// Must equal the pause of an empty poll, or less_pauses_ns is wrong.
constexpr double kPauseNs = 10000.0;

struct Card {
  cda::FakePcie fake;
  cda::FakeChip chip{fake, cda::layoutPreset(0)};
  std::unique_ptr<FirmwareEmulator> fw;
  std::unique_ptr<cda::CardSession> cards;
  std::shared_ptr<CDA::CDA_Device> device;
  std::shared_ptr<LCL::TaviRPC> rpc;

  Card() {
    FirmwareConfig config;
    config.records.capabilities = LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING;
    config.records.udma.ddrBase = kDdrBase;
    config.spin = std::chrono::seconds(100);  // never naps
    config.keepLog = false;
    fw = std::make_unique<FirmwareEmulator>(fake, chip, config);
    fake.loadDriver({chip.address()});
    cards = std::make_unique<cda::CardSession>();
    device = std::make_shared<CDA::CDA_Device>(cards->handle(chip));
    rpc = std::make_shared<LCL::TaviRPC>(device, chip.get<LCL::fwContext>(fw->layout().context));
    rpc->initialize();
  }
};

double nanoseconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::nano>(d).count();
}

void BM_RingRoundTrip(benchmark::State& state) {
  Card card;
  LCL::TaviRPC& rpc = *card.rpc;
  // The count so far includes polls made during setup; only the difference belongs to the loop.
  const uint64_t pollsBefore = rpc.implGet().pollsGet();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) rpc.processingWait(rpc.processingStart(0xFD000000, 0), -1.0, nullptr, nullptr);
  const double trips = static_cast<double>(state.iterations());
  const double trip = nanoseconds(std::chrono::steady_clock::now() - start) / trips;
  // One poll per trip finds the completion and is not empty: 300 polls over 100 trips leave 3 - 1
  // = 2.
  const double emptyPolls = static_cast<double>(rpc.implGet().pollsGet() - pollsBefore) / trips - 1.0;
  state.counters["empty_polls"] = emptyPolls;
  state.counters["trip_ns"] = trip;
  // A trip of 25,000 ns with 2 empty polls is reported as 5,000 ns.
  state.counters["less_pauses_ns"] = trip - emptyPolls * kPauseNs;
}
BENCHMARK(BM_RingRoundTrip)->UseRealTime()->MinTime(1.0);

void BM_AtomicPingPong(benchmark::State& state) {
  std::atomic<uint64_t> ball{0};
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    uint64_t seen = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      const uint64_t v = ball.load(std::memory_order_acquire);
      // Odd values are serves and even ones replies: 1 is answered by 2, then 3 by 4. The partner
      // therefore never answers its own store.
      if (v != seen && v % 2 == 1) {
        seen = v + 1;
        ball.store(seen, std::memory_order_release);
      }
    }
  });
  uint64_t next = 1;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ball.store(next, std::memory_order_release);
    while (ball.load(std::memory_order_acquire) != next + 1) {
    }
    next += 2;
  }
  // Taken before the partner is stopped, so the join is not part of the trip.
  const double trip =
      nanoseconds(std::chrono::steady_clock::now() - start) / static_cast<double>(state.iterations());
  // The partner loops until it sees this, so it must be set before join() or the join would never
  // return.
  stop = true;
  partner.join();
  state.counters["trip_ns"] = trip;
}
BENCHMARK(BM_AtomicPingPong)->UseRealTime()->MinTime(1.0);

void BM_HostTransferSend64MiB(benchmark::State& state) {
  Card card;
  std::vector<uint8_t> data(kTransfer, 0x5A);
  // Page faults on first touch would otherwise fall into the first timed transfer.
  memset(card.chip.ddrBytes(0, kTransfer), 0, kTransfer);
  for (auto _ : state)
    card.rpc->hostTransfer(LCL::TaviRPC::Direction::SEND, data.data(), data.size(), kDdrBase, -1.0);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_HostTransferSend64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MemcpyIntoDdr64MiB(benchmark::State& state) {
  Card card;
  std::vector<uint8_t> data(kTransfer, 0x5A);
  uint8_t* ddr = card.chip.ddrBytes(0, kTransfer);
  memset(ddr, 0, kTransfer);
  for (auto _ : state) {
    memcpy(ddr, data.data(), kTransfer);
    // Makes the copied bytes count as observed, so the compiler cannot drop the memcpy.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(BM_MemcpyIntoDdr64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
