// Simulated devices of "zq.json" as a type scan adds them: which entries
// become records, what the records hold, the configuration faults, and the
// device handle answering from their host memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ErrorText.h"
#include "SimulatedDma.h"
#include "SimulatedScan.h"
#include "TraceOutput.h"
#include "Utilities/ErrorHandling.h"
#include "cda/cda_log.h"

namespace zqtest::cda {
namespace {

// The window records of a simulated firmware, where a legacy context lies.
constexpr uint64_t kRecordsBegin = 0x1FF08;
// The end is exclusive: 0x1FFA4 - 0x1FF08 gives 0x9C, so the records span 156 bytes.
constexpr uint64_t kRecordsEnd = 0x1FFA4;

// Condenses a record into one line of text so that a whole scan can be compared with string
// literals, and a failure shows every differing field at once. Vendor comes before device in both
// ID pairs, and the numbers are hexadecimal except for the BAR sizes, which are decimal as in the
// JSON.
std::string describe(const pci_dev* d) {
  char text[160];
  snprintf(text, sizeof(text), "%04x %02x:%02x.%x %04x:%04x cls %06x rev %02x sub %04x:%04x",
           d->domain, d->bus, d->dev, d->func, d->vid, d->did, d->cls, d->rev, d->svid, d->sdid);
  std::string out = text;
  for (int k = 0; k < PCI_BAR_COUNT; ++k) {
    const pci_resource& r = d->res[k];
    // A BAR of size 0 does not exist for this record and leaves no trace in the text.
    if (r.size == 0) continue;
    out += " bar" + std::to_string(k) + " " + std::to_string(r.size);
    // A simulated BAR has no bus address, so start stays 0, while base and map_base must be the
    // same non-null host pointer. No expected text contains "(bad)", so breaking one of these
    // conditions fails the comparison.
    if (r.type != PCI_RES_MEM || r.start != 0 || r.base != r.map_base || r.base == 0) out += " (bad)";
    // Guards the read below: the loop touches bytes up to 0x1FFA3, so a BAR of 4096 or 65536 bytes
    // must be passed over or the test would read beyond its memory.
    if (r.size < kRecordsEnd) continue;
    const auto* mem = reinterpret_cast<const uint8_t*>(r.base);
    // One nonzero byte is enough to report records. This is how a refused firmware is told from a
    // running one: its window must still be all zero here.
    for (uint64_t i = kRecordsBegin; i < kRecordsEnd; ++i) {
      if (mem[i] != 0) {
        out += " with records";
        break;
      }
    }
  }
  // The "every field" case sets bar6 to 4096 and expects neither a sixth BAR nor this suffix, so
  // that key must leave the ROM resource empty.
  if (d->res[6].size != 0) out += " rom";
  // A non-null os_ctx marks a device whose firmware was started, independently of what its window
  // holds.
  out += d->os_ctx ? ", firmware" : ", no firmware";
  return out;
}

// Keeps the order of the scan's list, so comparing the result also checks that entries are added
// in file order.
std::vector<std::string> describeAll(const SimulatedScan& scan) {
  std::vector<std::string> out;
  for (const pci_dev* d : scan.devices()) out.push_back(describe(d));
  return out;
}

// The message of the newest error record when one was added since `before`.
std::string newRecord(size_t before) {
  // The caller takes `before` from recordCount() ahead of the action. When several records were
  // added, just the last one is returned.
  const auto records = ZQ::ErrorHandling::get_error_collection().records();
  if (records.size() == before) return "";
  return errorMessage(records.back().message);
}

// The cases do not clear the error collection, so records pile up over them and a difference in
// count is what shows a new one.
size_t recordCount() { return ZQ::ErrorHandling::get_error_collection().records().size(); }

// One configuration with its full outcome. The two error channels are separate: faults of the
// array or of a BAR allocation set the last error, while refused firmware settings add an error
// record.
struct AddCase {
  const char* label;
  const char* config;  // null: no "zq.json"
  const ScanType& scan;
  std::vector<std::string> devices;
  std::string lastError;  // "" : left as it was
  std::string record;     // the error record added; "": none
};

TEST(DummyDevicesAdd, EntriesBecomeRecordsOfTheirScan) {
  // JSON has no hexadecimal numbers, so the configurations use decimal: 256 is 0x0100 and 7772 is
  // 0x1e5c. The remaining values are the defaults of an entry that gives nothing but did and vid.
  const std::string tavi = "dddd 00:00.0 1e5c:0100 cls 000000 rev 00 sub 5678:1234";
  const std::string fpga = "dddd 00:00.0 10ee:8011 cls 000000 rev 00 sub 5678:1234";
  // Several rows sit on a limit. 234881023 is one byte short of the 224 MiB that firmware needs,
  // and 2047 against 2048 brackets the DDR size. An rpc_bar of 4294967296 is 2 to the 32nd: cut to
  // 32 bits it would become the valid index 0, so the expected text shows it held at 2147483647
  // instead. In each refused firmware row the device itself stays, with its BAR but without
  // records.
  const AddCase cases[] = {
      {"no file", nullptr, kTaviScan, {}, "", ""},
      {"not JSON", R"({"dummy_devices": [)", kTaviScan, {}, "", ""},
      {"not an object", R"([{"did": 256, "vid": 7772}])", kTaviScan, {}, "", ""},
      {"without the key", R"({"devices": [{"did": 256, "vid": 7772}]})", kTaviScan, {}, "", ""},
      {"not an array",
       R"({"dummy_devices": {"did": 256, "vid": 7772}})",
       kTaviScan,
       {},
       "Dummy devices parsing error: global configuration file tag dummy_devices is not array",
       ""},
      {"a TAVI entry in the TAVI scan",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456}]})",
       kTaviScan,
       {tavi + " bar0 268435456, no firmware"},
       "",
       ""},
      {"a TAVI entry in the BIG_FPGA scan",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456}]})",
       kBigFpgaScan,
       {},
       "",
       ""},
      {"incomplete and foreign entries are skipped, the rest kept in order",
       R"({"dummy_devices": [{"vid": 7772, "bar0": 4096}, {"did": 256, "bar0": 4096},
           {"did": 32785, "vid": 4334}, {"did": 256, "vid": 7772, "bus": 1}, 5, "text",
           {"did": 256, "vid": 7773}, {"did": 256, "vid": 7772, "bus": 2}]})",
       kTaviScan,
       {"dddd 01:00.0 1e5c:0100 cls 000000 rev 00 sub 5678:1234, no firmware",
        "dddd 02:00.0 1e5c:0100 cls 000000 rev 00 sub 5678:1234, no firmware"},
       "",
       ""},
      {"every field",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bus": 3, "dev": 4, "func": 1,
           "cls": 1179648, "rev": 2, "sdid": 43690, "svid": 48059, "bar1": 4096,
           "bar5": 65536, "bar6": 4096}]})",
       kTaviScan,
       {"dddd 03:04.1 1e5c:0100 cls 120000 rev 02 sub bbbb:aaaa bar1 4096 bar5 65536, no firmware"},
       "",
       ""},
      {"a BAR that cannot be had",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 4611686018427387904,
           "bar2": 4096}]})",
       kTaviScan,
       {tavi + " bar2 4096, no firmware"},
       "Not enough memory (need 4611686018427387904) for dummy device BAR #0",
       ""},
      {"firmware in BAR 0",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {}}]})",
       kTaviScan,
       {tavi + " bar0 268435456 with records, firmware"},
       "",
       ""},
      {"the largest DDR",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": null,
           "ddr_size_mb": 2047}]})",
       kTaviScan,
       {tavi + " bar0 268435456 with records, firmware"},
       "",
       ""},
      {"firmware in BAR 2",
       R"({"dummy_devices": [{"did": 32785, "vid": 4334, "bar2": 268435456, "rpc": 1,
           "rpc_bar": 2}]})",
       kBigFpgaScan,
       {fpga + " bar2 268435456 with records, firmware"},
       "",
       ""},
      {"no rpc: a zero window",
       R"({"dummy_devices": [{"did": 32785, "vid": 4334, "bar2": 268435456}]})",
       kBigFpgaScan,
       {fpga + " bar2 268435456, no firmware"},
       "",
       ""},
      {"a small window",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 234881023, "rpc": {}}]})",
       kTaviScan,
       {tavi + " bar0 234881023, no firmware"},
       "",
       "BAR size 234881023 for dummy device is too small. Should be at least 234881024"},
      {"rpc_bar 6",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {},
           "rpc_bar": 6}]})",
       kTaviScan,
       {tavi + " bar0 268435456, no firmware"},
       "",
       "BAR index 6 for dummy device is out of range. Should be 0 to 5"},
      {"rpc_bar 9",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {},
           "rpc_bar": 9}]})",
       kTaviScan,
       {tavi + " bar0 268435456, no firmware"},
       "",
       "BAR index 9 for dummy device is out of range. Should be 0 to 5"},
      {"rpc_bar beyond an int",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {},
           "rpc_bar": 4294967296}]})",
       kTaviScan,
       {tavi + " bar0 268435456, no firmware"},
       "",
       "BAR index 2147483647 for dummy device is out of range. Should be 0 to 5"},
      // Refused before any record is written: no context promises a ring.
      {"ddr_size_mb 2048",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {},
           "ddr_size_mb": 2048}]})",
       kTaviScan,
       {tavi + " bar0 268435456, no firmware"},
       "",
       "DDR size 2048 MiB for dummy device is too large. Should be at most 2047"},
      {"a type error among the firmware's keys",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {},
           "rpc_simulate_error": 1}]})",
       kTaviScan,
       {tavi + " bar0 268435456, no firmware"},
       "",
       ""},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes what the previous case wrote; otherwise a null config would read that file instead
    // of finding none.
    std::remove((workDir() + "/zq.json").c_str());
    if (c.config) writeConfig(c.config);
    SimulatedScan scan(c.scan);
    // A marker rather than an empty text, so that a scan which clears the last error is noticed as
    // well as one which sets it.
    strcpy(g_last_error, "before");
    const size_t records = recordCount();
    scan.add();
    EXPECT_EQ(describeAll(scan), c.devices);
    // An empty expectation stands for the marker still being in place.
    EXPECT_EQ(cda_last_error(), c.lastError.empty() ? std::string("before") : c.lastError);
    EXPECT_EQ(newRecord(records), c.record);
  }
}

