// Trace record rings, the producers' side and the worker's lifecycle. The
// worker's file output is in TraceFileWriter.cpp.
#include "Utilities/TracingFacility.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TraceClock.h"
#include "Utilities/Trace.h"

namespace ZQTrace {

namespace {

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// The one-byte text lock. Released by the destructor, so an exception while
// waiting for space or starting the worker cannot leave every later producer
// spinning for ever.
class TextLockGuard {
 public:
  explicit TextLockGuard(std::atomic<uint8_t>& lock) : lock_(lock) {
    uint8_t expected = 0;
    while (!lock_.compare_exchange_weak(expected, 1, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      // Wait by reading: a failed exchange takes the line from the holder,
      // who needs it back to release the lock.
      while (lock_.load(std::memory_order_relaxed) != 0) cpuRelax();
      expected = 0;
    }
  }
  ~TextLockGuard() { lock_.store(0, std::memory_order_release); }
  TextLockGuard(const TextLockGuard&) = delete;
  TextLockGuard& operator=(const TextLockGuard&) = delete;

 private:
  std::atomic<uint8_t>& lock_;
};

}  // namespace

TracingFacility::TracingFacility()
    : records_(new TraceRec[kRecordCapacity]{}),
      text_(new char[kTextCapacity]{}),
      registry_(getTraceGroupsRegistry()),
      stampsAreCounter_(clock::counterUsable()) {
  const clock::Anchor start = clock::anchorNow();
  lastStamp_ = passStamp_ = start.stamp;
  lastNs_ = passNs_ = start.ns;
}

int64_t TracingFacility::stampNow() const {
  return stampsAreCounter_ ? clock::counter() : clock::systemNs();
}

int64_t TracingFacility::stampToNs(int64_t stamp) const {
  if (!stampsAreCounter_) return stamp;
  return clock::toNs(stamp, {lastStamp_, lastNs_}, {passStamp_, passNs_});
}

TracingFacility::~TracingFacility() {
  try {
    shutdown();
  } catch (...) {
  }
  delete[] records_;
  delete[] text_;
}

void TracingFacility::tracePrintfDo(TraceType type, const char* name, unsigned level,
                                    const char* format, ...) {
  va_list args;
  va_start(args, format);
  traceVPrintfDo(type, name, level, format, args);
  va_end(args);
}

void TracingFacility::traceVPrintfDo(TraceType type, const char* name, unsigned level,
                                     const char* format, va_list args) {
  char buffer[kTextMax];
  int formatted = format ? vsnprintf(buffer, sizeof buffer, format, args) : -1;
  if (formatted < 0) {
    traceDo(type, name, level, nullptr, 0);
    return;
  }
  // The worker reads a ring text up to its first NUL and advances by that
  // length + 1, so store exactly that much: an embedded NUL ("%c" of 0) would
  // otherwise leave bytes the read position never passes, shrinking the ring
  // until every producer waits for ever.
  const size_t length = strnlen(buffer, kTextMax - 1) + 1;
  buffer[length - 1] = '\0';

  // The text lock keeps the texts in the order of their records (the worker
  // frees text in record order); it is held while the text is copied and its
  // record reserved, not while the record is filled and published.
  bool waited = false;
  uint64_t index = 0;
  size_t offset = 0;
  {
    TextLockGuard guard(text_lock_);
    const uint64_t pos = text_write_.fetch_add(length, std::memory_order_relaxed);
    while (pos - text_read_.load(std::memory_order_acquire) >= text_capacity_ - length) {
      if (!waitForSpace()) return;
      waited = true;
    }
    offset = pos % text_capacity_;
    const size_t first = std::min(length, text_capacity_ - offset);
    std::memcpy(text_ + offset, buffer, first);
    if (first < length) std::memcpy(text_, buffer + first, length - first);
    if (!reserveRecord(index, waited)) return;
  }
  publish(index, type, name, level, text_ + offset, kFlagRingText | (waited ? kFlagWaited : 0u));
  if (level == 0 || registry_->immediateFlush) wakeForFlush();
}

void TracingFacility::traceDo(TraceType type, const char* name, unsigned level, const char* text,
                              unsigned flags) {
  bool waited = false;
  uint64_t index = 0;
  if (!reserveRecord(index, waited)) return;
  publish(index, type, name, level, text, flags | (waited ? kFlagWaited : 0u));
  if (level == 0 || registry_->immediateFlush) wakeForFlush();
}

bool TracingFacility::reserveRecord(uint64_t& index, bool& waited) {
  index = record_write_.fetch_add(1, std::memory_order_relaxed);
  while (index - record_read_.load(std::memory_order_acquire) >= record_capacity_ - 1) {
    if (!waitForSpace()) return false;
    waited = true;
  }
  return true;
}

void TracingFacility::publish(uint64_t index, TraceType type, const char* name, unsigned level,
                              const char* text, unsigned flags) {
  // Only the record's own slot is touched: the slots ahead belong to the
  // threads that reserve them next.
  TraceRec& slot = records_[index % record_capacity_];
  slot.name = name;
  slot.level = level;
  slot.timestamp = stampNow();
  slot.flags = flags;
  slot.thread = static_cast<uint64_t>(pthread_self());
  slot.text = text;
  slot.type.store(static_cast<uint32_t>(type), std::memory_order_release);
}

bool TracingFacility::waitForSpace() {
  // Once the worker has stopped no space will ever be freed: give the record
  // up instead of hanging.
  if (finished_.load(std::memory_order_acquire)) return false;
  if (!worker_started_.load(std::memory_order_acquire)) ensureThreadRuns();
  cond_.notify_one();
  sched_yield();
  return true;
}

void TracingFacility::wakeForFlush() {
  ensureThreadRuns();
  flush_.store(true);
  std::lock_guard<std::mutex> lock(mutex_);
  cond_.notify_all();
}

void TracingFacility::ensureThreadRuns() {
  if (worker_started_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (worker_started_.load(std::memory_order_relaxed)) return;
  // After the exit write-out no worker starts: it would run on, unjoined,
  // into the rest of the process's teardown.
  if (finished_.load()) return;
  ownStreamCheckOpen();
  worker_signalled_ = false;
  worker_ = std::thread(&TracingFacility::workerThreadFunc, this);
  worker_started_.store(true, std::memory_order_release);
  cond_.wait_for(lock, std::chrono::seconds(1), [this] { return worker_signalled_; });
}

void TracingFacility::workerThreadFunc() {
  // An exception leaving a thread function terminates the host process.
  try {
    workerLoop();
  } catch (...) {
  }
}

void TracingFacility::workerLoop() {
  std::map<uint64_t, ThreadState> threads;
  std::unique_lock<std::mutex> lock(mutex_);
  worker_signalled_ = true;
  cond_.notify_all();
  bool behind = false;  // the last pass stopped at a record still being filled
  for (;;) {
    if (behind) {
      cond_.wait_for(lock, std::chrono::milliseconds(1));
    } else {
      cond_.wait_for(lock, std::chrono::seconds(1));
    }
    try {
      // The flush request is taken before the indices are read: a producer
      // that sets it after publishing its record then has that record in this
      // pass, or its request is left for the next one. Clearing it after the
      // pass instead would drop a request that came in during the pass.
      bool flushWanted = flush_.exchange(false);
      const uint64_t writeIndex = record_write_.load(std::memory_order_acquire);
      uint64_t recordRead = record_read_.load(std::memory_order_relaxed);
      behind = false;
      if (recordRead < writeIndex || flushWanted) {
        if (!stream_.is_open()) ownStreamCheckOpen();
        uint64_t textRead = text_read_.load(std::memory_order_relaxed);
        // This pass converts between the last pass's anchor and its own.
        const clock::Anchor pass = clock::anchorNow();
        lastStamp_ = passStamp_;
        lastNs_ = passNs_;
        passStamp_ = pass.stamp;
        passNs_ = pass.ns;
        writeRecords(threads, textRead, recordRead, writeIndex);
        text_read_.store(textRead, std::memory_order_release);
        record_read_.store(recordRead, std::memory_order_release);
        behind = recordRead < writeIndex;
        if (flushWanted) {
          if (stream_.good()) stream_.flush();
          if (behind) flush_.store(true);  // the record asked for may be among those left
        }
      }
    } catch (...) {
      // Keep consuming: producers wait on this thread for ring space.
    }
    if (stop_.load()) break;
  }
  try {
    ownStreamClose();
  } catch (...) {
  }
}

void TracingFacility::shutdown() {
  if (finished_.load()) return;
  if (record_read_.load() < record_write_.load()) wakeForFlush();
  if (worker_started_.load()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_.store(true);
      cond_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_.store(true);
  stats_.clear();
  if (stream_.is_open()) stream_.close();
}

void TracingFacility::beforeFork() { mutex_.lock(); }

void TracingFacility::afterForkInParent() { mutex_.unlock(); }

void TracingFacility::afterForkInChild() {
  // Only the forking thread lives on. The parent's worker, its trace file
  // and the records pending in the rings stay the parent's (it writes them);
  // a record another thread was making, perhaps under the text lock, is gone.
  new (&worker_) std::thread();  // the parent's handle names no thread here
  worker_started_.store(false);
  worker_signalled_ = false;
  stop_.store(false);
  flush_.store(false);
  finished_.store(false);
  stream_.abandon();
  path_.clear();
  stats_.clear();
  const uint64_t written = record_write_.load();
  const uint64_t read = record_read_.load();
  for (uint64_t i = read; i < written && i - read < record_capacity_; ++i)
    records_[i % record_capacity_].type.store(0, std::memory_order_relaxed);
  record_read_.store(written);
  text_read_.store(text_write_.load());
  text_lock_.store(0, std::memory_order_release);
  mutex_.unlock();
}

std::string TracingFacility::traceFilePath() {
  std::lock_guard<std::mutex> lock(mutex_);
  return path_;
}

uint64_t TracingFacility::pendingRecords() const {
  return record_write_.load() - record_read_.load();
}

TracingFacility* getTracingFacility() {
  // Never destroyed: destructors of other static objects trace at exit, in
  // any order. The exit write-out is hooked explicitly instead; it runs after
  // the destructors of everything created after the facility.
  static TracingFacility* const facility = [] {
    auto* created = new TracingFacility();
    std::atexit([] {
      try {
        getTracingFacility()->shutdown();
      } catch (...) {
      }
    });
    // Host frameworks fork workers: each child traces into a file of its own.
    pthread_atfork([] { getTracingFacility()->beforeFork(); },
                   [] { getTracingFacility()->afterForkInParent(); },
                   [] { getTracingFacility()->afterForkInChild(); });
    return created;
  }();
  return facility;
}

}  // namespace ZQTrace
