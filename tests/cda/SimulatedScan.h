#pragma once
// One type scan's session as the device scan builds it, over the stand-in
// platform without cards: hw_init with the type's DID/VID parameter, then the
// simulated devices of the "zq.json" in the working folder.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "FakePcie.h"
#include "TestEnv.h"
#include "cda/cda_interface_class.h"
#include "cda/cda_list.h"
#include "cda/cda_module.h"
#include "cda/cda_params.h"
#include "cda/hwacc_dummy.h"

namespace zqtest::cda {

struct ScanType {
  ZQ::DEVICE_TYPES type;
  const char* name;
  uint16_t did;
  uint16_t vid;
};
inline const ScanType kTaviScan{ZQ::TAVI, "TAVI", 0x0100, 0x1E5C};
inline const ScanType kBigFpgaScan{ZQ::BIG_FPGA, "BIG_FPGA", 0x8011, 0x10EE};

inline void writeConfig(const std::string& text) { writeFile(workDir() + "/zq.json", text); }

class SimulatedScan {
 public:
  explicit SimulatedScan(const ScanType& type) : type_(type) {
    ids_.type = PARAM_DIDVID;
    ids_.didvid = {type.did, type.vid, PARAM_ANY32};
    push_data(params_.get(), &ids_);
    mod_set_mod_path("/dev");
    void* handle = nullptr;
    if (hw_init(params_.get(), &handle) != 0)
      throw std::runtime_error(std::string("hw_init: ") + cda_last_error());
    session = std::make_shared<CDA::CDA_Session>(handle);
  }
  SimulatedScan(const SimulatedScan&) = delete;
  SimulatedScan& operator=(const SimulatedScan&) = delete;

  // The scan's own call: a JSON type error propagates.
  void add() { dummy_devices_add(raw()); }
  ::session* raw() const { return static_cast<::session*>(session->handle()); }
  std::vector<pci_dev*> devices() const {
    std::vector<pci_dev*> out;
    for (slist_node* n = raw()->devices->head; n; n = n->next)
      out.push_back(static_cast<pci_dev*>(n->data));
    return out;
  }
  CDA::CDA_Device handle(pci_dev* record, unsigned long index = 0) const {
    return CDA::CDA_Device(session, type_.type, index, type_.name, record, false);
  }

 private:
  struct ListFree {
    void operator()(slist* l) const { free_list(l); }
  };
  FakePcie fake_;  // outlives the session
  ScanType type_;
  param ids_{};
  std::unique_ptr<slist, ListFree> params_{create_list(true)};

 public:
  std::shared_ptr<CDA::CDA_Session> session;  // ends first: its simulated devices go with it
};

}  // namespace zqtest::cda
