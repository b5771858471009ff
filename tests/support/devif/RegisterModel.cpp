/*
 * Plays the chip's address map in host memory: paged bytes for memories, a word map for registers.
 * An access is counted, optionally logged, possibly failed by script, then checked against the
 * map. Register writes that start work queue an item with a scripted number of status reads to
 * wait, and the status reads themselves move that work forward. Transfers are copied inline or by
 * the engine thread, and a completion is held back until its bytes have landed. One mutex guards
 * the state, and functions that take a Lock may release it while waiting for a copy.
 */
#include "RegisterModel.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "Script.h"
#include "zq_m4r/ZQException.h"

namespace zqtest::devif {

namespace {

constexpr uint32_t kAiss = 0xF8000000;
constexpr uint32_t kSlice = 0x01000000;
// The first four sit 0x800000 into their slice. The fifth starts exactly where the four slices end
// (0xF8000000 + 4 * 0x01000000), so kDma[4] also serves as the slices' upper bound.
constexpr uint32_t kDma[5] = {0xF8800000, 0xF9800000, 0xFA800000, 0xFB800000, 0xFC000000};
constexpr uint32_t kPdmaStart = 0xF2040010;
constexpr uint32_t kPdmaStatus = 0xF2040020;
constexpr uint32_t kPdmaDesc = 0xF2040400;
constexpr uint32_t kAissReset = 0xF2094008;
constexpr uint32_t kCsram = 0xFD000000;
// Long enough for qemu and the sanitizers; only a broken engine reaches it.
constexpr auto kCopyDeadline = std::chrono::seconds(20);

}  // namespace

RegisterModel::RegisterModel() : RegisterModel(Options()) {}

RegisterModel::RegisterModel(Options options) : options_(options) {
  // Each entry is base, exclusive end, and whether it holds memory (bytes at any alignment) or
  // registers (aligned words). Ends are formed in 64 bits because a region may reach the top of
  // the 32-bit space.
  regions_.push_back({0x00000000, 0x01000000, true});   // DDR window
  regions_.push_back({0xF0040000, 0xF0050000, true});   // DTCM
  regions_.push_back({0xF2000000, 0xF4000000, false});  // CPUSS APB
  for (uint32_t s = 0; s < 4; ++s) {
    const uint32_t base = kAiss + s * kSlice;
    regions_.push_back({base, uint64_t{base} + 0x2800, false});             // PE and slice registers
    regions_.push_back({base + 0x800000, uint64_t{base} + 0xC00000, false});  // DMA block
    regions_.push_back({base + 0xC00000, uint64_t{base} + 0x1000000, true});  // PE memories
  }
  regions_.push_back({kDma[4], uint64_t{kDma[4]} + 0x400000, false});
  regions_.push_back({kCsram, uint64_t{kCsram} + options_.csramSize, true});
  if (options_.engineThread) engine_ = std::thread([this] { engineLoop(); });
}

RegisterModel::~RegisterModel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the engine cannot test stop_ and then sleep through the notification.
    // Transfers still queued are dropped.
    stop_ = true;
  }
  work_.notify_all();
  copied_cv_.notify_all();
  if (engine_.joinable()) engine_.join();
}

// ---- the engine thread ----

void RegisterModel::engineLoop() {
  Lock lock(mutex_);
  while (!stop_) {
    if (queue_.empty()) {
      // The mutex is released only in this wait, so transfers already queued are copied back to
      // back with no register access between them. The time limit just makes the loop look again.
      work_.wait_for(lock, std::chrono::milliseconds(100));
      continue;
    }
    const Transfer t = queue_.front();
    queue_.pop_front();
    carryOut(t);
    copied_cv_.notify_all();
  }
}

