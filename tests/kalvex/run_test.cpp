// The batch interpreter: host batches, device batches against a recording
// device, the outstanding ticket and every error of a run.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ErrorText.h"
#include "TestEnv.h"
#include "FakeDevice.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/Trace.h"
#include "kalvex/KalvexCore.h"
#include "model_writer/ModelWriter.h"

namespace {

using zqtest::FakeDevice;
using BT = ZQM4R::BatchType;

// Runs small models built in memory through KalvexCore and checks the time returned, the output
// bytes, and the calls a FakeDevice recorded. Call lists are compared whole, so an extra, missing
// or reordered device call fails a test. Expected failures pass through runFailure, which pairs
// the exception's message with the code of the last error record. The trace test at the end
// changes global trace levels and shuts the tracing facility down, so keep it after the others.
struct Failure {
  std::string message;
  ZQ::ZQErrorID code = ZQ::ZQErrorID::NO_ERROR;
};

// A run that succeeds gives an empty message and NO_ERROR. Exceptions other than ZQException, such
// as the device's own runtime_error, pass through to the caller.
Failure runFailure(ZQ::KalvexCore& engine) {
  try {
    engine.run();
  } catch (const ZQException& e) {
    const auto records = ZQ::ErrorHandling::get_error_collection().records();
    return {zqtest::errorMessage(e.what()), static_cast<ZQ::ZQErrorID>(records.back().code)};
  }
  return {};
}

// Copies the bytes out, so a later run cannot change a result already taken. An index without an
// output throws from at().
std::vector<uint8_t> outputBytes(const ZQ::KalvexCore& engine, size_t i = 0) {
  const auto view = engine.outputs().at(i);
  return std::vector<uint8_t>(view.data, view.data + view.size);
}

// The single dimension equals the byte size, so each element takes one byte.
m4rw::Tensor bytesAt(int32_t offset, uint32_t size) {
  return {.id = 0, .name = "t", .offset = offset, .size = size, .type = 2, .shape = {{size}}, .quant = std::nullopt};
}

TEST(KalvexRun, HostBatchesRunTheKernelsAndTakeNoDeviceTime) {
  m4rw::ModelWriter w;
  w.activationSize(16).constants(std::vector<uint8_t>{9, 8, 7, 6}).output(bytesAt(0, 6));
  // Only the low byte of 0x1AB is stored, so bytes 0 to 5 become 0xAB.
  const uint32_t fill = w.op(ZQM4R::MEMSET(0, 6, 0x1AB), "clear");
  // Copies three constants from offset 1, {8, 7, 6}, to activation offset 2; bytes 0, 1 and 5 keep
  // the fill.
  w.op(ZQM4R::ACTINIT(1, 2, 3), "init");
  // The middle batch has a count of 0 and must pass without running anything. The fill has to come
  // before the copy, or it would overwrite it.
  w.batch(BT::SW, fill, 1).batch(BT::SW, 0, 0).batch(BT::SW, fill + 1, 1);
  ZQ::KalvexCore engine(w.finish(), nullptr);
  EXPECT_EQ(engine.run(), 0.0);
  EXPECT_EQ(outputBytes(engine), (std::vector<uint8_t>{0xAB, 0xAB, 8, 7, 6, 0xAB}));
}

// A missing batch list and an empty one are both valid, and neither needs a device.
TEST(KalvexRun, ModelsWithoutBatchesTakeNoTime) {
  m4rw::ModelWriter no_field, empty_list;
  empty_list.emptyBatchList();
  for (auto* w : {&no_field, &empty_list}) {
    ZQ::KalvexCore engine(w->finish(), nullptr);
    EXPECT_EQ(engine.run(), 0.0);
  }
}

TEST(KalvexRun, TransferBatchUploadsConstantsAndMovesTensors) {
  auto device = std::make_shared<FakeDevice>();
  m4rw::ModelWriter w;
  w.activationSize(32).constants(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}).output(bytesAt(8, 3));
  // Fills the receive area at offset 8 as well, so bytes that really came from the device stand
  // out from the old 0x11, which is 17 in the recorded calls.
  w.op(ZQM4R::MEMSET(0, 16, 0x11));
  // Takes three constants from offset 2, which are {3, 4, 5}.
  w.task(ZQM4R::ConstantWrite(2, 0x40, 3, 77));
  w.task(ZQM4R::VariableTransfer(0, 0x80, 4, 0));
  w.task(ZQM4R::VariableTransfer(8, 0x90, 3, 2));  // any non-zero direction reads
  w.batch(BT::SW, 0, 1).batch(BT::XDMA, 0, 3);
  ZQ::KalvexCore engine(w.finish(), device);
  EXPECT_EQ(engine.run(), 0.0);
  // The mode is asked once for the batch, not once per task. The dataReceive entry shows the
  // buffer before the device fills it, hence the 17s; the new bytes are checked through the
  // output.
  const std::vector<std::string> want{
      "opModeGet",
      "ensureModelLoaded [type=0 addr=0x40 size=3] data={3 4 5} id=77 timeout=1000 verify=false",
      "dataSend [type=0 addr=0x80 size=4] buffer(id=0 name='' shape={4} type=uint8 size=1 "
      "external=true data={17 17 17 17}) timeout=1000",
      "dataReceive [type=0 addr=0x90 size=3] buffer(id=0 name='' shape={3} type=uint8 size=1 "
      "external=true data={17 17 17}) timeout=1000",
  };
  EXPECT_EQ(device->calls, want);
  EXPECT_EQ(outputBytes(engine), (std::vector<uint8_t>{0xD0, 0xD1, 0xD2}));
}

