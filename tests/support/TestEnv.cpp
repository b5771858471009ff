#include "TestEnv.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zqtest {

std::string workDir() { return std::filesystem::current_path().string(); }

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zqtest
