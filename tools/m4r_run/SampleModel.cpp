/*
 * Builds small models in memory, each returned as a file image together with the input description
 * it is run with. Each builder lays out the activation area by hand as byte offsets, puts any
 * constants in a separate area, adds its operations to a ModelWriter and then groups them into
 * batches. Operations find their data only through these offsets, so a changed size must be
 * carried through to the regions behind it. Weights come from a fixed sequence, which makes every
 * build of a network use the same values. sampleModel picks the builder by name, and deviceNetwork
 * can also be called directly with other address maps and amounts of device work.
 */
#include "SampleModel.h"

#include <cstring>

#include "model_writer/ModelWriter.h"

namespace m4r_run {

namespace {

constexpr uint8_t kFloat32 = 0, kUint8 = 2, kInt64 = 3;

// Deterministic weights: a small linear congruential sequence.
class Weights {
 public:
  // The remainder 0 to 2000 becomes -0.5 to 0.5 in steps of 1/2000: 1500 gives 500 / 2000 = 0.25.
  float nextFloat() { return static_cast<float>(static_cast<int32_t>(next() % 2001) - 1000) / 2000.0f; }
  // The lowest bits of such a sequence repeat after very few steps, so the byte is taken from bits
  // 8 to 15.
  uint8_t nextByte() { return static_cast<uint8_t>(next() >> 8); }

