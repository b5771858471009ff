#pragma once
// Records the accelerator's firmware publishes in device memory (little-endian;
// the host only reads them). Reserved words may hold anything.

#include <cstddef>
#include <cstdint>

namespace LCL {

struct fwContext {
  uint32_t version;  // major 31-24, minor 23-16, build 15-0; 0 = not yet published
  uint32_t buildHash;
  uint32_t capabilities;
  uint32_t reserved0;
  uint32_t heartbeat;
  uint32_t rpcControlAddr;
  uint32_t rpcRingAddr;
  uint32_t reserved1[7];
  uint32_t memSizeAddr;
  uint32_t statusAddr;
  uint32_t addressWord64;
  uint32_t udmaInfoAddr;
  uint32_t addressWord72;
};

// Capability bits.
inline constexpr uint32_t FW_CAP_RPC = 1u << 6;        // the firmware serves the message ring
inline constexpr uint32_t FW_CAP_HOST_RING = 1u << 7;  // ring and bounce buffer in host memory
inline constexpr uint32_t FW_CAP_IRQ = 1u << 13;       // completion raises an interrupt
// All ones in bits 19-0 marks a context without services.
inline constexpr uint32_t FW_CAP_NONE_MASK = 0xFFFFFu;

struct MemSizeInfo {
  uint16_t reserved0;
  uint16_t csramKB;
  uint16_t ddrMB;
  uint16_t reserved1;
};

#pragma pack(push, 4)
struct UdmaInfo {
  uint32_t reserved0;
  uint32_t descAreaSize;
  uint64_t ddrBase;
  uint32_t descAreaAddr;
  uint32_t reserved1;
};
#pragma pack(pop)

struct FwStatus {
  uint16_t frequencyMHz;
  int8_t temperatureC;
  uint8_t reserved[13];
};

struct FwStatus1p1 {
  uint32_t freqAissMHz;
  uint32_t freqCpuMHz;
  uint32_t freqDdrMHz;
  int32_t temperatureC;
  int32_t vddOffsetMv;
  uint32_t disabledBlocks;
  uint32_t powerBlocks;
  uint32_t activePEs;
  uint32_t flags;
  uint32_t throttleCount;
  uint32_t reserved[2];
};

static_assert(sizeof(fwContext) == 76);
static_assert(offsetof(fwContext, rpcControlAddr) == 20 && offsetof(fwContext, rpcRingAddr) == 24);
static_assert(offsetof(fwContext, memSizeAddr) == 56 && offsetof(fwContext, statusAddr) == 60);
static_assert(offsetof(fwContext, udmaInfoAddr) == 68);
static_assert(sizeof(MemSizeInfo) == 8 && offsetof(MemSizeInfo, csramKB) == 2 &&
              offsetof(MemSizeInfo, ddrMB) == 4);
static_assert(sizeof(UdmaInfo) == 24 && offsetof(UdmaInfo, descAreaSize) == 4 &&
              offsetof(UdmaInfo, ddrBase) == 8 && offsetof(UdmaInfo, descAreaAddr) == 16);
static_assert(sizeof(FwStatus) == 16 && offsetof(FwStatus, temperatureC) == 2);
static_assert(sizeof(FwStatus1p1) == 48 && offsetof(FwStatus1p1, temperatureC) == 12 &&
              offsetof(FwStatus1p1, throttleCount) == 36);

}  // namespace LCL
