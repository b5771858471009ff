// Host side of the simulated devices: the records of the configuration file,
// BAR memory, DMA memory, buffer mapping, block copies, doorbell and
// completion wait.
#include "cda/hwacc_dummy.h"

#include <sys/mman.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Utilities/JsonHelper.h"
#include "cda/DummyFW.h"
#include "cda/cda_list.h"
#include "cda/cda_log.h"
#include "cda/cda_params.h"
#include "cda/pcie_drv_lin.h"

namespace {

// Largest single block dummy_memalloc grants, one byte short of 5 MiB.
constexpr size_t kMaxDummyDmaSize = 0x4FFFFF;
constexpr size_t kSgPiece = 4096;

// Simulated BAR memory is shared with the simulated firmware's threads, as
// device memory is with the device: every access is one atomic load or store.
template <typename T>
T load(const uint8_t* mem, size_t offset) {
  // Relaxed order keeps one access whole but does not order it against others. The address must be
  // aligned for T, which the block copies ensure through the offset.
  return __atomic_load_n(reinterpret_cast<const T*>(mem + offset), __ATOMIC_RELAXED);
}
template <typename T>
void store(uint8_t* mem, size_t offset, T value) {
  __atomic_store_n(reinterpret_cast<T*>(mem + offset), value, __ATOMIC_RELAXED);
}

uint8_t* bar_memory(pci_dev* dev, size_t bar) {
  // The index is not checked, so the caller passes one below PCI_BAR_COUNT whose BAR has memory.
  return reinterpret_cast<uint8_t*>(dev->res[bar].base);
}

// Bytes from offset o up to the end of its 32-bit word, or fewer when n ends earlier.
size_t lane_count(size_t o, size_t n) { return std::min<size_t>(4 - o % 4, n); }

// The gate for all firmware calls here. It gives null for a null device, for one outside the dummy
// domain, whose os_ctx is not a DummyFW, and for a dummy device configured without firmware.
DummyFW* firmware_of(const pci_dev* dev) {
  return dev && dev->domain == PCI_DOMAIN_DUMMY ? static_cast<DummyFW*>(dev->os_ctx) : nullptr;
}

// The firmware goes first: its threads work in the BAR memory.
void free_record(pci_dev* dev) {
  dummy_device_close(dev);
  for (int k = 0; k < PCI_BAR_COUNT; ++k)
    dummy_bar_free(reinterpret_cast<void*>(dev->res[k].base), dev->res[k].size);
  dev->size = 0;
  free(dev);
}

// Lets dummy_devices_add leave an iteration at any point, with the half-built record, its BARs and
// its firmware released.
struct RecordFree {
  void operator()(pci_dev* dev) const { free_record(dev); }
};
using Record = std::unique_ptr<pci_dev, RecordFree>;

constexpr const char kDevicesKey[] = "dummy_devices";

template <typename T>
T entry_value(const ZQ::json& config, int index, const std::string& key, T def) {
  return ZQ::jsonGetOptionalValue<T>(config, kDevicesKey, index, key, def);
}

}  // namespace

