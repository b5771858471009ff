/*
 * A worker thread repeats step, which counts the heartbeat, clears the doorbell, sends delayed
 * answers that are due and then takes new messages from head_ up to the host's tail. take copies
 * and logs a slot and picks its scripted reply; answer carries out the work and writes the result
 * back into the same slot, at once or later through pending_. Test threads steer this through the
 * script calls and start, stop and restart. Locks nest in one order: the DMA lock, then
 * work_mutex_, then script_mutex_.
 */
#include "FirmwareEmulator.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "Script.h"
#include "SharedBytes.h"

namespace zqtest {

using namespace LCL;

namespace {

// A chain longer than this is taken for a loop.
constexpr uint32_t kMaxDescriptors = 1 << 16;

// Inverting all eight bits changes the byte whatever it held: 0x5A becomes 0xA5.
void flip(uint8_t* p) { __atomic_fetch_xor(p, uint8_t{0xFF}, __ATOMIC_RELAXED); }

void spinPause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ __volatile__("yield");
#endif
}

}  // namespace

// Equal head and tail mean an empty ring, so with index 5 nothing is pending and the next message
// is expected in slot 5.
RpcControl restartedControl(uint32_t index, uint64_t base) {
  RpcControl c{};
  c.base = base;
  c.size = kRpcSlots;
  c.tail = index;
  c.head = index;
  return c;
}

// hostRing_ reads config_, not the moved-from parameter, and so relies on config_ being declared
// before it.
FirmwareEmulator::FirmwareEmulator(cda::FakePcie& fake, cda::FakeChip& chip, FirmwareConfig config)
    : fake_(fake),
      chip_(chip),
      config_(std::move(config)),
      hostRing_((config_.records.capabilities & FW_CAP_HOST_RING) != 0) {
  int bar;
  uint64_t offset;
  if (!chip_.preset().locate(kCsramBase, config_.csramBytes, &bar, &offset)) {
    // The size is rounded up to whole 64-bit words, so 12 bytes take two, and the trailing
    // parentheses zero them.
    ownCsram_.reset(new uint64_t[(config_.csramBytes + 7) / 8]());
    csram_ = reinterpret_cast<uint8_t*>(ownCsram_.get());
  }
  doorbell_ = chip_.preset().locate(kRpcDoorbellAddr, 4, &bar, &offset);
  // No lock is needed here, as the thread does not exist yet. It is started last because it uses
  // the members set up above.
  if (config_.running) publish(config_.records.version, config_.records.buildHash);
  thread_ = std::thread([this] { run(); });
}

// stop_ is looked at between steps, so the join waits for a step or nap in progress. Delayed
// answers still pending are dropped.
FirmwareEmulator::~FirmwareEmulator() {
  stop_ = true;
  thread_.join();
}

// Once the thread runs, the caller must hold work_mutex_. Only the version and build hash are
// replaced; the other records come from the configuration at each start.
void FirmwareEmulator::publish(uint32_t version, uint32_t buildHash) {
  cda::FirmwareRecords records = config_.records;
  records.version = version;
  records.buildHash = buildHash;
  // A fresh ring first: nothing of an earlier firmware is taken for a message.
  const uint8_t zeros[kRpcSlots * kRpcSlotBytes] = {};
  layout_ = chip_.publishFirmware(records);
  chip_.write(layout_.ring, zeros, sizeof zeros);
  // Both sides must agree on the first slot, so the private head starts from the published one.
  head_ = records.control.head;
  pending_.clear();
  nextBeat_ = std::chrono::steady_clock::now() + config_.heartbeatPeriod;
  serving_ = true;
}

void FirmwareEmulator::start(uint32_t version, uint32_t buildHash) {
  std::lock_guard<std::mutex> lock(work_mutex_);
  publish(version, buildHash);
}

void FirmwareEmulator::stop() {
  std::lock_guard<std::mutex> lock(work_mutex_);
  serving_ = false;
  pending_.clear();
  // No context address means nothing was ever published, so there is nothing to clear.
  if (layout_.context == 0) return;
  const uint8_t zeros[sizeof(fwContext)] = {};
  chip_.write(layout_.context, zeros, sizeof zeros);
}

void FirmwareEmulator::script(Reply reply) {
  std::lock_guard<std::mutex> lock(script_mutex_);
  order_.push_back(std::move(reply));
}

void FirmwareEmulator::script(RpcOpcode opcode, Reply reply) {
  std::lock_guard<std::mutex> lock(script_mutex_);
  byOpcode_[opcode].push_back(std::move(reply));
}