void RegisterModel::carryOut(const Transfer& t) {
  // Going through a scratch buffer makes overlapping source and destination behave as memmove. The
  // buffer grows to the largest transfer and is reused.
  if (scratch_.size() < t.length) scratch_.resize(t.length);
  readMem(t.src, t.length, scratch_.data());
  writeMem(t.dst, t.length, scratch_.data());
  if (recording_) carried_.push_back(t);
  // Transfers are copied in the order they were numbered, so number n is done once copied_ exceeds
  // n.
  ++copied_;
}

void RegisterModel::waitCopied(Lock& lock, int64_t transfer) {
  // -1 stands for work with no copy behind it.
  if (transfer < 0) return;
  const auto seq = static_cast<uint64_t>(transfer);
  // The wait releases the mutex, which the engine needs in order to copy. The second test of
  // copied_ catches a wake-up caused by stop_ instead of by the copy.
  if (!copied_cv_.wait_for(lock, kCopyDeadline, [&] { return copied_ > seq || stop_; }) || copied_ <= seq) {
    throw std::runtime_error(fmt::format("register model: transfer {} was not carried out in time", transfer));
  }
}

void RegisterModel::drain() {
  Lock lock(mutex_);
  if (started_ > 0) waitCopied(lock, static_cast<int64_t>(started_ - 1));
}

// ---- the map ----

const RegisterModel::Region* RegisterModel::regionOf(uint32_t address, uint64_t length) const {
  for (const Region& r : regions_) {
    // The whole range must lie in one region; a range running across two neighbours is refused.
    // The sum is 64-bit, so an access near 0xFFFFFFFF does not wrap round to a low address.
    if (address >= r.base && address < r.end && address + length <= r.end) return &r;
  }
  return nullptr;
}

void RegisterModel::refuse(const std::string& why) { throw std::runtime_error("register model: " + why); }

const RegisterModel::Region& RegisterModel::require(uint32_t address, uint64_t length, bool word) {
  const Region* r = regionOf(address, length);
  if (r == nullptr) refuse(fmt::format("{:#x} (+{}) is outside the map", address, length));
  // Three bytes at 0x101 are fine as a block access to DDR, but are refused in a register region.
  // Single-word accesses must be aligned in memory too.
  if ((word || !r->memory) && (address % 4 != 0 || length % 4 != 0)) {
    refuse(fmt::format("unaligned register access at {:#x} (+{})", address, length));
  }
  return *r;
}

void RegisterModel::readMem(uint32_t address, uint32_t length, uint8_t* out) const {
  while (length > 0) {
    const uint32_t page = address / kPageSize;
    const uint32_t in = address % kPageSize;
    const uint32_t n = std::min(length, kPageSize - in);
    const auto it = pages_.find(page);
    // A page never written reads as zeros and is not created by reading it.
    if (it == pages_.end()) {
      std::memset(out, 0, n);
    } else {
      std::memcpy(out, it->second.get() + in, n);
    }
    address += n;
    out += n;
    length -= n;
  }
}

void RegisterModel::writeMem(uint32_t address, uint32_t length, const uint8_t* in) {
  while (length > 0) {
    const uint32_t page = address / kPageSize;
    const uint32_t at = address % kPageSize;
    const uint32_t n = std::min(length, kPageSize - at);
    // Pages are allocated on first write, so large regions cost only what is touched.
    auto& storage = pages_[page];
    if (!storage) storage = std::make_unique<uint8_t[]>(kPageSize);  // zeroed
    std::memcpy(storage.get() + at, in, n);
    address += n;
    in += n;
    length -= n;
  }
}

