/*
 * Executes a stream in one pass: run decodes each word and hands it to a helper, which applies the
 * effect at once to mem, regs, commands and transfers. Descriptors are read from mem at kCsramBase
 * plus an offset, so they and the source data must be in mem before run is called. The results
 * take the same form as RegisterModel's inspection calls: all-zero pages and zero registers are
 * left out, and transfers stand in stream order.
 */
#pragma once
// A plain interpreter of command streams, written apart from the executor:
// it decodes with its own table and applies each descriptor's effects to its
// own copy of the chip's memories and registers, in order: descriptor copies
// (with the register model's descriptor format), PE command logs, registers
// written, the poll-timeout word. Waits have no effect here.

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "RegisterModel.h"

namespace zqtest::devif {

// The chip's memories as the interpreter keeps them.
class ChipMemory {
 public:
  // The page is looked up for each byte, so a span may cross pages: two bytes at 4095 go to the
  // end of page 0 and the start of page 1.
  void write(uint32_t a, const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) page(a + i)[(a + i) % 4096] = p[i];
  }
  // A page never written reads as zeros and is not created by the read.
  void read(uint32_t a, uint8_t* p, uint32_t n) const {
    for (uint32_t i = 0; i < n; ++i) {
      const auto it = pages_.find((a + i) / 4096);
      p[i] = it == pages_.end() ? 0 : it->second[(a + i) % 4096];
    }
  }
  uint32_t word(uint32_t a) const {
    uint8_t b[4];
    read(a, b, 4);
    return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
  }
  void setWord(uint32_t a, uint32_t v) {
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    write(a, b, 4);
  }
  // Keys are byte addresses, not page numbers. A page that was written only with zeros is dropped,
  // so it compares equal to one never touched.
  std::map<uint32_t, std::vector<uint8_t>> pages() const {
    std::map<uint32_t, std::vector<uint8_t>> out;
    for (const auto& [n, p] : pages_) {
      if (std::any_of(p.begin(), p.end(), [](uint8_t b) { return b != 0; })) out[n * 4096] = {p.begin(), p.end()};
    }
    return out;
  }

 private:
  std::array<uint8_t, 4096>& page(uint32_t a) {
    auto it = pages_.find(a / 4096);
    if (it == pages_.end()) it = pages_.emplace(a / 4096, std::array<uint8_t, 4096>{}).first;
    return it->second;
  }
  std::map<uint32_t, std::array<uint8_t, 4096>> pages_;
};

struct StreamInterpreter {
  static constexpr uint32_t kCsramBase = 0xFD000000;

  ChipMemory mem;
  std::map<uint32_t, uint32_t> regs;
  std::map<std::pair<int, int>, std::vector<uint32_t>> commands;
  std::vector<RegisterModel::Transfer> transfers;

  static uint32_t slice(uint32_t s) { return 0xF8000000 + s * 0x01000000; }
  // Block 4 belongs to no slice and has no 0x800000 offset; blocks 0-3 lie inside their slice,
  // block 1 at 0xF9800000.
  static uint32_t dma(uint32_t s) { return s == 4 ? 0xFC000000 : slice(s) + 0x800000; }

  // regs keeps just the last command of a PE, while commands keeps them in order, zero commands
  // included.
  void peCommand(uint32_t s, uint32_t p, uint32_t cmd) {
    regs[slice(s) + p * 0x800 + 0x10] = cmd;
    if (p < 4) commands[{int(s), int(p)}].push_back(cmd);
  }
  void descriptor(uint32_t offset, uint32_t bytes, uint32_t reg) {
    for (uint32_t k = 0; k < bytes / 4; ++k) regs[reg + 4 * k] = mem.word(kCsramBase + offset + 4 * k);
  }
  // The data passes through a buffer, so overlapping spans behave as if the whole source was read
  // before the first write.
  void copy(RegisterModel::Engine e, uint32_t index, uint32_t desc_offset) {
    const uint32_t src = mem.word(kCsramBase + desc_offset), dst = mem.word(kCsramBase + desc_offset + 4),
                   len = mem.word(kCsramBase + desc_offset + 8);
    std::vector<uint8_t> b(len);
    mem.read(src, b.data(), len);
    mem.write(dst, b.data(), len);
    transfers.push_back({e, uint8_t(index), src, dst, len});
  }
  void dmaPost(bool wr, uint32_t s, uint32_t offset) {
    descriptor(offset, 16, dma(s) + (wr ? 0x10 : 0x200010));
    copy(wr ? RegisterModel::Engine::DmaWrite : RegisterModel::Engine::DmaRead, s, offset);
  }
  // One pass posts to slices 0 to 3 with consecutive descriptors: with two passes, k = 5 is slice
  // 1 with the descriptor at offset + 80.
  void sweep(bool wr, uint32_t passes, uint32_t offset) {
    for (uint32_t k = 0; k < 4 * passes; ++k) dmaPost(wr, k % 4, offset + 16 * k);
  }
  void pdma(uint32_t c, uint32_t offset, uint32_t flags) {
    descriptor(offset, 32, 0xF2040400 + 16 * c);
    regs[0xF2040010] = c | flags;
    copy(RegisterModel::Engine::Pdma, c, offset);
  }
  void fetch(bool wr, uint32_t s, uint32_t offset) {
    regs[dma(s) + (wr ? 0x300010 : 0x300020)] = mem.word(kCsramBase + offset);
  }

  // The low byte selects the operation and the rest depends on it. For example 0x2104 is type 4
  // with b8 = 1 and 0x2104 >> 11 = 4, a DMA write on block 1 with its descriptor at CSRAM offset
  // 64.
  void run(const std::vector<uint32_t>& words) {
    for (uint32_t w : words) {
      const uint32_t type = w & 0xFF, b8 = (w >> 8) & 7, chan = (w >> 8) & 0xF;
      switch (type) {
        case 0: peCommand((w >> 8) & 3, (w >> 10) & 7, w >> 13); break;
        case 1: for (uint32_t s = 0; s < 4; ++s) peCommand(s, (w >> 10) & 7, w >> 13); break;
        case 3: pdma(chan, (w >> 12) * 16, 0); break;
        case 54: pdma(chan, (w >> 12) * 16, 0x40000); break;
        case 55: pdma(chan, (w >> 12) * 16, 0x80000); break;
        case 4: dmaPost(true, b8, (w >> 11) * 16); break;
        case 6: dmaPost(false, b8, (w >> 11) * 16); break;
        case 5: sweep(true, b8, (w >> 11) * 16); break;
        case 7: sweep(false, b8, (w >> 11) * 16); break;
        // The pass count has four bits here, not three as in type 5, so the descriptor offset
        // starts at bit 12.
        case 33: sweep(true, chan, (w >> 12) * 16); break;
        case 30: mem.setWord(0xF0040000, w >> 8); break;
        case 38: regs[0xF2094008] = 0x3FFFFF; break;
        case 56:
          for (uint32_t s = 0; s < 4; ++s) {
            // chan is a mask of slices here: 5 writes the registers of slices 0 and 2.
            if (chan & (1u << s)) regs[dma(s) + 0x300000] = w >> 12;
          }
          break;
        case 57: fetch(true, b8, (w >> 11) * 16); break;
        case 58: fetch(false, b8, (w >> 11) * 16); break;
        default: break;  // waits
      }
    }
    for (auto it = regs.begin(); it != regs.end();) it = it->second == 0 ? regs.erase(it) : std::next(it);
  }
};

}  // namespace zqtest::devif
