// Loading a model: acceptance of the image, refusal of models the engine could
// not run safely, the activation area, the device requirement and the views.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

#include "ErrorText.h"
#include "engine_test_support.h"
#include "host_kernels/OpList.h"
#include "kalvex/KalvexCore.h"
#include "model_writer/ModelWriter.h"

namespace {

using enginetest::IdleDevice;
using enginetest::loadError;
using m4rw::ModelWriter;
using m4rw::Quant;
using m4rw::Tensor;
using m4rw::Vec;
using ZQ::ZQErrorID;
using ZQM4R::BatchType;
using Shape = std::vector<uint32_t>;

// Structural damage of every kind tried here gives this same text. A test that expects it
// therefore shows only that the image was refused as malformed, which is why the damage tests
// first load the undamaged image.
constexpr const char* kCorrupt = "m4r invalid or corrupt";
// Lowest address at which a command stream may start: a batch at this value loads, one four bytes
// below it is refused.
constexpr uint64_t kCsram = 0xFD000000ull;
// Used as a start or size so that adding a small count wraps: kMax64 + 2 is 1 in 64 bits, which a
// check on the plain sum would take for a valid end.
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// Needed wherever a model holds batches other than host ones. With a null device such a model is
// refused for want of a device, whatever else the test wants to see.
std::shared_ptr<LCL::AiDeviceIf> device() { return std::make_shared<IdleDevice>(); }

// A small model with every part present: 256 bytes of activation area, 32 bytes
// of constants, one input, one output, two host operations in one batch.
ModelWriter smallModel() {
  // The ranges are chosen to fit: the input takes bytes 0 to 16, the output 64 to 80 (2 x 8
  // one-byte elements), and the second operation copies all 32 constants to 128, ending at 160 of
  // 256. Tests that append operations or tasks rely on two operations and one task being there
  // already.
  ModelWriter w;
  w.activationSize(256).constants(std::vector<uint8_t>(32, 7));
  w.input(Tensor().withId(1).named("in").at(0).bytes(16).ofType(0).dims({{4}}));
  w.output(Tensor().withId(2).named("out").at(64).bytes(16).ofType(2).dims({{2, 8}}).quantised(Quant().withScales({{0.5f}}).withZeroPoints({{128}}).withAxis(-1)));
  w.op(ZQM4R::MEMSET(0, 16, 0), "clear");
  w.op(ZQM4R::ACTINIT(0, 128, 32), "init");
  w.batch(BatchType::SW, 0, 2);
  w.task(ZQM4R::VariableTransfer(0, 0, 16, 0));  // no transfer batch: loads without a device
  return w;
}

// The default null device is enough for models with host batches only. A model with any device
// batch must be given one, or it fails here for that reason.
void expectLoads(const std::vector<uint8_t>& image, std::shared_ptr<LCL::AiDeviceIf> dev = nullptr) {
  const auto e = loadError(image, std::move(dev));
  EXPECT_FALSE(e.thrown) << e.message;
}

// ---------------------------------------------------------------- acceptance

TEST(EngineAcceptance, NullAndShortImages) {
  // The size of 100 shows that the pointer is tested by itself, and that a null image has its own
  // message instead of the general corrupt one.
  EXPECT_EQ(loadError(nullptr, 100).message, "Null m4r");
  EXPECT_EQ(loadError(nullptr, 100).code, ZQErrorID::LOAD_MODEL_FAILED);

  // Twelve bytes that would pass the identifier and root tests.
  std::vector<uint8_t> bytes = {4, 0, 0, 0, 'M', '4', 'R', '0', 0, 0, 0, 0};
  // The lengths stop one short of the full 12 bytes. The buffer really holds all 12, so only the
  // stated size can be the cause of the refusal.
  for (size_t size : {size_t{0}, size_t{1}, size_t{8}, size_t{11}}) {
    const auto e = loadError(bytes.data(), size);
    EXPECT_EQ(e.message, kCorrupt) << size;
    EXPECT_EQ(e.code, ZQErrorID::LOAD_MODEL_FAILED) << size;
  }
  // An empty vector is an empty image, not a null one.
  try {
    // Built directly because the vector constructor is the one under test. An empty vector may
    // hand out a null data pointer, so the constructor must not let that turn into the null-image
    // message.
    ZQ::KalvexCore core(std::vector<uint8_t>{}, nullptr);
    ADD_FAILURE() << "an empty image loaded";
  } catch (const ZQException& e) {
    EXPECT_EQ(zqtest::errorMessage(e.what()), kCorrupt);
  }
  // Exactly 12 bytes with a root offset of 12: past size - 1.
  bytes[0] = 12;
  EXPECT_EQ(loadError(bytes).message, kCorrupt);
  // A size the verifier cannot address (2 GiB) is refused before any byte is read
  // (the flatbuffers verifier would assert on it).
  bytes[0] = 4;
  // The buffer behind this claimed size is still 12 bytes long, so the refusal has to come from
  // the size alone; trusting it would run off the end of the vector.
  EXPECT_EQ(loadError(bytes.data(), size_t{1} << 31).message, kCorrupt);
}

// One way to spoil a finished image. The function edits the bytes in place, and the name appears
// only in failure messages.
struct Damage {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> apply;
};

// Each case starts from a new image, proves that it loads, applies a single edit and loads again,
// so the refusal can be put down to that edit.
TEST(EngineAcceptance, DamagedImagesAreCorrupt) {
  // The types and values of operations and tasks are parallel vectors that must agree in length.
  // The small model has two operations and one task, so a length of 3 on either operation vector,
  // or 0 on the task types, breaks the pairing. Removing one vector of a pair altogether must be
  // caught too.
  const std::vector<Damage> cases = {
      {"identifier", [](auto& im) { m4rw::setIdentifier(im, "M4R1"); }},
      {"lower-case identifier", [](auto& im) { m4rw::setIdentifier(im, "m4r0"); }},
      {"root offset 0", [](auto& im) { m4rw::setRootOffset(im, 0); }},
      {"negative root offset", [](auto& im) { m4rw::setRootOffset(im, 0x80000000u); }},
      {"root offset at size", [](auto& im) { m4rw::setRootOffset(im, static_cast<uint32_t>(im.size())); }},
      {"root offset at size - 1", [](auto& im) { m4rw::setRootOffset(im, static_cast<uint32_t>(im.size() - 1)); }},
      {"root offset unaligned", [](auto& im) { m4rw::setRootOffset(im, 13); }},
      {"truncated to half", [](auto& im) { m4rw::truncate(im, im.size() / 2); }},
      {"truncated by four bytes", [](auto& im) { m4rw::truncate(im, im.size() - 4); }},
      {"constants longer than the image", [](auto& im) { m4rw::setVectorLength(im, Vec::Constants, 0x7FFFFFFF); }},
      {"batches longer than the image", [](auto& im) { m4rw::setVectorLength(im, Vec::Batches, 1000); }},
      {"ops_type longer than ops", [](auto& im) { m4rw::setVectorLength(im, Vec::OpsType, 3); }},
      {"ops longer than ops_type", [](auto& im) { m4rw::setVectorLength(im, Vec::Ops, 3); }},
      {"tasks_type shorter than tasks", [](auto& im) { m4rw::setVectorLength(im, Vec::TasksType, 0); }},
      {"ops without ops_type", [](auto& im) { m4rw::removeRootField(im, ZQM4R::Kalvex::VT_OPS_TYPE); }},
      {"tasks_type without tasks", [](auto& im) { m4rw::removeRootField(im, ZQM4R::Kalvex::VT_TASKS); }},
      {"op value past the image",
       [](auto& im) { m4rw::pointUnionAt(im, Vec::Ops, 0, im.size() + 64); }},
      {"op value off its 4-byte alignment",
       [](auto& im) { m4rw::pointUnionAt(im, Vec::Ops, 1, m4rw::unionValuePosition(im, Vec::Ops, 1) + 2); }},
  };
  for (const auto& c : cases) {
    auto image = smallModel().finish();
    expectLoads(image);  // undamaged, it loads
    c.apply(image);
    const auto e = loadError(image);
    EXPECT_EQ(e.message, kCorrupt) << c.name;
    EXPECT_EQ(e.code, ZQErrorID::LOAD_MODEL_FAILED) << c.name;
  }
}

TEST(EngineAcceptance, OperationStructMustFitTheImage) {
  // The small model brings operations 0 and 1, so the one added below has index 2, the entry
  // redirected further down.
  ModelWriter w = smallModel();
  ZQM4R::MATMULQ8 mm{};
  w.op(mm);  // code 7, 40 bytes
  auto image = w.finish();
  // 4-byte aligned, but its 40 bytes end past the image.
  m4rw::pointUnionAt(image, Vec::Ops, 2, (image.size() - 20) & ~size_t{3});
  // Rounding size - 20 down to a multiple of 4 leaves 20 to 23 bytes before the end, too few for
  // the 40 the structure needs. Since the alignment is right, only the missing length can cause
  // the refusal.
  EXPECT_EQ(loadError(image).message, kCorrupt);
}

// Tries the exact boundary for every operation in the host list. A 40-byte structure in a 200-byte
// image may start at 160 and end at 200, but at 164 it would end at 204.
TEST(EngineAcceptance, EachOperationStructMustFitWhole) {
  struct Case {
    unsigned code;
    size_t size;
  };
// Expands the shared operation list into pairs of code and structure size, so an operation added
// to that list is covered here without a further edit.
#define ZQ_OP_CASE(code, name) {code, sizeof(ZQM4R::name)},
  const Case cases[] = {ZQ_HOST_OPS(ZQ_OP_CASE)};
#undef ZQ_OP_CASE
  for (const auto& c : cases) {
    ModelWriter w;
    const std::vector<uint8_t> zeros(c.size, 0);
    w.rawOp(static_cast<uint8_t>(c.code), zeros.data(), zeros.size());
    auto image = w.finish();
    // Both positions tried below are counted back from the image's end. Were that end not on a
    // 4-byte boundary, the structure could be refused for its alignment and the size test would
    // prove nothing.
    ASSERT_EQ(image.size() % 4, 0u);
    // Ending exactly at the image's end passes the verifier (what the bytes
    // there mean to the operation's own check is another matter) ...
    m4rw::pointUnionAt(image, Vec::Ops, 0, image.size() - c.size);
    // Only the corrupt message is ruled out. The structure now overlays whatever bytes end the
    // image, so its fields are arbitrary and another refusal is acceptable.
    EXPECT_NE(loadError(image).message, kCorrupt) << c.code;
    // ... one word further does not.
    m4rw::pointUnionAt(image, Vec::Ops, 0, image.size() - c.size + 4);
    EXPECT_EQ(loadError(image).message, kCorrupt) << c.code;
  }
}

// Operations need only 4-byte alignment, but both task structures carry 64-bit fields, so a
// position that would do for an operation must be refused for a task.
TEST(EngineAcceptance, TaskStructsNeedEightByteAlignment) {
  for (auto kind : {ZQM4R::Task::ConstantWrite, ZQM4R::Task::VariableTransfer}) {
    ModelWriter w = smallModel();
    // The writer returns the new task's position in the list. It is needed because the small model
    // already holds a task, so the new one is not at index 0.
    const uint32_t i = kind == ZQM4R::Task::ConstantWrite ? w.task(ZQM4R::ConstantWrite(0, 0, 8, 1))
                                                          : w.task(ZQM4R::VariableTransfer(0, 0, 8, 0));
    auto image = w.finish();
    expectLoads(image);
    const size_t at = m4rw::unionValuePosition(image, Vec::Tasks, i);
    // Starting from a multiple of 8, a shift of 4 keeps 4-byte alignment and loses only the 8-byte
    // one: 96 becomes 100, for example.
    ASSERT_EQ(at % 8, 0u);
    ASSERT_LE(at + 4 + 24, image.size());  // still inside: only the alignment is wrong
    m4rw::pointUnionAt(image, Vec::Tasks, i, at + 4);
    EXPECT_EQ(loadError(image).message, kCorrupt);
  }
}

TEST(EngineAcceptance, EightByteVectorElementsOffTheirAlignment) {
  // The verifier checks a vector's length word, not where its elements fall.
  // Batches hold 64-bit fields that every batch walk reads: refused.
  auto image = smallModel().finish();
  // Unlike the zero points below, this vector makes the load fail, although its contents are
  // otherwise unchanged.
  m4rw::misalignRootVector(image, ZQM4R::Kalvex::VT_BATCHES);
  EXPECT_EQ(loadError(image).message, kCorrupt);

  // Zero points are read into the views byte-wise, so wherever they lie they
  // arrive whole (and without a misaligned load for the sanitizers to report).
  ModelWriter w;
  w.activationSize(16).input(Tensor().ofType(2).dims({{4}}).quantised(
      Quant().withScales({{0.5f, 0.25f}}).withZeroPoints({{-3, 0x123456789LL}}).withAxis(0)));
  auto quantised = w.finish();
  m4rw::misalignInputZeroPoints(quantised, 0);
  ZQ::KalvexCore core(quantised.data(), quantised.size(), nullptr);
  // The second value needs more than 32 bits and the first has all its upper bits set, so a lost,
  // swapped or zero-filled half of either would show up here.
  EXPECT_EQ(core.inputs()[0].zero_points, (std::vector<int64_t>{-3, 0x123456789LL}));
}

TEST(EngineAcceptance, UnionEntriesTheVerifierLetsThrough) {
  // An op of code 0 is not looked at; a task of an unknown kind is refused only when it runs.
  ModelWriter w = smallModel();
  // The small model's batch covers operations 0 and 1 only, so this entry and the task after it
  // sit in their lists without any batch naming them.
  w.rawOp(0, nullptr, 0);
  w.rawTask(3);
  expectLoads(w.finish());
}

TEST(EngineAcceptance, AtMostOneMillionTables) {
  // Root, layout and debug info are three tables; each op_info record is one more.
  ModelWriter w;
  // 999,997 records and the three fixed tables make exactly 1,000,000, the last count accepted.
  // The second image below has one record more and is refused.
  w.opInfoCount(1000000 - 3);
  expectLoads(w.finish());
  w.opInfoCount(1000000 - 2);
  EXPECT_EQ(loadError(w.finish()).message, kCorrupt);
}

// Both neighbours of the accepted version are tried, and -1 shows that the number is read as
// signed. An absent field is reported as 303, its default, so leaving the version out does not get
// past the check.
TEST(EngineAcceptance, OnlyVersion306) {
  struct Case {
    std::optional<int32_t> version;
    const char* message;
  };
  const Case cases[] = {
      {std::nullopt, "Version incompatible. Got m4r version 303. Supported versions 306 through 306."},
      {305, "Version incompatible. Got m4r version 305. Supported versions 306 through 306."},
      {307, "Version incompatible. Got m4r version 307. Supported versions 306 through 306."},
      {-1, "Version incompatible. Got m4r version -1. Supported versions 306 through 306."},
      {0, "Version incompatible. Got m4r version 0. Supported versions 306 through 306."},
  };
  for (const auto& c : cases) {
    const auto e = loadError(smallModel().version(c.version).finish());
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.code, ZQErrorID::LOAD_MODEL_FAILED);
  }
  expectLoads(smallModel().version(306).finish());
}

