#pragma once
// The firmware of a fake card, played by a thread: it publishes the firmware
// context and its records, and serves the message ring from the host's
// side of the stand-in platform, exactly as the host's ring expects. It works
// on the card's BARs and the driver's DMA blocks as the module itself maps
// them (at the same addresses), the DDR of the card and a CSRAM (in BAR
// memory where a window reaches 0xFD000000, else a backing of its own). What
// it was sent is logged, decoded; how it answers is scripted per message.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "FakeChip.h"
#include "FakePcie.h"
#include "LCL/FirmwareContext.h"
#include "LCL/MemoryRegion.h"
#include "LCL/RpcProtocol.h"

namespace zqtest {

inline constexpr uint32_t kFwError = 0xFFFFFFFF;  // the answer to work it cannot do

struct FirmwareConfig {
  // What is published: version, capabilities, memory sizes, UdmaInfo and the
  // control block (size 16, base 0: the host sets a host ring up itself).
  cda::FirmwareRecords records;
  // Published and served from the start; else from start() on (the boot ROM's hook).
  bool running = true;
  // CSRAM from 0xFD000000; the descriptor area lies in it.
  uint64_t csramBytes = 0xC00000;
  // After its last work the thread spins this long, then looks every nap.
  std::chrono::microseconds spin{300};
  std::chrono::microseconds nap{50};
  // The heartbeat counts once a period, the first time a period after the
  // start: a generation-1.1 loader reads the word as 0 when the firmware has started.
  std::chrono::milliseconds heartbeatPeriod{100};
  // Off for long runs (benchmarks): nothing is logged.
  bool keepLog = true;
};

// How one message is answered. The default: at once, error 0, ticks 0.
struct Reply {
  std::chrono::microseconds delay{0};  // late: the work and the answer come this much later
  bool never = false;                  // taken (the head moves on), never answered
  uint32_t error = 0;                  // a failure answered; the work is then not done
  uint64_t extStatus = 0;
  std::optional<uint64_t> ticks{};     // default: 1500 per millisecond of delay
  bool notifyFirst = false;            // a non-zero notify when taken, before the answer
  int64_t corrupt = -1;                // this byte of the data is flipped where it lands
  // Instead of answering: the firmware restarts and leaves this control block.
  std::optional<LCL::RpcControl> restart{};
};

// A restarted firmware's control block: head = tail = index, size 16.
LCL::RpcControl restartedControl(uint32_t index, uint64_t base = 0);

struct LoggedMessage {
  uint32_t slot = 0;
  bool hostRing = false;
  std::array<uint8_t, 32> bytes{};  // as posted
  LCL::RpcMsg message{};            // the same bytes, decoded
  bool answered = false;
  uint32_t error = 0;               // as answered
  uint16_t notifyAtAnswer = 0;      // what the slot's notify held when the answer came
  size_t loggedAtAnswer = 0;        // messages taken by then, this one included
};

class FirmwareEmulator {
 public:
  // chip and fake must outlive the emulator.
  FirmwareEmulator(cda::FakePcie& fake, cda::FakeChip& chip, FirmwareConfig config = {});
  ~FirmwareEmulator();
  FirmwareEmulator(const FirmwareEmulator&) = delete;
  FirmwareEmulator& operator=(const FirmwareEmulator&) = delete;

  // The boot ROM's hooks: a firmware of this version and build comes up with
  // a fresh control block and ring; stop() clears its context and drops its work.
  void start(uint32_t version, uint32_t buildHash);
  void stop();

  // The next message in order; the next message of one operation (taken
  // before the order's script).
  void script(Reply reply);
  void script(LCL::RpcOpcode opcode, Reply reply);
  // Run on the firmware's thread for every EXEC before its answer; it must not
  // start, stop or restart the firmware.
  void onExec(std::function<void(const LCL::RpcMsg&)> action);
  // A restart now: work dropped, this control block left.
  void restart(const LCL::RpcControl& control);

  std::vector<LoggedMessage> log() const;
  uint32_t doorbells() const { return doorbells_.load(); }
  // Where the running firmware published its records (a start on the boot
  // ROM's thread moves them).
  cda::FirmwareLayout layout() const {
    std::lock_guard<std::mutex> lock(work_mutex_);
    return layout_;
  }
  // CSRAM bytes at a device address (atomic copies).
  void csramRead(uint64_t address, void* buf, size_t len) const;
  void csramWrite(uint64_t address, const void* buf, size_t len);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    uint32_t slot;
    size_t logIndex;
    LCL::RpcMsg message;
    Reply reply;
  };

  void run();
  bool step();
  void publish(uint32_t version, uint32_t buildHash);
  void leaveControl(const LCL::RpcControl& control);
  uint8_t* ring() const;
  enum class Take { Taken, NoRing, Restarted };
  Take take(uint32_t slot);
  void answer(const Pending& p);
  uint32_t work(const LCL::RpcMsg& m, int64_t corrupt);
  uint32_t chain(const LCL::RpcMsg& m);
  Reply nextReply(uint16_t opcode);
  // A whole range, or null.
  uint8_t* csramAt(uint64_t address, uint64_t len) const;
  uint8_t* device(uint64_t address, uint64_t len, bool dmaView) const;
  // The module's own mapping where it has one (ThreadSanitizer then sees
  // both sides), else the card's view; null outside the BARs. Under the DMA lock.
  uint8_t* chipAt(uint64_t address, uint64_t len) const;
  uint8_t* word(uint64_t chipAddress) const { return chipAt(chipAddress, 4); }
  uint8_t* host(uint64_t bus, uint64_t len) const {
    return fake_.dmaAddress(chip_.address(), bus, len);
  }

  cda::FakePcie& fake_;
  cda::FakeChip& chip_;
  const FirmwareConfig config_;
  cda::FirmwareLayout layout_{};
  bool hostRing_;
  uint8_t* csram_ = nullptr;  // a backing of its own where no BAR reaches CSRAM
  std::unique_ptr<uint64_t[]> ownCsram_;
  bool doorbell_;  // a window reaches the doorbell register

  // Under work_mutex_: the firmware's state, held by the thread while it works.
  mutable std::mutex work_mutex_;
  bool serving_ = false;
  uint32_t head_ = 0;
  std::chrono::steady_clock::time_point nextBeat_;
  std::deque<Pending> pending_;
  std::vector<uint8_t> scratch_;

  mutable std::mutex script_mutex_;  // scripts and log
  std::deque<Reply> order_;
  std::map<uint16_t, std::deque<Reply>> byOpcode_;
  std::function<void(const LCL::RpcMsg&)> onExec_;
  std::vector<LoggedMessage> log_;

  std::atomic<uint32_t> doorbells_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zqtest
