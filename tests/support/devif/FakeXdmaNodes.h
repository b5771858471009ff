#pragma once
// Stand-in XDMA device nodes in a fresh folder of their own, which the
// backend is pointed at while the object lives:
//  - the card-to-host and host-to-card channels are hard links to one sparse
//    file of 4 GiB, so what is written at an address reads back there;
//  - the bypass node is a sparse file of pages x 2 MiB, mapped for real.
// Nodes can be replaced to fail: a FIFO (cannot be positioned or mapped), a
// short file (short reads), a link to the always-full device (failed
// writes), or removed.

#include <cstdint>
#include <string>
#include <vector>

namespace zqtest::devif {

class FakeXdmaNodes {
 public:
  static constexpr const char* kC2h = "xdma0_c2h_0";
  static constexpr const char* kH2c = "xdma0_h2c_0";
  static constexpr const char* kBypass = "xdma0_bypass";

  // Under base (default: the working folder).
  explicit FakeXdmaNodes(uint32_t pages, const std::string& base = std::string());
  ~FakeXdmaNodes();
  FakeXdmaNodes(const FakeXdmaNodes&) = delete;
  FakeXdmaNodes& operator=(const FakeXdmaNodes&) = delete;

  const std::string& folder() const { return folder_; }
  std::string path(const char* node) const { return folder_ + "/" + node; }

  void makeFifo(const char* node);
  void makeShort(const char* node, uint64_t size);
  void makeFull(const char* node);
  void remove(const char* node);

  // The files behind the nodes, read and written directly.
  std::vector<uint8_t> readData(uint64_t offset, size_t length) const;
  void writeData(uint64_t offset, const std::vector<uint8_t>& bytes) const;
  std::vector<uint8_t> readBypass(uint64_t offset, size_t length) const;
  void writeBypass(uint64_t offset, const std::vector<uint8_t>& bytes) const;

 private:
  std::string folder_;
  std::string data_;
  std::string bypass_;
};

}  // namespace zqtest::devif
