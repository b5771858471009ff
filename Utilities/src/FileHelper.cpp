#include "Utilities/FileHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "Utilities/ErrorHandling.h"

namespace fs = std::filesystem;

namespace ZQ {

namespace {

// An address inside this module, for dladdr.
void moduleAnchor() {}

std::string homeFolder() {
  if (const char* home = std::getenv("HOME")) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir)
    return found->pw_dir;
  return {};
}

// The running program's own file. program_invocation_name is only what the
// caller typed (a bare name when started through PATH, resolved against the
// current folder by weakly_canonical), so the kernel's link comes first.
std::string programPath() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && !exe.empty()) return exe.string();
  try {
    return fs::weakly_canonical(program_invocation_name).string();
  } catch (const std::exception&) {
    return program_invocation_name;
  }
}

// Reaches the descriptor of an std::filebuf (libstdc++ keeps it in _M_file).
class DescriptorFileBuf : public std::filebuf {
 public:
  explicit DescriptorFileBuf(std::filebuf&& other) : std::filebuf(std::move(other)) {}
  int descriptor() { return _M_file.fd(); }
};

}  // namespace

std::string FileHelper::path_with_slash(const std::string& path) {
  if (path.empty()) return path;
  std::string generic = fs::path(path).generic_string();
  if (generic.empty() || generic.back() != '/') generic += '/';
  return generic;
}

std::string FileHelper::appdata_zq_dir() {
  // Asked for first and always, so a broken temporary-folder setting shows.
  const fs::path fallback = fs::temp_directory_path() / "Zenquor";

  std::string home = homeFolder();
  if (!home.empty()) home = path_with_slash(home);
  const fs::path folder = home.empty() ? fallback : fs::path(home) / ".local/share/Zenquor";

  const std::string generic = folder.generic_string();
  const fs::file_type type = fs::status(generic).type();
  if (type == fs::file_type::not_found || type == fs::file_type::none) {
    fs::create_directories(generic);
    fs::permissions(generic, fs::perms::all, fs::perm_options::replace);
  }
  return path_with_slash(generic);
}

void FileHelper::module_path(std::string* dir, std::string* name, bool useProgram) {
  std::string candidate;
  if (!useProgram) {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&moduleAnchor), &info) != 0 && info.dli_fname)
      candidate = info.dli_fname;
  }
  if (useProgram || candidate.empty()) candidate = programPath();

  const fs::path path(candidate);
  if (dir) {
    std::string parent = path.parent_path().string();
    if (!parent.empty() && parent.back() != '/') parent += '/';
    *dir = parent;
  }
  if (name) *name = path.stem().string();
}

std::string FileHelper::notUsedFileInDirBackupAndGet(const std::string& dir,
                                                     const std::string& fileName) {
  const fs::path requested(fileName);
  const std::string stem = requested.stem().string();
  const std::string extension = requested.extension().string();
  std::string moduleName;
  module_path(nullptr, &moduleName, false);
  const std::string prefix = path_with_slash(dir) + moduleName + ".";

  if (!dir.empty() && !fs::exists(dir)) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::all, fs::perm_options::replace);
  }

  for (int k = 0; k < 100; ++k) {
    const std::string base = prefix + (k == 0 ? std::string() : std::to_string(k) + ".") + stem;
    const std::string candidate = base + extension;

    // A link at the name counts as taken (even a dangling one): it is neither
    // followed nor reused.
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(candidate, ec))) return candidate;

    const int fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free) ::flock(fd, LOCK_UN);
    ::close(fd);
    if (!free) continue;  // held by a running process

    if (std::rename(candidate.c_str(), (base + ".bak").c_str()) == 0) return candidate;
  }
  return "./" + moduleName + "." + fileName;
}

void FileHelper::lockFileStreamUnderlyingFileHandle(std::ofstream& stream) {
  DescriptorFileBuf buffer(std::move(*stream.rdbuf()));
  const int fd = buffer.descriptor();
  if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
  *stream.rdbuf() = std::move(buffer);
}

bool FileHelper::openDiagnosticFile(std::ofstream& stream, const std::string& path) {
  // O_NONBLOCK so that a planted FIFO cannot stall the opening.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    stream.setstate(std::ios::failbit);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    stream.setstate(std::ios::failbit);
    return false;
  }
  // Reopening the descriptor's own file cannot be redirected by a rename or a
  // link made after the check above.
  stream.open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::trunc);
  ::close(fd);
  return stream.is_open();
}

template <typename T>
std::vector<T> FileHelper::file2vector(const std::string& path, const SizeCheck& sizeCheck) {
  static_assert(sizeof(T) == 1, "file2vector reads bytes");
  // Reported from here (not from a helper) so that the location names this function.
#define ZQ_FILE2VECTOR_FAIL() \
  ZQ_ERROR(ErrorType::ERROR, ZQErrorID::FILE_READ_FAILURE, "Error reading file " + path)

  // O_NONBLOCK: a FIFO at the path must not stall the caller before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) ZQ_FILE2VECTOR_FAIL();
  // Closed on every way out, a refused size or a failed allocation included.
  const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
  struct stat st {};
  // Only a regular file has a size to read; a folder, FIFO or device would
  // otherwise give partial or empty data that looks like success.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) ZQ_FILE2VECTOR_FAIL();
  if (sizeCheck.accept) sizeCheck.accept(static_cast<uint64_t>(st.st_size));

  std::vector<T> data(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  if (done != data.size()) ZQ_FILE2VECTOR_FAIL();  // a short read is a failed read
#undef ZQ_FILE2VECTOR_FAIL
  return data;
}

template std::vector<unsigned char> FileHelper::file2vector<unsigned char>(
    const std::string& path, const SizeCheck& sizeCheck);

}  // namespace ZQ
