#pragma once
// A stand-in's script: a queue of outcomes, one per call or message, taken in
// order; an empty queue plays the sound outcome.

#include <deque>
#include <utility>

namespace zqtest {

template <typename T>
T nextOutcome(std::deque<T>& script, T otherwise = T{}) {
  if (script.empty()) return otherwise;
  T outcome = std::move(script.front());
  script.pop_front();
  return outcome;
}

}  // namespace zqtest
