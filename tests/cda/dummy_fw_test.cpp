// The simulated firmware driven the way the ring protocol drives a firmware:
// requests written into the host ring, the tail published and the doorbell
// rung through the device handle, replies found by their done bit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ErrorText.h"
#include "LCL/RpcProtocol.h"
#include "SimulatedScan.h"
#include "Utilities/ErrorHandling.h"

namespace zqtest::cda {
namespace {

using namespace std::chrono_literals;
using LCL::RpcMsg;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kContext = 0xF001FF08;
constexpr uint64_t kControl = 0xF001FF78;
constexpr uint64_t kTail = kControl + 20;
constexpr uint64_t kHead = kControl + 40;
constexpr uint64_t kDdr = 0x1000;  // DDR byte 0 in the firmware's DMA view
constexpr uint64_t kDdrBytes = 47u << 20;
constexpr uint64_t kDescArea = 0xFDBFEC00;
constexpr uint32_t kFailed = 0xFFFFFFFF;
constexpr auto kPatience = 20s;  // only a broken firmware takes this long

std::string taviConfig(const std::string& extra = "") {
  return R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {})" + extra +
         "}]}";
}

// A simulated device with firmware, made as a scan makes it.
struct Simulated {
  explicit Simulated(const std::string& config, const ScanType& type = kTaviScan) : scan(type) {
    writeConfig(config);
    scan.add();
    record = scan.devices().at(0);
    handle = scan.handle(record);
  }
  SimulatedScan scan;
  pci_dev* record = nullptr;
  CDA::CDA_Device handle;

  uint32_t heartbeat() { return handle.regRead(kContext + 16); }
  // Rings the doorbell and returns once the wake-up it caused has handled the
  // ring: the doorbell is delivered only while the worker waits.
  void wakeAndSettle() {
    const uint32_t before = heartbeat();
    handle.dummyInterruptGenerate();
    const auto deadline = Clock::now() + kPatience;
    while (heartbeat() == before && Clock::now() < deadline) std::this_thread::sleep_for(100us);
    EXPECT_NE(heartbeat(), before) << "the worker woke";
    handle.dummyInterruptGenerate();
  }
};

RpcMsg message(uint16_t opcode, uint32_t ticket = 0x7777) {
  RpcMsg m;
  memset(&m, 0, sizeof(m));
  m.opcode = opcode;
  m.ticket = ticket;
  return m;
}
RpcMsg transfer(uint16_t opcode, uint64_t device, uint64_t host, uint32_t len) {
  RpcMsg m = message(opcode);
  m.devAddr = device;
  m.hostAddr = host;
  m.len = len;
  m.flags = LCL::kRpcFlagsTransfer;
  return m;
}
RpcMsg send(uint64_t device, uint64_t host, uint32_t len) {
  return transfer(LCL::RPC_SEND, device, host, len);
}
RpcMsg recv(uint64_t device, uint64_t host, uint32_t len) {
  return transfer(LCL::RPC_RECV, device, host, len);
}
RpcMsg chain(uint16_t opcode, uint64_t device, uint64_t host, uint32_t len) {
  RpcMsg m = transfer(opcode, device, host, len);
  m.flags = LCL::kRpcFlagsChain;
  return m;
}
RpcMsg move(uint64_t src, uint64_t dst, uint32_t len) {
  RpcMsg m = message(LCL::RPC_MOVE, 1);
  m.devAddr = src;
  m.hostAddr = dst;
  m.len = len;
  return m;
}
RpcMsg exec(uint32_t execLen) {
  RpcMsg m = message(LCL::RPC_EXEC);
  m.devAddr = 0xFD000000;
  m.execLen = execLen;
  return m;
}

LCL::DmaDescriptor descriptor(uint64_t sys, uint64_t ext, uint32_t size, uint64_t next) {
  LCL::DmaDescriptor d;
  memset(&d, 0, sizeof(d));
  d.sys_addr = sys;
  d.ext_addr = ext;
  d.dma_size = size;
  d.flags = next ? LCL::kDmaFlagUseNext : LCL::kDmaFlagSendIrq;
  d.next_desc = next;
  return d;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return v;
}

// The host's side of the ring: slots at the start of a locked buffer, data
// after them.
class HostRing {
 public:
  static constexpr size_t kBytes = 0x400000;
  static constexpr size_t kData = 0x1000;

