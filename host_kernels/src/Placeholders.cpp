// Kernels and footprints not written yet: they do nothing and accept anything.
// Remove a line here when its kernel lands.
#include "host_kernels/Ops.h"

#define ZQ_PLACEHOLDER(name)                                      \
  namespace kalvex {                                              \
  void ops::name(uint8_t*, const uint8_t*, const void*) {}        \
  void footprint::name(const void*, Footprint&) {}                \
  }

