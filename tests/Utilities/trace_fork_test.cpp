// Forked children of a process that traces: each child traces into a file of
// its own and the parent's records stay in the parent's file, once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "TraceOutput.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/FileHelper.h"
#include "Utilities/TracingFacility.h"

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ZQTrace::TracingFacility;

namespace {

constexpr auto kMessage = TracingFacility::TraceType::Message;

std::string traceFile(int k) {
  std::string module;
  ZQ::FileHelper::module_path(nullptr, &module, false);
  return std::string(std::getenv("HOME")) + "/.local/share/Zenquor/traces/" + module + "." +
         (k == 0 ? std::string() : std::to_string(k) + ".") + "zq_trace.txt";
}

// Ends a child as its exit would, once its trace facility has written out.
// (Through _exit: a leak check at exit would count what the parent's other
// threads held, and needs the /proc that one child hides.)
[[noreturn]] void endChild() {
  ZQTrace::getTracingFacility()->shutdown();
  _exit(0);
}

// The exit status of a child, or 128 + its signal; a child that does not end
// within its alarm is killed by it.
int waitChild(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(TraceFork, AChildOfARunningWorkerTracesIntoAFileOfItsOwn) {
  zqtest::TraceOutput trace;
  TracingFacility* facility = ZQTrace::getTracingFacility();
  facility->tracePrintfDo(kMessage, "parent", 0, "%s", "worker started");
  ASSERT_THAT(trace.messages("parent"), ElementsAre("[0] worker started"));
  // More records than the ring holds: when the child is made, some wait in
  // the ring and some in the parent's file buffer, not yet written.
  constexpr int kRecords = 12000;
  for (int i = 0; i < kRecords; ++i) facility->tracePrintfDo(kMessage, "parent", 1, "record %d", i);

  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    facility->tracePrintfDo(kMessage, "child", 0, "%s", "an error record");
    facility->tracePrintfDo(kMessage, "child", 1, "%s", "a detail");
    endChild();
  }
  ASSERT_EQ(waitChild(child), 0);
  const std::vector<std::string> parent = trace.messages("parent");
  ASSERT_EQ(parent.size(), size_t{kRecords}) << "each of the parent's records once";
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(parent[i], "[1] record " + std::to_string(i));
  EXPECT_EQ(facility->traceFilePath(), traceFile(0));
  EXPECT_THAT(zqtest::readFile(traceFile(0)), Not(HasSubstr("child")));
  const std::string own = zqtest::readFile(traceFile(1));
  EXPECT_THAT(own, HasSubstr("- child: an error record\n"));
  EXPECT_THAT(own, HasSubstr("- child: a detail\n"));
  EXPECT_THAT(own, HasSubstr("--------------end of trace--------------\n"));
  EXPECT_THAT(own, Not(HasSubstr("parent")));
}

TEST(TraceFork, AChildsFullRingIsEmptiedByAWorkerOfItsOwn) {
  TracingFacility* facility = ZQTrace::getTracingFacility();
  facility->tracePrintfDo(kMessage, "parent", 0, "%s", "worker started");
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    for (int i = 0; i < 30000; ++i) facility->traceDo(kMessage, "child", 1, nullptr, 0);
    endChild();
  }
  ASSERT_EQ(waitChild(child), 0);
  const std::string own = zqtest::readFile(traceFile(1));
  size_t lines = 0;
  for (size_t at = own.find("- child\n"); at != std::string::npos; at = own.find("- child\n", at + 1))
    ++lines;
  EXPECT_EQ(lines, 30000u);
}

TEST(TraceFork, AChildForkedWhileAnotherThreadMakesRecordsTraces) {
  // The other thread holds the text lock for much of each record; a child
  // that inherits it held must not wait for a thread it does not have.
#if defined(__SANITIZE_ADDRESS__)
  // This sanitizer's allocator takes no lock around a fork: a child forked
  // while another thread allocates may wait in it for ever.
  GTEST_SKIP() << "the address sanitizer's allocator is not fork-safe";
#endif
  TracingFacility* facility = ZQTrace::getTracingFacility();
  facility->tracePrintfDo(kMessage, "parent", 0, "%s", "worker started");  // holds the first name
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (unsigned n = 0; !stop.load(std::memory_order_relaxed); ++n)
      facility->tracePrintfDo(kMessage, "busy", 1, "record %u", n);
  });
  constexpr int kChildren = 40;
  int ended = 0;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      alarm(5);
      facility->tracePrintfDo(kMessage, "child", 0, "child %d", i);
      endChild();
    }
    if (waitChild(child) != 0) break;
    ++ended;
  }
  stop.store(true);
  busy.join();
  EXPECT_EQ(ended, kChildren);
  // Children end one after the other, so each takes the first free name.
  EXPECT_THAT(zqtest::readFile(traceFile(1)), HasSubstr("- child: child 39\n"));
}

TEST(DiagnosticFiles, AreWrittenWithoutProc) {
  // A child in a mount namespace of its own, with an empty /proc.
  const pid_t child = fork();
  if (child == 0) {
    alarm(20);
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWNS) != 0) {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) _exit(77);
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    if (mount("none", "/proc", "tmpfs", 0, nullptr) != 0) _exit(77);
    if (fs::exists("/proc/self")) _exit(78);
    try {
      ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::OPERATION_FAILED, "recorded without /proc");
    } catch (const ZQException&) {
    }
    endChild();
  }
  const int status = waitChild(child);
  if (status == 77) GTEST_SKIP() << "no mount namespace for this user";
  ASSERT_EQ(status, 0);
  std::string module;
  ZQ::FileHelper::module_path(nullptr, &module, false);
  const std::string traces = std::string(std::getenv("HOME")) + "/.local/share/Zenquor/traces/";
  EXPECT_THAT(zqtest::readFile(traces + module + ".zq_log.txt"), HasSubstr("recorded without /proc"));
  EXPECT_THAT(zqtest::readFile(traces + module + ".zq_trace.txt"),
              HasSubstr("recorded without /proc"));
}

}  // namespace
