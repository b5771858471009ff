#pragma once
// Runs an action when the scope ends, on every path out of it, unless it was
// dismissed first. The action is held by value: no allocation.
//
//   ZQ::RAII_Helper giveBack([&] { allocator.free(block); });
//   ... // throws or returns: the block goes back
//   giveBack.dismiss();  // kept after all

#include <utility>

namespace ZQ {

template <typename Action>
class RAII_Helper {
 public:
  explicit RAII_Helper(Action action) : action_(std::move(action)) {}
  // An action that throws while an exception is already on its way would end
  // the program: the first failure is the one reported.
  ~RAII_Helper() {
    if (dismissed_) return;
    try {
      action_();
    } catch (...) {
    }
  }
  RAII_Helper(const RAII_Helper&) = delete;
  RAII_Helper& operator=(const RAII_Helper&) = delete;

  void dismiss() { dismissed_ = true; }

 private:
  Action action_;
  bool dismissed_ = false;
};

}  // namespace ZQ