  explicit HostRing(CDA::CDA_Device& dev) : dev_(dev), buf_(dev.memAlloc(kBytes)) {
    memset(buf_.vaddr, 0, kBytes);
    dev_.memWrite(kControl, sizeof(buf_.paddr), &buf_.paddr);
    tail_ = dev_.regRead(kTail);
  }
  ~HostRing() { release(); }
  HostRing(const HostRing&) = delete;
  HostRing& operator=(const HostRing&) = delete;

  void release() {
    if (buf_.vaddr) dev_.memFree(buf_);
    buf_ = {};
  }
  uint8_t* data(size_t offset = 0) { return static_cast<uint8_t*>(buf_.vaddr) + kData + offset; }
  uint64_t bus(size_t offset = 0) const { return buf_.paddr + kData + offset; }
  uint64_t slotBus(uint32_t slot) const { return buf_.paddr + 32 * slot; }
  uint32_t tail() const { return tail_; }

  // Writes the requests into the next slots, publishes them with one tail
  // and rings once.
  std::vector<uint32_t> post(const std::vector<RpcMsg>& msgs) {
    std::vector<uint32_t> slots;
    for (const RpcMsg& m : msgs) {
      memcpy(slot(tail_), &m, sizeof(m));
      slots.push_back(tail_);
      tail_ = (tail_ + 1) % LCL::kRpcSlots;
    }
    dev_.regWrite(kTail, tail_);
    dev_.dummyInterruptGenerate();
    return slots;
  }
  uint32_t post(const RpcMsg& m) { return post(std::vector<RpcMsg>{m})[0]; }

  bool done(uint32_t s) {
    return __atomic_load_n(reinterpret_cast<uint16_t*>(slot(s)), __ATOMIC_ACQUIRE) &
           LCL::kRpcDoneBit;
  }
  // The reply once the done bit shows, waiting on completions in between.
  std::optional<RpcMsg> reply(uint32_t s) {
    const auto deadline = Clock::now() + kPatience;
    while (!done(s)) {
      if (Clock::now() > deadline) return std::nullopt;
      dev_.interruptWait(false, 0.05);
    }
    RpcMsg r;
    memcpy(&r, slot(s), sizeof(r));
    return r;
  }
  // Waits until the firmware has taken every message posted.
  bool taken() {
    const auto deadline = Clock::now() + kPatience;
    while (dev_.regRead(kHead) != tail_) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(100us);
    }
    return true;
  }
  std::vector<uint8_t> slotBytes(uint32_t s) { return {slot(s), slot(s) + 32}; }

 private:
  uint8_t* slot(uint32_t s) { return static_cast<uint8_t*>(buf_.vaddr) + 32 * s; }

  CDA::CDA_Device& dev_;
  CDA::CDA_Device::AllocMemDesc buf_;
  uint32_t tail_ = 0;
};

// A reply that completed with this error and tick count.
void expectReply(const std::optional<RpcMsg>& r, uint16_t opcode, uint32_t error, uint64_t ticks = 0) {
  ASSERT_TRUE(r) << "no reply";
  EXPECT_EQ(r->opcode, opcode | LCL::kRpcDoneBit);
  EXPECT_EQ(r->error, error);
  EXPECT_EQ(r->extStatus, 0u);
  EXPECT_EQ(r->ticks, ticks);
}

std::vector<std::string> recordTexts() {
  std::vector<std::string> out;
  for (const auto& r : ZQ::ErrorHandling::get_error_collection().records())
    out.push_back(errorMessage(r.message));
  return out;
}

bool recordAppears(const std::string& text) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    for (const std::string& t : recordTexts())
      if (t == text) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

std::string axi(uint64_t address) {
  return "AXI address " + std::to_string(address) + " for dummy device is out of supported ranges";
}
std::string droppedText(uint64_t address, uint64_t size) {
  return "Host address " + std::to_string(address) + " (" + std::to_string(size) +
         " bytes) for dummy device is outside its DMA memory: message dropped";
}

