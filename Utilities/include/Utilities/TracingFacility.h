#pragma once
// The process-wide asynchronous tracer: producers put records into two fixed
// rings by atomic increments; one worker thread writes them to the trace file.

#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Utilities/FileHelper.h"

namespace ZQTrace {

struct TraceGroupsRegistry;

class TracingFacility {
 public:
  enum class TraceType : uint32_t { ScopeBegin = 1, ScopeEnd = 2, Message = 3 };

  // One cache line per slot: records of different threads never share one.
  struct alignas(64) TraceRec {
    std::atomic<uint32_t> type;  // 0: free or still being filled; written last
    const char* name;
    uint32_t level;
    int64_t timestamp;  // ns since the epoch of the system clock, or a counter value (stampsAreCounter)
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
  static constexpr size_t kTextMax = 2048;  // formatting buffer, NUL included

  TracingFacility();
  ~TracingFacility();
  TracingFacility(const TracingFacility&) = delete;
  TracingFacility& operator=(const TracingFacility&) = delete;

  void tracePrintfDo(TraceType type, const char* name, unsigned level, const char* format, ...)
      __attribute__((format(printf, 5, 6)));
  void traceVPrintfDo(TraceType type, const char* name, unsigned level, const char* format,
                      va_list args) __attribute__((format(printf, 5, 0)));
  void traceDo(TraceType type, const char* name, unsigned level, const char* text, unsigned flags);
  void ensureThreadRuns();

  // Writes out pending records and stops the worker; run once at exit.
  void shutdown();
  // The path of the trace file once chosen (empty before).
  std::string traceFilePath();
  // Records reserved but not yet consumed by the worker.
  uint64_t pendingRecords() const;

 private:
  // Per producing thread, owned by the worker for its whole life.
  struct OpenScope {
    const char* name;
    int64_t timestamp;
  };
  struct ThreadState {
    char tag[3];
    std::vector<OpenScope> stack;
    int64_t last = -1;
  };

  friend TracingFacility* getTracingFacility();
  // The fork handlers. The mutex is held across a fork, so that a child never
  // inherits it locked by the parent's worker; the child then starts afresh.
  void beforeFork();
  void afterForkInParent();
  void afterForkInChild();

  void workerThreadFunc();
  void workerLoop();
  void ownStreamCheckOpen();
  void ownStreamClose();
  void writeHeader();
  // Writes the records [readIndex, writeIndex) up to the first incomplete one;
  // advances the text and record read positions it returns.
  void writeRecords(std::map<uint64_t, ThreadState>& threads, uint64_t& textRead,
                    uint64_t& recordRead, uint64_t writeIndex);
  // rec's time in ns since the epoch is ns.
  void writeRecord(std::map<uint64_t, ThreadState>& threads, const TraceRec& rec, int64_t ns,
                   const char* text);
  // The record's time stamp, and its time in ns since the epoch as of this pass.
  int64_t stampNow() const;
  int64_t stampToNs(int64_t stamp) const;
  // Reserves a record slot, waiting while the ring is full; false once the
  // facility has stopped for good and the record can no longer be written.
  bool reserveRecord(uint64_t& index, bool& waited);
  void publish(uint64_t index, TraceType type, const char* name, unsigned level, const char* text,
               unsigned flags);
  void wakeForFlush();
  bool waitForSpace();  // false: no space will ever come

  TraceRec* records_ = nullptr;
  size_t record_capacity_ = kRecordCapacity;
  // Producers' and the worker's positions on lines of their own.
  alignas(64) std::atomic<uint64_t> record_write_{0};
  alignas(64) std::atomic<uint64_t> record_read_{0};
  char* text_ = nullptr;
  size_t text_capacity_ = kTextCapacity;
  alignas(64) std::atomic<uint64_t> text_write_{0};
  alignas(64) std::atomic<uint64_t> text_read_{0};
  alignas(64) std::atomic<uint8_t> text_lock_{0};
  alignas(64) std::thread worker_;
  std::atomic<bool> worker_started_{false};
  bool worker_signalled_ = false;  // under mutex_
  std::condition_variable cond_;
  std::mutex mutex_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flush_{false};
  std::atomic<bool> finished_{false};  // worker joined: nothing is written any more
  ZQ::DiagnosticStream stream_;
  std::string path_;
  std::map<const char*, TraceStats> stats_;
  // The switches; static storage that never moves, looked up once.
  const TraceGroupsRegistry* registry_;
  // Records stamp with the CPU's counter when it runs at a constant rate
  // (TraceClock.h); the worker converts between the anchors (counter value
  // and system-clock ns read together) of its last pass and of this one: at
  // each anchor the conversion is the system clock's time. The worker's.
  bool stampsAreCounter_;
  int64_t lastStamp_, lastNs_;
  int64_t passStamp_, passNs_;
};

TracingFacility* getTracingFacility();

}  // namespace ZQTrace
