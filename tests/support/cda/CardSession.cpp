/*
 * Opens a library session, finds records in its device list by PCI address, appends simulated
 * records to that list, and makes device handles that are given the shared session.
 */
#include "CardSession.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "cda/hwacc_dummy.h"

namespace zqtest::cda {

CardSession::CardSession() {
  mod_set_mod_path("/dev");
  // As a scan does it: a parameter list that lives for the module's scan only.
  slist* params = create_list(true);
  void* handle = nullptr;
  const int rc = hw_init(params, &handle);
  // Freed before the result is tested, so the list is released on the failure path too.
  free_list(params);
  if (rc != 0) throw std::runtime_error(std::string("hw_init: ") + cda_last_error());
  session = std::make_shared<CDA::CDA_Session>(handle);
}

// The comparison is plain text, so the address must be in lower-case hex with leading zeros, as in
// "0000:0a:00.0".
pci_dev* CardSession::record(const std::string& address) const {
  for (slist_node* n = raw()->devices->head; n; n = n->next) {
    auto* d = static_cast<pci_dev*>(n->data);
    char text[16];
    snprintf(text, sizeof(text), "%04x:%02x:%02x.%x", d->domain, d->bus, d->dev, d->func);
    if (address == text) return d;
  }
  return nullptr;
}

// The zeroed allocation leaves the resource entries of absent BARs at zero.
pci_dev* CardSession::addSimulated(const SimulatedCard& card) {
  auto* d = static_cast<pci_dev*>(calloc(1, sizeof(pci_dev)));
  if (!d) throw std::bad_alloc();
  d->size = sizeof(pci_dev);
  d->session = raw();
  d->domain = PCI_DOMAIN_DUMMY;
  d->bus = card.bus;
  d->dev = card.dev;
  d->vid = card.vendor;
  d->did = card.device;
  d->sdid = 0x1234;
  d->svid = 0x5678;
  for (int k = 0; k < PCI_BAR_COUNT; ++k) {
    if (card.bars[k] == 0) continue;
    void* mem = dummy_bar_alloc(card.bars[k]);
    if (!mem) throw std::bad_alloc();
    const auto base = reinterpret_cast<uint64_t>(mem);
    d->res[k] = {PCI_RES_MEM, 0, base, base, card.bars[k]};
  }
  // Appended last, so the list does not show a record whose BARs are still being filled in.
  push_data(raw()->devices, d);
  return d;
}

// Looks the chip up in the session's list as it stands now; a chip that is not there throws
// instead of yielding a handle over null.
CDA::CDA_Device CardSession::handle(const FakeChip& chip, bool throwOnError, unsigned long index) {
  pci_dev* r = record(chip.address());
  if (!r) throw std::runtime_error(chip.address() + " is not listed: is the driver loaded?");
  return handle(r, chip.preset().type, chip.preset().typeName, throwOnError, index);
}

CDA::CDA_Device CardSession::handle(pci_dev* record, ZQ::DEVICE_TYPES type, const char* name,
                                    bool throwOnError, unsigned long index) {
  return CDA::CDA_Device(session, type, index, name, record, throwOnError);
}

}  // namespace zqtest::cda
