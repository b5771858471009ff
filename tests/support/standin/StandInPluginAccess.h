#pragma once
// The stand-in plug-in as a host loads it: dlopen, its six functions, and the
// controls of the stand-in platform inside it. The library stays loaded (the
// tensors it hands out point into it).

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "StandInControl.h"
#include "zq_m4r/Plugin.h"

namespace zqtest {

struct StandInPlugin {
  StandInPlugin() {
    lib = dlopen(ZQ_STAND_IN_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    create = resolve<ZQ::CreateRuntimeAgentFn>("createRuntimeAgent");
    destroy = resolve<ZQ::FreeRuntimeAgentFn>("freeRuntimeAgent");
    types = resolve<ZQ::GetSupportedDeviceTypesFn>("getSupportedDeviceTypes");
    typeCount = resolve<ZQ::GetNumberOfSupportedDeviceTypesFn>("getNumberOfSupportedDeviceTypes");
    status = resolve<ZQ::GetDeviceStatusFn>("getDeviceStatus");
    freeStatus = resolve<ZQ::FreeDeviceStatusFn>("freeDeviceStatus");
    control = resolve<StandInControl* (*)()>("zq_stand_in")();
  }

  // getDeviceStatus as a string.
  std::string statusText(const char* type) const {
    char* text = status(type);
    std::string out(text);
    freeStatus(text);
    return out;
  }

  void* lib;
  ZQ::CreateRuntimeAgentFn create;
  ZQ::FreeRuntimeAgentFn destroy;
  ZQ::GetSupportedDeviceTypesFn types;
  ZQ::GetNumberOfSupportedDeviceTypesFn typeCount;
  ZQ::GetDeviceStatusFn status;
  ZQ::FreeDeviceStatusFn freeStatus;
  StandInControl* control;

 private:
  template <typename F>
  F resolve(const char* name) {
    void* sym = dlsym(lib, name);
    if (sym == nullptr) throw std::runtime_error(std::string("no ") + name + " in the stand-in plug-in");
    return reinterpret_cast<F>(sym);
  }
};

}  // namespace zqtest
