// The stand-in plug-in's own part: its stand-in platform, made before every
// other object of the library and so destroyed after all of them (the device
// manager's exit-time release included), and the one extra export that hands
// its controls to tests.
#include "StandIn.h"

namespace {

__attribute__((init_priority(101))) zqtest::StandIn g_standIn;

}  // namespace

extern "C" __attribute__((visibility("default"))) zqtest::StandInControl* zq_stand_in() {
  return &g_standIn;
}
