/*
 * Keeps the text and source position of the last error for each thread, and maps result codes to
 * fixed texts. cda_set_last_error fills both buffers, sends the same message to the trace facility
 * and gives the code back, so a caller can report and return in one statement.
 */
#include "cda/cda_result.h"

#include <cstdio>

#include "cda/cda_log.h"

// One copy per thread, empty until the first error. The accessors return these buffers directly,
// so the next error on the thread overwrites text obtained earlier.
__thread char g_last_error[CDA_LAST_ERROR_SIZE];
__thread char g_last_error_location[CDA_LAST_ERROR_SIZE];

const char* cda_last_error() { return g_last_error; }
const char* cda_last_error_location() { return g_last_error_location; }

const char* cda_error_text(int code) {
  switch (code) {
    case CDA_SUCCESS: return "Success";
    case CDA_BUSY: return "Busy flag, not error";
    case CDA_TIMEOUT_EXPIRED: return "Timeout expired, not error";
    case CDA_ERR_INVALID_ARG: return "Input argument is invalid";
    case CDA_ERR_NO_MEMORY: return "Memory allocation failed";
    case CDA_ERR_TIMED_OUT: return "Operation timed out";
    case CDA_ERR_FILE_OP: return "File operation failed";
    case CDA_ERR_NOT_INITIALIZED: return "Not initialized";
    case CDA_ERR_NOT_SUPPORTED: return "Functionality has not supported yet";
    case CDA_ERR_NOT_IMPLEMENTED: return "Functionality has not implemented yet";
    case CDA_ERR_OTHER: return "Other error";
    default: return "Unknown error";
  }
}

int cda_set_last_error(int code, bool mark_cut, const char* file, int line, const char* format,
                       ...) {
  va_list args;
  va_start(args, format);
  va_list trace_args;
  // vsnprintf uses up args, so the trace call needs its own copy of the arguments.
  va_copy(trace_args, args);
  int written = vsnprintf(g_last_error, CDA_LAST_ERROR_SIZE, format, args);
  va_end(args);
  if (written < 0) {
    g_last_error[CDA_LAST_ERROR_SIZE - 1] = '\0';
    if (mark_cut) g_last_error[254] = '>';
  }
  snprintf(g_last_error_location, CDA_LAST_ERROR_SIZE, "%s: %d", file, line);
  ::ZQTrace::getTracingFacility()->traceVPrintfDo(::ZQTrace::TracingFacility::TraceType::Message,
                                                  "CDA Log", 0, format, trace_args);
  va_end(trace_args);
  return code;
}
