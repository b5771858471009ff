#pragma once
// A bounded wait for what another thread (a stand-in's, most often) brings
// about: a broken case fails at the limit instead of hanging.

#include <chrono>
#include <functional>
#include <thread>

namespace lcltest {

// Waits, bounded, until the condition holds.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

}  // namespace lcltest
