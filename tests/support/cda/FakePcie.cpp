/*
 * Imitates a PCI host and its card driver: a temporary directory tree plays sysfs, /dev and the
 * module folders, and the library's table of system calls is pointed at functions here. Those
 * functions forward to the one live object, which runs real calls on the tree and adds the
 * driver's part, such as binding, DMA blocks and interrupts. Books of open descriptors, mappings
 * and directory walks tie what the library holds to a card's index. A recursive mutex guards the
 * platform, and each card's interrupt line has a mutex of its own, so that a waiting thread does
 * not block the rest.
 */
#include "FakePcie.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "Script.h"
#include "TestEnv.h"
#include "cda/pcie_drv_lin.h"
#include "cda/pcie_platform.h"

namespace fs = std::filesystem;

namespace zqtest::cda {
namespace {

FakePcie* g_fake = nullptr;

std::string hex(uint64_t v) {
  char buf[32];
  snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Compares inode and device numbers rather than names, so links and other spellings of a path
// still match. A path that no longer exists compares unequal.
bool sameFile(int fd, const std::string& path) {
  struct stat a, b;
  return fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

// The kernel does not terminate the link text, hence the byte kept free for the terminator. On
// failure the "?" matches no path in the tree.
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
// Keeps the real fields except the release, which then agrees with the folder under lib/modules in
// the fake tree.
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
// A status of 0 reads as a normal exit with code 0, so a build reports success whatever its writer
// thread did.
int fakeWaitpid(pid_t pid, int* status) {
  if (status) *status = 0;
  return g_fake->onWaitpid(pid);
}
void* fakeMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return g_fake->onMmap(addr, length, prot, flags, fd, offset);
}
int fakeMunmap(void* addr, size_t length) { return g_fake->onMunmap(addr, length); }
DIR* fakeFdopendir(int fd) { return g_fake->onFdopendir(fd); }
dirent* fakeReaddir(DIR* dir) { return g_fake->onReaddir(dir); }
int fakeClosedir(DIR* dir) { return g_fake->onClosedir(dir); }

// What a vanished card's BARs show, mapped over them piece by piece.
constexpr size_t kOnesPiece = 2u << 20;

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
  // The low byte only selects the table entry; the whole request must then be equal. A request
  // with number 1 but another direction or size field therefore gives 0.
  const unsigned nr = static_cast<unsigned>(request & 0xFF);
  return nr >= 1 && nr <= 10 && kRequests[nr] == request ? nr : 0;
}

// Bytes of the argument to copy into the request log. The size field inside the request cannot
// serve, as it says 8 throughout, while number 3 passes 16 bytes and number 7 passes 24. A 0 means
// that no argument bytes are logged.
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
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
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
  // Added first, this function takes slot 0 and the node name cda0. The first card of a test is
  // therefore cda1, and firstCard() relies on that slot.
  host.address = "0000:00:00.0";
  host.vendor = 0x8086;
  host.device = 0x1237;
  host.cls = 0x060000;
  host.bars = {};
  addCard(host);
  install();
}

// Attaches to a tree that already exists and leaves it in place at the end. Only what the files
// show is recovered: identifiers, BARs, the bridge mark and whether each card is bound. Open-file
// books, mappings, scripts and interrupt lines start afresh.
FakePcie::FakePcie(const std::string& sharedRoot) : root_(sharedRoot), ownsRoot_(false) {
  if (g_fake) throw std::logic_error("one FakePcie at a time");
  // Cards were added in name order (the host's function first), which gave
  // them their node names.
  std::vector<std::string> addresses;
  for (const auto& entry : fs::directory_iterator(root_ + "/sys/devices/pci0000:00"))
    addresses.push_back(entry.path().filename().string());
  std::sort(addresses.begin(), addresses.end());
  for (const std::string& address : addresses) {
    Card card;
    card.dir = deviceDir(address);
    card.node = "cda" + std::to_string(cards_.size());
    FakeCard& d = card.desc;
    d.address = address;
    const auto number = [&](const char* file) {
      std::ifstream in(card.dir + "/" + file);
      std::string text;
      in >> text;
      // Base 16 accepts the 0x prefix that addCard() writes. A missing or empty file leaves no
      // text, and the conversion throws.
      return std::stoull(text, nullptr, 16);
    };
    d.vendor = static_cast<uint16_t>(number("vendor"));
    d.device = static_cast<uint16_t>(number("device"));
    d.cls = static_cast<uint32_t>(number("class"));
    d.subsystemVendor = static_cast<uint16_t>(number("subsystem_vendor"));
    d.subsystemDevice = static_cast<uint16_t>(number("subsystem_device"));
    d.revision = static_cast<uint8_t>(number("revision"));
    std::ifstream resource(card.dir + "/resource");
    for (int k = 0; k < 6; ++k) {
      unsigned long long start = 0, end = 0, flags = 0;
      resource >> std::hex >> start >> end >> flags;
      // The end address is inclusive: 0xf0000000 to 0xf00fffff gives 0x100000. An absent BAR is
      // told by its zero flags, since the formula alone would give it a size of 1.
      d.bars[k] = flags ? end - start + 1 : 0;
      d.ioBar[k] = flags & 0x100;
      d.prefetch[k] = flags & 0x2000;
    }
    d.bridge = fs::exists(card.dir + "/bus_pci");
    card.bound = fs::exists(driverDir() + "/" + address);
    // The bars folder exists only while a card is bound, so for an unbound card its absence says
    // nothing and the driver is taken to offer BAR files.
    d.driverBars = !card.bound || fs::exists(card.dir + "/cda/" + card.node + "/bars");
    cards_.push_back(card);
  }
  install();
}

// The table starts as a copy of the real one, so a call not replaced below still reaches the
// system. The root is set as well, which makes the library's own paths land in the fake tree.
void FakePcie::install() {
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
  calls.fdopendir = fakeFdopendir;
  calls.readdir = fakeReaddir;
  calls.closedir = fakeClosedir;
  pcie_set_root(root_.c_str());
}

FakePcie::~FakePcie() {
  // The build thread writes to members and to the tree, so it has to end before either goes away.
  if (build_writer_.joinable()) build_writer_.join();
  pcie_sys() = pcie_real_sys();
  pcie_set_root("");
  g_fake = nullptr;
  if (ones_fd_ >= 0) ::close(ones_fd_);
  std::error_code ec;
  // The error-code form keeps a failed removal from throwing out of the destructor.
  if (ownsRoot_) fs::remove_all(root_, ec);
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

// Writes the files a scan reads for one PCI function and gives it the next node name. The card
// starts unbound: its node and class folder appear only in bind().
void FakePcie::addCard(const FakeCard& desc) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Card card;
  card.desc = desc;
  card.dir = deviceDir(desc.address);
  card.node = "cda" + std::to_string(cards_.size());
  fs::create_directories(card.dir);
  writeFile(card.dir + "/vendor", hex(desc.vendor) + "\n");
  writeFile(card.dir + "/device", hex(desc.device) + "\n");
  writeFile(card.dir + "/class", hex(desc.cls) + "\n");
  writeFile(card.dir + "/subsystem_vendor", hex(desc.subsystemVendor) + "\n");
  writeFile(card.dir + "/subsystem_device", hex(desc.subsystemDevice) + "\n");
  writeFile(card.dir + "/revision", hex(desc.revision) + "\n");
  std::string resource;
  // Addresses restart here for each card, and its BARs follow one another without gaps. Sizes of
  // 0x100000 in BAR 0 and 0x20000 in BAR 2 are listed as 0xf0000000 to 0xf00fffff and 0xf0100000
  // to 0xf011ffff.
  uint64_t next = 0xf0000000;
  // The listing has one line more than there are BARs. The seventh is all zeros, and the k < 6
  // tests keep it from reading past the arrays.
  for (int k = 0; k < 7; ++k) {
    char line[80];
    const uint64_t size = k < 6 ? desc.bars[k] : 0;
    if (size == 0) {
      snprintf(line, sizeof(line), "0x%016x 0x%016x 0x%016x\n", 0, 0, 0);
    } else {
      // The constructor for a shared tree reads these values back: bit 0x100 marks an I/O BAR and
      // bit 0x2000 a prefetchable one, so both places must change together.
      const uint64_t flags = k < 6 && desc.ioBar[k] ? 0x101 : (k < 6 && desc.prefetch[k] ? 0x4220C : 0x40200);
      snprintf(line, sizeof(line), "0x%016llx 0x%016llx 0x%016llx\n",
               static_cast<unsigned long long>(next),
               static_cast<unsigned long long>(next + size - 1),
               static_cast<unsigned long long>(flags));
      next += size;
      // An I/O BAR appears in the listing but gets no resource file, so there is nothing to map
      // for it.
      if (!desc.ioBar[k]) {
        makeSparseFile(card.dir + "/resource" + std::to_string(k), size);
      }
    }
    resource += line;
  }
  writeFile(card.dir + "/resource", resource);
  if (desc.bridge) fs::create_directories(card.dir + "/bus_pci");
  fs::create_symlink("../../../devices/pci0000:00/" + desc.address,
                     root_ + "/sys/bus/pci/devices/" + desc.address);
  // Growing the vector may move the cards, so a Card pointer must not be kept across this call.
  // The books store indices instead, and these stay right because an unplugged card keeps its
  // slot.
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
// Unbound cards are skipped, so a descriptor left open after its card was unbound finds no card
// and its ioctls end in ENODEV.
FakePcie::Card* FakePcie::cardByNode(int fd) {
  for (Card& c : cards_)
    if (c.bound && sameFile(fd, root_ + "/dev/" + c.node)) return &c;
  return nullptr;
}

// The existence of this directory is what driverLoaded() tests. Of the three empty control files,
// bind is the one whose writes onWrite() interprets. A module link left from before is tolerated.
void FakePcie::createDriverDir() {
  const std::string d = driverDir();
  fs::create_directories(d);
  writeFile(d + "/bind", "");
  writeFile(d + "/unbind", "");
  writeFile(d + "/new_id", "");
  fs::create_directories(root_ + "/sys/module/cdapci");
  std::error_code ec;
  fs::create_symlink("../../../../module/cdapci", d + "/module", ec);
}

// Cards are unbound first, since deleting the directory alone would leave their nodes, class
// folders and bound flags behind.
void FakePcie::removeDriverDir() {
  for (Card& c : cards_)
    if (c.bound) unbind(c);
  std::error_code ec;
  fs::remove_all(driverDir(), ec);
  fs::remove_all(root_ + "/sys/module/cdapci", ec);
}

// The driver directory must exist before bind() puts its links there. With the identifiers
// unknown, bindable() accepts whatever card is written to the bind file later. Addresses that
// match no card are skipped.
void FakePcie::loadDriver(const std::vector<std::string>& boundCards) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  createDriverDir();
  ids_known_ = false;
  for (const std::string& a : boundCards)
    if (Card* c = cardByAddress(a)) bind(*c);
}

bool FakePcie::driverLoaded() const { return fs::exists(driverDir()); }

bool FakePcie::bound(const std::string& address) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Card* c = cardByAddress(address);
  return c && c->bound;
}

