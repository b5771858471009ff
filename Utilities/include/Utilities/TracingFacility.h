#pragma once
// The process-wide asynchronous tracer: producers put records into two fixed
// rings by atomic increments; one worker thread writes them to the trace file.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ZQTrace {

class TracingFacility {
 public:
  enum class TraceType : uint32_t { ScopeBegin = 1, ScopeEnd = 2, Message = 3 };

  struct TraceRec {
    std::atomic<uint32_t> type;  // 0: free or still being filled; written last
    const char* name;
    uint32_t level;
    int64_t timestamp;  // ns since the epoch of the system clock
    uint64_t thread;
    const char* text;
    uint32_t flags;
  };
  static constexpr uint32_t kFlagWaited = 1u << 0;
  static constexpr uint32_t kFlagRingText = 1u << 1;

  struct TraceStats {
    int64_t total;
    int64_t min;
    int64_t max;
    uint64_t count;
  };

  static constexpr size_t kRecordCapacity = 10000;
  static constexpr size_t kTextCapacity = 100000;

  TracingFacility();
  ~TracingFacility();
  TracingFacility(const TracingFacility&) = delete;
  TracingFacility& operator=(const TracingFacility&) = delete;

  void tracePrintfDo(TraceType type, const char* name, unsigned level, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void traceVPrintfDo(TraceType type, const char* name, unsigned level, const char* format,
                      va_list args) __attribute__((format(printf, 5, 0)));
  void traceDo(TraceType type, const char* name, unsigned level, const char* text,
               unsigned flags);
  void ensureThreadRuns();

  // Writes out pending records and stops the worker; run once at exit.
  void shutdown();
  // The path of the trace file once chosen (empty before).
  std::string traceFilePath();

 private:
  void workerThreadFunc();
  void ownStreamCheckOpen();
  void ownStreamClose();

  TraceRec* records_ = nullptr;
  size_t record_capacity_ = kRecordCapacity;
  std::atomic<uint64_t> record_write_{0};
  std::atomic<uint64_t> record_read_{0};
  char* text_ = nullptr;
  size_t text_capacity_ = kTextCapacity;
  std::atomic<uint64_t> text_write_{0};
  std::atomic<uint64_t> text_read_{0};
  std::atomic<uint8_t> text_lock_{0};
  std::thread worker_;
  std::atomic<bool> worker_started_{false};
  std::condition_variable cond_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flush_{false};
  std::ofstream stream_;
  std::string path_;
  std::map<const char*, TraceStats> stats_;
};

TracingFacility* getTracingFacility();

}  // namespace ZQTrace
