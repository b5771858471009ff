#pragma once
// The names of the device mutexes, "zq_mutex_<group>_<number>". Tests put a
// prefix of their own before every name (set it before the first listing),
// so that they neither meet the machine's claims nor leave names behind them.

#include <cstdint>
#include <string>

#include "zq_m4r/DeviceTypes.h"

namespace zq {

void mutexNamePrefixSet(const std::string& prefix);
// The type's group must be one of zq::mutex_group.
std::string mutexNameGet(ZQ::DEVICE_TYPES type, uint64_t mutex_index);

}  // namespace zq
