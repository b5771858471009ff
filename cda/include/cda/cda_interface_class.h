#pragma once
// The classes the rest of the system reaches accelerator devices through: a
// scan's session, the device handle with its BAR layouts, and the device scan.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zq_m4r/DeviceTypes.h"

struct pci_dev;

namespace CDA {

// The hardware-access session of one type scan, shared by every handle and
// description the scan made. Its end removes the session's simulated devices,
// then releases the session, in turn with the scans of the process.
class CDA_Session {
 public:
  explicit CDA_Session(void* handle) : handle_(handle) {}
  ~CDA_Session();
  CDA_Session(const CDA_Session&) = delete;
  CDA_Session& operator=(const CDA_Session&) = delete;

  void* handle() const { return handle_; }

 private:
  void* handle_;
};

// One accelerator device, reached at device addresses through the BAR layout
// of its type. Opens its device lazily, at the first operation that needs it.
// Failures throw std::runtime_error (throwOnError) or end in a CRITICAL error
// record (ZQException). Callers serialise, except that the lazy opening and
// the interrupt lock of the first wait happen once whatever the threads;
// opening and closing a PCI device take turns with the scans and session ends
// of the whole process.
class CDA_Device {
 public:
  struct AllocMemDesc {
    void* vaddr = nullptr;  // host address of the block
    uint64_t paddr = 0;     // bus address the device uses
    uint64_t size = 0;
  };

  struct MapMemDesc {
#pragma pack(push, 1)
    struct sg_item {
      uint64_t addr;  // bus address
      uint32_t len;   // bytes
    };
#pragma pack(pop)
    sg_item* sg_list = nullptr;  // caller-owned
    uint64_t sg_list_bytes = 0;  // capacity on entry, bytes written on return
    void* buffer = nullptr;
    uint64_t size = 0;
  };

  struct AddressSpace {
    uint64_t bar = 0;
    uint64_t size = 0;
  };

  // Owns one option list holding one BAR option (type 1, 24 bytes).
  class BAR_Opts {
   public:
    BAR_Opts() = default;
    BAR_Opts(uint8_t width, uint8_t bar);
    ~BAR_Opts();
    BAR_Opts(BAR_Opts&& other) noexcept;
    BAR_Opts& operator=(BAR_Opts&& other) noexcept;
    BAR_Opts(const BAR_Opts&) = delete;
    BAR_Opts& operator=(const BAR_Opts&) = delete;

    void* list() const { return list_; }

   private:
    void* list_ = nullptr;
  };

  // An empty handle: the target of a move. Its operations fail.
  CDA_Device() = default;
  CDA_Device(const std::shared_ptr<CDA_Session>& session, ZQ::DEVICE_TYPES type,
             unsigned long index, const char* name, void* record, bool throwOnError);
  ~CDA_Device();
  // Carries every field; first releases what this handle held, as its
  // destructor would. The source is left empty.
  CDA_Device& operator=(CDA_Device&& other) noexcept;
  CDA_Device(CDA_Device&& other) noexcept;
  CDA_Device(const CDA_Device&) = delete;
  CDA_Device& operator=(const CDA_Device&) = delete;

  // Opens the device and deduces its BAR layout; nothing once initialized.
  void initialize();

  uint32_t regRead(uint64_t address);
  void regWrite(uint64_t address, uint32_t value);
  void memRead(uint64_t address, size_t size, void* buf);
  void memWrite(uint64_t address, size_t size, const void* buf);

  AllocMemDesc memAlloc(size_t size);
  void memFree(const AllocMemDesc& desc);
  void memMap(MapMemDesc& desc);
  void memUnmap(const MapMemDesc& desc);

  // Waits for interrupt vector 0; false when the time ran out.
  bool interruptWait(bool flag, double seconds);

  std::vector<AddressSpace> supportedAddressSpaces();
  bool isDummy() const;
  // The largest single transfer the DMA code asks for.
  size_t maxDMASize() const { return 0xFFFFF0; }
  // Rings a simulated device's doorbell; nothing for a PCI device.
  void dummyInterruptGenerate();
  // "<name>[ #<index>, bus <bus>, dev <dev> ]"; starts every error text.
  std::string deviceDescGet() const;

 private:
  void ensureInitialized() {
    if (!initialized_.load(std::memory_order_acquire)) initialize();
  }
  bool openDummy() const;
  // The BAR and offset of a device address, of a block from it that ends
  // before the BAR's end; failures are reported at the operation's line and
  // function.
  int32_t translate(uint64_t address, uint64_t* offset, const char* line, const char* func) const;
  int32_t translateBlock(uint64_t address, size_t size, uint64_t* offset, const char* line,
                         const char* func) const;
  // Unlocks interrupts and closes the device as the destructor does, then reset().
  void release() noexcept;
  // Back to an empty handle, releasing nothing but the session reference.
  void reset() noexcept;

  std::shared_ptr<CDA_Session> session_;
  ZQ::DEVICE_TYPES type_ = ZQ::DEV_TYPE_MIN;
  uint64_t index_ = 0;
  const char* name_ = "";
  pci_dev* record_ = nullptr;
  pci_dev* openRecord_ = nullptr;
  std::vector<BAR_Opts> barOpts_;
  int32_t layoutIndex_ = -1;
  std::atomic<bool> initialized_{false};
  std::atomic<bool> irqLocked_{false};
  bool throwOnError_ = false;
  std::mutex openMutex_;  // the lazy opening and the first wait's interrupt lock
};

// Finds the accelerator devices of the four supported types and hands out
// unopened handles for them. Its owners serialise their calls; the scans of
// all scanners of the process take turns here, since the PCIe module keeps
// process-wide state.
class CDA_System {
 public:
  struct DeviceDesc {
    std::shared_ptr<CDA_Session> session;
    pci_dev* record = nullptr;
    const char* name = "";
  };

  CDA_System() = default;
  ~CDA_System();
  CDA_System(const CDA_System&) = delete;
  CDA_System& operator=(const CDA_System&) = delete;

  // A full scan; on a failure the scanner stays not initialized.
  void initialize();
  size_t deviceCountGet(ZQ::DEVICE_TYPES type);
  // An unopened handle, or an empty one for a type or index not found.
  CDA_Device deviceGet(ZQ::DEVICE_TYPES type, unsigned long index);
  void releaseResources();
  std::string driverPathGet() const { return "/dev"; }

 private:
  struct TypeScan;
  void scanDevType(const TypeScan& scan);
  // Whether the chip-id register of a PCI candidate holds an accepted value.
  static bool probe(const std::shared_ptr<CDA_Session>& session, const TypeScan& scan,
                    pci_dev* record);

  std::map<ZQ::DEVICE_TYPES, std::vector<DeviceDesc>> devices_;
  bool initialized_ = false;
};

}  // namespace CDA
