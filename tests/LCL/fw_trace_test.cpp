// The traces of image parsing and of the upload's scope, written out by a
// forked child's exit as in a host process.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FwImageBuilder.h"
#include "LCL/Tavi1p1FwImage.h"
#include "LCL/Tavi1p1FwLoader.h"
#include "LCL/TraceGroups.h"
#include "RegisterDevice.h"
#include "TestEnv.h"
#include "trace_test_support.h"

namespace {

// The texts of the records of one name, in order.
std::vector<std::string> textsOf(const std::string& file, const std::string& name) {
  std::vector<std::string> found;
  const std::string key = name + ": ";
  for (const auto& line : tracetest::recordLines(file)) {
    const size_t at = line.rest.find(key);
    if (at != std::string::npos) found.push_back(line.rest.substr(at + key.size()));
  }
  return found;
}

TEST(FwTrace, ParseAndUploadTraces) {
  const std::string home = zqtest::workDir() + "/home";
  const std::string path = zqtest::workDir() + "/tavi-1.1.fi";
  fwtest::ImageSpec spec;
  spec.sections = {{0x00010000, fwtest::pattern(0x100, 1)}};
  spec.ddr = fwtest::pattern(0x20, 2);
  spec.demotion = fwtest::pattern(0x1C, 3);
  spec.control = 0x40000009;  // single and tamv
  const fwtest::Image img = fwtest::build(spec);
  zqtest::writeFile(path, std::string(img.bytes.begin(), img.bytes.end()));

  const int code = tracetest::runChild(home, [&] {
    __zq_trace_Tavi1p1FwImage = 2;
    __zq_trace_Tavi1p1FwLoader = 1;
    zqtest::RegisterBlock block;
    zqtest::RegisterDevice device(block);
    LCL::Tavi1p1FwLoader loader(device);
    // The running firmware is the image's: parsed, nothing sent.
    return loader.firmwareUpload(uint64_t{0x01020003} << 32 | 0xC0FFEE01, path, "") ? 1 : 0;
  });
  ASSERT_EQ(code, 0);
  const std::string file = zqtest::readFile(tracetest::traceFile(home));
  const uint32_t cfgSize = img.cfgLength + 48 - img.demotionLength;
  char ddr[128], section[128], cfg[128];
  std::snprintf(section, sizeof section, "Section:          Address 0x10000 size 0x100 offset 0x%x",
                img.sectionOffsets[0]);
  std::snprintf(ddr, sizeof ddr, "DDR Section:      Address 0xfd000000 size 0x20 offset 0x%x",
                img.ddrOffset);
  std::snprintf(cfg, sizeof cfg, "CFG Section:      Address 0x0 size 0x%x offset 0x0", cfgSize);
  char table[128];
  std::snprintf(table, sizeof table, "DDR Table:        Offset 0x%x size 0x20", img.ddrOffset);
  EXPECT_EQ(textsOf(file, "Tavi1p1FwImage::Tavi1p1FwImage::parseFiles"),
            (std::vector<std::string>{
                "Firmware version: 1.2.3-0xc0ffee01",
                "Control word:     0x4000000d : single + security - demotion + tamv +", table,
                section, ddr, cfg}));
  // The scope shows the low word of the running version, as its format reads.
  EXPECT_EQ(textsOf(file, "Tavi1p1FwLoader::Tavi1p1FwLoader::firmwareUpload"),
            std::vector<std::string>{"3237998081x -> " + path});
}

}  // namespace
