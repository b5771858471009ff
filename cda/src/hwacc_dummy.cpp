// Host side of the simulated devices: BAR memory, DMA memory, buffer mapping,
// block copies, doorbell and completion wait.
#include "cda/hwacc_dummy.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cda/cda_list.h"
#include "cda/pcie_drv_lin.h"

namespace {

constexpr size_t kMaxDummyDmaSize = 0x4FFFFF;
constexpr size_t kSgPiece = 4096;

// Simulated BAR memory is shared with the simulated firmware's threads, as
// device memory is with the device: every access is one atomic load or store.
template <typename T>
T load(const uint8_t* mem, size_t offset) {
  return __atomic_load_n(reinterpret_cast<const T*>(mem + offset), __ATOMIC_RELAXED);
}
template <typename T>
void store(uint8_t* mem, size_t offset, T value) {
  __atomic_store_n(reinterpret_cast<T*>(mem + offset), value, __ATOMIC_RELAXED);
}

uint8_t* bar_memory(pci_dev* dev, size_t bar) {
  return reinterpret_cast<uint8_t*>(dev->res[bar].base);
}

// Bytes from offset o up to the end of its 32-bit word, or fewer when n ends earlier.
size_t lane_count(size_t o, size_t n) { return std::min<size_t>(4 - o % 4, n); }

}  // namespace

void* dummy_bar_alloc(size_t size) {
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
    node = node->next;
    if (!dev || dev->domain != PCI_DOMAIN_DUMMY) continue;
    remove_data(s->devices, dev);
    for (int k = 0; k < PCI_BAR_COUNT; ++k)
      dummy_bar_free(reinterpret_cast<void*>(dev->res[k].base), dev->res[k].size);
    dev->size = 0;
    free(dev);
  }
}

void dummy_device_signal(pci_dev*) {}

bool dummy_task_wait(pci_dev*, bool, double) { return true; }

int dummy_memalloc(pci_dev*, size_t size, void** vaddr, uint64_t* paddr) {
  if (size > kMaxDummyDmaSize) return CDA_ERR_NO_MEMORY;
  void* p = malloc(size);
  if (!p) return CDA_ERR_NO_MEMORY;
  *vaddr = p;
  *paddr = reinterpret_cast<uint64_t>(p);
  return CDA_SUCCESS;
}

int dummy_memfree(pci_dev*, void* vaddr) {
  free(vaddr);
  return CDA_SUCCESS;
}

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
    memcpy(out + written, &item, sizeof(item));
    written += sizeof(item);
    done += len;
  }
  *sg_list_bytes = written;
  return CDA_SUCCESS;
}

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
      memcpy(&v, in, step = 8);
      store(mem, o, v);
    } else if (n >= 4 && o % 4 == 0) {
      uint32_t v;
      memcpy(&v, in, step = 4);
      store(mem, o, v);
    } else {
      const size_t aligned = o & ~size_t{3};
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
