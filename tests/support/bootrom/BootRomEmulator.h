#pragma once
// The boot ROM of a generation-1.1 Tavi chip, played by a thread over the
// card's register memory (a plain block, or a fake card's BARs): it publishes its status block, takes the chunks the
// host posts through its window, starts the uploaded firmware and acts on the
// reset the host requests. What it was sent is logged, decoded. The firmware
// itself is another emulator's: it is reached through the two hooks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "RegisterMemory.h"

namespace zqtest {

// Scripts: one outcome per event, consumed in order; an empty queue plays the
// first (sound) outcome.
enum class ResetOutcome { Ready, NeverReady };
enum class ChunkOutcome { Take, NeverTaken };
enum class StartOutcome {
  Run,             // bit 12 of the loader state, start flag cleared, firmware started
  NeverCompletes,  // the start command stays posted, nothing happens
  Refused,         // the command is taken back without a start
  OtherVersion,    // started, but the firmware reports version + 1
  ContextLate,     // started; the firmware comes up after contextDelay
  ContextNever,    // started as far as the boot ROM tells; no firmware comes up
};

struct BootRomConfig {
  uint32_t statusBlock = 0xF20CC100;  // S, published at 0xF20CC028 (any value)
  uint32_t window = 0xF20D0000;
  uint32_t windowSize = 0x1000;  // may be 0 or a partial word, to test the host
  // A firmware runs from the start (started through the hook by the constructor).
  bool firmwareRunning = false;
  uint32_t version = 0;
  uint32_t buildHash = 0;
  std::chrono::milliseconds contextDelay{50};
};

struct BootRomEvent {
  enum class Kind { Reset, Chunk, Start };
  explicit BootRomEvent(Kind k) : kind(k) {}
  Kind kind;
  uint32_t command = 0;        // chunk: 0x20 memory, 0x10 CFG
  uint64_t destination = 0;    // chunk
  uint32_t length = 0;         // chunk, as the host announced it
  std::vector<uint8_t> bytes;  // chunk: what the window held (at most its size)
  uint32_t version = 0;        // start: of the uploaded CFG
  uint32_t buildHash = 0;
};

class BootRomEmulator {
 public:
  using StartHook = std::function<void(uint32_t version, uint32_t buildHash)>;
  using StopHook = std::function<void()>;

  // memory must outlive the emulator.
  BootRomEmulator(RegisterMemory& memory, BootRomConfig config, StartHook onStart = {},
                  StopHook onStop = {});
  ~BootRomEmulator();
  BootRomEmulator(const BootRomEmulator&) = delete;
  BootRomEmulator& operator=(const BootRomEmulator&) = delete;

  void scriptReset(ResetOutcome outcome);
  void scriptChunk(ChunkOutcome outcome);
  void scriptStart(StartOutcome outcome);

  std::vector<BootRomEvent> events() const;
  // The bytes [from, from + length) as chunks of one command delivered them
  // (later chunks over earlier ones; what none delivered reads 0).
  std::vector<uint8_t> reassembled(uint32_t command, uint64_t from, uint64_t length) const;

 private:
  enum class State { Loader, Running, Stalled };
  void run();
  void step();
  void reset();
  void takeChunk(uint32_t command);
  void start();
  uint64_t reg(uint32_t offset) const { return uint64_t{config_.statusBlock} + offset; }
  void record(BootRomEvent event);

  RegisterMemory& memory_;
  const BootRomConfig config_;
  const StartHook on_start_;
  const StopHook on_stop_;
  bool served_;  // the status block lies in the memory

  // Thread-owned.
  State state_ = State::Loader;
  std::vector<uint8_t> cfg_;
  struct PendingStart {
    std::chrono::steady_clock::time_point at;
    uint32_t version;
    uint32_t buildHash;
  };
  std::optional<PendingStart> pending_start_;

  mutable std::mutex mutex_;  // scripts and events
  std::deque<ResetOutcome> resets_;
  std::deque<ChunkOutcome> chunks_;
  std::deque<StartOutcome> starts_;
  std::vector<BootRomEvent> events_;

  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zqtest
