#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CdaFixture.h"
#include "TestEnv.h"
#include "TraceOutput.h"
#include "cda/cda_log.h"
#include "cda/pcie_drv_lin.h"
#include "cda/pcie_platform.h"

namespace fs = std::filesystem;

namespace zqtest::cda {
namespace {

using Strings = std::vector<std::string>;
using ::testing::Contains;
using ::testing::IsSupersetOf;
using ::testing::Not;

// Fields not set here keep FakeCard's defaults, and tests depend on them: the filter cases expect
// class 120000, and a plain card must have a memory BAR or it could not be opened.
FakeCard card(const std::string& address, uint16_t vendor = 0x1e5c, uint16_t device = 0x0100) {
  FakeCard c;
  c.address = address;
  c.vendor = vendor;
  c.device = device;
  return c;
}

// ---------------------------------------------------------------- scanning

struct Scan : CdaSession {};

// Shows that binding decides, not the identifiers: the 10ee:8011 card is found because the driver
// holds it, while the card at 05:00.0 has the default identifiers but is unbound and stays out.
TEST_F(Scan, WithTheDriverLoadedOnlyBoundDevicesAreFound) {
  FakeCard a = card("0000:03:00.0");
  // Sizes by BAR number, where 0 means the card lacks that BAR. With the flags below, BAR 0
  // becomes plain memory, BAR 2 prefetchable memory and BAR 4 I/O, so one card covers each
  // resource type checked further down.
  a.bars = {0x10000, 0, 0x2000, 0, 0x100, 0};
  a.prefetch[2] = true;
  a.ioBar[4] = true;
  a.cls = 0x120001;
  a.revision = 3;
  a.subsystemVendor = 0xABCD;
  a.subsystemDevice = 0x0042;
  fake.addCard(a);
  fake.addCard(card("0000:04:00.0", 0x10ee, 0x8011));
  fake.addCard(card("0000:05:00.0"));
  fake.loadDriver({"0000:03:00.0", "0000:04:00.0"});
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(addresses(), (Strings{"0000:03:00.0", "0000:04:00.0"}));
  EXPECT_TRUE(fake.loads.empty()) << "a loaded driver is never loaded again";

  pci_dev* d = device("0000:03:00.0");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, sizeof(pci_dev));
  EXPECT_EQ(d->session, session);
  EXPECT_EQ(d->vid, 0x1e5c);
  EXPECT_EQ(d->did, 0x0100);
  EXPECT_EQ(d->cls, 0x120001u);
  EXPECT_EQ(d->rev, 3);
  EXPECT_EQ(d->svid, 0xABCD);
  EXPECT_EQ(d->sdid, 0x0042);
  EXPECT_EQ(d->opened, 0);
  EXPECT_EQ(d->res[0].type, PCI_RES_MEM);
  EXPECT_EQ(d->res[0].start, 0xf0000000u);
  EXPECT_EQ(d->res[0].size, 0x10000u);
  EXPECT_EQ(d->res[1].type, 0u);
  EXPECT_EQ(d->res[2].type, PCI_RES_MEM_PREFETCH);
  EXPECT_EQ(d->res[2].size, 0x2000u);
  EXPECT_EQ(d->res[4].type, PCI_RES_IO);
  // A card has at most six BARs, 0 to 5, so entry 6 has to stay empty here.
  EXPECT_EQ(d->res[6].type, 0u);
  EXPECT_EQ(d->res[0].base, 0u) << "nothing is mapped before opening";
  // The list for DMA blocks exists from the scan on, before the device is opened.
  EXPECT_NE(d->memblocks, nullptr);
}

TEST_F(Scan, DriverFolderFromTheEnvironment) {
  fake.addCard(card("0000:03:00.0"));
  fake.loadDriver({"0000:03:00.0"});
  // Renaming the folder takes the driver away from its default place, so the card can be found
  // only if the scan really follows the variable.
  const std::string moved = fake.root() + "/sys/bus/pci/drivers/cda_by_env";
  fs::rename(fake.driverDir(), moved);
  setenv("CDA_DEV_DIR", moved.c_str(), 1);
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(sysfs_cda_drv_path, moved.c_str());
  EXPECT_EQ(addresses(), (Strings{"0000:03:00.0"}));
  // The environment belongs to the whole process, so a value left behind would redirect the scans
  // of later tests.
  unsetenv("CDA_DEV_DIR");
}

TEST_F(Scan, TooLongADriverFolderIsRefused) {
  fake.addCard(card("0000:03:00.0"));
  fake.loadDriver({"0000:03:00.0"});
  // PATH_MAX is 4096 on Linux and counts the terminating zero, so 4096 characters are one too
  // many. The refusal does not fail the scan: it leaves a message, keeps the default folder and
  // still finds the bound card.
  setenv("CDA_DEV_DIR", std::string(4096, 'd').c_str(), 1);
  ASSERT_EQ(init(), 0);
  EXPECT_STREQ(g_last_error, "Environment variable CDA_DEV_DIR is too long");
  EXPECT_EQ(std::string(sysfs_cda_drv_path), fake.driverDir());
  EXPECT_EQ(addresses(), (Strings{"0000:03:00.0"}));
  unsetenv("CDA_DEV_DIR");
}

// Two kinds of entries have to drop out without ending the scan: a bridge that is bound like a
// device, and a link whose name is no PCI address. The second leaves a message that names it.
TEST_F(Scan, EntriesThatAreNoDevicesAreSkipped) {
  fake.addCard(card("0000:03:00.0"));
  FakeCard bridge = card("0000:06:00.0");
  bridge.bridge = true;
  fake.addCard(bridge);
  fake.loadDriver({"0000:03:00.0", "0000:06:00.0"});
  fs::create_symlink("../../../devices", fake.driverDir() + "/badname");
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(addresses(), (Strings{"0000:03:00.0"}));
  EXPECT_STREQ(g_last_error, "Invalid format for string2bdf function: badname");
}

// A null bdf or ids leaves that filter out. The expected addresses stand in ascending order, not
// in the order in which the cards were added.
struct FilterCase {
  const char* bdf;
  const char* ids;
  Strings found;
};

// Each case gets its own filter list and its own session over the same three bound cards, so no
// case can influence the next.
TEST_F(Scan, FiltersByAddressAndIdentifiers) {
  fake.addCard(card("0000:01:00.0"));
  fake.addCard(card("0001:00:00.0", 0x10ee, 0x8011));
  fake.addCard(card("0000:58:00.1", 0x10ee, 0x8011));
  fake.loadDriver({"0000:01:00.0", "0001:00:00.0", "0000:58:00.1"});
  // Address parts are read as C numbers: 0x58 is bus 0x58, while a plain 58 is decimal, thus bus
  // 0x3a, and matches nothing. Parts left out match anything, so .1 asks for function 1 alone.
  // Both filters must hold together: in the last row the address picks the card at 58:00.1 but the
  // identifiers pick the one at 01:00.0, which leaves none.
  const FilterCase cases[] = {
      {nullptr, nullptr, {"0000:01:00.0", "0000:58:00.1", "0001:00:00.0"}},
      {"0:0x58:0.1", nullptr, {"0000:58:00.1"}},
      {"0000:58:00.1", nullptr, {}},  // bus 58 in decimal
      {"0:0x58:0.0", nullptr, {}},
      {"1:0:0", nullptr, {"0001:00:00.0"}},
      {".1", nullptr, {"0000:58:00.1"}},
      {"01:00", nullptr, {"0000:01:00.0", "0001:00:00.0"}},  // a substring of either address
      {nullptr, "10ee:8011:", {"0000:58:00.1", "0001:00:00.0"}},
      {nullptr, "1e5c::", {"0000:01:00.0"}},
      {nullptr, "::120000", {"0000:01:00.0", "0000:58:00.1", "0001:00:00.0"}},
      {nullptr, "::60000", {}},
      {nullptr, "10EE:8011", {"0000:58:00.1", "0001:00:00.0"}},  // substring of "10ee:8011:120000"
      {"0:0x58:0.1", "1e5c::", {}},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.bdf ? c.bdf : "-") << " " << (c.ids ? c.ids : "-"));
    slist* filters = create_list(true);
    if (c.bdf) {
      ASSERT_EQ(parse_bdf(c.bdf, filters), 0);
    }
    if (c.ids) {
      ASSERT_EQ(parse_didvid(c.ids, filters), 0);
    }
    void* s = nullptr;
    ASSERT_EQ(hw_init(filters, &s), 0);
    // addresses() looks at the fixture's session, so the new one is swapped in for the check. The
    // second swap brings it back into s, which makes hw_release end this session and leaves the
    // fixture's own pointer as it was.
    std::swap(s, session);
    EXPECT_EQ(addresses(), c.found);
    std::swap(s, session);
    hw_release(s);
    release_params(filters);
  }
}

