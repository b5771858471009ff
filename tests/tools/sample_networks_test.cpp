// The sample networks of the test host, run through the plug-in as a host
// would, against a plain computation of the same network in double precision.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "SampleModel.h"
#include "TestEnv.h"
#include "m4r/M4RSchema.h"
#include "zq_m4r/BasicTensor.h"
#include "zq_m4r/Plugin.h"
#include "zq_m4r/RuntimeAgentIf.h"

namespace {

// Writes the model image to a file in the test's work directory and has the plug-in create an
// agent from that path, since createRuntimeAgent takes a file name rather than bytes. A library
// that fails to load throws before any file is written.
struct Agent {
  explicit Agent(const std::vector<uint8_t>& image) {
    lib = dlopen(ZQ_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    auto create = reinterpret_cast<ZQ::CreateRuntimeAgentFn>(dlsym(lib, "createRuntimeAgent"));
    destroy = reinterpret_cast<ZQ::FreeRuntimeAgentFn>(dlsym(lib, "freeRuntimeAgent"));
    const std::string path = zqtest::workDir() + "/sample.m4r";
    zqtest::writeFile(path, std::string(image.begin(), image.end()));
    agent = create(path.c_str());
  }
  ~Agent() { destroy(agent); }  // the library stays loaded: outputs point into it
  void* lib;
  ZQ::FreeRuntimeAgentFn destroy;
  ZQ::RuntimeAgentIf* agent;
};

// The offset is in bytes from the start of the constants area, while n counts elements. The bytes
// are copied rather than read through a cast pointer, so the offset need not suit the alignment of
// T.
template <typename T>
std::vector<T> constantsAt(const ZQM4R::Kalvex* m, int32_t offset, size_t n) {
  std::vector<T> v(n);
  std::memcpy(v.data(), m->constants()->data() + offset, n * sizeof(T));
  return v;
}

// The cast is unchecked: the caller must name the type of the operation that really stands at
// index i.
template <typename Op>
const Op* opAt(const ZQM4R::Kalvex* m, unsigned i) {
  return static_cast<const Op*>(m->ops()->Get(i));
}

TEST(SampleNetworks, FloatNetworkMatchesAPlainComputation) {
  const m4r_run::Sample sample = m4r_run::sampleModel("float");
  const ZQM4R::Kalvex* m = ZQM4R::GetKalvex(sample.image.data());
  // Indices follow the order in which floatNetwork adds its operations: patches 0, conv 1, relu 2,
  // windows 3, pool 4, fc 5, softmax 6. An operation inserted there shifts these numbers.
  const auto* conv = opAt<ZQM4R::MATMULF32>(m, 1);
  const auto* fc = opAt<ZQM4R::MATMULF32>(m, 5);
  const auto cw = constantsAt<float>(m, conv->weights_offset(), 4 * 9);
  const auto cb = constantsAt<float>(m, conv->bias_offset(), 4);
  const auto fw = constantsAt<float>(m, fc->weights_offset(), 10 * 64);
  const auto fb = constantsAt<float>(m, fc->bias_offset(), 10);

  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pixel(-1.0f, 1.0f);
  std::vector<float> image(64);
  for (float& v : image) v = pixel(rng);

  // 3x3 convolution with zero padding, ReLU: feature (y, x, f).
  std::vector<double> feature(8 * 8 * 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      for (int f = 0; f < 4; ++f) {
        double s = cb[f];
        for (int ky = 0; ky < 3; ++ky)
          for (int kx = 0; kx < 3; ++kx) {
            const int iy = y + ky - 1, ix = x + kx - 1;
            // Taps outside the image are skipped, which equals padding with zeros: at pixel (0, 0)
            // only the four taps with ky and kx of 1 or 2 count.
            if (iy >= 0 && iy < 8 && ix >= 0 && ix < 8) s += double(cw[f * 9 + ky * 3 + kx]) * image[iy * 8 + ix];
          }
        feature[(y * 8 + x) * 4 + f] = std::max(s, 0.0);
      }
  // 2x2 max pooling (the kernel's floor of -1000 is never reached after ReLU).
  std::vector<double> pooled(64);
  for (int py = 0; py < 4; ++py)
    for (int px = 0; px < 4; ++px)
      for (int f = 0; f < 4; ++f) {
        double mx = -1000.0;
        // For py = 1, px = 2, dy = 0, dx = 1 this reads row 2, column 5, so element (2 * 8 + 5) *
        // 4 + f = 84 + f.
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx) mx = std::max(mx, feature[((2 * py + dy) * 8 + 2 * px + dx) * 4 + f]);
        pooled[(py * 4 + px) * 4 + f] = mx;
      }
  // Fully connected layer and softmax.
  std::vector<double> prob(10);
  double total = 0;
  for (int n = 0; n < 10; ++n) {
    double s = fb[n];
    for (int k = 0; k < 64; ++k) s += double(fw[n * 64 + k]) * pooled[k];
    // No maximum is subtracted first: features stay within 4.625 and fc weights within 0.125, so a
    // logit is at most about 37 and exp cannot overflow.
    prob[n] = std::exp(s);
    total += prob[n];
  }

  Agent a(sample.image);
  ZQ::BasicTensorVector in(1);
  in[0].alloc(0, "image", {1, 8, 8, 1}, FLOAT32, {}, image.data());
  const ZQ::BasicTensorVector out = a.agent->Forward(in);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].element_count, 10u);
  const auto* got = static_cast<const float*>(out[0].data);
  for (int n = 0; n < 10; ++n) EXPECT_NEAR(got[n], prob[n] / total, 1e-5) << "class " << n;
}

TEST(SampleNetworks, QuantisedNetworkEndsInTheArgMaxOfItsLogits) {
  const m4r_run::Sample sample = m4r_run::sampleModel("q8");
  Agent a(sample.image);
  std::mt19937 rng(11);
  std::vector<uint8_t> image(64);
  std::vector<int> seen(10);
  for (int round = 0; round < 20; ++round) {
    for (uint8_t& v : image) v = static_cast<uint8_t>(rng());
    ZQ::BasicTensorVector in(1);
    in[0].alloc(0, "image", {1, 8, 8, 1}, UINT8, {}, image.data());
    const ZQ::BasicTensorVector out = a.agent->Forward(in);
    ASSERT_EQ(out.size(), 2u);
    const auto* logits = static_cast<const uint8_t*>(out[0].data);
    int64_t cls;
    std::memcpy(&cls, out[1].data, sizeof cls);
    // max_element returns the first of equal maxima, so on a tie the model must also choose the
    // lowest class.
    EXPECT_EQ(cls, std::max_element(logits, logits + 10) - logits);
    ++seen[cls];
  }
  // The logits carry the image: different images reach different classes.
  EXPECT_GT(std::count_if(seen.begin(), seen.end(), [](int n) { return n > 0; }), 1);
}

TEST(SampleNetworks, UnknownNameGivesNoModel) { EXPECT_TRUE(m4r_run::sampleModel("resnet").image.empty()); }

}  // namespace
