#pragma once
// Registers of the Tavi blocks that the command executor drives, as offsets
// inside their blocks or as fixed addresses.

#include <cstdint>

namespace TaviRegs {

// In a PE register block (and the slice's own block, index 4).
inline constexpr uint32_t kPeCommand = 0x10;
inline constexpr uint32_t kPeStatus = 0x20;

// In a DMA register block.
inline constexpr uint32_t kDmaWriteDesc = 0x10;
inline constexpr uint32_t kDmaWriteStatus = 0x20;
inline constexpr uint32_t kDmaReadDesc = 0x200010;
inline constexpr uint32_t kDmaReadStatus = 0x200020;
inline constexpr uint32_t kDmaFetchEnable = 0x300000;
inline constexpr uint32_t kDmaFetchWriteCmd = 0x300010;
inline constexpr uint32_t kDmaFetchReadCmd = 0x300020;
inline constexpr uint32_t kDmaFetchStatus = 0x300070;
inline constexpr uint32_t kDmaDescBytes = 16;

// PDMA block of the CPU subsystem.
inline constexpr uint32_t kPdmaStart = 0xF2040010;
inline constexpr uint32_t kPdmaStatus = 0xF2040020;
inline constexpr uint32_t kPdmaDesc = 0xF2040400;  // + 16 * channel
inline constexpr uint32_t kPdmaDescStride = 16;
inline constexpr uint32_t kPdmaDescBytes = 32;
inline constexpr int kPdmaChannels = 16;
inline constexpr uint32_t kPdmaVpCmd = 0x40000;
inline constexpr uint32_t kPdmaVpCfg = 0x80000;

inline constexpr uint32_t kPollTimeout = 0xF0040000;  // first DTCM word, read by the firmware
inline constexpr uint32_t kAissReset = 0xF2094008;
inline constexpr uint32_t kAissResetAssert = 0x3FFFFE;
inline constexpr uint32_t kAissResetRelease = 0x3FFFFF;

// PE configuration registers are written in whole 160-byte rows.
inline constexpr uint32_t kConfigRowBytes = 160;

}  // namespace TaviRegs
