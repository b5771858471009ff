// The cost of one trace point: disabled by its group's level, an enabled record
// without text, and one with a short formatted text, from 1 and 8 threads;
// beside them spdlog's disabled call, synchronous null-sink call and
// asynchronous call. Prints the figures and the ratios the targets are about.
#include <benchmark/benchmark.h>
#include <spdlog/async.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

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

// Keeps each run's figures: the real time per iteration as the library reports
// it (for threaded runs, wall time over the iterations of all threads) and,
// for the batched runs, the producer's time per record averaged over threads.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> wall;
  std::map<std::string, double> perThread;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      wall[run.benchmark_name()] = run.GetAdjustedRealTime();
      auto counter = run.counters.find("ns_per_record");
      if (counter != run.counters.end()) perThread[run.benchmark_name()] = counter->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The trace file goes to a scratch home, not the user's.
  std::string home = (std::filesystem::temp_directory_path() / "trace_bench.XXXXXX").string();
  if (mkdtemp(home.data())) setenv("HOME", home.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  FigureReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto find = [](const std::map<std::string, double>& figures, const std::string& name) {
    auto found = figures.find(name);
    return found == figures.end() ? 0.0 : found->second;
  };
  auto batched = [&](const std::string& name) { return find(reporter.perThread, name); };
  auto batchedWall = [&](const std::string& name) { return find(reporter.wall, name) / kBatch; };
  auto plain = [&](const std::string& name) { return find(reporter.wall, name); };
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  const std::string record1 = "BM_TraceRecord/manual_time/threads:1";
  const std::string record8 = "BM_TraceRecord/manual_time/threads:8";
  const std::string text1 = "BM_TraceText/manual_time/threads:1";
  const std::string text8 = "BM_TraceText/manual_time/threads:8";
  std::printf("\nns per call                     trace (per thread, wall over all)   spdlog\n");
  std::printf("  disabled, 1 thread            %8.2f                            %8.2f\n",
              plain("BM_TraceDisabled"), plain("BM_SpdlogDisabled"));
  std::printf(
      "  record, 1 thread              %8.2f  %8.2f                  %8.2f (sync, null sink)\n",
      batched(record1), batchedWall(record1), plain("BM_SpdlogSyncNull/threads:1"));
  std::printf(
      "  record, 8 threads             %8.2f  %8.2f                  %8.2f (sync, null sink)\n",
      batched(record8), batchedWall(record8), plain("BM_SpdlogSyncNull/threads:8"));
  std::printf("  short text, 1 thread          %8.2f  %8.2f                  %8.2f (async)\n",
              batched(text1), batchedWall(text1), plain("BM_SpdlogAsync/threads:1"));
  std::printf("  short text, 8 threads         %8.2f  %8.2f                  %8.2f (async)\n",
              batched(text8), batchedWall(text8), plain("BM_SpdlogAsync/threads:8"));
  std::printf("ratios (targets: disabled < 2 ns, record <= 60 ns)\n");
  std::printf("  spdlog sync / trace record, 1 thread           %6.2f  (target >= 2)\n",
              ratio(plain("BM_SpdlogSyncNull/threads:1"), batched(record1)));
  std::printf("  record 8 threads / 1 thread, per thread        %6.2f  (target <= 4)\n",
              ratio(batched(record8), batched(record1)));
  std::printf("  record 8 threads / 1 thread, wall over all     %6.2f  (target <= 4)\n",
              ratio(batchedWall(record8), batchedWall(record1)));
  std::printf("  short text 8 threads / 1 thread, per thread    %6.2f\n",
              ratio(batched(text8), batched(text1)));
  std::printf("  short text 8 threads / 1 thread, wall over all %6.2f\n",
              ratio(batchedWall(text8), batchedWall(text1)));
  std::printf("trace file in %s\n", home.c_str());
  return 0;
}