// A null parameter list is reported but not fatal: hw_init still returns 0 and scans without a
// filter.
TEST_F(Scan, WithoutParametersTheScanStillRuns) {
  fake.addCard(card("0000:03:00.0"));
  fake.loadDriver({"0000:03:00.0"});
  ASSERT_EQ(hw_init(nullptr, &session), 0);
  EXPECT_STREQ(g_last_error, "Wrong parameters pointer");
  // Searching backwards from position 0 is a test for a prefix. What follows the file name in the
  // location is left out of the check, so edits to that source do not break it.
  EXPECT_EQ(std::string(cda_last_error_location()).rfind("cda/src/cda_params.cpp: ", 0), 0u);
  EXPECT_EQ(addresses(), (Strings{"0000:03:00.0"}));
}

// --------------------------------------------------- finding the driver

TEST_F(Scan, NoDriverAnywhereFindsNothing) {
  // There is neither a module nor a source folder here. The scan still succeeds with an empty
  // list, and the message names the source folder.
  fake.addCard(card("0000:03:00.0"));
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(devices().empty());
  EXPECT_EQ(std::string(cda_last_error()), "No driver dir. Exit. " + fake.driverSourceDir());
  EXPECT_TRUE(fake.loads.empty());
  EXPECT_TRUE(fake.builds.empty());
}

// With no driver loaded there are no bound devices to list. The module is loaded with
// test_probe=1, every function in the device tree is listed, and the module is removed again.
TEST_F(Scan, WithoutTheDriverItIsTestLoadedAndEveryFunctionFound) {
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  ASSERT_EQ(init(), 0);
  EXPECT_EQ(addresses(), (Strings{"0000:00:00.0", "0000:03:00.0"}));
  ASSERT_EQ(fake.loads.size(), 1u);
  EXPECT_EQ(fake.loads[0].params, "test_probe=1");
  EXPECT_EQ(fake.loads[0].file, fake.kernelModuleDir() + "/cdapci.ko");
  EXPECT_EQ(fake.unloads, (Strings{"cdapci"}));
  // The scan leaves no driver behind. Loading it for real waits for the first opening.
  EXPECT_FALSE(fake.driverLoaded());
  EXPECT_TRUE(fake.builds.empty());
}

// Follows the driver through a whole session: a test load during the scan, a real load and binding
// at the first opening, no new load at the second opening, and removal when the session ends.
TEST_F(Scan, FirstOpeningLoadsAndBindsOnce) {
  fake.addCard(card("0000:03:00.0", 0x1e5c, 0x0110));
  fake.makeDriverSources(true);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(fake.loads.size(), 1u);
  EXPECT_EQ(fake.loads[0].file, fake.driverSourceDir() + "/cdapci.ko");
  pci_dev* d = open("0000:03:00.0");
  ASSERT_NE(d, nullptr) << g_last_error;
  ASSERT_EQ(fake.loads.size(), 2u);
  // The parameters come from the opened card, hence the device number 0x0110 instead of the
  // default. It is written without leading zeros, so 0x0110 becomes 0x110.
  EXPECT_EQ(fake.loads[1].params, "did=0x110 vid=0x1e5c");
  EXPECT_TRUE(fake.bound("0000:03:00.0"));
  EXPECT_TRUE(static_cast<::session*>(session)->drv->loaded);
  ASSERT_EQ(hw_close_device(d), 0);
  ASSERT_NE(open("0000:03:00.0"), nullptr);
  EXPECT_EQ(fake.loads.size(), 2u) << "loaded and bound only the first time";
  // The session that loaded the driver unloads it at its end.
  ASSERT_EQ(hw_release(session), 0);
  // The session is gone after hw_release, so the fixture must not be left with a pointer to it.
  session = nullptr;
  // One removal belongs to the test load and one to the end of the session, which makes two for
  // the same module.
  EXPECT_EQ(fake.unloads, (Strings{"cdapci", "cdapci"}));
  EXPECT_FALSE(fake.driverLoaded());
}

TEST_F(Scan, ASessionThatOnlyTestLoadedRemovesNothing) {
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  ASSERT_EQ(init(), 0);
  // The scan may have left a text here. Emptying it first makes any message from the release
  // visible below.
  g_last_error[0] = '\0';
  ASSERT_EQ(hw_release(session), 0);
  session = nullptr;
  EXPECT_EQ(fake.unloads.size(), 1u) << "only the test load's own removal";
  EXPECT_STREQ(g_last_error, "");
}

TEST_F(Scan, RefusedLoadIsNotRebuilt) {
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  fake.makeDriverSources(true);
  // Results are handed out one per load, in order. A module and its sources are both present, so a
  // rebuild would be possible; it must not happen, because a new build does not cure missing
  // permissions.
  fake.loadResults = {EPERM};
  ASSERT_EQ(init(), 0);
  EXPECT_TRUE(devices().empty());
  EXPECT_STREQ(g_last_error, "No permissions to load driver. Exit");
  EXPECT_TRUE(fake.builds.empty());
  EXPECT_EQ(fake.loads.size(), 1u);
}

TEST_F(Scan, MissingModuleIsBuiltWithMakeAndNoShell) {
  fake.addCard(card("0000:03:00.0"));
  // The argument false provides the sources without a finished module, so the scan has to build
  // before it can load.
  fake.makeDriverSources(false);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(fake.builds.size(), 1u);
  // The build is recorded as an argument list, so the program and each of its arguments can be
  // compared separately.
  EXPECT_EQ(fake.builds[0], (Strings{"make", "-f", fake.driverSourceDir() + "/Makefile"}));
  ASSERT_EQ(fake.loads.size(), 1u);
  EXPECT_EQ(fake.loads[0].params, "test_probe=1");
  EXPECT_EQ(addresses(), (Strings{"0000:00:00.0", "0000:03:00.0"}));
}

TEST_F(Scan, ModuleThatWillNotLoadIsRebuiltInItsFolder) {
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  // ENOEXEC is what the kernel answers for a module it cannot use. Unlike EPERM it leads to a
  // rebuild, made in the folder where the module was found, and to a second load, which succeeds
  // because no further result is scripted.
  fake.loadResults = {ENOEXEC};
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(fake.builds.size(), 1u);
  EXPECT_EQ(fake.builds[0], (Strings{"make", "-f", fake.kernelModuleDir() + "/Makefile"}));
  EXPECT_EQ(fake.loads.size(), 2u);
  EXPECT_EQ(devices().size(), 2u);
}