uint32_t RegisterModel::regOrMem(uint32_t address) const {
  const Region* r = regionOf(address, 4);
  if (r != nullptr && r->memory) {
    uint8_t b[4];
    readMem(address, 4, b);
    // Words in memory are little-endian whatever the host is, matching the byte split in
    // WriteRegister.
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  const auto it = regs_.find(address);
  return it == regs_.end() ? 0 : it->second;
}

// ---- accesses ----

size_t RegisterModel::begin(Kind kind, uint32_t address, uint32_t length, uint32_t value, uint32_t pe) {
  const uint64_t index = accesses_++;
  const bool fails = index == fail_at_;
  // SIZE_MAX means no log entry; the entry < log_.size() tests then skip the update.
  size_t entry = SIZE_MAX;
  if (recording_) {
    entry = log_.size();
    log_.push_back({kind, address, length, value, pe, fails});
  }
  if (!fails) return entry;
  // Disarmed before throwing, so a scripted failure strikes once and a retry goes through. The
  // throw comes before the access has any effect.
  fail_at_ = UINT64_MAX;
  switch (fault_) {
    case Fault::Runtime:
      throw std::runtime_error(fmt::format("register model: scripted failure at access {}", index));
    case Fault::ZQ:
      throw ZQException(fmt::format("[ERROR]scripted\nregister model failure at access {}\nRegisterModel\n", index));
    case Fault::Foreign:
      throw ForeignFault{index};
  }
  return entry;
}

void RegisterModel::markFailed(size_t entry) {
  if (entry < log_.size()) log_[entry].failed = true;
}

void RegisterModel::Write8(uint32_t address, uint32_t length, const uint8_t* data) {
  Lock lock(mutex_);
  const size_t entry = begin(Kind::Write8, address, length, 0);
  try {
    const Region& r = require(address, length, false);
    if (r.memory) {
      writeMem(address, length, data);
    } else {
      for (uint32_t k = 0; k < length / 4; ++k) {
        uint32_t w;
        std::memcpy(&w, data + 4 * size_t{k}, 4);
        // Block writes only store register words. Starting an engine takes WriteRegister, which
        // goes through registerWrite.
        regs_[address + 4 * k] = w;
      }
    }
  } catch (...) {
    markFailed(entry);
    throw;
  }
}

void RegisterModel::Read8(uint32_t address, uint32_t length, uint8_t* data) {
  Lock lock(mutex_);
  const size_t entry = begin(Kind::Read8, address, length, 0);
  try {
    const Region& r = require(address, length, false);
    if (r.memory) {
      readMem(address, length, data);
    } else {
      for (uint32_t k = 0; k < length / 4; ++k) {
        // Reads the stored word, not the live status: a block read neither advances pending work
        // nor clears a count.
        const uint32_t w = regOrMem(address + 4 * k);
        std::memcpy(data + 4 * size_t{k}, &w, 4);
      }
    }
  } catch (...) {
    markFailed(entry);
    throw;
  }
}

void RegisterModel::BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                                          const uint32_t* data) {
  Lock lock(mutex_);
  // Config entries reuse the log fields: address holds the slice, length the word count and value
  // the offset.
  const size_t entry = begin(Kind::Config, slice, nwords, offset, pe);
  // Offsets count 16-byte units and nwords 4-byte words: offset 3 with 2 words covers bytes 48 to
  // 55 and is stored under word numbers 12 and 13.
  if (slice >= 4 || pe >= 4 || uint64_t{offset} * 16 + uint64_t{nwords} * 4 > kConfigBytes) {
    markFailed(entry);
    refuse(fmt::format("configuration write outside PE {}.{} ({} words at {})", slice, pe, nwords, offset));
  }
  for (uint32_t k = 0; k < nwords; ++k) {
    config_[fmt::format("{}.{}.{}", slice, pe, offset * 4 + k)] = data[k];
  }
}

void RegisterModel::WriteRegister(uint32_t address, uint32_t value) {
  Lock lock(mutex_);
  const size_t entry = begin(Kind::WriteReg, address, 4, value);
  try {
    const Region& r = require(address, 4, true);
    if (r.memory) {
      const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      writeMem(address, 4, b);
    } else {
      registerWrite(lock, address, value);
    }
  } catch (...) {
    markFailed(entry);
    throw;
  }
}

