#pragma once
// A generation-1.1 firmware image file, verified and cut into upload units.

#include <cstdint>
#include <string>
#include <vector>

#include "LCL/FwSection.h"

namespace LCL {

class Tavi1p1FwImage {
 public:
  Tavi1p1FwImage(std::string imagePath, std::string secondPath);

  // Reads and verifies the file and rebuilds the section list: the memory
  // sections in table order, the DDR section, the patched CFG last. Returns
  // the version shifted left by 32, OR the build hash.
  uint64_t parseFiles();

  const std::vector<FwSection>& sections() const { return sections_; }

 private:
  std::vector<FwSection> sections_;
  std::string image_path_;
  std::string second_path_;  // accepted and kept, not used
};

}  // namespace LCL
