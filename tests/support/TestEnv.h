#pragma once
// Every test process starts in a fresh HOME, TMPDIR and working folder (set up
// by isolate.sh before the process starts); these helpers reach them.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zqtest {

// The folder this test process may write into freely (its working folder).
std::string workDir();
// Writes a whole file, creating missing parent folders.
void writeFile(const std::string& path, const std::string& content);
// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);
// Makes (or empties) a file of `size` zero bytes that holds no storage until
// written (std::runtime_error when it cannot).
void makeSparseFile(const std::string& path, uint64_t size);

// Waits, bounded, until the condition holds (a stand-in's thread has done
// its part), looking again every `every`; false when the time ran out.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::microseconds every = std::chrono::microseconds(50));

// Makes a FIFO at path and, unless destroyed within `seconds`, opens it for
// writing then, which releases a reader that blocked on it: a test of code
// that must not block on a FIFO then fails late instead of hanging.
class PlantedFifo {
 public:
  PlantedFifo(const std::string& path, int seconds = 5);
  ~PlantedFifo();
  PlantedFifo(const PlantedFifo&) = delete;
  PlantedFifo& operator=(const PlantedFifo&) = delete;
  // Whether a reader was still blocked when the time was up.
  bool blockedAReader() const { return blocked_.load(); }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool done_ = false;
  std::atomic<bool> blocked_{false};
  std::thread releaser_;
};

}  // namespace zqtest
