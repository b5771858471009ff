#pragma once
// Simulated devices: device records of domain 0xDDDD whose BARs are host
// memory. They never pass through the module entry points: the device handle
// reads and writes their BAR memory and calls these functions itself.

#include <cstddef>
#include <cstdint>

#include "cda/cda_module.h"

// Zero-filled memory for one simulated BAR, committed only where it is touched;
// null when it cannot be had. A record owns its BAR memory (dummy_bar_free) and
// is itself a malloc'd pci_dev.
void* dummy_bar_alloc(size_t size);
void dummy_bar_free(void* base, size_t size);

// Takes every simulated record out of the session's device list, in list
// order, and frees it with its BAR memory.
void remove_dummy_device(session* s);

// The doorbell; nothing without a simulated firmware.
void dummy_device_signal(pci_dev* dev);
// Waits for a completion of the simulated firmware; true at once without one.
bool dummy_task_wait(pci_dev* dev, bool flag, double timeout_ms);

// DMA memory is plain host memory: its bus address is its host address.
int dummy_memalloc(pci_dev* dev, size_t size, void** vaddr, uint64_t* paddr);
int dummy_memfree(pci_dev* dev, void* vaddr);
// Describes a host buffer in 12-byte entries {u64 address, u32 length} of at
// most 4096 bytes each, counted from the buffer's start.
int dummy_memmap(pci_dev* dev, void* buf, size_t size, void* sg_list, uint64_t* sg_list_bytes);

// Copies between a buffer and the BAR's memory in 8- and 4-byte accesses where
// aligned, through whole 32-bit words elsewhere; bytes outside the block never
// change. No range check: the caller admits only accesses inside the BAR.
size_t dummy_read_data_block(pci_dev* dev, size_t bar, size_t offset, void* buf, size_t size);
void dummy_write_data_block(pci_dev* dev, size_t bar, size_t offset, const void* buf,
                            size_t size);
