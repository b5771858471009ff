// DMA memory and memory-block checks over a device record.
#include "cda/cda_common.h"
#include "cda/cda_module.h"
#include "cda/pcie_drv_lin.h"

namespace {

// Inclusive limit of 16777215 bytes, one short of 16 MiB, so a request for exactly 16 MiB is
// refused.
constexpr uint64_t kMaxDmaSize = 0xFFFFFF;

int check_dev(void* dev) {
  auto* d = static_cast<pci_dev*>(dev);
  if (!d || d->size != sizeof(pci_dev)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!d->opened) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device wasn't opened");
  return CDA_SUCCESS;
}

}  // namespace

int com_memread(void* dev, uint64_t, void* buf, uint64_t* len, void*) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to result buffer");
  if (!len) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to buffer length");
  // The length is an in-out pointer here, so it can be read only once the test above has ruled out
  // null; com_memwrite takes it by value and needs no such step.
  if (*len == 0) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong buffer length");
  return CDA_FAIL(CDA_ERR_INVALID_ARG, "Cannot find memblock/bar");
}

int com_memwrite(void* dev, uint64_t, void* buf, uint64_t len, void*) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to result buffer");
  if (len == 0) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong buffer length");
  return CDA_FAIL(CDA_ERR_INVALID_ARG, "Cannot find memblock/bar");
}

int com_pcie_memalloc(void* dev, uint64_t size, void** vaddr, uint64_t* paddr, void* opts) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  // The size is judged before the two output pointers, so a call with a bad size and a null vaddr
  // reports the size.
  if (size == 0 || size > kMaxDmaSize)
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid size %zu", static_cast<size_t>(size));
  if (!vaddr) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid pointer to virtual address");
  if (!paddr) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid pointer to physical address");
  return pcie_memalloc(static_cast<pci_dev*>(dev), size, vaddr, paddr, opts);
}

// The virtual address from com_pcie_memalloc is the only key handed on; neither the size nor the
// physical address is asked for again.
int com_pcie_memfree(void* dev, void* vaddr) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!vaddr) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid pointer to virtual address");
  return pcie_memfree(static_cast<pci_dev*>(dev), vaddr);
}

int com_pcie_memmap(void* dev, void* buf, uint64_t size, void* sg_list, uint64_t* sg_list_bytes,
                    void* opts) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid pointer to buffer address");
  // Same bounds as for com_pcie_memalloc, applied here to a buffer the caller already owns; 0 and
  // 0x1000000 both fail.
  if (size == 0 || size > kMaxDmaSize) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid buffer size");
  if (!sg_list)
    return CDA_FAIL(CDA_ERR_INVALID_ARG,
                    "Invalid pointer to virtual address of scatter-gather list");
  if (!sg_list_bytes) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid pointer to virtual address");
  return pcie_memmap(static_cast<pci_dev*>(dev), buf, size, sg_list, sg_list_bytes, opts);
}

// The buffer address given to com_pcie_memmap identifies the mapping, not the scatter-gather list,
// so callers must keep that address until they unmap.
int com_pcie_memunmap(void* dev, void* buf) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid pointer to buffer address");
  return pcie_memunmap(static_cast<pci_dev*>(dev), buf);
}