// The image has two faults at once, and the structural one must be reported: the version is a
// field inside the image and can be relied on only once the structure has been verified.
TEST(EngineAcceptance, VersionIsCheckedAfterStructure) {
  auto image = smallModel().version(305).finish();
  m4rw::setVectorLength(image, Vec::Constants, 0x7FFFFFFF);
  EXPECT_EQ(loadError(image).message, kCorrupt);
}

// ---------------------------------------------------------------- bad input

struct BadModel {
  const char* name;
  std::function<void(ModelWriter&)> build;  // applied to an empty model of 64 activation bytes
  const char* message;
};

// The cases count against these 64 bytes: a tensor at 60 with 8 bytes ends at 68 and is refused,
// while one at 48 with 16 ends at 64 and fits.
ModelWriter base64() {
  ModelWriter w;
  w.activationSize(64);
  return w;
}

// Derives the byte size from the shape at four bytes an element, so that the declared size and the
// shape agree: shape {4} at 48 fills bytes 48 to 64. An empty shape counts as one element.
Tensor floats(int32_t offset, std::vector<uint32_t> shape) {
  uint32_t n = 1;
  for (auto d : shape) n *= d;
  return Tensor().at(offset).bytes(4 * n).ofType(0).dims(std::move(shape));
}

TEST(EngineBadInput, RefusedAtLoad) {
  // A tensor must fit both by its declared size and by its shape. 17 floats need 68 bytes and are
  // refused although only 16 are declared, and 9 elements of 8 bytes need 72. Four dimensions of
  // 65536 multiply to 2^64, which wraps to 0, so the product must be guarded against overflow or
  // the tensor would look empty.
  const std::vector<BadModel> cases = {
      {"no layout", [](ModelWriter& w) { w.withoutLayout(); }, "Model has no layout"},
      {"input without shape", [](ModelWriter& w) { w.input(Tensor().bytes(4).dims(std::nullopt)); },
       "Input 0 has no shape"},
      {"second output without shape",
       [](ModelWriter& w) { w.output(floats(0, {1})).output(Tensor().dims(std::nullopt)); }, "Output 1 has no shape"},
      {"quant without scales",
       [](ModelWriter& w) { w.input(Tensor().bytes(4).dims({{4}}).quantised(Quant().withScales(std::nullopt))); },
       "Input 0 has quantisation without scales"},
      {"quant without zero points",
       [](ModelWriter& w) { w.output(Tensor().bytes(4).dims({{4}}).quantised(Quant().withZeroPoints(std::nullopt))); },
       "Output 0 has quantisation without zero points"},
      {"dimension negative as a view",
       [](ModelWriter& w) { w.input(Tensor().ofType(2).dims({{0x80000000u, 0}})); },
       "Input 0 has a dimension above 2147483647"},
      {"negative offset", [](ModelWriter& w) { w.input(floats(-4, {1})); }, "Input 0 lies outside the activation area"},
      {"size past the area", [](ModelWriter& w) { w.input(Tensor().at(60).bytes(8).ofType(4).dims(Shape{})); },
       "Input 0 lies outside the activation area"},
      {"shape past the area", [](ModelWriter& w) { w.input(Tensor().at(0).bytes(16).ofType(0).dims({{17}})); },
       "Input 0 lies outside the activation area"},
      {"int64 elements are 8 bytes", [](ModelWriter& w) { w.output(Tensor().at(0).ofType(3).dims({{9}})); },
       "Output 0 lies outside the activation area"},
      {"shape product wraps to 0 in 64 bits",
       [](ModelWriter& w) { w.input(Tensor().ofType(2).dims({{65536, 65536, 65536, 65536}})); },
       "Input 0 lies outside the activation area"},
      {"operation code above 49",
       [](ModelWriter& w) {
         // 50 is the first code past the known range. It is given a real value to point at, so the
         // image passes the structural check and the code itself is what gets refused.
         const uint8_t bytes[16] = {};
         w.rawOp(50, bytes, sizeof bytes);
       },
       "Operation 0 has an unknown operation code"},
      {"operation writes past the area",
       [](ModelWriter& w) {
         // This one fills the area exactly, 0 to 64, and is accepted. The next ends at 32 + 33 =
         // 65, one byte too far, so the message must name operation 1.
         w.op(ZQM4R::MEMSET(0, 64, 0));
         w.op(ZQM4R::MEMSET(32, 33, 0));
       },
       "Operation 1 writes past the activation area"},
      {"operation reads constants the model lacks",
       [](ModelWriter& w) { w.op(ZQM4R::ACTINIT(0, 0, 4)); }, "Operation 0 reads past the constants"},
      // Nothing written, but the whole 2x2 input read from past the area.
      {"transposed 8-bit convolution without output rows",
       [](ModelWriter& w) {
         w.constants(std::vector<uint8_t>(64));
         w.op(ZQM4R::CONVTRANSPOSEQ8Q32(62, 0, 0, 0, 1, 2, 2, 1, 1, 1, 0, 2, 1, 1, 1, 0, 0, 0, 0));
       },
       "Operation 0 reads past the activation area"},
      // 65538 x 65538 output positions without a tap among them.
      {"im2col with a negative kernel size",
       [](ModelWriter& w) { w.op(ZQM4R::IM2COL(0, 0, 1, 1, 1, 1, -65536, -65536, 1, 1, 1, 1, 0, 0, 0, 0, 0)); },
       "Operation 0 has a negative size"},
      {"host batch past the operations",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         // With one operation in the list, a start of 1 is already its end, and even a single
         // operation from there is outside.
         w.batch(BatchType::SW, 1, 1);
       },
       "Batch 0 runs operations outside the operation list"},
      {"host batch range wraps in 64 bits",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         // The start plus 2 wraps to 1, which equals the number of operations. Comparing the sum
         // with the list length would accept this batch.
         w.batch(BatchType::SW, kMax64, 2);
       },
       "Batch 0 runs operations outside the operation list"},
      {"host batch without operations", [](ModelWriter& w) { w.batch(BatchType::SW, 0, 1); },
       "Batch 0 runs operations outside the operation list"},
      {"host batch without debug info",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         // Host batches need a debug record for each operation they run. Here the whole debug
         // table is missing, in the next case only its record list, and both give the same
         // message.
         w.batch(BatchType::SW, 0, 1).withoutDebugInfo();
       },
       "Batch 0 runs operations without debug info"},
      {"host batch without op_info",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         w.batch(BatchType::SW, 0, 1).withoutOpInfo();
       },
       "Batch 0 runs operations without debug info"},
      {"host batch past op_info",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         w.op(ZQM4R::MEMSET(4, 4, 0));
         // Both operations exist, but there is a record for the first only. Batch 0 passes and
         // batch 1, which needs record 1, is the one reported.
         w.batch(BatchType::SW, 0, 1).batch(BatchType::SW, 1, 1).opInfoCount(1);
       },
       "Batch 1 runs operations outside the debug info"},
      {"transfer batch past the tasks",
       [](ModelWriter& w) {
         w.task(ZQM4R::VariableTransfer(0, 0, 4, 0));
         // The range of a transfer batch counts tasks, not operations: 0 + 2 runs past the single
         // task above.
         w.batch(BatchType::XDMA, 0, 2);
       },
       "Batch 0 runs tasks outside the task list"},
      {"constant upload past the constants",
       [](ModelWriter& w) {
         // Offset 8 plus 16 bytes ends at 24, past the 16 bytes of constants.
         w.constants(std::vector<uint8_t>(16)).task(ZQM4R::ConstantWrite(8, 0, 16, 1));
       },
       "Task 0 uploads from outside the constants"},
      {"constant upload range wraps in 64 bits",
       [](ModelWriter& w) {
         // kMax64 - 3 is 2^64 - 4, so adding the offset of 8 wraps to 4, which would look like an
         // end well within the 16 constants.
         w.constants(std::vector<uint8_t>(16)).task(ZQM4R::ConstantWrite(8, 0, kMax64 - 3, 1));
       },
       "Task 0 uploads from outside the constants"},
      {"constant upload without constants",
       [](ModelWriter& w) { w.task(ZQM4R::ConstantWrite(0, 0, 1, 1)); }, "Task 0 uploads from outside the constants"},
      {"tensor transfer past the area",
       [](ModelWriter& w) {
         w.task(ZQM4R::VariableTransfer(0, 0, 64, 0));
         // Ends at 32 + 33 = 65. The case after it starts at 0xFFFFFFFF with 2 bytes, where a
         // 32-bit sum would wrap to 1 and seem to fit.
         w.task(ZQM4R::VariableTransfer(32, 0, 33, 1));
       },
       "Task 1 copies outside the activation area"},
      {"tensor transfer offset near 2^32",
       [](ModelWriter& w) { w.task(ZQM4R::VariableTransfer(0xFFFFFFFFu, 0, 2, 0)); },
       "Task 0 copies outside the activation area"},
      {"command stream below the CSRAM window",
       [](ModelWriter& w) { w.batch(BatchType::TAVICMDTRIG, kCsram - 4, 1); },
       "Batch 0 starts its command stream below the CSRAM window"},
      {"command stream at address 0", [](ModelWriter& w) { w.batch(BatchType::TAVICMDTRIG, 0, 0); },
       "Batch 0 starts its command stream below the CSRAM window"},
      {"command stream size wraps in 64 bits",
       [](ModelWriter& w) { w.batch(BatchType::TAVICMDTRIG, kCsram, uint64_t{1} << 62); },
       "Batch 0 has a command stream past the end of the address space"},
  };
  // A device is always passed, so that models with device batches are judged by their own fault
  // and not by the lack of a device. All the refusals share one error code, and only the message
  // tells them apart.
  for (const auto& c : cases) {
    ModelWriter w = base64();
    c.build(w);
    const auto e = loadError(w.finish(), device());
    EXPECT_EQ(e.message, c.message) << c.name;
    EXPECT_EQ(e.code, ZQErrorID::LOAD_MODEL_FAILED) << c.name;
  }
}