uint32_t RegisterModel::ReadRegister(uint32_t address) {
  Lock lock(mutex_);
  const size_t entry = begin(Kind::ReadReg, address, 4, 0);
  try {
    const Region& r = require(address, 4, true);
    bool handled = false;
    uint32_t value = r.memory ? regOrMem(address) : statusRead(lock, address, handled);
    // A register that is no status register gives back the last value written, or 0.
    if (!r.memory && !handled) value = regOrMem(address);
    if (entry < log_.size()) log_[entry].value = value;
    return value;
  } catch (...) {
    markFailed(entry);
    throw;
  }
}

// ---- the chip's registers ----

void RegisterModel::post(Queue& q, std::deque<uint32_t>& script, int64_t transfer) {
  const uint32_t reads = nextOutcome(script);
  // Work that is never to finish carries no transfer, so nothing will wait for it.
  q.pending.push_back({reads, reads == kNever ? -1 : transfer});
}

int64_t RegisterModel::startTransfer(Engine engine, uint32_t index, uint32_t desc) {
  // The descriptor holds source, destination and length in consecutive words, which must be
  // written before the start.
  const Transfer t{engine, static_cast<uint8_t>(index), regOrMem(desc), regOrMem(desc + 4), regOrMem(desc + 8)};
  const Region* src = regionOf(t.src, t.length);
  const Region* dst = regionOf(t.dst, t.length);
  if (src == nullptr || dst == nullptr || !src->memory || !dst->memory) {
    // Checked before queueing, so a bad descriptor fails the register write that started it and
    // not the engine thread.
    refuse(format(t) + " leaves the memories");
  }
  if (options_.engineThread) {
    queue_.push_back(t);
    work_.notify_one();
  } else {
    carryOut(t);
  }
  return static_cast<int64_t>(started_++);
}

// Work finishes strictly in order, and one status read delays only the first item not yet due.
// Waits of 0, 0 and 2 give two completions on the first read and leave the third at 1; an item
// that never finishes blocks those behind it.
uint32_t RegisterModel::advance(Lock& lock, Queue& q) {
  uint32_t completed = 0;
  while (!q.pending.empty()) {
    Item& item = q.pending.front();
    if (item.reads == kNever) break;
    if (item.reads > 0) {
      --item.reads;
      break;
    }
    // The bytes must have landed before the completion shows, as the reader may use them at once.
    waitCopied(lock, item.transfer);
    q.pending.pop_front();
    ++q.done;
    ++q.unseen;
    ++completed;
  }
  return completed;
}

namespace {

uint32_t takeUnseen(uint32_t& unseen, uint32_t cap) {
  const uint32_t shown = std::min(unseen, cap);
  // Reading clears the count, including what exceeds the cap: 20 unseen with a cap of 15 shows 15
  // and leaves 0.
  unseen = 0;
  return shown;
}

}  // namespace

