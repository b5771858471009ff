#pragma once
// Application data folder, own module name, diagnostic file names, whole-file
// reads, the error log and the time text.

#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

namespace ZQ {

class FileHelper {
 public:
  static std::string appdata_zq_dir();
  static std::string path_with_slash(const std::string& path);
  static void module_path(std::string* dir, std::string* name, bool useProgram);
  // Chooses, creates and opens a diagnostic file of this module in dir and
  // returns its path. *fd receives the open descriptor (write-only, locked
  // with flock until it is closed, the file new and empty), or -1 when no
  // file could be made. The folder is shared by all users: it is reached
  // without following links planted there, and files are created, tested
  // and moved aside only through it.
  static std::string notUsedFileInDirBackupAndGet(const std::string& dir,
                                                  const std::string& fileName, int* fd);
  // Reads a configuration file whole into *text: only a regular file of at
  // most 1 MiB, opened without blocking, so that a FIFO or a device planted
  // at its name cannot stall or flood the caller.
  static bool readConfigFile(const std::string& path, std::string* text);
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

// An output stream that writes through one descriptor it owns: a diagnostic
// file is written through the very descriptor that was checked and locked.
class DiagnosticStream : public std::ostream {
 public:
  DiagnosticStream();
  ~DiagnosticStream() override;
  DiagnosticStream(const DiagnosticStream&) = delete;
  DiagnosticStream& operator=(const DiagnosticStream&) = delete;

  // Takes the descriptor over and starts afresh in a good state.
  void open(int fd);
  bool is_open() const { return buffer_.fd >= 0; }
  // Writes out what is buffered and closes the descriptor, which ends its lock.
  void close();
  // Forgets the descriptor and what is buffered without writing anything: a
  // forked child's copy of its parent's file, which only the parent writes.
  void abandon();

 private:
  struct Buffer : std::streambuf {
    int fd = -1;
    char data[8192];
    void attach(int descriptor);
    void detach();
    bool drain();
    int_type overflow(int_type ch) override;
    int sync() override;
  };
  Buffer buffer_;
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
  DiagnosticStream stream_;
  bool opened_ = false;
};

class TimeHelper {
 public:
  static std::string curStringTime();
};

}  // namespace ZQ
