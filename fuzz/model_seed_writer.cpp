// Writes the seed models of the fuzz targets into the folder given: models of
// the model writer and the sample networks of the test host.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "SampleModel.h"
#include "host_kernels/OpList.h"
#include "op_catalogue.h"
#include "model_writer/ModelWriter.h"

namespace {

using m4rw::ModelWriter;
using m4rw::Quant;
using m4rw::Tensor;
using ZQM4R::BatchType;

// The folder must already exist, since ofstream creates files but no directories. Opening
// truncates, so a seed with a name already used replaces the earlier one.
void save(const std::string& dir, const char* name, const std::vector<uint8_t>& image) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
}

// Returns a fresh writer by value, so each block of main adds operations and batches without
// affecting the others. The four tensors lie apart inside the area: bytes 0 to 191, 256 to 271,
// 1024 to 1063 and 2048 to 2055.
ModelWriter withTensors() {
  ModelWriter w;
  // 4096 bytes stay below the 64 KiB activation limit of the run target, which would otherwise
  // skip these seeds.
  w.activationSize(4096).constants(std::vector<uint8_t>(256, 3));
  w.input(Tensor().withId(1).named("image").at(0).bytes(192).ofType(2).dims({{1, 8, 8, 3}})
              .quantised(Quant().withScales({{0.0078125f}}).withZeroPoints({{128}}).withAxis(-1)));
  w.input(Tensor().withId(2).at(256).bytes(16).ofType(0).dims({{4}}));
  w.output(Tensor().withId(3).named("scores").at(1024).bytes(40).ofType(0).dims({{1, 10}}));
  // Axis 0 has two entries, hence two scales and two zero points; the 2 x 4 shape fills the 8
  // bytes at one byte an element.
  w.output(Tensor().withId(4).named("per_axis").at(2048).bytes(8).ofType(6).dims({{2, 4}})
               .quantised(Quant().withScales({{0.5f, 0.25f}}).withZeroPoints({{0, 1}}).withAxis(0)));
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <seed folder>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];

  save(dir, "empty", ModelWriter().finish());

  {
    ModelWriter w = withTensors();
    w.op(ZQM4R::MEMSET(0, 4096, 0), "clear");
    w.op(ZQM4R::ACTINIT(0, 512, 256), "init");
    w.op(ZQM4R::STRIDEDCOPY(0, 1024, 4, 8, 16, 8), "copy");
    w.batch(BatchType::SW, 0, 3);
    save(dir, "host_ops", w.finish());
  }

  {
    // Every operation with a zeroed parameter struct.
    ModelWriter w = withTensors();
#define ZQ_SEED_OP(code, name) w.op(ZQM4R::name{}, #name);
    ZQ_HOST_OPS(ZQ_SEED_OP)
#undef ZQ_SEED_OP
    w.rawOp(0, nullptr, 0);
    // Counted after the raw operation with no parameters, so the batch covers that one as well as
    // the whole list.
    w.batch(BatchType::SW, 0, w.opCount());
    save(dir, "all_ops", w.finish());
  }

  {
    ModelWriter w = withTensors();
    w.task(ZQM4R::ConstantWrite(0, 0x100, 256, 0x1234));
    // The two transfers match tensors of withTensors: 192 bytes at 0 are the image, 40 bytes at
    // 1024 the scores.
    w.task(ZQM4R::VariableTransfer(0, 0x1000, 192, 0));
    w.task(ZQM4R::VariableTransfer(1024, 0x2000, 40, 1));
    w.op(ZQM4R::RELUF32(256, 256, 4), "relu");
    // XDMA batches index the tasks and SW batches the operations: tasks 0 and 1 come before the
    // trigger, task 2 after it, then operation 0.
    w.batch(BatchType::XDMA, 0, 2)
        .batch(BatchType::TAVICMDTRIG, 0xFD000100ull, 64)
        .batch(BatchType::XDMA, 2, 1)
        .batch(BatchType::SW, 0, 1);
    save(dir, "device_batches", w.finish());
  }

  {
    ModelWriter w = withTensors();
    w.version(std::nullopt).withoutDebugInfo();
    save(dir, "no_version", w.finish());
  }

  // Every operation with ordinary parameters over a 4 KiB area: all in one
  // batch, and each alone.
  auto catalogueModel = [](const std::vector<opcat::Entry>& entries) {
    ModelWriter w;
    w.activationSize(opcat::kArena).constants(std::vector<uint8_t>(opcat::kConstants, 0x3C));
    // kOut is both the size of each tensor and the output's offset, so the output starts where the
    // input ends.
    w.input(Tensor().withId(1).named("in").at(0).bytes(opcat::kOut).ofType(0).dims({{opcat::kOut / 4}}));
    w.output(Tensor().withId(2).named("out").at(opcat::kOut).bytes(opcat::kOut).ofType(0).dims({{opcat::kOut / 4}}));
    for (const auto& e : entries) w.rawOp(static_cast<uint8_t>(e.code), e.params.data(), e.params.size(), e.name);
    w.batch(BatchType::SW, 0, w.opCount());
    return w.finish();
  };
  const std::vector<opcat::Entry> all = opcat::catalogue();
  save(dir, "every_op", catalogueModel(all));
  // The name becomes the file name, so catalogue names must differ for each entry to keep its own
  // seed.
  for (const auto& e : all) save(dir, (std::string("op_") + e.name).c_str(), catalogueModel({e}));

  for (const char* name : {"datamove", "float", "q8"})
    save(dir, (std::string("sample_") + name).c_str(), m4r_run::sampleModel(name).image);
  return 0;
}
