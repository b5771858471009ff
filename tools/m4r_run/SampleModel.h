#pragma once
// The sample models of the test host, each with the input it is run on.

#include <cstdint>
#include <string>
#include <vector>

namespace m4r_run {

struct Sample {
  std::vector<uint8_t> image;
  const char* input;  // as an --input argument
};

// "datamove": pad, patches and strided copies of a 4x4 byte image.
// "float": a small float32 network (3x3 convolution, ReLU, 2x2 max pooling,
// fully connected layer, softmax) over an 8x8 image.
// "q8": the same network on 8-bit quantised data, ending in the arg-max class.
// "device": the device sample below on a Tavi card's address map.
// An unknown name gives an empty image.
Sample sampleModel(const std::string& name = "datamove");

// The one command of the device sample's command list, as the stand-in
// platform's firmware runs it: bytes at `destination` become the bytes at
// `source` plus `addend` (device addresses in CSRAM).
struct DeviceCommand {
  uint32_t source;
  uint32_t destination;
  uint32_t length;
  uint32_t addend;
};

// Where a model puts what it sends and receives: a Tavi card takes CSRAM
// offsets, a prototype device addresses (its CSRAM from 0xFD000000).
// Constants and command streams take CSRAM offsets on both.
enum class AddressMap { Tavi, Prototype };

// What of the device sample goes to the device: everything, the transfers
// only (for a device that runs no streams), or nothing (its host batches alone).
enum class DeviceWork { All, Transfers, None };

// Eight float32 values "x" quantised on the host (x * 64 + 128), sent with
// the command list as constants (cache key kDeviceCacheKey), the command
// (addend 3), the result received and dequantised into "y" on the host:
// y = x + 3 / 64 where nothing saturates. With the transfers only the bytes
// sent are received back, and without the device the quantised bytes are
// dequantised at once: y = x.
Sample deviceNetwork(AddressMap map, DeviceWork work = DeviceWork::All);
inline constexpr uint64_t kDeviceCacheKey = 0x5EED0001;
inline constexpr uint32_t kDeviceAddend = 3;

// The sample the README's main job runs.
inline const char* kDefaultNetwork = "float";

}  // namespace m4r_run