void FirmwareEmulator::onExec(std::function<void(const RpcMsg&)> action) {
  std::lock_guard<std::mutex> lock(script_mutex_);
  onExec_ = std::move(action);
}

void FirmwareEmulator::restart(const RpcControl& control) {
  std::lock_guard<std::mutex> lock(work_mutex_);
  leaveControl(control);
}

// The caller holds work_mutex_. A scripted restart arrives here from step, which already has that
// lock, so taking it here would deadlock.
void FirmwareEmulator::leaveControl(const RpcControl& control) {
  pending_.clear();
  chip_.put(layout_.control, control);
  head_ = control.head;
}

std::vector<LoggedMessage> FirmwareEmulator::log() const {
  std::lock_guard<std::mutex> lock(script_mutex_);
  return log_;
}

uint8_t* FirmwareEmulator::chipAt(uint64_t address, uint64_t len) const {
  int bar;
  uint64_t offset;
  if (!chip_.preset().locate(address, len, &bar, &offset)) return nullptr;
  if (uint8_t* mapped = fake_.moduleBar(chip_.address(), bar)) return mapped + offset;
  return chip_.bytes(address, len);
}

// The bounds are compared by subtraction, so a huge address or length cannot wrap. With 0xC00000
// bytes of CSRAM, 4 bytes at offset 0xBFFFFC fit and 5 give null.
uint8_t* FirmwareEmulator::csramAt(uint64_t address, uint64_t len) const {
  const uint64_t csram = config_.csramBytes;
  if (address < kCsramBase || address - kCsramBase > csram || len > csram - (address - kCsramBase))
    return nullptr;
  return csram_ ? csram_ + (address - kCsramBase) : chipAt(address, len);
}

void FirmwareEmulator::csramRead(uint64_t address, void* buf, size_t len) const {
  const auto dma = fake_.dmaLock();
  const uint8_t* at = csramAt(address, len);
  if (!at) throw std::out_of_range("not CSRAM");
  sharedLoad(static_cast<uint8_t*>(buf), at, len);
}

void FirmwareEmulator::csramWrite(uint64_t address, const void* buf, size_t len) {
  const auto dma = fake_.dmaLock();
  uint8_t* at = csramAt(address, len);
  if (!at) throw std::out_of_range("not CSRAM");
  sharedStore(at, static_cast<const uint8_t*>(buf), len);
}

// Work restarts the spin period, so a burst of messages is met without naps. A heartbeat alone
// does not count as work.
void FirmwareEmulator::run() {
  auto last = std::chrono::steady_clock::now();
  while (!stop_.load()) {
    if (step()) {
      last = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last < config_.spin) {
      spinPause();
    } else {
      std::this_thread::sleep_for(config_.nap);
    }
  }
}

// One look at the ring, on the memory as the module maps it: nothing is
// unmapped meanwhile.
bool FirmwareEmulator::step() {
  const auto dma = fake_.dmaLock();
  std::lock_guard<std::mutex> lock(work_mutex_);
  if (!serving_) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now >= nextBeat_) {
    uint8_t* beat = word(layout_.context + offsetof(fwContext, heartbeat));
    sharedPut<uint32_t>(beat, sharedGet<uint32_t>(beat) + 1);
    // The next beat is counted from now, so a thread that was held up adds one beat and does not
    // catch up on those it missed.
    nextBeat_ = now + config_.heartbeatPeriod;
  }
  bool worked = false;
  if (uint8_t* bell = doorbell_ ? word(kRpcDoorbellAddr) : nullptr;
      bell && sharedGet<uint32_t>(bell, __ATOMIC_ACQUIRE) != 0) {
    // The bell is cleared before the tail is read, so a ring that comes after the clearing stays
    // set for the next step. Rings between two looks count as one; the message ring is looked at
    // whether or not the bell rang.
    sharedPut<uint32_t>(bell, 0);
    ++doorbells_;
    worked = true;
  }
  // Each entry is judged by its own due time, so a short delay can be answered before a longer one
  // taken earlier.
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    const Pending p = std::move(*it);
    it = pending_.erase(it);
    answer(p);
    worked = true;
  }
  const uint8_t* control = chipAt(layout_.control, sizeof(RpcControl));
  const uint32_t size = sharedGet<uint32_t>(control + offsetof(RpcControl, size));
  // The acquire load makes slot contents that the host stored before releasing this tail visible
  // to take. Messages posted after this read wait for the next step.
  const uint32_t tail = sharedGet<uint32_t>(control + offsetof(RpcControl, tail), __ATOMIC_ACQUIRE);
  // An inconsistent block is not served, nor a host ring the host has not set up.
  while (size == kRpcSlots && head_ < kRpcSlots && tail < kRpcSlots && head_ != tail) {
    const Take taken = take(head_);
    if (taken == Take::NoRing) break;
    worked = true;
    // leaveControl has already set head_ and the control block; advancing here would skip a slot
    // of the restarted ring.
    if (taken == Take::Restarted) break;
    // The head wraps from the last slot to 0. It is published after take has copied the slot, and
    // for a delayed reply it moves on before the answer is written.
    head_ = (head_ + 1) % kRpcSlots;
    sharedPut<uint32_t>(word(layout_.control + offsetof(RpcControl, head)), head_, __ATOMIC_RELEASE);
  }
  return worked;
}

