#pragma once
// A register model of the Tavi chip, as the command executor's protocols
// expect it: the address map as lazily zeroed memories and register blocks,
// PE commands that complete after a scripted number of status reads, DMA and
// PDMA engines that really copy bytes, descriptor fetch and AISS reset.
//
// Completion is driven by status reads, not time (the executor has no clock):
//  - a PE command completes after its scripted number of status reads of its
//    slice (its PE's status or the slice status), then shows once in its PE
//    status bits 0-3 and once in the slice status bits 0-3 (read to clear);
//    the slice status holds 0x30000 when no command is pending in the slice,
//    0x10000 otherwise, with the pending count in bits 4-11;
//  - a descriptor written to an engine (its last word starts it) is copied by
//    the model's engine thread, in posting order; its engine's completed count
//    (DMA status bits 0-5, cumulative) grows after the scripted reads of that
//    status, and not before the copy is done; the PDMA status shows
//    completions since the last read (bits 0-7);
//  - fetch commands count in the fetch status (write bits 0-9, read 10-19);
//  - a write of the AISS reset register with bit 0 clear drops everything
//    pending in the slices and clears their counts.
// The model's descriptor (DMA 16 bytes, PDMA the first 12 of 32): source
// address, destination address, byte length, little-endian words; both spans
// must lie in memories.
//
// Every access is logged, decoded. An access outside the map, unaligned, or
// one scripted to fail throws before it changes anything.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DeviceInterface/DeviceBase.h"

namespace zqtest::devif {

class RegisterModel : public Device {
 public:
  static constexpr uint32_t kNever = UINT32_MAX;  // a script entry that never completes

  struct Options {
    uint32_t csramSize = 0x400000;
    bool engineThread = true;  // false: copies happen when posted (benchmarks)
  };

  // Status reads before each posted item completes, in posting order; an
  // empty queue: at the first read.
  struct Scripts {
    std::deque<uint32_t> pe, dma, pdma, fetch;
  };

  enum class Fault { Runtime, ZQ, Foreign };
  struct ForeignFault {  // not derived from std::exception
    uint64_t access;
  };

  enum class Kind : uint8_t { Read8, Write8, Config, WriteReg, ReadReg };
  struct Access {
    Kind kind;
    uint32_t address;  // Config: slice
    uint32_t length;   // bytes; Config: words
    uint32_t value;    // register value written or read; Config: offset
    uint32_t pe;       // Config only
    bool failed;
  };

  enum class Engine : uint8_t { DmaWrite, DmaRead, Pdma };
  struct Transfer {
    Engine engine;
    uint8_t index;  // DMA block or PDMA channel
    uint32_t src, dst, length;
    bool operator==(const Transfer&) const = default;
  };

  RegisterModel();
  explicit RegisterModel(Options options);
  ~RegisterModel() override;

  void Write8(uint32_t address, uint32_t length, const uint8_t* data) override;
  void Read8(uint32_t address, uint32_t length, uint8_t* data) override;
  void BypassWriteConfigRegs(uint32_t slice, uint32_t pe, uint32_t offset, uint32_t nwords,
                             const uint32_t* data) override;
  void WriteRegister(uint32_t address, uint32_t value) override;
  uint32_t ReadRegister(uint32_t address) override;

  // Scripts are read when an item is posted (host thread only).
  Scripts scripts;
  // The k-th access from now (0: the next one) throws.
  void failAccess(uint64_t k, Fault fault);

  // Inspection and seeding; none of these is an access. Recording (on by
  // default) keeps the log, the PE command logs and the transfers.
  std::vector<Access> log() const;
  std::string logText(size_t from = 0) const;  // one line per access
  void clearLog();
  void setRecording(bool on);
  uint64_t accessCount() const;
  std::vector<uint8_t> peek(uint32_t address, uint32_t length) const;
  void poke(uint32_t address, const std::vector<uint8_t>& bytes);
  void pokeWord(uint32_t address, uint32_t value);
  uint32_t peekWord(uint32_t address) const;
  std::map<uint32_t, std::vector<uint8_t>> memoryPages() const;  // pages not all zero
  std::map<uint32_t, uint32_t> registers() const;                // stored words not zero
  std::vector<uint32_t> peCommands(int slice, int pe) const;
  std::map<std::string, uint32_t> configWords() const;  // "s.p.word" -> value
  std::vector<Transfer> transfers() const;              // carried out, in order
  static std::string format(const Transfer& t);
  int resets() const;
  // Waits until every posted copy is carried out.
  void drain();

  static std::string format(const Access& a);

 private:
  struct Item {
    uint32_t reads;
    int64_t transfer;  // sequence number of its copy, -1: none
  };
  struct Queue {
    std::deque<Item> pending;
    uint32_t done = 0;    // cumulative
    uint32_t unseen = 0;  // completions not yet read
  };
  struct Pe {
    Queue work;
    std::vector<uint32_t> commands;
  };
  struct Region {
    uint32_t base;
    uint64_t end;
    bool memory;
  };
  static constexpr uint32_t kPageSize = 4096;
  static constexpr uint32_t kConfigBytes = 0x10000;  // per PE

  using Lock = std::unique_lock<std::mutex>;

  // Counts and logs an access (its log index, or SIZE_MAX); throws when scripted to fail.
  size_t begin(Kind kind, uint32_t address, uint32_t length, uint32_t value, uint32_t pe = 0);
  void markFailed(size_t entry);
  [[noreturn]] void refuse(const std::string& why);
  const Region* regionOf(uint32_t address, uint64_t length) const;
  const Region& require(uint32_t address, uint64_t length, bool word);
  void readMem(uint32_t address, uint32_t length, uint8_t* out) const;
  void writeMem(uint32_t address, uint32_t length, const uint8_t* in);
  uint32_t regOrMem(uint32_t address) const;
  uint32_t advance(Lock& lock, Queue& q);
  uint32_t statusRead(Lock& lock, uint32_t address, bool& handled);
  void registerWrite(Lock& lock, uint32_t address, uint32_t value);
  void post(Queue& q, std::deque<uint32_t>& script, int64_t transfer);
  int64_t startTransfer(Engine engine, uint32_t index, uint32_t desc);
  void carryOut(const Transfer& t);
  void waitCopied(Lock& lock, int64_t transfer);
  void resetAiss(Lock& lock);
  void engineLoop();

  Options options_;
  std::vector<Region> regions_;

  mutable std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable copied_cv_;
  bool stop_ = false;

  std::unordered_map<uint32_t, std::unique_ptr<uint8_t[]>> pages_;
  std::unordered_map<uint32_t, uint32_t> regs_;
  std::map<std::string, uint32_t> config_;
  Pe pes_[4][4];
  uint32_t slice_unseen_[4] = {};
  Queue dma_wr_[5], dma_rd_[5], fetch_wr_[5], fetch_rd_[5], pdma_;
  std::deque<Transfer> queue_;  // started, for the engine thread
  uint64_t started_ = 0;        // sequence numbers of copies
  uint64_t copied_ = 0;         // copies below this number are carried out
  std::vector<Transfer> carried_;
  std::vector<uint8_t> scratch_;
  int resets_ = 0;

  std::vector<Access> log_;
  bool recording_ = true;
  uint64_t accesses_ = 0;
  uint64_t fail_at_ = UINT64_MAX;
  Fault fault_ = Fault::Runtime;

  std::thread engine_;
};

}  // namespace zqtest::devif
