// The batch interpreter: host batches call kernels through the operation table,
// device batches move data and run command streams on the accelerator.
#include <fmt/format.h>

#include <optional>

#include "host_kernels/Ops.h"
#include "kalvex/KalvexCore.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/Trace.h"

// Walks the model's batch list in order and carries out each batch: XDMA batches move data between
// host memory and CSRAM, TAVICMDTRIG batches start a command stream and wait for its end, and SW
// batches call host kernels on the activation buffer. List ranges are checked before they are
// indexed, so a malformed model raises an error. The device state kept between steps is
// outstanding_ticket_: starting a stream sets it, and waitOnOutstandingCompute clears it and
// returns the time that run adds up.
ZQ_TRACE_GROUP(KalvexCore);

namespace ZQ {

namespace {

// Every device call of the interpreter gets the same time limit.
constexpr double kDeviceTimeoutMs = 1000.0;

// A value outside the table gives an empty string, because run builds its trace text before the
// switch has rejected an unknown type.
const char* batchTypeName(ZQM4R::BatchType type) {
  static const char* const names[] = {"NONE", "SW", "XDMA", "TAVICMD", "TAVICMDTRIG"};
  const auto i = static_cast<unsigned>(type);
  return i < 5 ? names[i] : "";
}

const char* taskTypeName(ZQM4R::Task type) {
  static const char* const names[] = {"NONE", "ConstantWrite", "VariableTransfer"};
  const auto i = static_cast<unsigned>(type);
  return i < 3 ? names[i] : "";
}

// The noreturn mark relies on ZQ_ERROR leaving by an exception. Callers dereference the checked
// pointers straight after the test, with no else branch.
[[noreturn]] void corrupted() {
  ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_VALUE, "Corrupted M4R flatbuffer");
}

// Kernels add their constants offsets to this when a model has no constants:
// the load-time check lets them read nothing there, and arithmetic on a null
// pointer would be undefined.
constexpr uint8_t kNoConstants[1] = {};

// A batch's range must lie inside the list it indexes.
bool inside(uint64_t start, uint64_t count, uint64_t size) {
  // Subtracting keeps start + count from wrapping: with size 10, start 8 and a count of 2^64 - 1,
  // size - start is 2 and the range is refused. An empty range at start == size passes.
  return start <= size && count <= size - start;
}

}  // namespace