// Creates a device for each configured entry whose identifiers equal those of the session's
// filter. Without such a filter no dummy device appears.
void dummy_devices_add(session* s) {
  if (!s || s->size != sizeof(session)) return;
  const ZQ::json config = ZQ::BasePath::configFileGetJson();
  if (!config.is_object()) return;
  const auto devices = config.find(kDevicesKey);
  // A configuration without the tag is normal and stays silent; a tag of the wrong type is
  // reported.
  if (devices == config.end()) return;
  if (!devices->is_array()) {
    CDA_FAIL(CDA_ERR_INVALID_ARG,
             "Dummy devices parsing error: global configuration file tag %s is not array",
             kDevicesKey);
    return;
  }
  // Only the form with both colons yields PARAM_DIDVID in parse_didvid, so a shorter filter text
  // selects nothing here.
  const param* ids = s->params ? get_param_by_type(s->params, PARAM_DIDVID) : nullptr;
  for (size_t i = 0; i < devices->size() && i <= INT_MAX; ++i) {
    const int index = static_cast<int>(i);
    const auto did = entry_value<unsigned short>(config, index, "did", 0);
    const auto vid = entry_value<unsigned short>(config, index, "vid", 0);
    if (did == 0 || vid == 0 || !ids || did != ids->didvid.did || vid != ids->didvid.vid) continue;

    // Zeroed memory means no firmware and no BARs, the state free_record can handle from the
    // start.
    Record dev(static_cast<pci_dev*>(calloc(1, sizeof(pci_dev))));
    if (!dev) {
      CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for test device");
      return;
    }
    dev->size = sizeof(pci_dev);
    dev->session = s;
    dev->domain = PCI_DOMAIN_DUMMY;
    dev->did = did;
    dev->vid = vid;
    dev->bus = entry_value<unsigned char>(config, index, "bus", 0);
    dev->dev = entry_value<unsigned char>(config, index, "dev", 0);
    dev->func = entry_value<unsigned char>(config, index, "func", 0);
    dev->cls = static_cast<uint32_t>(entry_value<unsigned long>(config, index, "cls", 0));
    dev->rev = entry_value<unsigned char>(config, index, "rev", 0);
    dev->sdid = entry_value<unsigned short>(config, index, "sdid", 0x1234);
    dev->svid = entry_value<unsigned short>(config, index, "svid", 0x5678);
    for (int k = 0; k < PCI_BAR_COUNT; ++k) {
      const auto size = entry_value<unsigned long>(config, index, "bar" + std::to_string(k), 0);
      if (size == 0) continue;
      void* mem = dummy_bar_alloc(size);
      if (!mem) {
        CDA_FAIL(CDA_ERR_NO_MEMORY, "Not enough memory (need %zu) for dummy device BAR #%zi",
                 static_cast<size_t>(size), static_cast<ssize_t>(k));
        // The device is still added, with this BAR left empty.
        continue;
      }
      const auto base = reinterpret_cast<uint64_t>(mem);
      // The simulated memory has no separate bus address, so both address members hold the host
      // pointer.
      dev->res[k] = {PCI_RES_MEM, 0, base, base, size};
    }
    // A firmware that cannot be had leaves the device without one: the
    // firmware reported why.
    if (ZQ::jsonKeyExist(config, kDevicesKey, index, "rpc")) {
      try {
        const auto bar = entry_value<unsigned long>(config, index, "rpc_bar", 0);
        const auto ddr = entry_value<unsigned long>(config, index, "ddr_size_mb", ~0UL);
        const auto behaviour = entry_value<std::string>(config, index, "rpc_simulate_error", "");
        // Built after the BARs because its threads work in them. The limit to INT_MAX keeps a huge
        // rpc_bar from turning negative in the cast.
        dev->os_ctx = new DummyFW(dev.get(), static_cast<int>(std::min<unsigned long>(bar, INT_MAX)),
                                  behaviour, ddr);
      } catch (...) {
      }
    }
    if (CDA_LOG_ON(3))
      CDA_LOG(3, "Add dummy device %04x:%04x/%04x:%04x/%06x at 0000:%02x:%02x.%x", dev->vid,
              dev->did, dev->svid, dev->sdid, dev->cls, dev->bus, dev->dev, dev->func);
    const uint32_t before = s->devices->count;
    push_data(s->devices, dev.get());
    // The list owns the record only if it grew. Otherwise dev still holds it and frees it at the
    // end of the iteration.
    if (s->devices->count != before) dev.release();
  }
}

void* dummy_bar_alloc(size_t size) {
  // Anonymous pages start as zeros and take memory only when touched, so large BARs cost little.
  // Page alignment also gives the atomic accesses the base they need.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void dummy_bar_free(void* base, size_t size) {
  if (base) munmap(base, size);
}

void remove_dummy_device(session* s) {
  if (!s || s->size != sizeof(session) || !s->devices) return;
  slist_node* node = s->devices->head;
  while (node) {
    auto* dev = static_cast<pci_dev*>(node->data);
    // Step on before the removal, which takes the current node out of the list.
    node = node->next;
    if (!dev || dev->domain != PCI_DOMAIN_DUMMY) continue;
    remove_data(s->devices, dev);
    free_record(dev);
  }
}

void dummy_device_close(pci_dev* dev) {
  if (DummyFW* fw = firmware_of(dev)) {
    delete fw;
    // Cleared so that a second close, or the one in free_record, finds nothing to delete.
    dev->os_ctx = nullptr;
  }
}

void dummy_device_signal(pci_dev* dev) {
  if (DummyFW* fw = firmware_of(dev)) fw->doorbell();
}

bool dummy_task_wait(pci_dev* dev, bool, double timeout_ms) {
  DummyFW* fw = firmware_of(dev);
  // Without firmware there is nothing to wait for, and the task counts as done.
  return fw ? fw->taskWait(timeout_ms) : true;
}

void dummy_task_wait_cancel(pci_dev* dev) {
  if (DummyFW* fw = firmware_of(dev)) fw->taskReadyNotify();
}

