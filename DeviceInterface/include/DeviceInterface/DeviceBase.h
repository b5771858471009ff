#pragma once
// The register and memory interface the command executor drives a device
// through. The order of the virtual operations is part of the interface.

#include <cstdint>
#include <string>

// Classes and data a host may use directly are exported from the plug-in.
#define ZQ_DEVIF_EXPORT __attribute__((visibility("default")))
// Helpers inside an exported class that are no part of its interface.
#define ZQ_DEVIF_LOCAL __attribute__((visibility("hidden")))

class ZQ_DEVIF_EXPORT Device {
 public:
  virtual ~Device();

  virtual void Write8(uint32_t address, uint32_t length, const uint8_t* data) = 0;
  virtual void Read8(uint32_t address, uint32_t length, uint8_t* data) = 0;
  virtual void BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                                     const uint32_t* data) = 0;
  virtual void WriteRegister(uint32_t address, uint32_t value) = 0;
  virtual uint32_t ReadRegister(uint32_t address) = 0;
  // Command streams are run by TaviDevice; a device itself refuses them.
  virtual void run_e24_cmds(uint32_t address, uint32_t count);
  // Word by word through WriteRegister / ReadRegister; trailing bytes of a
  // length that is not a multiple of 4 are left alone.
  virtual void BypassWrite8(uint32_t address, uint32_t length, const uint8_t* data);
  virtual void BypassRead8(uint32_t address, uint32_t length, uint8_t* data);
  virtual uint64_t Time();
  // Statistics hooks: no device gives them behaviour.
  virtual void Idle(int);
  virtual void CollectStat(int, uint64_t);
  virtual void AddStatLayer(const std::string&);
  virtual std::string DumpStat();
  virtual std::string DumpLayerStat();
};