void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) { memcpy(v.data() + at, &x, 4); }

// ------------------------------------------------------------ published records

TEST(SimulatedFirmware, PublishesALegacyContextItsSizesAndStatus) {
  struct Case {
    const char* label;
    std::string config;
    const ScanType& scan;
    uint16_t ddrMB;
  };
  const Case cases[] = {
      {"TAVI, default DDR", taviConfig(), kTaviScan, 47},
      {"TAVI, 100 MiB", taviConfig(R"(, "ddr_size_mb": 100)"), kTaviScan, 100},
      {"BIG_FPGA in BAR 2",
       R"({"dummy_devices": [{"did": 32785, "vid": 4334, "bar2": 268435456, "rpc": {},
           "rpc_bar": 2, "ddr_size_mb": 0}]})",
       kBigFpgaScan, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Simulated sim(c.config, c.scan);
    ASSERT_NE(sim.record->os_ctx, nullptr);
    // Context, sizes, status, address word, descriptor area and control block.
    std::vector<uint8_t> got(0x9C);
    sim.handle.memRead(kContext, got.size(), got.data());
    std::vector<uint8_t> want(0x9C, 0);
    put32(want, 0, 0x00010001);
    put32(want, 8, 0xA0C5);
    memcpy(want.data() + 16, got.data() + 16, 4);  // the heartbeat counts
    put32(want, 20, 0xF001FF78);
    put32(want, 24, 0xF001FFA8);
    const uint8_t sizes[8] = {4, 4, 0xFB, 0x2F, static_cast<uint8_t>(c.ddrMB),
                              static_cast<uint8_t>(c.ddrMB >> 8), 2, 0};
    memcpy(want.data() + 0x30, sizes, 8);
    const uint8_t status[3] = {0xE2, 0x04, 37};  // 1250 MHz, 37 degrees C
    memcpy(want.data() + 0x38, status, 3);
    put32(want, 0x5C, 0x1400);
    put32(want, 0x60, 0x1000);
    put32(want, 0x68, 0xFDBFEC00);
    put32(want, 0x80, 16);
    EXPECT_EQ(got, want);
  }
}

// ------------------------------------------------------------ transfers

TEST(SimulatedFirmware, SendReceiveAndMoveReachDdrAndWindow) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);

  // Larger than any small size, ending at the DDR's last byte.
  const size_t big = 0x180005;
  const std::vector<uint8_t> a = pattern(big, 3);
  memcpy(ring.data(), a.data(), big);
  const uint64_t end = kDdr + kDdrBytes;
  expectReply(ring.reply(ring.post(send(end - big, ring.bus(), big))), LCL::RPC_SEND, 0);
  expectReply(ring.reply(ring.post(recv(end - big, ring.bus(big), big))), LCL::RPC_RECV, 0);
  EXPECT_EQ(std::vector<uint8_t>(ring.data(big), ring.data(2 * big)), a);

  // SEND to 0x1000 fills DDR byte 0 on: a MOVE, without the DMA base, takes
  // it from 0 into the window, where the handle reads it.
  const std::vector<uint8_t> b = pattern(64, 9);
  memcpy(ring.data(), b.data(), b.size());
  expectReply(ring.reply(ring.post(send(0x1000, ring.bus(), 64))), LCL::RPC_SEND, 0);
  expectReply(ring.reply(ring.post(move(0, 0xFD000000, 64))), LCL::RPC_MOVE, 0);
  std::vector<uint8_t> seen(64);
  sim.handle.memRead(0xFD000000, seen.size(), seen.data());
  EXPECT_EQ(seen, b);

  // DDR to DDR: byte 0x1000 is device address 0x1000 for MOVE, 0x2000 for SEND.
  const std::vector<uint8_t> c = pattern(0x100, 17);
  memcpy(ring.data(), c.data(), c.size());
  expectReply(ring.reply(ring.post(send(0x2000, ring.bus(), 0x100))), LCL::RPC_SEND, 0);
  expectReply(ring.reply(ring.post(move(0x1000, 0x2000, 0x100))), LCL::RPC_MOVE, 0);
  expectReply(ring.reply(ring.post(recv(0x3000, ring.bus(0x1000), 0x100))), LCL::RPC_RECV, 0);
  EXPECT_EQ(std::vector<uint8_t>(ring.data(0x1000), ring.data(0x1100)), c);

  // The window: SEND to 0xFD000010 writes its byte 0x0D000010; RECV reads it.
  memcpy(ring.data(), b.data(), 10);
  expectReply(ring.reply(ring.post(send(0xFD000010, ring.bus(), 10))), LCL::RPC_SEND, 0);
  sim.handle.memRead(0xFD000010, 10, seen.data());
  EXPECT_EQ(std::vector<uint8_t>(seen.begin(), seen.begin() + 10),
            std::vector<uint8_t>(b.begin(), b.begin() + 10));
  const uint8_t word[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  sim.handle.memWrite(0xFD100001, 4, word);
  expectReply(ring.reply(ring.post(recv(0xFD100001, ring.bus(0x2000), 4))), LCL::RPC_RECV, 0);
  EXPECT_EQ(memcmp(ring.data(0x2000), word, 4), 0);
}

