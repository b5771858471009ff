// The cost of one trace point: disabled by its group's level, an enabled record
// without text, and one with a short formatted text, from 1 and 8 threads;
// beside them spdlog's disabled call, synchronous null-sink call and
// asynchronous call, in one run of interleaved repetitions (medians). Prints
// the figures and the ratios the targets are about.
//
// Per thread is what one call costs the thread that makes it; wall over all is
// the run's wall time over the calls of all threads (Google Benchmark's own
// figure for a threaded benchmark, which divides by every thread's calls).
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "BenchSupport.h"
#include "Utilities/Trace.h"

// Plain level variables, not registered groups: the trace configuration of
// the user running the benchmark stays out of the figures.
unsigned __zq_trace_BenchOff = 0;
unsigned __zq_trace_BenchOn = 3;

namespace {

using ZQTrace::TracingFacility;
using Clock = std::chrono::steady_clock;

// Enabled records are timed in batches that fit the ring (8 threads x 1000 <
// 9999), with the worker's write-out between batches untimed: the figure is
// the producer's cost, not the speed of the trace file.
constexpr int kBatch = 1000;

void drain(TracingFacility* f) {
  f->traceDo(TracingFacility::TraceType::Message, "drain", 0, nullptr, 0);  // wakes the worker
  while (f->pendingRecords() != 0) std::this_thread::yield();
}

template <typename Record>
void timedBatches(benchmark::State& state, Record record) {
  TracingFacility* f = ZQTrace::getTracingFacility();
  double ns = 0;
  int64_t records = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) record(f, i);
    const auto elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ns += elapsed;
    records += kBatch;
    state.SetIterationTime(elapsed * 1e-9);
    drain(f);
  }
  state.counters["ns_per_record"] = benchmark::Counter(
      records ? ns / static_cast<double>(records) : 0, benchmark::Counter::kAvgThreads);
}

void BM_TraceDisabled(benchmark::State& state) {
  int i = 0;
  for (auto _ : state) {
    ZQ_TRACE_MSG(BenchOff, 1, "bench", "value %d", i++);
    benchmark::ClobberMemory();  // the level is loaded again each time
  }
}
BENCHMARK(BM_TraceDisabled);

void BM_TraceRecord(benchmark::State& state) {
  timedBatches(state, [](TracingFacility* f, int) {
    if (1 <= __zq_trace_BenchOn)
      f->traceDo(TracingFacility::TraceType::Message, "bench", 1, nullptr, 0);
  });
}
BENCHMARK(BM_TraceRecord)->UseManualTime()->Threads(1)->Threads(8);

void BM_TraceText(benchmark::State& state) {
  timedBatches(state,
               [](TracingFacility*, int i) { ZQ_TRACE_MSG(BenchOn, 1, "bench", "value %d", i); });
}
BENCHMARK(BM_TraceText)->UseManualTime()->Threads(1)->Threads(8);

std::shared_ptr<spdlog::logger> syncLogger(spdlog::level::level_enum level) {
  auto logger =
      std::make_shared<spdlog::logger>("sync", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(level);
  return logger;
}

void BM_SpdlogDisabled(benchmark::State& state) {
  static auto logger = syncLogger(spdlog::level::warn);
  int i = 0;
  for (auto _ : state) {
    logger->info("value {}", i++);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SpdlogDisabled);

void BM_SpdlogSyncNull(benchmark::State& state) {
  static auto logger = syncLogger(spdlog::level::info);
  int i = 0;
  for (auto _ : state) logger->info("value {}", i++);
}
BENCHMARK(BM_SpdlogSyncNull)->Threads(1)->Threads(8);

void BM_SpdlogAsync(benchmark::State& state) {
  static auto logger = [] {
    spdlog::init_thread_pool(8192, 1);
    auto created = std::make_shared<spdlog::async_logger>(
        "async", std::make_shared<spdlog::sinks::null_sink_mt>(), spdlog::thread_pool(),
        spdlog::async_overflow_policy::block);
    created->set_level(spdlog::level::info);
    return created;
  }();
  int i = 0;
  for (auto _ : state) logger->info("value {}", i++);
}
BENCHMARK(BM_SpdlogAsync)->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  // The trace file goes to a scratch home, not the user's.
  std::string home = (std::filesystem::temp_directory_path() / "trace_bench.XXXXXX").string();
  if (mkdtemp(home.data())) setenv("HOME", home.c_str(), 1);

  zqbench::initialize(&argc, argv);
  zqbench::MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  benchmark::Shutdown();

  // Per thread: the batched runs' own counter; wall over all: the time per
  // call of the whole run. For the unbatched runs, per thread is the wall
  // time of a call times the threads making calls side by side.
  auto perThread = [&](const std::string& name) { return r.counter(name, "ns_per_record"); };
  auto batchedWall = [&](const std::string& name) { return r.nanoseconds(name) / kBatch; };
  auto wall = [&](const std::string& name) { return r.nanoseconds(name); };
  const double spdlog1 = wall("BM_SpdlogSyncNull/threads:1"), spdlog8 = wall("BM_SpdlogSyncNull/threads:8");
  const std::string record1 = "BM_TraceRecord/manual_time/threads:1";
  const std::string record8 = "BM_TraceRecord/manual_time/threads:8";
  const std::string text1 = "BM_TraceText/manual_time/threads:1";
  const std::string text8 = "BM_TraceText/manual_time/threads:8";
  using zqbench::ratio;
  std::printf("\nmedians, ns per call          trace                 spdlog                spdlog / trace\n");
  std::printf("                         per thread  wall all  per thread  wall all  per thread  wall all\n");
  std::printf("disabled, 1 thread         %8.2f              %8.2f\n", wall("BM_TraceDisabled"),
              wall("BM_SpdlogDisabled"));
  std::printf("record, sync null sink\n");
  std::printf("  1 thread                 %8.2f  %8.2f    %8.2f  %8.2f    %8.2f  %8.2f\n",
              perThread(record1), batchedWall(record1), spdlog1, spdlog1,
              ratio(spdlog1, perThread(record1)), ratio(spdlog1, batchedWall(record1)));
  std::printf("  8 threads                %8.2f  %8.2f    %8.2f  %8.2f    %8.2f  %8.2f\n",
              perThread(record8), batchedWall(record8), 8 * spdlog8, spdlog8,
              ratio(8 * spdlog8, perThread(record8)), ratio(spdlog8, batchedWall(record8)));
  const double async1 = wall("BM_SpdlogAsync/threads:1"), async8 = wall("BM_SpdlogAsync/threads:8");
  std::printf("short text, async spdlog\n");
  std::printf("  1 thread                 %8.2f  %8.2f    %8.2f  %8.2f    %8.2f  %8.2f\n",
              perThread(text1), batchedWall(text1), async1, async1, ratio(async1, perThread(text1)),
              ratio(async1, batchedWall(text1)));
  std::printf("  8 threads                %8.2f  %8.2f    %8.2f  %8.2f    %8.2f  %8.2f\n",
              perThread(text8), batchedWall(text8), 8 * async8, async8,
              ratio(8 * async8, perThread(text8)), ratio(async8, batchedWall(text8)));
  std::printf("record 8 threads / 1 thread, per thread %.2f, wall over all %.2f\n",
              ratio(perThread(record8), perThread(record1)),
              ratio(batchedWall(record8), batchedWall(record1)));
  // The trace file holds every record of the run, gigabytes of them: it is
  // written out now and removed with its scratch home.
  ZQTrace::getTracingFacility()->shutdown();
  std::filesystem::remove_all(home);
  return 0;
}
