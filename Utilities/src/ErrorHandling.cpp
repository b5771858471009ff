#include "Utilities/ErrorHandling.h"

#include <filesystem>

#include "Utilities/FileHelper.h"
#include "Utilities/TracingFacility.h"

namespace ZQ {
namespace ErrorHandling {

namespace {

const char* const kCodeTexts[] = {
    "Success",
    "Success",
    "Functionality is not implemented",
    "Functionality is not supported",
    "Subsystem is not initialized",
    "Incorrect value of parameter",
    "Timeout detected",
    "Insufficient memory",
    "Operation failed",
    "Invalid address",
    "Incorrect value",
    "Resource access error",
    "Overflow is detected",
    "File not found",
    "Device not found",
    "Null pointer passed",
    "Inconsistent data structure",
    "Loading model failed",
    "File writing failure",
    "File reading failure",
    "File operation failed",
    "Parsing error",
    "Directory not found",
    "Device access error",
    "Device is busy",
    "Version is not supported",
    "Failure in compiler stage",
    "Failed to satisfy user-specified constraints",
    "Firmware load failed",
    "<continued>",
    "Execution failed",
    "OS error",
};

// The prefix doubles as the trace point's name, so it must have static lifetime.
const char* typePrefix(ErrorType type) {
  switch (type) {
    case ErrorType::WARNING:
      return "[WARNING]";
    case ErrorType::VALIDATION:
      return "[VALIDATION]";
    case ErrorType::ERROR:
      return "[ERROR]";
    case ErrorType::CRITICAL:
      return "[CRITICAL]";
  }
  // Not a valid severity: no prefix rather than a read past the table.
  return "";
}

}  // namespace

const char* code2str(ZQErrorID code) {
  const auto index = static_cast<uint32_t>(code);
  if (index >= sizeof(kCodeTexts) / sizeof(kCodeTexts[0])) return "";
  return kCodeTexts[index];
}

std::string location2str(const char* file, const char* line, const char* func) {
  const std::string path = file ? file : "";
  const size_t slash = path.rfind('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);

  std::string shortName = func ? func : "";
  const size_t paren = shortName.rfind('(');
  if (paren != std::string::npos) shortName.erase(paren);
  const size_t blank = shortName.rfind(' ');
  if (blank != std::string::npos) shortName.erase(0, blank + 1);

  return fileName + ": " + (line ? line : "") + " [" + shortName + "]";
}

void ErrorCollection::add(const ErrorRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tested before the append, so the collection holds up to bound + 1 records.
  if (records_.size() > bound_) records_.pop_front();
  records_.push_back(record);
  if (static_cast<int32_t>(record.type) > worst_) worst_ = static_cast<int32_t>(record.type);
}

std::deque<ErrorRecord> ErrorCollection::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

int32_t ErrorCollection::worstSeverity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return worst_;
}

ErrorCollection& get_error_collection() {
  // Never destroyed: errors reported from other objects' destructors at exit
  // must still find it.
  static ErrorCollection* collection = new ErrorCollection();
  return *collection;
}

void errorAdd(const char* file, const char* line, const char* func, ErrorType type, ZQErrorID code,
              const std::string& message, const std::string& previous) {
  const char* prefix = typePrefix(type);
  const std::string location = location2str(file, line, func);

  std::string text = std::string(prefix) + code2str(code) + "\n" + message + "\n" + location + "\n";
  if (!previous.empty()) text = previous + "...\n" + text;

  if (type != ErrorType::VALIDATION) {
    get_error_collection().add(
        ErrorRecord{text, static_cast<uint32_t>(code), static_cast<uint32_t>(type)});
  }

  // Diagnostic files are best effort: a folder or file that cannot be made must
  // not take the place of the error being reported.
  try {
    const std::string traceText = message + " | " + location;
    ZQTrace::getTracingFacility()->tracePrintfDo(ZQTrace::TracingFacility::TraceType::Message,
                                                 prefix, 0, "%s", traceText.c_str());
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const std::ios_base::failure&) {
  }
  try {
    FileLogger::get_FileLogger()._log("%s", (TimeHelper::curStringTime() + text).c_str());
  } catch (const std::filesystem::filesystem_error&) {
  } catch (const std::ios_base::failure&) {
  }

  throw ZQException(text);
}

}  // namespace ErrorHandling
}  // namespace ZQ
