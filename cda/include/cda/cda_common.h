/*
 * Declares register, memory, DMA and interrupt operations on a device pointer, and a second set of
 * register accessors on a mapped BAR address. Values come back through pointers, which leaves the
 * int result free for a status. Block reads take the length by pointer and block writes by value,
 * so only a read can hand back a changed length.
 */
#pragma once
// The checking layer between the module entry points and the PCIe module, and
// the byte-block transfers over 32-bit register accesses.

#include <cstdint>

int com_pcie_regread(void* dev, uint64_t offset, void* buf, uint64_t* len, void* opts);
int com_pcie_regwrite(void* dev, uint64_t offset, void* buf, uint64_t len, void* opts);
int com_pcie_regread8(void* dev, uint64_t offset, uint8_t* value, void* opts);
int com_pcie_regread16(void* dev, uint64_t offset, uint16_t* value, void* opts);
int com_pcie_regread32(void* dev, uint64_t offset, uint32_t* value, void* opts);
int com_pcie_regread64(void* dev, uint64_t offset, uint64_t* value, void* opts);
int com_pcie_regwrite8(void* dev, uint64_t offset, uint8_t value, void* opts);
int com_pcie_regwrite16(void* dev, uint64_t offset, uint16_t value, void* opts);
int com_pcie_regwrite32(void* dev, uint64_t offset, uint32_t value, void* opts);
int com_pcie_regwrite64(void* dev, uint64_t offset, uint64_t value, void* opts);
int com_memread(void* dev, uint64_t addr, void* buf, uint64_t* len, void* opts);
int com_memwrite(void* dev, uint64_t addr, void* buf, uint64_t len, void* opts);
// vaddr receives the host address and paddr the bus address the device uses; com_pcie_memfree
// takes only the host address, so the caller must keep it.
int com_pcie_memalloc(void* dev, uint64_t size, void** vaddr, uint64_t* paddr, void* opts);
int com_pcie_memfree(void* dev, void* vaddr);
// sg_list_bytes is the list's capacity in bytes on entry and the bytes written on return. With the
// packed 12-byte sg_item (8-byte address, 4-byte length), room for 10 entries is 120.
int com_pcie_memmap(void* dev, void* buf, uint64_t size, void* sg_list, uint64_t* sg_list_bytes,
                    void* opts);
int com_pcie_memunmap(void* dev, void* buf);
int com_pcie_interrupt_lock(void* dev, int type, int count, void* opts);
int com_pcie_interrupt_unlock(void* dev);
// timeout is an int here but 64 bits wide in the loader's mod_dev_irequest, so a large value has
// to be narrowed on the way.
int com_pcie_interrupt_request(void* dev, int vector, int timeout, bool flag, void* opts);
int com_pcie_interrupt_cancel(void* dev, int vector);

// On a raw mapped BAR address: no device record, no BAR selection, no range check.
int com_regread(void* bar, uint64_t offset, void* buf, uint64_t* len, void* opts);
int com_regwrite(void* bar, uint64_t offset, void* buf, uint64_t len, void* opts);
int com_regread8(void* bar, uint64_t offset, uint8_t* value, void* opts);
int com_regread16(void* bar, uint64_t offset, uint16_t* value, void* opts);
int com_regread32(void* bar, uint64_t offset, uint32_t* value, void* opts);
int com_regread64(void* bar, uint64_t offset, uint64_t* value, void* opts);
int com_regwrite8(void* bar, uint64_t offset, uint8_t value, void* opts);
int com_regwrite16(void* bar, uint64_t offset, uint16_t value, void* opts);
int com_regwrite32(void* bar, uint64_t offset, uint32_t value, void* opts);
int com_regwrite64(void* bar, uint64_t offset, uint64_t value, void* opts);

uint64_t read_data_block(void* bar, uint64_t offset, void* buf, uint64_t len, void* opts);
// Returns nothing, unlike read_data_block, so the caller gets no count or status from the call.
void write_data_block(void* bar, uint64_t offset, void* buf, uint64_t len, void* opts);
