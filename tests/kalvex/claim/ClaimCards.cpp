#include "ClaimCards.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "FakeChip.h"

namespace claimtest {

namespace {

// Where the words of each type's cards start in the page of holders.
size_t slotBase(ZQ::DEVICE_TYPES type) {
  // Blocks are eight words apart, so an index must stay below 8: BIG_FPGA #1 is word 24 + 1 = 25,
  // byte offset 100.
  switch (type) {
    case ZQ::TAVI_1P1: return 0;
    case ZQ::TAVI: return 8;
    case ZQ::BIG_FPGA_1P1: return 16;
    case ZQ::BIG_FPGA: return 24;
    default: throw std::invalid_argument("no cards of type " + std::to_string(type));
  }
}

constexpr size_t kPageBytes = 4096;

}  // namespace

ClaimCards::ClaimCards() {
  using zqtest::cda::layoutPreset;
  zqtest::cda::FirmwareRecords legacy;
  legacy.version = 0x00010001;
  legacy.capabilities = 0;  // no ring: nothing to set up
  // The order of adding matters: the tests reach the first TAVI card as chip(1), after this one.
  tree.add(layoutPreset(3));  // TAVI_1P1, no firmware
  for (int row : {0, 1, 0}) tree.add(layoutPreset(row)).publishFirmware(legacy);
  for (size_t i = 0; i < kBigFpgaCards; ++i) tree.add(layoutPreset(2)).publishFirmware(legacy);
  tree.loadDriver();
}

uint64_t expectedMutexIndex(ZQ::DEVICE_TYPES type, uint64_t device_index) {
  // TAVI_1P1 shares the group and takes number 0, so TAVI #2 gets 3.
  return type == ZQ::TAVI ? 1 + device_index : device_index;
}

HolderPage::HolderPage(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  // A new file reads as zeros, meaning no holders; one already this size keeps the counts of the
  // processes using it.
  if (fd < 0 || ftruncate(fd, kPageBytes) != 0) throw std::runtime_error("cannot size " + path);
  void* p = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  words_ = static_cast<uint32_t*>(p);
}

HolderPage::~HolderPage() { munmap(words_, kPageBytes); }

uint32_t* HolderPage::word(ZQ::DEVICE_TYPES type, uint64_t device_index) {
  return words_ + slotBase(type) + device_index;
}

bool HolderPage::take(ZQ::DEVICE_TYPES type, uint64_t device_index) {
  // The count rises even when this returns false, so that call needs its give() too.
  return __atomic_fetch_add(word(type, device_index), 1, __ATOMIC_ACQ_REL) == 0;
}

void HolderPage::give(ZQ::DEVICE_TYPES type, uint64_t device_index) {
  __atomic_fetch_sub(word(type, device_index), 1, __ATOMIC_ACQ_REL);
}

std::string uniqueMutexPrefix() { return "zqtest_" + std::to_string(getpid()) + "_"; }

std::vector<std::string> mutexesNamed(const std::string& prefix) {
  std::vector<std::string> names;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty list instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) == 0) names.push_back(name.substr(prefix.size()));
  }
  // Directory order is unspecified; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

void removeMutexes(const std::string& prefix) {
  if (prefix.empty()) throw std::invalid_argument("no prefix: that would be every object");
  // Unlinking removes only the name; processes that have the object mapped keep it.
  for (const std::string& name : mutexesNamed(prefix)) shm_unlink((prefix + name).c_str());
}

}  // namespace claimtest
