// The Linux PCIe module: sysfs scan, the cdapci driver, device opening and
// BAR mapping, DMA blocks, interrupts and hardware semaphores. Every system
// call goes through pcie_sys(); fixed paths are taken below pcie_root().
#include "cda/pcie_drv_lin.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cda/cda_log.h"
#include "cda/cda_params.h"
#include "cda/pcie_platform.h"

// Finds PCIe devices through sysfs, gets the cdapci driver loaded and gives the rest of the
// library access to BARs, DMA blocks, interrupts and semaphores. scan_devices builds one pci_dev
// per matching entry, with an os_dev behind os_ctx that holds just the sysfs folder. open_dev adds
// the device node, the class folders and the BAR mappings, and the memory, interrupt and semaphore
// calls then go as ioctls through node_fd. close_dev undoes open_dev, release_dev drops the
// os_dev, and release_session unloads a driver that this session loaded. The chosen driver folder
// and one attribute buffer are shared by the whole process.
char sysfs_cda_drv_path[CDA_SYSFS_PATH_SIZE];
const char def_sysfs_cda_drv_path[] = "/sys/bus/pci/drivers/cda";
const char sysfs_pci_dev_path[] = "/sys/bus/pci/devices";
const char cda_dev_dir_env_name[] = "CDA_DEV_DIR";