TEST_F(Scan, AFolderPathIsOneArgumentWhateverItHolds) {
  // A path with blanks and shell characters stays one argument of make.
  fake.addCard(card("0000:03:00.0"));
  // A shell would split this path at the blank, end the command at the semicolon and run the part
  // in $( ). As one element of an argument list it reaches make unchanged.
  const std::string odd = fake.root() + "/mods dir;$(x)";
  fs::create_directories(odd + "/pcilindrv");
  writeFile(odd + "/pcilindrv/Makefile", "");
  ASSERT_EQ(mod_set_mod_path((std::string("/mods dir;$(x)")).c_str()), 0);
  ASSERT_EQ(init(), 0);
  ASSERT_EQ(fake.builds.size(), 1u);
  EXPECT_EQ(fake.builds[0], (Strings{"make", "-f", odd + "/pcilindrv/Makefile"}));
}

TEST_F(Scan, LongBuildLogIsReadToTheEnd) {
  // More output than a pipe holds: reading only part of it before waiting
  // would leave the build blocked on a full pipe.
  fake.addCard(card("0000:03:00.0"));
  fake.makeDriverSources(false);
  // A Linux pipe holds 64 KiB by default, which 3000 lines exceed at about 22 bytes each.
  fake.buildOutputLines = 3000;
  ASSERT_EQ(init(), 0);
  // The two checks look at both ends of the pipe: the reader reached the end of the output, and
  // the writer got all its lines out.
  EXPECT_TRUE(fake.buildOutputDrained);
  EXPECT_EQ(fake.buildLinesWritten, 3000u);
  EXPECT_EQ(devices().size(), 2u);
}

// Unlike a missing driver, which gives an empty session, an unreadable device folder makes the
// scan fail with -4 and hand out no session at all.
TEST_F(Scan, AFailedScanHandsOutNoSession) {
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  // The module can still be test-loaded, so the failure comes only when the functions are listed,
  // at a moment when the driver is loaded and has to be removed again.
  fs::remove_all(fake.root() + "/sys/bus/pci/devices");
  const uint32_t before = session_id;
  EXPECT_EQ(init(), -4);
  EXPECT_EQ(session, nullptr);
  EXPECT_STREQ(g_last_error, "Fill list devices failed. Exit");
  EXPECT_EQ(session_id, before) << "no number is used up";
  EXPECT_EQ(fake.unloads, (Strings{"cdapci"})) << "only the test load's own removal";
}

// One way in which providing the driver can fail. The loads and unloads hold errno values given
// out one per call; once they are used up, calls succeed. The last field is the number of builds
// expected.
struct DriverFailure {
  const char* name;
  bool kernelModule;
  bool sources;
  bool buildMakesModule;
  std::deque<int> loads;
  std::deque<int> unloads;
  const char* error;
  size_t builds;
};

TEST_F(Scan, DriverFailuresLeaveAnEmptyScan) {
  // Row 1 builds from sources but gets no module, so opening the file fails. In rows 2 and 3
  // ENOEXEC triggers the one rebuild, and the second load's error picks the message: a general one
  // for ENOEXEC, one about permissions for EPERM. Row 4 loads at once but cannot unload, so there
  // is nothing to build and the scan still stays empty.
  const DriverFailure cases[] = {
      {"build leaves no module", false, true, false, {}, {}, "Cannot open driver. Err: No such file or directory", 1},
      {"rebuilt module will not load", true, false, true, {ENOEXEC, ENOEXEC}, {}, "Cannot load the driver. Exit.", 1},
      {"rebuilt module refused", true, false, true, {ENOEXEC, EPERM}, {}, "No permissions to load driver. Exit", 1},
      {"test load not removable", true, false, true, {}, {EBUSY}, "Cannot remove loaded driver. Exit", 0},
  };
  for (const DriverFailure& c : cases) {
    SCOPED_TRACE(c.name);
    FakePcie* f = &fake;
    std::error_code ec;
    fs::remove_all(f->kernelModuleDir(), ec);
    fs::remove_all(f->driverSourceDir(), ec);
    if (c.kernelModule) f->putKernelModule();
    if (c.sources) f->makeDriverSources(false);
    f->buildMakesModule = c.buildMakesModule;
    f->loadResults = c.loads;
    f->unloadResults = c.unloads;
    f->builds.clear();
    void* s = nullptr;
    // None of these failures is an error of hw_init. A caller sees them only through the empty
    // list and the message.
    ASSERT_EQ(hw_init(params, &s), 0);
    EXPECT_STREQ(g_last_error, c.error);
    EXPECT_EQ(static_cast<::session*>(s)->devices->count, 0u);
    EXPECT_EQ(f->builds.size(), c.builds);
    // The descriptor of the module file must be closed again on each of these paths.
    EXPECT_EQ(static_cast<::session*>(s)->drv->ko_fd, -1);
    hw_release(s);
    // A driver that refused to unload is still there. Without its folder, a following scan would
    // not take it for loaded.
    fs::remove_all(f->driverDir(), ec);
  }
}

// A session of its own beside the fixture's, over the same stand-in.
struct OtherSession {
  // The destructor ends the session. A test that releases it earlier has to set this to null, or
  // it would be released twice.
  void* s = nullptr;
  // Uses EXPECT because the fatal ASSERT macros return from the function and cannot be used in a
  // constructor.
  explicit OtherSession(slist* params) { EXPECT_EQ(hw_init(params, &s), 0); }
  ~OtherSession() {
    if (s) hw_release(s);
  }
  // Finds the card on bus 3, which is 0000:03:00.0, in this session's own list. The result is a
  // different pci_dev from the fixture's, although both stand for the same card. Returns null if
  // the card is not listed.
  pci_dev* device() {
    void* list = nullptr;
    if (hw_list_devices(s, &list) != 0) return nullptr;
    for (slist_node* n = static_cast<slist*>(list)->head; n; n = n->next)
      if (static_cast<pci_dev*>(n->data)->bus == 3) return static_cast<pci_dev*>(n->data);
    return nullptr;
  }
  // Hands back only the return code. The opened pointer can be dropped, because after success the
  // tests keep using the pci_dev they passed in.
  int open(pci_dev* d) {
    void* opened = nullptr;
    return hw_open_device(s, d, nullptr, &opened);
  }
};

TEST_F(Scan, TwoSessionsThatScannedBeforeEitherOpened) {
  // Both find no driver and test-load it; the first to open loads it for real.
  zqtest::TraceOutput trace;
  // The expected message is traced at level 1 and would not appear with the group at 0.
  __zq_trace_CDA_LOG_COMMON = 1;
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  ASSERT_EQ(init(), 0);
  OtherSession b(params);
  ASSERT_EQ(fake.unloads.size(), 2u);
  pci_dev* a = open("0000:03:00.0");
  ASSERT_NE(a, nullptr) << g_last_error;
  // The result is dropped on purpose: this takes away the traces of the first session, so that the
  // check below sees those of the second.
  trace.messages("CDA Log");

  pci_dev* bd = b.device();
  ASSERT_NE(bd, nullptr);
  EXPECT_EQ(b.open(bd), -4) << "a loaded module cannot be loaded again";
  // Two test loads, the first session's real load and the refused attempt: failed loads are
  // recorded as well.
  EXPECT_EQ(fake.loads.size(), 4u);
  EXPECT_THAT(trace.messages("CDA Log"), Contains("[1] Cannot load the driver. Exit."));
  EXPECT_EQ(hw_release(b.s), 0);
  b.s = nullptr;
  EXPECT_TRUE(fake.driverLoaded()) << "the session that did not load it leaves it";
  EXPECT_EQ(fake.unloads.size(), 2u);
  uint32_t v = 0;
  // The first session's device must still work after the second session has failed to open it and
  // ended.
  EXPECT_EQ(regread32(a, 0, &v, nullptr), 0) << g_last_error;

  ASSERT_EQ(hw_close_device(a), 0);
  ASSERT_EQ(hw_release(session), 0);
  session = nullptr;
  EXPECT_FALSE(fake.driverLoaded());
  // Round brackets make this three copies of O_NONBLOCK, one for each removal: two after the test
  // loads and one by the session that loaded the driver.
  EXPECT_EQ(fake.unloadFlags, (std::vector<unsigned>(3, O_NONBLOCK)));
}

