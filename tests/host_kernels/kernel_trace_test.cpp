// Every kernel (codes 1 to 49) opens one scope "M4R_SW_OPS::<kernel>" when
// the group's level is 2, even with nothing to do; NONE opens none. The
// trace file is written when a process exits, so the kernels run in a child
// with its own HOME.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "Utilities/Trace.h"
#include "host_kernels/Ops.h"
#include "m4r/M4RSchema.h"

ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace {

using ZQM4R::Op;

// Codes 1 to 49: every kernel but NONE.
std::vector<Op> kernels() {
  std::vector<Op> ops;
  for (unsigned code = 1; code <= 49; ++code) ops.push_back(static_cast<Op>(code));
  return ops;
}

std::string traceFileIn(const std::string& home) {
  const auto dir = std::filesystem::path(home) / ".local/share/Zenquor/traces";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() > 13 && name.compare(name.size() - 13, 13, ".zq_trace.txt") == 0)
      return zqtest::readFile(entry.path().string());
  }
  return {};
}

TEST(KernelTrace, EveryKernelOpensItsNamedScopeAndNoneOpensNone) {
  const std::string home = zqtest::workDir() + "/home";
  std::filesystem::create_directories(home);
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(60);
    setenv("HOME", home.c_str(), 1);
    __zq_trace_M4R_SW_OPS = 2;
    // All counts and sizes 0: each kernel touches nothing but still traces its scope.
    alignas(8) const uint8_t params[80] = {};
    uint8_t arena[16] = {};
    kalvex::callOp(0, arena, arena, nullptr);
    for (Op op : kernels()) kalvex::callOp(static_cast<unsigned long>(op), arena, arena, params);
    std::exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string trace = traceFileIn(home);
  ASSERT_FALSE(trace.empty());
  for (Op op : kernels()) {
    const std::string name = std::string("M4R_SW_OPS::") + ZQM4R::EnumNameOp(op);
    EXPECT_NE(trace.find("/ " + name + "\n"), std::string::npos) << name << " opens";
    EXPECT_NE(trace.find("\\ " + name + "  <-- "), std::string::npos) << name << " closes";
  }
  EXPECT_EQ(trace.find("NONE"), std::string::npos) << trace;
}

}  // namespace