// Descriptor chains, which the host never sends: the chain comes first, link
// descriptors fetch the next block of descriptors into the descriptor area.
TEST(SimulatedFirmware, ChainsMoveEveryDescriptorsData) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);
  const uint64_t at = kDdr + 0x10000;  // where the chain lands
  const std::vector<uint8_t> a = pattern(100, 1), b = pattern(50, 2);
  memcpy(ring.data(0x1000), a.data(), a.size());
  memcpy(ring.data(0x2000), b.data(), b.size());

  // head: data, link; next block: data.
  auto build = [&](uint64_t hostA, uint64_t hostB) {
    const LCL::DmaDescriptor head[2] = {
        descriptor(kDdr + 0x100, hostA, 100, at + 40),
        descriptor(kDescArea, ring.bus(0x100), 40, kDescArea),
    };
    memcpy(ring.data(), head, sizeof(head));
    const LCL::DmaDescriptor next = descriptor(kDdr + 0x300, hostB, 50, 0);
    memcpy(ring.data(0x100), &next, sizeof(next));
  };
  build(ring.bus(0x1000), ring.bus(0x2000));
  expectReply(ring.reply(ring.post(chain(LCL::RPC_SEND, at, ring.bus(), 80))), LCL::RPC_SEND, 0);
  build(ring.bus(0x3000), ring.bus(0x4000));
  expectReply(ring.reply(ring.post(chain(LCL::RPC_RECV, at, ring.bus(), 80))), LCL::RPC_RECV, 0);
  EXPECT_EQ(std::vector<uint8_t>(ring.data(0x3000), ring.data(0x3000 + 100)), a);
  EXPECT_EQ(std::vector<uint8_t>(ring.data(0x4000), ring.data(0x4000 + 50)), b);
}

// ------------------------------------------------------------ execution

TEST(SimulatedFirmware, ExecutionTakesItsTimeAndReportsItsTicks) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);
  struct Case {
    uint32_t execLen;
    uint64_t ticks;  // execLen x 100 ns at 1500 ticks per ms
    std::chrono::microseconds atLeast;
  };
  for (const Case& c : {Case{0, 0, 0us}, Case{9, 1, 0us}, Case{4096, 614, 409us},
                        Case{200000, 30000, 20000us}}) {
    SCOPED_TRACE(c.execLen);
    const auto start = Clock::now();
    const auto r = ring.reply(ring.post(exec(c.execLen)));
    EXPECT_GE(Clock::now() - start, c.atLeast);
    expectReply(r, LCL::RPC_EXEC, 0, c.ticks);
  }
  // Other messages report no time.
  expectReply(ring.reply(ring.post(message(0))), 0, 0, 0);

  // One execution at a time: a short one behind a long one completes after it.
  const auto slots = ring.post({exec(100000), exec(1)});
  expectReply(ring.reply(slots[1]), LCL::RPC_EXEC, 0, 0);
  EXPECT_TRUE(ring.done(slots[0]));
}

