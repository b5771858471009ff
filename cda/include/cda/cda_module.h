#pragma once
// Sessions, PCI device records, DMA block records and the exported
// hardware-access module interface (plain C names).

#include <cstdint>

#include "cda/cda_list.h"
#include "cda/cda_result.h"

struct special_session;

struct session {
  uint32_t size;  // validity tag: sizeof(session)
  uint32_t id;
  slist* params;   // the caller's, not owned
  slist* devices;  // pci_dev*, in scan order; owned
  special_session* drv;
};

enum : uint32_t {
  PCI_RES_NONE = 0,
  PCI_RES_MEM = 1,
  PCI_RES_MEM_PREFETCH = 2,
  PCI_RES_IO = 3,
};

struct pci_resource {
  uint32_t type;
  uint64_t start;     // bus address
  uint64_t map_base;  // user-space mapping
  uint64_t base;      // what the register accessors use (the same mapping)
  uint64_t size;
};

constexpr uint16_t PCI_DOMAIN_DUMMY = 0xDDDD;  // marks a simulated device
constexpr int PCI_BAR_COUNT = 6;
constexpr int PCI_SEM_SOFT_COUNT = 16;

struct pci_dev {
  uint64_t size;  // validity tag: sizeof(pci_dev)
  ::session* session;
  uint16_t domain;
  uint8_t bus;
  uint8_t dev;
  uint8_t func;
  uint16_t did;
  uint16_t vid;
  uint32_t cls;
  uint8_t rev;
  uint16_t sdid;
  uint16_t svid;
  pci_resource res[7];  // BARs 0..5, expansion ROM
  slist* memblocks;     // memblk*
  uint8_t opened;
  uint8_t sem_locked[PCI_SEM_SOFT_COUNT];     // software semaphores -16..-1
  uint64_t sem_deadline[PCI_SEM_SOFT_COUNT];  // the timeout each was taken with
  void* os_ctx;
  uint8_t reserved[128];  // keeps the record at the size its builders tag it with
};
static_assert(sizeof(pci_dev) == 616);

struct memblk {
  uint32_t index;  // the driver's block number
  uint32_t size;
  int32_t fd;  // the block's "mmap" or "sglist" file
  uint64_t vaddr;
  uint64_t paddr;  // all ones: a mapped user buffer
};
constexpr uint64_t MEMBLK_USER_BUFFER = ~uint64_t{0};

enum : uint32_t {
  CDA_CAP_REG8 = 0x1,
  CDA_CAP_REG16 = 0x2,
  CDA_CAP_REG32 = 0x4,
  CDA_CAP_REG64 = 0x8,
  CDA_CAP_REG = 0x10,
  CDA_CAP_MEM_ALLOC = 0x100,
  CDA_CAP_MEM_MAP = 0x200,
  CDA_CAP_MEM_ACCESS = 0x400,
  CDA_CAP_INTERRUPT = 0x1000,
  CDA_CAP_SEMAPHORE = 0x2000,
  CDA_CAP_AUX = 0x8000,
};
constexpr uint32_t CDA_MODULE_CAPS = CDA_CAP_REG32 | CDA_CAP_REG64 | CDA_CAP_REG |
                                     CDA_CAP_MEM_ALLOC | CDA_CAP_MEM_MAP | CDA_CAP_INTERRUPT |
                                     CDA_CAP_SEMAPHORE;
static_assert(CDA_MODULE_CAPS == 0x331C);

constexpr uint32_t CDA_HW_SEM_FIRST = 0x40000000;
constexpr uint32_t CDA_HW_SEM_LAST = 0x4000000F;

constexpr size_t CDA_MODULE_PATH_SIZE = 4096;
extern const char _module_name[];
extern char _module_path[CDA_MODULE_PATH_SIZE];
extern uint32_t session_id;

#define CDA_EXPORT extern "C" __attribute__((visibility("default")))

CDA_EXPORT int hw_get_module_capabilities(uint32_t* caps);
CDA_EXPORT int hw_get_module_name(char* buf, uint32_t len);
CDA_EXPORT int mod_set_mod_path(const char* path);
CDA_EXPORT int hw_init(void* params, void** session);
CDA_EXPORT int hw_list_devices(void* session, void** devices);
CDA_EXPORT int hw_open_device(void* session, void* dev, void* ctx, void** opened);
CDA_EXPORT int hw_get_device_structure(void* dev, void** out);
CDA_EXPORT int hw_close_device(void* dev);
CDA_EXPORT int hw_release(void* session);
CDA_EXPORT int regread(void* dev, uint64_t offset, void* buf, uint64_t* len, void* opts);
CDA_EXPORT int regwrite(void* dev, uint64_t offset, void* buf, uint64_t len, void* opts);
CDA_EXPORT int regread32(void* dev, uint64_t offset, uint32_t* value, void* opts);
CDA_EXPORT int regwrite32(void* dev, uint64_t offset, uint32_t value, void* opts);
CDA_EXPORT int regread64(void* dev, uint64_t offset, uint64_t* value, void* opts);
CDA_EXPORT int regwrite64(void* dev, uint64_t offset, uint64_t value, void* opts);
CDA_EXPORT int memread(void* dev, uint64_t addr, void* buf, uint64_t* len, void* opts);
CDA_EXPORT int memwrite(void* dev, uint64_t addr, void* buf, uint64_t len, void* opts);
CDA_EXPORT int memalloc(void* dev, uint64_t size, void** vaddr, uint64_t* paddr, void* opts);
CDA_EXPORT int memfree(void* dev, void* vaddr);
CDA_EXPORT int memmap(void* dev, void* buf, uint64_t size, void* sg_list,
                      uint64_t* sg_list_bytes, void* opts);
CDA_EXPORT int memunmap(void* dev, void* buf);
CDA_EXPORT int interrupt_lock(void* dev, int type, int count, void* opts);
CDA_EXPORT int interrupt_unlock(void* dev);
CDA_EXPORT int interrupt_request(void* dev, int vector, int timeout, bool flag, void* opts);
CDA_EXPORT int interrupt_cancel(void* dev, int vector);
CDA_EXPORT int sem_aquire(void* dev, int id, uint64_t timeout, void* opts);
CDA_EXPORT int sem_release(void* dev, int id, void* opts);

// The same behaviour under the library's own names.
int com_hw_init(void* params, void** session);
int com_hw_list_devices(void* session, void** devices);
int com_hw_open_device(void* session, void* dev, void* ctx, void** opened);
int com_hw_get_device_structure(void* dev, void** out);
int com_hw_close_device(void* dev);
int com_hw_release(void* session);
int com_sem_aquire(void* dev, int id, uint64_t timeout, void* opts);
int com_sem_release(void* dev, int id, void* opts);

int dump_device(void* dev);
