#pragma once
// The trace group of the register-level device interface.

#include "Utilities/Trace.h"

ZQ_TRACE_GROUP(LegacyTrace);
