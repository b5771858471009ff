#pragma once
// The accelerator control library's trace groups, in their registration order.
// Every unit that traces in one of them includes this header; the level
// variables are exported for the host and exist once per process.

#include "Utilities/Trace.h"

ZQ_TRACE_GROUP(TaviDMA);
ZQ_TRACE_GROUP(TaviRPC);
ZQ_TRACE_GROUP(TaviRPC_Utilization);
ZQ_TRACE_GROUP(LCL_ModelCache);
ZQ_TRACE_GROUP(LCL_ModelCacheVerification);
ZQ_TRACE_GROUP(TaviDevicePcie);
ZQ_TRACE_GROUP(TaviRuntimeStatus);
ZQ_TRACE_GROUP(Tavi1p1FwImage);
ZQ_TRACE_GROUP(Tavi1p1FwLoader);
ZQ_TRACE_GROUP(LCL_Allocator);
