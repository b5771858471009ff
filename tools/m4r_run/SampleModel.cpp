// The sample: a 4x4 image padded to 6x6, cut into 3x3 patches at stride 2,
// the centre pixel of each patch picked out, and a tag copied from the constants.
#include "SampleModel.h"

#include "model_writer/ModelWriter.h"

namespace m4r_run {

std::vector<uint8_t> sampleModel() {
  constexpr int32_t kImage = 0, kPadded = 16, kPatches = 52, kCentres = 88, kTag = 92;
  m4rw::ModelWriter w;
  w.activationSize(96).constants(std::vector<uint8_t>{'M', '4', 'R', '!'});
  w.input({.id = 0, .name = "image", .offset = kImage, .size = 16, .type = 2,
           .shape = {{1, 4, 4, 1}}, .quant = std::nullopt});
  w.output({.id = 1, .name = "patches", .offset = kPatches, .size = 36, .type = 2,
            .shape = {{4, 9}}, .quant = std::nullopt});
  w.output({.id = 2, .name = "centres", .offset = kCentres, .size = 4, .type = 2,
            .shape = {{4}}, .quant = std::nullopt});
  w.output({.id = 3, .name = "tag", .offset = kTag, .size = 4, .type = 2, .shape = {{4}},
            .quant = std::nullopt});
  const uint32_t first = w.op(ZQM4R::MEMSET(kCentres, 8, 0), "clear");
  w.op(ZQM4R::ACTINIT(0, kTag, 4), "tag");
  w.op(ZQM4R::PAD(kImage, kPadded, 24, 6, 6, 6, 0, 0, 6, 0, 0, 4, 1, 1, 0), "pad");
  w.op(ZQM4R::IM2COL(kPadded, kPatches, 1, 1, 6, 6, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, 0), "patches");
  w.op(ZQM4R::STRIDEDCOPY(kPatches + 4, kCentres, 4, 1, 9, 1), "centres");
  w.batch(ZQM4R::BatchType::SW, first, 2).batch(ZQM4R::BatchType::SW, first + 2, 3);
  return w.finish();
}

}  // namespace m4r_run