// The counterpart of the refusals above: everything in this one model lies exactly on a limit or
// is empty, so a check made one step too strict fails here.
TEST(EngineBadInput, ModelsAtTheLimitsLoad) {
  ModelWriter w = base64();
  w.constants(std::vector<uint8_t>(16));
  w.input(floats(48, {4}));                                                  // ends at the area's end
  // 2147483647 is the largest dimension a view can hold as a signed 32-bit number. The leading 0
  // makes the element count zero, so the huge product of the others must not count.
  w.input(Tensor().at(0).ofType(2).dims({{0, 2147483647u, 2147483647u}}));  // no elements
  w.output(Tensor().at(0).bytes(64).ofType(4).dims(Shape{}));              // no element type: its size counts
  w.output(Tensor().at(0).bytes(0).ofType(9).dims({{64}}));             // unknown type: no element bytes
  w.op(ZQM4R::ACTINIT(0, 48, 16));                                           // reads all the constants
  w.op(ZQM4R::MEMSET(0, 64, 0));
  w.rawOp(0, nullptr, 0);
  w.task(ZQM4R::ConstantWrite(0, 0, 16, 1));
  w.task(ZQM4R::ConstantWrite(16, 0, 0, 2));  // empty block at the end
  w.task(ZQM4R::VariableTransfer(0, 0, 64, 0));
  // An empty copy may start right at the area's end, as 64 + 0 is still 64.
  w.task(ZQM4R::VariableTransfer(64, 0, 0, 1));
  // Covers all three operations, the one of code 0 included, so such an entry is accepted even
  // when a batch names it.
  w.batch(BatchType::SW, 0, 3);
  w.batch(BatchType::SW, 1000, 0);  // empty: its start is never used
  w.batch(BatchType::XDMA, 0, 4);
  w.batch(BatchType::XDMA, kMax64, 0);
  w.batch(BatchType::TAVICMDTRIG, kCsram, 64);
  w.batch(BatchType::TAVICMD, 0, 0);  // refused when it runs, not at load
  // A type value of 9 is accepted at load like the one before it, so loading is no proof that
  // every batch can run.
  w.batch(static_cast<BatchType>(9), 0, 0);
  // The transfer and command batches make the device necessary here, even though nothing is run.
  expectLoads(w.finish(), device());
}