// A type error of an identification or BAR key ends the scan; the entry it
// cut short is freed whole, BAR memory included, and earlier entries stay.
TEST(DummyDevicesAdd, ATypeErrorPropagatesAndFreesTheEntryWhole) {
  // A size no other mapping of the process has.
  constexpr uint64_t kCutBar = 0x1230000;
  // Counts the process's mappings whose length is exactly kCutBar. That is 19070976, the bar0 of
  // the last case, and a multiple of 4096, so page rounding does not alter the length.
  auto mappingsOfCutSize = [] {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);) {
      unsigned long long begin, end;
      // Each line starts with "begin-end" in hexadecimal, the end being exclusive, so the
      // difference is the length in bytes.
      if (sscanf(line.c_str(), "%llx-%llx", &begin, &end) == 2 && end - begin == kCutBar) ++n;
    }
    return n;
  };
  struct Case {
    const char* label;
    const char* config;
    std::vector<std::string> devices;
  };
  // In the last case BAR 0 exists by the time the text for bar3 is met, which gives the cleanup
  // something to free. The entry with dev 3 is valid but comes after the fault, so it must not
  // appear.
  const Case cases[] = {
      {"a text for did", R"({"dummy_devices": [{"did": "256", "vid": 7772}]})", {}},
      {"null for bus after a good entry",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "dev": 1},
           {"did": 256, "vid": 7772, "bus": null}]})",
       {"dddd 00:01.0 1e5c:0100 cls 000000 rev 00 sub 5678:1234, no firmware"}},
      {"a text for BAR 3 after BAR 0 was made",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "dev": 1},
           {"did": 256, "vid": 7772, "bar0": 19070976, "bar3": "big", "rpc": {}},
           {"did": 256, "vid": 7772, "dev": 3}]})",
       {"dddd 00:01.0 1e5c:0100 cls 000000 rev 00 sub 5678:1234, no firmware"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeConfig(c.config);
    SimulatedScan scan(kTaviScan);
    // Taken ahead of the scan so that the later check compares counts and does not depend on this
    // number being zero.
    const size_t before = mappingsOfCutSize();
    try {
      scan.add();
      ADD_FAILURE() << "no type error";
    } catch (const nlohmann::json::type_error& e) {
      // 302 is the library's id for a value of the wrong type being converted, which separates it
      // from its other type errors.
      EXPECT_EQ(e.id, 302);
    }
    // The scan object must stay usable after the exception and still hold the entries completed
    // before it.
    EXPECT_EQ(describeAll(scan), c.devices);
    EXPECT_EQ(mappingsOfCutSize(), before) << "the cut entry's BAR is unmapped";
  }
}

