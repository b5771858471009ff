// Register checks over a device record, raw-BAR access and the byte-block
// transfers over 32-bit words.
#include <cstring>

#include "cda/cda_common.h"
#include "cda/cda_list.h"
#include "cda/cda_log.h"
#include "cda/cda_module.h"
#include "cda/pcie_drv_lin.h"

namespace {

int check_dev(void* dev) {
  auto* d = static_cast<pci_dev*>(dev);
  if (!d || d->size != sizeof(pci_dev)) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!d->opened) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Device wasn't opened");
  return CDA_SUCCESS;
}

// The BAR of the first BAR option (when it has the BAR option's size), else 0.
unsigned select_bar(void* opts) {
  if (!opts) return 0;
  auto* opt = reinterpret_cast<bar_option*>(get_opt_by_type(opts, OPTION_BAR));
  // The number is returned as found in the option; selected_bar checks its range before it is used
  // as an index.
  return opt && opt->size == sizeof(bar_option) ? opt->bar : 0;
}

// The selected BAR's resource; null (with "Wrong bar" recorded) when the
// number is no BAR.
const pci_resource* selected_bar(pci_dev* d, unsigned bar) {
  // This bound must be tested before the index below; the failure is recorded here, so callers
  // only return the error code.
  if (bar >= PCI_BAR_COUNT) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong bar");
    return nullptr;
  }
  return &d->res[bar];
}

// A BAR without mapping is refused ("Wrong bar") once the range is known to be
// good: the accessors would answer all ones or drop the write.
bool bar_mapped(const pci_resource* res) {
  // A base of 0 stands for a BAR that has no mapping.
  if (res->base != 0) return true;
  CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong bar");
  return false;
}

// Shared body of the com_pcie_ register calls for one value: T sets the width, and the checks run
// in the order device, alignment, pointer, BAR number, range, mapping. That order decides which
// message a call with several faults records, except that the 8-bit read tests the mapping before
// the range.
template <typename T>
int single_access(void* dev, uint64_t offset, T* value, bool is_read, void* opts) {
  constexpr uint64_t width = sizeof(T);
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  // The narrow widths are held to 4 bytes too: a 16-bit access at offset 2 is refused and at 4
  // accepted, while a 64-bit one at 4 is refused and at 8 accepted.
  const uint64_t alignment = width == 8 ? 8 : 4;
  if (offset % alignment != 0) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Unaligned offset");
  // Writes need no such test, because their wrappers pass the address of their own by-value
  // parameter.
  if (is_read && !value) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to result buffer");
  auto* d = static_cast<pci_dev*>(dev);
  const unsigned bar = select_bar(opts);
  const pci_resource* res = selected_bar(d, bar);
  // selected_bar has already recorded "Wrong bar", so recording again here would only repeat it.
  if (!res) return CDA_ERR_INVALID_ARG;
  // The 8-bit read checks the mapping before the range, the others after it.
  const bool traced = width != 1 || !is_read;
  if (!traced && !bar_mapped(res)) return CDA_ERR_INVALID_ARG;
  if (traced && CDA_LOG_ON(3)) CDA_LOG(3, "Use bar %u with size 0x%zx", bar, static_cast<size_t>(res->size));
  // size - offset, never offset + width: the sum may wrap.
  if (offset > res->size || res->size - offset < width) {
    // The 8-bit read has its own message, without the address, and is also the one access that
    // logs nothing.
    if (width == 1 && is_read) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong register address");
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong register address: 0x%llx",
                    static_cast<unsigned long long>(offset));
  }
  // From here on the whole access lies inside the BAR: with a size of 0x1000, a 4-byte access at
  // 0xFFC has exactly 4 bytes left and passes, while one at 0x1000 has none and fails.
  if (traced && !bar_mapped(res)) return CDA_ERR_INVALID_ARG;
  void* base = reinterpret_cast<void*>(res->base);
  if (traced && CDA_LOG_ON(3)) CDA_LOG(3, "Get bar pointer %p", base);
  // The width is known at compile time, so only the accessor that matches T is instantiated and no
  // value is converted to another width.
  if constexpr (width == 1) {
    if (is_read) *value = read8(base, offset, opts); else write8(base, offset, *value, opts);
  } else if constexpr (width == 2) {
    if (is_read) *value = read16(base, offset, opts); else write16(base, offset, *value, opts);
  } else if constexpr (width == 4) {
    if (is_read) *value = read32(base, offset, opts); else write32(base, offset, *value, opts);
  } else {
    if (is_read) *value = read64(base, offset, opts); else write64(base, offset, *value, opts);
  }
  return CDA_SUCCESS;
}

