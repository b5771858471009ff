/*
 * Supplies what a concrete device inherits when it overrides nothing but the pure operations:
 * refused command streams, a constant time, empty statistics, and bypass copies built on the
 * virtual register accessors.
 */
#include "DeviceInterface/DeviceBase.h"

#include <cstring>

#include "LegacyTrace.h"
#include "Utilities/ErrorHandling.h"

Device::~Device() = default;

void Device::run_e24_cmds(uint32_t, uint32_t) {
  ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::NOT_SUPPORTED, "run_e24_cmds not supported by this device");
}

void Device::BypassWrite8(uint32_t address, uint32_t length, const uint8_t* data) {
  for (uint32_t k = 0; k < length / 4; ++k) {
    uint32_t word;
    // Going through memcpy lets data have any alignment; a length of 10 moves two words, bytes 0
    // to 7.
    std::memcpy(&word, data + 4 * size_t{k}, 4);
    WriteRegister(address + 4 * k, word);
  }
}

void Device::BypassRead8(uint32_t address, uint32_t length, uint8_t* data) {
  for (uint32_t k = 0; k < length / 4; ++k) {
    const uint32_t word = ReadRegister(address + 4 * k);
    std::memcpy(data + 4 * size_t{k}, &word, 4);
  }
}

uint64_t Device::Time() { return 1; }

void Device::Idle(int) {}

void Device::CollectStat(int, uint64_t) {}

void Device::AddStatLayer(const std::string&) {}

std::string Device::DumpStat() { return std::string(); }

std::string Device::DumpLayerStat() { return std::string(); }
