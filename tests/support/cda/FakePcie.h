#pragma once
// A stand-in for the Linux platform under the PCIe module: a sysfs tree built
// in a temporary folder and a simulated cdapci driver, plugged in behind the
// module's system-call table and root. The module reads the same files and
// issues the same calls as on a real machine; only module loading, ioctls,
// uname and running make are answered here, and refused where a kernel
// refuses them. It keeps book of what the module holds (descriptors, mappings,
// DMA blocks), and a card can be pulled out while it runs. One instance at a
// time.

#include <dirent.h>
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace zqtest::cda {

struct FakeCard {
  std::string address = "0000:03:00.0";
  uint16_t vendor = 0x1e5c;
  uint16_t device = 0x0100;
  uint32_t cls = 0x120000;
  uint16_t subsystemVendor = 0x5678;
  uint16_t subsystemDevice = 0x1234;
  uint8_t revision = 1;
  std::array<uint64_t, 6> bars{0x10000, 0, 0, 0, 0, 0};  // sizes; 0: absent
  std::array<bool, 6> ioBar{};       // an I/O BAR instead of memory
  std::array<bool, 6> prefetch{};    // prefetchable memory
  bool driverBars = true;            // the bound driver offers a "bars" folder
  int cdaNames = 1;                  // entries named "cda..." in its "cda" folder once bound
  bool bridge = false;               // carries a "bus_pci" subfolder
};

enum class WaitOutcome { Fire, Timeout, Fail };

struct FakeRequest {
  unsigned long request;      // the whole request number as issued
  unsigned nr;                // its number field
  bool argNull;               // no argument was passed
  std::vector<uint8_t> arg;   // the argument record's bytes as passed (known requests)
};

class FakePcie {
 public:
  FakePcie();
  // Joins a tree that another process of the test built (its root()): the
  // cards and the driver as the tree's files show them, BAR memory shared
  // through them. This process's books start empty; the tree stays when it
  // goes (its maker removes it).
  explicit FakePcie(const std::string& sharedRoot);
  ~FakePcie();
  FakePcie(const FakePcie&) = delete;
  FakePcie& operator=(const FakePcie&) = delete;

  const std::string& root() const { return root_; }
  std::string kernelRelease() const { return "5.15.0-zqfake"; }
  std::string driverDir() const;      // <root>/sys/bus/pci/drivers/cda
  std::string deviceDir(const std::string& address) const;
  std::string nodeName(const std::string& address) const;  // "cda0", ...
  std::string classDir(const std::string& address) const;

  void addCard(const FakeCard& card);
  // The driver as if someone else had loaded it, with these cards bound. A
  // load through the module with "did=0x%x vid=0x%x" binds every card of
  // those identifiers, as a PCI driver's device table does.
  void loadDriver(const std::vector<std::string>& bound);
  bool driverLoaded() const;
  bool bound(const std::string& address) const;

  // Module files: in <root>/lib/modules/<release>/extra, or in the driver
  // source folder <root>/dev/pcilindrv (with its Makefile).
  void putKernelModule();
  void makeDriverSources(bool withModule);
  std::string kernelModuleDir() const;
  std::string driverSourceDir() const;

  // Scripts and records of module loading: errno per call (0: success;
  // success when the queue is empty).
  std::deque<int> loadResults;
  std::deque<int> unloadResults;
  struct Load {
    std::string file;
    std::string params;
  };
  std::vector<Load> loads;
  std::vector<std::string> unloads;
  std::vector<unsigned> unloadFlags;  // flags of each unload, in step with `unloads`
  // Descriptors open on a bound card's node or driver BAR file: while any is,
  // the driver cannot be removed.
  size_t driverHandles() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return driver_fds_.size();
  }

  // errno for each directory walk a scan starts (0: success; success when
  // the queue is empty): a refused walk fails that session's scan.
  std::deque<int> walkResults;
  // errno for each opening of a card's device node, by card address (0:
  // success; success when the queue is empty): {0, 0, EIO} lets the two
  // probes of a device scan open the card and refuses the next opening.
  std::map<std::string, std::deque<int>> nodeOpenResults;

  // Builds: each run's argument vector; what make prints and whether it
  // leaves a module file behind; whether the module read all it printed.
  std::vector<std::vector<std::string>> builds;
  int buildOutputLines = 20;
  bool buildMakesModule = true;
  bool buildOutputDrained = false;
  size_t buildLinesWritten = 0;

  // BAR contents, through the card's "resourceK" file.
  void writeResource(const std::string& address, int bar, uint64_t offset,
                     const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> readResource(const std::string& address, int bar, uint64_t offset,
                                    size_t len);

  // errno for every open/openat of a path, and for every write to it (the
  // file's absolute path; absent: as the file system answers).
  std::map<std::string, int> openErrors;
  std::map<std::string, int> writeErrors;

  // Driver requests in call order, refused ones included; a failure scripted
  // for the next call of a request number.
  std::vector<FakeRequest> requests;
  std::map<unsigned, int> failNext;  // request nr -> errno
  std::vector<unsigned> requestNumbers() const;

  // DMA blocks.
  std::string blockDir(const std::string& address, uint32_t index) const;
  bool blockExists(const std::string& address, uint32_t index) const;
  std::string nextSgList;        // text of the next mapping's "sglist" instead of page segments
  bool omitBlockMmap = false;    // the next allocated block has no "mmap" file
  size_t sgReadLimit = 0;        // at most this many bytes per read of "sglist" (0: no limit)
  uint64_t dmaBusBase = 0x80000000;
  uint64_t largestBlock = 0;     // larger blocks are refused (ENOMEM); 0: any size

  // Interrupt waits, per card: scripted outcomes first (with errno for
  // Fail), then fires from fireInterrupt(), else the wait runs out (ETIME).
  // Without an address: the first card added.
  void scriptWait(const std::string& address, WaitOutcome outcome, int err = 0);
  void fireInterrupt(const std::string& address);
  std::vector<int64_t> waitTimeouts(const std::string& address);
  void scriptWait(WaitOutcome outcome, int err = 0);
  void fireInterrupt();
  std::vector<int64_t> waitTimeouts();

  // Pulls a card out while it runs: its hooks run first (the place to stop
  // its firmware emulator), then its sysfs entries and device node vanish,
  // its driver requests and interrupt waits fail with ENODEV, and every BAR
  // mapping the module holds of it reads all ones. The cards' own views
  // (FakeChip) keep the memory.
  void onUnplug(const std::string& address, std::function<void()> hook);
  void unplug(const std::string& address);

  // What the module holds of a card: "open <path>" per descriptor,
  // "mapped <path>" per mapping, "block <index>" per DMA block or mapped
  // buffer the driver keeps for it; empty once everything is released.
  std::vector<std::string> heldOf(const std::string& address) const;
  // Descriptors the module opened through the table and has not closed.
  std::vector<std::string> openFiles() const;

  // Hardware semaphores; a held one answers busy.
  std::array<bool, 16> semHeld{};

  // What a device reaches, as the module itself maps it, so that a firmware
  // stand-in and the library touch the same addresses and ThreadSanitizer
  // sees both sides: a card's BAR (null while the module has not mapped it),
  // and the bus range [bus, bus + len) when it lies whole in one live block
  // of the card (allocated and mapped, or a mapped user buffer). Hold
  // dmaLock() from the look-up to the last access: nothing is unmapped meanwhile.
  std::unique_lock<std::recursive_mutex> dmaLock() const;
  uint8_t* moduleBar(const std::string& address, int bar) const;
  uint8_t* dmaAddress(const std::string& address, uint64_t bus, uint64_t len) const;

  // Called by the table's entries.
  int onFinitModule(int fd, const char* params);
  int onDeleteModule(const char* name, unsigned flags);
  int onIoctl(int fd, unsigned long request, void* arg);
  ssize_t onWrite(int fd, const void* buf, size_t count);
  int onOpen(const char* path, int flags, mode_t mode);
  int onOpenat(int dirfd, const char* path, int flags, mode_t mode);
  ssize_t onRead(int fd, void* buf, size_t count);
  off_t onLseek(int fd, off_t offset, int whence);
  int onClose(int fd);
  int onSpawn(char* const argv[], pid_t* pid, int* out_fd);
  int onWaitpid(pid_t pid);
  void* onMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int onMunmap(void* addr, size_t length);
  DIR* onFdopendir(int fd);
  dirent* onReaddir(DIR* dir);
  int onClosedir(DIR* dir);

 private:
  // A card's interrupt line and presence, shared with the threads that wait.
  struct Line {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<std::pair<WaitOutcome, int>> waits;
    int fires = 0;
    bool cancelled = false;
    bool gone = false;
    std::vector<int64_t> timeouts;
  };
  struct Card {
    FakeCard desc;
    std::string dir;
    std::string node;
    bool bound = false;
    uint32_t nextBlock = 0;
    std::set<uint32_t> blocks;  // kept by the driver until freed or the node is closed
    // Mapped user buffers by block index: where they are and how long.
    std::map<uint32_t, std::pair<uint8_t*, uint64_t>> userBuffers;
    std::shared_ptr<Line> line = std::make_shared<Line>();
    std::vector<std::function<void()>> unplugHooks;
  };
  // A descriptor the module holds, and the card it belongs to (-1: none).
  struct OpenFile {
    std::string path;
    int card = -1;
    bool node = false;
  };
  struct Mapping {
    size_t length;
    std::string path;
    int card;
    bool bar;  // a BAR, not a DMA block
  };
  Card* cardByAddress(const std::string& address);
  const Card* cardByAddress(const std::string& address) const;
  Card* cardByNode(int fd);
  Card& firstCard();
  std::shared_ptr<Line> lineOf(const std::string& address);
  int cardIndexOf(const std::string& path) const;
  void createDriverDir();
  void removeDriverDir();
  void bind(Card& card);
  void unbind(Card& card);
  bool bindable(const Card& card) const;
  int interruptWait(Line& line, int64_t timeout_us);
  void readAllOnes(void* addr, size_t length);
  // Drops a closed descriptor from the books.
  void forget(int fd);
  int injectedError(const std::map<std::string, int>& errors, const std::string& path) const;
  // Follows an opened descriptor: a bound card's node or driver BAR file.
  void noteOpened(int fd, const std::string& path);

  // Plugs this instance in behind the module's table and root.
  void install();

  std::string root_;
  bool ownsRoot_ = true;
  std::vector<Card> cards_;
  // The platform's state: the module's calls arrive from several threads.
  mutable std::recursive_mutex mutex_;
  // Identifiers of the loaded driver's device table (did, vid); none when it
  // was loaded from outside with its cards already bound.
  bool ids_known_ = false;
  unsigned loaded_did_ = 0, loaded_vid_ = 0;
  std::set<int> driver_fds_;
  // The books of what the module holds.
  std::map<int, OpenFile> open_files_;
  std::map<void*, Mapping> mappings_;
  // A scan's directory walk, served in name order as a stable sysfs would.
  struct Walk {
    std::vector<dirent> entries;
    size_t next = 0;
  };
  std::map<DIR*, Walk> walks_;
  int ones_fd_ = -1;  // a block of all ones that a vanished card's BARs show
  // An open "sglist" attribute: like sysfs, each read from offset 0 asks the
  // driver for its next page of whole lines.
  struct SgFile {
    std::vector<std::string> lines;
    size_t cursor = 0;
    std::string page;
    size_t offset = 0;
  };
  std::map<int, SgFile> sg_files_;
  std::thread build_writer_;
  bool build_stalled_ = false;
};

}  // namespace zqtest::cda
