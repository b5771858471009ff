/*
 * Checks a firmware image in memory without changing it, and answers false at the first rule that
 * fails. Range tests come before the reads they cover: the header, the CFG with its SHA-256
 * digest, the table's sections with theirs, then the blocks after the header that the control word
 * announces. parseFiles cuts and copies by the same header words, so it counts on these ranges.
 */
#include "LCL/Tavi1p1FwImageVerifier.h"

#include <cstring>

#include "LCL/sha2.h"

namespace LCL {

using namespace fw1p1;

namespace {

bool digestMatches(const uint8_t* data, uint64_t length, const uint8_t* expected) {
  const sha2::sha256_digest d = sha2::sha256_impl(sha2::sha256_initial, data, length);
  return std::memcmp(d.data(), expected, d.size()) == 0;
}

}  // namespace

bool Tavi1p1FwImageVerifier::VerifyCfgHeader(const uint8_t* image, size_t size, const char* magic,
                                             uint32_t offset) {
  if (image == nullptr || size < uint64_t{offset} + kHeaderSize) return false;
  const uint8_t* h = image + offset;
  const uint64_t n = size - offset;  // bytes from the header on
  if (magic != nullptr && std::memcmp(h + kMagic, magic, 4) != 0) return false;
  if (offset % 4 != 0) return false;

  const uint64_t cfgLength = le32(h + kCfgLength);
  // At least one byte must follow the CFG: with n = 0x1000 it may end at 0xFFF at most.
  if (cfgLength == 0 || kCfgStart + cfgLength > n - 1 || n - cfgLength < kCfgStart) return false;
  if (!digestMatches(h + kCfgStart, cfgLength, h + kCfgDigest)) return false;

  if ((h[kControlTopByte] & 0xC0) != 0x40) return false;

  uint64_t at = le32(h + kFirstSection);
  for (uint32_t i = 0; i < kSectionCount; ++i) {
    const uint8_t* record = h + kSectionTable + i * kSectionRecordSize;
    const uint32_t address = le32(record);
    const uint64_t length = le32(record + 4);
    if (sectionTableEnds(address, static_cast<uint32_t>(length))) break;
    if (at % 4 != 0 || length == 0 || at + length > n) return false;
    if (!digestMatches(h + at, length, record + 8)) return false;
    at = (at + length + 7) & ~uint64_t{7};
  }

  const uint32_t control = le32(h + kControl);
  // Each block starts with its own length, which counts that word too. A demotion block of 0x20
  // bytes puts the security block's length word at kHeaderSize + 0x20; without one it sits at
  // kHeaderSize.
  uint64_t position = kHeaderSize;
  if (control & kControlDemotion) {
    if (position + 4 > n) return false;
    const uint64_t length = le32(h + position);
    if (length == 0 || position + length > n) return false;
    position += length;
  }
  if (control & kControlSecurity) {
    if (position % 4 != 0 || position + 4 > n) return false;
    const uint64_t length = le32(h + position);
    if (length == 0 || position + length > n) return false;
  }
  return true;
}

}  // namespace LCL