namespace {

// Twice the driver folder's limit, so that folder plus a device address and a short suffix still
// fits.
constexpr size_t kPathSize = 2 * CDA_SYSFS_PATH_SIZE;
// O_DIRECTORY makes the open fail on anything but a folder. O_CLOEXEC keeps the descriptor out of
// programs started later, such as the make run of rebuild_driver.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr char kDriverFile[] = "cdapci.ko";
constexpr char kDriverName[] = "cdapci";

// Shared by all attribute reads. A text in it lives only until the next attr_text or read_attr
// call, so parse it before reading another attribute.
char attr_buffer[4096];

pcie_sys_calls& sys() { return pcie_sys(); }

// Reads the attribute with a single read of at most 4095 bytes. A missing, unreadable or empty
// attribute gives an empty string, never null, so callers can parse the result without a check.
const char* attr_text(int dirfd, const char* name) {
  attr_buffer[0] = '\0';
  const int fd = sys().openat(dirfd, name, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return attr_buffer;
  ssize_t n = sys().read(fd, attr_buffer, sizeof(attr_buffer) - 1);
  sys().close(fd);
  // A failed read (-1) and an empty one (0) both end the text at index 0.
  attr_buffer[n > 0 ? n : 0] = '\0';
  return attr_buffer;
}

// An attribute as a number (0x-prefixed or decimal); 0 when it cannot be read.
uint64_t read_attr(int dirfd, const char* name) {
  // Base 0 lets the prefix decide: "0x1f" gives 31 and "31" gives 31. The trailing newline ends
  // the number, and an empty text gives 0.
  return strtoull(attr_text(dirfd, name), nullptr, 0);
}

// Builds the name sysfs uses, for example "0000:03:00.1" for domain 0, bus 3, device 0, function
// 1. That is 12 characters plus the terminator, hence 13. The mask and the modulo keep domain and
// function within their columns.
void format_address(const pci_dev* d, char (&out)[13]) {
  snprintf(out, sizeof(out), "%04x:%02x:%02x.%x", d->domain & 0xFFFFu, d->bus, d->dev,
           d->func % 16u);
}

// Resets the descriptor to -1, so the teardown paths may call this for one that was never opened
// or is already closed.
void close_fd(int& fd) {
  if (fd >= 0) sys().close(fd);
  fd = -1;
}

// After calloc each descriptor would be 0, which is a valid one. They all start at -1 so that
// close_fd on a half-opened device cannot close descriptor 0.
os_dev* new_os_dev() {
  auto* od = static_cast<os_dev*>(calloc(1, sizeof(os_dev)));
  if (!od) return nullptr;
  od->sysfs_dir = od->node_fd = od->class_dir = od->mems_dir = od->bars_dir = -1;
  for (int k = 0; k < PCI_BAR_COUNT; ++k) od->bar_files[k] = od->resource_files[k] = -1;
  return od;
}

// Sets sysfs_cda_drv_path. A folder from the environment wins if it can be opened, and is taken as
// it stands, without the root prefix. Otherwise the path of an earlier scan is kept, and only an
// empty path gets the default below the root.
void choose_driver_dir() {
  const char* env = getenv(cda_dev_dir_env_name);
  if (!env) {
    CDA_LOG(3, "Environment variable %s is not defined", cda_dev_dir_env_name);
  } else if (strnlen(env, CDA_SYSFS_PATH_SIZE) >= CDA_SYSFS_PATH_SIZE) {
    CDA_FAIL(CDA_ERR_INVALID_ARG, "Environment variable %s is too long", cda_dev_dir_env_name);
  } else {
    // Opened only to prove that the folder exists and can be read; the descriptor is closed again
    // at once.
    const int fd = sys().open(env, kDirFlags, 0);
    if (fd < 0) {
      const int e = errno;
      CDA_LOG(1, "Can't open dir %s defined by environment variable %s. Err: [%d] %s", env,
              cda_dev_dir_env_name, e, strerror(e));
    } else {
      sys().close(fd);
      // Cannot be cut: the length was checked above to be below the size of the array.
      snprintf(sysfs_cda_drv_path, sizeof(sysfs_cda_drv_path), "%s", env);
      CDA_LOG(3, "Use CDA device path %s defined by environment variable %s.", env,
              cda_dev_dir_env_name);
    }
  }
  // Still empty means that neither the environment nor an earlier scan has supplied a folder.
  if (sysfs_cda_drv_path[0] == '\0') {
    pcie_rooted_path(sysfs_cda_drv_path, sizeof(sysfs_cda_drv_path), "%s",
                     def_sysfs_cda_drv_path);
    CDA_LOG(3, "Use default CDA device path %s", sysfs_cda_drv_path);
  }
}

// Devices appear as symbolic links in both folders that are walked, while control files such as
// "bind" do not. A file system may leave the type unknown; then the entry itself is examined, with
// AT_SYMLINK_NOFOLLOW because following the link would describe its target.
bool is_symlink(int dirfd, const dirent* e) {
  if (e->d_type == DT_LNK) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return sys().fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Splits a name by fixed columns: "0000:3b:00.1" gives 0, 0x3b, 0 and 1. Each number ends at its
// separator. The length test comes first so that the separator checks stay inside the string.
bool parse_address(const char* name, uint32_t (&f)[4]) {
  if (strnlen(name, 12) < 12 || name[4] != ':' || name[7] != ':' || name[10] != '.') return false;
  f[0] = static_cast<uint32_t>(strtoul(name, nullptr, 16));
  f[1] = static_cast<uint32_t>(strtoul(name + 5, nullptr, 16));
  f[2] = static_cast<uint32_t>(strtoul(name + 8, nullptr, 16));
  f[3] = static_cast<uint32_t>(strtoul(name + 11, nullptr, 16));
  return true;
}

// Without a filter each address matches. A string filter is a case-insensitive substring, so
// "3B:00" finds "0000:3b:00.1". A numeric filter compares field by field, and a field set to its
// ANY value matches whatever is there.
bool address_matches(const param* filter, const char* name, const uint32_t (&f)[4]) {
  if (!filter) return true;
  if (filter->type == PARAM_BDF_STRING) return strcasestr(name, filter->bdf_str) != nullptr;
  const auto& b = filter->bdf;
  return (b.domain == PARAM_ANY16 || b.domain == f[0]) && (b.bus == PARAM_ANY8 || b.bus == f[1]) &&
         (b.dev == PARAM_ANY8 || b.dev == f[2]) && (b.func == PARAM_ANY8 || b.func == f[3]);
}

// Reads the identifiers from the device's own sysfs folder, so it can decide before the record is
// filled in. Without a filter nothing is read and the device matches.
bool ids_match(const param* filter, int dir) {
  if (!filter) return true;
  const auto device = static_cast<uint32_t>(read_attr(dir, "device"));
  const auto vendor = static_cast<uint32_t>(read_attr(dir, "vendor"));
  const auto cls = static_cast<uint32_t>(read_attr(dir, "class"));
  bool match;
  if (filter->type == PARAM_DIDVID) {
    const auto& p = filter->didvid;
    CDA_LOG(3, "Matching %x:%x:%x to %x:%x:%x", vendor, device, cls, p.vid, p.did, p.cls);
    match = (p.vid == PARAM_ANY16 || p.vid == vendor) && (p.did == PARAM_ANY16 || p.did == device) &&
            (p.cls == PARAM_ANY32 || p.cls == cls);
  } else {
    char text[32];
    // The string filter is searched in "vendor:device:class". The class is printed without its
    // leading zero: vendor 0x1234, device 0xabcd and class 0x020000 give "1234:abcd:20000".
    snprintf(text, sizeof(text), "%04x:%04x:%02x", vendor, device, cls);
    CDA_LOG(3, "Matching %s to %s", text, filter->didvid_str);
    match = strcasestr(text, filter->didvid_str) != nullptr;
  }
  if (!match) CDA_LOG(3, "match_didvid failed");
  return match;
}

void read_resources(pci_dev* d, int dir) {
  const char* p = attr_text(dir, "resource");
  // The bound of seven lines also ends the loop when the text holds something that does not parse
  // and p stops moving.
  for (int k = 0; k < 7 && *p; ++k) {
    char* end = nullptr;
    const uint64_t start = strtoull(p, &end, 16);
    const uint64_t last = strtoull(end, &end, 16);
    const uint64_t flags = strtoull(end, &end, 16);
    p = end;
    while (*p == '\n' || *p == ' ') ++p;
    // An unused BAR reads as all zeros. It is skipped only after p has moved on, so the later
    // lines keep their numbers; its size stays 0 from calloc, and map_bars passes over it.
    if (start == last) continue;
    pci_resource& r = d->res[k];
    r.start = start;
    // The last address is inclusive: 0xf0000000 to 0xf0ffffff gives 0x1000000 bytes.
    r.size = last + 1 - start;
    // The low flag bits are those of the BAR register: bit 0 marks I/O ports, bit 3 prefetchable
    // memory. I/O is tested first because bit 3 has that meaning only for memory BARs.
    r.type = (flags & 0x1) ? PCI_RES_IO : (flags & 0x8) ? PCI_RES_MEM_PREFETCH : PCI_RES_MEM;
    CDA_LOG(3, "BAR[%d] paddr %llx, size %zx, type %x", k, static_cast<unsigned long long>(start),
            static_cast<size_t>(r.size), r.type);
  }
}

// Builds the record of one walked entry; null when it is skipped.
pci_dev* scan_entry(session* s, int walk_fd, const char* name, const param* bdf,
                    const param* ids) {
  uint32_t f[4];
  if (!parse_address(name, f)) {
    CDA_FAIL_MARKED(CDA_ERR_INVALID_ARG, "Invalid format for string2bdf function: %s", name);
    return nullptr;
  }
  // The address filter runs before anything is allocated or opened, so devices that were not asked
  // for cost only the parsing of their names.
  if (!address_matches(bdf, name, f)) return nullptr;
  CDA_LOG(3, "Scan PCIe device: %s", name);
  auto* d = static_cast<pci_dev*>(calloc(1, sizeof(pci_dev)));
  if (!d) {
    CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for device structure. Exit");
    return nullptr;
  }
  os_dev* od = new_os_dev();
  if (!od) {
    free(d);
    CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for os device structure. Exit");
    return nullptr;
  }
  // Stays open for the life of the record: map_bars opens the resource files relative to it, and
  // release_dev closes it.
  od->sysfs_dir = sys().openat(walk_fd, name, kDirFlags, 0);
  if (od->sysfs_dir < 0) {
    const int e = errno;
    CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open device dir: %s. Err: [%d] %s. Exit", name, e,
                    strerror(e));
    free(od);
    free(d);
    return nullptr;
  }
  struct stat st;
  const bool bridge_like =
      sys().fstatat(od->sysfs_dir, "bus_pci", &st, 0) == 0 && S_ISDIR(st.st_mode);
  if (bridge_like || !ids_match(ids, od->sysfs_dir)) {
    // The os_dev is not attached to the record yet, so descriptor, os_dev and record are given up
    // one by one.
    close_fd(od->sysfs_dir);
    free(od);
    free(d);
    return nullptr;
  }
  d->size = sizeof(pci_dev);
  d->session = s;
  d->domain = static_cast<uint16_t>(f[0]);
  d->bus = static_cast<uint8_t>(f[1]);
  d->dev = static_cast<uint8_t>(f[2]);
  d->func = static_cast<uint8_t>(f[3]);
  // Identifiers that cannot be read become 0; the device is still listed.
  d->did = static_cast<uint16_t>(read_attr(od->sysfs_dir, "device"));
  d->vid = static_cast<uint16_t>(read_attr(od->sysfs_dir, "vendor"));
  d->cls = static_cast<uint32_t>(read_attr(od->sysfs_dir, "class"));
  d->sdid = static_cast<uint16_t>(read_attr(od->sysfs_dir, "subsystem_device"));
  d->svid = static_cast<uint16_t>(read_attr(od->sysfs_dir, "subsystem_vendor"));
  d->rev = static_cast<uint8_t>(read_attr(od->sysfs_dir, "revision"));
  read_resources(d, od->sysfs_dir);
  // Holds the DMA blocks and mapped user buffers of this device. close_dev releases whatever is
  // still in it.
  d->memblocks = create_list(true);
  d->opened = 0;
  d->os_ctx = od;
  CDA_LOG(3, "Find device %04x:%04x/%04x:%04x/%06x at %04x:%02x:%02x.%x for session id %d",
          d->vid, d->did, d->svid, d->sdid, d->cls, d->domain, d->bus, d->dev, d->func,
          static_cast<int>(s->id));
  return d;
}

// Test load: 0 loaded and removed again; 1 refused or not removable
// (recorded); 2 the file would not load.
int test_load(int fd) {
  // Loads the module only to learn whether this kernel takes it, and removes it at once. The
  // descriptor stays open, because open_dev uses the same file for the real load with the device's
  // identifiers.
  if (sys().finit_module(fd, "test_probe=1", 0) == 0) {
    // With O_NONBLOCK the removal fails at once if the module is in use, instead of waiting.
    if (sys().delete_module(kDriverName, O_NONBLOCK) == 0) return 0;
    CDA_FAIL(CDA_ERR_FILE_OP, "Cannot remove loaded driver. Exit");
    return 1;
  }
  // Missing permission cannot be cured by building the module again, so it gets the code that ends
  // the search. Other load errors return 2 and lead to a rebuild.
  if (errno == EPERM) {
    CDA_FAIL(CDA_ERR_FILE_OP, "No permissions to load driver. Exit");
    return 1;
  }
  return 2;
}

void trace_build_line(const char* line) {
  // Of the build output only lines beginning with 'd' reach the trace. They pass through "%s", so
  // a percent sign in them is not taken as a format.
  if (line[0] == 'd') CDA_LOG(3, "%s", line);
}

// Runs make on the folder's Makefile: an argument vector, no shell, so the
// path is never interpreted. Its whole output is read before waiting for it:
// a build that writes more than the pipe holds would otherwise block, and we
// with it.
void rebuild_driver(const char* folder) {
  char makefile[kPathSize];
  snprintf(makefile, sizeof(makefile), "%s/Makefile", folder);
  char tool[] = "make";
  char opt_f[] = "-f";
  // The vector must end with a null pointer. The strings are local arrays because the spawn entry
  // takes pointers to non-const characters.
  char* argv[] = {tool, opt_f, makefile, nullptr};
  CDA_LOG(2, "Run shell command: %s %s %s", tool, opt_f, makefile);
  pid_t pid = -1;
  int out = -1;
  if (sys().spawn(argv, &pid, &out) != 0) {
    CDA_FAIL(CDA_ERR_OTHER, "Cannot rebuild driver. Please try it manually. Exit");
    return;
  }
  char chunk[4096];
  char line[1000];
  size_t len = 0;
  for (;;) {
    const ssize_t n = sys().read(out, chunk, sizeof(chunk));
    // An interrupted read is repeated; end of file or any other error ends the output.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != '\n') line[len++] = chunk[i];
      // A line is handed on at its newline or when 999 characters are collected, which leaves room
      // for the terminator. A line of 2500 characters arrives as pieces of 999, 999 and 502.
      if (chunk[i] == '\n' || len == sizeof(line) - 1) {
        line[len] = '\0';
        trace_build_line(line);
        len = 0;
      }
    }
  }
  // The last line may lack a newline and would otherwise be lost.
  if (len > 0) {
    line[len] = '\0';
    trace_build_line(line);
  }
  sys().close(out);
  int status = 0;
  // Waiting also reaps the child process. The exit status is not evaluated here; get_driver_fd
  // learns the outcome by opening and test-loading the file.
  if (sys().waitpid(pid, &status) != 0)
    CDA_FAIL(CDA_ERR_OTHER, "Something went wrong. Please try rebuild driver manually. Exit");
}

// Returns the descriptor, or a negative value with errno still set by the open, which
// get_driver_fd reports.
int open_driver_file(const char* folder) {
  char file[kPathSize];
  snprintf(file, sizeof(file), "%s/%s", folder, kDriverFile);
  return sys().open(file, O_RDONLY | O_CLOEXEC, 0);
}

// Covers each BAR slot whatever its state, so it serves both a full close and an open that failed
// halfway. A slot without a mapping only has its descriptors closed.
void unmap_bars(pci_dev* d, os_dev* od, bool trace) {
  for (int k = 0; k < PCI_BAR_COUNT; ++k) {
    pci_resource& r = d->res[k];
    if (r.map_base) {
      // Needs the size used for the mapping, so res[k].size must not change while the BAR is
      // mapped.
      sys().munmap(reinterpret_cast<void*>(r.map_base), r.size);
      if (trace)
        CDA_LOG(3, "Unmap device %04x:%02x:%02x.%x BAR%d from %p", d->domain, d->bus, d->dev,
                d->func, k, reinterpret_cast<void*>(r.map_base));
    }
    r.map_base = 0;
    r.base = 0;
    close_fd(od->bar_files[k]);
    close_fd(od->resource_files[k]);
  }
}

// Maps the BARs, counting them in `mapped`; a failure is recorded and its code returned.
int map_bars(pci_dev* d, os_dev* od, int& mapped) {
  mapped = 0;
  for (int k = 0; k < PCI_BAR_COUNT; ++k) {
    pci_resource& r = d->res[k];
    int fd = -1;
    // The driver's own "bars" folder is preferred. Without it the BARs are mapped through the
    // "resourceN" files that the kernel offers in the device's folder.
    if (od->bars_dir >= 0) {
      char sub[32];
      snprintf(sub, sizeof(sub), "mmio_bar%d", k);
      struct stat st;
      // A BAR the scan did not see cannot be mapped (no size).
      if (sys().fstatat(od->bars_dir, sub, &st, 0) != 0 || r.size == 0) {
        CDA_LOG(3, "No CDA BAR %d", k);
        continue;
      }
      snprintf(sub, sizeof(sub), "mmio_bar%d/mmap", k);
      fd = sys().openat(od->bars_dir, sub, O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        CDA_FAIL(CDA_ERR_FILE_OP, "Cannot open CDA BAR %d mmap file", k);
        // The code tells whether earlier BARs were mapped: a file error after at least one, the
        // general error before the first. Nothing is undone here; open_dev calls unmap_bars.
        return mapped ? CDA_ERR_FILE_OP : CDA_ERR_OTHER;
      }
      // Stored before the mapping is tried, so that unmap_bars also closes the file when mmap
      // fails.
      od->bar_files[k] = fd;
    } else {
      // I/O port BARs have no memory to map, and a size of 0 marks a BAR the scan found unused.
      if ((r.type != PCI_RES_MEM && r.type != PCI_RES_MEM_PREFETCH) || r.size == 0) continue;
      char file[32];
      snprintf(file, sizeof(file), "resource%d", k);
      fd = sys().openat(od->sysfs_dir, file, O_RDWR | O_CLOEXEC, 0);
      if (fd < 0) {
        const int e = errno;
        // A BAR without a resource file is passed over, not treated as a failure.
        if (e == ENOENT) continue;
        CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open bar %d: %s", k, strerror(e));
        // This second record replaces the text just stored, so the last error names the missing
        // rights; the system's text remains in the trace.
        if (e == EACCES) CDA_FAIL(CDA_ERR_FILE_OP, "Open device needs root rights");
        return mapped ? CDA_ERR_FILE_OP : CDA_ERR_OTHER;
      }
      od->resource_files[k] = fd;
    }
    // MAP_SHARED is essential: with a private mapping, writes would land in a copy of the page and
    // never reach the device.
    void* p = sys().mmap(nullptr, r.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      CDA_FAIL_MARKED(CDA_ERR_OTHER, "Can't mmap bar %d: %s", k, strerror(errno));
      return CDA_ERR_OTHER;
    }
    r.map_base = r.base = reinterpret_cast<uint64_t>(p);
    ++mapped;
    CDA_LOG(3, "Map device %04x:%02x:%02x.%x BAR%d to %p", d->domain, d->bus, d->dev, d->func, k,
            p);
  }
  return CDA_SUCCESS;
}

// Gate of the calls that need an open device context. It is null for a null device or after
// release_dev; the error is recorded here, so callers only return CDA_ERR_INVALID_ARG.
os_dev* ctx_of(pci_dev* dev) {
  auto* od = dev ? static_cast<os_dev*>(dev->os_ctx) : nullptr;
  if (!od) CDA_FAIL(CDA_ERR_INVALID_ARG, "Uninitialized OS device context. Exit");
  return od;
}

// Names a driver block for the FREE and UNMAP requests when there is no memblk to pass.
// release_block hands a memblk to the same requests, so the first eight bytes of both must agree.
struct block_ref {
  uint32_t index;
  uint32_t size;
};

// Unmaps, closes and hands a block back to the driver; the record goes too.
void release_block(os_dev* od, memblk* blk) {
  // The marker in paddr tells a mapped user buffer from memory the driver allocated. The user
  // buffer belongs to the caller, so it is never unmapped from the process; only the driver's DMA
  // mapping is ended.
  const bool user_buffer = blk->paddr == MEMBLK_USER_BUFFER;
  if (!user_buffer && blk->vaddr) sys().munmap(reinterpret_cast<void*>(blk->vaddr), blk->size);
  if (blk->fd >= 0) sys().close(blk->fd);
  // Comes last, after the process has dropped its own mapping and descriptor of the block. The
  // result is not checked, and the record is freed in either case.
  sys().ioctl(od->node_fd, user_buffer ? CDA_IOCTL_UNMAP : CDA_IOCTL_FREE, blk);
  free(blk);
}

// Common part of pcie_memfree and pcie_memunmap. Which driver request is sent depends on the
// block's own marker, not on which of the two was called. The address must be the exact start of
// the block.
int release_block_by_vaddr(pci_dev* dev, void* vaddr, const char* trace_format) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  memblk* blk = get_memblk_by_vaddr(dev, vaddr);
  if (!blk) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Memory region not found: 0x%p", vaddr);
  CDA_LOG(3, trace_format, static_cast<void*>(dev->memblocks), static_cast<void*>(blk));
  // The list must let go of the record first, because release_block frees it.
  remove_data(dev->memblocks, blk);
  release_block(od, blk);
  return CDA_SUCCESS;
}

