#pragma once
// The stand-in cards of the claiming tests, in one tree that several test
// processes share through its files: a generation-1.1 Tavi card (bus 3),
// three generation-1 Tavi cards (buses 4 to 6) and two BIG_FPGA prototypes
// (buses 7 and 8), the driver loaded, each chip's id seeded and, on the
// generation-1 cards and the prototypes, a legacy firmware context without a
// ring, so that a claim brings them up without any firmware. The 1.1 card's
// boot ROM shows nothing: bringing it up fails.
//
// Each process names its device mutexes with a prefix of its own test's, so
// that tests meet neither each other nor the machine's claims; the page of
// holders lets the processes of one test tell which cards they hold.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CardTree.h"
#include "zq_m4r/DeviceTypes.h"

namespace claimtest {

inline constexpr size_t kTaviCards = 3;
inline constexpr size_t kBigFpgaCards = 2;

class ClaimCards {
 public:
  ClaimCards();
  zqtest::cda::CardTree tree;
  std::string root() const { return tree.fake.root(); }
};

// The number every process gives a listed card: its position in its mutex
// group, the 1.1 card first among the Tavi cards.
uint64_t expectedMutexIndex(ZQ::DEVICE_TYPES type, uint64_t device_index);

// One word per card, shared by every process that maps the file: how many
// processes hold that card right now.
class HolderPage {
 public:
  explicit HolderPage(const std::string& path);  // maps it, creating it when missing
  ~HolderPage();
  HolderPage(const HolderPage&) = delete;
  HolderPage& operator=(const HolderPage&) = delete;

  // Marks the card held; false when another process had it marked.
  bool take(ZQ::DEVICE_TYPES type, uint64_t device_index);
  void give(ZQ::DEVICE_TYPES type, uint64_t device_index);

 private:
  uint32_t* word(ZQ::DEVICE_TYPES type, uint64_t device_index);
  uint32_t* words_;
};

// A prefix of device mutex names this test process alone uses, and the
// removal of every mutex object named with one.
std::string uniqueMutexPrefix();
void removeMutexes(const std::string& prefix);
// The device mutex objects there are with that prefix, by name without it.
std::vector<std::string> mutexesNamed(const std::string& prefix);

}  // namespace claimtest
