/*
 * Callers can pass the document that configFileGetJson returns to the lookup functions, which
 * address a value by key, index and subkey. The lookup template is only declared here and its
 * instantiations are extern, so a call with a further type compiles but fails to link.
 */
#pragma once
// Typed reads of optional JSON options and the global configuration file.

#include <string>

#include <nlohmann/json.hpp>

namespace ZQ {

using json = nlohmann::json;

// T is deduced from def unless it is named: a default of 5 deduces int, which is not instantiated,
// so write jsonGetOptionalValue<unsigned long>(...) instead.
template <typename T>
T jsonGetOptionalValue(const json& j, const std::string& key, int index,
                       const std::string& subkey, const T& def);

// Defined for these types only.
extern template std::string jsonGetOptionalValue<std::string>(const json&, const std::string&, int,
                                                              const std::string&,
                                                              const std::string&);
// On 64-bit Linux this serves size_t and uint64_t; unsigned long long is a distinct type and does
// not match.
extern template unsigned long jsonGetOptionalValue<unsigned long>(const json&, const std::string&,
                                                                  int, const std::string&,
                                                                  const unsigned long&);
extern template unsigned char jsonGetOptionalValue<unsigned char>(const json&, const std::string&,
                                                                  int, const std::string&,
                                                                  const unsigned char&);
extern template unsigned short jsonGetOptionalValue<unsigned short>(const json&,
                                                                    const std::string&, int,
                                                                    const std::string&,
                                                                    const unsigned short&);

// Takes the same path arguments as jsonGetOptionalValue, whose result alone cannot tell a stored
// value from an equal default.
bool jsonKeyExist(const json& j, const std::string& key, int index, const std::string& subkey);

class BasePath {
 public:
  static bool configFileGet(std::string* path);
  static json configFileGetJson();
};

}  // namespace ZQ
