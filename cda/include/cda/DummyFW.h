#pragma once
// The simulated firmware of a simulated device: it publishes a legacy firmware
// context in a window of the device's BAR memory and answers the firmware
// message ring from host memory, with a simulated device DDR of its own.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

struct pci_dev;

namespace LCL {
struct RpcMsg;
}

class DummyFW {
 public:
  // Checks the window BAR and the DDR size, writes the window's records and
  // starts the worker; returns once the worker runs. A refused configuration
  // is an ERROR record (ZQException) and leaves the window untouched.
  DummyFW(pci_dev* dev, int rpc_bar, std::string behaviour, size_t ddr_size_mb);
  // Stops the threads: a sleeping execution ends at once and replies nothing.
  ~DummyFW();
  DummyFW(const DummyFW&) = delete;
  DummyFW& operator=(const DummyFW&) = delete;

  // Where `size` bytes at a device address lie: all of them in the DDR
  // (addressed from its DMA base when ddr_base, from 0 otherwise) or all in
  // the window. Anything else is an ERROR record.
  void* deviceAddrTranslate(uint64_t address, bool ddr_base, uint64_t size);
  // Wakes every completion waiter.
  void taskReadyNotify();

  // The host's side: the doorbell, the completion wait and the DMA blocks the
  // firmware may reach. A block leaves the registry before it is freed, and
  // the firmware touches host memory only under the registry's lock.
  void doorbell();
  bool taskWait(double timeout_ms);
  void hostBlockAdd(void* vaddr, size_t size);
  void hostBlockRemove(void* vaddr);

 private:
  enum class Outcome { Done, Failed, Dropped };

  void workerMain();
  void ringHandle();
  void messageHandle(uint64_t slot);
  Outcome transfer(const LCL::RpcMsg& msg, bool send);
  Outcome chainWalk(const LCL::RpcMsg& msg, bool send);
  void execStart(uint64_t slot, const LCL::RpcMsg& msg);
  void execMain(uint64_t slot, LCL::RpcMsg msg);
  void complete(uint64_t slot, uint32_t error, uint64_t ticks);
  // Copies between host memory and device memory; false (the message is
  // dropped) when the host bytes are not all inside one live DMA block.
  bool toDevice(void* dst, uint64_t host, uint64_t size);
  bool toHost(uint64_t host, const void* src, uint64_t size);
  // The host bytes when they lie in one live block; the caller holds hostMutex_.
  uint8_t* hostRange(uint64_t address, uint64_t size) const;
  void dropped(uint64_t address, uint64_t size) const;

  // "timeout": nothing is answered; "status": every message fails.
  bool failsAll() const { return behaviour_.find("status") != std::string::npos; }

  std::string behaviour_;
  uint8_t* ddr_ = nullptr;
  uint64_t ddrSize_ = 0;
  uint8_t* window_;
  uint64_t windowSize_;

  std::thread worker_;
  std::condition_variable doorbellCond_;
  std::mutex doorbellMutex_;  // held by the worker except while it waits
  bool running_ = false;      // the worker's start handshake
  std::atomic<bool> stop_{false};
  std::mutex stopMutex_;  // a sleeping execution waits on stopCond_ under it
  std::condition_variable stopCond_;

  std::thread exec_;
  std::mutex completionMutex_;
  std::condition_variable completionCond_;

  mutable std::mutex hostMutex_;
  std::map<uint64_t, uint64_t> hostBlocks_;  // live DMA blocks: address -> size
};
