/*
 * Gives a test a fake PCIe platform, a parameter list and a session handle, and releases the
 * latter two at the end. A test sets up the platform, calls init() and then finds or opens devices
 * by address. The lookups go through the session, so init() must have returned 0 first.
 */
#pragma once
// A session of the hardware-access library over the stand-in platform.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "FakePcie.h"
#include "cda/cda_module.h"
#include "cda/cda_params.h"

namespace zqtest::cda {

struct CdaSession : ::testing::Test {
  FakePcie fake;
  slist* params = create_list(true);
  void* session = nullptr;

  CdaSession() { mod_set_mod_path("/dev"); }
  ~CdaSession() override {
    // The session is null if init() was not called; otherwise it is released before the parameters
    // it was created from.
    if (session) hw_release(session);
    release_params(params);
  }
  int init() { return hw_init(params, &session); }
  std::vector<pci_dev*> devices() {
    std::vector<pci_dev*> out;
    void* list = nullptr;
    if (hw_list_devices(session, &list) != 0) return out;
    for (slist_node* n = static_cast<slist*>(list)->head; n; n = n->next)
      out.push_back(static_cast<pci_dev*>(n->data));
    return out;
  }
  pci_dev* device(const std::string& address) {
    for (pci_dev* d : devices()) {
      char text[16];
      snprintf(text, sizeof(text), "%04x:%02x:%02x.%x", d->domain, d->bus, d->dev, d->func);
      // The match is on the exact text, in lower-case hex with padding, as in "0000:03:00.0".
      if (address == text) return d;
    }
    return nullptr;
  }
  std::vector<std::string> addresses() {
    std::vector<std::string> out;
    for (pci_dev* d : devices()) {
      char text[16];
      snprintf(text, sizeof(text), "%04x:%02x:%02x.%x", d->domain, d->bus, d->dev, d->func);
      out.push_back(text);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  pci_dev* open(const std::string& address) {
    pci_dev* d = device(address);
    void* opened = nullptr;
    if (!d || hw_open_device(session, d, nullptr, &opened) != 0) return nullptr;
    return static_cast<pci_dev*>(opened);
  }
};

}  // namespace zqtest::cda