// Creates what shows that the driver holds a card: the link in the driver's folder, the class
// folder with its mems folder, links to the memory BARs and the node in /dev. Binding a bound card
// changes nothing.
void FakePcie::bind(Card& c) {
  if (c.bound) return;
  c.bound = true;
  fs::create_symlink("../../../../devices/pci0000:00/" + c.desc.address,
                     driverDir() + "/" + c.desc.address);
  const std::string cls = c.dir + "/cda/" + c.node;
  fs::create_directories(cls + "/mems");
  // More than one name adds sibling folders: with cdaNames at 3, node cda1 also gets cda1x1 and
  // cda1x2.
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
  writeFile(root_ + "/dev/" + c.node, "");
}

// The resource files stay, as they belong to the device and not to the driver, so BAR contents
// survive an unload and a later load.
void FakePcie::unbind(Card& c) {
  if (!c.bound) return;
  c.bound = false;
  std::error_code ec;
  fs::remove(driverDir() + "/" + c.desc.address, ec);
  fs::remove_all(c.dir + "/cda", ec);
  fs::remove(root_ + "/dev/" + c.node, ec);
}

void FakePcie::putKernelModule() { writeFile(kernelModuleDir() + "/cdapci.ko", "ELF module\n"); }

void FakePcie::makeDriverSources(bool withModule) {
  writeFile(driverSourceDir() + "/Makefile", "obj-m += cdapci.o\n");
  if (withModule) writeFile(driverSourceDir() + "/cdapci.ko", "ELF module\n");
}