// The session that loaded the driver tries to remove it at its end, but the other session still
// has the device node open. The removal fails, which leaves a message and not an error code, and
// the driver stays usable.
TEST_F(Scan, TheLoadingSessionLeavesTheDriverToOthersStillUsingIt) {
  fake.addCard(card("0000:03:00.0"));
  fake.putKernelModule();
  ASSERT_EQ(init(), 0);
  pci_dev* a = open("0000:03:00.0");
  ASSERT_NE(a, nullptr) << g_last_error;
  OtherSession c(params);  // finds the driver loaded
  pci_dev* cd = c.device();
  ASSERT_NE(cd, nullptr);
  ASSERT_EQ(c.open(cd), 0) << g_last_error;
  ASSERT_EQ(hw_close_device(a), 0);
  ASSERT_EQ(hw_release(session), 0);
  session = nullptr;
  EXPECT_STREQ(g_last_error, "Cannot remove loaded driver.");
  EXPECT_TRUE(fake.driverLoaded());
  // With O_NONBLOCK the kernel answers at once when a module is in use, so ending a session cannot
  // hang on somebody else's open device.
  EXPECT_EQ(fake.unloadFlags.back(), unsigned{O_NONBLOCK});
  uint32_t v = 0;
  EXPECT_EQ(regread32(cd, 0, &v, nullptr), 0) << g_last_error;
}

// --------------------------------------------------- opening and BARs

struct Opened : CdaSession {
  static constexpr const char* kAddr = "0000:03:00.0";
  // Called by each test itself with the card it needs, unlike GoogleTest's SetUp. The driver is
  // loaded and bound before the scan, so these tests involve no test load and no build.
  void setUp(const FakeCard& c) {
    fake.addCard(c);
    fake.loadDriver({c.address});
    ASSERT_EQ(init(), 0);
  }
};

TEST_F(Opened, RegistersLandInTheResourceFile) {
  FakeCard c = card(kAddr);
  c.bars = {0x10000, 0, 0x1000, 0, 0, 0};
  setUp(c);
  // Registers are little-endian. Bytes 78 56 34 12 read as 0x12345678, and in the 64-bit read the
  // next four, EF CD AB 89, form the upper half 0x89ABCDEF.
  fake.writeResource(kAddr, 0, 0x100, {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89});
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr) << g_last_error;
  EXPECT_NE(d->res[0].base, 0u);
  EXPECT_EQ(d->res[0].base, d->res[0].map_base);
  EXPECT_NE(d->res[2].base, 0u);

  uint32_t v = 0;
  EXPECT_EQ(regread32(d, 0x100, &v, nullptr), 0);
  EXPECT_EQ(v, 0x12345678u);
  uint64_t v64 = 0;
  EXPECT_EQ(regread64(d, 0x100, &v64, nullptr), 0);
  EXPECT_EQ(v64, 0x89ABCDEF12345678ull);
  // 0xFFFC is the last 32-bit register of a BAR of 0x10000 bytes, so this also checks the upper
  // bound.
  EXPECT_EQ(regwrite32(d, 0xFFFC, 0xA1B2C3D4, nullptr), 0);
  EXPECT_EQ(fake.readResource(kAddr, 0, 0xFFFC, 4), (std::vector<uint8_t>{0xD4, 0xC3, 0xB2, 0xA1}));

  void* bar2 = create_opts();
  // The last field chooses BAR 2. Calls without options go to BAR 0.
  bar_option o{OPTION_BAR, sizeof(bar_option), 32, 2};
  add_opt(bar2, &o);
  uint8_t bytes[5] = {1, 2, 3, 4, 5};
  // Five bytes from an odd address fit no register width. Reading seven bytes from 0x10 then shows
  // that the neighbours at 0x10 and 0x16 were left alone.
  EXPECT_EQ(regwrite(d, 0x11, bytes, sizeof(bytes), bar2), 0);
  EXPECT_EQ(fake.readResource(kAddr, 2, 0x10, 7), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 0}));
  uint8_t back[5] = {};
  uint64_t len = sizeof(back);
  EXPECT_EQ(regread(d, 0x11, back, &len, bar2), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 5), std::vector<uint8_t>(bytes, bytes + 5));
  // The same offset in BAR 0 is still zero, so the option really redirected the write.
  EXPECT_EQ(fake.readResource(kAddr, 0, 0x10, 4), (std::vector<uint8_t>{0, 0, 0, 0}));
  // 0x1000 is the first address past BAR 2 but well inside BAR 0, so the limit applied must be
  // that of the chosen BAR.
  EXPECT_EQ(regread32(d, 0x1000, &v, bar2), -1);
  EXPECT_STREQ(g_last_error, "Wrong register address: 0x1000");
  realease_opts(bar2);

  // Closing unmaps the BARs but keeps the pci_dev, which stays in the session's list. It can still
  // be looked at, and a register access is refused before it could touch the old mapping.
  ASSERT_EQ(hw_close_device(d), 0);
  EXPECT_EQ(d->res[0].base, 0u);
  EXPECT_EQ(d->res[0].map_base, 0u);
  EXPECT_EQ(regread32(d, 0x100, &v, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Device wasn't opened");
}

TEST_F(Opened, WithoutDriverBarsTheResourceFilesAreMapped) {
  FakeCard c = card(kAddr);
  c.bars = {0x4000, 0x100, 0x2000, 0, 0, 0};
  c.ioBar[1] = true;
  // The driver then offers no BAR files of its own, which shows as bars_dir being -1, and the
  // library maps the resource files of the PCI device instead.
  c.driverBars = false;
  setUp(c);
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr) << g_last_error;
  auto* od = static_cast<os_dev*>(d->os_ctx);
  EXPECT_EQ(od->bars_dir, -1);
  EXPECT_GE(od->resource_files[0], 0);
  EXPECT_EQ(od->resource_files[1], -1);
  EXPECT_EQ(d->res[1].base, 0u) << "I/O BARs are not mapped";
  EXPECT_NE(d->res[2].base, 0u);
  EXPECT_EQ(regwrite32(d, 8, 0x01020304, nullptr), 0);
  EXPECT_EQ(fake.readResource(kAddr, 0, 8, 4), (std::vector<uint8_t>{4, 3, 2, 1}));
  uint32_t v;
  void* bar1 = create_opts();
  bar_option o{OPTION_BAR, sizeof(bar_option), 32, 1};
  add_opt(bar1, &o);
  // BAR 1 exists, but it is an I/O BAR and has no mapping, so selecting it fails like a wrong BAR
  // number.
  EXPECT_EQ(regread32(d, 0, &v, bar1), -1);
  EXPECT_STREQ(g_last_error, "Wrong bar");
  realease_opts(bar1);
}