 private:
  // Unsigned arithmetic wraps modulo 2^32, which is part of the sequence. Each draw advances the
  // shared state, so an added or reordered draw changes the weights after it.
  uint32_t next() { return state_ = state_ * 1664525u + 1013904223u; }
  uint32_t state_ = 12345;
};

// The constants area, grown one aligned block at a time.
class Constants {
 public:
  // Returns the byte offset of the block, rounded up to a multiple of 16. In q8Network the 36
  // weight bytes go to 0, the 16 bias bytes to 48, the 640 fc weight bytes to 64 and the fc bias
  // to 704.
  template <typename T>
  int32_t add(const std::vector<T>& values) {
    while (bytes_.size() % 16 != 0) bytes_.push_back(0);
    const auto at = static_cast<int32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + values.size() * sizeof(T));
    std::memcpy(bytes_.data() + at, values.data(), values.size() * sizeof(T));
    return at;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// The regions lie back to back: 16 image bytes, 36 bytes for the padded 6x6 image, 36 for four
// patches of 9, then 4 for the centres and 4 for the tag, 96 in all.
Sample dataMovement() {
  constexpr int32_t kImage = 0, kPadded = 16, kPatches = 52, kCentres = 88, kTag = 92;
  m4rw::ModelWriter w;
  w.activationSize(96).constants(std::vector<uint8_t>{'M', '4', 'R', '!'});
  w.input({.id = 0, .name = "image", .offset = kImage, .size = 16, .type = kUint8,
           .shape = {{1, 4, 4, 1}}, .quant = std::nullopt});
  w.output({.id = 1, .name = "patches", .offset = kPatches, .size = 36, .type = kUint8,
            .shape = {{4, 9}}, .quant = std::nullopt});
  w.output({.id = 2, .name = "centres", .offset = kCentres, .size = 4, .type = kUint8,
            .shape = {{4}}, .quant = std::nullopt});
  w.output({.id = 3, .name = "tag", .offset = kTag, .size = 4, .type = kUint8, .shape = {{4}},
            .quant = std::nullopt});
  // The clear covers 8 bytes from offset 88, both centres and tag, so it must run before the tag
  // is written.
  const uint32_t first = w.op(ZQM4R::MEMSET(kCentres, 8, 0), "clear");
  w.op(ZQM4R::ACTINIT(0, kTag, 4), "tag");
  w.op(ZQM4R::PAD(kImage, kPadded, 24, 6, 6, 6, 0, 0, 6, 0, 0, 4, 1, 1, 0), "pad");
  // The border is already in the data, so no padding is asked for here. A 3x3 window at stride 2
  // fits (6 - 3) / 2 + 1 = 2 times each way, which gives the 4 patches.
  w.op(ZQM4R::IM2COL(kPadded, kPatches, 1, 1, 6, 6, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, 0), "patches");
  // The centre of a 3x3 patch is its byte 4, and patches are 9 bytes apart, so bytes 56, 65, 74
  // and 83 land in 88 to 91.
  w.op(ZQM4R::STRIDEDCOPY(kPatches + 4, kCentres, 4, 1, 9, 1), "centres");
  // The batches take the operations by index: the first two, then the remaining three.
  w.batch(ZQM4R::BatchType::SW, first, 2).batch(ZQM4R::BatchType::SW, first + 2, 3);
  return {w.finish(), "uint8:1x4x4x1"};
}

// Shape of both networks: an 8x8 one-channel image, 4 filters of 3x3 with
// padding 1, ReLU, 2x2 max pooling at stride 2 (4x4x4 = 64 features), a fully
// connected layer of 10 classes.
constexpr int32_t kSide = 8, kPixels = kSide * kSide, kFilters = 4, kTaps = 9;
constexpr int32_t kPooled = (kSide / 2) * (kSide / 2), kFeatures = kPooled * kFilters, kClasses = 10;

Sample floatNetwork() {
  constexpr int32_t f = 4;  // bytes per element
  constexpr int32_t kImage = 0;
  // Each region starts where the one before it ends, in bytes: columns at 256, conv at 2560,
  // windows at 3584, pool at 4608, logits at 4864, probabilities at 4904, end at 4944.
  constexpr int32_t kCols = kImage + kPixels * f;             // 64 rows of 9 taps
  constexpr int32_t kConv = kCols + kPixels * kTaps * f;      // 8x8x4
  constexpr int32_t kWindows = kConv + kPixels * kFilters * f;  // 16 windows of 4 taps x 4 channels
  constexpr int32_t kPool = kWindows + kPooled * 4 * kFilters * f;
  constexpr int32_t kLogits = kPool + kFeatures * f;
  constexpr int32_t kProbs = kLogits + kClasses * f;
  constexpr int32_t kEnd = kProbs + kClasses * f;

  Weights rng;
  Constants c;
  std::vector<float> conv_w(kFilters * kTaps), conv_b(kFilters), fc_w(kClasses * kFeatures),
      fc_b(kClasses);
  for (float& v : conv_w) v = rng.nextFloat();
  for (float& v : conv_b) v = rng.nextFloat() / 4;
  for (float& v : fc_w) v = rng.nextFloat() / 4;
  for (float& v : fc_b) v = rng.nextFloat() / 4;
  const int32_t conv_w_at = c.add(conv_w), conv_b_at = c.add(conv_b);
  const int32_t fc_w_at = c.add(fc_w), fc_b_at = c.add(fc_b);

  m4rw::ModelWriter w;
  w.activationSize(kEnd).constants(c.bytes());
  w.input({.id = 0, .name = "image", .offset = kImage, .size = kPixels * f, .type = kFloat32,
           .shape = {{1, kSide, kSide, 1}}, .quant = std::nullopt});
  w.output({.id = 1, .name = "probabilities", .offset = kProbs, .size = kClasses * f,
            .type = kFloat32, .shape = {{1, kClasses}}, .quant = std::nullopt});
  const uint32_t first =
      w.op(ZQM4R::IM2COL(kImage, kCols, f, f, kSide, kSide, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, 0),
           "conv/patches");
  // With each pixel's neighbourhood laid out as a row, the convolution is a matrix product: 64
  // rows of 9 taps times 4 filters give the 8x8x4 feature map.
  w.op(ZQM4R::MATMULF32(kCols, conv_w_at, conv_b_at, kConv, kPixels, kTaps, kFilters), "conv");
  // Works in place, so the unclipped convolution values are gone afterwards.
  w.op(ZQM4R::RELUF32(kConv, kConv, kPixels * kFilters), "conv/relu");
  // One element here is a whole pixel of 4 channels, 16 bytes, so a 2x2 window keeps its channels
  // together and takes 64 bytes.
  w.op(ZQM4R::IM2COL(kConv, kWindows, kFilters * f, kFilters * f, kSide, kSide, 2, 2, 2, 2, 1, 1,
                     0, 0, 0, 0, 0),
       "pool/windows");
  w.op(ZQM4R::MAXPOOLF32(kWindows, kPool, kPooled, 4 * kFilters, 4, kFilters), "pool");
  w.op(ZQM4R::MATMULF32(kPool, fc_w_at, fc_b_at, kLogits, 1, kFeatures, kClasses), "fc");
  w.op(ZQM4R::SOFTMAXF32(kLogits, kProbs, kClasses), "softmax");
  w.batch(ZQM4R::BatchType::SW, first, w.opCount() - first);
  return {w.finish(), "float32:1x8x8x1"};
}

Sample q8Network() {
  constexpr int16_t kZero = 128;  // zero point of every activation
  constexpr int32_t kImage = 0;
  constexpr int32_t kCols = kImage + kPixels;
  constexpr int32_t kConv = kCols + kPixels * kTaps;
  constexpr int32_t kWindows = kConv + kPixels * kFilters;
  constexpr int32_t kPool = kWindows + kPooled * 4 * kFilters;
  constexpr int32_t kLogits = kPool + kFeatures;
  // Rounds up to a multiple of 8 for the int64 class: the logits end at 1226, and (1226 + 7) / 8 *
  // 8 = 1232.
  constexpr int32_t kClass = (kLogits + kClasses + 7) / 8 * 8;
  constexpr int32_t kEnd = kClass + 8;

  Weights rng;
  Constants c;
  std::vector<uint8_t> conv_w(kFilters * kTaps), fc_w(kClasses * kFeatures);
  std::vector<int32_t> conv_b(kFilters), fc_b(kClasses);
  for (uint8_t& v : conv_w) v = rng.nextByte();
  for (uint8_t& v : fc_w) v = rng.nextByte();
  // Spreads the byte over -1024 to 1016 in steps of 8, so biases have both signs; 128 gives 0.
  for (int32_t& v : conv_b) v = static_cast<int32_t>(rng.nextByte()) * 8 - 1024;
  for (int32_t& v : fc_b) v = static_cast<int32_t>(rng.nextByte()) * 8 - 1024;
  const int32_t conv_w_at = c.add(conv_w), conv_b_at = c.add(conv_b);
  const int32_t fc_w_at = c.add(fc_w), fc_b_at = c.add(fc_b);

  m4rw::Quant q;
  // A byte b stands for (b - 128) / 128, so 0 is -1, 128 is 0 and 192 is 0.5.
  q.scales = std::vector<float>{1.0f / 128};
  q.zero_points = std::vector<int64_t>{kZero};
  m4rw::ModelWriter w;
  w.activationSize(kEnd).constants(c.bytes());
  w.input({.id = 0, .name = "image", .offset = kImage, .size = kPixels, .type = kUint8,
           .shape = {{1, kSide, kSide, 1}}, .quant = q});
  w.output({.id = 1, .name = "logits", .offset = kLogits, .size = kClasses, .type = kUint8,
            .shape = {{1, kClasses}}, .quant = q});
  w.output({.id = 2, .name = "class", .offset = kClass, .size = 8, .type = kInt64,
            .shape = {{1}}, .quant = std::nullopt});
  // Padding taps hold the zero point, so they count as real zeros.
  const uint32_t first =
      w.op(ZQM4R::IM2COL(kImage, kCols, 1, 1, kSide, kSide, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, kZero),
           "conv/patches");
  w.op(ZQM4R::MATMULQ8(kCols, conv_w_at, conv_b_at, kConv, kPixels, kTaps, kFilters, kZero, 128,
                       kZero, 1.0f / 256),
       "conv");
  // ReLU on quantised data: real zero is stored as 128, so 100 rises to 128 while 200 stays.
  w.op(ZQM4R::CLAMPQ8(kConv, kConv, kPixels * kFilters, kZero, 255), "conv/relu");
  w.op(ZQM4R::IM2COL(kConv, kWindows, kFilters, kFilters, kSide, kSide, 2, 2, 2, 2, 1, 1, 0, 0, 0,
                     0, 0),
       "pool/windows");
  w.op(ZQM4R::MAXPOOLQ8(kWindows, kPool, kPooled, 4 * kFilters, 4, kFilters), "pool");
  w.op(ZQM4R::MATMULQ8(kPool, fc_w_at, fc_b_at, kLogits, 1, kFeatures, kClasses, kZero, 128, kZero,
                       1.0f / 512),
       "fc");
  w.op(ZQM4R::ARGMAXU8I64(kLogits, kClass, 1, kClasses), "class");
  w.batch(ZQM4R::BatchType::SW, first, w.opCount() - first);
  return {w.finish(), "uint8:1x8x8x1"};
}

}  // namespace

Sample deviceNetwork(AddressMap map, DeviceWork work) {
  constexpr int32_t kX = 0, kQ = 32, kR = 48, kY = 64, kEnd = 96;
  constexpr uint32_t kCommands = 0x1000, kIn = 0x2000, kOut = 0x3000;  // CSRAM offsets
  constexpr uint32_t kCsram = 0xFD000000;
  // Only the transfers of tensors depend on the map: the input goes to 0x2000 on Tavi and to
  // 0xFD002000 on the prototype.
  const uint32_t tensors = map == AddressMap::Prototype ? kCsram : 0;
  // The command itself holds full device addresses on both maps.
  const DeviceCommand command{kCsram + kIn, kCsram + kOut, 8, kDeviceAddend};
  std::vector<uint8_t> constants(sizeof command);
  std::memcpy(constants.data(), &command, sizeof command);

  m4rw::ModelWriter w;
  w.activationSize(kEnd).constants(constants);
  w.input({.id = 0, .name = "x", .offset = kX, .size = 32, .type = kFloat32, .shape = {{1, 8}},
           .quant = std::nullopt});
  w.output({.id = 1, .name = "y", .offset = kY, .size = 32, .type = kFloat32, .shape = {{1, 8}},
            .quant = std::nullopt});
  // For x = 0.5 the byte is 160, the device makes it 163, and (163 - 128) / 64 = 0.546875, which
  // is x + 3 / 64.
  const uint32_t quantise = w.op(ZQM4R::QUANTIZEF32(kX, kQ, 8, 128, 64.0f), "quantise");
  const int32_t received = work == DeviceWork::None ? kQ : kR;
  // Added right after the quantise operation but run in the last batch, because the batches and
  // not the order of adding decide when it runs. Without device work it reads the quantised bytes
  // directly.
  const uint32_t dequantise = w.op(ZQM4R::DEQUANTIZEQ8(received, kY, 8, 128, 1.0f / 64), "dequantise");
  w.batch(ZQM4R::BatchType::SW, quantise, 1);
  if (work != DeviceWork::None) {
    const uint32_t upload =
        w.task(ZQM4R::ConstantWrite(0, kCommands, sizeof command, kDeviceCacheKey));
    w.task(ZQM4R::VariableTransfer(kQ, tensors + kIn, 8, 0));
    const bool run = work == DeviceWork::All;
    // When no command runs, nothing has filled kOut, so the bytes just sent to kIn are fetched
    // back.
    const uint32_t download = w.task(ZQM4R::VariableTransfer(kR, tensors + (run ? kOut : kIn), 8, 1));
    // The order of batches carries the dependency: command and input must be on the device before
    // the trigger, and the result is fetched after it.
    w.batch(ZQM4R::BatchType::XDMA, upload, 2);
    // The length is given in 32-bit words, 4 for the 16-byte command.
    if (run) w.batch(ZQM4R::BatchType::TAVICMDTRIG, kCsram + kCommands, sizeof command / 4);
    w.batch(ZQM4R::BatchType::XDMA, download, 1);
  }
  w.batch(ZQM4R::BatchType::SW, dequantise, 1);
  return {w.finish(), "float32:1x8"};
}

// For an unknown name the input pointer is null as well, so callers test the image before using
// it.
Sample sampleModel(const std::string& name) {
  if (name == "datamove") return dataMovement();
  if (name == "float") return floatNetwork();
  if (name == "q8") return q8Network();
  if (name == "device") return deviceNetwork(AddressMap::Tavi);
  return {};
}

}  // namespace m4r_run