// Opened for reading and writing together, because opening for output alone would truncate the
// file and lose the BAR's size and contents.
void FakePcie::writeResource(const std::string& address, int bar, uint64_t offset,
                             const std::vector<uint8_t>& bytes) {
  std::fstream f(deviceDir(address) + "/resource" + std::to_string(bar),
                 std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The buffer starts zeroed, so bytes past the end of the file come back as 0.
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

// The index is padded to four digits: block 7 lives in mems/0007.
std::string FakePcie::blockDir(const std::string& address, uint32_t index) const {
  char name[16];
  snprintf(name, sizeof(name), "%04u", index);
  return classDir(address) + "/mems/" + name;
}

bool FakePcie::blockExists(const std::string& address, uint32_t index) const {
  return fs::exists(blockDir(address, index));
}

FakePcie::Card& FakePcie::firstCard() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (cards_.size() < 2) throw std::logic_error("no card added");
  return cards_[1];  // after the host's own function
}

// Returns a shared pointer, so callers can let go of the platform's mutex before they lock the
// line, and the line stays alive while a thread waits on it.
std::shared_ptr<FakePcie::Line> FakePcie::lineOf(const std::string& address) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Card* c = cardByAddress(address);
  if (!c) throw std::invalid_argument("no card at " + address);
  return c->line;
}

// Queued outcomes are used up in order, one per wait, before real interrupts are looked at. A wait
// already asleep is not woken by this, so script it beforehand. The error number counts only for
// outcomes other than Fire and Timeout.
void FakePcie::scriptWait(const std::string& address, WaitOutcome outcome, int err) {
  const std::shared_ptr<Line> line = lineOf(address);
  std::lock_guard<std::mutex> lock(line->mutex);
  line->waits.emplace_back(outcome, err);
}

// Interrupts are counted, not flagged: two fired before anyone waits satisfy the next two waits.
void FakePcie::fireInterrupt(const std::string& address) {
  const std::shared_ptr<Line> line = lineOf(address);
  std::lock_guard<std::mutex> lock(line->mutex);
  ++line->fires;
  line->cond.notify_all();
}

std::vector<int64_t> FakePcie::waitTimeouts(const std::string& address) {
  const std::shared_ptr<Line> line = lineOf(address);
  std::lock_guard<std::mutex> lock(line->mutex);
  return line->timeouts;
}

void FakePcie::scriptWait(WaitOutcome outcome, int err) {
  scriptWait(firstCard().desc.address, outcome, err);
}
void FakePcie::fireInterrupt() { fireInterrupt(firstCard().desc.address); }
std::vector<int64_t> FakePcie::waitTimeouts() { return waitTimeouts(firstCard().desc.address); }

void FakePcie::onUnplug(const std::string& address, std::function<void()> hook) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Card* c = cardByAddress(address);
  if (!c) throw std::invalid_argument("no card at " + address);
  c->unplugHooks.push_back(std::move(hook));
}

