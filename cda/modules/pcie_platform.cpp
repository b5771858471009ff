// The PCIe module's one way to the system: real calls unless a test replaced them.
#include "cda/pcie_platform.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cda/pcie_drv_lin.h"

// Callers reach the system through the mutable table that pcie_sys() returns by reference; the
// constant table behind pcie_real_sys() keeps the originals available after entries are swapped.
// Paths are handled apart from the calls: pcie_set_root() stores a prefix and pcie_rooted_path()
// puts it before what it formats. No lock guards the table or the prefix.
extern char** environ;

namespace {

int real_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int real_openat(int dirfd, const char* path, int flags, mode_t mode) {
  return ::openat(dirfd, path, flags, mode);
}
int real_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
int real_finit_module(int fd, const char* params, int flags) {
  return static_cast<int>(::syscall(SYS_finit_module, fd, params, flags));
}
int real_delete_module(const char* name, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_delete_module, name, flags));
}

// On success the caller owns both the pipe's read end and the child, which still has to be reaped.
int real_spawn(char* const argv[], pid_t* pid, int* out_fd) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 copy on its stdout lacks the
  // flag and survives.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  const int rc = posix_spawnp(pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawnp returns its error instead of setting errno; storing it after the closes keeps
    // them from overwriting it.
    errno = rc;
    return -1;
  }
  *out_fd = fds[0];
  return 0;
}

int real_waitpid(pid_t pid, int* status) {
  for (;;) {
    const pid_t rc = ::waitpid(pid, status, 0);
    // A signal only restarts the wait; success becomes 0, not the pid.
    if (rc >= 0 || errno != EINTR) return rc < 0 ? -1 : 0;
  }
}

constexpr pcie_sys_calls kReal = {
    real_open,   real_openat, ::close,  ::read,           ::write,
    ::lseek,     ::fstatat,   ::fdopendir, ::readdir,     ::closedir,
    ::scandir,   ::mmap,      ::munmap, real_ioctl,       real_finit_module,
    real_delete_module, ::uname, real_spawn, real_waitpid,
};

// Constant-initialised: a stand-in made before any dynamic initialiser runs
// (the stand-in plug-in's) finds the table in place and is not overwritten.
constinit pcie_sys_calls g_calls = kReal;
char g_root[4096];

}  // namespace

pcie_sys_calls& pcie_sys() { return g_calls; }
const pcie_sys_calls& pcie_real_sys() { return kReal; }

void pcie_set_root(const char* root) {
  snprintf(g_root, sizeof(g_root), "%s", root ? root : "");
  sysfs_cda_drv_path[0] = '\0';
}

const char* pcie_root() { return g_root; }

bool pcie_rooted_path(char* out, size_t size, const char* format, ...) {
  const int head = snprintf(out, size, "%s", g_root);
  if (head < 0 || static_cast<size_t>(head) >= size) return false;
  va_list args;
  va_start(args, format);
  const int tail = vsnprintf(out + head, size - static_cast<size_t>(head), format, args);
  va_end(args);
  // A cut-off path counts as failure: with size 16 and a 6-character root, 9 more characters fit,
  // 10 do not.
  return tail >= 0 && static_cast<size_t>(head + tail) < size;
}
