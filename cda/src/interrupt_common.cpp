// Interrupt checks over a device record.
#include "cda/cda_common.h"
#include "cda/cda_module.h"
#include "cda/pcie_drv_lin.h"

namespace {

// Vector numbers run from 0 to 2047, while a lock may ask for 1 to 2048 interrupts, so the same
// constant is an exclusive bound for vectors and an inclusive one for the count.
constexpr unsigned kMaxVectors = 2048;

int check_dev(void* dev) {
  auto* d = static_cast<pci_dev*>(dev);
  // The null test must come first, and the size test before opened is read, so a pointer to a
  // record of another size is refused on its first field.
  if (!d || d->size != sizeof(pci_dev)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!d->opened) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device wasn't opened");
  return CDA_SUCCESS;
}

}  // namespace

int com_pcie_interrupt_lock(void* dev, int type, int count, void* opts) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (type > 2) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid interrupt type");
  if (count < 1 || count > static_cast<int>(kMaxVectors))
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid count of interrupts");
  return intr_lock(static_cast<pci_dev*>(dev), type, count, opts);
}

int com_pcie_interrupt_unlock(void* dev) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  return intr_unlock(static_cast<pci_dev*>(dev));
}

int com_pcie_interrupt_request(void* dev, int vector, int timeout, bool flag, void* opts) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  // One unsigned comparison covers both ends: a vector of -1 turns into 4294967295 and fails just
  // as 2048 does.
  if (static_cast<unsigned>(vector) >= kMaxVectors)
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid interrupt vector number");
  return intr_request(static_cast<pci_dev*>(dev), vector, timeout, flag, opts);
}

int com_pcie_interrupt_cancel(void* dev, int vector) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (static_cast<unsigned>(vector) >= kMaxVectors)
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid interrupt vector number");
  return intr_cancel(static_cast<pci_dev*>(dev), vector);
}