int open_block_dir(os_dev* od, uint32_t index) {
  char name[16];
  // The driver names its block folders by index with at least four digits: index 7 is "0007".
  snprintf(name, sizeof(name), "%04d", static_cast<int>(index));
  return sys().openat(od->mems_dir, name, kDirFlags, 0);
}

// Fills the caller's scatter-gather array from the "sglist" text; 0 when the
// entries cover the whole buffer.
int read_sglist(int fd, uint64_t size, void* sg_list, uint64_t* sg_list_bytes) {
  // Counts down the bytes of the buffer not yet described. A size of 0 reads nothing and succeeds
  // with zero bytes filled.
  uint64_t remaining = size;
  // On entry the size of the caller's array in bytes, on return the bytes filled: room for 36
  // bytes takes three entries of 12.
  uint64_t capacity = *sg_list_bytes;
  *sg_list_bytes = 0;
  auto* out = static_cast<uint8_t*>(sg_list);
  // One byte more than is ever read, for the terminator that stops the number parsing at the end
  // of the data.
  char buf[4097];
  size_t have = 0;
  while (remaining > 0 && capacity >= sizeof(cda_sg_item)) {
    // Appends behind the unparsed rest of the previous read, so a line split between two reads
    // becomes whole again.
    const ssize_t n = sys().read(fd, buf + have, 4096 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
    buf[have] = '\0';
    size_t pos = 0;
    for (;;) {
      // A read may have ended right before a line's newline: it belongs to
      // the line already parsed, not to the next one.
      while (pos < have && buf[pos] == '\n') ++pos;
      // Stops when the buffer is covered, when the array is full, or when fewer than 25 bytes are
      // left. Such a rest counts as an incomplete line and waits for the next read.
      if (remaining == 0 || capacity < sizeof(cda_sg_item) || have - pos < 25) break;
      char* end = nullptr;
      cda_sg_item item;
      item.addr = strtoull(buf + pos, &end, 16);
      item.len = static_cast<uint32_t>(strtoul(end, &end, 16));
      const size_t parsed = static_cast<size_t>(end - buf);
      const char* nl = static_cast<const char*>(memchr(end, '\n', have - parsed));
      // Continues behind the newline. If it has not arrived yet, all data is consumed, and the
      // skip at the top of the loop drops the newline that comes with the next read.
      pos = nl ? static_cast<size_t>(nl - buf) + 1 : have;
      // Entries are 12 bytes apart, so every second 64-bit address would be misaligned in an
      // aligned array; memcpy has no such demand.
      memcpy(out, &item, sizeof(item));
      out += sizeof(item);
      capacity -= sizeof(item);
      *sg_list_bytes += sizeof(item);
      // The last entry may reach past the buffer, so the count stops at 0 instead of wrapping. For
      // 10000 bytes and entries of 4096 the rest is 5904, then 1808, then 0.
      remaining = item.len > remaining ? 0 : remaining - item.len;
    }
    // Moves the rest to the front; memmove because source and target may overlap.
    memmove(buf, buf + pos, have - pos);
    have -= pos;
    CDA_LOG(3, "Parse SG list: memblkrest %zu, sgrest %zu, readrest %zu",
            static_cast<size_t>(remaining), static_cast<size_t>(capacity), have);
    // The driver hands a long list out page by page, each from offset 0.
    if (n >= 4069) sys().lseek(fd, 0, SEEK_SET);
  }
  // Reached with bytes left when the text ended early or the caller's array was too small. The
  // entries written so far stay in the array, and *sg_list_bytes counts them.
  if (remaining != 0)
    return CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't read whole sglist: %s", strerror(errno));
  return CDA_SUCCESS;
}

}  // namespace

