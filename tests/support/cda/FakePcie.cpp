#include "FakePcie.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "cda/pcie_drv_lin.h"
#include "cda/pcie_platform.h"

namespace fs = std::filesystem;

namespace zqtest::cda {
namespace {

FakePcie* g_fake = nullptr;

void writeText(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

std::string fdPath(int fd) {
  char link[64], target[4096];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, target, sizeof(target) - 1);
  if (n <= 0) return "?";
  target[n] = '\0';
  return target;
}

int fakeFinitModule(int fd, const char* params, int) { return g_fake->onFinitModule(fd, params); }
int fakeDeleteModule(const char* name, unsigned int flags) {
  return g_fake->onDeleteModule(name, flags);
}
int fakeIoctl(int fd, unsigned long request, void* arg) {
  return g_fake->onIoctl(fd, request, arg);
}
ssize_t fakeWrite(int fd, const void* buf, size_t count) { return g_fake->onWrite(fd, buf, count); }
int fakeOpen(const char* path, int flags, mode_t mode) { return g_fake->onOpen(path, flags, mode); }
int fakeUname(struct utsname* u) {
  if (pcie_real_sys().uname(u) != 0) return -1;
  snprintf(u->release, sizeof(u->release), "%s", g_fake->kernelRelease().c_str());
  return 0;
}
int fakeOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  return g_fake->onOpenat(dirfd, path, flags, mode);
}
ssize_t fakeRead(int fd, void* buf, size_t count) { return g_fake->onRead(fd, buf, count); }
off_t fakeLseek(int fd, off_t offset, int whence) { return g_fake->onLseek(fd, offset, whence); }
int fakeClose(int fd) { return g_fake->onClose(fd); }
int fakeSpawn(char* const argv[], pid_t* pid, int* out_fd) {
  return g_fake->onSpawn(argv, pid, out_fd);
}
int fakeWaitpid(pid_t pid, int* status) {
  if (status) *status = 0;
  return g_fake->onWaitpid(pid);
}
void* fakeMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return g_fake->onMmap(addr, length, prot, flags, fd, offset);
}
int fakeMunmap(void* addr, size_t length) { return g_fake->onMunmap(addr, length); }

// The driver's request numbers by number field, from its interface: type
// 'C', size field 8, with their directions. Nothing else is a request of it.
constexpr unsigned long kRequests[] = {
    0,
    _IOWR('C', 1, uint64_t),  // allocate a DMA block
    _IOW('C', 2, uint64_t),   // free it
    _IOWR('C', 3, uint64_t),  // map a user buffer
    _IOW('C', 4, uint64_t),   // unmap it
    _IOWR('C', 5, uint64_t),  // lock interrupts
    _IOW('C', 6, uint64_t),   // unlock them
    _IOWR('C', 7, uint64_t),  // wait for an interrupt
    _IOWR('C', 8, uint64_t),  // cancel the waits
    _IOW('C', 9, uint64_t),   // take a hardware semaphore
    _IOW('C', 10, uint64_t),  // release it
};

// The number field of one of the driver's requests; 0 for anything else.
unsigned requestNr(unsigned long request) {
  const unsigned nr = static_cast<unsigned>(request & 0xFF);
  return nr >= 1 && nr <= 10 && kRequests[nr] == request ? nr : 0;
}