// Removes a card while the library may still hold it. The hooks run first, then sleeping waits are
// woken, the card's files disappear, and BARs that are still mapped turn to all ones. The card
// stays in the table, so heldOf() can still tell what was not released.
void FakePcie::unplug(const std::string& address) {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Card* c = cardByAddress(address);
    if (!c) throw std::invalid_argument("no card at " + address);
    hooks = c->unplugHooks;
  }
  // Outside the platform's lock: a firmware emulator may still ring its card.
  for (const auto& hook : hooks) hook();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Looked up afresh, because the lock was dropped for the hooks and a card added meanwhile may
  // have moved the vector.
  Card* c = cardByAddress(address);
  {
    // The mark stays set, so waits asleep now end with ENODEV, and so do later ones once their
    // script is used up.
    std::lock_guard<std::mutex> lock(c->line->mutex);
    c->line->gone = true;
    c->line->cond.notify_all();
  }
  std::error_code ec;
  if (c->bound) fs::remove(driverDir() + "/" + address, ec);
  c->bound = false;
  fs::remove(root_ + "/dev/" + c->node, ec);
  fs::remove(root_ + "/sys/bus/pci/devices/" + address, ec);
  fs::remove_all(c->dir, ec);
  const int index = static_cast<int>(c - cards_.data());
  // Deleting a file leaves its existing mappings readable with their old contents, so they are
  // replaced where they are. The library's pointers stay valid and now read as a missing device.
  // DMA blocks are host memory and are left alone.
  for (const auto& [addr, m] : mappings_)
    if (m.card == index && m.bar) readAllOnes(addr, m.length);
}

// One small file of 0xff bytes is created at first use and mapped again and again: a 5 MiB BAR
// takes pieces of 2, 2 and 1 MiB.
void FakePcie::readAllOnes(void* addr, size_t length) {
  if (ones_fd_ < 0) {
    const std::string file = root_ + "/all-ones";
    writeFile(file, std::string(kOnesPiece, '\xff'));
    ones_fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (ones_fd_ < 0) throw std::runtime_error("cannot open " + file);
  }
  // Private: what the library still writes there stays with it, as nothing reaches the card.
  for (size_t at = 0; at < length; at += kOnesPiece) {
    // MAP_FIXED swaps the pages at the same address. The real call is used directly so that the
    // mapping book keeps describing the BAR.
    void* p = pcie_real_sys().mmap(static_cast<uint8_t*>(addr) + at,
                                   std::min(kOnesPiece, length - at), PROT_READ | PROT_WRITE,
                                   MAP_PRIVATE | MAP_FIXED, ones_fd_, 0);
    if (p == MAP_FAILED) throw std::runtime_error("cannot map all ones over a BAR");
  }
}

// Lists what the library has not yet released for one card: open files, mappings and DMA blocks.
// It is sorted, so tests can compare it whatever order the calls came in.
std::vector<std::string> FakePcie::heldOf(const std::string& address) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const Card* c = cardByAddress(address);
  if (!c) throw std::invalid_argument("no card at " + address);
  const int index = static_cast<int>(c - cards_.data());
  std::vector<std::string> held;
  for (const auto& [fd, f] : open_files_)
    if (f.card == index) held.push_back("open " + f.path);
  for (const auto& [addr, m] : mappings_)
    if (m.card == index) held.push_back("mapped " + m.path);
  for (uint32_t block : c->blocks) held.push_back("block " + std::to_string(block));
  std::sort(held.begin(), held.end());
  return held;
}

std::vector<std::string> FakePcie::openFiles() const {
  std::vector<std::string> paths;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  for (const auto& [fd, f] : open_files_) paths.push_back(f.path);
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The attempt is logged even when it fails. A scripted error comes first, then EEXIST for a driver
// already loaded, and neither changes the tree.
int FakePcie::onFinitModule(int fd, const char* params) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  loads.push_back({fdPath(fd), params ? params : ""});
  int err = nextOutcome(loadResults);
  if (err == 0 && driverLoaded()) err = EEXIST;  // a module of that name is loaded
  if (err != 0) {
    errno = err;
    return -1;
  }
  createDriverDir();
  unsigned did = 0, vid = 0;
  // Both identifiers must be present in this order: "did=0x0100 vid=0x1e5c" makes the load bind
  // each card with that pair. With any other text nothing is bound here, but a later write to the
  // bind file may take any card.
  ids_known_ = params && sscanf(params, "did=0x%x vid=0x%x", &did, &vid) == 2;
  loaded_did_ = did;
  loaded_vid_ = vid;
  // The driver's table takes every present card of its identifiers.
  if (ids_known_)
    for (Card& c : cards_)
      if (bindable(c) && !c.line->gone) bind(c);
  return 0;
}

