#pragma once
// The message and code of the error record that a call ends in.

#include <ostream>
#include <string>

#include "ErrorText.h"
#include "Utilities/ErrorHandling.h"

namespace lcltest {

struct Failure {
  std::string message;
  ZQ::ZQErrorID code = ZQ::ZQErrorID::NO_ERROR;
  bool operator==(const Failure&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Failure& f) {
  return os << "{\"" << f.message << "\", " << static_cast<unsigned>(f.code) << "}";
}

// {"", NO_ERROR} when f returns.
template <typename F>
Failure failureOf(F&& f) {
  try {
    f();
  } catch (const ZQException& e) {
    const auto records = ZQ::ErrorHandling::get_error_collection().records();
    return {zqtest::errorMessage(e.what()),
            records.empty() ? ZQ::ZQErrorID::NO_ERROR
                            : static_cast<ZQ::ZQErrorID>(records.back().code)};
  }
  return {};
}

inline Failure loadFailed(const std::string& message) {
  return {message, ZQ::ZQErrorID::FIRMWARE_LOAD_FAILED};
}

}  // namespace lcltest
