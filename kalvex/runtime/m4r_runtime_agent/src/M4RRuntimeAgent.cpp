/*
 * Runs one M4R model for a host. The first Configure or Forward goes through init, which reads the
 * file, builds the engine and caches one tensor per model input and output; later calls reuse all
 * of it. Configure may hand init a device while Forward hands it none, so a host that wants a
 * device must call Configure before its first Forward. Forward checks each input against the
 * cached tensor, copies it into the engine's activation area and then runs. The output getters
 * refuse to work until a model is loaded.
 */
#include "m4r_runtime_agent/M4RRuntimeAgent.h"

#include <cstring>
#include <sstream>
#include <utility>

#include "LCL/AiDeviceManager.h"
#include "Utilities/ErrorHandling.h"
#include "Utilities/FileHelper.h"
#include "Utilities/JsonHelper.h"
#include "kalvex/KalvexCore.h"

namespace ZQ {

// Touches no file, so a wrong path is only noticed at the first Configure or Forward.
M4RRuntimeAgent::M4RRuntimeAgent(std::string model_path) : model_path_(std::move(model_path)) {}

// Defined here because unique_ptr can delete a KalvexCore only where its full type is known; the
// header merely declares it.
M4RRuntimeAgent::~M4RRuntimeAgent() = default;

void M4RRuntimeAgent::init(std::shared_ptr<LCL::AiDeviceIf> device) {
  if (engine_) return;  // model and device stay as first loaded
  // A file too large for the format is refused from its size, before it is read.
  std::vector<uint8_t> image = FileHelper::file2vector<unsigned char>(
      model_path_, {[](uint64_t size) { KalvexCore::checkImageSize(size); }});
  auto engine = std::make_unique<KalvexCore>(std::move(image), std::move(device));
  // Filled as locals first: if a view fails to convert, engine_ is still null and the next call
  // loads afresh.
  BasicTensorVector inputs, outputs;
  for (const TensorView& view : engine->inputs()) inputs.push_back(view.toBasicTensor());
  for (const TensorView& view : engine->outputs()) outputs.push_back(view.toBasicTensor());
  engine_ = std::move(engine);
  input_models_ = std::move(inputs);
  outputs_ = std::move(outputs);
}

void M4RRuntimeAgent::Configure(const json& config) {
  const std::string type =
      jsonGetOptionalValue<std::string>(config, "DEVICE", 0, "DeviceType", std::string("CPU"));
  std::shared_ptr<LCL::AiDeviceIf> device;
  // Any other type, even an unknown name, leaves device null.
  if (type == "TAVI" || type == "TAVI1") {
    const uint64_t mask =
        jsonGetOptionalValue<unsigned long>(config, "DEVICE", 0, "DeviceMask", ~0ul);
    const auto found = LCL::AiDeviceManager::instance.deviceFindByMask(
        type == "TAVI" ? DEVICE_TYPES::TAVI : DEVICE_TYPES::TAVI_1P1, mask);
    // Only one unambiguous real device is used; otherwise the model runs without one.
    if (found.size() == 1 && found[0]->opModeGet() == LCL::OpMode::HARDWARE) device = found[0];
  }
  init(std::move(device));
}

BasicTensorVector M4RRuntimeAgent::Forward(const BasicTensorVector& inputs) {
  return Forward(inputs, nullptr);
}

BasicTensorVector M4RRuntimeAgent::Forward(const BasicTensorVector& inputs, json* stats) {
  init(nullptr);
  if (input_models_.size() != inputs.size())
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_PARAMETER,
             "The number of model inputs " + std::to_string(input_models_.size()) +
                 " does not match the number of provided input tensors " +
                 std::to_string(inputs.size()));
  // Checking and copying alternate, so a refused input #2 leaves #0 and #1 already overwritten,
  // though nothing runs.
  for (size_t i = 0; i < input_models_.size(); ++i) {
    const BasicTensor& model = input_models_[i];
    const BasicTensor& given = inputs[i];
    // Equal types have equal element sizes; a differing size is a corrupt tensor
    // whose copy would leave the model's place in the activation area.
    const bool same = model.shape == given.shape && model.element_count == given.element_count &&
                      model.element_type != nullptr && given.element_type != nullptr &&
                      *model.element_type == *given.element_type &&
                      model.element_size == given.element_size;
    if (!same) {
      std::ostringstream text;
      text << "The shape of the model input tensor #" << i
           << " does not match provided input tensor shape. "
           << "Model input tensor shape: " << model << "\n"
           << "Provided input tensor shape: " << given;
      ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_PARAMETER, text.str());
    }
    // A float32 input of 1x224x224x3 has 150528 elements of 4 bytes, so 602112 bytes are copied.
    const size_t bytes = given.element_count * given.element_size;
    if (bytes != 0 && given.data == nullptr)
      ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_PARAMETER,
               "The provided input tensor #" + std::to_string(i) + " has no data");
    if (bytes != 0) std::memcpy(model.data, given.data, bytes);
  }

  const double seconds = engine_->run();

  // Temperature and frequency appear only if a device reports them; the duration is written even
  // without a device.
  if (stats != nullptr) {
    if (const auto& device = engine_->device()) {
      const LCL::RuntimeStatus status = device->runtimeStatusGet();
      if (status.temperature_C) (*stats)["DeviceTemperature_C"] = *status.temperature_C;
      if (status.frequency_MHz) (*stats)["DeviceFrequency_MHz"] = *status.frequency_MHz;
    }
    (*stats)["DeviceInferenceDuration_ms"] = seconds * 1000.0;
  }

  return outputs_;
}

// Unlike Forward, does not load on demand.
KalvexCore& M4RRuntimeAgent::loaded() {
  if (!engine_)
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::NOT_INITIALIZED,
             "The model is not loaded: call Configure or Forward first");
  return *engine_;
}

size_t M4RRuntimeAgent::GetOutputTensorCount() {
  loaded();
  return outputs_.size();
}

BasicTensor M4RRuntimeAgent::GetOutputTensor(size_t index) {
  loaded();
  // With two outputs, index 1 passes and 2 is refused.
  if (index >= outputs_.size())
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_PARAMETER,
             "Output tensor index " + std::to_string(index) + " is out of range: 0.." +
                 std::to_string(outputs_.size()));
  return outputs_[index];
}

}  // namespace ZQ