// The 16 slots: in the host's locked buffer at the control block's base, or
// in device memory. Null while the host ring is not set up.
uint8_t* FirmwareEmulator::ring() const {
  if (!hostRing_) return chipAt(layout_.ring, kRpcSlots * kRpcSlotBytes);
  const uint64_t base = sharedGet<uint64_t>(chipAt(layout_.control, 8));
  return base ? host(base, kRpcSlots * kRpcSlotBytes) : nullptr;
}

FirmwareEmulator::Take FirmwareEmulator::take(uint32_t slot) {
  LoggedMessage entry;
  entry.slot = slot;
  entry.hostRing = hostRing_;
  const uint8_t* r = ring();
  // This comes before nextReply, so a ring that is not set up uses up no scripted reply.
  if (!r) return Take::NoRing;
  sharedLoad(entry.bytes.data(), r + kRpcSlotBytes * slot, kRpcSlotBytes);
  memcpy(&entry.message, entry.bytes.data(), sizeof entry.message);
  const Reply reply = nextReply(entry.message.opcode & kRpcOpcodeMask);
  size_t index = 0;
  if (config_.keepLog) {
    std::lock_guard<std::mutex> lock(script_mutex_);
    // Entries are only appended, so the index still finds this message when a delayed answer
    // comes.
    index = log_.size();
    log_.push_back(entry);
  }
  if (reply.restart) {
    leaveControl(*reply.restart);
    return Take::Restarted;
  }
  if (reply.never) return Take::Taken;
  if (reply.notifyFirst) sharedPut<uint16_t>(ring() + kRpcSlotBytes * slot + offsetof(RpcMsg, notify), 1);
  Pending p{std::chrono::steady_clock::now() + reply.delay, slot, index, entry.message, reply};
  if (reply.delay.count() == 0)
    answer(p);
  else
    pending_.push_back(std::move(p));
  return Take::Taken;
}

Reply FirmwareEmulator::nextReply(uint16_t opcode) {
  std::lock_guard<std::mutex> lock(script_mutex_);
  auto it = byOpcode_.find(opcode);
  // A queue for this opcode goes first; once it is empty, messages of that opcode draw on the
  // general order again.
  std::deque<Reply>* queue = it != byOpcode_.end() && !it->second.empty() ? &it->second : &order_;
  return nextOutcome(*queue);
}

void FirmwareEmulator::answer(const Pending& p) {
  const uint16_t opcode = p.message.opcode & kRpcOpcodeMask;
  if (opcode == RPC_EXEC) {
    std::function<void(const RpcMsg&)> action;
    {
      std::lock_guard<std::mutex> lock(script_mutex_);
      // The action is copied out and called without script_mutex_, so it may itself call script or
      // log.
      action = onExec_;
    }
    if (action) action(p.message);
  }
  // The delay is in microseconds, so 1000 of them give 1500 ticks unless the script sets a value.
  const uint64_t ticks = p.reply.ticks.value_or(static_cast<uint64_t>(p.reply.delay.count()) * 3 / 2);
  // A scripted error skips the work, so no data moves.
  const uint32_t error = p.reply.error ? p.reply.error : work(p.message, p.reply.corrupt);
  // The ring is looked up again because a delayed answer may come after the host has taken its
  // buffer away.
  uint8_t* r = ring();
  if (!r) return;  // the ring is gone: nobody to answer
  uint8_t* s = r + kRpcSlotBytes * p.slot;
  // The answer and its log entry appear as one: a test that waited for
  // either finds the other.
  std::unique_lock<std::mutex> logLock(script_mutex_, std::defer_lock);
  if (config_.keepLog) {
    logLock.lock();
    LoggedMessage& e = log_[p.logIndex];
    e.answered = true;
    e.error = error;
    e.notifyAtAnswer = sharedGet<uint16_t>(s + offsetof(RpcMsg, notify));
    e.loggedAtAnswer = log_.size();
  }
  sharedPut<uint32_t>(s + offsetof(RpcMsg, error), error);
  sharedPut<uint64_t>(s + offsetof(RpcMsg, extStatus), p.reply.extStatus);
  sharedPut<uint64_t>(s + offsetof(RpcMsg, ticks), ticks);
  // The done bit last: a host that sees it reads a whole reply.
  sharedPut<uint16_t>(s, static_cast<uint16_t>(p.message.opcode | kRpcDoneBit), __ATOMIC_RELEASE);
  if (config_.records.capabilities & FW_CAP_IRQ) fake_.fireInterrupt(chip_.address());
}

