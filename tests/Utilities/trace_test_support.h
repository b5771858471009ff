#pragma once
// Trace tests run their traces in a forked child whose HOME they choose: the
// child's exit is what writes out the trace file, as in a real host process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "Utilities/FileHelper.h"
#include "Utilities/Trace.h"

namespace tracetest {

// Runs body in a child with HOME = home and returns its exit code (or 128 +
// signal). The child exits through exit(), so the facility's exit write-out
// runs; a child that hangs is killed by its alarm after `seconds`.
inline int runChild(const std::string& home, const std::function<int()>& body,
                    unsigned seconds = 60) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(seconds);
    setenv("HOME", home.c_str(), 1);
    int code = 99;
    try {
      code = body();
    } catch (...) {
      code = 98;
    }
    std::exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

inline std::string tracesDir(const std::string& home) {
  return home + "/.local/share/Zenquor/traces/";
}

inline std::string moduleName() {
  std::string name;
  ZQ::FileHelper::module_path(nullptr, &name, false);
  return name;
}

inline std::string traceFile(const std::string& home) {
  return tracesDir(home) + moduleName() + ".zq_trace.txt";
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// One record line, split into its parts.
struct Line {
  char mark;            // '[' or '*'
  std::string seconds;  // right-aligned in 6
  std::string micros;   // "dddddd.d" (or "1000000.0")
  std::string delta;    // right-aligned in 10, one decimal
  std::string rest;     // from the thread tag on
};

inline bool parseLine(const std::string& text, Line& line) {
  // By hand rather than std::regex: lines run up to 2047 characters.
  auto digits = [](const std::string& s, bool blanks) {
    bool seen = false;
    for (char c : s) {
      if (c >= '0' && c <= '9')
        seen = true;
      else if (!(blanks && c == ' ' && !seen))
        return false;
    }
    return seen;
  };
  if (text.empty() || (text[0] != '[' && text[0] != '*')) return false;
  const size_t dot = text.find('.', 1);
  if (dot == std::string::npos) return false;
  // Microseconds "dddddd.d"; a rest within 0.05 us of a whole second rounds
  // up to "1000000.0", as the format has it.
  const size_t microsSize = text.compare(dot + 1, 9, "1000000.0") == 0 ? 9 : 8;
  if (text.size() < dot + microsSize + 3) return false;
  const std::string seconds = text.substr(1, dot - 1);
  const std::string micros = text.substr(dot + 1, microsSize);
  if (!digits(seconds, true) || micros[microsSize - 2] != '.' ||
      !digits(micros.substr(0, microsSize - 2), false) ||
      !digits(micros.substr(microsSize - 1), false) ||
      text.compare(dot + 1 + microsSize, 2, " :") != 0)
    return false;
  const size_t deltaAt = dot + 3 + microsSize;
  const size_t close = text.find("] ", deltaAt);
  if (close == std::string::npos) return false;
  const std::string delta = text.substr(deltaAt, close - deltaAt);
  const size_t point = delta.find('.');
  if (point == std::string::npos || point + 2 != delta.size() ||
      !digits(delta.substr(0, point), true) || !digits(delta.substr(point + 1), false))
    return false;
  line = Line{text[0], seconds, micros, delta, text.substr(close + 2)};
  return true;
}

// The record lines of a trace file (between the header's legend and the footer).
inline std::vector<Line> recordLines(const std::string& file) {
  std::vector<Line> lines;
  for (const std::string& text : splitLines(file)) {
    Line line;
    if (parseLine(text, line)) lines.push_back(line);
  }
  return lines;
}

// The rest of a record line with a matched scope end's duration masked.
inline std::string maskDuration(const std::string& rest) {
  const size_t at = rest.rfind("  <-- ");
  if (at == std::string::npos || rest.size() < at + 11 ||
      rest.compare(rest.size() - 5, 5, " usec") != 0)
    return rest;
  return rest.substr(0, at) + "  <-- D usec";
}

// The duration in a matched scope end's line, as printed.
inline std::string durationOf(const std::string& rest) {
  const size_t at = rest.rfind("  <-- ");
  if (at == std::string::npos) return {};
  return rest.substr(at + 6, rest.size() - at - 6 - 5);
}

}  // namespace tracetest
