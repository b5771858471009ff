#pragma once
// Wire layout of the firmware message ring and of the DMA descriptors, shared
// by the host side and every firmware that serves them (little-endian).

#include <cstddef>
#include <cstdint>

namespace LCL {

enum RpcOpcode : uint16_t {
  RPC_SEND = 1,  // host to device
  RPC_RECV = 2,  // device to host
  RPC_EXEC = 3,  // run the command list at devAddr
  RPC_MOVE = 4,  // device to device
};

inline constexpr uint16_t kRpcOpcodeMask = 0x7FFF;
inline constexpr uint16_t kRpcDoneBit = 0x8000;    // set by the firmware, last
inline constexpr uint32_t kRpcFlagsTransfer = 0x10;  // SEND and RECV
inline constexpr uint32_t kRpcFlagsChain = 0x1;      // data described by a descriptor chain
inline constexpr uint32_t kRpcSlots = 16;
inline constexpr uint32_t kRpcSlotBytes = 32;
// After publishing the tail the host writes kRpcDoorbellValue here.
inline constexpr uint64_t kRpcDoorbellAddr = 0xF203000C;
inline constexpr uint32_t kRpcDoorbellValue = 0x40;
inline constexpr double kRpcTicksPerMs = 1500.0;

// The ring's control block, always in device memory.
#pragma pack(push, 4)
struct RpcControl {
  uint64_t base;  // host-ring mode: bus address of the host's locked buffer
  uint8_t reserved0[8];
  uint32_t size;  // number of slots; must be 16
  uint32_t tail;  // producer index, published by the host
  uint8_t reserved1[16];
  uint32_t head;  // consumer index, advanced by the firmware
};
#pragma pack(pop)

// One 32-byte slot: the request as the host writes it, rewritten in place by
// the firmware's reply.
#pragma pack(push, 1)
struct RpcMsg {
  uint16_t opcode;  // bits 14-0 the operation, bit 15 done
  uint16_t notify;
  union {
    struct {
      uint64_t devAddr;
      union {
        uint64_t hostAddr;
        struct {
          uint32_t execLen;  // EXEC: command-list length in bytes
          uint32_t execFlags;
        };
      };
      uint32_t len;
      uint32_t flags;
      uint32_t ticket;  // MOVE: the DMA channel
    };
    struct {
      uint32_t error;  // 0: success
      uint64_t extStatus;
      uint8_t replyReserved[8];
      uint64_t ticks;  // firmware ticks, kRpcTicksPerMs to the millisecond
    };
  };
};
#pragma pack(pop)

// A DMA descriptor, built in host memory and fetched by the device into the
// CSRAM descriptor area.
#pragma pack(push, 4)
struct DmaDescriptor {
  uint64_t sys_addr;  // device side (a link descriptor: where the next block goes)
  uint32_t reserved0;
  uint64_t ext_addr;  // host bus address (a link descriptor: of the next block)
  uint32_t reserved1;
  uint32_t dma_size : 24;
  uint32_t flags : 8;
  uint32_t reserved2;
  uint64_t next_desc;  // device address of the next descriptor; 0 ends the chain
};
#pragma pack(pop)

inline constexpr uint8_t kDmaFlagSendIrq = 0x01;
inline constexpr uint8_t kDmaFlagUseNext = 0x20;

static_assert(sizeof(RpcControl) == 44);
static_assert(offsetof(RpcControl, size) == 16 && offsetof(RpcControl, tail) == 20 &&
              offsetof(RpcControl, head) == 40);
static_assert(sizeof(RpcMsg) == kRpcSlotBytes);
static_assert(offsetof(RpcMsg, notify) == 2 && offsetof(RpcMsg, devAddr) == 4 &&
              offsetof(RpcMsg, hostAddr) == 12 && offsetof(RpcMsg, execLen) == 12 &&
              offsetof(RpcMsg, execFlags) == 16 && offsetof(RpcMsg, len) == 20 &&
              offsetof(RpcMsg, flags) == 24 && offsetof(RpcMsg, ticket) == 28);
static_assert(offsetof(RpcMsg, error) == 4 && offsetof(RpcMsg, extStatus) == 8 &&
              offsetof(RpcMsg, ticks) == 24);
static_assert(sizeof(DmaDescriptor) == 40);
static_assert(offsetof(DmaDescriptor, ext_addr) == 12 && offsetof(DmaDescriptor, next_desc) == 32);

}  // namespace LCL