constexpr size_t requestArgSize(unsigned nr) {
  constexpr size_t sizes[] = {0, 8, 8, 16, 8, 8, 0, 24, 0, 16, 8};
  return nr <= 10 ? sizes[nr] : 0;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

FakePcie::FakePcie() {
  if (g_fake) throw std::logic_error("one FakePcie at a time");
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zq_fake_pcie.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot make the fake root");
  // Without links in it, so that paths seen through descriptors compare equal.
  root_ = fs::canonical(tmpl).string();
  fs::create_directories(root_ + "/sys/bus/pci/devices");
  fs::create_directories(root_ + "/sys/bus/pci/drivers");
  fs::create_directories(root_ + "/sys/devices/pci0000:00");
  fs::create_directories(root_ + "/dev");
  fs::create_directories(root_ + "/lib/modules/" + kernelRelease());
  // A plain PCI function of the host that the driver never takes.
  FakeCard host;
  host.address = "0000:00:00.0";
  host.vendor = 0x8086;
  host.device = 0x1237;
  host.cls = 0x060000;
  host.bars = {};
  addCard(host);
  g_fake = this;
  pcie_sys_calls& calls = pcie_sys();
  calls = pcie_real_sys();
  calls.finit_module = fakeFinitModule;
  calls.delete_module = fakeDeleteModule;
  calls.ioctl = fakeIoctl;
  calls.write = fakeWrite;
  calls.open = fakeOpen;
  calls.uname = fakeUname;
  calls.spawn = fakeSpawn;
  calls.openat = fakeOpenat;
  calls.read = fakeRead;
  calls.lseek = fakeLseek;
  calls.close = fakeClose;
  calls.waitpid = fakeWaitpid;
  calls.mmap = fakeMmap;
  calls.munmap = fakeMunmap;
  pcie_set_root(root_.c_str());
}

FakePcie::~FakePcie() {
  if (build_writer_.joinable()) build_writer_.join();
  for (const Mapping& m : mappings_) munmap(m.addr, m.size);
  pcie_sys() = pcie_real_sys();
  pcie_set_root("");
  g_fake = nullptr;
  std::error_code ec;
  fs::remove_all(root_, ec);
}

std::string FakePcie::driverDir() const { return root_ + "/sys/bus/pci/drivers/cda"; }
std::string FakePcie::deviceDir(const std::string& address) const {
  return root_ + "/sys/devices/pci0000:00/" + address;
}
std::string FakePcie::nodeName(const std::string& address) const {
  const Card* c = cardByAddress(address);
  return c ? c->node : std::string();
}
std::string FakePcie::classDir(const std::string& address) const {
  return deviceDir(address) + "/cda/" + nodeName(address);
}
std::string FakePcie::kernelModuleDir() const {
  return root_ + "/lib/modules/" + kernelRelease() + "/extra";
}
std::string FakePcie::driverSourceDir() const { return root_ + "/dev/pcilindrv"; }

void FakePcie::addCard(const FakeCard& desc) {
  Card card;
  card.desc = desc;
  card.dir = deviceDir(desc.address);
  card.node = "cda" + std::to_string(cards_.size());
  fs::create_directories(card.dir);
  writeText(card.dir + "/vendor", hex(desc.vendor) + "\n");
  writeText(card.dir + "/device", hex(desc.device) + "\n");
  writeText(card.dir + "/class", hex(desc.cls) + "\n");
  writeText(card.dir + "/subsystem_vendor", hex(desc.subsystemVendor) + "\n");
  writeText(card.dir + "/subsystem_device", hex(desc.subsystemDevice) + "\n");
  writeText(card.dir + "/revision", hex(desc.revision) + "\n");
  std::string resource;
  uint64_t next = 0xf0000000;
  for (int k = 0; k < 7; ++k) {
    char line[80];
    const uint64_t size = k < 6 ? desc.bars[k] : 0;
    if (size == 0) {
      snprintf(line, sizeof(line), "0x%016x 0x%016x 0x%016x\n", 0, 0, 0);
    } else {
      const uint64_t flags = k < 6 && desc.ioBar[k] ? 0x101 : (k < 6 && desc.prefetch[k] ? 0x4220C : 0x40200);
      snprintf(line, sizeof(line), "0x%016llx 0x%016llx 0x%016llx\n",
               static_cast<unsigned long long>(next),
               static_cast<unsigned long long>(next + size - 1),
               static_cast<unsigned long long>(flags));
      next += size;
      if (!desc.ioBar[k]) {
        const std::string file = card.dir + "/resource" + std::to_string(k);
        writeText(file, "");
        if (truncate(file.c_str(), static_cast<off_t>(size)) != 0)
          throw std::runtime_error("cannot size " + file);
      }
    }
    resource += line;
  }
  writeText(card.dir + "/resource", resource);
  if (desc.bridge) fs::create_directories(card.dir + "/bus_pci");
  fs::create_symlink("../../../devices/pci0000:00/" + desc.address,
                     root_ + "/sys/bus/pci/devices/" + desc.address);
  cards_.push_back(card);
}

FakePcie::Card* FakePcie::cardByAddress(const std::string& address) {
  for (Card& c : cards_)
    if (c.desc.address == address) return &c;
  return nullptr;
}
const FakePcie::Card* FakePcie::cardByAddress(const std::string& address) const {
  for (const Card& c : cards_)
    if (c.desc.address == address) return &c;
  return nullptr;
}
FakePcie::Card* FakePcie::cardByNode(int fd) {
  for (Card& c : cards_)
    if (c.bound && sameFile(fd, root_ + "/dev/" + c.node)) return &c;
  return nullptr;
}

void FakePcie::createDriverDir() {
  const std::string d = driverDir();
  fs::create_directories(d);
  writeText(d + "/bind", "");
  writeText(d + "/unbind", "");
  writeText(d + "/new_id", "");
  fs::create_directories(root_ + "/sys/module/cdapci");
  std::error_code ec;
  fs::create_symlink("../../../../module/cdapci", d + "/module", ec);
}

void FakePcie::removeDriverDir() {
  for (Card& c : cards_)
    if (c.bound) unbind(c);
  std::error_code ec;
  fs::remove_all(driverDir(), ec);
  fs::remove_all(root_ + "/sys/module/cdapci", ec);
}

void FakePcie::loadDriver(const std::vector<std::string>& boundCards) {
  createDriverDir();
  ids_known_ = false;
  for (const std::string& a : boundCards)
    if (Card* c = cardByAddress(a)) bind(*c);
}

bool FakePcie::driverLoaded() const { return fs::exists(driverDir()); }

bool FakePcie::bound(const std::string& address) const {
  const Card* c = cardByAddress(address);
  return c && c->bound;
}

void FakePcie::bind(Card& c) {
  if (c.bound) return;
  c.bound = true;
  fs::create_symlink("../../../../devices/pci0000:00/" + c.desc.address,
                     driverDir() + "/" + c.desc.address);
  const std::string cls = c.dir + "/cda/" + c.node;
  fs::create_directories(cls + "/mems");
  for (int extra = 1; extra < c.desc.cdaNames; ++extra)
    fs::create_directories(c.dir + "/cda/" + c.node + "x" + std::to_string(extra));
  if (c.desc.driverBars) {
    for (int k = 0; k < 6; ++k) {
      if (c.desc.bars[k] == 0 || c.desc.ioBar[k]) continue;
      const std::string bar = cls + "/bars/mmio_bar" + std::to_string(k);
      fs::create_directories(bar);
      // The driver's mapping file shows the same memory as the resource file.
      fs::create_symlink("../../../../resource" + std::to_string(k), bar + "/mmap");
    }
  }
  writeText(root_ + "/dev/" + c.node, "");
}

void FakePcie::unbind(Card& c) {
  if (!c.bound) return;
  c.bound = false;
  std::error_code ec;
  fs::remove(driverDir() + "/" + c.desc.address, ec);
  fs::remove_all(c.dir + "/cda", ec);
  fs::remove(root_ + "/dev/" + c.node, ec);
}

void FakePcie::putKernelModule() { writeText(kernelModuleDir() + "/cdapci.ko", "ELF module\n"); }

void FakePcie::makeDriverSources(bool withModule) {
  writeText(driverSourceDir() + "/Makefile", "obj-m += cdapci.o\n");
  if (withModule) writeText(driverSourceDir() + "/cdapci.ko", "ELF module\n");
}

void FakePcie::writeResource(const std::string& address, int bar, uint64_t offset,
                             const std::vector<uint8_t>& bytes) {
  std::fstream f(deviceDir(address) + "/resource" + std::to_string(bar),
                 std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> FakePcie::readResource(const std::string& address, int bar, uint64_t offset,
                                            size_t len) {
  std::vector<uint8_t> out(len);
  std::ifstream f(deviceDir(address) + "/resource" + std::to_string(bar), std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(len));
  return out;
}

std::vector<unsigned> FakePcie::requestNumbers() const {
  std::vector<unsigned> out;
  for (const FakeRequest& r : requests) out.push_back(r.nr);
  return out;
}

std::string FakePcie::blockDir(const std::string& address, uint32_t index) const {
  char name[16];
  snprintf(name, sizeof(name), "%04u", index);
  return classDir(address) + "/mems/" + name;
}

bool FakePcie::blockExists(const std::string& address, uint32_t index) const {
  return fs::exists(blockDir(address, index));
}

void FakePcie::scriptWait(WaitOutcome outcome, int err) {
  std::lock_guard<std::mutex> lock(irq_mutex_);
  waits_.emplace_back(outcome, err);
}

void FakePcie::fireInterrupt() {
  std::lock_guard<std::mutex> lock(irq_mutex_);
  ++fires_;
  irq_cond_.notify_all();
}

std::vector<int64_t> FakePcie::waitTimeouts() {
  std::lock_guard<std::mutex> lock(irq_mutex_);
  return wait_timeouts_;
}

int FakePcie::onFinitModule(int fd, const char* params) {
  loads.push_back({fdPath(fd), params ? params : ""});
  int err = 0;
  if (!loadResults.empty()) {
    err = loadResults.front();
    loadResults.pop_front();
  }
  if (err == 0 && driverLoaded()) err = EEXIST;  // a module of that name is loaded
  if (err != 0) {
    errno = err;
    return -1;
  }
  createDriverDir();
  unsigned did = 0, vid = 0;
  ids_known_ = params && sscanf(params, "did=0x%x vid=0x%x", &did, &vid) == 2;
  loaded_did_ = did;
  loaded_vid_ = vid;
  return 0;
}

int FakePcie::onDeleteModule(const char* name, unsigned flags) {
  unloads.push_back(name ? name : "");
  unloadFlags.push_back(flags);
  int err = 0;
  if (!unloadResults.empty()) {
    err = unloadResults.front();
    unloadResults.pop_front();
  }
  if (err == 0 && !driverLoaded()) err = ENOENT;
  if (err == 0 && !driver_fds_.empty()) {
    // In use: a kernel refuses at once under O_NONBLOCK, and otherwise waits
    // until the last user has gone.
    if (!(flags & O_NONBLOCK))
      ADD_FAILURE() << "unloading a driver in use without O_NONBLOCK blocks";
    err = EWOULDBLOCK;
  }
  if (err != 0) {
    errno = err;
    return -1;
  }
  removeDriverDir();
  ids_known_ = false;
  return 0;
}

bool FakePcie::bindable(const Card& c) const {
  return !ids_known_ || (c.desc.device == loaded_did_ && c.desc.vendor == loaded_vid_);
}

ssize_t FakePcie::onWrite(int fd, const void* buf, size_t count) {
  if (const int err = writeErrors.empty() ? 0 : injectedError(writeErrors, fdPath(fd))) {
    errno = err;
    return -1;
  }
  if (!driverLoaded() || !sameFile(fd, driverDir() + "/bind"))
    return pcie_real_sys().write(fd, buf, count);
  const std::string address(static_cast<const char*>(buf),
                            strnlen(static_cast<const char*>(buf), count));
  Card* c = cardByAddress(address);
  // The driver takes only devices of its identifiers.
  if (!c || !bindable(*c)) {
    errno = ENODEV;
    return -1;
  }
  const ssize_t n = pcie_real_sys().write(fd, buf, count);
  if (n >= 0) bind(*c);
  return n;
}

int FakePcie::injectedError(const std::map<std::string, int>& errors,
                            const std::string& path) const {
  if (errors.empty()) return 0;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  for (const auto& [key, err] : errors)
    if (key == path || fs::weakly_canonical(key, ec) == real) return err;
  return 0;
}

void FakePcie::noteOpened(int fd, const std::string& path) {
  for (const Card& c : cards_) {
    if (!c.bound) continue;
    if (path == root_ + "/dev/" + c.node ||
        startsWith(path, c.dir + "/cda/" + c.node + "/bars/"))
      driver_fds_.insert(fd);
  }
}

int FakePcie::interruptWait(int64_t timeout_us) {
  std::unique_lock<std::mutex> lock(irq_mutex_);
  wait_timeouts_.push_back(timeout_us);
  if (!waits_.empty()) {
    const auto [outcome, err] = waits_.front();
    waits_.pop_front();
    if (outcome == WaitOutcome::Fire) return 0;
    errno = outcome == WaitOutcome::Timeout ? ETIME : err;
    return -1;
  }
  // No limit is still bounded here, so that a broken test cannot hang.
  const auto limit = std::chrono::microseconds(timeout_us < 0 ? 10'000'000 : timeout_us);
  const bool woke = irq_cond_.wait_for(lock, limit, [&] { return fires_ > 0 || cancelled_; });
  if (woke && fires_ > 0) {
    --fires_;
    return 0;
  }
  if (woke && cancelled_) {
    cancelled_ = false;
    errno = ECANCELED;
    return -1;
  }
  errno = ETIME;
  return -1;
}

int FakePcie::onIoctl(int fd, unsigned long request, void* arg) {
  const unsigned nr = requestNr(request);
  FakeRequest rec{request, static_cast<unsigned>(request & 0xFF), arg == nullptr, {}};
  if (arg && requestArgSize(nr))
    rec.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + requestArgSize(nr));
  Card* card = nullptr;
  {
    // Threads may wait for interrupts at the same time.
    std::lock_guard<std::mutex> lock(requests_mutex_);
    requests.push_back(rec);
    if (nr == 0) {
      errno = ENOTTY;
      return -1;
    }
    card = cardByNode(fd);
    if (!card) {
      errno = ENODEV;
      return -1;
    }
    if (auto it = failNext.find(nr); it != failNext.end()) {
      errno = it->second;
      failNext.erase(it);
      return -1;
    }
  }
  const std::string cls = card->dir + "/cda/" + card->node;
  switch (nr) {
    case 1: {
      auto* req = static_cast<cda_alloc_req*>(arg);
      if (largestBlock && req->size > largestBlock) {
        errno = ENOMEM;
        return -1;
      }
      req->index = ++card->nextBlock;
      const uint64_t size = (uint64_t{req->size} + 4095) & ~uint64_t{4095};
      const std::string dir = blockDir(card->desc.address, req->index);
      writeText(dir + "/paddr", hex(dmaBusBase + uint64_t{req->index} * 0x1000000) + "\n");
      writeText(dir + "/req_size", std::to_string(size) + "\n");
      DmaBlock block{card->desc.address, req->index, dmaBusBase + uint64_t{req->index} * 0x1000000,
                     size};
      if (!omitBlockMmap) {
        writeText(dir + "/mmap", "");
        if (truncate((dir + "/mmap").c_str(), static_cast<off_t>(size)) != 0) return -1;
        struct stat st;
        if (stat((dir + "/mmap").c_str(), &st) == 0) {
          block.dev = st.st_dev;
          block.ino = st.st_ino;
        }
      }
      omitBlockMmap = false;
      std::lock_guard<std::mutex> lock(map_mutex_);
      dma_blocks_.push_back(block);
      return 0;
    }
    case 2:
    case 4: {
      auto* ref = static_cast<uint32_t*>(arg);
      dropBlock(card->desc.address, ref[0]);
      std::error_code ec;
      fs::remove_all(blockDir(card->desc.address, ref[0]), ec);
      return 0;
    }
    case 3: {
      auto* req = static_cast<cda_map_req*>(arg);
      req->index = ++card->nextBlock;
      std::string text = nextSgList;
      nextSgList.clear();
      if (text.empty()) {
        std::lock_guard<std::mutex> lock(map_mutex_);
        dma_blocks_.push_back({card->desc.address, req->index,
                               0x90000000 + uint64_t{req->index} * 0x1000000, req->size, 0, 0,
                               reinterpret_cast<uint8_t*>(req->vaddr)});
      }
      if (text.empty()) {
        // One segment per 4 KiB page the buffer touches.
        uint64_t addr = req->vaddr;
        uint64_t left = req->size;
        uint64_t bus = 0x90000000 + uint64_t{req->index} * 0x1000000;
        while (left > 0) {
          const uint64_t len = std::min<uint64_t>(left, 4096 - (addr & 4095));
          char line[40];
          snprintf(line, sizeof(line), "%016llx %08llx\n", static_cast<unsigned long long>(bus),
                   static_cast<unsigned long long>(len));
          text += line;
          addr += len;
          bus += len;
          left -= len;
        }
      }
      writeText(blockDir(card->desc.address, req->index) + "/sglist", text);
      return 0;
    }
    case 5:
    case 6:
      return 0;
    case 7: {
      auto* req = static_cast<cda_intr_wait_req*>(arg);
      return interruptWait(req->timeout_us);
    }
    case 8: {
      std::lock_guard<std::mutex> lock(irq_mutex_);
      cancelled_ = true;
      irq_cond_.notify_all();
      return 0;
    }
    case 9: {
      auto* req = static_cast<cda_sem_take_req*>(arg);
      if (req->index > 15) {
        errno = EINVAL;
        return -1;
      }
      if (semHeld[req->index]) return 1;
      semHeld[req->index] = true;
      return 0;
    }
    case 10: {
      auto* req = static_cast<cda_sem_release_req*>(arg);
      if (req->index > 15) {
        errno = EINVAL;
        return -1;
      }
      semHeld[req->index] = false;
      return 0;
    }
  }
  return 0;
}

int FakePcie::onOpen(const char* path, int flags, mode_t mode) {
  if (const int err = injectedError(openErrors, path)) {
    errno = err;
    return -1;
  }
  const int fd = pcie_real_sys().open(path, flags, mode);
  if (fd >= 0) noteOpened(fd, fs::path(path).lexically_normal().string());
  return fd;
}

int FakePcie::onOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  const std::string full = (path[0] == '/' || dirfd == AT_FDCWD)
                               ? fs::path(path).lexically_normal().string()
                               : (fs::path(fdPath(dirfd)) / path).lexically_normal().string();
  if (const int err = injectedError(openErrors, full)) {
    errno = err;
    return -1;
  }
  const int fd = pcie_real_sys().openat(dirfd, path, flags, mode);
  if (fd >= 0) noteOpened(fd, full);
  if (fd >= 0 && strcmp(path, "sglist") == 0) {
    SgFile file;
    std::ifstream in(fdPath(fd));
    for (std::string line; std::getline(in, line);) file.lines.push_back(line + "\n");
    sg_files_[fd] = file;
  }
  return fd;
}

ssize_t FakePcie::onRead(int fd, void* buf, size_t count) {
  auto it = sg_files_.find(fd);
  if (it == sg_files_.end()) return pcie_real_sys().read(fd, buf, count);
  SgFile& f = it->second;
  if (sgReadLimit) count = std::min(count, sgReadLimit);
  if (f.offset == 0) {
    // One page at most, of whole lines; after the last page the list starts over.
    if (f.cursor == f.lines.size()) f.cursor = 0;
    f.page.clear();
    while (f.cursor < f.lines.size() && f.page.size() + f.lines[f.cursor].size() <= 4096)
      f.page += f.lines[f.cursor++];
  }
  const size_t n = f.offset < f.page.size() ? std::min(count, f.page.size() - f.offset) : 0;
  memcpy(buf, f.page.data() + f.offset, n);
  f.offset += n;
  return static_cast<ssize_t>(n);
}

off_t FakePcie::onLseek(int fd, off_t offset, int whence) {
  auto it = sg_files_.find(fd);
  if (it == sg_files_.end()) return pcie_real_sys().lseek(fd, offset, whence);
  if (whence != SEEK_SET || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  it->second.offset = static_cast<size_t>(offset);
  return offset;
}

int FakePcie::onClose(int fd) {
  sg_files_.erase(fd);
  driver_fds_.erase(fd);
  return pcie_real_sys().close(fd);
}

int FakePcie::onSpawn(char* const argv[], pid_t* pid, int* out_fd) {
  std::vector<std::string> args;
  for (int i = 0; argv[i]; ++i) args.emplace_back(argv[i]);
  builds.push_back(args);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  if (build_writer_.joinable()) build_writer_.join();
  build_stalled_ = false;
  buildLinesWritten = 0;
  const std::string folder = args.size() >= 3 ? fs::path(args[2]).parent_path().string() : "";
  build_writer_ = std::thread([this, fd = fds[1], folder] {
    // Stands for make: prints its log, then leaves the module behind.
    for (int i = 0; i < buildOutputLines; ++i) {
      char line[128];
      snprintf(line, sizeof(line), "%s  CC [M]  %s/part%04d.o ...........................................\n",
               i % 10 == 0 ? "d" : " ", folder.c_str(), i);
      size_t len = strlen(line), off = 0;
      while (off < len) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 3000) <= 0) {
          build_stalled_ = true;  // nobody reads: the pipe stays full
          close(fd);
          return;
        }
        const ssize_t n = write(fd, line + off, len - off);
        if (n <= 0) {
          build_stalled_ = true;
          close(fd);
          return;
        }
        off += static_cast<size_t>(n);
      }
      ++buildLinesWritten;
    }
    if (buildMakesModule && !folder.empty()) writeText(folder + "/cdapci.ko", "ELF module\n");
    close(fd);
  });
  *pid = 4242;
  *out_fd = fds[0];
  return 0;
}

