/*
 * File, polling and FIFO helpers for tests. The FIFO helper shares a done flag between its
 * destructor and a timer thread, under a mutex; whichever comes first, destruction or the time
 * limit, decides whether the thread opens the FIFO.
 */
#include "TestEnv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zqtest {

std::string workDir() { return std::filesystem::current_path().string(); }

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void makeSparseFile(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Growing an empty file with ftruncate leaves a hole that reads as zeros, so a huge size costs
  // no disk blocks where the file system supports holes.
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) throw std::runtime_error("cannot make " + path);
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::microseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Checked after the condition, so even a zero limit tests it once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

PlantedFifo::PlantedFifo(const std::string& path, int seconds) {
  if (::mkfifo(path.c_str(), 0666) != 0) throw std::runtime_error("cannot make FIFO " + path);
  // Started only once the FIFO exists: a throw above leaves no thread to join.
  releaser_ = std::thread([this, path, seconds] {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cond_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    blocked_ = fd >= 0;  // a writer opens without blocking only when a reader waits
    if (fd >= 0) ::close(fd);
  });
}

PlantedFifo::~PlantedFifo() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  // A thread not yet waiting misses this call but sees done_ first, as wait_for tests its
  // predicate before sleeping.
  cond_.notify_all();
  releaser_.join();
}

}  // namespace zqtest
