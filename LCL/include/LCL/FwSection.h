#pragma once
// One upload unit of a firmware image.

#include <cstdint>
#include <vector>

namespace LCL {

enum class FwSectionType : uint32_t {
  MEMORY = 0,  // a memory section (also the DDR section)
  CFG = 1,     // the configuration header, as patched for the boot ROM
};

struct FwSection {
  FwSectionType type = FwSectionType::MEMORY;
  uint64_t address = 0;  // destination
  uint32_t size = 0;     // bytes
  std::vector<uint8_t> data;
};

}  // namespace LCL