// "zq.json" is outside input: a name that is no readable file (a FIFO
// nobody writes) fails the scan at once instead of blocking it.
TEST(DummyDevicesAdd, AnUnreadableFileFailsTheScan) {
  const std::string path = workDir() + "/zq.json";
  // mkfifo fails when the name exists, so the work directory must hold no "zq.json" at this point.
  // Opening a FIFO for reading in the ordinary way would wait for a writer, and this test has
  // none.
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SimulatedScan scan(kTaviScan);
  EXPECT_EQ(messageOf([&] { scan.add(); }), "Error reading file " + path);
  EXPECT_TRUE(scan.devices().empty());
}

TEST(DummyDevicesAdd, TracesEachDeviceAtFullLevelAndFaultsAlways) {
  zqtest::TraceOutput trace;
  writeConfig(R"({"dummy_devices": [{"did": 256, "vid": 7772, "bus": 3, "dev": 4, "func": 1,
      "cls": 1179648, "sdid": 43690, "svid": 48059}, {"did": 256, "vid": 7772}]})");
  // Keeps the messages about simulated devices and drops other log lines. The last expectation
  // lists the array fault alone, without the two earlier lines, so it relies on each call seeing
  // just what was traced since the call before.
  auto adds = [&] {
    std::vector<std::string> found;
    for (const std::string& m : trace.messages("CDA Log"))
      if (m.find("dummy") != std::string::npos || m.find("Dummy") != std::string::npos)
        found.push_back(m);
    return found;
  };
  {
    SimulatedScan scan(kTaviScan);
    scan.add();
    EXPECT_THAT(adds(), ::testing::IsEmpty()) << "level 0";
    // The same scan is run again with the level raised, so the level is the sole difference
    // between silence and the two lines expected below.
    __zq_trace_CDA_LOG_COMMON = 3;
    scan.add();
    // Back to 0 before the fault is provoked, which shows that its message does not depend on the
    // level.
    __zq_trace_CDA_LOG_COMMON = 0;
  }
  // The order is vendor:device/subvendor:subdevice/class. The traced domain is 0000, whereas
  // describe() prints dddd for such records.
  EXPECT_THAT(adds(), ::testing::ElementsAre(
                          "[3] Add dummy device 1e5c:0100/bbbb:aaaa/120000 at 0000:03:04.1",
                          "[3] Add dummy device 1e5c:0100/5678:1234/000000 at 0000:00:00.0"));
  writeConfig(R"({"dummy_devices": 7})");
  SimulatedScan scan(kTaviScan);
  scan.add();
  EXPECT_THAT(adds(), ::testing::ElementsAre(
                          "[0] Dummy devices parsing error: global configuration file tag "
                          "dummy_devices is not array"));
  // rfind with position 0 tests for a prefix, so whatever follows the file name is left open.
  EXPECT_EQ(std::string(cda_last_error_location()).rfind("cda/src/hwacc_dummy.cpp", 0), 0u)
      << cda_last_error_location();
}