// The same access for callers that hold the BAR's base address instead of a device record. No size
// is known here, so there is no range check: the caller must keep offset plus width inside the
// mapping.
template <typename T>
int raw_access(void* bar, uint64_t offset, T* value, bool is_read, void* opts) {
  constexpr uint64_t width = sizeof(T);
  if (!bar) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (offset % (width == 8 ? 8 : 4) != 0) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Unaligned offset");
  if (is_read && !value) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to result buffer");
  if constexpr (width == 1) {
    if (is_read) *value = read8(bar, offset, opts); else write8(bar, offset, *value, opts);
  } else if constexpr (width == 2) {
    if (is_read) *value = read16(bar, offset, opts); else write16(bar, offset, *value, opts);
  } else if constexpr (width == 4) {
    if (is_read) *value = read32(bar, offset, opts); else write32(bar, offset, *value, opts);
  } else {
    if (is_read) *value = read64(bar, offset, opts); else write64(bar, offset, *value, opts);
  }
  return CDA_SUCCESS;
}

// Little-endian lanes: byte k of a word is bits 8k..8k+7, whatever the host
// (on a little-endian one, the word's own bytes).
inline void word_to_bytes(uint32_t word, uint8_t* out) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // memcpy rather than a pointer cast, since out may point at any byte of the caller's buffer and
  // need not be 4-byte aligned.
  std::memcpy(out, &word, 4);
#else
  for (int k = 0; k < 4; ++k) out[k] = static_cast<uint8_t>(word >> (8 * k));
#endif
}
// Stores two consecutive words as eight bytes, first word first: 0x44332211 and 0x88776655 become
// 11 22 33 44 55 66 77 88.
inline void pair_to_bytes(uint32_t first, uint32_t second, uint8_t* out) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // second has to be widened before the shift, because shifting a 32-bit value by 32 is undefined.
  const uint64_t pair = first | uint64_t{second} << 32;
  std::memcpy(out, &pair, 8);
#else
  word_to_bytes(first, out);
  word_to_bytes(second, out + 4);
#endif
}
// Inverse of word_to_bytes, with the same lane order, so a load followed by a store leaves
// untouched bytes as they were.
inline uint32_t bytes_to_word(const uint8_t* in) {
  uint32_t word = 0;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(&word, in, 4);
#else
  // Without the cast the byte would be promoted to a signed int, and a value of 0x80 or more would
  // be shifted into its sign bit.
  for (int k = 0; k < 4; ++k) word |= static_cast<uint32_t>(in[k]) << (8 * k);
#endif
  return word;
}

}  // namespace

// The BAR is checked once per block: with a mapping, the words move through
// the inlined accessor, one 32-bit access each, in address order; a null BAR
// takes the checking accessors, each recording its failure as before.
uint64_t read_data_block(void* bar, uint64_t offset, void* buf, uint64_t len, void* opts) {
  auto* out = static_cast<uint8_t*>(buf);
  // Used for the single words outside the block loop; opts matters only on the null path, as the
  // mapped accessor doesn't take it.
  auto word = [&](uint64_t at) { return bar ? read32Mapped(bar, at) : read32(bar, at, opts); };
  uint64_t done = 0;
  while (done < len) {
    const uint64_t left = len - done;
    // Whole words need both an aligned offset and four bytes left; anything else goes through the
    // lanes below. For offset 2 and length 9, the word at 0 gives 2 bytes, the word at 4 gives 4,
    // and the word at 8 gives the last 3.
    if (left >= 4 && offset % 4 == 0) {
      if (bar) {
        // The body, without a test per word; eight words per pass, still
        // read one at a time in address order.
        const uint64_t words = left / 4;
        const uint8_t* from = static_cast<const uint8_t*>(bar) + offset;
        uint8_t* to = out + done;
        uint64_t i = 0;
        // With 19 words this loop makes two passes and leaves i at 16, and the single-word loop
        // after it reads the last three.
        for (; i + 8 <= words; i += 8) {
          const uint8_t* f = from + 4 * i;
          uint8_t* t = to + 4 * i;
          // Reading into named values fixes the order, since declarators are initialized from left
          // to right. Placing the reads directly in the pair_to_bytes arguments would leave the
          // order within each pair unspecified.
          const uint32_t w0 = read32Mapped(f, 0), w1 = read32Mapped(f, 4);
          const uint32_t w2 = read32Mapped(f, 8), w3 = read32Mapped(f, 12);
          const uint32_t w4 = read32Mapped(f, 16), w5 = read32Mapped(f, 20);
          const uint32_t w6 = read32Mapped(f, 24), w7 = read32Mapped(f, 28);
          // Pairs of words to memory in one store each: fewer stores than
          // bus accesses.
          pair_to_bytes(w0, w1, t);
          pair_to_bytes(w2, w3, t + 8);
          pair_to_bytes(w4, w5, t + 16);
          pair_to_bytes(w6, w7, t + 24);
        }
        for (; i < words; ++i) word_to_bytes(read32Mapped(from, 4 * i), to + 4 * i);
        done += 4 * words;
        offset += 4 * words;
        // At most three bytes remain now; the outer condition either ends the loop or sends them
        // to the lane path.
        continue;
      }
      word_to_bytes(word(offset), out + done);
      done += 4;
      offset += 4;
      continue;
    }
    uint8_t lanes[4];
    // Even a single byte costs a full 32-bit read of the word around it. Clearing the two low bits
    // finds that word: offset 7 reads the word at 4 and takes lane 3.
    word_to_bytes(word(offset & ~uint64_t{3}), lanes);
    for (uint64_t k = offset % 4; k < 4 && done < len; ++k, ++offset) out[done++] = lanes[k];
  }
  return done;
}

