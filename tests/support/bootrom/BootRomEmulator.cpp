/*
 * Polls the register memory from its own thread and answers what the host posts there. Each step
 * delivers a due delayed start, then looks for a reset request, and only without one takes a
 * posted command, provided the loader is ready. CFG chunks build up a private copy, from which the
 * start command reads the version and build hash for the start hook. Scripts and the event log are
 * shared with the test under the mutex, whereas the loader state, CFG copy and delayed start
 * belong to the thread.
 */
#include "BootRomEmulator.h"

#include <algorithm>
#include <utility>

#include "LCL/BootRomRegisters.h"
#include "LCL/FirmwareContext.h"
#include "Script.h"

namespace zqtest {

using namespace LCL::bootrom;

namespace {

// Chunks of CFG data land in a buffer of this size at most.
constexpr uint64_t kCfgCapacity = 1 << 20;

}  // namespace

BootRomEmulator::BootRomEmulator(RegisterMemory& memory, BootRomConfig config, StartHook onStart,
                                 StopHook onStop)
    : memory_(memory),
      config_(config),
      on_start_(std::move(onStart)),
      on_stop_(std::move(onStop)),
      served_(memory.contains(uint64_t{config.statusBlock}) &&
              memory.contains(uint64_t{config.statusBlock} + kCommand)) {
  // Published even when the status block is not mapped; in that case resets are still logged, but
  // no command is ever taken.
  memory_.store(kStatusBlockPointer, config_.statusBlock);
  if (served_) {
    memory_.store(reg(kWindowAddress), config_.window);
    memory_.store(reg(kWindowSize), config_.windowSize);
    if (config_.firmwareRunning) {
      state_ = State::Running;
      memory_.store(reg(kLoaderState), kLoaderRunning);
      memory_.store(reg(kCommand), kCommandStart);
      // Up before the host can look: it finds the firmware that runs.
      if (on_start_) on_start_(config_.version, config_.buildHash);
    } else {
      memory_.store(reg(kLoaderState), kLoaderReadyFirst);
    }
  }
  // Started last, so the thread finds the state and registers above complete without a lock.
  thread_ = std::thread([this] { run(); });
}

BootRomEmulator::~BootRomEmulator() {
  // Seen between steps: a hook already running finishes first, and a delayed start not yet due is
  // dropped.
  stop_ = true;
  thread_.join();
}

void BootRomEmulator::scriptReset(ResetOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  resets_.push_back(outcome);
}

void BootRomEmulator::scriptChunk(ChunkOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  chunks_.push_back(outcome);
}

void BootRomEmulator::scriptStart(StartOutcome outcome) {
  std::lock_guard<std::mutex> lock(mutex_);
  starts_.push_back(outcome);
}

std::vector<BootRomEvent> BootRomEmulator::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<uint8_t> BootRomEmulator::reassembled(uint32_t command, uint64_t from,
                                                  uint64_t length) const {
  std::vector<uint8_t> bytes(length);
  for (const BootRomEvent& e : events()) {
    if (e.kind != BootRomEvent::Kind::Chunk || e.command != command) continue;
    // Keeps only the overlap. With from 0x100 and length 8, an 8-byte chunk at 0xFC fills result
    // bytes 0 to 3 from its bytes 4 to 7.
    for (size_t i = 0; i < e.bytes.size(); ++i)
      if (e.destination + i >= from && e.destination + i < from + length)
        bytes[e.destination + i - from] = e.bytes[i];
  }
  return bytes;
}

void BootRomEmulator::record(BootRomEvent event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

void BootRomEmulator::run() {
  while (!stop_.load()) {
    step();
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
}

void BootRomEmulator::step() {
  if (pending_start_ && std::chrono::steady_clock::now() >= pending_start_->at) {
    if (on_start_) on_start_(pending_start_->version, pending_start_->buildHash);
    pending_start_.reset();
  }
  // Acting on the control bits rather than on the 1 ms pulse: a slow run
  // never misses a reset.
  const uint32_t control = memory_.contains(kResetControl) ? memory_.load(kResetControl) : 0;
  if ((control & kResetControlSet) == kResetControlSet) {
    // Cleared before the loader shows ready: until then the host leaves the
    // register alone.
    memory_.store(kResetControl, control & ~kResetControlSet);
    reset();
    return;
  }
  // A start command stays posted while the firmware runs, so without the state test it would start
  // again on every step.
  if (!served_ || state_ != State::Loader) return;
  const uint32_t command = memory_.load(reg(kCommand));
  if (command == kCommandLoadMemory || command == kCommandLoadCfg)
    takeChunk(command);
  else if (command == kCommandStart)
    start();
}

void BootRomEmulator::reset() {
  ResetOutcome outcome;
  {
    // Held only to take the outcome: record() locks the same mutex, and the hooks run unlocked so
    // that they may call back into the scripts or the log.
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = nextOutcome(resets_);
  }
  // Running is also the state after a late or missing context, so the stop hook can run without a
  // start hook call before it.
  if (state_ == State::Running && on_stop_) on_stop_();
  pending_start_.reset();
  // A start after this needs a new CFG upload; without one, version and build hash read 0.
  cfg_.clear();
  record(BootRomEvent(BootRomEvent::Kind::Reset));
  // The running firmware's context goes with it.
  for (uint64_t a = kFirmwareContext; a < kFirmwareContext + sizeof(LCL::fwContext); a += 4)
    if (memory_.contains(a)) memory_.store(a, 0);
  if (!served_) return;
  memory_.store(reg(kStatus0), 0);
  memory_.store(reg(kStatus1), 0);
  // Cleared before the loader shows ready, or a command posted on seeing ready could be wiped
  // here.
  memory_.store(reg(kCommand), 0);
  if (outcome == ResetOutcome::Ready) {
    state_ = State::Loader;
    memory_.store(reg(kLoaderState), kLoaderReadyFirst);
  } else {
    // Stalled ignores commands until another reset is requested and its outcome is Ready.
    state_ = State::Stalled;
    memory_.store(reg(kLoaderState), 0);
  }
}

void BootRomEmulator::takeChunk(uint32_t command) {
  ChunkOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = nextOutcome(chunks_);
  }
  BootRomEvent e(BootRomEvent::Kind::Chunk);
  e.command = command;
  e.destination = memory_.load(reg(kChunkDestLow)) | uint64_t{memory_.load(reg(kChunkDestHigh))}
                                                         << 32;
  e.length = memory_.load(reg(kChunkLength));
  // The log keeps the announced length, but the bytes stop at the window: 0x1800 announced with a
  // 0x1000 window gives 0x1000 bytes. A length of 10 reads three words and keeps 4 + 4 + 2 bytes.
  const uint32_t taken = std::min(e.length, config_.windowSize);
  for (uint32_t i = 0; i < taken; i += 4) {
    const uint64_t at = uint64_t{config_.window} + i;
    const uint32_t word = memory_.contains(at) ? memory_.load(at) : 0;
    for (uint32_t b = 0; b < 4 && i + b < taken; ++b)
      e.bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
  }
  if (command == kCommandLoadCfg && e.destination + taken <= kCfgCapacity) {
    // Chunks may come out of order: 0x200 bytes at 0x1000 arriving first make a copy of 0x1200
    // bytes whose start is zero until filled.
    if (cfg_.size() < e.destination + taken) cfg_.resize(e.destination + taken);
    std::copy(e.bytes.begin(), e.bytes.end(), cfg_.begin() + static_cast<ptrdiff_t>(e.destination));
  }
  // Logged before the acknowledgement, so a test that has seen the host move on finds the chunk in
  // events().
  record(std::move(e));
  if (outcome == ChunkOutcome::NeverTaken) {
    // The command stays posted, and leaving the Loader state keeps the next step from logging the
    // same chunk again.
    state_ = State::Stalled;
    return;
  }
  memory_.store(reg(kLoaderState), kLoaderReadyNext);
  memory_.store(reg(kCommand), 0);
}

void BootRomEmulator::start() {
  StartOutcome outcome;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = nextOutcome(starts_);
  }
  // Little-endian word of the uploaded CFG, or 0 where the copy is too short: bytes 03 00 02 01
  // give 0x01020003.
  const auto word = [this](size_t at) {
    return at + 4 <= cfg_.size() ? uint32_t{cfg_[at]} | uint32_t{cfg_[at + 1]} << 8 |
                                       uint32_t{cfg_[at + 2]} << 16 | uint32_t{cfg_[at + 3]} << 24
                                 : 0u;
  };
  BootRomEvent e(BootRomEvent::Kind::Start);
  e.version = word(100);
  e.buildHash = word(104);
  record(e);
  switch (outcome) {
    case StartOutcome::NeverCompletes:
      state_ = State::Stalled;
      return;
    case StartOutcome::Refused:
      // The state stays Loader and the CFG copy is kept, so the host can post the start again
      // without a new upload.
      memory_.store(reg(kCommand), 0);
      return;
    default:
      break;
  }
  // The command stays posted while bit 12 says the firmware runs.
  state_ = State::Running;
  memory_.store(kStartFlag, 0);
  // The log keeps the uploaded version while the hook gets the changed one, such as 0x01020003
  // logged and 0x01020004 reported.
  const uint32_t version = outcome == StartOutcome::OtherVersion ? e.version + 1 : e.version;
  if (outcome == StartOutcome::ContextLate)
    pending_start_ =
        PendingStart{std::chrono::steady_clock::now() + config_.contextDelay, version, e.buildHash};
  else if (outcome != StartOutcome::ContextNever && on_start_)
    on_start_(version, e.buildHash);
  // Written after the hook has returned, so a host that sees this state finds the firmware up,
  // except when the context is late or never comes.
  memory_.store(reg(kLoaderState), kLoaderRunning);
}

}  // namespace zqtest
