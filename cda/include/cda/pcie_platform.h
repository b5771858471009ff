#pragma once
// Every system call of the PCIe module goes through this table, and its fixed
// roots ("/sys", "/dev", "/lib/modules" and the module path) are prefixed by
// one root. Both default to the real system; tests put a stand-in behind them.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/utsname.h>

#include <cstddef>

struct pcie_sys_calls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirfd, const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fstatat)(int dirfd, const char* path, struct stat* st, int flags);
  DIR* (*fdopendir)(int fd);
  struct dirent* (*readdir)(DIR* dir);
  int (*closedir)(DIR* dir);
  int (*scandir)(const char* dir, struct dirent*** list, int (*filter)(const struct dirent*),
                 int (*compar)(const struct dirent**, const struct dirent**));
  void* (*mmap)(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
  int (*munmap)(void* addr, size_t length);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*finit_module)(int fd, const char* params, int flags);
  int (*delete_module)(const char* name, unsigned int flags);
  int (*uname)(struct utsname* buf);
  // Starts a program (searched in PATH, no shell) with its standard output on
  // a pipe; *out_fd receives the pipe's reading end.
  int (*spawn)(char* const argv[], pid_t* pid, int* out_fd);
  int (*waitpid)(pid_t pid, int* status);
};

// The table in use; change entries to intercept calls.
pcie_sys_calls& pcie_sys();
// The real calls.
const pcie_sys_calls& pcie_real_sys();
// Sets the prefix of the fixed roots ("" is the real system) and forgets the
// driver folder chosen by an earlier scan.
void pcie_set_root(const char* root);
const char* pcie_root();
// root + the formatted path, bounded to size; false when it does not fit.
bool pcie_rooted_path(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