// Filter for scandir in open_dev: keeps names that begin with "cda".
int dirfilter(const dirent* entry) { return strncmp(entry->d_name, "cda", 3) == 0; }

// Fills s->devices and sets s->drv. If the driver folder exists, only the devices listed there are
// walked; otherwise a loadable module file is sought and all PCI devices are walked. On failure
// s->drv is left alone and the special_session is freed.
int scan_devices(session* s) {
  auto* ss = static_cast<special_session*>(calloc(1, sizeof(special_session)));
  if (!ss) return CDA_FAIL(CDA_ERR_NO_MEMORY, "No memory for special session structure");
  choose_driver_dir();
  const param* bdf = get_param_by_type(s->params, PARAM_BDF);
  if (!bdf && s->params) bdf = get_param_by_type(s->params, PARAM_BDF_STRING);
  const param* ids = s->params ? get_param_by_type(s->params, PARAM_DIDVID) : nullptr;
  // The string form counts only when no numeric filter of the same kind is given; the address
  // filter above follows the same rule.
  if (!ids && s->params) ids = get_param_by_type(s->params, PARAM_DIDVID_STRING);
  // -1 means that there is no module file for this session to load. Zero from calloc would look
  // like an open descriptor to open_dev and release_session.
  ss->ko_fd = -1;
  ss->loaded = false;
  ss->open_count = 0;

  DIR* dir = nullptr;
  int walk_fd = sys().open(sysfs_cda_drv_path, kDirFlags, 0);
  if (walk_fd >= 0) {
    CDA_LOG(3, "Driver already loaded. Check binded devices");
    // On success the stream owns walk_fd, and closedir closes it. On failure the descriptor is
    // still ours and must be closed here.
    dir = sys().fdopendir(walk_fd);
    if (!dir) {
      const int e = errno;
      sys().close(walk_fd);
      free(ss);
      return CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open cda drv dir: %s. Err: [%d] %s. Exit",
                             sysfs_cda_drv_path, e, strerror(e));
    }
  } else {
    CDA_LOG(3, "Can't open cda class dir. Try to load driver");
    ss->ko_fd = get_driver_fd();
    if (ss->ko_fd == -1) {
      // No driver is no failure of the scan: there is simply nothing to find.
      // The cause stays the last error.
      CDA_LOG(1, "Unable to open driver. Exit");
      // The session is valid with an empty device list, and release_session can free the structure
      // as usual.
      s->drv = ss;
      return CDA_SUCCESS;
    }
    char path[kPathSize];
    pcie_rooted_path(path, sizeof(path), "%s", sysfs_pci_dev_path);
    walk_fd = sys().open(path, kDirFlags, 0);
    if (walk_fd < 0) {
      const int e = errno;
      CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open device dir: %s. Err: [%d] %s. Exit", path, e,
                      strerror(e));
    } else if (!(dir = sys().fdopendir(walk_fd))) {
      sys().close(walk_fd);
      CDA_FAIL(CDA_ERR_FILE_OP, "Open sysfs directory failed. Exit");
    }
    if (!dir) {
      // No session will own the module file now, so its descriptor is closed before the structure
      // that holds it goes.
      sys().close(ss->ko_fd);
      free(ss);
      return CDA_ERR_FILE_OP;
    }
  }

  while (const dirent* e = sys().readdir(dir)) {
    // A driver folder also contains a link named "module", which is not a device.
    if (!is_symlink(walk_fd, e) || strstr(e->d_name, "module")) continue;
    // A null record means the entry was filtered out or failed; the scan goes on with the next
    // one.
    if (pci_dev* d = scan_entry(s, walk_fd, e->d_name, bdf, ids)) push_data(s->devices, d);
  }
  // Also closes walk_fd. The folders kept in the records have descriptors of their own and stay
  // open.
  sys().closedir(dir);
  s->drv = ss;
  return CDA_SUCCESS;
}

