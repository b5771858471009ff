// Placeholder until the rings and the worker land: records go nowhere.
#include "Utilities/TracingFacility.h"

namespace ZQTrace {

TracingFacility::TracingFacility() = default;
TracingFacility::~TracingFacility() = default;

void TracingFacility::tracePrintfDo(TraceType, const char*, unsigned, const char*, ...) {}
void TracingFacility::traceVPrintfDo(TraceType, const char*, unsigned, const char*, va_list) {}
void TracingFacility::traceDo(TraceType, const char*, unsigned, const char*, unsigned) {}
void TracingFacility::ensureThreadRuns() {}
void TracingFacility::shutdown() {}
std::string TracingFacility::traceFilePath() { return path_; }
void TracingFacility::workerThreadFunc() {}
void TracingFacility::ownStreamCheckOpen() {}
void TracingFacility::ownStreamClose() {}

TracingFacility* getTracingFacility() {
  static TracingFacility* facility = new TracingFacility();
  return facility;
}

}  // namespace ZQTrace