// ------------------------------------------------------------ the ring

TEST(SimulatedFirmware, TheHeadFollowsTheTailAroundTheRing) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);
  std::vector<uint8_t> bytes = pattern(12, 5);
  memcpy(ring.data(), bytes.data(), bytes.size());
  // Three rounds of eleven: the head wraps from 15 to 0 twice.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<RpcMsg> msgs;
    for (int i = 0; i < 11; ++i)
      msgs.push_back(i % 2 ? message(0) : send(kDdr + 16 * (11 * round + i), ring.bus(), 12));
    const auto slots = ring.post(msgs);
    for (size_t i = 0; i < slots.size(); ++i)
      expectReply(ring.reply(slots[i]), i % 2 ? 0 : LCL::RPC_SEND, 0);
    EXPECT_TRUE(ring.taken());
  }
  EXPECT_EQ(ring.tail(), 33u % 16);
  // A wake-up with nothing posted takes nothing.
  sim.wakeAndSettle();
  EXPECT_EQ(sim.handle.regRead(kHead), ring.tail());
}

// What the host never sends: each message is answered, fails with
// 0xFFFFFFFF, or is dropped when its host memory is no DMA memory; the ring
// goes on either way.
TEST(SimulatedFirmware, StrayMessagesFailOrAreDroppedAndTheRingGoesOn) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);
  uint8_t stack[64] = {};
  const uint64_t stackAddr = reinterpret_cast<uint64_t>(stack);
  const uint64_t ddrEnd = kDdr + kDdrBytes;
  const uint64_t windowEnd = 0xF0000000 + 0x10000000ull;
  const uint64_t blockEnd = ring.bus(HostRing::kBytes - HostRing::kData);
  const LCL::DmaDescriptor stray = descriptor(kDdr, stackAddr, 16, 0);
  memcpy(ring.data(0x800), &stray, sizeof(stray));

  enum class Outcome { Done, Failed, Dropped };
  struct Case {
    const char* label;
    RpcMsg msg;
    Outcome outcome;
    std::string record;  // "" : none
  };
  const Case cases[] = {
      {"opcode 0", message(0), Outcome::Done, ""},
      {"opcode 5", message(5), Outcome::Done, ""},
      {"opcode 0x7FFF", message(0x7FFF), Outcome::Done, ""},
      {"SEND below the DDR", send(0x800, ring.bus(), 64), Outcome::Failed, axi(2048)},
      {"SEND running past the DDR", send(ddrEnd - 16, ring.bus(), 32), Outcome::Failed,
       axi(ddrEnd - 16)},
      {"SEND of the DDR's last byte", send(ddrEnd - 1, ring.bus(), 1), Outcome::Done, ""},
      {"RECV running past the window", recv(windowEnd - 8, ring.bus(), 16), Outcome::Failed,
       axi(windowEnd - 8)},
      {"MOVE from the DDR into the window", move(kDdrBytes - 8, 0xF0000000, 8), Outcome::Done, ""},
      {"MOVE straddling the DDR and the window", move(kDdrBytes - 8, 0xF0000000, 16),
       Outcome::Failed, axi(kDdrBytes - 8)},
      {"MOVE whose range wraps around", move(0x1000, 0xFFFFFFFFFFFFFFF8, 16), Outcome::Failed,
       axi(0xFFFFFFFFFFFFFFF8)},
      {"a chain outside the device", chain(LCL::RPC_SEND, 0x10, ring.bus(), 40), Outcome::Failed,
       axi(0x10)},
      {"SEND from host memory that is no DMA block", send(kDdr, stackAddr, 16), Outcome::Dropped,
       droppedText(stackAddr, 16)},
      {"RECV running past a DMA block", recv(kDdr, blockEnd - 8, 16), Outcome::Dropped,
       droppedText(blockEnd - 8, 16)},
      {"a chain whose data lies elsewhere", chain(LCL::RPC_RECV, kDdr + 0x100, ring.bus(0x800), 40),
       Outcome::Dropped, droppedText(stackAddr, 16)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const size_t before = recordTexts().size();
    const uint32_t slot = ring.post(c.msg);
    if (c.outcome == Outcome::Dropped) {
      ASSERT_TRUE(ring.taken());
      sim.wakeAndSettle();
      EXPECT_FALSE(ring.done(slot));
    } else {
      expectReply(ring.reply(slot), c.msg.opcode, c.outcome == Outcome::Failed ? kFailed : 0);
    }
    const auto texts = recordTexts();
    EXPECT_EQ(texts.size() == before ? "" : texts.back(), c.record);
  }
  // Nothing of the refused copies was written.
  expectReply(ring.reply(ring.post(recv(ddrEnd - 16, ring.bus(0x1000), 15))), LCL::RPC_RECV, 0);
  EXPECT_EQ(std::vector<uint8_t>(ring.data(0x1000), ring.data(0x1000 + 15)),
            std::vector<uint8_t>(15, 0));
  EXPECT_EQ(std::vector<uint8_t>(stack, stack + 64), std::vector<uint8_t>(64, 0));
}