// Checks run in order: a scripted error, ENOENT without a driver, then EWOULDBLOCK while a node or
// one of the driver's BAR files is open. Only when all of them pass does the driver's part of the
// tree go.
int FakePcie::onDeleteModule(const char* name, unsigned flags) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  unloads.push_back(name ? name : "");
  unloadFlags.push_back(flags);
  int err = nextOutcome(unloadResults);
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
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The descriptor's path is looked up only when errors are scripted, which spares ordinary writes
  // the extra system call.
  if (const int err = writeErrors.empty() ? 0 : injectedError(writeErrors, fdPath(fd))) {
    errno = err;
    return -1;
  }
  // Only the bind file has a meaning here; writes to other files, such as unbind and new_id, just
  // land in the file.
  if (!driverLoaded() || !sameFile(fd, driverDir() + "/bind"))
    return pcie_real_sys().write(fd, buf, count);
  // The caller may count a terminating zero or not: 13 bytes holding "0000:03:00.0" and its zero
  // give the same 12 characters as 12 bytes do. A trailing newline is kept and so matches no card.
  const std::string address(static_cast<const char*>(buf),
                            strnlen(static_cast<const char*>(buf), count));
  Card* c = cardByAddress(address);
  // The driver takes only devices of its identifiers, and each once.
  if (!c || !bindable(*c)) {
    errno = ENODEV;
    return -1;
  }
  if (c->bound) {
    errno = EBUSY;
    return -1;
  }
  const ssize_t n = pcie_real_sys().write(fd, buf, count);
  if (n >= 0) bind(*c);
  return n;
}

// A key matches as written or after links are resolved, so naming a file under
// /sys/bus/pci/devices also catches it under /sys/devices. Entries are not used up: the error
// repeats until the test removes it.
int FakePcie::injectedError(const std::map<std::string, int>& errors,
                            const std::string& path) const {
  if (errors.empty()) return 0;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(path, ec);
  for (const auto& [key, err] : errors)
    if (key == path || fs::weakly_canonical(key, ec) == real) return err;
  return 0;
}

// The slash after the directory makes the match end at a whole path component, so a longer name
// that merely begins the same is not taken for this card. A path of no card gives -1.
int FakePcie::cardIndexOf(const std::string& path) const {
  for (size_t i = 0; i < cards_.size(); ++i) {
    const Card& c = cards_[i];
    if (path == c.dir || startsWith(path, c.dir + "/") || path == root_ + "/dev/" + c.node)
      return static_cast<int>(i);
  }
  return -1;
}

void FakePcie::noteOpened(int fd, const std::string& path) {
  bool node = false;
  for (const Card& c : cards_) {
    if (!c.bound) continue;
    node = node || path == root_ + "/dev/" + c.node;
    // Tested on the path as opened. Once links are resolved, the driver's BAR file turns into the
    // device's resource file, and the descriptor would no longer count as a use of the driver.
    if (path == root_ + "/dev/" + c.node ||
        startsWith(path, c.dir + "/cda/" + c.node + "/bars/"))
      driver_fds_.insert(fd);
  }
  std::error_code ec;
  // The book keeps the resolved path, so a BAR opened through either name is recorded as the same
  // resource file. moduleBar() and onMmap() depend on that.
  const std::string real = fs::weakly_canonical(path, ec).string();
  open_files_[fd] = {ec ? path : real, cardIndexOf(ec ? path : real), node};
}

// Runs without the platform's mutex. A scripted outcome comes first, then a vanished card, then a
// pending interrupt, then a cancel, and otherwise the wait times out with ETIME.
int FakePcie::interruptWait(Line& line, int64_t timeout_us) {
  std::unique_lock<std::mutex> lock(line.mutex);
  line.timeouts.push_back(timeout_us);
  if (!line.waits.empty()) {
    const auto [outcome, err] = line.waits.front();
    line.waits.pop_front();
    if (outcome == WaitOutcome::Fire) return 0;
    errno = outcome == WaitOutcome::Timeout ? ETIME : err;
    return -1;
  }
  // No limit is still bounded here, so that a broken test cannot hang.
  const auto limit = std::chrono::microseconds(timeout_us < 0 ? 10'000'000 : timeout_us);
  // The condition is tested before sleeping, so an interrupt that is already pending returns at
  // once and a timeout of 0 acts as a poll.
  const bool woke = line.cond.wait_for(
      lock, limit, [&] { return line.fires > 0 || line.cancelled || line.gone; });
  if (woke && line.gone) {
    errno = ENODEV;
    return -1;
  }
  if (woke && line.fires > 0) {
    --line.fires;
    return 0;
  }
  if (woke && line.cancelled) {
    // The cancel is used up here. One that arrives with nobody waiting stays set and ends a later
    // wait that finds no interrupt pending.
    line.cancelled = false;
    errno = ECANCELED;
    return -1;
  }
  errno = ETIME;
  return -1;
}

