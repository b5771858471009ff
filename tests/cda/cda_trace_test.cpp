// Traces of the device handle, of the BAR-option lookup under it and of the
// device scan, written by a child process whose exit writes out the trace file.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "CardSession.h"
#include "CardTree.h"
#include "FakeChip.h"
#include "TestEnv.h"
#include "cda/cda_log.h"
#include "trace_test_support.h"

namespace zqtest::cda {
namespace {

// Marks where the records a test looks at begin.
void mark() {
  // The name "test" and the text "mark" must stay as they are: messagesAfterMark looks for "-
  // test: mark" and returns nothing when it finds no such record.
  ZQTrace::getTracingFacility()->tracePrintfDo(ZQTrace::TracingFacility::TraceType::Message,
                                                "test", 0, "mark");
}

// The texts of the message records named name after the mark, in order.
std::vector<std::string> messagesAfterMark(const std::string& home, const std::string& name) {
  // A record ending in "- CDA Log: Find option by type" yields "Find option by type" for the name
  // "CDA Log".
  const std::string prefix = "- " + name + ": ";
  std::vector<std::string> found;
  bool marked = false;
  for (const auto& line : tracetest::recordLines(readFile(tracetest::traceFile(home)))) {
    // Once set, the flag stays set for the remaining lines. Records from the set-up before the
    // mark are dropped.
    marked = marked || line.rest.find("- test: mark") != std::string::npos;
    const size_t at = line.rest.find(prefix);
    if (marked && at != std::string::npos) found.push_back(line.rest.substr(at + prefix.size()));
  }
  return found;
}

// Hexadecimal numbers and null pointers as "P": addresses differ from run to run.
std::string masked(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    // The GNU C library prints a null pointer as "(nil)", not as "0x0", so it needs a case of its
    // own to end up as the same "P".
    if (text.compare(i, 5, "(nil)") == 0) {
      out += 'P';
      i += 5;
    } else if (text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      // The digits after "0x" are swallowed up to the first character that is no hexadecimal
      // digit, so "with size 0x100000" becomes "with size P". Plain decimals such as "bar 2" or
      // "size 24" stay and are compared.
      out += 'P';
      for (i += 2; i < text.size() && isxdigit(static_cast<unsigned char>(text[i])); ++i) {
      }
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Every record of the handle's and the scan's group, as "[level] <marker> <name>[: text]" with
// scope durations masked.
std::vector<std::string> systemTraces(const std::string& home) {
  std::vector<std::string> found;
  for (const auto& line : tracetest::recordLines(readFile(tracetest::traceFile(home)))) {
    const std::string rest = tracetest::maskDuration(line.rest);
    const size_t level = rest.find(" [");
    // If no level was found, this search starts at npos and finds nothing either. The check below
    // skips such lines before the positions are used.
    const size_t close = rest.find("] ", level);
    if (level == std::string::npos || close == std::string::npos) continue;
    const size_t record = rest.find_first_not_of(' ', close + 1);
    // Here record is the position of the marker, one of "-", "/" and "\"; two characters on, past
    // the space, the name begins. The prefix compared is 12 characters long.
    if (rest.compare(record + 2, 12, "CDA_System::") != 0) continue;
    // The first part runs from "[" to "]" inclusive, the second from the marker on. The
    // indentation between them is dropped, so nesting shows only in the order of the records.
    found.push_back(rest.substr(level + 1, close - level) + " " + rest.substr(record));
  }
  return found;
}

// One child per level, with a home folder of its own, because the trace file is complete only once
// the process has ended. The parent then compares the group's whole output, so an extra record
// fails the test as well as a missing one.
TEST(HandleTraces, LayoutAtDetailedAndAccessesAtFullLevel) {
  using Lines = std::vector<std::string>;
  const Lines layout = {
      "[2] - CDA_System::layout_deduce: TAVI_1P1 -> 4",
      "[2] - CDA_System::layout_deduce: TAVI -> failed to deduce",
  };
  // Addresses appear as BAR and offset: 0xF2200010 is BAR 2 at 0x10, and 0xF20FFFF0 is BAR 0 at
  // 0xffff0. The four accesses share one layout record because the layout is worked out at the
  // first access and kept. The second card's read leaves no regRead record, since it fails before
  // an offset is known.
  const Lines accesses = {
      "[2] - CDA_System::layout_deduce: TAVI_1P1 -> 4",
      "[3] - CDA_System::CDA_Device::regWrite: W BAR2:0x0000000010 <- 0xcafe0001",
      "[3] - CDA_System::CDA_Device::regRead: R BAR2:0x0000000010 -> 0xcafe0001",
      "[3] - CDA_System::CDA_Device::memWrite: W BAR0:0x0000000101 (0x5 bytes)",
      "[3] - CDA_System::CDA_Device::memRead: R BAR0:0x00000ffff0 (0xf bytes)",
      "[2] - CDA_System::layout_deduce: TAVI -> failed to deduce",
  };
  const std::pair<unsigned, Lines> cases[] = {{1, {}}, {2, layout}, {3, accesses}};
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(level);
    const std::string home = workDir() + "/home" + std::to_string(level);
    const int code = tracetest::runChild(home, [level = level] {
      FakePcie fake;
      FakeChip split(fake, layoutPreset(4), "0000:03:00.0");
      FakeChip none(fake, unmatchedPresets()[0], "0000:04:00.0");
      fake.loadDriver({split.address(), none.address()});
      CardSession cards;
      CDA::CDA_Device h = cards.handle(split);
      CDA::CDA_Device bad = cards.handle(none, true);
      // Set after both handles exist, so the records begin with the first access and not with the
      // opening of the cards.
      __zq_trace_CDA_System = level;
      h.regWrite(0xF2200010, 0xCAFE0001);
      if (h.regRead(0xF2200010) != 0xCAFE0001) return 1;
      uint8_t buf[16] = {};
      h.memWrite(0xF2000101, 5, buf);
      h.memRead(0xF20FFFF0, 15, buf);
      try {
        bad.regRead(0xF2000000);
        // The child reports through its exit code: 1 for a wrong value read back, 2 for a read
        // that should have thrown. The parent asserts 0 before it looks at the trace.
        return 2;
      } catch (const std::runtime_error&) {
      }
      // Switched off before the return destroys the handles and the fakes, so that closing them
      // adds no records to the expected list.
      __zq_trace_CDA_System = 0;
      return 0;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(systemTraces(home), expected);
  }
}

// The lookup of a register access's BAR option walks its list without a
// walker of its own unless the walk is traced: the traces stay as they were.
TEST(BarOptionLookup, TracesAtEveryLevel) {
  // Every address is masked to the same "P", so the comparison covers the order and wording of the
  // steps, not whether two records mean the same object.
  const std::vector<std::string> full = {
      "Find option by type",
      "List P create new iterator P",
      "List P iterator P node P",
      "Check option P type 1 size 24",
      "Option P found",
      "List P iterator P no more nodes. Release iterator.",
      "List P complete iterator P",
      "Use bar 2 with size P",
      "Get bar pointer P",
  };
  const std::pair<unsigned, std::vector<std::string>> cases[] = {
      {1, {}}, {2, {"Find option by type"}}, {3, full}};
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(level);
    const std::string home = workDir() + "/options" + std::to_string(level);
    const int code = tracetest::runChild(home, [level = level] {
      FakePcie fake;
      FakeChip split(fake, layoutPreset(4));
      fake.loadDriver({split.address()});
      CardSession cards;
      CDA::CDA_Device h = cards.handle(split);
      // The first access also works out the card's layout. Doing it before the mark leaves a
      // single plain register access to be traced.
      h.regRead(0xF2200000);
      // Written into the chip directly and not through the handle, which would run the lookup once
      // more.
      split.write32(0xF2200010, 0x600D);
      mark();
      __zq_trace_CDA_LOG_COMMON = level;
      const uint32_t value = h.regRead(0xF2200010);
      __zq_trace_CDA_LOG_COMMON = 0;
      return value == 0x600D ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    std::vector<std::string> got;
    for (const std::string& text : messagesAfterMark(home, "CDA Log")) got.push_back(masked(text));
    EXPECT_EQ(got, expected);
  }
}

TEST(ScanTraces, TheScanAtBasicEachTypeScanAtFullLevel) {
  using Lines = std::vector<std::string>;
  const Lines basic = {
      "[1] / CDA_System::initialize",
      "[1] \\ CDA_System::initialize  <-- D usec",
  };
  // A generation-1 card: probed by the TAVI_1P1 and the TAVI scan, kept by the latter.
  auto typeScan = [](const char* ids, int found, Lines probe) {
    // The count is what the session found by vendor and device number, before any probe. It is
    // therefore 1 in the TAVI_1P1 scan too, although that scan does not keep the card.
    Lines lines = {std::string("[3] / CDA_System::initialize::scan_dev_type: ") + ids,
                   "[3] - CDA_System::initialize::hw_init",
                   "[3] - CDA_System::initialize::hw_list_devices: Found " + std::to_string(found) +
                       " devices"};
    lines.insert(lines.end(), probe.begin(), probe.end());
    lines.push_back("[3] \\ CDA_System::initialize::scan_dev_type  <-- D usec");
    return lines;
  };
  // The scans run in the order TAVI_1P1, BIG_FPGA_1P1, TAVI, BIG_FPGA, so each pair of identifiers
  // comes up twice. The first probe reads 0 at its chip-id offset and passes the card over; the
  // third scan reads 0xfe019197 and lists it.
  Lines full = {basic[0]};
  for (const Lines& part :
       {typeScan("1e5c:100", 1,
                 {"[2] - CDA_System::layout_deduce: TAVI_1P1 -> 3",
                  "[3] - CDA_System::CDA_Device::regRead: R BAR0:0x0002020034 -> 0x00000000"}),
        typeScan("10ee:8011", 0, {}),
        typeScan("1e5c:100", 1,
                 {"[2] - CDA_System::layout_deduce: TAVI -> 0",
                  "[3] - CDA_System::CDA_Device::regRead: R BAR0:0x0002000000 -> 0xfe019197"}),
        typeScan("10ee:8011", 0, {})})
    full.insert(full.end(), part.begin(), part.end());
  full.push_back(basic[1]);
  const std::pair<unsigned, Lines> cases[] = {{0, {}}, {1, basic}, {3, full}};
  for (const auto& [level, expected] : cases) {
    SCOPED_TRACE(level);
    const std::string home = workDir() + "/scan" + std::to_string(level);
    const int code = tracetest::runChild(home, [level = level] {
      CardTree tree;
      tree.add(layoutPreset(0));
      tree.loadDriver();
      __zq_trace_CDA_System = level;
      CDA::CDA_System scanner;
      const size_t found = scanner.deviceCountGet(ZQ::TAVI);
      // Cleared while the scanner still lives, so its destruction is not traced.
      __zq_trace_CDA_System = 0;
      return found == 1 ? 0 : 1;
    });
    ASSERT_EQ(code, 0);
    EXPECT_EQ(systemTraces(home), expected);
  }
}

TEST(TraceGroups, TheHardwareAccessGroupsRegisterInOrder) {
  const char* names[] = {"CDA_LOG_FLAG_CDA_BASE", "CDA_LOG_FLAG_APP_BASE", "CDA_LOG_FLAG_HW_ACCESS",
                         "CDA_LOG_FLAG_MODULES",  "CDA_LOG_FLAG_TEST_BASE", "CDA_LOG_COMMON",
                         "CDA_System"};
  const auto* registry = ZQTrace::getTraceGroupsRegistry();
  uint64_t first = 0;
  while (first < registry->groupCount && strcmp(registry->groups[first].name, names[0]) != 0) ++first;
  // If the first name is not registered, first equals groupCount and this assertion stops the test
  // before the loop reads past the registered groups.
  ASSERT_LE(first + std::size(names), registry->groupCount);
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_STREQ(registry->groups[first + i].name, names[i]);
  }
  // Index 6 is "CDA_System", the last name. The registry must point at the very variable the tests
  // above set, or a level set through the registry would not reach these traces.
  EXPECT_EQ(registry->groups[first + 6].level, &__zq_trace_CDA_System);
}

}  // namespace
}  // namespace zqtest::cda