// Does what a message asks; 0, or kFwError for a range outside the card's
// memories and the live DMA blocks.
uint32_t FirmwareEmulator::work(const RpcMsg& m, int64_t corrupt) {
  uint8_t* src = nullptr;
  uint8_t* dst = nullptr;
  switch (m.opcode & kRpcOpcodeMask) {
    case RPC_SEND:
      if (m.flags & kRpcFlagsChain) return chain(m);
      src = host(m.hostAddr, m.len);
      dst = device(m.devAddr, m.len, true);
      break;
    case RPC_RECV:
      if (m.flags & kRpcFlagsChain) return chain(m);
      src = device(m.devAddr, m.len, true);
      dst = host(m.hostAddr, m.len);
      break;
    case RPC_MOVE:
      src = device(m.devAddr, m.len, false);
      // A move stays on the card, so hostAddr holds the destination as a device address, and
      // neither side uses the DMA view.
      dst = device(m.hostAddr, m.len, false);
      break;
    default:
      return 0;
  }
  if (!src || !dst) return kFwError;
  sharedMove(dst, src, m.len);
  if (corrupt >= 0 && static_cast<uint64_t>(corrupt) < m.len) flip(dst + corrupt);
  return 0;
}

// A descriptor chain: its first block comes from the host to where the
// message points, then each descriptor moves its data (a link descriptor the
// next block of descriptors, from the host).
uint32_t FirmwareEmulator::chain(const RpcMsg& m) {
  const bool send = (m.opcode & kRpcOpcodeMask) == RPC_SEND;
  uint8_t* from = host(m.hostAddr, m.len);
  uint8_t* to = device(m.devAddr, m.len, true);
  if (!from || !to) return kFwError;
  sharedMove(to, from, m.len);
  const uint64_t area = config_.records.udma.descAreaAddr;
  const uint64_t areaSize = config_.records.udma.descAreaSize;
  uint64_t at = m.devAddr;
  for (uint32_t count = 0; at != 0; ++count) {
    const uint8_t* d = device(at, sizeof(DmaDescriptor), true);
    if (!d || count == kMaxDescriptors) return kFwError;
    DmaDescriptor desc;
    // The descriptor is copied out first, since the move below may overwrite the area it lies in.
    sharedLoad(reinterpret_cast<uint8_t*>(&desc), d, sizeof desc);
    const uint64_t n = desc.dma_size;
    // A descriptor whose device address lies in the descriptor area is a link. It pulls from the
    // host even in a receive chain, and must be moved before next_desc is followed into the new
    // block.
    const bool link = desc.sys_addr >= area && desc.sys_addr - area < areaSize;
    if (link || send) {
      from = host(desc.ext_addr, n);
      to = device(desc.sys_addr, n, true);
    } else {
      from = device(desc.sys_addr, n, true);
      to = host(desc.ext_addr, n);
    }
    if (!from || !to) return kFwError;
    sharedMove(to, from, n);
    at = desc.next_desc;
  }
  return 0;
}

// The DMA view sees DDR from ddrBase on, the other view from 0: ddrBase + 0x100 and 0x100 name the
// same byte. DDR is tried first; CSRAM has the same addresses in both views.
uint8_t* FirmwareEmulator::device(uint64_t address, uint64_t len, bool dmaView) const {
  const uint64_t ddrStart = dmaView ? config_.records.udma.ddrBase : 0;
  const uint64_t ddr = chip_.ddrSize();
  if (address >= ddrStart && address - ddrStart <= ddr && len <= ddr - (address - ddrStart))
    return chip_.ddrBytes(address - ddrStart, len);
  return csramAt(address, len);
}

}  // namespace zqtest
