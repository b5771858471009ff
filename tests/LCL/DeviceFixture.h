#pragma once
// An accelerator device over one fake card: the card with its firmware's
// records, a session over it, and a device whose data and processing
// operations are scripted.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "CardSession.h"
#include "FakeChip.h"
#include "Failure.h"
#include "LCL/TaviDevicePcie.h"
#include "Utilities/ErrorHandling.h"

namespace lcltest {

using LCL::TaviDevicePcie;
using ZQ::ZQErrorID;
using zqtest::cda::CardPreset;
using zqtest::cda::CardSession;
using zqtest::cda::FakeChip;
using zqtest::cda::FakePcie;
using zqtest::cda::FirmwareLayout;
using zqtest::cda::FirmwareRecords;

inline constexpr uint32_t kHostRing = LCL::FW_CAP_RPC | LCL::FW_CAP_HOST_RING;
inline constexpr uint64_t MiB = uint64_t{1} << 20;

// A device with the operations of the concrete classes scripted: enough to
// reach what the base and the PCIe class do.
class TestDevice : public TaviDevicePcie {
 public:
  using TaviDevicePcie::TaviDevicePcie;

  LCL::MemoryRegion ensureModelLoaded(const LCL::ModelDescriptor& model, double, bool) override {
    return model.region;
  }
  void dataSend(const LCL::MemoryRegion&, const LCL::DataBuffer&, double) override {}
  void dataReceive(const LCL::MemoryRegion&, LCL::DataBuffer&, double) override {}
  void dataMove(const LCL::MemoryRegion&, const LCL::MemoryRegion&, double) override {}

  // ping's two steps: what they were given, and how they end.
  enum class Outcome { Answer, ZqError, StdError, Other };
  Outcome start = Outcome::Answer;
  Outcome wait = Outcome::Answer;
  std::vector<std::string> calls;
  int processingStart(const LCL::MemoryRegion& commands, bool flag) override {
    calls.push_back("start type=" + std::to_string(static_cast<unsigned>(commands.type)) +
                    " addr=" + std::to_string(commands.addr) + " size=" +
                    std::to_string(commands.size) + " flag=" + std::to_string(flag));
    end(start);
    return 7;
  }
  LCL::ProcessingResult processingWait(int ticket, double timeout_ms) override {
    calls.push_back("wait " + std::to_string(ticket) + " timeout=" + std::to_string(timeout_ms));
    end(wait);
    LCL::ProcessingResult result;
    result.ticket = ticket;
    return result;
  }

  LCL::TaviRPC* rpc() { return rpc_.get(); }
  LCL::ModelCache* cache() { return cache_.get(); }
  uint64_t ddrBase() const { return ddrBase_; }
  bool initialized() const { return initialized_; }

 private:
  static void end(Outcome o) {
    switch (o) {
      case Outcome::Answer: return;
      case Outcome::ZqError:
        ZQ_ERROR(ZQ::ErrorType::CRITICAL, ZQErrorID::TIMEOUT, "no answer");
      case Outcome::StdError: throw std::runtime_error("gone");
      case Outcome::Other: throw 5;
    }
  }
};

// The failure f ends in, which must be a CRITICAL record.
template <typename F>
Failure criticalFailureOf(F&& f) {
  const Failure failure = failureOf(f);
  const auto records = ZQ::ErrorHandling::get_error_collection().records();
  EXPECT_TRUE(!records.empty() && records.back().type == static_cast<uint32_t>(ZQ::ErrorType::CRITICAL))
      << failure;
  return failure;
}

// One card on the stand-in platform, its firmware's records, a session over
// it. One at a time: each case makes its own.
struct Card {
  FakePcie fake;
  std::unique_ptr<FakeChip> chip;
  std::unique_ptr<CardSession> cards;
  FirmwareLayout at{};

  // records: what the firmware publishes; null: nothing.
  void start(const CardPreset& preset, const FirmwareRecords* records) {
    chip = std::make_unique<FakeChip>(fake, preset);
    if (records) at = chip->publishFirmware(*records);
    fake.loadDriver({chip->address()});
    cards = std::make_unique<CardSession>();
  }
  void start(const FirmwareRecords& records, int row = 0) {
    start(zqtest::cda::layoutPreset(row), &records);
  }
  std::unique_ptr<TestDevice> device() {
    const CardPreset& p = chip->preset();
    return std::make_unique<TestDevice>(
        p.type, 0, cards->handle(*chip),
        p.gen11 ? TaviDevicePcie::kContextAddrGen1p1 : TaviDevicePcie::kContextAddrGen1);
  }
  std::string desc() const {
    return std::string(chip->preset().typeName) + "[ #0, bus 3, dev 0 ]";
  }
  LCL::RpcControl control() const { return chip->get<LCL::RpcControl>(at.control); }
  // The driver numbers DMA blocks from 1.
  bool block(uint32_t index) const { return fake.blockExists(chip->address(), index); }
};

}  // namespace lcltest