// ---------------------------------------------------------------- construction

TEST(EngineConstruction, ActivationAreaIsPageAligned) {
  // The sizes lie on both sides of one 4096-byte page and include an empty area, so the alignment
  // cannot come from the size happening to be a multiple of the page.
  for (uint32_t size : {0u, 1u, 4095u, 4096u, 10000u}) {
    ModelWriter w;
    // An input without elements fits an area of any size, even 0, and its data pointer reveals
    // where the area starts.
    w.activationSize(size).input(Tensor().at(0).ofType(2).dims({{0}}));
    ZQ::KalvexCore core(w.finish(), nullptr);
    ASSERT_TRUE(static_cast<bool>(core));
    const auto in = core.inputs();
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(in[0].data) % 4096, 0u) << size;
    // An empty area has no byte to write, and size - 1 would wrap to the largest 32-bit value.
    if (size > 0) {
      in[0].data[0] = 1;  // the area is usable from its first to its last byte
      in[0].data[size - 1] = 2;
    }
  }
}

TEST(EngineConstruction, AbsentActivationSizeIsZero) {
  ModelWriter w;
  // One byte at offset 0 ends at 1, past an area of 0 bytes, so the refusal shows which size was
  // assumed.
  w.activationSize(std::nullopt).input(Tensor().at(0).bytes(1).ofType(2).dims({{1}}));
  EXPECT_EQ(loadError(w.finish()).message, "Input 0 lies outside the activation area");
}