TEST_F(Opened, AmbiguousDeviceNameIsRefused) {
  FakeCard c = card(kAddr);
  // Two names for one card leave open which device node belongs to it, so the opening gives up and
  // does not pick one.
  c.cdaNames = 2;
  setUp(c);
  pci_dev* d = device(kAddr);
  // Starts from a value that is not null, so the check below proves that a failed opening clears
  // the result.
  void* opened = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hw_open_device(session, d, nullptr, &opened), -99);
  EXPECT_EQ(opened, nullptr);
  EXPECT_EQ(d->opened, 0);
  EXPECT_EQ(std::string(cda_last_error()), std::string("Unable to find device name for ") + kAddr + " Exit.");
}

TEST_F(Opened, ADeviceWithoutMemoryBarsIsRefused) {
  FakeCard c = card(kAddr);
  // The only BAR is an I/O BAR. The card thus has a BAR, but none that can be mapped.
  c.bars = {0, 0x100, 0, 0, 0, 0};
  c.ioBar[1] = true;
  setUp(c);
  pci_dev* d = device(kAddr);
  void* opened = nullptr;
  EXPECT_EQ(hw_open_device(session, d, nullptr, &opened), -99);
  EXPECT_STREQ(g_last_error, "No support for the device without mapped BAR");
  // The failure comes late in the opening, so the count and the descriptors show that what was
  // done before it has been taken back.
  EXPECT_EQ(static_cast<::session*>(session)->drv->open_count, 0);
  auto* od = static_cast<os_dev*>(d->os_ctx);
  EXPECT_EQ(od->node_fd, -1);
  EXPECT_EQ(od->class_dir, -1);
}

TEST_F(Opened, MissingDeviceNodeFailsTheOpening) {
  setUp(card(kAddr));
  // Removed after the scan, since only the opening needs the node.
  fs::remove(fake.root() + "/dev/" + fake.nodeName(kAddr));
  pci_dev* d = device(kAddr);
  void* opened = nullptr;
  EXPECT_EQ(hw_open_device(session, d, nullptr, &opened), -4);
  EXPECT_EQ(std::string(cda_last_error()).rfind("Can't open device node " + fake.root() + "/dev/", 0), 0u);
  EXPECT_EQ(d->opened, 0);
}

// --------------------------------------------------- DMA blocks

TEST_F(Opened, AllocatedBlockIsTheDriversMemory) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  void* vaddr = nullptr;
  uint64_t paddr = 0;
  ASSERT_EQ(memalloc(d, 0x1000, &vaddr, &paddr, nullptr), 0) << g_last_error;
  ASSERT_EQ(fake.requestNumbers(), (std::vector<unsigned>{1}));
  cda_alloc_req req;
  memcpy(&req, fake.requests[0].arg.data(), sizeof(req));
  EXPECT_EQ(req.size, 0x1000u);
  EXPECT_TRUE(fs::exists(fake.classDir(kAddr) + "/mems/0001"));
  EXPECT_EQ(paddr, fake.dmaBusBase + 0x1000000);
  memcpy(vaddr, "dma!", 4);
  // A write through the returned pointer appears in the block's own file, so the pointer is a
  // shared mapping of the driver's memory and not a copy.
  EXPECT_EQ(readFile(fake.blockDir(kAddr, 1) + "/mmap").substr(0, 4), "dma!");

  // The mapping has the driver's size, which may exceed the request.
  void* small = nullptr;
  ASSERT_EQ(memalloc(d, 10, &small, &paddr, nullptr), 0);
  auto* blk = get_memblk_by_vaddr(d, small);
  ASSERT_NE(blk, nullptr);
  // The request was for 10 bytes, but memory is given in pages, so the record holds 4096.
  EXPECT_EQ(blk->size, 4096u);
  EXPECT_EQ(blk->index, 2u);

  // Only the start address identifies a block. An address 16 bytes inside it is not found, and the
  // block remains.
  EXPECT_EQ(memfree(d, static_cast<char*>(vaddr) + 16), -1);
  char expected[64];
  // The message puts 0x in front of %p, and glibc's %p writes its own 0x. Formatting the expected
  // text the same way gives the same result.
  snprintf(expected, sizeof(expected), "Memory region not found: 0x%p", static_cast<char*>(vaddr) + 16);
  EXPECT_STREQ(g_last_error, expected);
  EXPECT_EQ(memfree(d, vaddr), 0);
  EXPECT_EQ(fake.requests.back().nr, 2u);
  uint32_t freed[2];
  memcpy(freed, fake.requests.back().arg.data(), 8);
  // A free request carries the block's index and then its size, here 1 and 0x1000.
  EXPECT_EQ(freed[0], 1u);
  EXPECT_EQ(freed[1], 0x1000u);
  EXPECT_FALSE(fake.blockExists(kAddr, 1));
  EXPECT_EQ(d->memblocks->count, 1u);
  // Closing gives back what is left.
  ASSERT_EQ(hw_close_device(d), 0);
  EXPECT_FALSE(fake.blockExists(kAddr, 2));
  EXPECT_EQ(d->memblocks->count, 0u);
}

TEST_F(Opened, FailedAllocationsAreGivenBack) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  void* vaddr = nullptr;
  uint64_t paddr = 0;
  // The driver hands out the block, but its mmap file is missing. The failure thus comes after the
  // allocation, and the library has to return the block with request 2.
  fake.omitBlockMmap = true;
  EXPECT_EQ(memalloc(d, 0x2000, &vaddr, &paddr, nullptr), -4);
  EXPECT_STREQ(g_last_error, "Can't open memblk with id 0x1: No such file or directory");
  ASSERT_EQ(fake.requestNumbers(), (std::vector<unsigned>{1, 2}));
  uint32_t undo[2];
  memcpy(undo, fake.requests[1].arg.data(), 8);
  EXPECT_EQ(undo[0], 1u);
  EXPECT_EQ(undo[1], 0x2000u);
  EXPECT_FALSE(fake.blockExists(kAddr, 1));
  EXPECT_EQ(d->memblocks->count, 0u);
  EXPECT_EQ(vaddr, nullptr);

  // The key is the request number, so here the allocation itself fails. Three requests in total
  // are the two from before and this one: no free follows, because no block was handed out.
  fake.failNext[1] = ENOMEM;
  EXPECT_EQ(memalloc(d, 0x2000, &vaddr, &paddr, nullptr), -99);
  EXPECT_STREQ(g_last_error, "Can't alloc memory: Cannot allocate memory");
  EXPECT_EQ(fake.requests.size(), 3u) << "nothing to give back";
}

// The byte count must be a multiple of the entry size, which is 12 since three entries take 36
// bytes, and raw must hold that many. The copy uses the byte count as given, so a remainder would
// not fit into the result.
std::vector<cda_sg_item> items(const std::vector<uint8_t>& raw, uint64_t bytes) {
  std::vector<cda_sg_item> out(bytes / sizeof(cda_sg_item));
  memcpy(out.data(), raw.data(), bytes);
  return out;
}

