#pragma once
// Error records: one call composes, keeps, traces and logs an error, then
// throws ZQException carrying the composed text.

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "zq_m4r/ZQException.h"

namespace ZQ {

enum class ErrorType : uint32_t { WARNING = 0, VALIDATION = 1, ERROR = 2, CRITICAL = 3 };

enum class ZQErrorID : uint32_t {
  NO_ERROR = 0,
  SUCCESS = 1,
  NOT_IMPLEMENTED = 2,
  NOT_SUPPORTED = 3,
  NOT_INITIALIZED = 4,
  INCORRECT_PARAMETER = 5,
  TIMEOUT = 6,
  INSUFFICIENT_MEMORY = 7,
  OPERATION_FAILED = 8,
  INVALID_ADDRESS = 9,
  INCORRECT_VALUE = 10,
  RESOURCE_ACCESS_ERROR = 11,
  OVERFLOW_DETECTED = 12,
  FILE_NOT_FOUND = 13,
  DEVICE_NOT_FOUND = 14,
  NULL_POINTER = 15,
  INCONSISTENT_DATA = 16,
  LOAD_MODEL_FAILED = 17,
  FILE_WRITE_FAILURE = 18,
  FILE_READ_FAILURE = 19,
  FILE_OPERATION_FAILED = 20,
  PARSING_ERROR = 21,
  DIRECTORY_NOT_FOUND = 22,
  DEVICE_ACCESS_ERROR = 23,
  DEVICE_BUSY = 24,
  VERSION_NOT_SUPPORTED = 25,
  COMPILER_FAILURE = 26,
  CONSTRAINTS_NOT_SATISFIED = 27,
  FIRMWARE_LOAD_FAILED = 28,
  CONTINUED = 29,
  EXECUTION_FAILED = 30,
  OS_ERROR = 31,
};

namespace ErrorHandling {

struct ErrorRecord {
  std::string message;
  uint32_t code;
  uint32_t type;
};

class ErrorCollection {
 public:
  void add(const ErrorRecord& record);

  // Read-only views, for tests and diagnostics.
  std::deque<ErrorRecord> records() const;
  int32_t worstSeverity() const;

 private:
  mutable std::mutex mutex_;
  std::deque<ErrorRecord> records_;
  int32_t worst_ = 0;
  size_t bound_ = 100;
};

ErrorCollection& get_error_collection();

const char* code2str(ZQErrorID code);
std::string location2str(const char* file, const char* line, const char* func);

[[noreturn]] void errorAdd(const char* file, const char* line, const char* func, ErrorType type,
                           ZQErrorID code, const std::string& message,
                           const std::string& previous = std::string());

}  // namespace ErrorHandling
}  // namespace ZQ

#define ZQ_STRINGIFY_IMPL(x) #x
#define ZQ_STRINGIFY(x) ZQ_STRINGIFY_IMPL(x)

// Reports an error record from the calling place and throws ZQException.
#define ZQ_ERROR(type, code, message)                                                             \
  ::ZQ::ErrorHandling::errorAdd(__FILE__, ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, (type),  \
                                (code), (message), std::string())

// Reports again with the text of a caught ZQException, so nested texts accumulate.
#define ZQ_ERROR_CONTINUED(type, message, previous)                                              \
  ::ZQ::ErrorHandling::errorAdd(__FILE__, ZQ_STRINGIFY(__LINE__), __PRETTY_FUNCTION__, (type),  \
                                ::ZQ::ZQErrorID::CONTINUED, (message), (previous))