// Splits the range as read_data_block does, but a partial word at either end is read, patched and
// written back, so that bus accesses stay 32 bits wide.
void write_data_block(void* bar, uint64_t offset, void* buf, uint64_t len, void* opts) {
  auto* in = static_cast<const uint8_t*>(buf);
  // Needed only for partial words; whole words are stored without being read first.
  auto load = [&](uint64_t at) { return bar ? read32Mapped(bar, at) : read32(bar, at, opts); };
  auto store = [&](uint64_t at, uint32_t v) {
    if (bar)
      write32Mapped(bar, at, v);
    else
      write32(bar, at, v, opts);
  };
  uint64_t done = 0;
  while (done < len) {
    const uint64_t left = len - done;
    if (left >= 4 && offset % 4 == 0) {
      if (bar) {
        const uint64_t words = left / 4;
        uint8_t* to = static_cast<uint8_t*>(bar) + offset;
        const uint8_t* from = in + done;
        uint64_t i = 0;
        // Each store is a statement of its own, which keeps the writes in ascending address order;
        // the loop after it takes the one to three words that remain.
        for (; i + 4 <= words; i += 4) {
          write32Mapped(to, 4 * i, bytes_to_word(from + 4 * i));
          write32Mapped(to, 4 * i + 4, bytes_to_word(from + 4 * i + 4));
          write32Mapped(to, 4 * i + 8, bytes_to_word(from + 4 * i + 8));
          write32Mapped(to, 4 * i + 12, bytes_to_word(from + 4 * i + 12));
        }
        for (; i < words; ++i) write32Mapped(to, 4 * i, bytes_to_word(from + 4 * i));
        done += 4 * words;
        offset += 4 * words;
        continue;
      }
      store(offset, bytes_to_word(in + done));
      done += 4;
      offset += 4;
      continue;
    }
    // The word must be loaded before the lanes are patched, or the neighbouring bytes would be
    // lost. Writing 2 bytes at offset 5 loads the word at 4, replaces lanes 1 and 2, and stores
    // all four bytes, so those at 4 and 7 go back with the values just read.
    const uint64_t aligned = offset & ~uint64_t{3};
    uint8_t lanes[4];
    word_to_bytes(load(aligned), lanes);
    for (uint64_t k = offset % 4; k < 4 && done < len; ++k, ++offset) lanes[k] = in[done++];
    store(aligned, bytes_to_word(lanes));
  }
}

// Reads a block of any length and alignment from a BAR. *len goes in as the buffer's capacity and
// comes out as the number of bytes copied; when a check fails, it is left unchanged.
int com_pcie_regread(void* dev, uint64_t offset, void* buf, uint64_t* len, void* opts) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to result buffer");
  if (!len) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to buffer length");
  auto* d = static_cast<pci_dev*>(dev);
  const unsigned bar = select_bar(opts);
  const pci_resource* res = selected_bar(d, bar);
  if (!res) return CDA_ERR_INVALID_ARG;
  if (CDA_LOG_ON(3)) CDA_LOG(3, "Use bar %u with size 0x%zx", bar, static_cast<size_t>(res->size));
  // An offset equal to the size is allowed: nothing is left to read, so on a mapped BAR the call
  // succeeds with *len set to 0.
  if (offset > res->size)
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong register address: 0x%llx",
                    static_cast<unsigned long long>(offset));
  if (!bar_mapped(res)) return CDA_ERR_INVALID_ARG;
  // The test above keeps this subtraction from wrapping. With a size of 0x100, offset 0xF8 and
  // *len 16, the read is cut to 8 bytes.
  if (*len > res->size - offset) *len = res->size - offset;
  void* base = reinterpret_cast<void*>(res->base);
  if (CDA_LOG_ON(3)) CDA_LOG(3, "Get bar pointer %p", base);
  *len = read_data_block(base, offset, buf, *len, opts);
  return CDA_SUCCESS;
}

