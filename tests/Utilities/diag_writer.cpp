// One of many processes run together by diagnostic_processes_test: waits
// until its standard input closes, makes error records (each logged and
// traced at level 0) and trace records of level 1, each tagged with its
// process number and record number, reports on its standard output that it
// is done and ends once descriptor 3 closes, so that all of them run at once.
//   diag_writer <process number> <records>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "Utilities/ErrorHandling.h"
#include "Utilities/TracingFacility.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int process = std::atoi(argv[1]);
  const int records = std::atoi(argv[2]);
  char c;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  for (int i = 0; i < records; ++i) {
    char tag[32];
    std::snprintf(tag, sizeof tag, "err %03d.%03d;", process, i);
    try {
      ZQ_ERROR(ZQ::ErrorType::ERROR, ZQ::ZQErrorID::OPERATION_FAILED, tag);
    } catch (const ZQException&) {
    }
    ZQTrace::getTracingFacility()->tracePrintfDo(ZQTrace::TracingFacility::TraceType::Message,
                                                 "detail", 1, "det %03d.%03d;", process, i);
  }
  if (write(STDOUT_FILENO, "d", 1) != 1) return 3;
  while (read(3, &c, 1) > 0) {
  }
  return 0;
}
