#pragma once
// Builds generation-1.1 firmware image files for tests, from the file layout
// alone: the header, the optional demotion and security blocks inside the
// CFG, the section data after it and the DDR section data last. Also computes,
// by its own route, the CFG that the host must upload for such an image.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "LCL/sha2.h"

namespace fwtest {

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
inline std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return v;
}
inline void putDigest(std::vector<uint8_t>& b, size_t at, const uint8_t* data, size_t n) {
  const auto d = sha2::sha256_impl(sha2::sha256_initial, data, n);
  std::memcpy(b.data() + at, d.data(), d.size());
}

struct Section {
  uint32_t address;
  std::vector<uint8_t> data;
};

struct ImageSpec {
  uint32_t version = 0x01020003;
  uint32_t buildHash = 0xC0FFEE01;
  uint32_t control = 0x40000000;  // top bits 01; demotion and security bits follow the blocks
  std::vector<Section> sections;
  std::vector<uint8_t> ddr;  // none when empty
  uint32_t wordA = 0x0A0A0A0A;
  uint32_t wordB = 0;
  std::vector<uint8_t> demotion;  // payload after its length word; none when empty
  std::vector<uint8_t> security;  // likewise
  uint32_t cfgTail = 20;          // CFG bytes after the blocks
};

struct Image {
  std::vector<uint8_t> bytes;
  uint32_t cfgLength = 0;
  uint32_t firstSection = 0;
  std::vector<uint32_t> sectionOffsets;
  uint32_t ddrOffset = 0;
  uint32_t demotionLength = 0;  // B, the length word included
};

inline constexpr uint32_t kHeader = 272;

inline size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

// Digest of the CFG as its length word now says.
inline void redigestCfg(std::vector<uint8_t>& b) { putDigest(b, 16, b.data() + 48, get32(b, 4)); }

inline Image build(const ImageSpec& spec) {
  Image img;
  std::vector<uint8_t>& b = img.bytes;
  b.assign(kHeader, 0);
  uint32_t control = spec.control;
  if (!spec.demotion.empty()) {
    control |= 1u << 2;
    // Padded so that a security block after it starts on a word.
    std::vector<uint8_t> payload = spec.demotion;
    payload.resize((payload.size() + 3) & ~size_t{3}, 0xDD);
    img.demotionLength = static_cast<uint32_t>(4 + payload.size());
    b.resize(b.size() + 4);
    put32(b, kHeader, img.demotionLength);
    b.insert(b.end(), payload.begin(), payload.end());
  }
  if (!spec.security.empty()) {
    control |= 1u << 1;
    const size_t at = b.size();
    b.resize(at + 4);
    put32(b, at, static_cast<uint32_t>(4 + spec.security.size()));
    b.insert(b.end(), spec.security.begin(), spec.security.end());
  }
  const std::vector<uint8_t> tail = pattern(spec.cfgTail, 0x5C);
  b.insert(b.end(), tail.begin(), tail.end());
  img.cfgLength = static_cast<uint32_t>(b.size() - 48);

  img.firstSection = static_cast<uint32_t>(align8(b.size()));
  size_t at = img.firstSection;
  for (size_t i = 0; i < spec.sections.size(); ++i) {
    const Section& s = spec.sections[i];
    b.resize(at + s.data.size());
    std::memcpy(b.data() + at, s.data.data(), s.data.size());
    img.sectionOffsets.push_back(static_cast<uint32_t>(at));
    const size_t record = 112 + 40 * i;
    put32(b, record, s.address);
    put32(b, record + 4, static_cast<uint32_t>(s.data.size()));
    putDigest(b, record + 8, s.data.data(), s.data.size());
    at = align8(at + s.data.size());
  }
  if (!spec.ddr.empty()) {
    img.ddrOffset = static_cast<uint32_t>(at);
    b.resize(at + spec.ddr.size());
    std::memcpy(b.data() + at, spec.ddr.data(), spec.ddr.size());
    at += spec.ddr.size();
  }
  b.resize(at + 8, 0xEE);  // the CFG never ends the file

  put32(b, 0, 0x5A3C7E91);
  put32(b, 4, img.cfgLength);
  put32(b, 48, control);
  put32(b, 52, img.ddrOffset);
  put32(b, 56, static_cast<uint32_t>(spec.ddr.size()));
  put32(b, 60, spec.wordA);
  put32(b, 64, spec.wordB);
  put32(b, 100, spec.version);
  put32(b, 104, spec.buildHash);
  put32(b, 108, img.firstSection);
  redigestCfg(b);
  return img;
}

// The CFG the boot ROM must receive: the DDR offset word marked, words A and
// B cleared when B is set, the demotion block cut out, a new digest.
inline std::vector<uint8_t> expectedCfg(const Image& img) {
  std::vector<uint8_t> cfg(img.bytes.begin(), img.bytes.begin() + 48 + img.cfgLength);
  if (get32(cfg, 56) != 0) put32(cfg, 52, 0xFD000001);
  if (get32(cfg, 64) != 0) {
    put32(cfg, 60, 0);
    put32(cfg, 64, 0);
  }
  if (img.demotionLength != 0) {
    cfg.erase(cfg.begin() + kHeader, cfg.begin() + kHeader + img.demotionLength);
    put32(cfg, 48, get32(cfg, 48) & ~(1u << 2));
    put32(cfg, 4, img.cfgLength - img.demotionLength);
  }
  redigestCfg(cfg);
  return cfg;
}

}  // namespace fwtest