TEST_F(Opened, MappedBufferScatterGatherLists) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buffer(10000);
  // Each line is an address and a length in hexadecimal. The lengths 0x1000, 0x1000 and 0x710 add
  // up to 4096 + 4096 + 1808 = 10000, the size of the buffer.
  const std::string three =
      "00000000a0000000 00001000\n00000000a0010000 00001000\n00000000a0020000 00000710\n";
  struct Case {
    uint64_t capacity;
    int rc;
    uint64_t bytes;
  };
  // With 12 bytes an entry, 36 holds the three entries exactly and 48 leaves room but still
  // reports 36. A capacity of 24 holds two, and 30 holds two and a half, of which only the whole
  // ones are written. Both small cases fail with -4 but still deliver 24 bytes.
  for (const Case& c : {Case{36, 0, 36}, Case{24, -4, 24}, Case{30, -4, 24}, Case{48, 0, 36}}) {
    SCOPED_TRACE(c.capacity);
    fake.requests.clear();
    fake.nextSgList = three;
    // The filler value reveals any byte written past the reported end.
    std::vector<uint8_t> sg(48, 0xEE);
    // Goes in as the capacity in bytes and comes back as the bytes written, so it must be set
    // again before every call.
    uint64_t bytes = c.capacity;
    EXPECT_EQ(memmap(d, buffer.data(), buffer.size(), sg.data(), &bytes, nullptr), c.rc);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(sg[c.bytes], 0xEE) << "never a partial entry";
    auto got = items(sg, bytes);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[0].addr, 0xa0000000u);
    EXPECT_EQ(got[0].len, 0x1000u);
    EXPECT_EQ(got[1].addr, 0xa0010000u);
    if (c.rc == 0) {
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[2].len, 0x710u);
      EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{3}));
      EXPECT_EQ(memunmap(d, buffer.data()), 0);
      EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{3, 4}));
    } else {
      EXPECT_EQ(std::string(cda_last_error()).rfind("Can't read whole sglist: ", 0), 0u);
      EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{3, 4})) << "the mapping is undone";
    }
    EXPECT_EQ(d->memblocks->count, 0u);
  }
}

TEST_F(Opened, ShortReadsOfTheListLoseAndRepeatNothing) {
  // A read may end anywhere in a line, also right before its newline.
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  std::vector<uint8_t> buffer(10000);
  const std::string three =
      "00000000a0000000 00001000\n00000000a0010000 00001000\n00000000a0020000 00000710\n";
  // A line has 16 + 1 + 8 + 1 = 26 characters. A limit of 25 therefore stops right before the
  // first newline, 26 right after it, 1 splits everywhere, and 60 ends inside the third line.
  for (size_t limit = 1; limit <= 60; ++limit) {
    SCOPED_TRACE(limit);
    fake.nextSgList = three;
    fake.sgReadLimit = limit;
    std::vector<uint8_t> sg(48, 0xEE);
    uint64_t bytes = sg.size();
    ASSERT_EQ(memmap(d, buffer.data(), buffer.size(), sg.data(), &bytes, nullptr), 0)
        << g_last_error;
    ASSERT_EQ(bytes, 36u);
    auto got = items(sg, bytes);
    EXPECT_EQ(got[0].addr, 0xa0000000u);
    EXPECT_EQ(got[1].addr, 0xa0010000u);
    EXPECT_EQ(got[1].len, 0x1000u);
    EXPECT_EQ(got[2].addr, 0xa0020000u);
    EXPECT_EQ(got[2].len, 0x710u);
    // Without this the next round would find the record of the same buffer and reuse it instead of
    // making a new mapping.
    ASSERT_EQ(memunmap(d, buffer.data()), 0);
  }
}

TEST_F(Opened, MappingFollowsThePagesAndCanBeReadAgain) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  void* area = aligned_alloc(4096, 3 * 4096);
  // Starting 100 bytes into a page, 8192 bytes touch three pages: 3996 bytes in the first, 4096 in
  // the second and the last 100 in the third. The area of three pages covers that.
  uint8_t* buf = static_cast<uint8_t*>(area) + 100;
  std::vector<uint8_t> sg(12 * 8);
  uint64_t bytes = sg.size();
  ASSERT_EQ(memmap(d, buf, 8192, sg.data(), &bytes, nullptr), 0) << g_last_error;
  auto got = items(sg, bytes);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].len, 4096u - 100);
  EXPECT_EQ(got[1].len, 4096u);
  EXPECT_EQ(got[2].len, 100u);
  cda_map_req req;
  memcpy(&req, fake.requests[0].arg.data(), sizeof(req));
  EXPECT_EQ(req.vaddr, reinterpret_cast<uint64_t>(buf));
  EXPECT_EQ(req.size, 8192u);

  // Mapping the same buffer again reuses its record and its list.
  bytes = sg.size();
  // Cleared so that the entries checked below must come from the second call.
  std::fill(sg.begin(), sg.end(), 0);
  ASSERT_EQ(memmap(d, buf, 8192, sg.data(), &bytes, nullptr), 0);
  EXPECT_EQ(bytes, 36u);
  EXPECT_EQ(items(sg, bytes)[1].len, 4096u);
  // Still the single map request: the second call sent nothing new to the driver and only read the
  // list again.
  EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{3}));
  EXPECT_EQ(d->memblocks->count, 1u);

  // The address one byte further on has no record, so a real map request is made, and that one
  // fails.
  fake.failNext[3] = EFAULT;
  bytes = sg.size();
  EXPECT_EQ(memmap(d, buf + 1, 16, sg.data(), &bytes, nullptr), -99);
  EXPECT_STREQ(g_last_error, "Request map buffer for DMA failed: Bad address");
  // Freeing a mapped buffer's address unmaps it.
  EXPECT_EQ(memfree(d, buf), 0);
  // Request 4 is an unmap. The record tells memfree that this memory was mapped, so it does not
  // send the free request 2.
  EXPECT_EQ(fake.requests.back().nr, 4u);
  free(area);
}

TEST_F(Opened, LongListsArriveOnePageAtATime) {
  // 300 segments make a list longer than one read of the attribute.
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  // At 26 characters a line the list has 7800 bytes, more than one page of 4096, so it takes more
  // than one read.
  const size_t pages = 300;
  void* buf = aligned_alloc(4096, pages * 4096);
  std::vector<uint8_t> sg(pages * sizeof(cda_sg_item));
  // The first round makes the mapping, and the second reads the long list again through the
  // existing record.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    uint64_t bytes = sg.size();
    ASSERT_EQ(memmap(d, buf, pages * 4096, sg.data(), &bytes, nullptr), 0) << g_last_error;
    ASSERT_EQ(bytes, sg.size());
    auto got = items(sg, bytes);
    for (size_t i = 0; i < pages; ++i) {
      EXPECT_EQ(got[i].len, 4096u) << i;
      EXPECT_EQ(got[i].addr, got[0].addr + i * 4096) << i;
    }
  }
  EXPECT_EQ(fake.requestNumbers(), (std::vector<unsigned>{3}));
  EXPECT_EQ(memunmap(d, buf), 0);
  free(buf);
}

// --------------------------------------------------- interrupts