TEST(EngineConstruction, DeviceBatchesNeedADevice) {
  struct Case {
    const char* name;
    std::function<void(ModelWriter&)> build;
    bool requires_tavi;
  };
  // Only host batches do without a device; even type NONE counts as needing one. The mixed case
  // puts its device batch last, so looking at the first batch alone would give the wrong answer.
  const std::vector<Case> cases = {
      {"no batches field", [](ModelWriter&) {}, false},
      {"empty batch list", [](ModelWriter& w) { w.emptyBatchList(); }, false},
      {"host batches only",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         w.batch(BatchType::SW, 0, 1).batch(BatchType::SW, 0, 1);
       },
       false},
      {"one transfer batch",
       [](ModelWriter& w) {
         w.task(ZQM4R::VariableTransfer(0, 0, 4, 0));
         w.batch(BatchType::XDMA, 0, 1);
       },
       true},
      {"a command stream after host batches",
       [](ModelWriter& w) {
         w.op(ZQM4R::MEMSET(0, 4, 0));
         w.batch(BatchType::SW, 0, 1).batch(BatchType::TAVICMDTRIG, kCsram + 0x100, 64);
       },
       true},
      {"a batch of type NONE", [](ModelWriter& w) { w.batch(BatchType::NONE, 0, 0); }, true},
  };
  for (const auto& c : cases) {
    ModelWriter w = base64();
    c.build(w);
    const auto image = w.finish();
    {
      // This constructor works on the caller's bytes, so the image is kept in a variable that
      // outlives the engine and serves again for the load without a device.
      ZQ::KalvexCore core(image.data(), image.size(), device());
      EXPECT_EQ(core.requires_tavi(), c.requires_tavi) << c.name;
      EXPECT_EQ(core.requires_tavi(), c.requires_tavi) << c.name;  // cached answer
    }
    const auto e = loadError(image, nullptr);
    if (c.requires_tavi) {
      EXPECT_EQ(e.message, "Loaded m4r contains HW instructions, but no device was found") << c.name;
      // The missing device has its own error code, so a caller can tell it from a faulty model,
      // which gives LOAD_MODEL_FAILED.
      EXPECT_EQ(e.code, ZQErrorID::DEVICE_ACCESS_ERROR) << c.name;
    } else {
      EXPECT_FALSE(e.thrown) << c.name << ": " << e.message;
    }
  }
}

