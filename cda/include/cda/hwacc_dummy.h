#pragma once
// Simulated devices: device records of domain 0xDDDD whose BARs are host
// memory. They never pass through the module entry points: the device handle
// reads and writes their BAR memory and calls these functions itself.

#include <cstddef>
#include <cstdint>

#include "cda/cda_module.h"

// Zero-filled memory for one simulated BAR (or a simulated DDR), committed
// only where it is touched; null when it cannot be had. A record owns its BAR
// memory (dummy_bar_free), its simulated firmware (os_ctx) and is itself a
// malloc'd pci_dev.
void* dummy_bar_alloc(size_t size);
void dummy_bar_free(void* base, size_t size);

// Appends a record for every entry of "dummy_devices" in the global
// configuration file that carries the identifiers of the session's DID/VID
// parameter; an entry with "rpc" gets a simulated firmware. Configuration
// faults become the last error and the scan goes on, except a JSON type error
// of an identification or BAR key, which propagates (the entry in the making
// is freed whole, the records appended before stay).
void dummy_devices_add(session* s);

// Takes every simulated record out of the session's device list, in list
// order, and frees it with its firmware and BAR memory.
void remove_dummy_device(session* s);
// Stops and deletes the device's simulated firmware, if it has one.
void dummy_device_close(pci_dev* dev);

// The doorbell; nothing without a simulated firmware.
void dummy_device_signal(pci_dev* dev);
// Waits for a completion of the simulated firmware (timeout_ms < 0: without
// limit); true at once without one. A completion before the wait is not
// remembered: the caller checks the ring after each wait.
bool dummy_task_wait(pci_dev* dev, bool flag, double timeout_ms);
// Wakes every waiter of dummy_task_wait.
void dummy_task_wait_cancel(pci_dev* dev);

// DMA memory is plain host memory: its bus address is its host address. The
// simulated firmware reaches host memory only inside these blocks.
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