// Returns a descriptor of a module file that has passed test_load, or -1 with the cause recorded.
// Tries the folder of the running kernel first, then the library's own folder, and builds at most
// once. The caller owns the descriptor.
int get_driver_fd() {
  char folder[kPathSize] = "";
  int fd = -1;
  struct utsname u;
  if (sys().uname(&u) == 0 &&
      pcie_rooted_path(folder, sizeof(folder), "/lib/modules/%s/extra", u.release))
    fd = open_driver_file(folder);
  if (fd < 0) {
    CDA_LOG(3, "No driver in kernel modules. Try to find it in cda mods.");
    pcie_rooted_path(folder, sizeof(folder), "%s/pcilindrv", _module_path);
    struct stat st;
    if (sys().fstatat(AT_FDCWD, folder, &st, 0) != 0 || !S_ISDIR(st.st_mode))
      return CDA_FAIL_MARKED(-1, "No driver dir. Exit. %s", folder);
    fd = open_driver_file(folder);
    if (fd < 0) CDA_LOG(1, "No driver. Try to build it.");
  }
  if (fd >= 0) {
    const int loaded = test_load(fd);
    if (loaded == 0) return fd;
    sys().close(fd);
    // Refused or not removable: a rebuild would not help, and test_load has already recorded why.
    if (loaded == 1) return -1;
    CDA_LOG(1, "Cannot load the driver. Try to rebuild it.");
  }
  rebuild_driver(folder);
  // Opened anew, because the earlier descriptor, if there was one, is closed and the build may
  // have put a new file in place.
  fd = open_driver_file(folder);
  if (fd < 0) return CDA_FAIL_MARKED(-1, "Cannot open driver. Err: %s", strerror(errno));
  const int loaded = test_load(fd);
  if (loaded == 0) return fd;
  sys().close(fd);
  // Only result 2 still needs a record; for result 1 test_load has made one.
  if (loaded == 2) CDA_FAIL(CDA_ERR_FILE_OP, "Cannot load the driver. Exit.");
  return -1;
}

