// Loading a model with 10 MB of constants and 10,000 host operations, against
// reading its file alone: loading should cost little more than the read.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Utilities/FileHelper.h"
#include "kalvex/KalvexCore.h"
#include "model_writer/ModelWriter.h"

namespace {

// 10u << 20 is 10,485,760 bytes of constants and 1u << 20 is 1,048,576 bytes of activation; the
// offsets made in bigModel() must stay inside these two sizes.
constexpr uint32_t kConstants = 10u << 20;
constexpr uint32_t kActivation = 1u << 20;
constexpr int kOps = 10000;

std::vector<uint8_t> bigModel() {
  m4rw::ModelWriter w;
  w.activationSize(kActivation).constants(std::vector<uint8_t>(kConstants, 1));
  w.input(m4rw::Tensor().withId(1).named("in").at(0).bytes(4096).ofType(2).dims({{1, 64, 64}}));
  w.output(m4rw::Tensor().withId(2).named("out").at(8192).bytes(4096).ofType(2).dims({{1, 64, 64}}));
  for (int i = 0; i < kOps; ++i) {
    // Stays below 1,044,480, so at + 4096 still lies inside the activation area. With 10,000
    // operations the largest product is 9,999 * 64 = 639,936, so the modulo starts to matter only
    // if kOps grows.
    const int32_t at = (i * 64) % (kActivation - 4096);
    switch (i % 3) {
      case 0: w.op(ZQM4R::MEMSET(at, 1024, 0), "memset"); break;
      case 1: w.op(ZQM4R::ACTINIT((i * 1024) % (kConstants - 1024), at, 1024), "actinit"); break;
      default: w.op(ZQM4R::STRIDEDCOPY(at, at + 2048, 16, 32, 64, 64), "copy"); break;
    }
  }
  // A single batch spans the whole list, so its bounds must follow the number of w.op calls above.
  w.batch(ZQM4R::BatchType::SW, 0, kOps);
  return w.finish();
}

// The static initialiser writes the file on the first call and later calls return the same path;
// the process id keeps concurrent runs apart.
const std::string& modelFile() {
  static const std::string path = [] {
    const std::string p = "/tmp/zq_model_load_bench_" + std::to_string(getpid()) + ".m4r";
    const auto image = bigModel();
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                             static_cast<std::streamsize>(image.size()));
    return p;
  }();
  return path;
}

void BM_ReadFile(benchmark::State& state) {
  const std::string& path = modelFile();
  for (auto _ : state) {
    auto bytes = ZQ::FileHelper::file2vector<unsigned char>(path);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMillisecond);

void BM_ReadAndLoad(benchmark::State& state) {
  // Fetched before the loop so that building and writing the model is not timed.
  const std::string& path = modelFile();
  for (auto _ : state) {
    // The core is built and destroyed in each iteration, so its teardown counts too.
    ZQ::KalvexCore core(ZQ::FileHelper::file2vector<unsigned char>(path), nullptr);
    benchmark::DoNotOptimize(core.inputs().data());
  }
}
BENCHMARK(BM_ReadAndLoad)->Unit(benchmark::kMillisecond);

// The engine's own share: verification, the per-operation checks, the activation area.
void BM_LoadFromMemory(benchmark::State& state) {
  const auto image = bigModel();
  for (auto _ : state) {
    ZQ::KalvexCore core(image.data(), image.size(), nullptr);
    benchmark::DoNotOptimize(core.inputs().data());
  }
}
BENCHMARK(BM_LoadFromMemory)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Must follow the runs, which read the file.
  std::remove(modelFile().c_str());
  return 0;
}