// A control block no host set up holds no ring: a size of 0 or a tail
// outside the ring makes the worker take nothing, and it lives on.
TEST(SimulatedFirmware, AControlBlockWithoutARingIsLeftAlone) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);
  const uint32_t zero = 0, sixteen = 16;
  sim.handle.memWrite(kControl + 16, 4, &zero);
  const uint32_t slot = ring.post(message(0));
  sim.wakeAndSettle();
  EXPECT_FALSE(ring.done(slot));
  EXPECT_EQ(sim.handle.regRead(kHead), 0u);

  sim.handle.memWrite(kControl + 16, 4, &sixteen);
  sim.handle.regWrite(kTail, 16);
  sim.wakeAndSettle();
  EXPECT_FALSE(ring.done(slot));

  sim.handle.regWrite(kTail, ring.tail());
  sim.handle.dummyInterruptGenerate();
  expectReply(ring.reply(slot), 0, 0);
}

// ------------------------------------------------------------ behaviour texts

TEST(SimulatedFirmware, BehaviourTexts) {
  struct Case {
    const char* behaviour;
    bool answers;
    uint32_t error;
  };
  for (const Case& c : {Case{"", true, 0}, Case{"status", true, kFailed},
                        Case{"report a bad status please", true, kFailed},
                        Case{"timeout", false, 0}, Case{"status and timeout", false, 0}}) {
    SCOPED_TRACE(c.behaviour);
    Simulated sim(taviConfig(std::string(R"(, "rpc_simulate_error": ")") + c.behaviour + "\""));
    HostRing ring(sim.handle);
    const uint32_t heartbeat = sim.heartbeat();
    const RpcMsg msgs[] = {send(kDdr, ring.bus(), 8), recv(kDdr, ring.bus(), 8),
                           move(0, 0x100, 8), exec(10), message(0)};
    for (const RpcMsg& m : msgs) {
      SCOPED_TRACE(m.opcode);
      const uint32_t slot = ring.post(m);
      if (c.answers) {
        expectReply(ring.reply(slot), m.opcode, c.error, m.opcode == LCL::RPC_EXEC ? 1 : 0);
      } else {
        sim.wakeAndSettle();
        EXPECT_FALSE(ring.done(slot));
      }
    }
    if (c.answers)
      EXPECT_TRUE(ring.taken());
    else
      EXPECT_EQ(sim.handle.regRead(kHead), 0u);
    EXPECT_GE(sim.heartbeat(), heartbeat + (c.answers ? 1 : 5)) << "every wake-up counts";
  }
}

// ------------------------------------------------------------ stopping

