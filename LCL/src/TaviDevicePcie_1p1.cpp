#include "LCL/TaviDevicePcie_1p1.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "LCL/FwLoader.h"
#include "LCL/Tavi1p1FwLoader.h"
#include "LCL/TraceGroups.h"
#include "Utilities/ErrorHandling.h"

namespace LCL {

void TaviDevicePcie_1p1::initialize() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // A failed load leaves the device to be initialised again at its next use.
  initialized_ = false;
  // Whether it uploaded or not, the context is read from what runs now.
  firmwareLoad((std::filesystem::path(firmwarePathGet()) / "tavi-1.1.fi").string(), "");
  TaviDevicePcie::initialize();
}

bool TaviDevicePcie_1p1::firmwareLoad(const std::string& image_path,
                                      const std::string& second_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ZQ_TRACE_SCOPE(TaviDevicePcie, 2, "TaviDevicePcie::firmwareLoad");
  const std::unique_ptr<FwLoader> loader = FwLoader::create(*this);
  if (image_path.empty()) {
    loader->firmwareUploadPrepare();
    contextDrop();
    return true;
  }
  uint64_t current = 0;
  if (loader->isFirmwareLoaded()) {
    const fwContext ctx = fwContextGet();
    current = uint64_t{ctx.version} << 32 | ctx.buildHash;
  }
  std::error_code ec;
  const std::filesystem::file_type type = std::filesystem::status(image_path, ec).type();
  if (type == std::filesystem::file_type::not_found || type == std::filesystem::file_type::none) {
    if (current == 0)
      ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::FILE_NOT_FOUND,
               deviceDescGet() + ": firmware image file '" + image_path + "' is not found");
    // Reading a missing image would fail this card on every use: the running
    // firmware stays.
    return false;
  }
  bool uploaded;
  try {
    uploaded = loader->firmwareUpload(current, image_path, second_path);
  } catch (...) {
    contextDrop();  // the chip may have been reset before the failure
    throw;
  }
  if (!uploaded) return false;
  // The new firmware publishes its context some time after its start.
  contextDrop();
  if (Tavi1p1FwLoader::pollUntil([this] { return fwContextGet().version != 0; })) return true;
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::FIRMWARE_LOAD_FAILED,
           "Firmware context is not published after upload");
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
