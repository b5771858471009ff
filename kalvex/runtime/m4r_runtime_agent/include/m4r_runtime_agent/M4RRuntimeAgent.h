#pragma once
// The runtime agent of one M4R model: loads the model at its first Configure
// or Forward and keeps the device chosen then for its whole life.

#include <memory>
#include <string>

#include "LCL/AiDeviceIf.h"
#include "zq_m4r/RuntimeAgentIf.h"

namespace ZQ {

class KalvexCore;

class M4RRuntimeAgent : public RuntimeAgentIf {
 public:
  explicit M4RRuntimeAgent(std::string model_path);
  ~M4RRuntimeAgent() override;

  void Configure(const json& config) override;
  BasicTensorVector Forward(const BasicTensorVector& inputs, json* stats) override;
  BasicTensorVector Forward(const BasicTensorVector& inputs) override;
  size_t GetOutputTensorCount() override;
  BasicTensor GetOutputTensor(size_t index) override;

  // Loads the model with that device (may be null) unless it is loaded already.
  void init(std::shared_ptr<LCL::AiDeviceIf> device);

 private:
  KalvexCore& loaded();

  std::string model_path_;
  std::unique_ptr<KalvexCore> engine_;
  // Built once at load from the engine's views, which cannot change while the
  // engine owns its image: each model input as a tensor over its place in the
  // activation area (what the given inputs must match), and the outputs as
  // Forward hands them out.
  BasicTensorVector input_models_;
  BasicTensorVector outputs_;
};

}  // namespace ZQ