TEST_F(Opened, InterruptWaitsFireExpireAndFail) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(interrupt_lock(d, 1, 1, nullptr), 0);
  cda_intr_lock_req lock;
  memcpy(&lock, fake.requests.back().arg.data(), sizeof(lock));
  EXPECT_EQ(lock.type, 1);
  EXPECT_EQ(lock.count, 1);

  fake.scriptWait(WaitOutcome::Fire);
  EXPECT_EQ(interrupt_request(d, 0, 1000, true, nullptr), 0);
  cda_intr_wait_req wait;
  memcpy(&wait, fake.requests.back().arg.data(), sizeof(wait));
  EXPECT_EQ(wait.vector, 0);
  EXPECT_EQ(wait.timeout_us, 1000);
  // The true passed as the fourth argument arrives in the request as 1.
  EXPECT_EQ(wait.flag, 1u);

  // A known text makes it visible whether the next call touches the message.
  strcpy(g_last_error, "earlier");
  fake.scriptWait(WaitOutcome::Timeout);
  // An expired wait has its own result, 2, which sets it apart from success and from the -99 of a
  // failed request.
  EXPECT_EQ(interrupt_request(d, 0, 1000, false, nullptr), 2);
  EXPECT_STREQ(g_last_error, "earlier") << "an expired wait is no error";

  fake.scriptWait(WaitOutcome::Fail, EIO);
  EXPECT_EQ(interrupt_request(d, 0, 1000, false, nullptr), -99);
  EXPECT_STREQ(g_last_error, "Request interrupt failed: Input/output error");

  // Nothing comes: the wait runs out by itself.
  EXPECT_EQ(interrupt_request(d, 3, 20000, false, nullptr), 2);
  // A negative timeout is passed on with its sign.
  fake.scriptWait(WaitOutcome::Fire);
  EXPECT_EQ(interrupt_request(d, 0, -1, false, nullptr), 0);
  EXPECT_EQ(fake.waitTimeouts().back(), -1);

  EXPECT_EQ(interrupt_cancel(d, 0), 0);
  EXPECT_EQ(fake.requests.back().nr, 8u);
  EXPECT_TRUE(fake.requests.back().argNull) << "a cancel passes no argument";
  // ETIME counts as success for a cancel, and likewise for the unlock below, while EIO and EBUSY
  // give -99 and a message.
  fake.failNext[8] = ETIME;
  EXPECT_EQ(interrupt_cancel(d, 0), 0);
  fake.failNext[8] = EIO;
  EXPECT_EQ(interrupt_cancel(d, 0), -99);
  EXPECT_STREQ(g_last_error, "Cancel interrupt requests failed: Input/output error");
  fake.failNext[6] = ETIME;
  EXPECT_EQ(interrupt_unlock(d), 0);
  fake.failNext[6] = EBUSY;
  EXPECT_EQ(interrupt_unlock(d), -99);
  EXPECT_STREQ(g_last_error, "Unlock interrupt requests failed: Device or resource busy");
  // An injected failure holds for one call, so the same unlock now succeeds.
  EXPECT_EQ(interrupt_unlock(d), 0);
  EXPECT_EQ(fake.requests.back().nr, 6u);
  EXPECT_TRUE(fake.requests.back().argNull) << "an unlock passes no argument";
  fake.failNext[5] = EBUSY;
  EXPECT_EQ(interrupt_lock(d, 1, 1, nullptr), -99);
  EXPECT_STREQ(g_last_error, "Request lock interrupt failed: Device or resource busy");
}

TEST_F(Opened, AnInterruptFromAnotherThreadEndsTheWait) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(interrupt_lock(d, 1, 1, nullptr), 0);
  std::thread device([&] {
    // Gives the main thread time to be waiting already when the interrupt comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    fake.fireInterrupt();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(interrupt_request(d, 0, 5'000'000, false, nullptr), 0);
  // The wait may last 5,000,000 microseconds. Ending within four seconds proves that the interrupt
  // woke it and not the timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  // A thread that is still joinable when destroyed ends the program, so it is joined before
  // leaving the scope.
  device.join();
}

// --------------------------------------------------- the driver's requests

TEST_F(Opened, EveryRequestCarriesTheDriversExactNumber) {
  // The driver's interface, written out here on its own.
  struct Row {
    unsigned long request;
    bool argNull;
  };
  // Linux packs two bits of direction, 14 bits of size, a type byte and a number byte into a
  // request. 0xC0084301 thus means read and write, size 8, type 0x43, number 1, while a leading
  // 0x4 means write only. Requests 6 and 8, the unlock and the cancel, pass no argument, although
  // their size field is 8 too.
  const Row table[] = {
      {0xC0084301, false}, {0x40084302, false}, {0xC0084303, false}, {0x40084304, false},
      {0xC0084305, false}, {0x40084306, true},  {0xC0084307, false}, {0xC0084308, true},
      {0x40084309, false}, {0x4008430A, false},
  };
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  void* block = nullptr;
  uint64_t paddr = 0;
  // The calls from here on follow the request numbers 1 to 10, one request each, so entry i of the
  // record can be compared with row i of the table.
  EXPECT_EQ(memalloc(d, 0x1000, &block, &paddr, nullptr), 0) << g_last_error;
  EXPECT_EQ(memfree(d, block), 0) << g_last_error;
  std::vector<uint8_t> buffer(4096), sg(64);
  uint64_t bytes = sg.size();
  EXPECT_EQ(memmap(d, buffer.data(), buffer.size(), sg.data(), &bytes, nullptr), 0) << g_last_error;
  EXPECT_EQ(memunmap(d, buffer.data()), 0) << g_last_error;
  EXPECT_EQ(interrupt_lock(d, 1, 1, nullptr), 0) << g_last_error;
  EXPECT_EQ(interrupt_unlock(d), 0) << g_last_error;
  fake.scriptWait(WaitOutcome::Fire);
  EXPECT_EQ(interrupt_request(d, 0, 1000, false, nullptr), 0) << g_last_error;
  EXPECT_EQ(interrupt_cancel(d, 0), 0) << g_last_error;
  EXPECT_EQ(sem_aquire(d, 0x40000003, 10, nullptr), 0) << g_last_error;
  EXPECT_EQ(sem_release(d, 0x40000003, nullptr), 0) << g_last_error;
  // Has to be fatal, since the loop below indexes both lists by the size of the table.
  ASSERT_EQ(fake.requests.size(), std::size(table));
  for (size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(fake.requests[i].request, table[i].request);
    EXPECT_EQ(fake.requests[i].argNull, table[i].argNull);
  }
}

TEST_F(Scan, TheStandInRefusesWhatAKernelRefuses) {
  fake.addCard(card("0000:03:00.0"));
  fake.addCard(card("0000:04:00.0", 0x10ee, 0x8011));
  fake.putKernelModule();
  ASSERT_EQ(init(), 0);
  pci_dev* d = open("0000:03:00.0");
  ASSERT_NE(d, nullptr) << g_last_error;
  const int node = static_cast<os_dev*>(d->os_ctx)->node_fd;

  // Near misses of a request number: direction, size, type, number.
  uint64_t arg[3] = {};
  // Each value differs from a valid request in a field or two: the first two have the wrong
  // direction, then come size 16, type 0x44, number 11, number 0, and finally one without
  // direction and size.
  for (unsigned long request : {0x40084301ul, 0x80084301ul, 0xC0104301ul, 0xC0084401ul,
                                0xC008430Bul, 0xC0084300ul, 0x4301ul}) {
    SCOPED_TRACE(request);
    // Cleared before each call, since a value left from an earlier failure could satisfy the
    // check.
    errno = 0;
    EXPECT_EQ(pcie_sys().ioctl(node, request, arg), -1);
    EXPECT_EQ(errno, ENOTTY);
  }

  const int ko = ::open((fake.kernelModuleDir() + "/cdapci.ko").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ko, 0);
  errno = 0;
  EXPECT_EQ(pcie_sys().finit_module(ko, "did=0x100 vid=0x1e5c", 0), -1);
  EXPECT_EQ(errno, EEXIST);
  ::close(ko);

  // A BAR maps no further than its size.
  const int bar = pcie_sys().open((fake.deviceDir("0000:03:00.0") + "/resource0").c_str(),
                                  O_RDWR | O_CLOEXEC, 0);
  ASSERT_GE(bar, 0);
  errno = 0;
  EXPECT_EQ(pcie_sys().mmap(nullptr, 0x20000, PROT_READ | PROT_WRITE, MAP_SHARED, bar, 0),
            MAP_FAILED);
  EXPECT_EQ(errno, EINVAL);
  pcie_sys().close(bar);

  errno = 0;
  // The opened device still holds its node, so the module is in use. With O_NONBLOCK that is
  // answered by EWOULDBLOCK and not by waiting.
  EXPECT_EQ(pcie_sys().delete_module("cdapci", O_NONBLOCK), -1) << "the node is open";
  EXPECT_EQ(errno, EWOULDBLOCK);
  EXPECT_TRUE(fake.driverLoaded());

  // The driver was loaded for 1e5c:0100: a Xilinx card is not its device.
  const int bind = pcie_sys().open((fake.driverDir() + "/bind").c_str(), O_WRONLY | O_CLOEXEC, 0);
  ASSERT_GE(bind, 0);
  errno = 0;
  // The length 13 is the 12 characters of the address and the terminating zero.
  EXPECT_EQ(pcie_sys().write(bind, "0000:04:00.0", 13), -1);
  EXPECT_EQ(errno, ENODEV);
  pcie_sys().close(bind);
  EXPECT_FALSE(fake.bound("0000:04:00.0"));
}

TEST(RefusedFiles, OpeningsReachTheirMessages) {
  // Files the platform refuses: each row injects one refusal into a fresh
  // stand-in and opens its card.
  constexpr const char* kAddr = "0000:03:00.0";
  using PathOf = std::string (*)(const FakePcie&);
  struct Row {
    const char* what;
    bool driverLoaded;  // else test-loaded by the scan and loaded at the opening
    bool driverBars;
    PathOf openRefused;
    PathOf writeRefused;
    int rc;
    Strings (*messages)(const FakePcie&);
  };
  const PathOf bindFile = [](const FakePcie& f) { return f.driverDir() + "/bind"; };
  const PathOf node = [](const FakePcie& f) { return f.root() + "/dev/" + f.nodeName(kAddr); };
  // Row 1 turns driver BARs off so that resource0 itself is opened; refusing it leaves no mapped
  // BAR, which gives three messages in a row and -99. The two bind rows start without the driver,
  // since binding happens only when the opening loads it. Failing to open the bind file stops the
  // opening with -4, while failing to write to it does not.
  const Row rows[] = {
      {"resource file needs root", true, false,
       [](const FakePcie& f) { return f.deviceDir(kAddr) + "/resource0"; }, nullptr, -99,
       [](const FakePcie&) {
         return Strings{"[0] Can't open bar 0: Permission denied",
                        "[0] Open device needs root rights",
                        "[0] No support for the device without mapped BAR"};
       }},
      {"device node", true, true, node, nullptr, -4,
       [](const FakePcie& f) {
         return Strings{"[0] Can't open device node " + f.root() + "/dev/" + f.nodeName(kAddr) +
                        ": Permission denied"};
       }},
      {"bind file cannot be opened", false, true, bindFile, nullptr, -4,
       [](const FakePcie&) { return Strings{"[1] Cannot attach to bind file of the driver. Exit."}; }},
      // The load's own device table has bound the card already: only a trace.
      {"bind file cannot be written", false, true, nullptr, bindFile, 0,
       [](const FakePcie&) { return Strings{"[1] Cannot write to bind file of the driver."}; }},
  };
  mod_set_mod_path("/dev");
  __zq_trace_CDA_LOG_COMMON = 1;
  zqtest::TraceOutput trace;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FakePcie fake;
    FakeCard c = card(kAddr);
    c.driverBars = row.driverBars;
    fake.addCard(c);
    if (row.driverLoaded)
      fake.loadDriver({kAddr});
    else
      fake.putKernelModule();
    // The refusals can be set only now, because the paths are known once the card and the driver
    // are in place.
    if (row.openRefused) fake.openErrors[row.openRefused(fake)] = EACCES;
    if (row.writeRefused) fake.writeErrors[row.writeRefused(fake)] = EIO;
    void* s = nullptr;
    ASSERT_EQ(hw_init(nullptr, &s), 0);
    pci_dev* d = nullptr;
    void* list = nullptr;
    ASSERT_EQ(hw_list_devices(s, &list), 0);
    for (slist_node* n = static_cast<slist*>(list)->head; n; n = n->next)
      if (static_cast<pci_dev*>(n->data)->bus == 3) d = static_cast<pci_dev*>(n->data);
    ASSERT_NE(d, nullptr);
    // Takes away what the scan traced, so that only the opening's messages are compared.
    trace.messages("CDA Log");
    void* opened = nullptr;
    EXPECT_EQ(hw_open_device(s, d, nullptr, &opened), row.rc);
    // Further traces are allowed, since the group level of 1 lets others through as well.
    EXPECT_THAT(trace.messages("CDA Log"), IsSupersetOf(row.messages(fake)));
    hw_release(s);
  }
}