TEST(KalvexRun, CommandStreamsAreStartedAndAwaitedWithTheirDurations) {
  auto device = std::make_shared<FakeDevice>();
  // Durations are in milliseconds and run() returns seconds: 2.5 + 4.0 = 6.5 ms, which is 0.0065.
  device->waits = {{0, 2.5}, {0, 4.0}};
  m4rw::ModelWriter w;
  // The device region is relative to 0xFD000000 and the count is in 4-byte words: 0xFD000100 with
  // 64 words becomes addr=0x100 size=256.
  w.batch(BT::TAVICMDTRIG, 0xFD000100, 64).batch(BT::TAVICMDTRIG, 0xFD000000, 1);
  ZQ::KalvexCore engine(w.finish(), device);
  EXPECT_DOUBLE_EQ(engine.run(), 0.0065);
  // Each stream is awaited before the next one starts, so the tickets never overlap.
  const std::vector<std::string> want{
      "opModeGet",
      "processingStart [type=0 addr=0x100 size=256] flag=true -> 1",
      "processingWait 1 timeout=1000",
      "opModeGet",
      "processingStart [type=0 addr=0x0 size=4] flag=true -> 2",
      "processingWait 2 timeout=1000",
  };
  EXPECT_EQ(device->calls, want);
}

// A wait that fails has ended its ticket on the device: the next run starts
// afresh instead of waiting for it again (and failing again, for ever).
TEST(KalvexRun, AFailedWaitEndsItsTicket) {
  struct Case {
    const char* what;
    FakeDevice::Wait first;
    Failure failure;  // empty message: the device's own exception
  };
  const Case cases[] = {
      {"the device throws", {0, 0.0, true}, {}},
      {"the wait expires", {-1, 0.0}, {"RPC Timeout for ticket 1", ZQ::ZQErrorID::TIMEOUT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto device = std::make_shared<FakeDevice>();
    // The first run meets the failing wait; the second run gets the 1.0 ms one, which is the 0.001
    // expected below.
    device->waits = {c.first, {0, 1.0}};
    m4rw::ModelWriter w;
    w.activationSize(8).op(ZQM4R::MEMSET(0, 8, 0));
    w.task(ZQM4R::VariableTransfer(0, 0, 8, 0));
    // The host and transfer batches come after the stream, so the second run also shows that the
    // engine carries on past a good wait.
    w.batch(BT::TAVICMDTRIG, 0xFD000000, 2).batch(BT::SW, 0, 1).batch(BT::XDMA, 0, 1);
    ZQ::KalvexCore engine(w.finish(), device);

    if (c.failure.message.empty()) {
      // The text is checked inside the handler, and the rethrow then lets EXPECT_THROW check the
      // type.
      EXPECT_THROW(
          try { engine.run(); } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "device failure");
            throw;
          },
          std::runtime_error);
    } else {
      const Failure f = runFailure(engine);
      EXPECT_EQ(f.message, c.failure.message);
      EXPECT_EQ(f.code, c.failure.code);
    }
    EXPECT_EQ(engine.waitOnOutstandingCompute(), 0.0) << "nothing left to wait for";
    // Leaves only the second run's calls to compare. The fake's ticket count goes on, so that run
    // gets ticket 2.
    device->clearCalls();

    EXPECT_DOUBLE_EQ(engine.run(), 0.001);
    const std::vector<std::string> want{
        "opModeGet", "processingStart [type=0 addr=0x0 size=8] flag=true -> 2",
        "processingWait 2 timeout=1000", "opModeGet",
        "dataSend [type=0 addr=0x0 size=8] buffer(id=0 name='' shape={8} type=uint8 size=1 external=true "
        "data={0 0 0 0 0 0 0 0}) timeout=1000"};
    EXPECT_EQ(device->calls, want);
  }
}

