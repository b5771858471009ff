#include "Utilities/JsonHelper.h"

#include <cstdint>
#include <filesystem>
#include <type_traits>

#include "Utilities/ErrorHandling.h"
#include "Utilities/FileHelper.h"

namespace fs = std::filesystem;

namespace ZQ {

namespace {

// The object that holds the option's subkey, or null when the address misses.
// Reads only: nothing is created in j.
const json* optionContainer(const json& j, const std::string& key, int index,
                            const std::string& subkey) {
  if (!j.is_object()) return nullptr;
  const json* container = &j;
  if (!key.empty()) {
    const auto member = j.find(key);
    if (member == j.end() || !member->is_array()) return nullptr;
    // A negative index turns into a huge unsigned one and addresses nothing.
    const auto position = static_cast<uint64_t>(static_cast<int64_t>(index));
    if (position >= member->size()) return nullptr;
    container = &(*member)[static_cast<size_t>(position)];
    if (!container->is_object()) return nullptr;
  }
  if (!container->contains(subkey)) return nullptr;
  return container;
}

}  // namespace

template <typename T>
T jsonGetOptionalValue(const json& j, const std::string& key, int index, const std::string& subkey,
                       const T& def) {
  const json* container = optionContainer(j, key, index, subkey);
  if (!container) return def;
  const json& value = container->at(subkey);
  // The library would convert a floating-point number to an integer type
  // without bound (undefined for 1e300 or NaN): integer options take integers.
  if constexpr (std::is_integral_v<T>)
    if (value.is_number_float()) throw json::type_error::create(302, "type must be integer, but is number", &value);
  return value.get<T>();
}

template std::string jsonGetOptionalValue<std::string>(const json&, const std::string&, int,
                                                       const std::string&, const std::string&);
template unsigned long jsonGetOptionalValue<unsigned long>(const json&, const std::string&, int,
                                                           const std::string&,
                                                           const unsigned long&);
template unsigned char jsonGetOptionalValue<unsigned char>(const json&, const std::string&, int,
                                                           const std::string&,
                                                           const unsigned char&);
template unsigned short jsonGetOptionalValue<unsigned short>(const json&, const std::string&, int,
                                                             const std::string&,
                                                             const unsigned short&);

bool jsonKeyExist(const json& j, const std::string& key, int index, const std::string& subkey) {
  return optionContainer(j, key, index, subkey) != nullptr;
}

bool BasePath::configFileGet(std::string* path) {
  std::string programDir;
  FileHelper::module_path(&programDir, nullptr, true);

  // An entry that cannot even be inspected counts as missing, so the lookup
  // goes on to the current folder.
  std::error_code ec;
  const std::string besideProgram = programDir + "zq.json";
  if (fs::exists(besideProgram, ec)) {
    if (path) *path = besideProgram;
    return true;
  }

  const std::string inCurrent = (fs::current_path() / "zq.json").string();
  if (path) *path = inCurrent;
  return fs::exists(inCurrent, ec);
}

json BasePath::configFileGetJson() {
  std::string path;
  if (!configFileGet(&path)) return json();

  // The current folder and the program's folder may hold anything under
  // this name: a folder, a FIFO or a device is a file that cannot be read.
  std::string text;
  if (!FileHelper::readConfigFile(path, &text)) {
    ZQ_ERROR(ErrorType::ERROR, ZQErrorID::FILE_READ_FAILURE, "Error reading file " + path);
  }

  try {
    json value = json::parse(text, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (value.is_discarded()) return json();
    return value;
  } catch (const std::exception&) {
    return json();  // an invalid file is as good as none
  }
}

}  // namespace ZQ
