#pragma once
// Typed reads of optional JSON options and the global configuration file.

#include <string>

#include <nlohmann/json.hpp>

namespace ZQ {

using json = nlohmann::json;

template <typename T>
T jsonGetOptionalValue(const json& j, const std::string& key, int index,
                       const std::string& subkey, const T& def);

bool jsonKeyExist(const json& j, const std::string& key, int index, const std::string& subkey);

class BasePath {
 public:
  static bool configFileGet(std::string* path);
  static json configFileGetJson();
};

}  // namespace ZQ