int FakePcie::onIoctl(int fd, unsigned long request, void* arg) {
  const unsigned nr = requestNr(request);
  // The argument is copied before the request is carried out, so the log shows what the caller
  // passed in and not the results written back. Refused requests are logged as well.
  FakeRequest rec{request, static_cast<unsigned>(request & 0xFF), arg == nullptr, {}};
  if (arg && requestArgSize(nr))
    rec.arg.assign(static_cast<uint8_t*>(arg), static_cast<uint8_t*>(arg) + requestArgSize(nr));
  // Threads may wait for interrupts meanwhile: a wait lets go of the platform.
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  requests.push_back(rec);
  if (nr == 0) {
    errno = ENOTTY;
    return -1;
  }
  Card* card = cardByNode(fd);
  if (!card) {  // not a node of a bound card, or its card is gone
    errno = ENODEV;
    return -1;
  }
  // This copy keeps the line usable after the lock is dropped for a wait, when the card pointer
  // may no longer be used.
  const std::shared_ptr<Line> line = card->line;
  // A scripted failure applies to one request of this number and is then removed.
  if (auto it = failNext.find(nr); it != failNext.end()) {
    errno = it->second;
    failNext.erase(it);
    return -1;
  }
  const std::string cls = card->dir + "/cda/" + card->node;
  switch (nr) {
    case 1: {
      auto* req = static_cast<cda_alloc_req*>(arg);
      // A limit of 0 means that blocks of any size are granted.
      if (largestBlock && req->size > largestBlock) {
        errno = ENOMEM;
        return -1;
      }
      // Counting up before use keeps 0 from being the first index; dmaAddress() takes 0 to mean no
      // block.
      req->index = ++card->nextBlock;
      card->blocks.insert(req->index);
      // Rounds up to whole 4 KiB pages: 5000 becomes 8192 and 4096 stays. Widening first keeps the
      // addition from wrapping in 32 bits.
      const uint64_t size = (uint64_t{req->size} + 4095) & ~uint64_t{4095};
      const std::string dir = blockDir(card->desc.address, req->index);
      // Each block gets a bus range of its own, 16 MiB apart: block 2 starts at dmaBusBase +
      // 0x2000000. dmaAddress() reverses this formula, so the two must change together.
      writeFile(dir + "/paddr", hex(dmaBusBase + uint64_t{req->index} * 0x1000000) + "\n");
      writeFile(dir + "/req_size", std::to_string(size) + "\n");
      if (!omitBlockMmap) {
        writeFile(dir + "/mmap", "");
        // Gives the empty file its full size without writing data. onMmap() measures requests
        // against that size.
        if (truncate((dir + "/mmap").c_str(), static_cast<off_t>(size)) != 0) return -1;
      }
      // Leaving out the mapping file applies to a single allocation.
      omitBlockMmap = false;
      return 0;
    }
    case 2:
    // Freeing a block and unmapping a user buffer share this code, since both kinds draw on one
    // index sequence and the argument's first word is the index. An index not in use still
    // succeeds.
    case 4: {
      auto* ref = static_cast<uint32_t*>(arg);
      std::error_code ec;
      fs::remove_all(blockDir(card->desc.address, ref[0]), ec);
      card->blocks.erase(ref[0]);
      card->userBuffers.erase(ref[0]);
      return 0;
    }
    case 3: {
      auto* req = static_cast<cda_map_req*>(arg);
      req->index = ++card->nextBlock;
      card->blocks.insert(req->index);
      // A scripted list is used once and written as it is. The buffer is then not registered,
      // because the segments' addresses need not correspond to it, so dmaAddress() will not find
      // it.
      std::string text = nextSgList;
      nextSgList.clear();
      if (text.empty())
        card->userBuffers[req->index] = {reinterpret_cast<uint8_t*>(req->vaddr), req->size};
      if (text.empty()) {
        // One segment per 4 KiB page the buffer touches.
        uint64_t addr = req->vaddr;
        uint64_t left = req->size;
        uint64_t bus = 0x90000000 + uint64_t{req->index} * 0x1000000;
        while (left > 0) {
          // The first segment runs only to the end of its page. A buffer of 0x1200 bytes that
          // starts 0xF00 into a page gives segments of 0x100, 0x1000 and 0x100 bytes, on
          // consecutive bus addresses.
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
      writeFile(blockDir(card->desc.address, req->index) + "/sglist", text);
      return 0;
    }
    case 5:
    case 6:
      return 0;
    case 7: {
      auto* req = static_cast<cda_intr_wait_req*>(arg);
      // fireInterrupt() and unplug() need the platform's mutex to reach the line, so holding it
      // through the wait would keep them from ever ending it.
      lock.unlock();
      return interruptWait(*line, req->timeout_us);
    }
    case 8: {
      // Taking the line's mutex while holding the platform's cannot deadlock, because a waiting
      // thread has already let go of the platform.
      std::lock_guard<std::mutex> lock(line->mutex);
      line->cancelled = true;
      line->cond.notify_all();
      return 0;
    }
    case 9: {
      auto* req = static_cast<cda_sem_take_req*>(arg);
      if (req->index > 15) {
        errno = EINVAL;
        return -1;
      }
      // A semaphore already held is reported by a result of 1, with no errno set. The flags belong
      // to the platform, so all cards share one set of 16.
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
      // Releasing a semaphore that nobody holds also succeeds.
      semHeld[req->index] = false;
      return 0;
    }
  }
  return 0;
}

// Errors set for a path come first and repeat. After them, each open of a card's node uses up one
// entry of that card's script, where 0 lets the open go ahead.
int FakePcie::onOpen(const char* path, int flags, mode_t mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (const int err = injectedError(openErrors, path)) {
    errno = err;
    return -1;
  }
  for (const Card& c : cards_) {
    auto it = nodeOpenResults.find(c.desc.address);
    if (it == nodeOpenResults.end() || it->second.empty() || path != root_ + "/dev/" + c.node)
      continue;
    const int err = nextOutcome(it->second);
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  const int fd = pcie_real_sys().open(path, flags, mode);
  // Only tidies the text and follows no links, because noteOpened() must see the name that was
  // used.
  if (fd >= 0) noteOpened(fd, fs::path(path).lexically_normal().string());
  return fd;
}

// A relative path is joined to the directory behind the descriptor, so errors and books work on
// full paths just as in onOpen().
int FakePcie::onOpenat(int dirfd, const char* path, int flags, mode_t mode) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const std::string full = (path[0] == '/' || dirfd == AT_FDCWD)
                               ? fs::path(path).lexically_normal().string()
                               : (fs::path(fdPath(dirfd)) / path).lexically_normal().string();
  if (const int err = injectedError(openErrors, full)) {
    errno = err;
    return -1;
  }
  const int fd = pcie_real_sys().openat(dirfd, path, flags, mode);
  if (fd >= 0) noteOpened(fd, full);
  // The scatter list is read whole at opening. onRead() then serves it page by page from memory,
  // and the real descriptor's position no longer matters.
  if (fd >= 0 && strcmp(path, "sglist") == 0) {
    SgFile file;
    std::ifstream in(fdPath(fd));
    for (std::string line; std::getline(in, line);) file.lines.push_back(line + "\n");
    sg_files_[fd] = file;
  }
  return fd;
}

ssize_t FakePcie::onRead(int fd, void* buf, size_t count) {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  auto it = sg_files_.find(fd);
  if (it == sg_files_.end()) {
    // A real read can block, for example on a build's pipe, so the platform is released first.
    lock.unlock();
    return pcie_real_sys().read(fd, buf, count);
  }
  SgFile& f = it->second;
  // A nonzero limit forces short reads, so that callers have to loop; 0 leaves the count alone.
  if (sgReadLimit) count = std::min(count, sgReadLimit);
  // Reading at offset 0 fetches the next page, so a caller reads until 0 comes back, seeks to 0
  // and reads on. Lines of 26 bytes fit 157 to a page, 4082 bytes, and the 158th opens the next
  // one.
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

// A seek only moves the offset within the current page. The page itself changes at the next read
// from offset 0. Other kinds of seek on a scatter list are refused with EINVAL.
off_t FakePcie::onLseek(int fd, off_t offset, int whence) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = sg_files_.find(fd);
  if (it == sg_files_.end()) return pcie_real_sys().lseek(fd, offset, whence);
  if (whence != SEEK_SET || offset < 0) {
    errno = EINVAL;
    return -1;
  }
  it->second.offset = static_cast<size_t>(offset);
  return offset;
}

// The books are cleared before the real close, since the system may hand out the same number again
// straight after it.
int FakePcie::onClose(int fd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  sg_files_.erase(fd);
  driver_fds_.erase(fd);
  forget(fd);
  return pcie_real_sys().close(fd);
}

// Entries in the mapping book stay, because a mapping outlives the descriptor it was made from.
void FakePcie::forget(int fd) {
  auto it = open_files_.find(fd);
  if (it == open_files_.end()) return;
  // The driver releases what was allocated through a node when it is closed.
  if (it->second.node && it->second.card >= 0) {
    Card& c = cards_[static_cast<size_t>(it->second.card)];
    std::error_code ec;
    for (uint32_t block : c.blocks) fs::remove_all(blockDir(c.desc.address, block), ec);
    c.blocks.clear();
  }
  open_files_.erase(it);
}

void* FakePcie::onMmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  // A BAR or a DMA block maps no further than its size, rounded to pages (a
  // plain file would map on past its end).
  struct stat st;
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  // Applies only to regular files inside the fake tree. A file of 5000 bytes can be mapped up to
  // 8192 with 4 KiB pages; one byte more gives EINVAL.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && startsWith(fdPath(fd), root_ + "/") &&
      (offset < 0 || static_cast<uint64_t>(offset) + length >
                         (static_cast<uint64_t>(st.st_size) + page - 1) / page * page)) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  void* p = pcie_real_sys().mmap(addr, length, prot, flags, fd, offset);
  if (p == MAP_FAILED) return p;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = open_files_.find(fd);
  const std::string path = it == open_files_.end() ? fdPath(fd) : it->second.path;
  const int card = cardIndexOf(path);
  // Marks the mappings that unplug() has to turn into all ones. A DMA block of the same card has
  // another path and is left out.
  const bool bar = card >= 0 && startsWith(path, cards_[static_cast<size_t>(card)].dir + "/resource");
  mappings_[p] = {length, path, card, bar};
  return p;
}

