#pragma once
// A session of the hardware-access library over the stand-in platform, shared
// as a device scan shares it, and unopened device handles over its cards and
// over simulated records built the way the configuration file builds them.
// Make it after the cards and the driver are in place.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "FakeChip.h"
#include "cda/cda_interface_class.h"
#include "cda/cda_module.h"

namespace zqtest::cda {

struct SimulatedCard {
  std::array<uint64_t, 6> bars{};  // sizes; 0: absent
  uint16_t vendor = kTaviVendor;
  uint16_t device = kTaviDevice;
  uint8_t bus = 0;
  uint8_t dev = 0;
};

class CardSession {
 public:
  CardSession();  // every device the platform offers, no filter
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;

  std::shared_ptr<CDA::CDA_Session> session;

  ::session* raw() const { return static_cast<::session*>(session->handle()); }
  // The record of the PCI device at "dddd:bb:dd.f"; null when not listed.
  pci_dev* record(const std::string& address) const;
  // A simulated record (domain 0xDDDD, zero-filled BARs) appended to the list.
  pci_dev* addSimulated(const SimulatedCard& card);

  CDA::CDA_Device handle(const FakeChip& chip, bool throwOnError = false, unsigned long index = 0);
  CDA::CDA_Device handle(pci_dev* record, ZQ::DEVICE_TYPES type, const char* name,
                         bool throwOnError = false, unsigned long index = 0);
};

}  // namespace zqtest::cda
