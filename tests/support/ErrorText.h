#pragma once
// Reading a ZQException: its text is "<severity><code text>\n<message>\n<where>\n".

#include <string>

#include "zq_m4r/ZQException.h"

namespace zqtest {

// The message of an error text: everything between the first line and the
// last one (the message itself may span lines).
inline std::string errorMessage(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  const size_t first = text.find('\n');
  const size_t last = text.rfind('\n');
  if (first == std::string::npos || first == last) return text;
  return text.substr(first + 1, last - first - 1);
}

// Runs f; returns the message of the ZQException it throws ("" when none).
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