// --------------------------------------------------- "CDA Log" traces

TEST_F(Opened, FailuresAreAlwaysTracedAndDiagnosticsByTheGroupsLevel) {
  setUp(card(kAddr));
  pci_dev* d = open(kAddr);
  ASSERT_NE(d, nullptr);
  // Semaphore 2 is taken, which is what makes the request for 0x40000002 below end as busy.
  fake.semHeld[2] = true;
  // The expected text comes from the action itself, because some messages contain addresses that
  // are known only while it runs.
  struct Row {
    unsigned level;                    // of the trace point; 0 for a failure
    std::function<std::string()> run;  // does it; gives the expected text
  };
  const Row rows[] = {
      {0, [] {
         uint32_t v;
         regread32(nullptr, 0, &v, nullptr);
         return std::string("Invalid device pointer");
       }},
      {0, [d] {
         int local = 0;
         // The address of a local variable was never handed out as a block, so the lookup must
         // fail.
         memfree(d, &local);
         char text[64];
         snprintf(text, sizeof text, "Memory region not found: 0x%p", static_cast<void*>(&local));
         return std::string(text);
       }},
      {0, [d] {
         sem_aquire(d, 0x40000002, 10, nullptr);
         return std::string("Semaphore is busy");
       }},
      {1, [] {
         slist* list = create_list(true);
         int a = 0;
         push_data(list, &a);
         // Starts an iteration and leaves it unfinished, which is what freeing the list reports.
         // The expected text is made before that, while the list and its iterator still exist.
         iterate(list);
         char text[128];
         snprintf(text, sizeof text, "List %p incomplete iterator %p", static_cast<void*>(list),
                  static_cast<void*>(list->iterators));
         free_list(list);
         return std::string(text);
       }},
      {2, [d] {
         interrupt_unlock(d);
         return std::string("Release interrupt lock on device");
       }},
      {3, [d] {
         interrupt_lock(d, 1, 1, nullptr);
         return std::string("Try lock interrupts: type 1, count 1");
       }},
  };
  zqtest::TraceOutput trace;
  // At group level 0 only the failures, which have level 0, may appear. At 3 every row must
  // appear, the last one exactly at the limit.
  for (unsigned group : {0u, 3u}) {
    __zq_trace_CDA_LOG_COMMON = group;
    for (const Row& row : rows) {
      // Runs the action while building the line, so its traces exist before they are fetched
      // below.
      const std::string line = "[" + std::to_string(row.level) + "] " + row.run();
      SCOPED_TRACE(line + " at group level " + std::to_string(group));
      if (row.level <= group)
        EXPECT_THAT(trace.messages("CDA Log"), Contains(line));
      else
        EXPECT_THAT(trace.messages("CDA Log"), Not(Contains(line)));
    }
  }
}

}  // namespace
}  // namespace zqtest::cda
