#pragma once
// Trace groups of the hardware-access library (not exported to the host) and
// the "CDA Log" diagnostics of its function layer.

#include "Utilities/Trace.h"

ZQ_TRACE_GROUP_LOCAL(CDA_LOG_FLAG_CDA_BASE);
ZQ_TRACE_GROUP_LOCAL(CDA_LOG_FLAG_APP_BASE);
ZQ_TRACE_GROUP_LOCAL(CDA_LOG_FLAG_HW_ACCESS);
ZQ_TRACE_GROUP_LOCAL(CDA_LOG_FLAG_MODULES);
ZQ_TRACE_GROUP_LOCAL(CDA_LOG_FLAG_TEST_BASE);
ZQ_TRACE_GROUP_LOCAL(CDA_LOG_COMMON);
ZQ_TRACE_GROUP_LOCAL(CDA_System);  // the device handle and the device scan

// A diagnostic of level 1 to 3, traced only when CDA_LOG_COMMON is at least that level.
#define CDA_LOG(LEVEL, ...) ZQ_TRACE_MSG(CDA_LOG_COMMON, LEVEL, "CDA Log", __VA_ARGS__)
#define CDA_LOG_ON(LEVEL) ((LEVEL) <= __zq_trace_CDA_LOG_COMMON)
