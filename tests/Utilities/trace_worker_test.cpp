// When the worker starts, and that the facility survives its own failures,
// exit, and users that trace after it has written out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "trace_test_support.h"

namespace {

using ZQTrace::TracingFacility;
using Type = TracingFacility::TraceType;

std::string home() { return zqtest::workDir() + "/home"; }

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

size_t recordCount() {
  return tracetest::recordLines(zqtest::readFile(tracetest::traceFile(home()))).size();
}

// Waits up to 10 s for the trace file to hold `count` record lines.
bool waitForRecords(size_t count) {
  for (int i = 0; i < 1000; ++i) {
    if (recordCount() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(TraceWorker, NotStartedAndNoFileWithoutRecords) {
  const int code = tracetest::runChild(home(), [] {
    const size_t before = threadCount();  // a sanitizer may run a thread of its own
    ZQTrace::getTracingFacility();
    return threadCount() == before ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(tracetest::traceFile(home())));
}

TEST(TraceWorker, StartConditions) {
  struct Case {
    const char* label;
    bool immediateFlush;
    unsigned triggerLevel;  // the level of the record after three level-1 ones
    bool writtenBeforeExit;
  };
  const Case cases[] = {
      {"level-1 records wait for exit", false, 1, false},
      {"a level-0 record writes all pending at once", false, 0, true},
      {"immediate flush writes every record", true, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(home());
    const int code = tracetest::runChild(home(), [&] {
      const size_t before = threadCount();
      ZQTrace::getTraceGroupsRegistry()->immediateFlush = c.immediateFlush;
      TracingFacility* f = ZQTrace::getTracingFacility();
      for (int i = 0; i < 3; ++i) f->tracePrintfDo(Type::Message, "early", 1, "%d", i);
      if (!c.immediateFlush && std::filesystem::exists(tracetest::traceFile(home()))) return 2;
      f->traceDo(Type::Message, "trigger", c.triggerLevel, nullptr, 0);
      if (c.writtenBeforeExit) return waitForRecords(4) ? 0 : 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (std::filesystem::exists(tracetest::traceFile(home())) || threadCount() != before)
        return 4;
      return 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(recordCount(), 4u);  // all of them by exit
  }
}

// A second start would replace a running std::thread (ending the process) or
// open a second, numbered file.
TEST(TraceWorker, ConcurrentFirstLevel0RecordsStartOneWorker) {
  constexpr int kThreads = 8;
  const int code = tracetest::runChild(home(), [] {
    TracingFacility* f = ZQTrace::getTracingFacility();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([f, &go] {
        while (!go.load()) std::this_thread::yield();
        f->tracePrintfDo(Type::Message, "first", 0, "%s", "error");
      });
    go.store(true);
    for (std::thread& t : threads) t.join();
    return waitForRecords(kThreads) ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tracetest::tracesDir(home())))
    files += entry.path().string().find("zq_trace") != std::string::npos;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(recordCount(), static_cast<size_t>(kThreads));
}

TEST(TraceWorker, OutlivesUsersThatTraceAtExit) {
  // Destroyed after the exit write-out: its records come too late but must
  // neither hang (more than a ring of them) nor touch a destroyed facility.
  struct AfterWriteOut {
    ~AfterWriteOut() {
      for (int i = 0; i < 30000; ++i)
        ZQTrace::getTracingFacility()->traceDo(Type::Message, "too late", 1, nullptr, 0);
      ZQTrace::getTracingFacility()->tracePrintfDo(Type::Message, "too late", 0, "%d", 1);
    }
  };
  // Destroyed before the write-out: its record is written.
  struct BeforeWriteOut {
    ~BeforeWriteOut() {
      ZQTrace::getTracingFacility()->tracePrintfDo(Type::Message, "in time", 1, "%s", "bye");
    }
  };
  const int code = tracetest::runChild(home(), [] {
    static AfterWriteOut early;
    ZQTrace::getTracingFacility()->traceDo(Type::Message, "first", 1, nullptr, 0);
    static BeforeWriteOut late;
    return 0;
  });
  EXPECT_EQ(code, 0);
  const std::string file = zqtest::readFile(tracetest::traceFile(home()));
  const size_t first = file.find("- first\n");
  const size_t inTime = file.find("- in time: bye\n");
  const size_t footer = file.find("--------------end of trace--------------\n");
  EXPECT_NE(first, std::string::npos);
  EXPECT_NE(inTime, std::string::npos);
  EXPECT_LT(inTime, footer);
  EXPECT_EQ(file.find("too late"), std::string::npos);
  EXPECT_EQ(footer + 41, file.size());
}

TEST(TraceWorker, StartsNoWorkerAfterTheExitWriteOut) {
  struct AfterWriteOut {
    ~AfterWriteOut() {
      ZQTrace::getTracingFacility()->tracePrintfDo(Type::Message, "too late", 0, "%s", "error");
    }
  };
  const int code = tracetest::runChild(home(), [] {
    static AfterWriteOut early;
    ZQTrace::getTracingFacility();  // created, nothing recorded before exit
    return 0;
  });
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(std::filesystem::exists(tracetest::traceFile(home())));
}

TEST(TraceWorker, UnusableDataFolderCostsTheRecordsButNotTheProcess) {
  // The application data folder cannot be made (".local" is a file), so
  // opening the trace file throws, on the producer that starts the worker and
  // again on the worker at each pass. Producers must go on (no text lock left
  // held), the worker must go on consuming, and the host must not be ended.
  zqtest::writeFile(home() + "/.local", "not a folder");
  const int code = tracetest::runChild(home(), [] {
    TracingFacility* f = ZQTrace::getTracingFacility();
    f->tracePrintfDo(Type::Message, "error", 0, "%s", "first");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([f, t] {
        for (int n = 0; n < 15000; ++n)
          f->tracePrintfDo(Type::Message, "msg", n % 5000 == 0 ? 0 : 1, "%d %d", t, n);
      });
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 1000 && f->pendingRecords() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return f->pendingRecords() == 0 ? 0 : 2;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