TEST(EngineConstruction, FromAVectorTakesItsBuffer) {
  std::vector<uint8_t> image = smallModel().finish();
  const uint8_t* bytes = image.data();
  ZQ::KalvexCore core(std::move(image), nullptr);
  // A vector that was copied would still hold its bytes. The name read below shows that the views
  // work on the buffer now held by the engine.
  EXPECT_TRUE(image.empty());  // NOLINT(bugprone-use-after-move): the engine has it
  const auto in = core.inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].name, "in");
  (void)bytes;
}

TEST(EngineConstruction, ViewsPointIntoTheImageNotACopy) {
  // The name survives only in the image: changing the image's bytes shows through.
  std::vector<uint8_t> image = smallModel().finish();
  // Given a pointer, the engine reads the caller's memory in place, so the image must stay alive
  // and unchanged for as long as the engine is used.
  ZQ::KalvexCore core(image.data(), image.size(), nullptr);
  const std::string needle = "out";
  auto at = std::search(image.begin(), image.end(), needle.begin(), needle.end());
  ASSERT_NE(at, image.end());
  *at = 'O';
  // The edit came after loading and is still seen, so the name is read from the image when the
  // views are built, not stored at load.
  EXPECT_EQ(core.outputs()[0].name, "Out");
}

// ---------------------------------------------------------------- views

