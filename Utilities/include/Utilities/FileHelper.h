#pragma once
// Application data folder, own module name, diagnostic file names, whole-file
// reads, the error log and the time text.

#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ZQ {

class FileHelper {
 public:
  static std::string appdata_zq_dir();
  static std::string path_with_slash(const std::string& path);
  static void module_path(std::string* dir, std::string* name, bool useProgram);
  static std::string notUsedFileInDirBackupAndGet(const std::string& dir,
                                                  const std::string& fileName);
  static void lockFileStreamUnderlyingFileHandle(std::ofstream& stream);
  // Opens a diagnostic file for writing, truncated. The folder may be shared
  // (mode 0777, or the temporary folder), so a symbolic link or any other
  // non-regular file planted at the path is refused rather than followed.
  static bool openDiagnosticFile(std::ofstream& stream, const std::string& path);
  // Shown the opened file's size before anything is allocated or read; it may
  // refuse the file by throwing. (A named type: the error location is cut at
  // the last parenthesis of the function's signature.)
  struct SizeCheck {
    std::function<void(uint64_t size)> accept;
  };
  // The whole file.
  template <typename T>
  static std::vector<T> file2vector(const std::string& path, const SizeCheck& sizeCheck = {});
};

extern template std::vector<unsigned char> FileHelper::file2vector<unsigned char>(
    const std::string& path, const SizeCheck& sizeCheck);

class FileLogger {
 public:
  static FileLogger& get_FileLogger();
  bool clear();
  bool _log(const char* format, ...) __attribute__((format(printf, 2, 3)));
  const std::string& filePath() const { return file_path_; }

 private:
  FileLogger() = default;
  std::recursive_mutex mutex_;
  std::string file_name_ = "zq_log.txt";
  std::string file_path_;
  std::ofstream stream_;
  bool opened_ = false;
};

class TimeHelper {
 public:
  static std::string curStringTime();
};

}  // namespace ZQ