uint32_t RegisterModel::statusRead(Lock& lock, uint32_t address, bool& handled) {
  handled = true;
  if (address >= kAiss && address < kDma[4]) {
    const uint32_t s = (address - kAiss) / kSlice;
    // For 0xF9000820, s is 1 and in is 0x820, which is the status of PE 1 in slice 1.
    const uint32_t in = (address - kAiss) % kSlice;
    if (in < 0x2000 && in % 0x800 == 0x20) {  // PE status
      Pe& pe = pes_[s][in / 0x800];
      // Completions are counted for the PE and for the slice separately, so reading one status
      // does not use up the other's.
      slice_unseen_[s] += advance(lock, pe.work);
      return takeUnseen(pe.work.unseen, 0xF);
    }
    if (in == 0x2020) {  // slice status
      uint32_t pending = 0;
      for (Pe& pe : pes_[s]) {
        const uint32_t n = advance(lock, pe.work);
        slice_unseen_[s] += n;
        pending += static_cast<uint32_t>(pe.work.pending.size());
      }
      // Three pending and two unseen read as 0x10032; with nothing pending, two unseen read as
      // 0x30002.
      return (pending == 0 ? 0x30000u : 0x10000u) | std::min(pending, 0xFFu) << 4 |
             takeUnseen(slice_unseen_[s], 0xF);
    }
  }
  for (int d = 0; d < 5; ++d) {
    if (address == kDma[d] + 0x20) {
      advance(lock, dma_wr_[d]);
      // A running count modulo 64 that reading does not clear: after 65 completions it shows 1.
      return dma_wr_[d].done & 0x3F;
    }
    if (address == kDma[d] + 0x200020) {
      advance(lock, dma_rd_[d]);
      return dma_rd_[d].done & 0x3F;
    }
    if (address == kDma[d] + 0x300070) {
      advance(lock, fetch_wr_[d]);
      advance(lock, fetch_rd_[d]);
      // Two 10-bit running counts, writes low and reads high: 2 writes and 3 reads give 0xC02.
      return (fetch_wr_[d].done & 0x3FF) | (fetch_rd_[d].done & 0x3FF) << 10;
    }
  }
  if (address == kPdmaStatus) {
    advance(lock, pdma_);
    return takeUnseen(pdma_.unseen, 0xFF);
  }
  handled = false;
  return 0;
}

void RegisterModel::registerWrite(Lock& lock, uint32_t address, uint32_t value) {
  if (address >= kAiss && address < kDma[4]) {
    const uint32_t s = (address - kAiss) / kSlice;
    const uint32_t in = (address - kAiss) % kSlice;
    if (in < 0x2000 && in % 0x800 == 0x10) {  // PE command
      Pe& pe = pes_[s][in / 0x800];
      if (recording_) pe.commands.push_back(value);
      post(pe.work, scripts.pe, -1);
    }
  }
  for (int d = 0; d < 5; ++d) {
    // Unsigned on purpose: an address below this engine's base wraps to a huge offset and matches
    // none of the cases.
    const uint32_t in = address - kDma[d];
    if (in == 0x1C || in == 0x20001C) {  // last descriptor word: the engine starts
      const bool wr = in == 0x1C;
      // Only peeks at the script; post takes the entry. A transfer that is never to finish is not
      // started, so its destination stays untouched.
      const bool never = !scripts.dma.empty() && scripts.dma.front() == kNever;
      const int64_t transfer =
          never ? -1 : startTransfer(wr ? Engine::DmaWrite : Engine::DmaRead, static_cast<uint32_t>(d), address - 0xC);
      post(wr ? dma_wr_[d] : dma_rd_[d], scripts.dma, transfer);
    }
    if (in == 0x300010 || in == 0x300020) {
      post(in == 0x300010 ? fetch_wr_[d] : fetch_rd_[d], scripts.fetch, -1);
    }
  }
  if (address == kPdmaStart) {
    const uint32_t channel = value & 15;
    int64_t transfer = -1;
    if (scripts.pdma.empty() || scripts.pdma.front() != kNever) {
      // Descriptors are 16 bytes apart, so channel 3 uses 0xF2040430. All channels share one
      // completion queue.
      transfer = startTransfer(Engine::Pdma, channel, kPdmaDesc + 16 * channel);
    }
    post(pdma_, scripts.pdma, transfer);
  }
  if (address == kAissReset && (value & 1) == 0) resetAiss(lock);
  // Stored last, so a write refused above leaves the register as it was.
  regs_[address] = value;
}

void RegisterModel::resetAiss(Lock& lock) {
  // Copies already started land first, so none can change memory after the reset. PDMA work,
  // register values and recorded PE commands are kept.
  if (started_ > 0) waitCopied(lock, static_cast<int64_t>(started_ - 1));
  for (auto& slice : pes_) {
    for (Pe& pe : slice) pe.work = Queue();
  }
  for (uint32_t& u : slice_unseen_) u = 0;
  for (int d = 0; d < 5; ++d) dma_wr_[d] = dma_rd_[d] = fetch_wr_[d] = fetch_rd_[d] = Queue();
  ++resets_;
}

