#include "Utilities/JsonHelper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"

namespace fs = std::filesystem;
using ZQ::json;

namespace {

// When started as a probe (a copy of this program, see below), print what the
// configuration lookup finds and leave before any test runs.
[[maybe_unused]] const bool kRunAsProbe = [] {
  const char* out = std::getenv("ZQ_TEST_CONFIG_PROBE");
  if (!out) return false;
  std::ofstream(out) << ZQ::BasePath::configFileGetJson().dump();
  std::_Exit(0);
}();

const json kOptions = json::parse(R"({
  "DEVICE": [{"DeviceType": "TAVI", "DeviceMask": 3, "Nothing": null}],
  "Object": {"0": {"x": 1}},
  "Numbers": [5],
  "Text": "top",
  "Big": 300
})");

TEST(JsonOption, AddressedOptionOrTheDefault) {
  struct Case {
    const char* key;
    int index;
    const char* subkey;
    bool exists;
    std::string text;  // typed read as std::string with default "def" (when not a number)
  };
  const Case cases[] = {
      {"DEVICE", 0, "DeviceType", true, "TAVI"},
      {"DEVICE", 0, "Missing", false, "def"},
      {"DEVICE", 1, "DeviceType", false, "def"},
      {"DEVICE", -1, "DeviceType", false, "def"},
      {"Object", 0, "x", false, "def"},      // an object where an array is wanted
      {"Numbers", 0, "x", false, "def"},     // an element that is no object
      {"Absent", 0, "DeviceType", false, "def"},
      {"", 0, "Text", true, "top"},
      {"", 7, "Text", true, "top"},           // without a key the index is not used
      {"", 0, "DeviceType", false, "def"},
      {"DEVICE", 0, "Nothing", true, ""},     // exists, but holds null
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "[" + std::to_string(c.index) + "]." + c.subkey);
    EXPECT_EQ(ZQ::jsonKeyExist(kOptions, c.key, c.index, c.subkey), c.exists);
    if (!c.exists)
      EXPECT_EQ(ZQ::jsonGetOptionalValue<std::string>(kOptions, c.key, c.index, c.subkey, "def"),
                "def");
    else if (c.text.empty())
      EXPECT_THROW(ZQ::jsonGetOptionalValue<std::string>(kOptions, c.key, c.index, c.subkey, "def"),
                   json::type_error);
    else
      EXPECT_EQ(ZQ::jsonGetOptionalValue<std::string>(kOptions, c.key, c.index, c.subkey, "def"),
                c.text);
  }
}

TEST(JsonOption, NonObjectValuesGiveTheDefault) {
  for (const json& j : {json(), json::array({kOptions}), json(5), json("DEVICE")}) {
    EXPECT_FALSE(ZQ::jsonKeyExist(j, "DEVICE", 0, "DeviceType")) << j.dump();
    EXPECT_FALSE(ZQ::jsonKeyExist(j, "", 0, "Text")) << j.dump();
    EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned long>(j, "", 0, "Big", 9ul), 9ul) << j.dump();
  }
}

TEST(JsonOption, NumbersConvertToEachUnsignedTypeWithoutARangeCheck) {
  EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned long>(kOptions, "DEVICE", 0, "DeviceMask", ~0ul), 3ul);
  EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned long>(kOptions, "DEVICE", 0, "Missing", ~0ul), ~0ul);
  EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned short>(kOptions, "", 0, "Big", 1), 300);
  EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned char>(kOptions, "", 0, "Big", 1), 300 % 256);
}

TEST(JsonOption, WronglyTypedOptionsThrowTheTypeError) {
  auto id = [](auto read) {
    try {
      read();
    } catch (const json::type_error& e) {
      return e.id;
    }
    return 0;
  };
  EXPECT_EQ(id([] { ZQ::jsonGetOptionalValue<unsigned long>(kOptions, "DEVICE", 0, "DeviceType", 0); }), 302);
  EXPECT_EQ(id([] { ZQ::jsonGetOptionalValue<unsigned char>(kOptions, "DEVICE", 0, "Nothing", 0); }), 302);
  EXPECT_EQ(id([] { ZQ::jsonGetOptionalValue<std::string>(kOptions, "", 0, "Big", ""); }), 302);
  // Only integers convert to the integer types: a floating-point number is a
  // wrong type, even one with an integral value.
  for (const char* number : {"1e300", "-1e300", "2.5", "1.0", "-0.0", "1e19"}) {
    const json j = json::parse(std::string(R"({"DEVICE":[{"DeviceMask":)") + number + "}]}");
    EXPECT_EQ(id([&] { ZQ::jsonGetOptionalValue<unsigned long>(j, "DEVICE", 0, "DeviceMask", 0); }), 302) << number;
    EXPECT_EQ(id([&] { ZQ::jsonGetOptionalValue<unsigned char>(j, "DEVICE", 0, "DeviceMask", 0); }), 302) << number;
  }
  try {
    ZQ::jsonGetOptionalValue<unsigned long>(json::parse(R"({"m":0.5})"), "", 0, "m", 0);
  } catch (const json::type_error& e) {
    EXPECT_STREQ(e.what(), "[json.exception.type_error.302] type must be integer, but is number");
  }
  // Integers beyond the type still wrap, as before; negative ones too.
  EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned long>(json::parse(R"({"m":-1})"), "", 0, "m", 0), ~0ul);
  EXPECT_EQ(ZQ::jsonGetOptionalValue<unsigned long>(json::parse(R"({"m":18446744073709551615})"), "", 0, "m", 0), ~0ul);
}

