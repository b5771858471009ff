#pragma once
// The stand-in plug-in as a host loads it: dlopen, its six functions, and the
// controls of the stand-in platform inside it. The library stays loaded (the
// tensors it hands out point into it). Each test process loads its own copy,
// with the generation-1.1 card's firmware image in the "FW" folder beside it.

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "StandInControl.h"
#include "TestEnv.h"
#include "zq_m4r/Plugin.h"

namespace zqtest {

struct StandInPlugin {
  StandInPlugin() {
    const std::filesystem::path dir = std::filesystem::path(workDir()) / "plugin";
    const std::filesystem::path copy = dir / std::filesystem::path(ZQ_STAND_IN_PLUGIN_PATH).filename();
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(ZQ_STAND_IN_PLUGIN_PATH, copy,
                               std::filesystem::copy_options::overwrite_existing);
    lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) throw std::runtime_error(dlerror());
    create = resolve<ZQ::CreateRuntimeAgentFn>("createRuntimeAgent");
    destroy = resolve<ZQ::FreeRuntimeAgentFn>("freeRuntimeAgent");
    types = resolve<ZQ::GetSupportedDeviceTypesFn>("getSupportedDeviceTypes");
    typeCount = resolve<ZQ::GetNumberOfSupportedDeviceTypesFn>("getNumberOfSupportedDeviceTypes");
    status = resolve<ZQ::GetDeviceStatusFn>("getDeviceStatus");
    freeStatus = resolve<ZQ::FreeDeviceStatusFn>("freeDeviceStatus");
    control = resolve<StandInControl* (*)()>("zq_stand_in")();
    // Read at a device's first use, not before.
    const std::vector<uint8_t> image = control->firmwareImage();
    writeFile((dir / "FW" / "tavi-1.1.fi").string(), std::string(image.begin(), image.end()));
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