TEST(KalvexRun, DeviceBatchesNeedAHardwareDevice) {
  struct Case {
    const char* what;
    LCL::OpMode mode;
    BT type;
  };
  const Case cases[] = {
      {"transfer on a simulated device", LCL::OpMode::DUMMY, BT::XDMA},
      {"command stream on a simulated device", LCL::OpMode::DUMMY, BT::TAVICMDTRIG},
      {"transfer on a closed device", LCL::OpMode::CLOSED, BT::XDMA},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FakeDevice>(c.mode);
    m4rw::ModelWriter w;
    w.activationSize(8).task(ZQM4R::VariableTransfer(0, 0, 8, 0));
    // The second argument is a task index for a transfer batch but a device address for a command
    // stream.
    w.batch(c.type, c.type == BT::XDMA ? 0 : 0xFD000000, 1);
    ZQ::KalvexCore engine(w.finish(), device);
    const Failure f = runFailure(engine);
    EXPECT_EQ(f.message, "Attempted HW instructions without Normal mode device") << c.what;
    EXPECT_EQ(f.code, ZQ::ZQErrorID::DEVICE_ACCESS_ERROR) << c.what;
    // The mode check comes before any work of the batch, so opModeGet is the only call for both
    // kinds.
    EXPECT_EQ(device->calls, std::vector<std::string>{"opModeGet"}) << c.what << ": no task ran";
  }
}

