#pragma once
// Every test process starts in a fresh HOME, TMPDIR and working folder (set up
// by isolate.sh before the process starts); these helpers reach them.

#include <string>

namespace zqtest {

// The folder this test process may write into freely (its working folder).
std::string workDir();
// Writes a whole file, creating missing parent folders.
void writeFile(const std::string& path, const std::string& content);
// Reads a whole file; empty when it does not exist.
std::string readFile(const std::string& path);

}  // namespace zqtest
