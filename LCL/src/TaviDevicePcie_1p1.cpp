#include "LCL/TaviDevicePcie_1p1.h"

#include <filesystem>
#include <mutex>

#include "LCL/TraceGroups.h"

namespace LCL {

void TaviDevicePcie_1p1::initialize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Whether it uploaded or not, the context is read from what runs now.
  firmwareLoad((std::filesystem::path(firmwarePathGet()) / "tavi-1.1.fi").string(), "");
  TaviDevicePcie::initialize();
}

RuntimeStatus TaviDevicePcie_1p1::runtimeStatusGet() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::runtimeStatusGet");
  checkInit();
  FwStatus1p1 s{};
  device_->memRead(context_.statusAddr, sizeof s, &s);
  RuntimeStatus result;
  result.temperature_C = static_cast<double>(s.temperatureC);
  result.frequency_MHz = static_cast<double>(s.freqAissMHz);
  ZQ_TRACE_MSG(TaviRuntimeStatus, 1, "TaviRuntimeStatus::",
               "T = %d C, F(AISS) = %u MHz, F(CPU) = %u MHz, F(DDR) = %u MHz, "
               "Vdd(offset) = %d mV, Disabled Blocks = %u, Power Blocks = %u, Active PEs = %u, "
               "Flags = %08x, Throttle # = %u",
               s.temperatureC, s.freqAissMHz, s.freqCpuMHz, s.freqDdrMHz, s.vddOffsetMv,
               s.disabledBlocks, s.powerBlocks, s.activePEs, s.flags, s.throttleCount);
  return result;
}

}  // namespace LCL