TEST(EngineViews, FieldsFromTheModel) {
  ModelWriter w;
  w.activationSize(128);
  w.input(Tensor().at(0).ofType(2).dims({{0}}));  // marks the area's start
  // Two scales are given although axis 1 has four entries, and the model loads: the number of
  // scales is not checked against the shape, so users of the views cannot count on a match.
  w.input(Tensor().withId(7).named("x").at(32).bytes(16).ofType(2).dims({{1, 4, 4}}).quantised(Quant().withScales({{0.5f, 0.25f}}).withZeroPoints({{128, 3}}).withAxis(1)));
  w.output(Tensor().withId(9).at(64).bytes(8).ofType(6).dims({{2, 4}}));
  ZQ::KalvexCore core(w.finish(), nullptr);

  const auto in = core.inputs();
  ASSERT_EQ(in.size(), 2u);
  const auto& x = in[1];
  EXPECT_EQ(x.id, 7u);
  EXPECT_EQ(x.name, "x");
  // A view's pointer is the start of the activation area plus the tensor's offset, here 32. The
  // first input, at offset 0, supplies that start.
  EXPECT_EQ(x.data, in[0].data + 32);
  EXPECT_EQ(x.size, 16u);
  EXPECT_EQ(x.type, 2);
  EXPECT_EQ(x.shape, (std::vector<int32_t>{1, 4, 4}));
  EXPECT_EQ(x.scales, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(x.zero_points, (std::vector<int64_t>{128, 3}));
  EXPECT_EQ(x.axis, 1);

  const auto out = core.outputs();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 9u);
  EXPECT_EQ(out[0].name, "");
  EXPECT_EQ(out[0].data, in[0].data + 64);
  EXPECT_EQ(out[0].type, 6);
  // Without a quant table: one step {1.0, 0} for the whole tensor.
  EXPECT_EQ(out[0].scales, std::vector<float>{1.0f});
  EXPECT_EQ(out[0].zero_points, std::vector<int64_t>{0});
  EXPECT_EQ(out[0].axis, -1);
}

