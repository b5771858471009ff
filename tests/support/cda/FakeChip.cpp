/*
 * Reaches a fake card's memory by mapping the platform's resource files, one per present BAR, and
 * a separate DDR file. The constructor registers the card first, because that creates the resource
 * files it then maps. Accesses by chip address resolve through one private lookup, which yields a
 * pointer into a mapping or throws. Publishing firmware takes the same route to lay out a context
 * and its records.
 */
#include "FakeChip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "SharedBytes.h"
#include "TestEnv.h"

namespace zqtest::cda {
namespace {

// Maps a whole file shared, read-write.
uint8_t* mapFile(const std::string& path, uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  // A shared mapping lets other mappings of the same file see the writes. It outlives the
  // descriptor, which is therefore closed whether or not the mapping worked.
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + path);
  return static_cast<uint8_t*>(p);
}

std::string hex(uint64_t v) {
  char text[24];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(v));
  return text;
}

}  // namespace

FakeChip::FakeChip(FakePcie& fake, const CardPreset& preset, std::string address,
                   uint64_t ddrBytes)
    : preset_(preset), address_(std::move(address)), ddr_size_(ddrBytes) {
  fake.addCard(preset_.card(address_));
  for (int k = 0; k < 6; ++k) {
    if (preset_.bars[k] != 0)
      bars_[k] = mapFile(fake.deviceDir(address_) + "/resource" + std::to_string(k), preset_.bars[k]);
  }
  const std::string ddr = fake.root() + "/ddr-" + address_;
  makeSparseFile(ddr, ddr_size_);
  ddr_ = mapFile(ddr, ddr_size_);
  if (const uint64_t id = preset_.chipIdAddress()) write32(id, preset_.chipId());
}

FakeChip::~FakeChip() {
  for (int k = 0; k < 6; ++k) {
    if (bars_[k]) munmap(bars_[k], preset_.bars[k]);
  }
  if (ddr_) munmap(ddr_, ddr_size_);
}

// The pointer leads into this object's own mapping and is valid only as long as the chip exists.
uint8_t* FakeChip::at(uint64_t address, size_t len) const {
  int bar;
  uint64_t offset;
  if (!preset_.locate(address, len, &bar, &offset))
    throw std::out_of_range("chip address " + hex(address) + " (+" + std::to_string(len) +
                            ") is in no window of " + preset_.label);
  return bars_[bar] + offset;
}

uint32_t FakeChip::read32(uint64_t address, int order) const {
  return sharedGet<uint32_t>(at(address, 4), order);
}

void FakeChip::write32(uint64_t address, uint32_t value, int order) {
  sharedPut(at(address, 4), value, order);
}

void FakeChip::read(uint64_t address, void* buf, size_t len) const {
  sharedLoad(static_cast<uint8_t*>(buf), at(address, len), len);
}

void FakeChip::write(uint64_t address, const void* buf, size_t len) {
  sharedStore(at(address, len), static_cast<const uint8_t*>(buf), len);
}

// Testing the offset first keeps the subtraction from wrapping. An offset equal to the DDR size
// passes only with a length of 0.
uint8_t* FakeChip::ddrBytes(uint64_t offset, size_t len) const {
  if (offset > ddr_size_ || len > ddr_size_ - offset)
    throw std::out_of_range("DDR offset " + hex(offset) + " is beyond the chip's DDR");
  return ddr_ + offset;
}

void FakeChip::ddrRead(uint64_t offset, void* buf, size_t len) const {
  sharedLoad(static_cast<uint8_t*>(buf), ddrBytes(offset, len), len);
}

void FakeChip::ddrWrite(uint64_t offset, const void* buf, size_t len) {
  sharedStore(ddrBytes(offset, len), static_cast<const uint8_t*>(buf), len);
}

// Records sit at fixed distances from the context. With a generation-1 context at 0xF001FF08, the
// control record goes to 0xF0020008 and the ring to 0xF0020048; the ring's 0x200 bytes end where
// the memory-size record starts. A preset whose windows miss the context address, such as the 4
// KiB + 64 KiB card, makes the first put throw.
FirmwareLayout FakeChip::publishFirmware(const FirmwareRecords& r) {
  const uint64_t c = preset_.contextAddress();
  FirmwareLayout at{c, c + 0x100, c + 0x140, c + 0x340, c + 0x350, c + 0x380};
  LCL::fwContext context{};
  context.version = r.version;
  context.buildHash = r.buildHash;
  context.capabilities = r.capabilities;
  context.rpcControlAddr = static_cast<uint32_t>(at.control);
  context.rpcRingAddr = static_cast<uint32_t>(at.ring);
  if (r.legacy()) {
    // Its address words are whatever the status record below leaves there.
    at.memSize = kLegacyMemSizeAddress;
    at.status = kLegacyStatusAddress;
    at.udma = kLegacyUdmaAddress;
  } else {
    context.memSizeAddr = static_cast<uint32_t>(at.memSize);
    context.statusAddr = static_cast<uint32_t>(at.status);
    context.udmaInfoAddr = static_cast<uint32_t>(at.udma);
  }
  // The version word last, released: a host that sees it reads the rest.
  context.version = 0;
  // The context must go in before the records: the legacy ones start 0x30 bytes after a
  // generation-1 context's address and have to win wherever they overlap it.
  put(c, context);
  put(at.control, r.control);
  put(at.memSize, r.memSize);
  if (preset_.gen11)
    put(at.status, r.status1p1);
  else
    put(at.status, r.status);
  put(at.udma, r.udma);
  write32(c, r.version, __ATOMIC_RELEASE);
  return at;
}

}  // namespace zqtest::cda
