#pragma once
// This process's own trace output, read back while it runs. Each read records
// a level-0 mark (which makes the worker write out and flush at once) and
// waits until the trace file shows it: every record made before the mark is
// then in the file, in order.

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "Utilities/TracingFacility.h"

namespace zqtest {

class TraceOutput {
 public:
  // The message records named `name` written since the previous call, each
  // as "[level] text"; a text of several lines gives only its first.
  std::vector<std::string> messages(const std::string& name) {
    char mark[64];
    std::snprintf(mark, sizeof mark, "mark %d", ++marks_);
    ZQTrace::getTracingFacility()->tracePrintfDo(ZQTrace::TracingFacility::TraceType::Message,
                                                 "zqtest", 0, "%s", mark);
    const std::string markLine = std::string("- zqtest: ") + mark + "\n";
    std::string text;
    size_t end = std::string::npos;
    if (!eventually([&] {
          text = readFile(ZQTrace::getTracingFacility()->traceFilePath());
          end = text.find(markLine, seen_);
          return end != std::string::npos;
        }, std::chrono::seconds(20), std::chrono::milliseconds(1)))
      return {"trace mark not written"};
    std::vector<std::string> found;
    const std::string wanted = "- " + name + ": ";
    for (size_t at = seen_; at < end;) {
      size_t stop = text.find('\n', at);
      if (stop == std::string::npos || stop > end) stop = end;
      const std::string line = text.substr(at, stop - at);
      at = stop + 1;
      // "[<time> :<delta>] <tag> [<level>] <indent>- <name>: <text>"
      const size_t level = line.find("] ");
      const size_t bracket = level == std::string::npos ? level : line.find(" [", level);
      const size_t close = bracket == std::string::npos ? bracket : line.find("] ", bracket);
      const size_t named = close == std::string::npos ? close : line.find(wanted, close);
      if (named == std::string::npos || line.find_first_not_of(' ', close + 2) != named) continue;
      found.push_back(line.substr(bracket + 1, close - bracket) + " " +
                      line.substr(named + wanted.size()));
    }
    seen_ = end + markLine.size();
    return found;
  }

 private:
  // Unique in the process: a fresh reader finds its own mark, not an earlier one.
  inline static int marks_ = 0;
  size_t seen_ = 0;
};

}  // namespace zqtest