TEST(EngineViews, AbsentFieldsTakeTheirDefaults) {
  ModelWriter w;
  w.activationSize(16);
  // Four floats take 16 bytes and just fill the area, so the tensor passes by its shape while its
  // declared size is left out.
  w.input(Tensor().dims({{4}}).quantised(Quant().withAxis(std::nullopt)));  // quant without axis
  // Lists that are present but empty are accepted and give empty vectors, whereas a quantisation
  // table lacking either list is refused at load.
  w.input(Tensor().dims(Shape{}).quantised(Quant().withScales(std::vector<float>{}).withZeroPoints(std::vector<int64_t>{}).withAxis(0)));
  ZQ::KalvexCore core(w.finish(), nullptr);
  const auto in = core.inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].id, 0u);
  EXPECT_EQ(in[0].name, "");
  // The view repeats the declared size, 0 when absent, and does not work it out from the shape,
  // which would give 16.
  EXPECT_EQ(in[0].size, 0u);
  EXPECT_EQ(in[0].type, 0);
  // An axis missing from a table that is present reads as 0. Only a tensor with no table at all
  // gets -1, so the two cases stay distinguishable.
  EXPECT_EQ(in[0].axis, 0);
  EXPECT_EQ(in[0].scales, std::vector<float>{1.0f});
  EXPECT_TRUE(in[1].shape.empty());
  EXPECT_TRUE(in[1].scales.empty());
  EXPECT_TRUE(in[1].zero_points.empty());
}

TEST(EngineViews, MissingListsGiveEmptyVectors) {
  ModelWriter w;
  // A missing input list is not an error, and it does not affect the outputs.
  w.activationSize(16).withoutInputList().output(floats(0, {4}));
  ZQ::KalvexCore core(w.finish(), nullptr);
  EXPECT_TRUE(core.inputs().empty());
  EXPECT_EQ(core.outputs().size(), 1u);

  ModelWriter none;
  none.withoutInputList().withoutOutputList();
  ZQ::KalvexCore empty(none.finish(), nullptr);
  EXPECT_TRUE(empty.inputs().empty());
  EXPECT_TRUE(empty.outputs().empty());
}

TEST(EngineViews, EachCallBuildsAFreshVector) {
  ZQ::KalvexCore core(smallModel().finish(), nullptr);
  auto first = core.outputs();
  const auto second = core.outputs();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].name, second[0].name);
  // The vectors are separate but the tensor memory is not: views from both calls point at the same
  // bytes in the activation area.
  EXPECT_EQ(first[0].data, second[0].data);
  EXPECT_EQ(first[0].shape, second[0].shape);
  // Changes to the shape and name stay in the caller's copy; the next call builds them again from
  // the model.
  first[0].shape.push_back(3);
  first[0].name = "changed";
  EXPECT_EQ(core.outputs()[0].shape, (std::vector<int32_t>{2, 8}));
  EXPECT_EQ(core.outputs()[0].name, "out");
}

}  // namespace
