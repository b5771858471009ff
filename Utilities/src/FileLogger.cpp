#include <cstdarg>
#include <cstdio>
#include <filesystem>

#include "Utilities/FileHelper.h"

namespace ZQ {

FileLogger& FileLogger::get_FileLogger() {
  // Never destroyed: errors reported from other objects' destructors at exit
  // still log. Every write is flushed, so nothing waits for a close.
  static FileLogger* logger = new FileLogger();
  return *logger;
}

bool FileLogger::clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (opened_ && stream_.is_open()) stream_.close();
  stream_.clear();
  opened_ = true;

  int fd = -1;
  try {
    file_path_ = FileHelper::notUsedFileInDirBackupAndGet(FileHelper::appdata_zq_dir() + "traces/",
                                                          file_name_, &fd);
  } catch (const std::filesystem::filesystem_error&) {
    // No usable folder: no log, silently.
  }
  if (fd < 0) {
    stream_.setstate(std::ios::failbit);
    return false;
  }
  stream_.open(fd);
  _log("Started: %s ----------------------------------------\n", TimeHelper::curStringTime().c_str());
  return stream_.is_open() && stream_.good();
}

bool FileLogger::_log(const char* format, ...) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!opened_) clear();
  if (!stream_.is_open() || !stream_.good()) return false;

  char buffer[2048];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  if (n <= 0) return false;

  const size_t length =
      static_cast<size_t>(n) < sizeof(buffer) ? static_cast<size_t>(n) : sizeof(buffer) - 1;
  stream_.write(buffer, static_cast<std::streamsize>(length));
  stream_.flush();
  return stream_.good();
}

}  // namespace ZQ