// ---- scripting and inspection ----

void RegisterModel::failAccess(uint64_t k, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts from now: k = 0 fails the very next access.
  fail_at_ = accesses_ + k;
  fault_ = fault;
}

std::vector<RegisterModel::Access> RegisterModel::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::string RegisterModel::format(const Access& a) {
  std::string line;
  switch (a.kind) {
    case Kind::Read8:
      line = fmt::format("R8 {:#010x} {}", a.address, a.length);
      break;
    case Kind::Write8:
      line = fmt::format("W8 {:#010x} {}", a.address, a.length);
      break;
    case Kind::Config:
      line = fmt::format("CFG {}.{} offset {} words {}", a.address, a.pe, a.value, a.length);
      break;
    case Kind::WriteReg:
      line = fmt::format("W {:#010x} {:#x}", a.address, a.value);
      break;
    case Kind::ReadReg:
      line = fmt::format("R {:#010x} {:#x}", a.address, a.value);
      break;
  }
  return a.failed ? line + " !" : line;
}

std::string RegisterModel::logText(size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text;
  for (size_t i = from; i < log_.size(); ++i) text += format(log_[i]) + "\n";
  return text;
}

void RegisterModel::clearLog() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The access count and an armed failure are unaffected.
  log_.clear();
}

void RegisterModel::setRecording(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  recording_ = on;
}

uint64_t RegisterModel::accessCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accesses_;
}

std::vector<uint8_t> RegisterModel::peek(uint32_t address, uint32_t length) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> bytes(length);
  // Inspection bypasses the map check, the log and the access count. It does not wait for the
  // engine, so call drain first if started transfers must show.
  readMem(address, length, bytes.data());
  return bytes;
}

void RegisterModel::poke(uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  writeMem(address, static_cast<uint32_t>(bytes.size()), bytes.data());
}

void RegisterModel::pokeWord(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Region* r = regionOf(address, 4);
  if (r != nullptr && !r->memory) {
    // Sets the value without the side effects of WriteRegister: no engine starts and no reset
    // happens.
    regs_[address] = value;
    return;
  }
  const uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                        static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  writeMem(address, 4, b);
}

uint32_t RegisterModel::peekWord(uint32_t address) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return regOrMem(address);
}

std::map<uint32_t, std::vector<uint8_t>> RegisterModel::memoryPages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint32_t, std::vector<uint8_t>> pages;
  for (const auto& [page, storage] : pages_) {
    const uint8_t* p = storage.get();
    // Leaving out blank pages makes memory written with zeros compare equal to memory never
    // touched. Keys are byte addresses, not page numbers.
    if (std::all_of(p, p + kPageSize, [](uint8_t b) { return b == 0; })) continue;
    pages[page * kPageSize] = std::vector<uint8_t>(p, p + kPageSize);
  }
  return pages;
}

std::map<uint32_t, uint32_t> RegisterModel::registers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<uint32_t, uint32_t> words;
  for (const auto& [address, value] : regs_) {
    // Zero is also what an unwritten register reads as, so the two are not told apart.
    if (value != 0) words[address] = value;
  }
  return words;
}

std::vector<uint32_t> RegisterModel::peCommands(int slice, int pe) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pes_[slice][pe].commands;
}

std::map<std::string, uint32_t> RegisterModel::configWords() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

std::vector<RegisterModel::Transfer> RegisterModel::transfers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return carried_;
}

std::string RegisterModel::format(const Transfer& t) {
  const char* engine = t.engine == Engine::DmaWrite ? "dma.wr" : t.engine == Engine::DmaRead ? "dma.rd" : "pdma";
  return fmt::format("{} {}: {} bytes {:#x} -> {:#x}", engine, t.index, t.length, t.src, t.dst);
}

int RegisterModel::resets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return resets_;
}

}  // namespace zqtest::devif
