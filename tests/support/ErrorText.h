#pragma once
// Reading a ZQException: its text is "<severity><code text>\n<message>\n<where>\n".

#include <string>

#include "zq_m4r/ZQException.h"

namespace zqtest {

// The message line of an error text.
inline std::string errorMessage(const std::string& text) {
  const size_t first = text.find('\n');
  if (first == std::string::npos) return text;
  const size_t second = text.find('\n', first + 1);
  return text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

// Runs f; returns the message line of the ZQException it throws ("" when none).
template <typename F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (const ZQException& e) {
    return errorMessage(e.what());
  }
  return std::string();
}

}  // namespace zqtest
