#pragma once
// The runtime agent as the host sees it. Hosts call these operations by their
// position in the virtual table, so their order is fixed: never insert, remove
// or reorder one.

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "zq_m4r/BasicTensor.h"
#include "zq_m4r/ZQException.h"

namespace ZQ {

using json = nlohmann::json;

class RuntimeAgentIf {
 public:
  virtual ~RuntimeAgentIf() = default;                                            // slots 0, 1
  virtual void Configure(const json& config) = 0;                                 // slot 2
  virtual BasicTensorVector Forward(const BasicTensorVector& inputs, json* stats) = 0;  // slot 3
  virtual BasicTensorVector Forward(const BasicTensorVector& inputs) = 0;         // slot 4
  virtual size_t GetOutputTensorCount() = 0;                                      // slot 5
  virtual BasicTensor GetOutputTensor(size_t index) = 0;                          // slot 6
  virtual std::string getModelName() const { return std::string(); }             // slot 7
  virtual bool IsNextInputDataAvailable() { return false; }                       // slot 8
  virtual void ForwardNextInputData() {}                                          // slot 9
  virtual void resetHiddenStates() {}                                             // slot 10
};

// Model parameters a host may query; this runtime has none.
class ModelParamsReadAccess {
 public:
  bool None_exist(size_t) const { return false; }
  template <typename T>
  T None_get(size_t) const;
};

template <>
inline std::string ModelParamsReadAccess::None_get<std::string>(size_t) const {
  return std::string();
}
template <>
inline unsigned long ModelParamsReadAccess::None_get<unsigned long>(size_t) const {
  return 0;
}

}  // namespace ZQ
