#pragma once
// The layout of a generation-1.1 firmware image file and the checks it must
// pass before anything of it is sent.

#include <cstddef>
#include <cstdint>

namespace LCL {

inline constexpr uint32_t fw1p1_magic_word = 0x5A3C7E91;

// Field offsets (little-endian words) from the start of the image.
namespace fw1p1 {
inline constexpr uint32_t kMagic = 0;
inline constexpr uint32_t kCfgLength = 4;
inline constexpr uint32_t kCfgDigest = 16;
inline constexpr uint32_t kCfgStart = 48;  // the CFG is [48, 48 + length)
inline constexpr uint32_t kControl = 48;
inline constexpr uint32_t kControlTopByte = 51;  // its bits 7-6 must be 01
inline constexpr uint32_t kDdrOffset = 52;
inline constexpr uint32_t kDdrSize = 56;
inline constexpr uint32_t kWordA = 60;
inline constexpr uint32_t kWordB = 64;
inline constexpr uint32_t kVersion = 100;
inline constexpr uint32_t kBuildHash = 104;
inline constexpr uint32_t kFirstSection = 108;
inline constexpr uint32_t kSectionTable = 112;
inline constexpr uint32_t kSectionRecordSize = 40;  // address, size, SHA-256
inline constexpr uint32_t kSectionCount = 4;
inline constexpr uint32_t kHeaderSize = 272;  // also where the demotion block starts
inline constexpr uint32_t kDigestSize = 32;

inline constexpr uint32_t kControlSingle = 1u << 0;
inline constexpr uint32_t kControlSecurity = 1u << 1;
inline constexpr uint32_t kControlDemotion = 1u << 2;
inline constexpr uint32_t kControlTamv = 1u << 3;

inline constexpr uint32_t kVersionMin = 0x01010000;
inline constexpr uint32_t kVersionMax = 0x01FFFFFF;

// The DDR section's destination, and the offset word the boot ROM gets in its place.
inline constexpr uint32_t kDdrAddress = 0xFD000000;
inline constexpr uint32_t kDdrOffsetUploaded = 0xFD000001;

// A record of all zeros or all ones ends the section table.
inline bool sectionTableEnds(uint32_t address, uint32_t size) {
  return (address == 0 && size == 0) || (address == 0xFFFFFFFF && size == 0xFFFFFFFF);
}

inline uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void putLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
}  // namespace fw1p1

class Tavi1p1FwImageVerifier {
 public:
  // True when the image of size bytes, with its header at offset, passes every
  // check: bounds, magic (when given: its first 4 bytes), the CFG digest, the
  // control word's top bits, every section's bounds and digest, and the bounds
  // of the demotion and security blocks. Positions are computed in 64 bits, so
  // no sum of 32-bit fields wraps.
  static bool VerifyCfgHeader(const uint8_t* image, size_t size, const char* magic,
                              uint32_t offset);
};

}  // namespace LCL
