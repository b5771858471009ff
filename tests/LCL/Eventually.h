#pragma once
// A bounded wait for what another thread (a stand-in's, most often) brings
// about: a broken case fails at the limit instead of hanging. The one the
// tests of every subsystem share.

#include "TestEnv.h"

namespace lcltest {

using zqtest::eventually;

}  // namespace lcltest