// The entry goes before the memory does: once unmapped, the address may be given to another
// thread's mapping, whose new entry would then be erased.
int FakePcie::onMunmap(void* addr, size_t length) {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    mappings_.erase(addr);
  }
  return pcie_real_sys().munmap(addr, length);
}

// moduleBar() and dmaAddress() take no lock themselves. Holding this around the lookup and the use
// of its pointer keeps calls made through the platform from unmapping the memory in between. The
// mutex is recursive, so the holder may still call methods that lock it.
std::unique_lock<std::recursive_mutex> FakePcie::dmaLock() const {
  return std::unique_lock<std::recursive_mutex>(mutex_);
}

// Finds where the library itself has mapped a BAR; null when the card is unknown or the BAR is not
// mapped at the moment.
uint8_t* FakePcie::moduleBar(const std::string& address, int bar) const {
  const Card* c = cardByAddress(address);
  if (!c) return nullptr;
  const int index = static_cast<int>(c - cards_.data());
  // The driver's BAR file is a link to sysfs's: the books hold the resource.
  const std::string file = c->dir + "/resource" + std::to_string(bar);
  for (const auto& [addr, m] : mappings_)
    if (m.card == index && m.path == file) return static_cast<uint8_t*>(addr);
  return nullptr;
}

// Translates a bus address into memory of this process, trying registered user buffers first and
// DMA blocks second. The whole range must lie inside one of them, otherwise the result is null.
uint8_t* FakePcie::dmaAddress(const std::string& address, uint64_t bus, uint64_t len) const {
  const Card* c = cardByAddress(address);
  if (!c) return nullptr;
  const auto within = [&](uint64_t base, uint64_t size) {
    // Uses subtraction only, so a huge length or an address near the top of the range cannot wrap
    // around.
    return bus >= base && bus - base <= size && len <= size - (bus - base);
  };
  for (const auto& [index, buffer] : c->userBuffers) {
    const uint64_t base = 0x90000000 + uint64_t{index} * 0x1000000;
    if (within(base, buffer.second)) return buffer.first + (bus - base);
  }
  // The distance from the base, divided by the 16 MiB spacing, is the block's index: dmaBusBase +
  // 0x2000010 gives block 2 at offset 0x10. Addresses below the base, or less than one spacing
  // above it, give 0 and are refused.
  const uint64_t index = bus >= dmaBusBase ? (bus - dmaBusBase) / 0x1000000 : 0;
  if (index == 0 || !c->blocks.count(static_cast<uint32_t>(index))) return nullptr;
  const uint64_t base = dmaBusBase + index * 0x1000000;
  const std::string file = blockDir(address, static_cast<uint32_t>(index)) + "/mmap";
  // A block has memory in this process only while the library maps its file, so an allocated but
  // unmapped block gives null.
  for (const auto& [addr, m] : mappings_)
    if (m.path == file && within(base, m.length)) return static_cast<uint8_t*>(addr) + (bus - base);
  return nullptr;
}