TEST(ConfigFile, MissingEverywhereGivesNullAndTheCurrentFolderPath) {
  std::string path;
  EXPECT_FALSE(ZQ::BasePath::configFileGet(&path));
  EXPECT_EQ(path, (fs::current_path() / "zq.json").string());
  EXPECT_FALSE(ZQ::BasePath::configFileGet(nullptr));
  EXPECT_TRUE(ZQ::BasePath::configFileGetJson().is_null());
}

TEST(ConfigFile, FileInTheCurrentFolderIsParsedStrictly) {
  struct Case {
    const char* content;
    json expected;
  };
  const Case cases[] = {
      {R"({"dummy_devices": [{"vid": 4660}], "b": 1, "a": 2})",
       json{{"a", 2}, {"b", 1}, {"dummy_devices", json::array({json{{"vid", 4660}}})}}},
      {" [1, 2]\n\n", json::array({1, 2})},
      {"", json()},
      {"{\"a\": ", json()},
      {"{} {}", json()},
      {"{} // comment", json()},
      {"/* comment */ {}", json()},
  };
  for (const Case& c : cases) {
    zqtest::writeFile("zq.json", c.content);
    EXPECT_EQ(ZQ::BasePath::configFileGetJson(), c.expected) << c.content;
  }
}

TEST(ConfigFile, AnythingButARegularFileOfAtMostOneMebibyteCannotBeRead) {
  // The current folder is outside input: a FIFO there must not stall a scan,
  // a device must not flood it.
  struct Case {
    const char* what;
    std::function<std::unique_ptr<zqtest::PlantedFifo>()> plant;
  };
  const Case cases[] = {
      {"a folder", [] {
         fs::create_directory("zq.json");
         return nullptr;
       }},
      {"a FIFO", [] { return std::make_unique<zqtest::PlantedFifo>("zq.json"); }},
      {"a link to a device", [] {
         fs::create_symlink("/dev/zero", "zq.json");
         return nullptr;
       }},
      {"more than a mebibyte", [] {
         zqtest::writeFile("zq.json", "[" + std::string(1 << 20, ' ') + "]");
         return nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all("zq.json");
    const auto fifo = c.plant();
    std::string path;
    EXPECT_TRUE(ZQ::BasePath::configFileGet(&path));
    try {
      ZQ::BasePath::configFileGetJson();
      ADD_FAILURE() << "no error";
    } catch (const ZQException& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith("[ERROR]File reading failure\nError reading file " +
                                                  path + "\nJsonHelper.cpp: "));
    }
    if (fifo) {
      EXPECT_FALSE(fifo->blockedAReader());
    }
  }
  fs::remove_all("zq.json");
  zqtest::writeFile("zq.json", "[" + std::string((1 << 20) - 2, ' ') + "]");
  EXPECT_EQ(ZQ::BasePath::configFileGetJson(), ZQ::json::array()) << "a mebibyte is read";
}

// Runs a copy of this program as if found through PATH, from another current folder,
// and returns what its lookup parsed.
std::string probeFromPath(const std::string& binDir, const std::string& cwd) {
  const std::string out = zqtest::workDir() + "/probe.out";
  fs::remove(out);
  const pid_t child = fork();
  if (child == 0) {
    if (chdir(cwd.c_str()) != 0) std::_Exit(98);
    setenv("ZQ_TEST_CONFIG_PROBE", out.c_str(), 1);
    alarm(20);  // kept across the exec: a probe that hangs is ended
    // As a shell starts a program it found through PATH: argv[0] is the bare
    // name. (execv, since execvp would hand a foreign binary to /bin/sh.)
    char* const argv[] = {const_cast<char*>("zq_probe"), nullptr};
    execv((binDir + "/zq_probe").c_str(), argv);
    std::_Exit(errno == ENOEXEC ? 97 : 99);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 97) return "(cannot exec)";
  return zqtest::readFile(out);
}

TEST(ConfigFile, FileBesideTheProgramWinsEvenWhenStartedThroughPath) {
  const std::string bin = zqtest::workDir() + "/bin", cwd = zqtest::workDir() + "/cwd";
  fs::create_directories(bin);
  fs::create_directories(cwd);
  fs::copy_file("/proc/self/exe", bin + "/zq_probe");
  fs::permissions(bin + "/zq_probe", fs::perms::owner_all);
  zqtest::writeFile(bin + "/zq.json", R"({"where": "program"})");
  zqtest::writeFile(cwd + "/zq.json", R"({"where": "cwd"})");

  const std::string found = probeFromPath(bin, cwd);
  // A foreign-architecture binary under user-mode emulation cannot start another.
  if (found == "(cannot exec)") GTEST_SKIP() << "this emulation cannot start a program";
  EXPECT_EQ(found, R"({"where":"program"})");

  fs::remove(bin + "/zq.json");
  EXPECT_EQ(probeFromPath(bin, cwd), R"({"where":"cwd"})");
}

}  // namespace
