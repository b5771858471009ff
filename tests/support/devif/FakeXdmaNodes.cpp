/*
 * Builds a temporary folder of ordinary files that play the nodes, points the backend at it, and
 * undoes both on destruction. The constructor redirects the backend last, once the files are in
 * place. The make calls swap one node for a kind that misbehaves, while the read and write helpers
 * open the backing files themselves, so a test can preset or check contents without the backend.
 */
#include "FakeXdmaNodes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "DeviceInterface/XDMADevice.h"
#include "TestEnv.h"

namespace zqtest::devif {

namespace {

std::vector<uint8_t> readAt(const std::string& path, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t rc = fd < 0 ? -1 : ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  if (fd >= 0) ::close(fd);
  // A short count is an error too: 16 bytes asked for 8 before the end of the file yield 8 and
  // throw.
  if (rc != static_cast<ssize_t>(length)) throw std::runtime_error("fake XDMA nodes: cannot read " + path);
  return bytes;
}

void writeAt(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  const ssize_t rc = fd < 0 ? -1 : ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  if (fd >= 0) ::close(fd);
  if (rc != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("fake XDMA nodes: cannot write " + path);
}

}  // namespace

FakeXdmaNodes::FakeXdmaNodes(uint32_t pages, const std::string& base) {
  namespace fs = std::filesystem;
  std::string templ = (base.empty() ? workDir() : base) + "/xdma-XXXXXX";
  // mkdtemp fills in the X's in place, so templ holds the real folder name afterwards.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("fake XDMA nodes: cannot make " + templ);
  folder_ = templ;
  data_ = folder_ + "/card-memory";
  bypass_ = path(kBypass);
  makeSparseFile(data_, uint64_t{1} << 32);
  fs::create_hard_link(data_, path(kC2h));
  fs::create_hard_link(data_, path(kH2c));
  makeSparseFile(bypass_, uint64_t{pages} * 0x200000);
  xdma_node_folder_set(folder_);
}

FakeXdmaNodes::~FakeXdmaNodes() {
  xdma_node_folder_set("/dev");
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

void FakeXdmaNodes::remove(const char* node) { std::filesystem::remove(path(node)); }

void FakeXdmaNodes::makeFifo(const char* node) {
  remove(node);
  if (::mkfifo(path(node).c_str(), 0600) != 0) throw std::runtime_error("fake XDMA nodes: mkfifo failed");
}

void FakeXdmaNodes::makeShort(const char* node, uint64_t size) {
  // Unlinking first matters for the channel nodes: they share one file with card-memory, so
  // resizing it in place would cut the other channel's data as well.
  remove(node);
  makeSparseFile(path(node), size);
}

void FakeXdmaNodes::makeFull(const char* node) {
  remove(node);
  std::filesystem::create_symlink("/dev/full", path(node));
}

std::vector<uint8_t> FakeXdmaNodes::readData(uint64_t offset, size_t length) const {
  return readAt(data_, offset, length);
}

void FakeXdmaNodes::writeData(uint64_t offset, const std::vector<uint8_t>& bytes) const {
  writeAt(data_, offset, bytes);
}

std::vector<uint8_t> FakeXdmaNodes::readBypass(uint64_t offset, size_t length) const {
  return readAt(bypass_, offset, length);
}

void FakeXdmaNodes::writeBypass(uint64_t offset, const std::vector<uint8_t>& bytes) const {
  writeAt(bypass_, offset, bytes);
}

}  // namespace zqtest::devif
