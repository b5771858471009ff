#pragma once
// The Linux PCIe module: sysfs scan, the cdapci driver, opening devices and
// mapping their BARs, DMA blocks, interrupts and hardware semaphores.

#include <dirent.h>

#include <cstddef>
#include <cstdint>

#include "cda/cda_module.h"

struct special_session {
  int32_t ko_fd;  // the test-loaded module file; -1 when the driver was already loaded
  bool loaded;    // this session has loaded the driver for real
  int32_t open_count;
};

struct os_dev {
  int sysfs_dir;
  int node_fd;
  int class_dir;
  int mems_dir;
  int bars_dir;  // -1: the driver offers no "bars"
  int bar_files[PCI_BAR_COUNT];
  int resource_files[PCI_BAR_COUNT];
};

constexpr size_t CDA_SYSFS_PATH_SIZE = 4096;
extern char sysfs_cda_drv_path[CDA_SYSFS_PATH_SIZE];
extern const char def_sysfs_cda_drv_path[];
extern const char sysfs_pci_dev_path[];
extern const char cda_dev_dir_env_name[];

int scan_devices(session* s);
int get_driver_fd();
int open_dev(pci_dev* dev, void* context);
int close_dev(pci_dev* dev);
int release_session(session* s);
int release_dev(pci_dev* dev);
int dirfilter(const dirent* entry);

// One 32-bit access of a BAR whose mapping the caller has checked, inlined
// into the loops of the block transfers. A whole word, never torn, as the
// device sees it while it reads or writes the same words (a relaxed atomic:
// the same plain move), and unordered: read32 and write32, the single
// accesses, are also an acquire load and a release store.
inline uint32_t read32Mapped(const void* bar, uint64_t offset) {
  return __atomic_load_n(
      reinterpret_cast<const volatile uint32_t*>(static_cast<const uint8_t*>(bar) + offset),
      __ATOMIC_RELAXED);
}
inline void write32Mapped(void* bar, uint64_t offset, uint32_t value) {
  __atomic_store_n(reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(bar) + offset), value,
                   __ATOMIC_RELAXED);
}

uint8_t read8(void* bar, uint64_t offset, void* opts);
uint16_t read16(void* bar, uint64_t offset, void* opts);
uint32_t read32(void* bar, uint64_t offset, void* opts);
uint64_t read64(void* bar, uint64_t offset, void* opts);
void write8(void* bar, uint64_t offset, uint8_t value, void* opts);
void write16(void* bar, uint64_t offset, uint16_t value, void* opts);
void write32(void* bar, uint64_t offset, uint32_t value, void* opts);
void write64(void* bar, uint64_t offset, uint64_t value, void* opts);

int pcie_memalloc(pci_dev* dev, size_t size, void** vaddr, uint64_t* paddr, void* opts);
int pcie_memfree(pci_dev* dev, void* vaddr);
int pcie_memmap(pci_dev* dev, void* buf, size_t size, void* sg_list, uint64_t* sg_list_bytes,
                void* opts);
int pcie_memunmap(pci_dev* dev, void* buf);
memblk* get_memblk_by_vaddr(pci_dev* dev, void* vaddr);
int intr_lock(pci_dev* dev, int type, int count, void* opts);
int intr_unlock(pci_dev* dev);
int intr_request(pci_dev* dev, int vector, int timeout_us, bool flag, void* opts);
int intr_cancel(pci_dev* dev, int vector);
int aquire_semaphore(pci_dev* dev, int id, uint64_t timeout, void* opts);
int release_semaphore(pci_dev* dev, int id, void* opts);

// Requests of the cdapci device node (type 'C', size field 8).
enum : unsigned long {
  CDA_IOCTL_ALLOC = 0xC0084301,
  CDA_IOCTL_FREE = 0x40084302,
  CDA_IOCTL_MAP = 0xC0084303,
  CDA_IOCTL_UNMAP = 0x40084304,
  CDA_IOCTL_INTR_LOCK = 0xC0084305,
  CDA_IOCTL_INTR_UNLOCK = 0x40084306,
  CDA_IOCTL_INTR_WAIT = 0xC0084307,
  CDA_IOCTL_INTR_CANCEL = 0xC0084308,
  CDA_IOCTL_SEM_TAKE = 0x40084309,
  CDA_IOCTL_SEM_RELEASE = 0x4008430A,
};

struct cda_alloc_req {
  uint32_t size;
  uint32_t index;
};
struct cda_map_req {
  uint64_t vaddr;
  uint32_t size;
  uint32_t index;
};
struct cda_intr_lock_req {
  int32_t type;
  int32_t count;
};
struct cda_intr_wait_req {
  int32_t vector;
  int64_t timeout_us;  // negative: no limit
  uint32_t flag;
};
struct cda_sem_take_req {
  uint32_t index;
  uint64_t timeout;
};
struct cda_sem_release_req {
  uint32_t index;
  uint32_t unused;
};
static_assert(sizeof(cda_alloc_req) == 8 && sizeof(cda_map_req) == 16);
static_assert(sizeof(cda_intr_lock_req) == 8 && sizeof(cda_intr_wait_req) == 24);
static_assert(sizeof(cda_sem_take_req) == 16 && sizeof(cda_sem_release_req) == 8);

// One scatter-gather entry as the mapping hands it out: 12 bytes, no padding.
struct __attribute__((packed)) cda_sg_item {
  uint64_t addr;
  uint32_t len;
};
static_assert(sizeof(cda_sg_item) == 12);
