#include "zq_m4r/DeviceClaim.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "LCL/TaviDevicePcie_1p1.h"
#include "LCL/TaviDevicePcie_BigFpga.h"
#include "Utilities/RAII_Helper.h"
#include "cda/cda_interface_class.h"
#include "kalvex/DeviceMutexNames.h"

namespace zq {

std::map<ZQ::DEVICE_TYPES, std::string> mutex_group = {{ZQ::TAVI_1P1, "tavi"},
                                                        {ZQ::TAVI, "tavi"},
                                                        {ZQ::BIG_FPGA_1P1, "bfpga"},
                                                        {ZQ::BIG_FPGA, "bfpga"}};

namespace {

// The newer generation first, so that its cards take the low numbers of a group.
constexpr ZQ::DEVICE_TYPES kScanOrder[] = {ZQ::TAVI_1P1, ZQ::TAVI, ZQ::BIG_FPGA_1P1, ZQ::BIG_FPGA};
// The order in which get_nth_device counts.
constexpr ZQ::DEVICE_TYPES kCountOrder[] = {ZQ::TAVI, ZQ::TAVI_1P1, ZQ::BIG_FPGA_1P1, ZQ::BIG_FPGA};

std::string g_prefix;

// A timed mutex made of a mutex and a condition variable: the standard one
// waits through a call that ThreadSanitizer does not follow, which then
// reports every unlock as one of an unlocked mutex.
class TimedMutex {
 public:
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!freed_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  void unlock() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      held_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
};

// Created at first use, so gone at exit before what the library set up at load.
struct ProcessState {
  TimedMutex this_process_mutex;
  CDA::CDA_System scanner;  // outlives the devices, whose handles hold its sessions
  std::map<ZQ::DEVICE_TYPES, std::vector<shared_tavi_handle>> cache;
};

ProcessState& state() {
  static ProcessState s;
  return s;
}

std::unique_lock<TimedMutex> processLock(int timeout) {
  return std::unique_lock<TimedMutex>(
      state().this_process_mutex,
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout));
}

std::shared_ptr<LCL::AiDeviceIf> deviceMake(ZQ::DEVICE_TYPES type, size_t index,
                                            CDA::CDA_Device&& handle) {
  switch (type) {
    case ZQ::TAVI_1P1:
      return std::make_shared<LCL::TaviDevicePcie_1p1>(type, index, std::move(handle));
    case ZQ::TAVI:
      return std::make_shared<LCL::TaviDevicePcie_1>(type, index, std::move(handle));
    case ZQ::BIG_FPGA_1P1:
      return std::make_shared<LCL::TaviDevicePcie_BigFpga_1p1>(type, index, std::move(handle));
    default:
      return std::make_shared<LCL::TaviDevicePcie_BigFpga_1>(type, index, std::move(handle));
  }
}

// Lists the four types anew; the caller holds the process's lock.
void listAll(ProcessState& s, int timeout) {
  std::map<std::string, uint64_t> counters;
  for (const auto& [type, group] : mutex_group) counters[group] = 0;
  for (const ZQ::DEVICE_TYPES type : kScanOrder) {
    const size_t count = s.scanner.deviceCountGet(type);
    std::vector<shared_tavi_handle>& listed = s.cache[type];
    listed.clear();
    uint64_t& counter = counters.at(mutex_group.at(type));
    for (size_t i = 0; i < count; ++i) {
      CDA::CDA_Device handle = s.scanner.deviceGet(type, i);
      // Simulated devices are not claimable and hold no number.
      if (handle.isDummy()) continue;
      // Every hardware device keeps its number whether or not it is held
      // elsewhere: every process then names each card alike.
      const uint64_t number = counter++;
      ZQ::InterprocessMutex mutex(mutexNameGet(type, number));
      if (!mutex.lock(timeout)) continue;
      const ZQ::RAII_Helper tested([&] { mutex.unlock(); });
      listed.push_back({deviceMake(type, i, std::move(handle)), type, i, number});
    }
  }
}

std::optional<shared_tavi_handle> nthListed(int n, int timeout) {
  if (n < 0) return std::nullopt;
  size_t left = static_cast<size_t>(n);
  for (const ZQ::DEVICE_TYPES type : kCountOrder) {
    const std::vector<shared_tavi_handle> listed = get_available_devices(type, timeout);
    if (left < listed.size()) return listed[left];
    left -= listed.size();
  }
  return std::nullopt;
}

}  // namespace

void mutexNamePrefixSet(const std::string& prefix) { g_prefix = prefix; }

std::string mutexNameGet(ZQ::DEVICE_TYPES type, uint64_t mutex_index) {
  return g_prefix + fmt::format("zq_mutex_{}_{}", mutex_group.at(type), mutex_index);
}

std::vector<shared_tavi_handle> get_available_devices(ZQ::DEVICE_TYPES type, int timeout) {
  ProcessState& s = state();
  const std::unique_lock<TimedMutex> lock = processLock(timeout);
  if (!lock.owns_lock()) return {};
  if (auto it = s.cache.find(type); it != s.cache.end()) return it->second;
  listAll(s, timeout);
  // A type outside the four is listed empty and not scanned for again.
  return s.cache[type];
}

device_claim claim_device(shared_tavi_handle& handle, int timeout) {
  const std::vector<shared_tavi_handle> listed = get_available_devices(handle.type, timeout);
  // By device index, not position: a device held elsewhere when the list was
  // made is missing from it, and the positions after it shift.
  const auto entry = std::find_if(listed.begin(), listed.end(), [&](const shared_tavi_handle& h) {
    return h.device_index == handle.device_index;
  });
  if (entry == listed.end()) return {};
  handle = *entry;

  const std::unique_lock<TimedMutex> lock = processLock(timeout);
  if (!lock.owns_lock()) return {};
  auto mutex = std::make_shared<ZQ::InterprocessMutex>(mutexNameGet(handle.type, handle.mutex_index));
  if (!mutex->lock(timeout)) return {};
  if (auto* pcie = dynamic_cast<LCL::TaviDevicePcie*>(handle.device.get())) {
    // When it fails no pair is handed out, so nobody could end the claim.
    ZQ::RAII_Helper release([&] { mutex->unlock(); });
    pcie->checkInit();
    release.dismiss();
  }
  return {handle.device, mutex};
}

shared_tavi_handle get_nth_device_noclaim(int n, int timeout) {
  return nthListed(n, timeout).value_or(shared_tavi_handle{});
}

shared_tavi_handle get_first_available_device_noclaim(int timeout) {
  return get_nth_device_noclaim(0, timeout);
}

device_claim get_nth_device(int n, int timeout) {
  std::optional<shared_tavi_handle> handle = nthListed(n, timeout);
  if (!handle) return {};
  return claim_device(*handle, timeout);
}

device_claim get_first_available_device(int timeout) { return get_nth_device(0, timeout); }

}  // namespace zq
