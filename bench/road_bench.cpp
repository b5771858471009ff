// Forward of the device sample on a stand-in TAVI card (two transfer batches
// and a command stream between its two host batches), with completion
// interrupts and polled, beside the same host batches alone. The difference,
// per device batch, is what a device batch costs on top of its host work;
// the stand-in firmware sets the latency, so there is no target.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "LCL/AiDeviceManager.h"
#include "SampleModel.h"
#include "StandIn.h"
#include "m4r_runtime_agent/M4RRuntimeAgent.h"

namespace {

using m4r_run::AddressMap;
using m4r_run::DeviceWork;

constexpr int kDeviceBatches = 3;

std::string writeModel(const std::string& name, const std::vector<uint8_t>& image) {
  const std::string path = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(image.data(), 1, image.size(), f) != image.size()) std::abort();
  std::fclose(f);
  return path;
}

// card < 0: the host batches alone, without a device.
void BM_Forward(benchmark::State& state, int card) {
  const DeviceWork work = card < 0 ? DeviceWork::None : DeviceWork::All;
  ZQ::M4RRuntimeAgent agent(writeModel("road.m4r", m4r_run::deviceNetwork(AddressMap::Tavi, work).image));
  if (card >= 0) agent.init(LCL::AiDeviceManager::instance.deviceListGet(ZQ::TAVI).at(card));
  std::vector<float> x = {-1.0f, -0.5f, 0.0f, 0.25f, 0.5f, 0.75f, 0.875f, 0.9375f};
  ZQ::BasicTensor in;
  in.alloc(0, "x", {1, 8}, FLOAT32, ZQ::BasicTensor::quant_params_t{}, x.data());
  const ZQ::BasicTensorVector inputs{in};
  for (auto _ : state) benchmark::DoNotOptimize(agent.Forward(inputs));
}

BENCHMARK_CAPTURE(BM_Forward, host_batches_alone, -1)->UseRealTime();
BENCHMARK_CAPTURE(BM_Forward, tavi_interrupts, static_cast<int>(zqtest::kTavi0))->UseRealTime();
BENCHMARK_CAPTURE(BM_Forward, tavi_polling, static_cast<int>(zqtest::kTavi1))->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  zqbench::initialize(&argc, argv);
  auto standIn = std::make_unique<zqtest::StandIn>(/*keepLog=*/false);
  zqbench::MedianReporter r;
  benchmark::RunSpecifiedBenchmarks(&r);
  const double host = r.nanoseconds("BM_Forward/host_batches_alone/real_time");
  std::printf("\nmedian Forward of the device sample; overhead per device batch = (Forward - host batches) / %d\n",
              kDeviceBatches);
  std::printf("%-12s %14s %14s %22s\n", "card", "Forward (us)", "host (us)", "per device batch (us)");
  for (const auto& [name, label] : {std::pair{"BM_Forward/tavi_interrupts/real_time", "interrupts"},
                                    std::pair{"BM_Forward/tavi_polling/real_time", "polling"}}) {
    const double device = r.nanoseconds(name);
    std::printf("%-12s %14.1f %14.1f %22.1f\n", label, device / 1e3, host / 1e3,
                device > 0 ? (device - host) / kDeviceBatches / 1e3 : 0.0);
  }
  // The devices go while their cards are still there.
  LCL::AiDeviceManager::instance.scannerSet([] { return LCL::AiDeviceManager::DeviceList{}; });
  LCL::AiDeviceManager::instance.rescan();
  standIn.reset();
  benchmark::Shutdown();
  return 0;
}
