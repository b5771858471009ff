#pragma once
// The accelerator device interface the runtime and the register-level adapter
// program against, with the records that cross it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "LCL/MemoryRegion.h"
#include "zq_m4r/DeviceTypes.h"

namespace LCL {

enum class OpMode : uint32_t {
  HARDWARE = 0,  // a real device; the only mode the runtime uses
  CLOSED = 1,
  DUMMY = 2,     // the handle is a simulated device
};

struct DeviceProperties {
  ZQ::DEVICE_TYPES type = ZQ::DEV_TYPE_MIN;
  uint64_t index = 0;                               // among the scanned devices of its type
  std::map<DeviceMemoryType, size_t> memSizes;      // bytes; empty without a message ring
  std::map<uint64_t, uint64_t> addressSpaces;       // BAR index to BAR size
  uint64_t fwVersion = 0;                           // fwContext version (low) and build hash (high)
  uint64_t fwContextAddr = 0;
  std::string description;
};

struct RuntimeStatus {
  std::optional<double> temperature_C;
  std::optional<double> frequency_MHz;
};

struct ProcessingResult {
  int ticket = -1;    // the ticket waited for; -1 when the wait expired
  DataBuffer data;    // always empty
  double duration = 0.0;  // device processing time, milliseconds
};

struct ModelDescriptor {
  MemoryRegion region;             // working location of the constants in device memory
  const uint8_t* data = nullptr;   // host image of region.size bytes
  uint64_t id = 0;                 // cache key chosen by the model compiler
};

// Timeouts are milliseconds; a negative timeout means no limit.
class AiDeviceIf {
 public:
  virtual ~AiDeviceIf() = default;

  virtual void initialize() = 0;
  virtual OpMode opModeGet() = 0;
  virtual void close() = 0;
  virtual DeviceProperties propertiesGet() = 0;
  virtual ZQ::DEVICE_TYPES deviceTypeGet() = 0;
  virtual RuntimeStatus runtimeStatusGet() = 0;
  virtual bool ping() = 0;
  virtual MemoryRegion ensureModelLoaded(const ModelDescriptor& model, double timeout_ms, bool verify) = 0;
  virtual void clearActiveModel() = 0;
  virtual void dataSend(const MemoryRegion& dst, const DataBuffer& src, double timeout_ms) = 0;
  virtual void dataReceive(const MemoryRegion& src, DataBuffer& dst, double timeout_ms) = 0;
  virtual void dataMove(const MemoryRegion& src, const MemoryRegion& dst, double timeout_ms) = 0;
  // Returns the ticket to wait for.
  virtual int processingStart(const MemoryRegion& commands, bool flag) = 0;
  virtual ProcessingResult processingWait(int ticket, double timeout_ms) = 0;
  virtual MemoryAllocator& memoryAllocatorGet(DeviceMemoryType type) = 0;
  virtual void regWrite(uint64_t address, uint32_t value) = 0;
  virtual uint32_t regRead(uint64_t address) = 0;
  virtual void regBlockWrite(uint64_t address, const uint32_t* words, uint32_t count) = 0;
  virtual void regBlockRead(uint64_t address, uint32_t* words, uint32_t count) = 0;
  virtual bool firmwareLoad(const std::string& image_path, const std::string& second_path) = 0;
};

}  // namespace LCL
