// A shared library holding its own copy of the file helpers, so that a test
// can ask them for the module they are linked into.
#include <string>

#include "Utilities/FileHelper.h"

extern "C" __attribute__((visibility("default"))) void zq_probe_module_path(std::string* dir,
                                                                           std::string* name) {
  ZQ::FileHelper::module_path(dir, name, false);
}
