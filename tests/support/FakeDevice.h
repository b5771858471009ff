/*
 * Lets code written against the device interface run without a card. A test sets the answers in
 * the public members, hands the object over as an LCL::AiDeviceIf, and afterwards compares the
 * recorded lines, whose order is the order of the calls. No device memory is modelled: what is
 * sent is only written into the record, and what is received is a counting pattern. The members
 * are shared without a lock, so calls from several threads need outside ordering.
 */
#pragma once
// A stand-in accelerator device: reports the mode it is given and records
// every call, with the bytes it was handed, as one line of text each.

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "LCL/AiDeviceIf.h"

namespace zqtest {

// The type query, ping, clearActiveModel, the allocator request, register access and firmwareLoad
// leave no line in the record.
class FakeDevice : public LCL::AiDeviceIf {
 public:
  explicit FakeDevice(LCL::OpMode mode = LCL::OpMode::HARDWARE,
                      ZQ::DEVICE_TYPES type = ZQ::TAVI)
      : mode_(mode), type_(type) {}

  // What the device answers.
  struct Wait {
    int ticket;        // -1: the wait expired; otherwise the awaited ticket is echoed
    double duration;   // milliseconds
    bool fail = false; // throw instead of answering
  };
  // Used up from the front, one entry per wait, so the entries must be queued in the order of the
  // waits.
  std::deque<Wait> waits;           // one per processingWait; empty: echo, 0 ms
  int next_ticket = 1;
  uint8_t receive_fill = 0xD0;      // dataReceive writes fill, fill + 1, ...
  LCL::RuntimeStatus status;
  LCL::DeviceProperties properties;
  std::vector<std::string> calls;

  void initialize() override { calls.push_back("initialize"); }
  LCL::OpMode opModeGet() override {
    calls.push_back("opModeGet");
    return mode_;
  }
  void close() override {
    calls.push_back("close");
    // Only the reported mode changes; the other methods go on answering after a close.
    mode_ = LCL::OpMode::CLOSED;
  }
  LCL::DeviceProperties propertiesGet() override {
    calls.push_back("propertiesGet");
    return properties;
  }
  ZQ::DEVICE_TYPES deviceTypeGet() override { return type_; }
  LCL::RuntimeStatus runtimeStatusGet() override {
    calls.push_back("runtimeStatusGet");
    return status;
  }
  bool ping() override { return true; }
  // The model's bytes are turned into text during the call, so later changes to them do not alter
  // the record. Unless data is null, it must cover region.size bytes. The requested region is
  // returned as the place of loading.
  LCL::MemoryRegion ensureModelLoaded(const LCL::ModelDescriptor& model, double timeout_ms,
                                      bool verify) override {
    calls.push_back(fmt::format("ensureModelLoaded {} data={} id={} timeout={} verify={}",
                                region(model.region), bytes(model.data, model.region.size),
                                model.id, timeout_ms, verify));
    return model.region;
  }
  void clearActiveModel() override {}
  void dataSend(const LCL::MemoryRegion& dst, const LCL::DataBuffer& src, double timeout_ms) override {
    calls.push_back(fmt::format("dataSend {} {} timeout={}", region(dst), buffer(src), timeout_ms));
  }
  void dataReceive(const LCL::MemoryRegion& src, LCL::DataBuffer& dst, double timeout_ms) override {
    // Recorded before the fill, so the line shows what the buffer held on entry.
    calls.push_back(fmt::format("dataReceive {} {} timeout={}", region(src), buffer(dst), timeout_ms));
    auto* out = static_cast<uint8_t*>(dst.data);
    // With the default fill, three elements receive 208, 209 and 210; the cast wraps past 255 back
    // to 0.
    for (size_t i = 0; i < dst.element_count; ++i) out[i] = static_cast<uint8_t>(receive_fill + i);
  }
  void dataMove(const LCL::MemoryRegion&, const LCL::MemoryRegion&, double) override {
    calls.push_back("dataMove");
  }
  int processingStart(const LCL::MemoryRegion& commands, bool flag) override {
    const int ticket = next_ticket++;
    calls.push_back(fmt::format("processingStart {} flag={} -> {}", region(commands), flag, ticket));
    return ticket;
  }
  LCL::ProcessingResult processingWait(int ticket, double timeout_ms) override {
    // Recorded before the scripted answer is looked up, so a wait that throws still leaves its
    // line.
    calls.push_back(fmt::format("processingWait {} timeout={}", ticket, timeout_ms));
    LCL::ProcessingResult result;
    result.ticket = ticket;
    if (!waits.empty()) {
      const Wait w = waits.front();
      // Removed before the throw, so the wait after a failure meets the next entry.
      waits.pop_front();
      if (w.fail) throw std::runtime_error("device failure");
      result.ticket = w.ticket == -1 ? -1 : ticket;
      result.duration = w.duration;
    }
    return result;
  }
  LCL::MemoryAllocator& memoryAllocatorGet(LCL::DeviceMemoryType) override {
    // No allocators exist here; the request fails the way std::map::at does for a missing key.
    throw std::out_of_range("map::at");
  }
  void regWrite(uint64_t, uint32_t) override {}
  uint32_t regRead(uint64_t) override { return 0; }
  void regBlockWrite(uint64_t, const uint32_t*, uint32_t) override {}
  void regBlockRead(uint64_t, uint32_t*, uint32_t) override {}
  bool firmwareLoad(const std::string&, const std::string&) override { return false; }

  // Drops the calls recorded so far.
  void clearCalls() { calls.clear(); }

 private:
  static std::string region(const LCL::MemoryRegion& r) {
    return fmt::format("[type={} addr={:#x} size={}]", static_cast<unsigned>(r.type), r.addr, r.size);
  }
  // Bytes appear in decimal, as in {1 2 255}. Null data gives {} whatever the length.
  static std::string bytes(const void* data, uint64_t n) {
    std::string text = "{";
    const auto* p = static_cast<const uint8_t*>(data);
    for (uint64_t i = 0; i < n && p != nullptr; ++i) text += fmt::format("{}{}", i ? " " : "", p[i]);
    return text + "}";
  }
  // A shape of 2 by 3 prints as {2 3}; the doubled braces in the format string stand for literal
  // ones.
  static std::string buffer(const LCL::DataBuffer& b) {
    std::string shape;
    for (size_t d : b.shape) shape += fmt::format("{}{}", shape.empty() ? "" : " ", d);
    return fmt::format("buffer(id={} name='{}' shape={{{}}} type={} size={} external={} data={})",
                       b.id, b.name, shape, ZQ::BasicTensor::typeName(b.element_type),
                       b.element_size, b.is_external, bytes(b.data, b.element_count * b.element_size));
  }

  LCL::OpMode mode_;
  ZQ::DEVICE_TYPES type_;
};

}  // namespace zqtest