// Reads the whole directory at once and sorts it by name, so walks come in the same order on each
// file system. A scripted error makes the opening fail before the real call.
DIR* FakePcie::onFdopendir(int fd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (const int err = nextOutcome(walkResults)) {
    errno = err;
    return nullptr;
  }
  DIR* dir = pcie_real_sys().fdopendir(fd);
  if (!dir) return nullptr;
  Walk walk;
  while (const dirent* e = pcie_real_sys().readdir(dir)) {
    // Copied field by field: a record in the library's buffer may be shorter than dirent.
    dirent copy{};
    copy.d_ino = e->d_ino;
    copy.d_type = e->d_type;
    snprintf(copy.d_name, sizeof(copy.d_name), "%s", e->d_name);
    walk.entries.push_back(copy);
  }
  std::sort(walk.entries.begin(), walk.entries.end(),
            [](const dirent& a, const dirent& b) { return strcmp(a.d_name, b.d_name) < 0; });
  walks_[dir] = std::move(walk);
  return dir;
}

// The returned entry lies in the stored walk and stays valid until the stream is closed. Streams
// not opened through onFdopendir() go to the real call.
dirent* FakePcie::onReaddir(DIR* dir) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto it = walks_.find(dir);
  if (it == walks_.end()) return pcie_real_sys().readdir(dir);
  Walk& w = it->second;
  return w.next < w.entries.size() ? &w.entries[w.next++] : nullptr;
}

int FakePcie::onClosedir(DIR* dir) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  walks_.erase(dir);
  // Closing the stream closes the descriptor the walk was opened on.
  const int fd = dirfd(dir);
  driver_fds_.erase(fd);
  forget(fd);
  return pcie_real_sys().closedir(dir);
}

// Logs the command line and starts a thread that plays the build instead of running anything. The
// caller gets the read end of a pipe that carries the log.
int FakePcie::onSpawn(char* const argv[], pid_t* pid, int* out_fd) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> args;
  for (int i = 0; argv[i]; ++i) args.emplace_back(argv[i]);
  builds.push_back(args);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  // An earlier writer must have ended before the counters it updates are reset and the thread
  // object is reused.
  if (build_writer_.joinable()) build_writer_.join();
  build_stalled_ = false;
  buildLinesWritten = 0;
  // The third argument is taken as a path, and its parent is the folder where the module appears.
  // With fewer arguments the folder stays empty and no module is written.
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
        // Waits up to three seconds for room in the pipe. Without this limit a caller that stops
        // reading would leave the thread stuck, and the joins in onWaitpid() and the destructor
        // would hang.
        if (poll(&p, 1, 3000) <= 0) {
          build_stalled_ = true;  // nobody reads: the pipe stays full
          close(fd);
          return;
        }
        // The pipe may take only part of a line, so the loop goes on from where the last write
        // stopped.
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
    if (buildMakesModule && !folder.empty()) writeFile(folder + "/cdapci.ko", "ELF module\n");
    // Closed only after the module is written, so a reader that sees the end of the log already
    // finds the file.
    close(fd);
  });
  *pid = 4242;
  *out_fd = fds[0];
  return 0;
}

// Joining while the platform is locked cannot deadlock, as the writer thread never takes that
// mutex. The output counts as drained only if the writer did not give up and every line went into
// the pipe.
int FakePcie::onWaitpid(pid_t) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (build_writer_.joinable()) build_writer_.join();
  buildOutputDrained = !build_stalled_ && buildLinesWritten == static_cast<size_t>(buildOutputLines);
  return 0;
}

}  // namespace zqtest::cda