int dummy_memalloc(pci_dev* dev, size_t size, void** vaddr, uint64_t* paddr) {
  if (size > kMaxDummyDmaSize) return CDA_ERR_NO_MEMORY;
  void* p = malloc(size);
  if (!p) return CDA_ERR_NO_MEMORY;
  if (DummyFW* fw = firmware_of(dev)) {
    try {
      // Registers the block with the firmware. If that runs out of memory, the block is freed and
      // the outputs stay untouched.
      fw->hostBlockAdd(p, size);
    } catch (const std::bad_alloc&) {
      free(p);
      return CDA_ERR_NO_MEMORY;
    }
  }
  *vaddr = p;
  *paddr = reinterpret_cast<uint64_t>(p);
  return CDA_SUCCESS;
}

int dummy_memfree(pci_dev* dev, void* vaddr) {
  // Out of the firmware's reach before it is freed.
  if (DummyFW* fw = firmware_of(dev)) fw->hostBlockRemove(vaddr);
  free(vaddr);
  return CDA_SUCCESS;
}

// Describes buf as pieces of at most 4096 bytes: 10000 bytes give items of 4096, 4096 and 1808.
// *sg_list_bytes holds the room in the list on entry and the bytes written on return, also when
// the room runs out.
int dummy_memmap(pci_dev*, void* buf, size_t size, void* sg_list, uint64_t* sg_list_bytes) {
  if (!sg_list_bytes || *sg_list_bytes < sizeof(cda_sg_item)) return CDA_ERR_INVALID_ARG;
  const uint64_t capacity = *sg_list_bytes;
  auto* out = static_cast<uint8_t*>(sg_list);
  uint64_t written = 0;
  for (size_t done = 0; done < size;) {
    if (capacity - written < sizeof(cda_sg_item)) {
      *sg_list_bytes = written;
      return CDA_ERR_NO_MEMORY;
    }
    const size_t len = std::min(size - done, kSgPiece);
    const cda_sg_item item{reinterpret_cast<uint64_t>(static_cast<uint8_t*>(buf) + done),
                           static_cast<uint32_t>(len)};
    // Copied bytewise since sg_list need not be aligned for the item type.
    memcpy(out + written, &item, sizeof(item));
    written += sizeof(item);
    done += len;
  }
  *sg_list_bytes = written;
  return CDA_SUCCESS;
}

// Uses the widest aligned access at each step. Offset 6 with 15 bytes reads 2 bytes from the word
// at 4, then 8 at 8, 4 at 16 and 1 from the word at 20. The range must lie within the BAR, as no
// limit is checked.
size_t dummy_read_data_block(pci_dev* dev, size_t bar, size_t offset, void* buf, size_t size) {
  const uint8_t* mem = bar_memory(dev, bar);
  auto* out = static_cast<uint8_t*>(buf);
  size_t o = offset;
  for (size_t n = size; n > 0;) {
    size_t step;
    if (n >= 8 && o % 8 == 0) {
      const uint64_t v = load<uint64_t>(mem, o);
      memcpy(out, &v, step = 8);
    } else if (n >= 4 && o % 4 == 0) {
      const uint32_t v = load<uint32_t>(mem, o);
      memcpy(out, &v, step = 4);
    } else {
      // Bytes at an odd position or a short tail are picked from the whole 32-bit word around
      // them.
      const uint32_t word = load<uint32_t>(mem, o & ~size_t{3});
      uint8_t lanes[4];
      memcpy(lanes, &word, 4);
      step = lane_count(o, n);
      memcpy(out, lanes + o % 4, step);
    }
    out += step;
    o += step;
    n -= step;
  }
  return size;
}

void dummy_write_data_block(pci_dev* dev, size_t bar, size_t offset, const void* buf,
                            size_t size) {
  uint8_t* mem = bar_memory(dev, bar);
  auto* in = static_cast<const uint8_t*>(buf);
  size_t o = offset;
  for (size_t n = size; n > 0;) {
    size_t step;
    if (n >= 8 && o % 8 == 0) {
      uint64_t v;
      // The caller's buffer may be unaligned, so the value is copied out before the single store.
      memcpy(&v, in, step = 8);
      store(mem, o, v);
    } else if (n >= 4 && o % 4 == 0) {
      uint32_t v;
      memcpy(&v, in, step = 4);
      store(mem, o, v);
    } else {
      const size_t aligned = o & ~size_t{3};
      // A partial write loads the word first, so that the neighbouring bytes are stored back with
      // the new ones.
      uint32_t word = load<uint32_t>(mem, aligned);
      uint8_t lanes[4];
      memcpy(lanes, &word, 4);
      step = lane_count(o, n);
      memcpy(lanes + o % 4, in, step);
      memcpy(&word, lanes, 4);
      store(mem, aligned, word);
    }
    in += step;
    o += step;
    n -= step;
  }
}