TEST(SimulatedFirmware, StoppingEndsWhatRunsAndWritesNothing) {
  struct Case {
    const char* label;
    std::vector<RpcMsg> msgs;
    uint32_t takenBeforeStop;  // head to wait for
  };
  const uint64_t at = kDdr + 0x200;
  const Case cases[] = {
      {"an execution of 429 s", {exec(0xFFFFFFFF)}, 1},
      {"an execution waiting behind it", {exec(0xFFFFFFFF), exec(10)}, 1},
      {"a chain that leads back to itself", {chain(LCL::RPC_SEND, at, 0, 40)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Simulated sim(taviConfig());
    HostRing ring(sim.handle);
    const LCL::DmaDescriptor loop = descriptor(at + 0x100, ring.bus(0x100), 8, at);
    memcpy(ring.data(), &loop, sizeof(loop));
    std::vector<RpcMsg> msgs = c.msgs;
    for (RpcMsg& m : msgs)
      if (m.flags == LCL::kRpcFlagsChain) m.hostAddr = ring.bus();
    const uint32_t heartbeat = sim.heartbeat();
    const auto slots = ring.post(msgs);
    const auto deadline = Clock::now() + kPatience;
    while ((sim.handle.regRead(kHead) < c.takenBeforeStop || sim.heartbeat() == heartbeat) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(100us);
    std::this_thread::sleep_for(5ms);  // into the sleep, or round the chain
    std::vector<std::vector<uint8_t>> before;
    for (uint32_t s : slots) before.push_back(ring.slotBytes(s));

    const auto start = Clock::now();
    dummy_device_close(sim.record);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(sim.record->os_ctx, nullptr);
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(ring.slotBytes(slots[i]), before[i]);
    EXPECT_TRUE(sim.handle.interruptWait(false, 0.0)) << "no firmware left to wait for";
  }
}

// The firmware replies only into live DMA memory: a ring freed while its
// execution sleeps gets no reply, and a new ring is served.
TEST(SimulatedFirmware, AFreedRingIsNeverWritten) {
  Simulated sim(taviConfig());
  auto ring = std::make_unique<HostRing>(sim.handle);
  const uint32_t slot = ring->post(exec(500000));  // 50 ms
  ASSERT_TRUE(ring->taken());
  const uint64_t slotBus = ring->slotBus(slot);
  ring->release();
  EXPECT_TRUE(recordAppears(droppedText(slotBus, 32)));

  ring = std::make_unique<HostRing>(sim.handle);
  expectReply(ring->reply(ring->post(message(0))), 0, 0);

  // A ring base that is no DMA memory at all.
  uint8_t stack[32 * LCL::kRpcSlots] = {};
  const uint64_t base = reinterpret_cast<uint64_t>(stack);
  sim.handle.memWrite(kControl, 8, &base);
  const RpcMsg m = message(0);
  memcpy(stack + 32 * ring->tail(), &m, sizeof(m));
  sim.handle.regWrite(kTail, (ring->tail() + 1) % 16);
  sim.handle.dummyInterruptGenerate();
  EXPECT_TRUE(recordAppears(droppedText(base + 32 * ring->tail(), 32)));
  EXPECT_EQ(stack[32 * ring->tail() + 1], 0) << "no done bit";
}

// ------------------------------------------------------------ completion wait

TEST(SimulatedFirmware, CompletionWaitsAreWokenAndTimeOut) {
  Simulated sim(taviConfig());
  HostRing ring(sim.handle);
  EXPECT_FALSE(dummy_task_wait(sim.record, false, 0.0));
  EXPECT_FALSE(dummy_task_wait(sim.record, false, 2.0));

  // A completion is not remembered: wake until the waiter has seen one.
  for (const bool byCancel : {true, false}) {
    SCOPED_TRACE(byCancel ? "cancel" : "completion");
    std::atomic<bool> woken{false};
    bool result = false;
    // Joined also when the assertion below ends the case (that wait has a limit).
    std::jthread waiter([&] {
      result = dummy_task_wait(sim.record, true, byCancel ? -1.0 : 20000.0);
      woken = true;
    });
    const auto deadline = Clock::now() + kPatience;
    while (!woken && Clock::now() < deadline) {
      if (byCancel)
        dummy_task_wait_cancel(sim.record);
      else
        ASSERT_TRUE(ring.reply(ring.post(message(0))));
      std::this_thread::sleep_for(1ms);
    }
    if (!woken) dummy_task_wait_cancel(sim.record);
    waiter.join();
    EXPECT_TRUE(result);
  }
}

}  // namespace
}  // namespace zqtest::cda
