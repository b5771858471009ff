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
#include <limits>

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

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr size_t kConfigLimit = 1 << 20;

bool isRegular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens dir one component at a time, creating missing ones (the last one,
// when made here, gets exactly 0777, as a shared folder must). A component
// that is a symbolic link is followed only inside a folder that others
// cannot write: in one open to everybody (the shared diagnostic folders, the
// temporary folder) anybody could have planted it. -1 when refused or failed.
int openFolder(const std::string& dir) {
  int fd = ::open(!dir.empty() && dir[0] == '/' ? "/" : ".", kFolderFlags);
  size_t at = 0;
  while (fd >= 0 && at < dir.size()) {
    size_t end = dir.find('/', at);
    if (end == std::string::npos) end = dir.size();
    const std::string name = dir.substr(at, end - at);
    at = end + 1;
    if (name.empty() || name == ".") continue;
    const bool last = dir.find_first_not_of('/', at) == std::string::npos;
    int next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
    if (next < 0 && errno == ENOENT) {
      const bool made = ::mkdirat(fd, name.c_str(), 0777) == 0;
      next = ::openat(fd, name.c_str(), kFolderFlags | O_NOFOLLOW);
      if (made && last && next >= 0) (void)::fchmod(next, 0777);
    }
    if (next < 0 && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {}, folder {};
      if (::fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
          ::fstat(fd, &folder) == 0 && !(folder.st_mode & S_IWOTH))
        next = ::openat(fd, name.c_str(), kFolderFlags);
    }
    ::close(fd);
    fd = next;
  }
  return fd;
}

// Whether name in folder still is the file open on fd.
bool stillNamed(int folder, const char* name, int fd) {
  struct stat named {}, open {};
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

// Renames name to backup, unless another process holds the backup.
bool moveAside(int folder, const char* name, const char* backup) {
  const int held = ::openat(folder, backup, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (held >= 0 && ::flock(held, LOCK_EX | LOCK_NB) != 0) {
    ::close(held);
    return false;
  }
  const bool moved = ::renameat(folder, name, folder, backup) == 0;
  if (held >= 0) ::close(held);
  return moved;
}

// Makes name in folder this process's own file: created afresh and locked,
// after an earlier file of that name that no process holds has been moved
// aside to backup. A file is truncated, written or renamed only by the
// process that holds its lock. -1 when the name is taken: in use by another
// process, or not a regular file (a link is never followed).
int takeFile(int folder, const std::string& name, const std::string& backup) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(folder, name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    const bool created = fd >= 0;
    if (!created) {
      if (errno != EEXIST) return -1;
      fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) continue;  // moved aside meanwhile
      if (fd < 0) return -1;
    }
    if (!isRegular(fd) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return -1;
    }
    // Between opening and locking, another process may have moved it aside.
    if (!stillNamed(folder, name.c_str(), fd)) {
      ::close(fd);
      continue;
    }
    if (created) return fd;
    const bool moved = moveAside(folder, name.c_str(), backup.c_str());
    ::close(fd);
    if (!moved) return -1;
  }
  return -1;
}

// The last resort in the current folder: used without a test, but truncated
// only when no other process holds it, and appended to otherwise.
int openFallback(const std::string& path) {
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (!isRegular(fd)) {
    ::close(fd);
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) (void)::ftruncate(fd, 0);
  return fd;
}

// Reads a regular file of at most limit bytes whole, after `accept` (when
// given) has seen its size; false for anything else, also a file that turns
// out shorter than its size.
template <typename Bytes>
bool readRegularFile(const std::string& path, size_t limit, Bytes& out,
                     const std::function<void(uint64_t)>& accept = {}) {
  // O_NONBLOCK: a FIFO at the path must not stall the caller before it is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  // Closed on every way out, a refused size or a failed allocation included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Only a regular file has a size to read; a folder, FIFO or device would
  // otherwise give partial, endless or empty data that looks like success.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return false;
  if (accept) accept(static_cast<uint64_t>(st.st_size));
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(out.data()) + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done == out.size();
}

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
                                                     const std::string& fileName, int* fd) {
  *fd = -1;
  const fs::path requested(fileName);
  const std::string stem = requested.stem().string();
  const std::string extension = requested.extension().string();
  std::string moduleName;
  module_path(nullptr, &moduleName, false);
  const std::string first = path_with_slash(dir) + moduleName + "." + fileName;

  const int folder = openFolder(dir);
  if (folder < 0) return first;  // a folder that is refused holds no file of ours
  for (int k = 0; k < 100; ++k) {
    const std::string base =
        moduleName + "." + (k == 0 ? std::string() : std::to_string(k) + ".") + stem;
    *fd = takeFile(folder, base + extension, base + ".bak");
    if (*fd >= 0) {
      ::close(folder);
      return path_with_slash(dir) + base + extension;
    }
  }
  ::close(folder);
  const std::string fallback = "./" + moduleName + "." + fileName;
  *fd = openFallback(fallback);
  return fallback;
}

bool FileHelper::readConfigFile(const std::string& path, std::string* text) {
  return readRegularFile(path, kConfigLimit, *text);
}

template <typename T>
std::vector<T> FileHelper::file2vector(const std::string& path, const SizeCheck& sizeCheck) {
  static_assert(sizeof(T) == 1, "file2vector reads bytes");
  // Reported from here (not from a helper) so that the location names this function.
#define ZQ_FILE2VECTOR_FAIL() \
  ZQ_ERROR(ErrorType::ERROR, ZQErrorID::FILE_READ_FAILURE, "Error reading file " + path)

  std::vector<T> data;
  // A short read is a failed read.
  if (!readRegularFile(path, std::numeric_limits<size_t>::max(), data, sizeCheck.accept))
    ZQ_FILE2VECTOR_FAIL();
#undef ZQ_FILE2VECTOR_FAIL
  return data;
}

template std::vector<unsigned char> FileHelper::file2vector<unsigned char>(
    const std::string& path, const SizeCheck& sizeCheck);

DiagnosticStream::DiagnosticStream() : std::ostream(nullptr) { rdbuf(&buffer_); }

DiagnosticStream::~DiagnosticStream() { close(); }

void DiagnosticStream::open(int fd) {
  close();
  buffer_.attach(fd);
  clear();
}

void DiagnosticStream::close() {
  if (buffer_.fd < 0) return;
  if (!buffer_.drain()) setstate(std::ios::badbit);
  ::close(buffer_.fd);
  buffer_.detach();
}

void DiagnosticStream::abandon() {
  if (buffer_.fd >= 0) ::close(buffer_.fd);
  buffer_.detach();
}

void DiagnosticStream::Buffer::attach(int descriptor) {
  fd = descriptor;
  setp(data, data + sizeof data);
}

void DiagnosticStream::Buffer::detach() {
  // Nothing is buffered without a file, so that writes then fail at once.
  fd = -1;
  setp(nullptr, nullptr);
}

bool DiagnosticStream::Buffer::drain() {
  if (fd < 0) return false;
  const char* from = pbase();
  size_t left = static_cast<size_t>(pptr() - pbase());
  while (left > 0) {
    const ssize_t n = ::write(fd, from, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    from += n;
    left -= static_cast<size_t>(n);
  }
  setp(data, data + sizeof data);  // what could not be written is dropped
  return left == 0;
}

DiagnosticStream::Buffer::int_type DiagnosticStream::Buffer::overflow(int_type ch) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  *pptr() = traits_type::to_char_type(ch);
  pbump(1);
  return ch;
}

int DiagnosticStream::Buffer::sync() { return drain() ? 0 : -1; }

}  // namespace ZQ