// The handle serves the scan's records from their host memory, the records of
// a firmware included.
TEST(DummyDevicesAdd, TheHandleAnswersFromTheRecordsMemory) {
  struct Case {
    const char* label;
    const char* config;
    const ScanType& scan;
    int bar;          // the BAR behind `address`
    uint64_t address;  // a device address inside it
    bool firmware;
  };
  // In the last case 0x1800 lies beyond the 4096 bytes of BAR 0, so it must reach BAR 2, and at
  // offset 0x1800 there, not 0x800.
  const Case cases[] = {
      {"TAVI", R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 67108864}]})", kTaviScan,
       0, 0xF0123450, false},
      {"TAVI with firmware",
       R"({"dummy_devices": [{"did": 256, "vid": 7772, "bar0": 268435456, "rpc": {}}]})",
       kTaviScan, 0, 0xF0123450, true},
      {"BIG_FPGA with firmware",
       R"({"dummy_devices": [{"did": 32785, "vid": 4334, "bar2": 268435456, "rpc": {},
           "rpc_bar": 2}]})",
       kBigFpgaScan, 2, 0xFD000100, true},
      {"BIG_FPGA of two small BARs",
       R"({"dummy_devices": [{"did": 32785, "vid": 4334, "bar0": 4096, "bar2": 65536}]})",
       kBigFpgaScan, 2, 0x1800, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeConfig(c.config);
    SimulatedScan scan(c.scan);
    scan.add();
    ASSERT_EQ(scan.devices().size(), 1u);
    pci_dev* record = scan.devices()[0];
    // A direct pointer into the host memory lets the writes be checked without going through the
    // handle's own reads.
    auto* bar = reinterpret_cast<uint8_t*>(record->res[c.bar].base);
    CDA::CDA_Device h = scan.handle(record);
    ASSERT_TRUE(h.isDummy());

    // Addresses from 0xF0000000 up are window addresses and lose that base: 0xFD000100 becomes
    // offset 0x0D000100. Lower ones are offsets already.
    const uint64_t offset = c.address - (c.address >= 0xF0000000 ? 0xF0000000 : 0);
    h.regWrite(c.address, 0x11223344);
    EXPECT_EQ(std::vector<uint8_t>(bar + offset, bar + offset + 4),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    // Byte lanes: a block at an odd address changes exactly its own bytes.
    const uint8_t block[7] = {1, 2, 3, 4, 5, 6, 7};
    // The block covers bytes 5 to 11, so it starts and ends inside a 32-bit word. The zeros
    // expected at 4 and 12 would change if whole words were written.
    h.memWrite(c.address + 5, sizeof(block), block);
    EXPECT_EQ(std::vector<uint8_t>(bar + offset, bar + offset + 13),
              (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0, 1, 2, 3, 4, 5, 6, 7, 0}));
    uint8_t back[3] = {};
    // Starts at the last byte of the register written first and crosses into the next word: 0x11,
    // the untouched 0, then the block's first byte.
    h.memRead(c.address + 3, sizeof(back), back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{0x11, 0, 1}));
    // Address + 6 is rounded down to + 4, where the bytes 0, 1, 2, 3 form 0x03020100 in
    // little-endian order.
    EXPECT_EQ(h.regRead(c.address + 6), 0x03020100u) << "the aligned word";

    expectHostDma(h);

    if (c.firmware) {
      EXPECT_EQ(h.regRead(0xF001FF40), 0x002504E2u) << "37 degrees C, 1250 MHz";
      // The result depends on the firmware: with one, a zero timeout expires and gives false;
      // without one, the wait returns true at once.
      EXPECT_FALSE(h.interruptWait(false, 0.0)) << "no completion came";
    } else {
      EXPECT_TRUE(h.interruptWait(false, 0.0)) << "nothing to wait for";
    }
  }
}

}  // namespace
}  // namespace zqtest::cda
