#include "zq_m4r/InterprocessMutex.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace ZQ {

namespace {

constexpr double kGuardTimeoutMs = 500.0;
constexpr size_t kMaxGuardName = 106;

std::string guardName(const std::string& name) { return name + "_lock"; }

}  // namespace

void InterprocessMutex::systemErrorThrow(const std::string& what, const std::string& name) {
  systemErrorThrow(what, name, errno);
}

void InterprocessMutex::systemErrorThrow(const std::string& what, const std::string& name,
                                         int error) {
  throw std::runtime_error(what + " '" + name + "': " + std::strerror(error));
}

InterprocessMutex::InterprocessSpinlock::InterprocessSpinlock(const std::string& name,
                                                              double timeout_ms)
    : name_(name) {
  // Close-on-exec: a program the host starts must not keep the guard name.
  socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) systemErrorThrow("Fail to create socket for spinlock", name_);

  // Abstract address: a NUL, the name, zeros; the whole structure is the name.
  sockaddr_un address;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name_.data(), std::min(name_.size(), kMaxGuardName));

  const auto start = std::chrono::system_clock::now();
  for (;;) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now() - start)
                             .count();
    if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
    const int error = errno;
    if (error != EADDRINUSE && error != EEXIST) {
      ::close(socket_);
      socket_ = -1;
      systemErrorThrow("Fail to bind socket for spinlock", name_, error);
    }
    if (static_cast<double>(elapsed) > timeout_ms * 1000.0) {
      ::close(socket_);
      socket_ = -1;
      systemErrorThrow("Timeout while acquiring spinlock", name_, error);
    }
    sched_yield();
  }
}

InterprocessMutex::InterprocessSpinlock::~InterprocessSpinlock() {
  if (socket_ >= 0) ::close(socket_);
}

InterprocessMutex::InterprocessMutex(const std::string& name) : name_(name) {
  InterprocessSpinlock guard(guardName(name_), kGuardTimeoutMs);
  try {
    bool fresh = false;
    fd_ = ::shm_open(name_.c_str(), O_RDWR, 0600);
    if (fd_ < 0) {
      if (errno != ENOENT) systemErrorThrow("Fail to open shared memory object", name_);
      fd_ = ::shm_open(name_.c_str(), O_CREAT | O_RDWR, 0666);
      if (fd_ < 0) systemErrorThrow("Fail to create shared memory object", name_);
      if (::fchmod(fd_, 0666) != 0) systemErrorThrow("Fail to set mode flags for", name_);
      fresh = true;
    } else {
      // An object left by a process that ended between creating it and sizing
      // it is too short to hold the mutex; under the guard nobody else is
      // initialising it, so it is initialised afresh.
      struct stat info;
      if (::fstat(fd_, &info) == 0 && info.st_size < static_cast<off_t>(kObjectSize)) fresh = true;
    }
    if (fresh && ::ftruncate(fd_, kObjectSize) != 0)
      systemErrorThrow("Fail to truncate shared memory object", name_);
    void* mapped = ::mmap(nullptr, kObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (mapped == MAP_FAILED) systemErrorThrow("Fail to map shared memory object", name_);
    mutex_ = static_cast<pthread_mutex_t*>(mapped);
    if (fresh) {
      std::memset(mapped, 0, kObjectSize);
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
      if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        systemErrorThrow("Fail to set shared attribute on mutex", name_, rc);
      }
      rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
      if (rc != 0) {
        pthread_mutexattr_destroy(&attr);
        systemErrorThrow("Fail to set robust attribute on mutex", name_, rc);
      }
      rc = pthread_mutex_init(mutex_, &attr);
      pthread_mutexattr_destroy(&attr);
      if (rc != 0) systemErrorThrow("Fail to initialize mutex", name_, rc);
    }
  } catch (...) {
    release();
    throw;
  }
}

InterprocessMutex::~InterprocessMutex() {
  try {
    InterprocessSpinlock guard(guardName(name_), kGuardTimeoutMs);
    release();
  } catch (...) {
    // Without the guard the mapping is still ours to drop.
    release();
  }
}

void InterprocessMutex::release() noexcept {
  // A held robust mutex sits on the holding thread's robust list by its
  // address; unmapping it would keep the end of that thread from releasing it,
  // leaving it locked for every process. Such a mapping is left in place.
  if (mutex_ && !held_) ::munmap(mutex_, kObjectSize);
  mutex_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool InterprocessMutex::lock(double timeout_ms) {
  if (!mutex_) systemErrorThrow("Fail to acquire mutex", name_, EINVAL);
  int rc;
  if (timeout_ms == 0) {
    rc = pthread_mutex_trylock(mutex_);
  } else if (timeout_ms < 0) {
    rc = pthread_mutex_lock(mutex_);
  } else {
    timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto seconds = static_cast<time_t>(timeout_ms / 1000.0);
    const auto nanos =
        static_cast<long>((timeout_ms - static_cast<double>(seconds) * 1000.0) * 1e6);
    deadline.tv_sec += seconds;
    deadline.tv_nsec += nanos;
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec += deadline.tv_nsec / 1000000000L;
      deadline.tv_nsec %= 1000000000L;
    }
    rc = pthread_mutex_timedlock(mutex_, &deadline);
  }
  switch (rc) {
    case 0:
      held_ = true;
      return true;
    case EBUSY:
    case ETIMEDOUT:
      return false;
    case EOWNERDEAD:
      // The previous holder died holding it; the caller holds it now.
      pthread_mutex_consistent(mutex_);
      held_ = true;
      return true;
    default:
      systemErrorThrow("Fail to acquire mutex", name_, rc);
  }
}

void InterprocessMutex::unlock() {
  if (!mutex_) return;
  pthread_mutex_unlock(mutex_);
  held_ = false;
}

}  // namespace ZQ