// Makes a scanned device usable: loads the driver if this session must, finds the device's node
// name, opens node and sysfs folders, then maps the BARs. If a step after the node lookup fails,
// what this call opened is closed again and opened stays unset. The driver, once loaded, stays
// until release_session.
int open_dev(pci_dev* dev, void*) {
  auto* od = static_cast<os_dev*>(dev->os_ctx);
  if (!od) return CDA_FAIL(CDA_ERR_INVALID_ARG, "Uninitialized OS device context. Exit");
  special_session* ss = dev->session ? dev->session->drv : nullptr;
  if (!ss) return CDA_FAIL(CDA_ERR_OTHER, "No special structure. Exit.");
  char addr[13];
  format_address(dev, addr);

  // Only the first open of a session that found no loaded driver gets here. The module receives
  // this device's identifiers as parameters.
  if (ss->ko_fd != -1 && !ss->loaded) {
    char params[64];
    snprintf(params, sizeof(params), "did=0x%x vid=0x%x", dev->did, dev->vid);
    if (sys().finit_module(ss->ko_fd, params, 0) != 0) {
      CDA_LOG(1, "Cannot load the driver. Exit.");
      return CDA_ERR_FILE_OP;
    }
    // Set before the bind step, so that release_session removes the driver even if binding fails.
    ss->loaded = true;
    char bind[kPathSize];
    snprintf(bind, sizeof(bind), "%s/bind", sysfs_cda_drv_path);
    const int fd = sys().open(bind, O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) {
      CDA_LOG(1, "Cannot attach to bind file of the driver. Exit.");
      return CDA_ERR_FILE_OP;
    }
    // Sends all 13 bytes, terminator included. A failure is only traced; a device that remains
    // unbound has no "cda" folder and fails in the directory scan below.
    if (sys().write(fd, addr, sizeof(addr)) != static_cast<ssize_t>(sizeof(addr)))
      CDA_LOG(1, "Cannot write to bind file of the driver.");
    sys().close(fd);
    CDA_LOG(3, "Driver was loaded and binded.");
  } else {
    CDA_LOG(3, "Driver was already loaded and binded.");
  }

  char cda_dir[kPathSize];
  snprintf(cda_dir, sizeof(cda_dir), "%s/%s/cda/", sysfs_cda_drv_path, addr);
  dirent** names = nullptr;
  // Exactly one name is accepted. None, several or an unreadable folder (-1) all end the open,
  // since the node could not be told.
  const int found = sys().scandir(cda_dir, &names, dirfilter, alphasort);
  char name[256] = "";
  if (found == 1) snprintf(name, sizeof(name), "%s", names[0]->d_name);
  // Saved before the names are freed, because free may change errno.
  const int scan_errno = errno;
  // scandir allocates each entry and the array separately. With -1 the loop does not run and names
  // is still null, which free accepts.
  for (int i = 0; i < found; ++i) free(names[i]);
  free(names);
  if (found != 1) {
    CDA_FAIL_MARKED(CDA_ERR_OTHER, "Can't scan dir %s. Err: [%d] %s", cda_dir, scan_errno,
                    strerror(scan_errno));
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Unable to find device name for %s Exit.", addr);
  }

  CDA_LOG(3, "Open dev: %s", name);
  char path[kPathSize];
  pcie_rooted_path(path, sizeof(path), "/dev/%s", name);
  od->node_fd = sys().open(path, O_RDWR | O_CLOEXEC, 0);
  int rc = CDA_SUCCESS;
  if (od->node_fd < 0) {
    rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open device node %s: %s", path, strerror(errno));
  } else {
    // The device's class folder, such as "<driver folder>/0000:03:00.0/cda/<name>"; "mems" and
    // "bars" are opened relative to it.
    snprintf(path, sizeof(path), "%s/%s/cda/%s", sysfs_cda_drv_path, addr, name);
    od->class_dir = sys().open(path, kDirFlags, 0);
    if (od->class_dir < 0) {
      rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open device class %s: %s", path,
                           strerror(errno));
    } else {
      // "mems" is required, because DMA blocks are found through it. "bars" is optional: a
      // negative bars_dir is no error and makes map_bars use the resource files.
      od->mems_dir = sys().openat(od->class_dir, "mems", kDirFlags, 0);
      if (od->mems_dir < 0)
        rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open mem sysfs directory: %s",
                             strerror(errno));
      else
        od->bars_dir = sys().openat(od->class_dir, "bars", kDirFlags, 0);
    }
  }
  if (rc == CDA_SUCCESS) {
    CDA_LOG(3, od->bars_dir >= 0 ? "Map cda bars" : "Map resource bars");
    int mapped = 0;
    rc = map_bars(dev, od, mapped);
    // map_bars succeeds even if it skipped each BAR, so the count is checked separately: a device
    // without a mapped BAR is not opened.
    if (mapped == 0) {
      CDA_FAIL(CDA_ERR_OTHER, "No support for the device without mapped BAR");
      rc = CDA_ERR_OTHER;
    }
    // One BAR that fails undoes those mapped before it, so a failed open leaves no mappings
    // behind.
    if (rc != CDA_SUCCESS) unmap_bars(dev, od, false);
  }
  if (rc != CDA_SUCCESS) {
    // sysfs_dir is not closed: it belongs to the scan and is needed if the open is tried again.
    close_fd(od->bars_dir);
    close_fd(od->mems_dir);
    close_fd(od->class_dir);
    close_fd(od->node_fd);
    return rc;
  }
  // Counts open devices of the session; release_session unloads the driver only when it is back at
  // 0.
  ss->open_count++;
  dev->opened = 1;
  CDA_LOG(3, "Open device %04x:%02x:%02x.%x", dev->domain, dev->bus, dev->dev, dev->func);
  return CDA_SUCCESS;
}

// Reverses open_dev and leaves the record with its sysfs folder, so the device can be opened
// again. Addresses handed out for BARs and driver-allocated blocks are invalid afterwards.
int close_dev(pci_dev* dev) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  dev->opened = 0;
  unmap_bars(dev, od, true);
  if (od->bars_dir >= 0) {
    CDA_LOG(3, "Close cda bars");
    close_fd(od->bars_dir);
  }
  if (dev->memblocks) {
    // Releases blocks the caller never freed. This must come before node_fd is closed, because
    // release_block sends its request through it.
    while (auto* blk = static_cast<memblk*>(pop_data(dev->memblocks))) {
      CDA_LOG(3, "Force memblock closing: %p", static_cast<void*>(blk));
      release_block(od, blk);
    }
  }
  close_fd(od->mems_dir);
  close_fd(od->class_dir);
  close_fd(od->node_fd);
  if (dev->session && dev->session->drv) dev->session->drv->open_count--;
  CDA_LOG(3, "Close device %04x:%02x:%02x.%x", dev->domain, dev->bus, dev->dev, dev->func);
  return CDA_SUCCESS;
}

// Does nothing when the session has no structure, so a second call is harmless. Devices should be
// closed before: with one still open the driver stays loaded.
int release_session(session* s) {
  special_session* ss = s->drv;
  if (!ss) return CDA_SUCCESS;
  if (ss->ko_fd != -1) {
    // Only a driver this session really loaded is removed; a test load was
    // undone at once by the scan.
    if (ss->open_count == 0 && ss->loaded) {
      // A driver that cannot be removed is recorded, but the session is released all the same and
      // the call succeeds.
      if (sys().delete_module(kDriverName, O_NONBLOCK) != 0)
        CDA_FAIL(CDA_ERR_FILE_OP, "Cannot remove loaded driver.");
      else
        CDA_LOG(3, "Unload driver loaded by app");
    }
    sys().close(ss->ko_fd);
  }
  free(ss);
  // close_dev tests this pointer before it touches the open count, so it must not keep pointing at
  // freed memory.
  s->drv = nullptr;
  return CDA_SUCCESS;
}

// Ends what the scan built behind the record; the pci_dev itself is not freed. Call close_dev
// first: only sysfs_dir is closed here, and the other descriptors would be lost with the os_dev.
int release_dev(pci_dev* dev) {
  auto* od = static_cast<os_dev*>(dev->os_ctx);
  if (od) {
    close_fd(od->sysfs_dir);
    free(od);
  }
  // From here on ctx_of refuses the device instead of using freed memory.
  dev->os_ctx = nullptr;
  CDA_LOG(3, "Release pointers to device %04x:%02x:%02x.%x", dev->domain, dev->bus, dev->dev,
          dev->func);
  return CDA_SUCCESS;
}