// Returns the summed durations of the command streams waited for, so a model with host batches
// alone gives 0.0, as does one without a batch list.
double KalvexCore::run() {
  const auto* batches = root_->batches();
  if (batches == nullptr) return 0.0;
  ZQ_TRACE_SCOPE(KalvexCore, ZQTrace::Basic, "KalvexCore::run");

  const auto* ops = root_->ops();
  const auto* ops_type = root_->ops_type();
  const flatbuffers::Vector<flatbuffers::Offset<ZQM4R::OpDebugInfo>>* op_info = nullptr;
  if (ops != nullptr) {
    const auto* debug = root_->debug_info();
    op_info = debug != nullptr ? debug->op_info() : nullptr;
    if (op_info == nullptr || ops_type == nullptr) corrupted();
    // SW batches are later checked against ops alone, so these tests are what makes the same index
    // valid in ops_type and op_info. The debug list may be longer than ops, but not shorter.
    if (ops_type->size() != ops->size()) corrupted();
    if (ops_type->size() > op_info->size()) corrupted();
  }
  const uint8_t* constants = root_->constants() != nullptr ? root_->constants()->data() : kNoConstants;

  // Called from the device batches only, so a model made of SW batches runs without a device.
  auto requireDevice = [this] {
    if (!device_ || device_->opModeGet() != LCL::OpMode::HARDWARE)
      ZQ_ERROR(ErrorType::ERROR, ZQErrorID::DEVICE_ACCESS_ERROR,
               "Attempted HW instructions without Normal mode device");
  };

  double t = 0.0;
  for (const ZQM4R::Batch* batch : *batches) {
    const ZQM4R::BatchType type = batch->type();
    const uint64_t start = batch->start();
    const uint64_t count = batch->count();
    ZQTrace::Tracer batch_scope(ZQTrace::getTracingFacility(), &__zq_trace_KalvexCore,
                                "KalvexCore::run", ZQTrace::Detailed, "Batch '%s' [%llu]",
                                batchTypeName(type), static_cast<unsigned long long>(count));
    switch (type) {
      case ZQM4R::BatchType::XDMA: {
        requireDevice();
        const auto* tasks = root_->tasks();
        const auto* tasks_type = root_->tasks_type();
        // An empty batch is accepted even when the model has no task lists. Both lists are checked
        // because their lengths are independent of each other.
        if (count != 0 && (tasks == nullptr || tasks_type == nullptr ||
                           !inside(start, count, tasks->size()) ||
                           !inside(start, count, tasks_type->size())))
          corrupted();
        for (uint64_t i = start; i < start + count; ++i) {
          const ZQM4R::Task kind = tasks_type->Get(static_cast<uint32_t>(i));
          ZQTrace::Tracer task_scope(ZQTrace::getTracingFacility(), &__zq_trace_KalvexCore,
                                     "KalvexCore::run", ZQTrace::Full, "  XDMA op '%s'",
                                     taskTypeName(kind));
          // Usually no ticket is left and this returns 0.0 without a device call. A ticket left
          // behind by a wait that threw is waited for here, before its memory is touched.
          t += waitOnOutstandingCompute();
          const void* task = tasks->Get(static_cast<uint32_t>(i));
          if (kind == ZQM4R::Task::ConstantWrite) {
            const auto* w = static_cast<const ZQM4R::ConstantWrite*>(task);
            LCL::ModelDescriptor model;
            model.region = LCL::MemoryRegion(LCL::DeviceMemoryType::CSRAM, w->device_address(), w->size());
            model.data = constants + w->const_offset();
            model.id = w->cache_key();
            device_->ensureModelLoaded(model, kDeviceTimeoutMs, false);
          } else if (kind == ZQM4R::Task::VariableTransfer) {
            const auto* v = static_cast<const ZQM4R::VariableTransfer*>(task);
            const LCL::MemoryRegion region(LCL::DeviceMemoryType::CSRAM, v->device_address(), v->size());
            LCL::DataBuffer buffer;
            // The transfer is described as a flat UINT8 tensor, so its element count is also its
            // size in bytes.
            buffer.alloc(0, std::string(), {static_cast<size_t>(v->size())}, UINT8,
                         BasicTensor::quant_params_t{}, activation_ + v->activation_offset());
            // Direction 0 goes from host to device; any other value is a receive.
            if (v->direction() == 0)
              device_->dataSend(region, buffer, kDeviceTimeoutMs);
            else
              device_->dataReceive(region, buffer, kDeviceTimeoutMs);
          } else {
            ZQ_ERROR(ErrorType::ERROR, ZQErrorID::NOT_SUPPORTED,
                     "Unsupported Task Type for this version of M4R runtime");
          }
        }
        break;
      }
      case ZQM4R::BatchType::TAVICMDTRIG: {
        ZQTrace::Tracer cmd_scope(ZQTrace::getTracingFacility(), &__zq_trace_KalvexCore,
                                  "KalvexCore::run", ZQTrace::Full, "  TAVICMD op count=%llu",
                                  static_cast<unsigned long long>(count));
        requireDevice();
        t += waitOnOutstandingCompute();
        // Here start is an absolute CSRAM address, not a list index, and count is a number of
        // 4-byte commands: 300 commands make a region of 1200 bytes.
        const LCL::MemoryRegion commands(LCL::DeviceMemoryType::CSRAM, start - LCL::kCsramBase,
                                         count * 4);
        outstanding_ticket_ = device_->processingStart(commands, true);
        // Waiting at once means that the next batch, often host kernels, starts after the stream
        // has finished.
        t += waitOnOutstandingCompute();
        break;
      }
      case ZQM4R::BatchType::SW: {
        if (count != 0 && (ops == nullptr || !inside(start, count, ops->size()))) corrupted();
        for (uint64_t i = start; i < start + count; ++i) {
          const auto index = static_cast<uint32_t>(i);
          const auto code = static_cast<unsigned long>(ops_type->Get(index));
          // The scope of each operation exists only while it is traced: a
          // disabled scope costs a call per operation, more than some kernels.
          std::optional<ZQTrace::Tracer> op_scope;
          if (ZQTrace::Full <= __zq_trace_KalvexCore) {
            op_scope.emplace(ZQTrace::getTracingFacility(), &__zq_trace_KalvexCore,
                             "KalvexCore::run", ZQTrace::Full, "  SW op %zu",
                             static_cast<size_t>(code));
            const auto* name = op_info->Get(index)->name();
            ZQ_TRACE_MSG(KalvexCore, ZQTrace::Full, "KalvexCore::run", "%s",
                         name != nullptr ? name->c_str() : "");
          }
          kalvex::callOp(code, activation_, constants, ops->Get(index));
        }
        break;
      }
      // NONE and TAVICMD end here too, although both have a trace name.
      default:
        ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_VALUE, "Invalid operation batch encountered");
    }
  }
  return t;
}

// A ticket of -1 means that nothing is outstanding. On a timeout the exception leaves before the
// ticket is cleared, so the next call waits for the same ticket again.
double KalvexCore::waitOnOutstandingCompute() {
  if (outstanding_ticket_ == -1) return 0.0;
  const LCL::ProcessingResult result = device_->processingWait(outstanding_ticket_, kDeviceTimeoutMs);
  if (result.ticket == -1)
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::TIMEOUT,
             fmt::format("RPC Timeout for ticket {}", outstanding_ticket_));
  outstanding_ticket_ = -1;
  return result.duration / 1000.0;
}

}  // namespace ZQ
