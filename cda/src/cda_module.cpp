// Sessions, device records and the exported module entry points.
#include "cda/cda_module.h"

#include <cstdlib>
#include <cstring>

#include "cda/cda_common.h"
#include "cda/cda_log.h"
#include "cda/pcie_drv_lin.h"

// Keeps the life cycle of sessions and their devices, and exposes it through plain functions that
// hand their arguments to the com_ layer. A session is built by com_hw_init, which scans for
// devices and stores them in a list that the session owns; com_hw_release tears down both. Handles
// travel as void pointers, so functions that work on a session or device first compare its size
// field with the size of the real structure. A device must be opened before it can be closed or
// have its semaphores used. The session counter is shared by all sessions and bounds the ids that
// are accepted.
const char _module_name[] = "pcie_drv_linux";
char _module_path[CDA_MODULE_PATH_SIZE];
// Holds the id of the newest session. It grows only when an init succeeds, so the first session
// gets id 1.
uint32_t session_id = 0;

namespace {

// Accepts a session only once com_hw_init has finished with it, because size stays zero from
// calloc until then. An id above the counter cannot have been issued here and is refused.
int check_session(const void* ptr) {
  auto* s = static_cast<const session*>(ptr);
  if (!s) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid session pointer");
  if (s->size != sizeof(session)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid session structure");
  if (s->id > session_id) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid session id");
  return CDA_SUCCESS;
}

bool dev_ok(const void* ptr) {
  auto* d = static_cast<const pci_dev*>(ptr);
  return d && d->size == sizeof(pci_dev);
}

// The size check has to come first, since opened may be read only after the pointer is known to be
// a device record.
int check_opened_dev(const void* ptr) {
  if (!dev_ok(ptr)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!static_cast<const pci_dev*>(ptr)->opened)
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device wasn't opened");
  return CDA_SUCCESS;
}

// The cast makes the range test unsigned, so a negative id is compared as a large value: -1
// becomes 4294967295.
bool is_hw_semaphore(int id) {
  const auto u = static_cast<uint32_t>(id);
  return u >= CDA_HW_SEM_FIRST && u <= CDA_HW_SEM_LAST;
}

// Soft semaphores use negative ids, from -PCI_SEM_SOFT_COUNT up to -1; zero is not one of them.
bool is_soft_semaphore(int id) { return id >= -PCI_SEM_SOFT_COUNT && id <= -1; }

}  // namespace

int hw_get_module_capabilities(uint32_t* caps) {
  if (!caps) return CDA_ERR_INVALID_ARG;
  *caps = CDA_MODULE_CAPS;
  return CDA_SUCCESS;
}

int hw_get_module_name(char* buf, uint32_t len) {
  if (!buf || len == 0) return CDA_ERR_INVALID_ARG;
  strncpy(buf, _module_name, len);
  return CDA_SUCCESS;
}

int mod_set_mod_path(const char* path) {
  if (!path) return CDA_ERR_INVALID_ARG;
  // The bounded scan stops at the buffer size even if the path has no terminator. Empty paths are
  // refused, and the longest accepted one has CDA_MODULE_PATH_SIZE - 2 characters.
  const size_t n = strnlen(path, CDA_MODULE_PATH_SIZE);
  if (n == 0 || n >= CDA_MODULE_PATH_SIZE - 1) return CDA_ERR_INVALID_ARG;
  // The extra byte copies the terminator along with the text.
  memcpy(_module_path, path, n + 1);
  return CDA_SUCCESS;
}

// Builds a session in steps and publishes it through out only after the device scan succeeds. On
// failure everything gathered so far is undone, and neither out nor the session counter changes.
int com_hw_init(void* params, void** out) {
  if (!out) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid session argument");
  auto* s = static_cast<session*>(calloc(1, sizeof(session)));
  if (!s) return CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for session structure. Exit");
  s->devices = create_list(true);
  if (!s->devices) {
    free(s);
    return CDA_FAIL(CDA_ERR_NO_MEMORY, "Create list devices failed. Exit");
  }
  // The pointer is stored rather than copied, and it must be set before the scan, which receives
  // nothing but the session.
  s->params = static_cast<slist*>(params);
  const int rc = scan_devices(s);
  if (rc != CDA_SUCCESS) {
    // Whatever the scan appended goes with the session.
    while (auto* dev = static_cast<pci_dev*>(pop_data(s->devices))) {
      // A scan can stop halfway, so each resource is released only if the record actually holds
      // it.
      if (dev->os_ctx) release_dev(dev);
      if (dev->memblocks) free_list(dev->memblocks);
      free(dev);
    }
    free_list(s->devices);
    // The driver handle may not exist yet when the scan fails, hence the test. This must precede
    // freeing the session that holds it.
    if (s->drv) release_session(s);
    free(s);
    CDA_FAIL(rc, "Fill list devices failed. Exit");
    return rc;
  }
  *out = s;
  ++session_id;
  // Setting size is what makes check_session accept the handle from now on.
  s->size = sizeof(session);
  s->id = session_id;
  return CDA_SUCCESS;
}

// Hands out the session's own list, not a copy. It stays owned by the session and is gone after
// com_hw_release.
int com_hw_list_devices(void* sess, void** devices) {
  if (int rc = check_session(sess); rc != CDA_SUCCESS) return rc;
  if (!devices) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid devices pointer");
  *devices = static_cast<session*>(sess)->devices;
  return CDA_SUCCESS;
}

int com_hw_open_device(void* sess, void* dev, void* ctx, void** opened) {
  if (int rc = check_session(sess); rc != CDA_SUCCESS) return rc;
  if (!dev_ok(dev)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!opened) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device context pointer");
  auto* d = static_cast<pci_dev*>(dev);
  // A device can be opened only through the session that its record points to.
  if (d->session != sess) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong session");
  if (d->opened) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device is already opened");
  const int rc = open_dev(d, ctx);
  // After a failed open the device stays marked closed and the caller gets a null handle, so
  // another attempt is allowed.
  d->opened = rc == CDA_SUCCESS ? 1 : 0;
  *opened = rc == CDA_SUCCESS ? d : nullptr;
  return rc;
}

int com_hw_get_device_structure(void* dev, void** out) {
  if (!dev_ok(dev)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!out) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device structure pointer");
  *out = dev;
  return CDA_SUCCESS;
}

int com_hw_close_device(void* dev) {
  if (int rc = check_opened_dev(dev); rc != CDA_SUCCESS) return rc;
  auto* d = static_cast<pci_dev*>(dev);
  const int rc = close_dev(d);
  // The mark is cleared even when close_dev reports an error, so the device can be opened again;
  // the error still reaches the caller.
  d->opened = 0;
  return rc;
}

// Empties the device list before dropping the list and then the session, because device records
// depend on both. Results of closing single devices are ignored, so one failure doesn't stop the
// rest.
int com_hw_release(void* sess) {
  if (int rc = check_session(sess); rc != CDA_SUCCESS) return rc;
  auto* s = static_cast<session*>(sess);
  while (auto* d = static_cast<pci_dev*>(pop_data(s->devices))) {
    // Closing must come before release_dev and before size is zeroed, since com_hw_close_device
    // validates the record itself.
    if (d->opened) com_hw_close_device(d);
    if (d->os_ctx) release_dev(d);
    if (CDA_LOG_ON(3))
      CDA_LOG(3, "Release device %04x:%02x:%02x.%x", d->domain, d->bus, d->dev, d->func);
    if (d->memblocks) free_list(d->memblocks);
    d->size = 0;
    free(d);
  }
  free_list(s->devices);
  release_session(s);
  s->size = 0;
  free(s);
  return CDA_SUCCESS;
}

// Hardware ids go to the driver layer, while soft ids are tracked in the device record. A soft
// semaphore that is already held gives CDA_BUSY at once, without waiting.
int com_sem_aquire(void* dev, int id, uint64_t timeout, void* opts) {
  if (int rc = check_opened_dev(dev); rc != CDA_SUCCESS) return rc;
  auto* d = static_cast<pci_dev*>(dev);
  if (is_hw_semaphore(id)) return aquire_semaphore(d, id, timeout, opts);
  if (!is_soft_semaphore(id))
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device doesn't support semaphore %d", id);
  // Shifts negative ids to array indexes from zero. With a count of 8, for example, id -8 would
  // map to slot 0 and id -1 to slot 7.
  const int slot = id + PCI_SEM_SOFT_COUNT;
  if (d->sem_locked[slot]) {
    CDA_LOG(3, "Cannot lock semaphore %d", id);
    return CDA_BUSY;
  }
  d->sem_locked[slot] = 1;
  // A timeout of 0 is stored as the largest 64-bit value, 18446744073709551615; other values are
  // stored as given.
  d->sem_deadline[slot] = timeout == 0 ? ~uint64_t{0} : timeout;
  CDA_LOG(3, "Lock semaphore %d until %llu ns", id,
          static_cast<unsigned long long>(d->sem_deadline[slot]));
  return CDA_SUCCESS;
}

int com_sem_release(void* dev, int id, void* opts) {
  if (int rc = check_opened_dev(dev); rc != CDA_SUCCESS) return rc;
  auto* d = static_cast<pci_dev*>(dev);
  if (is_hw_semaphore(id)) return release_semaphore(d, id, opts);
  if (!is_soft_semaphore(id))
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device doesn't support semaphore %d", id);
  const int slot = id + PCI_SEM_SOFT_COUNT;
  // Releasing a soft semaphore that isn't held only logs a message and still counts as success, so
  // a repeated release does no harm to the slot.
  if (d->sem_locked[slot])
    d->sem_locked[slot] = 0;
  else
    CDA_LOG(1, "Release non-locked semaphore %d", id);
  return CDA_SUCCESS;
}

// Writes the device's identity to the trace and changes nothing. An unrecognized pointer is also
// only traced, and the result is success either way.
int dump_device(void* dev) {
  if (!dev_ok(dev)) {
    ZQ_TRACE_MSG(CDA_LOG_FLAG_APP_BASE, 1, "CDA_LOG_FLAG_APP_BASE", "Unknown device type");
    return CDA_SUCCESS;
  }
  auto* d = static_cast<pci_dev*>(dev);
  ZQ_TRACE_MSG(CDA_LOG_FLAG_APP_BASE, 3, "CDA_LOG_FLAG_APP_BASE", "Dump PCIe device %p", dev);
  ZQ_TRACE_MSG(CDA_LOG_FLAG_APP_BASE, 2, "CDA_LOG_FLAG_APP_BASE",
               "PCIe Device: %04x:%04x/%04x:%04x/%06x rev %02x at %04x:%02x:%02x.%x", d->vid,
               d->did, d->svid, d->sdid, d->cls, d->rev, d->domain, d->bus, d->dev, d->func);
  return CDA_SUCCESS;
}

// The exported entry points.
int hw_init(void* params, void** s) { return com_hw_init(params, s); }
int hw_list_devices(void* s, void** devices) { return com_hw_list_devices(s, devices); }
int hw_open_device(void* s, void* dev, void* ctx, void** opened) {
  return com_hw_open_device(s, dev, ctx, opened);
}
int hw_get_device_structure(void* dev, void** out) { return com_hw_get_device_structure(dev, out); }
int hw_close_device(void* dev) { return com_hw_close_device(dev); }
int hw_release(void* s) { return com_hw_release(s); }
// Register and memory reads take the length by pointer, whereas the matching writes take it by
// value.
int regread(void* dev, uint64_t offset, void* buf, uint64_t* len, void* opts) {
  return com_pcie_regread(dev, offset, buf, len, opts);
}
int regwrite(void* dev, uint64_t offset, void* buf, uint64_t len, void* opts) {
  return com_pcie_regwrite(dev, offset, buf, len, opts);
}
int regread32(void* dev, uint64_t offset, uint32_t* value, void* opts) {
  return com_pcie_regread32(dev, offset, value, opts);
}
int regwrite32(void* dev, uint64_t offset, uint32_t value, void* opts) {
  return com_pcie_regwrite32(dev, offset, value, opts);
}
int regread64(void* dev, uint64_t offset, uint64_t* value, void* opts) {
  return com_pcie_regread64(dev, offset, value, opts);
}
int regwrite64(void* dev, uint64_t offset, uint64_t value, void* opts) {
  return com_pcie_regwrite64(dev, offset, value, opts);
}
int memread(void* dev, uint64_t addr, void* buf, uint64_t* len, void* opts) {
  return com_memread(dev, addr, buf, len, opts);
}
int memwrite(void* dev, uint64_t addr, void* buf, uint64_t len, void* opts) {
  return com_memwrite(dev, addr, buf, len, opts);
}
int memalloc(void* dev, uint64_t size, void** vaddr, uint64_t* paddr, void* opts) {
  return com_pcie_memalloc(dev, size, vaddr, paddr, opts);
}
int memfree(void* dev, void* vaddr) { return com_pcie_memfree(dev, vaddr); }
int memmap(void* dev, void* buf, uint64_t size, void* sg_list, uint64_t* sg_list_bytes,
           void* opts) {
  return com_pcie_memmap(dev, buf, size, sg_list, sg_list_bytes, opts);
}
int memunmap(void* dev, void* buf) { return com_pcie_memunmap(dev, buf); }
int interrupt_lock(void* dev, int type, int count, void* opts) {
  return com_pcie_interrupt_lock(dev, type, count, opts);
}
int interrupt_unlock(void* dev) { return com_pcie_interrupt_unlock(dev); }
int interrupt_request(void* dev, int vector, int timeout, bool flag, void* opts) {
  return com_pcie_interrupt_request(dev, vector, timeout, flag, opts);
}
int interrupt_cancel(void* dev, int vector) { return com_pcie_interrupt_cancel(dev, vector); }
int sem_aquire(void* dev, int id, uint64_t timeout, void* opts) {
  return com_sem_aquire(dev, id, timeout, opts);
}
int sem_release(void* dev, int id, void* opts) { return com_sem_release(dev, id, opts); }
