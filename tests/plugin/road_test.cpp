// Whole models through the six functions of the stand-in plug-in, on a card
// of every kind.
#include <gtest/gtest.h>

#include <string>

#include "StandInPluginAccess.h"

namespace {

using zqtest::StandInPlugin;

TEST(Road, TheTableAndTheStatusOfEachRow) {
  StandInPlugin plugin;
  ASSERT_EQ(plugin.typeCount(), 7);
  const ZQ::SupportedDeviceType* rows = plugin.types();
  const std::pair<const char*, int> want[] = {{"CPU", 2},      {"SIMULATOR", 0},    {"FPGA", 1},
                                              {"BIG_FPGA", 1}, {"TAVI", 2},         {"BIG_FPGA_1P1", 1},
                                              {"TAVI1", 1}};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(rows[i].device_type, want[i].first);
    EXPECT_EQ(rows[i].count, want[i].second) << want[i].first;
  }
  const std::pair<const char*, std::string> status[] = {
      {"CPU", R"j([{"@Index":0},{"@Index":1}])j"},
      {"SIMULATOR", "[]"},
      {"FPGA", "[]"},
      {"BIG_FPGA",
       R"j([{"@Index":0,"Device Description":"BIG_FPGA[ #0, bus 6, dev 0 ]","Firmware Version":"0.9.1",)j"
       R"j("IC Frequency (MHz)":100.0,"IC Temperature (C)":30.0,"Memory DRAM (MB)":256}])j"},
      {"TAVI",
       R"j([{"@Index":0,"Device Description":"TAVI[ #0, bus 3, dev 0 ]","Firmware Version":"1.2.3",)j"
       R"j("IC Frequency (MHz)":1200.0,"IC Temperature (C)":45.0,"Memory DRAM (MB)":1024},)j"
       R"j({"@Index":1,"Device Description":"TAVI[ #1, bus 4, dev 0 ]","Firmware Version":"1.2.4",)j"
       R"j("IC Frequency (MHz)":1000.0,"IC Temperature (C)":-5.0,"Memory DRAM (MB)":512}])j"},
      // A generation-1.1 prototype reads the first generation's status record,
      // and without a ring it knows no memory size.
      {"BIG_FPGA_1P1",
       R"j([{"@Index":0,"Device Description":"BIG_FPGA_1P1[ #0, bus 7, dev 0 ]","Firmware Version":"0.9.2",)j"
       R"j("IC Frequency (MHz)":50.0,"IC Temperature (C)":0.0}])j"},
      {"TAVI1",
       R"j([{"@Index":0,"Device Description":"TAVI_1P1[ #0, bus 5, dev 0 ]","Firmware Version":"1.1.7",)j"
       R"j("IC Frequency (MHz)":800.0,"IC Temperature (C)":38.0,"Memory DRAM (MB)":2048}])j"},
  };
  for (const auto& [type, text] : status) EXPECT_EQ(plugin.statusText(type), text) << type;
}

}  // namespace
