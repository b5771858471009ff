#pragma once
// The firmware message ring over one fake card: the card, its firmware (the
// stand-in thread, or only its records), a session, the device handle and
// the ring set up as a device sets it up.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CardSession.h"
#include "Eventually.h"
#include "FakeChip.h"
#include "Failure.h"
#include "FirmwareEmulator.h"
#include "LCL/TaviRPC.h"

namespace lcltest {

using LCL::RpcMsg;
using LCL::TaviRPC;
using LCL::TaviRPCImpl;
using ZQ::ZQErrorID;
using zqtest::FirmwareConfig;
using zqtest::FirmwareEmulator;
using zqtest::LoggedMessage;
using zqtest::Reply;
using zqtest::cda::CardSession;
using zqtest::cda::FakeChip;
using zqtest::cda::FakePcie;
using zqtest::cda::FirmwareLayout;

inline constexpr uint32_t kHostRingCaps = LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING;
inline constexpr uint32_t kDeviceRingCaps = LCL::FW_CAP_RPC;
inline constexpr double kLong = 20000.0;  // ms: answers that must come
inline constexpr uint64_t kDdrBase = 0x80000000;  // DDR in the firmware's DMA view
inline constexpr uint64_t kBufferBus = 0x81000000;  // the driver's first block
inline constexpr uint64_t kDescArea = 0xFD100000;
inline constexpr size_t kMiB = size_t{1} << 20;

struct RingOptions {
  uint32_t caps = kHostRingCaps;
  int row = 0;                       // the card's layout preset
  uint32_t descAreaSize = 0x1400;    // 21 descriptors a bank
  uint64_t largestBlock = 0;         // the driver refuses larger DMA blocks; 0: none
  bool firmware = true;              // false: only the records, nothing answers
  bool initialize = true;
};

struct Ring {
  FakePcie fake;
  std::unique_ptr<FakeChip> chip;
  std::unique_ptr<FirmwareEmulator> fw;
  FirmwareLayout at{};
  std::unique_ptr<CardSession> cards;
  std::shared_ptr<CDA::CDA_Device> device;
  LCL::fwContext context{};
  std::shared_ptr<TaviRPC> rpc;

  explicit Ring(const RingOptions& o = {}) {
    chip = std::make_unique<FakeChip>(fake, zqtest::cda::layoutPreset(o.row));
    FirmwareConfig config;
    config.records.capabilities = o.caps;
    config.records.udma.descAreaSize = o.descAreaSize;
    config.records.udma.descAreaAddr = kDescArea;
    config.records.udma.ddrBase = kDdrBase;
    if (o.firmware) {
      fw = std::make_unique<FirmwareEmulator>(fake, *chip, config);
      at = fw->layout();
    } else {
      at = chip->publishFirmware(config.records);
    }
    fake.largestBlock = o.largestBlock;
    fake.loadDriver({chip->address()});
    cards = std::make_unique<CardSession>();
    device = std::make_shared<CDA::CDA_Device>(cards->handle(*chip));
    context = chip->get<LCL::fwContext>(at.context);
    rpc = std::make_shared<TaviRPC>(device, context);
    if (o.initialize) {
      EXPECT_TRUE(rpc->initialize());
    }
  }

  TaviRPCImpl& impl() { return rpc->implGet(); }
  LCL::TaviDMA& dma() { return rpc->dmaGet(); }
  std::string desc() const { return std::string(chip->preset().typeName) + "[ #0, bus 3, dev 0 ]"; }
  LCL::RpcControl control() const { return chip->get<LCL::RpcControl>(at.control); }
  std::vector<LoggedMessage> log() const { return fw->log(); }
  // The logged messages of one operation.
  std::vector<RpcMsg> sent(uint16_t opcode) const {
    std::vector<RpcMsg> out;
    for (const LoggedMessage& m : log())
      if ((m.message.opcode & LCL::kRpcOpcodeMask) == opcode) out.push_back(m.message);
    return out;
  }
  std::vector<uint8_t> ddr(uint64_t offset, size_t len) const {
    std::vector<uint8_t> out(len);
    chip->ddrRead(offset, out.data(), len);
    return out;
  }

  // What must be back after any failure: every bounce block, no ticket in
  // flight, no busy slot.
  struct Held {
    size_t freeBytes;
    size_t largest;
    bool check;
    size_t busy;
    size_t completed;
    bool operator==(const Held&) const = default;
  };
  Held held() {
    LCL::MemoryAllocator& a = dma().allocatorGet();
    return {a.totalFree(), a.largestFree(), a.check(), impl().busySlotsGet(), impl().completedGet()};
  }

  // Sixteen EXECs, each taken before the next is posted (the head never
  // blocks), all answered: every slot is busy until a wait reaps it.
  void fillSlots(std::vector<int>& tickets) {
    for (int i = 0; i < 16; ++i) {
      tickets.push_back(rpc->processingStart(0xFD000000, 0x10));
      ASSERT_TRUE(eventually([&] { return log().size() == tickets.size(); }));
    }
    ASSERT_TRUE(eventually([&] { return log().back().answered; }));
  }
};

// Bytes that differ from offset to offset.
inline std::vector<uint8_t> pattern(size_t len, uint32_t seed = 1) {
  std::vector<uint8_t> out(len);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  return out;
}


inline RpcMsg message(uint16_t opcode, uint64_t dev, uint64_t host, uint32_t len, uint32_t flags,
                      uint32_t ticket) {
  RpcMsg m{};
  m.opcode = opcode;
  m.devAddr = dev;
  m.hostAddr = host;
  m.len = len;
  m.flags = flags;
  m.ticket = ticket;
  return m;
}

inline std::vector<uint8_t> bytesOf(const RpcMsg& m) {
  std::vector<uint8_t> out(sizeof m);
  memcpy(out.data(), &m, sizeof m);
  return out;
}

}  // namespace lcltest
