#pragma once
// What a simulated device's handle answers for DMA memory: host memory whose
// bus address is its own address, mapped in 4 KiB pieces from its start.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cda/cda_interface_class.h"

namespace zqtest::cda {

inline void expectHostDma(CDA::CDA_Device& h) {
  const CDA::CDA_Device::AllocMemDesc dma = h.memAlloc(0x10000);
  EXPECT_EQ(dma.paddr, reinterpret_cast<uint64_t>(dma.vaddr));
  std::vector<CDA::CDA_Device::MapMemDesc::sg_item> sg(3);
  CDA::CDA_Device::MapMemDesc map{sg.data(), 36, dma.vaddr, 5000};
  h.memMap(map);
  EXPECT_EQ(map.sg_list_bytes, 24u) << "two pieces used of the three offered";
  const uint64_t second = sg[1].addr;  // packed: copied out before comparing
  const uint32_t length = sg[1].len;
  EXPECT_EQ(second, dma.paddr + 4096);
  EXPECT_EQ(length, 904u);
  h.memUnmap(map);
  h.memFree(dma);
}

}  // namespace zqtest::cda
