// The plug-in as it loads into a host: with every trace group enabled, its
// trace file's header lists the groups in the system's order, whatever the
// order in which the library's units start.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "SystemTraceGroups.h"
#include "TestEnv.h"

namespace {

TEST(PluginTraceGroups, TheTraceFileListsThemInTheSystemsOrder) {
  const std::string traces = std::string(std::getenv("HOME")) + "/.local/share/Zenquor/traces/";
  std::string ini;
  for (const std::string& group : zqtest::kSystemTraceGroups) ini += group + "=full\n";
  zqtest::writeFile(traces + "zq_trace.ini", ini);

  void* plugin = dlopen(ZQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(plugin, nullptr) << dlerror();
  // A refused call records an error, which starts the trace worker and its file.
  using HwInit = int (*)(void*, void**);
  const auto hwInit = reinterpret_cast<HwInit>(dlsym(plugin, "hw_init"));
  ASSERT_NE(hwInit, nullptr);
  EXPECT_LT(hwInit(nullptr, nullptr), 0);

  const std::string file =
      traces + std::filesystem::path(ZQ_PLUGIN_PATH).stem().string() + ".zq_trace.txt";
  std::string header;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    const std::string text = zqtest::readFile(file);
    const size_t end = text.find("\n\n\nLine format:\n");
    if (end != std::string::npos) {
      header = text.substr(0, end);
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no trace file header in " << file;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::vector<std::string> listed;
  const size_t from = header.find("Enabled trace groups:\n");
  ASSERT_NE(from, std::string::npos) << header;
  for (size_t at = from + 22; at < header.size();) {
    size_t stop = header.find('\n', at);
    if (stop == std::string::npos) stop = header.size();
    const std::string line = header.substr(at, stop - at);
    at = stop + 1;
    if (line.empty()) break;
    ASSERT_EQ(line.size(), 2 + 32 + 7u) << line;
    EXPECT_EQ(line.substr(34), " = Full") << line;
    const std::string name = line.substr(2, line.find(' ', 2) - 2);
    EXPECT_EQ(line, "  " + name + std::string(32 - name.size(), ' ') + " = Full");
    listed.push_back(name);
  }
  std::vector<std::string> expected;
  for (const std::string& group : zqtest::kSystemTraceGroups)
    if (std::find(listed.begin(), listed.end(), group) != listed.end()) expected.push_back(group);
  EXPECT_EQ(listed, expected) << "in the system's order, and no group outside it";
  // Those the library holds now; the others join as their units arrive.
  for (const char* group : {"KalvexCore", "M4R_SW_OPS", "TaviDMA", "LCL_Allocator",
                            "CDA_LOG_FLAG_CDA_BASE", "CDA_LOG_COMMON"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), group), listed.end()) << group;
}

}  // namespace
