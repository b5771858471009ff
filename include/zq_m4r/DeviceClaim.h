#pragma once
// Listing and claiming accelerator devices across the processes of a machine.
// Listing tests each hardware device's named mutex and lets go at once;
// claiming keeps it. A claim lasts until its holder unlocks the mutex handed
// out with the device, or the thread that claimed it ends: dropping the pair
// does not end it. The lists are made once per process and kept.
//
// Timeouts are milliseconds: 0 tries once, a negative value waits for a
// device without limit. A process serialises these functions; the timeout
// also bounds that wait (0 or less: only when nobody else is in them).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zq_m4r/DeviceTypes.h"
#include "zq_m4r/InterprocessMutex.h"
#include "zq_m4r/PluginApi.h"

namespace LCL {
class AiDeviceIf;  // the accelerator device interface
}

namespace zq {

// One listed device. An empty handle has no device, type TAVI and both numbers 0.
struct shared_tavi_handle {
  std::shared_ptr<LCL::AiDeviceIf> device;
  ZQ::DEVICE_TYPES type = ZQ::TAVI;
  uint64_t device_index = 0;  // among the scanned devices of its type
  uint64_t mutex_index = 0;   // its number within its mutex group
};

// The device and its locked mutex, or both null.
using device_claim =
    std::pair<std::shared_ptr<LCL::AiDeviceIf>, std::shared_ptr<ZQ::InterprocessMutex>>;

// The mutex group of each accelerator type: a device's mutex is named
// "zq_mutex_<group>_<mutex_index>". Both chip generations share "tavi", both
// prototypes "bfpga".
extern ZQ_PLUGIN_API std::map<ZQ::DEVICE_TYPES, std::string> mutex_group;

// The hardware devices of a type that no other process held when this
// process listed them (a copy of the kept list); empty when the process's
// lock was not had in time.
ZQ_PLUGIN_API std::vector<shared_tavi_handle> get_available_devices(ZQ::DEVICE_TYPES type,
                                                                    int timeout);
// Claims the listed device of the handle's type and device index (the handle
// becomes its listed entry) and brings the device up; both null when it is not
// listed or is held elsewhere past the timeout.
ZQ_PLUGIN_API device_claim claim_device(shared_tavi_handle& handle, int timeout);
// The n-th listed device, counted over TAVI, TAVI_1P1, BIG_FPGA_1P1 and
// BIG_FPGA in that order; an empty handle when there are fewer.
ZQ_PLUGIN_API shared_tavi_handle get_nth_device_noclaim(int n, int timeout);
ZQ_PLUGIN_API shared_tavi_handle get_first_available_device_noclaim(int timeout);
// Claims the n-th listed device (only that one is tried).
ZQ_PLUGIN_API device_claim get_nth_device(int n, int timeout);
ZQ_PLUGIN_API device_claim get_first_available_device(int timeout);

}  // namespace zq