// BAR accessors: exactly one access of their width.
uint8_t read8(void* bar, uint64_t offset, void*) {
  // The error is recorded with code 0 and all bits set are returned, the value a read from an
  // absent PCIe device usually gives. Callers that must tell the two apart look at the last error.
  // The wider reads do the same.
  if (!bar) return CDA_FAIL(0, "No MMIO BAR or wrong BAR number"), 0xFF;
  // volatile keeps the access: a register read may have effects, so the compiler must not drop,
  // repeat or merge it. The offset is not compared with the BAR size here; that is up to the
  // caller.
  return *reinterpret_cast<volatile uint8_t*>(static_cast<uint8_t*>(bar) + offset);
}
uint16_t read16(void* bar, uint64_t offset, void*) {
  if (!bar) return CDA_FAIL(0, "No MMIO BAR or wrong BAR number"), 0xFFFF;
  return *reinterpret_cast<volatile uint16_t*>(static_cast<uint8_t*>(bar) + offset);
}
// The 32-bit pair also orders: a write publishes what the host wrote before it
// (a ring index after its message), a read comes before whatever the host
// reads after it (a reply after its completion word). Plain moves on x86-64,
// stlr and ldar on AArch64.
uint32_t read32(void* bar, uint64_t offset, void*) {
  if (!bar) return CDA_FAIL(0, "No MMIO BAR or wrong BAR number"), 0xFFFFFFFFu;
  return __atomic_load_n(reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(bar) + offset),
                         __ATOMIC_ACQUIRE);
}
uint64_t read64(void* bar, uint64_t offset, void*) {
  if (!bar) return CDA_FAIL(0, "No MMIO BAR or wrong BAR number"), ~uint64_t{0};
  // A single 64-bit load without the ordering that read32 gives; the same holds for write64
  // against write32.
  return *reinterpret_cast<volatile uint64_t*>(static_cast<uint8_t*>(bar) + offset);
}
void write8(void* bar, uint64_t offset, uint8_t value, void*) {
  // A write without a BAR is dropped. With no return value, the last error is the only sign of it,
  // here and in the wider writes.
  if (!bar) return (void)CDA_FAIL(0, "No MMIO BAR or wrong BAR number");
  *reinterpret_cast<volatile uint8_t*>(static_cast<uint8_t*>(bar) + offset) = value;
}
void write16(void* bar, uint64_t offset, uint16_t value, void*) {
  if (!bar) return (void)CDA_FAIL(0, "No MMIO BAR or wrong BAR number");
  *reinterpret_cast<volatile uint16_t*>(static_cast<uint8_t*>(bar) + offset) = value;
}
void write32(void* bar, uint64_t offset, uint32_t value, void*) {
  if (!bar) return (void)CDA_FAIL(0, "No MMIO BAR or wrong BAR number");
  __atomic_store_n(reinterpret_cast<volatile uint32_t*>(static_cast<uint8_t*>(bar) + offset), value,
                   __ATOMIC_RELEASE);
}
void write64(void* bar, uint64_t offset, uint64_t value, void*) {
  if (!bar) return (void)CDA_FAIL(0, "No MMIO BAR or wrong BAR number");
  *reinterpret_cast<volatile uint64_t*>(static_cast<uint8_t*>(bar) + offset) = value;
}

// Finds a block by the exact start address; an address inside a block is not found. Allocated
// blocks and mapped user buffers share the list, so callers look at paddr to tell them apart.
memblk* get_memblk_by_vaddr(pci_dev* dev, void* vaddr) {
  if (!dev || !dev->memblocks) return nullptr;
  CDA_LOG(3, "CHK MEMBLK: list %p, memblk %p", static_cast<void*>(dev->memblocks),
          static_cast<void*>(dev->memblocks->head));
  memblk* found = nullptr;
  // The walk always runs to its end, which releases its iterator.
  for (auto* blk = static_cast<memblk*>(iterate(dev->memblocks)); blk;
       blk = static_cast<memblk*>(next(dev->memblocks))) {
    CDA_LOG(3, "CHK MEMBLK: vaddr 0x%p, size 0x%x, idx %d, fd %d",
            reinterpret_cast<void*>(blk->vaddr), blk->size, static_cast<int>(blk->index), blk->fd);
    // The first match is kept while the walk goes on to the end.
    if (!found && blk->vaddr == reinterpret_cast<uint64_t>(vaddr)) found = blk;
  }
  return found;
}

// The driver allocates the block and returns its index. The index leads to a folder under "mems"
// that gives the bus address, the size and a file to map. Only a block that came through all steps
// is listed and reported through vaddr and paddr.
int pcie_memalloc(pci_dev* dev, size_t size, void** vaddr, uint64_t* paddr, void*) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  cda_alloc_req req{static_cast<uint32_t>(size), 0};
  if (sys().ioctl(od->node_fd, CDA_IOCTL_ALLOC, &req) < 0)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Can't alloc memory: %s", strerror(errno));
  CDA_LOG(3, "Driver block index: %x", req.index);
  int rc = CDA_SUCCESS;
  int dir = -1;
  auto* blk = static_cast<memblk*>(calloc(1, sizeof(memblk)));
  if (!blk) {
    rc = CDA_FAIL_MARKED(CDA_ERR_NO_MEMORY, "Can't alloc memory descriptor: %s", strerror(errno));
  } else {
    // Set before the first step that can fail, so the cleanup does not close descriptor 0.
    blk->fd = -1;
    dir = open_block_dir(od, req.index);
    if (dir < 0) {
      rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open memblk's sysfs dir: %s", strerror(errno));
    } else {
      blk->index = req.index;
      blk->paddr = read_attr(dir, "paddr");
      // The size comes from the driver, not from the argument; mapping and unmapping both use this
      // value.
      blk->size = static_cast<uint32_t>(read_attr(dir, "req_size"));
      blk->fd = sys().openat(dir, "mmap", O_RDWR | O_CLOEXEC, 0);
      if (blk->fd < 0) {
        rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open memblk with id 0x%x: %s", req.index,
                             strerror(errno));
      } else {
        void* p = sys().mmap(nullptr, blk->size, PROT_READ | PROT_WRITE, MAP_SHARED, blk->fd, 0);
        if (p == MAP_FAILED) {
          rc = CDA_FAIL_MARKED(CDA_ERR_OTHER, "Can't mmap memblk: %s", strerror(errno));
        } else {
          blk->vaddr = reinterpret_cast<uint64_t>(p);
        }
      }
    }
  }
  if (rc == CDA_SUCCESS) {
    // From here the list holds the record, until pcie_memfree or close_dev releases it.
    push_data(dev->memblocks, blk);
    *vaddr = reinterpret_cast<void*>(blk->vaddr);
    *paddr = blk->paddr;
    // The folder was needed only to reach its files; blk->fd stays open until release_block.
    sys().close(dir);
    return CDA_SUCCESS;
  }
  // No munmap is needed here: the mapping is the last step that can fail, so an error means there
  // is none.
  if (dir >= 0) sys().close(dir);
  if (blk && blk->fd >= 0) sys().close(blk->fd);
  free(blk);
  // The driver must not keep a block that nobody lists.
  block_ref undo{req.index, static_cast<uint32_t>(size)};
  sys().ioctl(od->node_fd, CDA_IOCTL_FREE, &undo);
  return rc;
}

int pcie_memfree(pci_dev* dev, void* vaddr) {
  return release_block_by_vaddr(dev, vaddr, "REM MEMBLK 1: list %p, memblk %p");
}

int pcie_memunmap(pci_dev* dev, void* buf) {
  return release_block_by_vaddr(dev, buf, "REM MEMBLK 2: list %p, memblk %p");
}