int com_pcie_regwrite(void* dev, uint64_t offset, void* buf, uint64_t len, void* opts) {
  if (int rc = check_dev(dev); rc != CDA_SUCCESS) return rc;
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to data buffer");
  // Unlike com_pcie_regread, which accepts a length of zero, a write of nothing is an error.
  if (len == 0) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong buffer length");
  auto* d = static_cast<pci_dev*>(dev);
  const unsigned bar = select_bar(opts);
  const pci_resource* res = selected_bar(d, bar);
  if (!res) return CDA_ERR_INVALID_ARG;
  if (CDA_LOG_ON(3)) CDA_LOG(3, "Use bar %u with size 0x%zx", bar, static_cast<size_t>(res->size));
  if (offset > res->size)
    return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong register address: 0x%llx",
                    static_cast<unsigned long long>(offset));
  if (!bar_mapped(res)) return CDA_ERR_INVALID_ARG;
  // A block that runs past the end is shortened rather than refused: with a size of 0x100, offset
  // 0xFC and len 8, four bytes are written and the call succeeds.
  if (len > res->size - offset) len = res->size - offset;
  void* base = reinterpret_cast<void*>(res->base);
  if (CDA_LOG_ON(3)) CDA_LOG(3, "Get bar pointer %p", base);
  write_data_block(base, offset, buf, len, opts);
  return CDA_SUCCESS;
}

// The pointer type alone selects the width, as T is deduced from it; changing a parameter type
// here would change the bus access.
int com_pcie_regread8(void* dev, uint64_t offset, uint8_t* value, void* opts) {
  return single_access(dev, offset, value, true, opts);
}
int com_pcie_regread16(void* dev, uint64_t offset, uint16_t* value, void* opts) {
  return single_access(dev, offset, value, true, opts);
}
int com_pcie_regread32(void* dev, uint64_t offset, uint32_t* value, void* opts) {
  return single_access(dev, offset, value, true, opts);
}
int com_pcie_regread64(void* dev, uint64_t offset, uint64_t* value, void* opts) {
  return single_access(dev, offset, value, true, opts);
}
// The value's own parameter serves as the source, so the pointer handed on is never null and stays
// valid for the whole call.
int com_pcie_regwrite8(void* dev, uint64_t offset, uint8_t value, void* opts) {
  return single_access(dev, offset, &value, false, opts);
}
int com_pcie_regwrite16(void* dev, uint64_t offset, uint16_t value, void* opts) {
  return single_access(dev, offset, &value, false, opts);
}
int com_pcie_regwrite32(void* dev, uint64_t offset, uint32_t value, void* opts) {
  return single_access(dev, offset, &value, false, opts);
}
int com_pcie_regwrite64(void* dev, uint64_t offset, uint64_t value, void* opts) {
  return single_access(dev, offset, &value, false, opts);
}

// Works on a base address without a known size, so *len isn't cut to the BAR as in
// com_pcie_regread; the caller must make sure the range is mapped. Any byte offset is accepted,
// because read_data_block handles partial words.
int com_regread(void* bar, uint64_t offset, void* buf, uint64_t* len, void* opts) {
  if (!bar) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to result buffer");
  if (!len) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to buffer length");
  *len = read_data_block(bar, offset, buf, *len, opts);
  return CDA_SUCCESS;
}

int com_regwrite(void* bar, uint64_t offset, void* buf, uint64_t len, void* opts) {
  if (!bar) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Invalid device pointer");
  if (!buf) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong pointer to data buffer");
  if (len == 0) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Wrong buffer length");
  // A start or end off a 4-byte boundary makes this read registers too, since partial words are
  // patched in place.
  write_data_block(bar, offset, buf, len, opts);
  return CDA_SUCCESS;
}

// These wrappers go through raw_access, so offset is tested for alignment but not against a BAR
// size.
int com_regread8(void* bar, uint64_t offset, uint8_t* value, void* opts) {
  return raw_access(bar, offset, value, true, opts);
}
int com_regread16(void* bar, uint64_t offset, uint16_t* value, void* opts) {
  return raw_access(bar, offset, value, true, opts);
}
int com_regread32(void* bar, uint64_t offset, uint32_t* value, void* opts) {
  return raw_access(bar, offset, value, true, opts);
}
int com_regread64(void* bar, uint64_t offset, uint64_t* value, void* opts) {
  return raw_access(bar, offset, value, true, opts);
}
int com_regwrite8(void* bar, uint64_t offset, uint8_t value, void* opts) {
  return raw_access(bar, offset, &value, false, opts);
}
int com_regwrite16(void* bar, uint64_t offset, uint16_t value, void* opts) {
  return raw_access(bar, offset, &value, false, opts);
}
int com_regwrite32(void* bar, uint64_t offset, uint32_t value, void* opts) {
  return raw_access(bar, offset, &value, false, opts);
}
int com_regwrite64(void* bar, uint64_t offset, uint64_t value, void* opts) {
  return raw_access(bar, offset, &value, false, opts);
}
