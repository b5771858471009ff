#pragma once
// The six functions a host finds in libzq_m4r.so (C linkage, plain names), and
// their pointer types for hosts that resolve them with dlsym.

#include "zq_m4r/PluginApi.h"
#include "zq_m4r/RuntimeAgentIf.h"
#include "zq_m4r/SupportedDeviceType.h"

extern "C" {
// A new agent for the model file at path (not read yet); free it with freeRuntimeAgent.
ZQ_PLUGIN_API ZQ::RuntimeAgentIf* createRuntimeAgent(const char* path);
ZQ_PLUGIN_API void freeRuntimeAgent(ZQ::RuntimeAgentIf* agent);
ZQ_PLUGIN_API int getNumberOfSupportedDeviceTypes();
// Rescans the devices; the table stays owned by the plug-in.
ZQ_PLUGIN_API ZQ::SupportedDeviceType* getSupportedDeviceTypes();
// A JSON array describing the devices of a type; free it with freeDeviceStatus.
ZQ_PLUGIN_API char* getDeviceStatus(const char* device_type);
ZQ_PLUGIN_API void freeDeviceStatus(char* status);
}

namespace ZQ {
using CreateRuntimeAgentFn = RuntimeAgentIf* (*)(const char*);
using FreeRuntimeAgentFn = void (*)(RuntimeAgentIf*);
using GetNumberOfSupportedDeviceTypesFn = int (*)();
using GetSupportedDeviceTypesFn = SupportedDeviceType* (*)();
using GetDeviceStatusFn = char* (*)(const char*);
using FreeDeviceStatusFn = void (*)(char*);
}  // namespace ZQ
