#pragma once
// The register protocol of the generation-1.1 boot ROM, as the host drives it
// (device addresses; every access is a 32-bit register read or write). The
// boot-ROM stand-in of the tests speaks the same constants.

#include <cstddef>
#include <cstdint>

#include "LCL/FirmwareContext.h"

namespace LCL::bootrom {

// Holds S, the address of the boot ROM's status block.
inline constexpr uint64_t kStatusBlockPointer = 0xF20CC028;
inline constexpr uint32_t kStatusBlockMin = 0xF20CC000;
inline constexpr uint32_t kStatusBlockMax = 0xF20CFFFF;

// Offsets inside the status block.
inline constexpr uint32_t kStatus0 = 0x00;        // bit 12: a firmware runs
inline constexpr uint32_t kStatus1 = 0x04;        // bit 16: a firmware runs
inline constexpr uint32_t kLoaderState = 0x08;    // bit 12: a firmware runs; 1 or 2: ready
inline constexpr uint32_t kWindowAddress = 0x10;  // where a chunk's data goes
inline constexpr uint32_t kWindowSize = 0x14;     // bytes; bounds each chunk
inline constexpr uint32_t kChunkDestLow = 0x18;
inline constexpr uint32_t kChunkDestHigh = 0x1C;
inline constexpr uint32_t kChunkLength = 0x20;  // bytes
inline constexpr uint32_t kCommand = 0x24;      // back to 0 once the boot ROM took it

inline constexpr uint32_t kStatus0Running = 1u << 12;
inline constexpr uint32_t kStatus1Running = 1u << 16;
inline constexpr uint32_t kLoaderRunning = 1u << 12;
inline constexpr uint32_t kLoaderReadyFirst = 1;  // also rules out a running firmware
inline constexpr uint32_t kLoaderReadyNext = 2;

inline constexpr uint32_t kCommandLoadMemory = 0x20;
inline constexpr uint32_t kCommandLoadCfg = 0x10;
inline constexpr uint32_t kCommandStart = 0x100;

// Written at the start of every upload.
inline constexpr uint64_t kUploadSetup = 0xF2020004;
inline constexpr uint32_t kUploadSetupValue = 0x70000;

// Reset: bits 2 and 13 of the control word cleared, bits 8, 9 and 31 set, then
// bit 31 of the pulse register held for 1 ms.
inline constexpr uint64_t kResetControl = 0xF2020014;
inline constexpr uint32_t kResetControlKeep = 0x7FFFDCFB;
inline constexpr uint32_t kResetControlSet = 0x80000300;
inline constexpr uint64_t kResetPulse = 0xF2020008;
inline constexpr uint32_t kResetPulseBit = 0x80000000;

// The heartbeat word of the generation-1.1 firmware context: the host writes 1
// before the start command, and it reads 0 once the firmware has started.
inline constexpr uint64_t kFirmwareContext = 0xF20CC070;
inline constexpr uint64_t kStartFlag = kFirmwareContext + offsetof(fwContext, heartbeat);

// Destinations: memory sections below CSRAM are seen by the boot ROM 0xF0000000
// higher; the CFG goes to 0.
inline constexpr uint32_t kMemoryViewLimit = 0xFCFFFFFF;
inline constexpr uint64_t kMemoryViewOffset = 0xF0000000;

}  // namespace LCL::bootrom
