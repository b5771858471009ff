#pragma once
// A named lock shared by every process of the machine: a robust,
// process-shared mutex in a 48-byte POSIX shared-memory object. A host
// compiled apart reaches lock and unlock of the mutexes that claimed devices
// come with; it makes none itself.

#include <pthread.h>

#include <string>

#include "zq_m4r/PluginApi.h"

namespace ZQ {

class InterprocessMutex {
 public:
  static constexpr size_t kObjectSize = 48;

  // A short cross-process guard: held while its socket is bound to the
  // abstract address made of the name.
  class InterprocessSpinlock {
   public:
    InterprocessSpinlock(const std::string& name, double timeout_ms);
    ~InterprocessSpinlock();
    InterprocessSpinlock(const InterprocessSpinlock&) = delete;
    InterprocessSpinlock& operator=(const InterprocessSpinlock&) = delete;

   private:
    std::string name_;
    int socket_ = -1;
  };

  // Opens the named mutex, creating and initialising it when it is new.
  explicit InterprocessMutex(const std::string& name);
  // Unmaps and closes; does not unlock. While this object holds the lock the
  // mapping stays, so that the end of the holding thread still releases it.
  ~InterprocessMutex();
  InterprocessMutex(const InterprocessMutex&) = delete;
  InterprocessMutex& operator=(const InterprocessMutex&) = delete;

  // 0: try once; negative: wait without limit; positive: wait at most that long.
  // True when the calling thread now holds the mutex.
  ZQ_PLUGIN_API bool lock(double timeout_ms);
  ZQ_PLUGIN_API void unlock();

  // what + " '" + name + "': " + the description of errno (or of `error`).
  [[noreturn]] static void systemErrorThrow(const std::string& what, const std::string& name);
  [[noreturn]] static void systemErrorThrow(const std::string& what, const std::string& name,
                                            int error);

 private:
  void release() noexcept;

  std::string name_;
  int fd_ = -1;
  pthread_mutex_t* mutex_ = nullptr;
  bool held_ = false;
};

}  // namespace ZQ
