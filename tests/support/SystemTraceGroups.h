#pragma once
// The system's trace groups in their fixed order, written out for the tests
// on their own (not taken from the library).

#include <string>
#include <vector>

namespace zqtest {

inline const std::vector<std::string> kSystemTraceGroups = {
    "KalvexCore", "M4R_SW_OPS", "TaviDMA", "TaviRPC", "TaviRPC_Utilization", "LCL_ModelCache",
    "LCL_ModelCacheVerification", "TaviDevicePcie", "TaviRuntimeStatus", "Tavi1p1FwImage",
    "Tavi1p1FwLoader", "LCL_Allocator", "LegacyTrace", "CDA_LOG_FLAG_CDA_BASE",
    "CDA_LOG_FLAG_APP_BASE", "CDA_LOG_FLAG_HW_ACCESS", "CDA_LOG_FLAG_MODULES",
    "CDA_LOG_FLAG_TEST_BASE", "CDA_LOG_COMMON", "CDA_System"};

}  // namespace zqtest