int FakePcie::onWaitpid(pid_t) {
  if (build_writer_.joinable()) build_writer_.join();
  buildOutputDrained = !build_stalled_ && buildLinesWritten == static_cast<size_t>(buildOutputLines);
  return 0;
}

}  // namespace zqtest::cda

namespace zqtest::cda {

uint8_t* FakePcie::mapShared(const std::string& path, size_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  void* p = onMmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  return static_cast<uint8_t*>(p);
}

void FakePcie::unmapShared(void* addr) { onMunmap(addr, 0); }

void* FakePcie::onMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  struct stat st;
  if (addr || offset != 0 || !(flags & MAP_SHARED) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return pcie_real_sys().mmap(addr, length, prot, flags, fd, offset);
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (Mapping& m : mappings_) {
    if (m.dev != st.st_dev || m.ino != st.st_ino) continue;
    if (length > m.size) break;  // more than the first user mapped: a mapping of its own
    ++m.users;
    return m.addr;
  }
  void* p = pcie_real_sys().mmap(nullptr, length, prot, flags, fd, 0);
  if (p != MAP_FAILED)
    mappings_.push_back({st.st_dev, st.st_ino, static_cast<uint8_t*>(p), length, 1});
  return p;
}

int FakePcie::onMunmap(void* addr, size_t length) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (auto it = mappings_.begin(); it != mappings_.end(); ++it) {
    if (it->addr != addr) continue;
    if (--it->users == 0) {
      munmap(it->addr, it->size);
      mappings_.erase(it);
    }
    return 0;
  }
  return pcie_real_sys().munmap(addr, length);
}

std::unique_lock<std::mutex> FakePcie::dmaLock() { return std::unique_lock<std::mutex>(map_mutex_); }

uint8_t* FakePcie::dmaAddress(uint64_t bus, uint64_t len) {
  for (const DmaBlock& b : dma_blocks_) {
    if (bus < b.bus || bus - b.bus > b.size || len > b.size - (bus - b.bus)) continue;
    if (b.user) return b.user + (bus - b.bus);
    for (const Mapping& m : mappings_)
      if (m.dev == b.dev && m.ino == b.ino && m.size >= b.size) return m.addr + (bus - b.bus);
    return nullptr;  // allocated, but nobody mapped it
  }
  return nullptr;
}

void FakePcie::dropBlock(const std::string& card, uint32_t index) {
  std::lock_guard<std::mutex> lock(map_mutex_);
  for (auto it = dma_blocks_.begin(); it != dma_blocks_.end(); ++it) {
    if (it->card == card && it->index == index) {
      dma_blocks_.erase(it);
      return;
    }
  }
}

}  // namespace zqtest::cda
