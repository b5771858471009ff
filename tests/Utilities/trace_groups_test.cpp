/*
 * Exercises how trace groups get their levels from zq_trace.ini and how the registry orders,
 * limits and exposes them. Most tests write an ini file, register groups into a registry of their
 * own and then compare the levels and the registry's counters. The file has to be in place before
 * the first registration, because that is when it is read. The last two tests instead look at the
 * process-wide registry, filled by the groups declared at namespace scope, and at a second start
 * of this same program.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "SystemTraceGroups.h"
#include "TestEnv.h"
#include "Utilities/Trace.h"

ZQ_TRACE_GROUP(TraceGroupsTestExported);
ZQ_TRACE_GROUP_LOCAL(TraceGroupsTestLocal);

namespace {

using ZQTrace::TraceGroupsRegistry;

// The configured count of a registry that took no group line from a file. It differs from a count
// of zero, so a test can tell it from the zeroed starting state.
constexpr uint64_t kNone = TraceGroupsRegistry::kNotFound;

// HOME is looked up on each call, so a test that changes it also moves the path returned here.
std::string iniPath() {
  return std::string(std::getenv("HOME")) + "/.local/share/Zenquor/traces/zq_trace.ini";
}

// A registry as the library starts with it: all zero.
std::unique_ptr<TraceGroupsRegistry> freshRegistry() {
  // make_unique value-initialises the object, which is what zeroes a plain struct; default
  // initialisation would leave its counters and switches indeterminate.
  return std::make_unique<TraceGroupsRegistry>();
}

struct Registered {
  std::string name;
  unsigned level;
};

// Registers the named groups (each level starting at `initial`) into a fresh
// registry; the first registration reads the file.
struct Groups {
  std::unique_ptr<TraceGroupsRegistry> registry = freshRegistry();
  // The registry keeps the address of each level, so the storage must not move as groups are
  // added. A deque leaves existing elements in place on push_back, where a vector could reallocate
  // and leave dangling pointers.
  std::deque<std::string> names;
  std::deque<unsigned> levels;

  // Returns the address handed to the registry, so the caller sees the level as registration left
  // it. It stays valid as long as this object lives.
  unsigned* add(const std::string& name, unsigned initial = 0) {
    names.push_back(name);
    levels.push_back(initial);
    registry->registerGroup(&levels.back(), names.back().c_str());
    return &levels.back();
  }
};

TEST(TraceConfig, LinesSetGroupLevelsAndSwitches) {
  const std::string long63(63, 'G'), long70(70, 'G');
  struct Case {
    const char* what;
    std::string ini;
    std::vector<Registered> expected;  // group name and level after registration
    bool statistics;
    bool immediateFlush;
    uint64_t configuredCount;
  };
  // The level words map to none 0, basic 1, detailed 2 and full 3. The configured count goes by
  // group lines kept, not by groups changed: "TaviRPC=2" counts although its value sets nothing,
  // and two lines for TaviRPC count as 2. Switch lines are not counted.
  const Case cases[] = {
      {"value trimmed and lower-cased", "TaviRPC =  Detailed  \n", {{"TaviRPC", 2}}, false, false, 1},
      {"names compared ignoring case", "taviRPC=FULL\n", {{"TaviRPC", 3}}, false, false, 1},
      {"tabs are trimmed too", "\tTaviDMA\t=\tbasic\t\n", {{"TaviDMA", 1}}, false, false, 1},
      {"digits are no level", "TaviRPC=2\nTaviDMA=none\n", {{"TaviRPC", 0}, {"TaviDMA", 0}}, false, false, 2},
      {"first line of a group wins", "TaviRPC=basic\nTaviRPC=full\n", {{"TaviRPC", 1}}, false, false, 2},
      {"each group its own line", "KalvexCore=full\nM4R_SW_OPS=detailed\n",
       {{"KalvexCore", 3}, {"M4R_SW_OPS", 2}, {"TaviRPC", 0}}, false, false, 2},
      {"last line of a switch wins",
       "__TraceStatisticsEnable=yes\n__TraceStatisticsEnable=no\n__TraceImmediateFlush=TRUE\nx=basic\n",
       {}, false, true, 1},
      {"switch values", "__TraceStatisticsEnable=1\n__TraceImmediateFlush= Yes \nx=basic\n", {}, true, true, 1},
      {"switch keys are case-sensitive", "__tracestatisticsenable=yes\n",
       {{"__TraceStatisticsEnable", 0}}, false, false, 1},
      {"CRLF keeps the carriage return in the value",
       "TaviRPC=full\r\n__TraceImmediateFlush=1\r\n__TraceStatisticsEnable=true\r\n",
       {{"TaviRPC", 0}}, false, false, 1},
      {"comment markers count in the first column only", "  #TaviRPC=full\n#TaviDMA=full\n",
       {{"TaviRPC", 0}, {"#TaviRPC", 3}, {"TaviDMA", 0}}, false, false, 1},
      {"only comments and short lines", "# a=b\n; c=d\n// e=f\nx\n=\n\nno equals\n", {}, false,
       false, kNone},
      {"split at the first equals sign", "TaviRPC=full=x\n", {{"TaviRPC", 0}}, false, false, 1},
      {"empty key is an entry", "=full\n", {{"TaviRPC", 0}}, false, false, 1},
      {"keys cut to 63 characters", long70 + "=full\n", {{long70, 0}, {long63, 3}}, false, false, 1},
      {"switches alone leave no entry", "__TraceImmediateFlush=yes\n", {{"TaviRPC", 0}}, false, true, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    zqtest::writeFile(iniPath(), c.ini);
    Groups setup;
    std::vector<unsigned*> levels;
    for (const Registered& r : c.expected) levels.push_back(setup.add(r.name));
    // A row without expected groups still needs one registration, or the file would not be read
    // and the switches would stay at their zero state.
    if (c.expected.empty()) setup.add("AnyGroup");
    for (size_t i = 0; i < c.expected.size(); ++i)
      EXPECT_EQ(*levels[i], c.expected[i].level) << c.expected[i].name;
    EXPECT_EQ(setup.registry->statisticsEnable, c.statistics);
    EXPECT_EQ(setup.registry->immediateFlush, c.immediateFlush);
    EXPECT_EQ(setup.registry->configuredCount, c.configuredCount);
  }
}

// A planted trace configuration of the shared folder.
using Plant = std::unique_ptr<zqtest::PlantedFifo> (*)();

// Text of `size` bytes that sets TaviRPC to full.
std::string configOfSize(size_t size) {
  const std::string line = "TaviRPC=full\n";
  // The filler makes the total exact: 13 bytes of setting, one '#', size - 15 times 'x' and one
  // line end. The size must be at least 15, or the unsigned subtraction wraps.
  return line + "#" + std::string(size - line.size() - 2, 'x') + "\n";
}

TEST(TraceConfig, OnlyARegularFileOfAtMostOneMebibyteIsRead) {
  // Read under the loader's lock: nothing planted may stall or flood it.
  struct Case {
    const char* what;
    Plant plant;
    unsigned level;
  };
  const Case cases[] = {
      {"one mebibyte", [] {
         zqtest::writeFile(iniPath(), configOfSize(1 << 20));
         return std::unique_ptr<zqtest::PlantedFifo>();
       }, 3},
      {"one byte more", [] {
         zqtest::writeFile(iniPath(), configOfSize((1 << 20) + 1));
         return std::unique_ptr<zqtest::PlantedFifo>();
       }, 0},
      {"a link to a device", [] {
         // Reading this device never reaches an end, so a loader that followed the link and read
         // to the end would not return.
         std::filesystem::create_symlink("/dev/zero", iniPath());
         return std::unique_ptr<zqtest::PlantedFifo>();
       }, 0},
      {"a FIFO", [] { return std::make_unique<zqtest::PlantedFifo>(iniPath()); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::create_directories(std::filesystem::path(iniPath()).parent_path());
    // Clears what the previous row left, since create_symlink fails on an existing path. For a
    // link this removes the link itself, not its target.
    std::filesystem::remove(iniPath());
    // Held until the end of the row so that a planted FIFO outlives the registration; the other
    // rows give null.
    const auto fifo = c.plant();
    Groups setup;
    EXPECT_EQ(*setup.add("TaviRPC"), c.level);
    // A refused file leaves the same state as a missing one, not an empty configuration.
    EXPECT_EQ(setup.registry->configuredCount, c.level ? 1u : kNone);
    if (fifo) {
      EXPECT_FALSE(fifo->blockedAReader());
    }
  }
}

TEST(TraceConfig, MissingFileLeavesLevelsAndSwitchesAlone) {
  Groups setup;
  unsigned* preset = setup.add("TaviRPC", 2);
  EXPECT_EQ(*preset, 2u);
  EXPECT_EQ(setup.registry->configuredCount, kNone);
  EXPECT_FALSE(setup.registry->statisticsEnable);
  EXPECT_FALSE(setup.registry->immediateFlush);
}

TEST(TraceConfig, UnconfiguredGroupKeepsItsLevel) {
  zqtest::writeFile(iniPath(), "TaviDMA=full\n");
  Groups setup;
  EXPECT_EQ(*setup.add("TaviRPC", 2), 2u);
  EXPECT_EQ(*setup.add("TaviDMA", 2), 3u);
}

TEST(TraceConfig, FileIsReadOnceAtTheFirstRegistration) {
  zqtest::writeFile(iniPath(), "TaviRPC=basic\n");
  Groups setup;
  EXPECT_EQ(*setup.add("TaviRPC"), 1u);
  // The new text would set both groups to full, yet TaviDMA stays at 0 and the count at 1, which
  // shows the second registration used the first reading.
  zqtest::writeFile(iniPath(), "TaviDMA=full\nTaviRPC=full\n");
  EXPECT_EQ(*setup.add("TaviDMA"), 0u);
  EXPECT_EQ(setup.registry->configuredCount, 1u);
}

TEST(TraceConfig, MoreGroupLinesThanTheTableHoldsAreIgnored) {
  std::string ini;
  for (int i = 0; i < 1100; ++i) ini += "Group" + std::to_string(i) + "=basic\n";
  // Placed after the surplus group lines to show that a full table stops further groups but not
  // the reading of switches.
  ini += "__TraceStatisticsEnable=yes\n";
  zqtest::writeFile(iniPath(), ini);
  Groups setup;
  EXPECT_EQ(*setup.add("Group999"), 1u);
  EXPECT_EQ(*setup.add("Group1000"), 0u);
  EXPECT_EQ(setup.registry->configuredCount, TraceGroupsRegistry::kMaxConfigured);
  EXPECT_TRUE(setup.registry->statisticsEnable);
}

TEST(TraceConfig, UnusableHomeFolderMeansNoConfigurationNotAFailure) {
  zqtest::writeFile("plain_file", "x");
  // A regular file stands where a folder is needed, so nothing below it can be created, whatever
  // the user's rights.
  setenv("HOME", (zqtest::workDir() + "/plain_file/home").c_str(), 1);
  Groups setup;
  unsigned* level = nullptr;
  EXPECT_NO_THROW(level = setup.add("TaviRPC"));
  EXPECT_EQ(*level, 0u);
  EXPECT_EQ(setup.registry->configuredCount, kNone);
}

TEST(TraceRegistry, GroupsAreKeptInRegistrationOrderUpToTheLimit) {
  zqtest::writeFile(iniPath(), "G5=full\nG1000=full\n");
  Groups setup;
  // One group more than the registry takes: G0 to G999 fill it. G1000 has a line in the file, so
  // its level remaining 0 shows it was turned away and not merely unconfigured.
  for (int i = 0; i < 1001; ++i) setup.add("G" + std::to_string(i));
  const TraceGroupsRegistry& registry = *setup.registry;
  ASSERT_EQ(registry.groupCount, 1000u);
  EXPECT_STREQ(registry.groups[0].name, "G0");
  EXPECT_STREQ(registry.groups[999].name, "G999");
  EXPECT_EQ(registry.groups[5].level, &setup.levels[5]);
  EXPECT_EQ(setup.levels[5], 3u);
  EXPECT_EQ(setup.levels[1000], 0u);  // found the registry full: unregistered
}

TEST(TraceRegistry, GroupsTakeTheSystemsOrderWhateverTheirRegistrationOrder) {
  const std::vector<std::string>& system = zqtest::kSystemTraceGroups;
  zqtest::writeFile(iniPath(), "TaviRPC=full\nOwnFirst=basic\n");
  Groups setup;
  // Later units first, and groups of no table in between.
  setup.add("OwnFirst");
  // The test comes before the decrement, so the body sees size - 1 down to 0 and the unsigned
  // index is not used after it wraps.
  for (size_t i = system.size(); i-- > 0;) {
    setup.add(system[i]);
    if (i == 10) setup.add("OwnSecond");
  }
  const TraceGroupsRegistry& registry = *setup.registry;
  std::vector<std::string> order;
  for (uint64_t i = 0; i < registry.groupCount; ++i) order.push_back(registry.groups[i].name);
  std::vector<std::string> expected = system;
  // Groups outside the system's table come after it, in the order they were registered among
  // themselves.
  expected.insert(expected.end(), {"OwnFirst", "OwnSecond"});
  EXPECT_EQ(order, expected);
  // Each entry still points at its own level, configured at its registration.
  for (uint64_t i = 0; i < registry.groupCount; ++i) {
    // Names and levels are added in pairs, so a name's position is also that of its level. This
    // catches a reordering that moves names without their level pointers.
    const size_t added = static_cast<size_t>(
        std::find(setup.names.begin(), setup.names.end(), registry.groups[i].name) -
        setup.names.begin());
    EXPECT_EQ(registry.groups[i].level, &setup.levels[added]) << registry.groups[i].name;
  }
  EXPECT_EQ(*registry.groups[3].level, 3u);   // TaviRPC
  EXPECT_EQ(*registry.groups[20].level, 1u);  // OwnFirst
  EXPECT_EQ(*registry.groups[0].level, 0u);
}

TEST(TraceRegistry, DeclaredGroupsRegisterOnceAtStartUp) {
  const TraceGroupsRegistry& registry = *ZQTrace::getTraceGroupsRegistry();
  int exported = 0, local = 0;
  for (uint64_t i = 0; i < registry.groupCount; ++i) {
    if (std::strcmp(registry.groups[i].name, "TraceGroupsTestExported") == 0) {
      ++exported;
      EXPECT_EQ(registry.groups[i].level, &__zq_trace_TraceGroupsTestExported);
    }
    if (std::strcmp(registry.groups[i].name, "TraceGroupsTestLocal") == 0) ++local;
  }
  EXPECT_EQ(exported, 1);
  EXPECT_EQ(local, 1);
  // No configuration in this fresh home: read and found missing.
  EXPECT_EQ(registry.configuredCount, kNone);
}

TEST(TraceRegistry, ProgramStartsWithAnUnusableHomeFolder) {
  // This program declares groups at namespace scope, so its start-up reads the
  // configuration: start it again with a HOME whose folder cannot be made.
  zqtest::writeFile("plain_file", "x");
  const std::string home = zqtest::workDir() + "/plain_file/home";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("HOME", home.c_str(), 1);
    alarm(20);  // kept across the exec: a start that hangs is ended
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    // Listing the tests still runs the namespace-scope registrations but no test body, so the new
    // program does not start itself again.
    char* const argv[] = {const_cast<char*>("trace_groups_test"),
                          const_cast<char*>("--gtest_list_tests"), nullptr};
    execv("/proc/self/exe", argv);
    // Reached only if execv failed. _exit skips the exit handlers and stream flushing the child
    // inherited from the test process.
    _exit(errno == ENOEXEC ? 97 : 99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A foreign-architecture binary under user-mode emulation cannot start another.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 97) GTEST_SKIP() << "cannot start a program";
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