TEST(KalvexRun, RefusesBatchesAndTasksItCannotRun) {
  struct Case {
    const char* what;
    BT type;
    uint8_t task_kind;
    std::string message;
    ZQ::ZQErrorID code;
  };
  const Case cases[] = {
      {"batch type NONE", BT::NONE, 2, "Invalid operation batch encountered", ZQ::ZQErrorID::INCORRECT_VALUE},
      {"batch type TAVICMD", BT::TAVICMD, 2, "Invalid operation batch encountered",
       ZQ::ZQErrorID::INCORRECT_VALUE},
      {"batch type 9", static_cast<BT>(9), 2, "Invalid operation batch encountered",
       ZQ::ZQErrorID::INCORRECT_VALUE},
      {"task kind 0", BT::XDMA, 0, "Unsupported Task Type for this version of M4R runtime",
       ZQ::ZQErrorID::NOT_SUPPORTED},
      {"task kind 3", BT::XDMA, 3, "Unsupported Task Type for this version of M4R runtime",
       ZQ::ZQErrorID::NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FakeDevice>();
    m4rw::ModelWriter w;
    w.activationSize(8).output(bytesAt(0, 1)).op(ZQM4R::MEMSET(0, 1, 0x5A));
    // Only the transfer cases get as far as this task; the others are refused for their batch
    // type, so their task kind has no effect.
    w.rawTask(c.task_kind);
    w.batch(BT::SW, 0, 1).batch(c.type, 0, 1);
    ZQ::KalvexCore engine(w.finish(), device);
    const Failure f = runFailure(engine);
    EXPECT_EQ(f.message, c.message) << c.what;
    EXPECT_EQ(f.code, c.code) << c.what;
    // A failed run is not rolled back: the 0x5A written by the first batch is still there.
    EXPECT_EQ(outputBytes(engine), std::vector<uint8_t>{0x5A}) << c.what << ": earlier batches stay done";
  }
}

TEST(KalvexRun, InconsistentOperationListsFailBeforeTheFirstBatch) {
  struct Case {
    const char* what;
    void (*shape)(m4rw::ModelWriter&);
  };
  const Case cases[] = {
      {"fewer op_info records than operations", [](m4rw::ModelWriter& w) { w.opInfoCount(1); }},
      {"no op_info", [](m4rw::ModelWriter& w) { w.withoutOpInfo(); }},
      {"no debug info", [](m4rw::ModelWriter& w) { w.withoutDebugInfo(); }},
  };
  for (const auto& c : cases) {
    auto device = std::make_shared<FakeDevice>();
    m4rw::ModelWriter w;
    w.activationSize(8);
    w.op(ZQM4R::MEMSET(0, 1, 0x00));
    // A second operation is needed so that an op_info count of 1 falls one short.
    w.op(ZQM4R::MEMSET(0, 1, 0x77));
    // No batch reaches the missing records; the first one would use the device.
    w.batch(BT::TAVICMDTRIG, 0xFD000000, 1).batch(BT::SW, 0, 0);
    c.shape(w);
    ZQ::KalvexCore engine(w.finish(), device);
    const Failure f = runFailure(engine);
    EXPECT_EQ(f.message, "Corrupted M4R flatbuffer") << c.what;
    EXPECT_EQ(f.code, ZQ::ZQErrorID::INCORRECT_VALUE) << c.what;
    // Not even opModeGet was called, so the lists are checked before the first batch is looked at.
    EXPECT_TRUE(device->calls.empty()) << c.what;
  }
}

}  // namespace

// The engine's and the kernels' trace levels (the same variables as theirs).
ZQ_TRACE_GROUP(KalvexCore);
ZQ_TRACE_GROUP(M4R_SW_OPS);

namespace {

TEST(KalvexRunTrace, NamesEveryBatchTaskAndOperation) {
  __zq_trace_KalvexCore = ZQTrace::Full;
  __zq_trace_M4R_SW_OPS = ZQTrace::Detailed;
  auto device = std::make_shared<FakeDevice>();
  m4rw::ModelWriter w;
  w.activationSize(8).op(ZQM4R::MEMSET(0, 8, 0), "clear");
  // An operation of kind 0 without parameters is traced and passed over, and the run goes on to
  // the transfer batch.
  w.rawOp(0, nullptr, 0, std::string());
  w.task(ZQM4R::VariableTransfer(0, 0, 8, 0));
  // The refused TAVICMD batch is last so that the others run first. Its own line is still
  // expected, so a batch is traced before its type is rejected, even with a count of 0.
  w.batch(BT::SW, 0, 2).batch(BT::XDMA, 0, 1).batch(BT::TAVICMDTRIG, 0xFD000100, 64).batch(BT::TAVICMD, 0, 0);
  ZQ::KalvexCore engine(w.finish(), device);
  EXPECT_EQ(runFailure(engine).message, "Invalid operation batch encountered");
  auto* facility = ZQTrace::getTracingFacility();
  // Tracing has to end before the file is read, so that the lines have been written out.
  facility->shutdown();
  const std::string trace = zqtest::readFile(facility->traceFilePath());
  const char* texts[] = {"KalvexCore::run", "Batch 'SW' [2]",    "  SW op 4",
                         "clear",           "M4R_SW_OPS::MEMSET", "  SW op 0",
                         "Batch 'XDMA' [1]", "  XDMA op 'VariableTransfer'", "Batch 'TAVICMDTRIG' [64]",
                         "  TAVICMD op count=64", "Batch 'TAVICMD' [0]"};
  // Each search starts just after the previous match, so the texts must appear in this order,
  // while other lines may stand between them.
  size_t at = 0;
  for (const char* text : texts) {
    const size_t found = trace.find(text, at);
    ASSERT_NE(found, std::string::npos) << "'" << text << "' in order in\n" << trace;
    at = found + 1;
  }
}

}  // namespace