// Makes a caller's buffer reachable by DMA and describes it as scatter-gather entries. The buffer
// stays the caller's and must remain valid until pcie_memunmap or close_dev. Mapping the same
// start address again only rereads the list of the existing mapping.
int pcie_memmap(pci_dev* dev, void* buf, size_t size, void* sg_list, uint64_t* sg_list_bytes,
                void*) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  memblk* blk = get_memblk_by_vaddr(dev, buf);
  // A block that the driver allocated at this address does not count as a mapped user buffer.
  if (blk && blk->paddr != MEMBLK_USER_BUFFER) blk = nullptr;
  const bool listed = blk != nullptr;
  int rc = CDA_SUCCESS;
  int dir = -1;
  if (listed) {
    // Mapped before: read its list again from the start.
    CDA_LOG(3, "memmap block index %04d", static_cast<int>(blk->index));
    // The earlier reading left the file position behind the entries.
    sys().lseek(blk->fd, 0, SEEK_SET);
    return read_sglist(blk->fd, size, sg_list, sg_list_bytes);
  }
  cda_map_req req{reinterpret_cast<uint64_t>(buf), static_cast<uint32_t>(size), 0};
  if (sys().ioctl(od->node_fd, CDA_IOCTL_MAP, &req) < 0)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Request map buffer for DMA failed: %s",
                           strerror(errno));
  blk = static_cast<memblk*>(calloc(1, sizeof(memblk)));
  if (!blk) {
    rc = CDA_FAIL_MARKED(CDA_ERR_NO_MEMORY, "Can't alloc memory descriptor: %s", strerror(errno));
  } else {
    blk->index = req.index;
    blk->size = static_cast<uint32_t>(size);
    blk->fd = -1;
    blk->vaddr = reinterpret_cast<uint64_t>(buf);
    // The marker makes release_block leave the memory alone and send UNMAP instead of FREE.
    blk->paddr = MEMBLK_USER_BUFFER;
    CDA_LOG(3, "memmap block index %04d", static_cast<int>(blk->index));
    dir = open_block_dir(od, blk->index);
    if (dir < 0) {
      rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open memblk id 0x%x sysfs dir: %s",
                           blk->index, strerror(errno));
    } else {
      blk->fd = sys().openat(dir, "sglist", O_RDONLY | O_CLOEXEC, 0);
      if (blk->fd < 0)
        rc = CDA_FAIL_MARKED(CDA_ERR_FILE_OP, "Can't open memblk with id 0x%x: %s", blk->index,
                             strerror(errno));
      else
        rc = read_sglist(blk->fd, size, sg_list, sg_list_bytes);
    }
  }
  // Listed only once the entries cover the whole buffer. If the caller's array was too small, the
  // mapping is undone below, and the call can be repeated with a larger array.
  if (rc == CDA_SUCCESS) {
    CDA_LOG(3, "Add memblk: vaddr 0x%p, size 0x%zu, idx %d, fd %d to %p list, blk %p", buf, size,
            static_cast<int>(blk->index), blk->fd, static_cast<void*>(dev->memblocks),
            static_cast<void*>(blk));
    push_data(dev->memblocks, blk);
    sys().close(dir);
    return CDA_SUCCESS;
  }
  if (dir >= 0) sys().close(dir);
  if (blk && blk->fd >= 0) sys().close(blk->fd);
  free(blk);
  block_ref undo{req.index, static_cast<uint32_t>(size)};
  // Without this the driver would keep a mapping that no list entry could ever release.
  sys().ioctl(od->node_fd, CDA_IOCTL_UNMAP, &undo);
  return rc;
}

int intr_lock(pci_dev* dev, int type, int count, void*) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  CDA_LOG(3, "Try lock interrupts: type %d, count %d", type, count);
  cda_intr_lock_req req{type, count};
  if (sys().ioctl(od->node_fd, CDA_IOCTL_INTR_LOCK, &req) < 0)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Request lock interrupt failed: %s", strerror(errno));
  return CDA_SUCCESS;
}

int intr_unlock(pci_dev* dev) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  CDA_LOG(3, "Try unlock interrupts");
  // ETIME from the driver is accepted as success, here and in intr_cancel.
  if (sys().ioctl(od->node_fd, CDA_IOCTL_INTR_UNLOCK, nullptr) < 0 && errno != ETIME)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Unlock interrupt requests failed: %s",
                           strerror(errno));
  CDA_LOG(2, "Release interrupt lock on device");
  return CDA_SUCCESS;
}

int intr_request(pci_dev* dev, int vector, int timeout_us, bool flag, void*) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  CDA_LOG(3, "Request interrupt: timeout %d", timeout_us);
  cda_intr_wait_req req{};
  req.vector = vector;
  // Widened with its sign, so a negative timeout stays negative, which the request takes as no
  // limit.
  req.timeout_us = static_cast<int64_t>(timeout_us);
  req.flag = flag ? 1 : 0;
  if (sys().ioctl(od->node_fd, CDA_IOCTL_INTR_WAIT, &req) < 0) {
    // An expired wait is an ordinary outcome: it returns its own positive code and leaves the last
    // error untouched.
    if (errno == ETIME) return CDA_TIMEOUT_EXPIRED;
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Request interrupt failed: %s", strerror(errno));
  }
  return CDA_SUCCESS;
}

// The vector is ignored: the request carries no argument, so it cannot be limited to one vector.
int intr_cancel(pci_dev* dev, int) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  if (sys().ioctl(od->node_fd, CDA_IOCTL_INTR_CANCEL, nullptr) < 0 && errno != ETIME)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Cancel interrupt requests failed: %s",
                           strerror(errno));
  CDA_LOG(2, "Sent a cancel of interrupt requests");
  return CDA_SUCCESS;
}

int aquire_semaphore(pci_dev* dev, int id, uint64_t timeout, void*) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  // Unsigned on purpose: an id below the first wraps to a huge number, so the single test against
  // 15 rejects both sides. The first id plus 3 gives 3; the first id minus 1 gives 4294967295.
  const uint32_t index = static_cast<uint32_t>(id) - CDA_HW_SEM_FIRST;
  if (index > 15) return CDA_FAIL(CDA_ERR_NOT_IMPLEMENTED, "Invalid semaphore id: %d", id);
  CDA_LOG(3, "Try aquire semaphore %d", static_cast<int>(index));
  cda_sem_take_req req{};
  req.index = index;
  req.timeout = timeout;
  // The result has three meanings: negative is an error with errno set, 1 means that someone else
  // holds the semaphore, and other values mean it was taken.
  const int rc = sys().ioctl(od->node_fd, CDA_IOCTL_SEM_TAKE, &req);
  if (rc < 0)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "Cannot aquire semaphore: %s", strerror(errno));
  // CDA_BUSY is positive, so a caller testing only for negative codes would take it for success.
  // Unlike an expired interrupt wait, it is recorded as the last error.
  if (rc == 1) return CDA_FAIL(CDA_BUSY, "Semaphore is busy");
  CDA_LOG(2, "Device semaphore 0x%x aquired", static_cast<unsigned>(id));
  return CDA_SUCCESS;
}

int release_semaphore(pci_dev* dev, int id, void*) {
  os_dev* od = ctx_of(dev);
  if (!od) return CDA_ERR_INVALID_ARG;
  // The same mapping from id to index as in aquire_semaphore; the two must stay alike, or a
  // release would hit a different semaphore.
  const uint32_t index = static_cast<uint32_t>(id) - CDA_HW_SEM_FIRST;
  if (index > 15) return CDA_FAIL(CDA_ERR_NOT_IMPLEMENTED, "Invalid semaphore id: %d", id);
  CDA_LOG(3, "Try release semaphore %d", static_cast<int>(index));
  cda_sem_release_req req{index, 0};
  if (sys().ioctl(od->node_fd, CDA_IOCTL_SEM_RELEASE, &req) < 0)
    return CDA_FAIL_MARKED(CDA_ERR_OTHER, "%s", strerror(errno));
  CDA_LOG(2, "Device semaphore 0x%x released", static_cast<unsigned>(id));
  return CDA_SUCCESS;
}
