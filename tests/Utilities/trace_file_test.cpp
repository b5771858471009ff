// The trace file's exact texts: header, record lines, statistics, footer.
#include <gtest/gtest.h>

#include <cmath>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "trace_test_support.h"

// Checks the text of trace files written by child processes. traceOf runs a body against the
// tracing facility in a child and reads the file after that child has ended, when statistics and
// footer are in place; groups and switches set by a body therefore stay in its child. The tests
// then split the record lines into fields, mask or bound the times that vary, and compare the rest
// exactly. The groups declared here give the header test known names, one of them wider than the
// 32-character name column.
ZQ_TRACE_GROUP_LOCAL(FileTestFirst);
ZQ_TRACE_GROUP_LOCAL(FileTestSecond);
ZQ_TRACE_GROUP_LOCAL(FileTestGroupWithANameLongerThanThirtyTwo);

namespace {

using ZQTrace::TracingFacility;
using Type = TracingFacility::TraceType;
using tracetest::Line;

std::string home() { return zqtest::workDir() + "/home"; }

// Runs body in a child, then returns the trace file it wrote.
std::string traceOf(const std::function<void(TracingFacility*)>& body) {
  // The facility is fetched inside the child, so each call records from a fresh start. A nonzero
  // exit code is reported, but the file is still read, which lets the caller's comparison show
  // what was written.
  const int code = tracetest::runChild(home(), [&] {
    body(ZQTrace::getTracingFacility());
    return 0;
  });
  EXPECT_EQ(code, 0);
  return zqtest::readFile(tracetest::traceFile(home()));
}

// The file up to the legend's end, with the start time masked.
std::string headerOf(const std::string& file) {
  const std::string end = "forced file flush\n\n";
  const size_t at = file.find(end);
  // Without a complete legend the whole text is returned, so that the failing comparison shows it.
  if (at == std::string::npos) return file;
  std::string header = file.substr(0, at + end.size());
  const size_t started = header.find("Started: ");
  const size_t eol = header.find('\n', started);
  // "Started: " has 9 characters and the time must have exactly 24. A time of another length is
  // left unmasked and fails the comparison.
  if (started != std::string::npos && eol - started - 9 == 24)
    header.replace(started + 9, 24, "<time>");
  return header;
}

const char kLegend[] =
    "\n\nLine format:\n"
    "[<Timestamp, us>:<delta, us] <thread ID> [<level>] <type> <name>: <message> "
    "<-- <duration, usec>\n"
    "* in first position means timing of this trace point is distorted by forced file "
    "flush\n\n";

// first, second and longName are the levels given to the three groups declared at the top.
struct HeaderCase {
  const char* label;
  unsigned first, second, longName;
  bool statistics, flush;
  std::string groups;    // the lines after "Enabled trace groups:\n"
  std::string switches;  // the switch lines
};

TEST(TraceFileHeader, ListsEnabledGroupsAndSwitches) {
  // A group is listed when its level is not 0: 1 shows as Basic, 2 as Detailed and 3 as Full,
  // while 7 has no name of its own and shows as None. Names are padded to 32 characters, and the
  // 41-character one pushes its equals sign to the right instead of being cut.
  const HeaderCase cases[] = {
      {"nothing enabled", 0, 0, 0, false, false, "  <none>\n\n", ""},
      {"levels by name", 1, 3, 0, false, false,
       "  FileTestFirst                    = Basic\n"
       "  FileTestSecond                   = Full\n\n",
       ""},
      {"level above 3 and a long name", 7, 0, 2, false, false,
       "  FileTestFirst                    = None\n"
       "  FileTestGroupWithANameLongerThanThirtyTwo = Detailed\n\n",
       ""},
      {"both switches", 0, 0, 0, true, true, "  <none>\n\n",
       "Trace statistics enabled\n"
       "Immediate flush enabled (NOTE: this option degrades performance)\n"},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string file = traceOf([&](TracingFacility* f) {
      // The header reports these values, so they are set before the first record is made.
      __zq_trace_FileTestFirst = c.first;
      __zq_trace_FileTestSecond = c.second;
      __zq_trace_FileTestGroupWithANameLongerThanThirtyTwo = c.longName;
      ZQTrace::getTraceGroupsRegistry()->statisticsEnable = c.statistics;
      ZQTrace::getTraceGroupsRegistry()->immediateFlush = c.flush;
      f->traceDo(Type::Message, "one", 0, nullptr, 0);
    });
    EXPECT_EQ(headerOf(file),
              "----------------------------------------\n"
              "Started: <time>\n\n"
              "Enabled trace groups:\n" +
                  c.groups + c.switches + kLegend);
  }
}

TEST(TraceFileLines, ShowNestingTypesTextsAndDurations) {
  const std::string file = traceOf([](TracingFacility* f) {
    // The number after the name is the level shown in brackets, while indentation follows the open
    // scopes: "msg", "inner" and "place" lie inside "outer" and move in by one space. The end of
    // "orphan" has no open scope, so it gets a question mark and no duration, and the record after
    // it is back at the outermost depth.
    f->tracePrintfDo(Type::ScopeBegin, "outer", 1, "x=%d", 5);
    f->tracePrintfDo(Type::Message, "msg", 2, "hello %s", "world");
    f->traceDo(Type::ScopeBegin, "inner", 2, nullptr, 0);
    f->traceDo(Type::ScopeEnd, "inner", 2, nullptr, 0);
    f->traceDo(Type::Message, "place", 1, nullptr, 0);
    f->traceDo(Type::ScopeEnd, "outer", 1, nullptr, 0);
    f->traceDo(Type::ScopeEnd, "orphan", 3, nullptr, 0);
    // An empty formatted text still prints the colon, unlike a null one, which leaves the name
    // alone.
    f->tracePrintfDo(Type::Message, "empty", 0, "%s", "");
  });
  const std::vector<Line> lines = tracetest::recordLines(file);
  std::vector<std::string> rests;
  for (const Line& line : lines) rests.push_back(tracetest::maskDuration(line.rest));
  const std::vector<std::string> expected = {
      "AA [1] / outer: x=5", "AA [2]  - msg: hello world",
      "AA [2]  / inner",     "AA [2]  \\ inner  <-- D usec",
      "AA [1]  - place",     "AA [1] \\ outer  <-- D usec",
      "AA [3] ?\\ orphan",   "AA [0] - empty: ",
  };
  EXPECT_EQ(rests, expected);
  // The comparison above does not stop the test, so this guards the indexed accesses that follow.
  ASSERT_EQ(lines.size(), expected.size());
  EXPECT_EQ(lines[0].delta, "       0.0");
  for (const Line& line : lines) {
    // The legend's "*" would stand here if a forced flush had distorted the timing.
    EXPECT_EQ(line.mark, '[');
    EXPECT_EQ(line.delta.size(), 10u);
    EXPECT_GE(line.seconds.size(), 6u);
  }
  // With nothing between, a scope's duration is its end's delta.
  EXPECT_EQ(tracetest::durationOf(lines[3].rest),
            lines[3].delta.substr(lines[3].delta.find_first_not_of(' ')));
}

int64_t systemNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

TEST(TraceFileLines, TimesAreSystemClockTimesAndDurationsTheirSpans) {
  // Records stamp with whatever clock is cheapest; the file shows system-clock
  // times, between readings of that clock taken around the child.
  const int64_t before = systemNs();
  const std::string file = traceOf([](TracingFacility* f) {
    f->traceDo(Type::ScopeBegin, "wait", 1, nullptr, 0);
    // Gives the scope a known least duration of 5000 usec.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    f->traceDo(Type::ScopeEnd, "wait", 1, nullptr, 0);
  });
  const int64_t after = systemNs();
  const std::vector<Line> lines = tracetest::recordLines(file);
  ASSERT_EQ(lines.size(), 2u);
  // Seconds * 10000000 plus microseconds * 10: 12 s and 345.6 usec become 120003456. Integers are
  // used because present-day times in this unit exceed what a double holds exactly.
  int64_t times[2];
  for (int i = 0; i < 2; ++i) {
    // Tenths of microseconds since the epoch.
    times[i] = std::stoll(lines[i].seconds) * 10000000 +
               std::llround(std::stod(lines[i].micros) * 10);
    // Nanoseconds / 100 are tenths of a microsecond as well; one unit of slack absorbs rounding in
    // the file and truncation here.
    EXPECT_GE(times[i], before / 100 - 1) << lines[i].micros;
    EXPECT_LE(times[i], after / 100 + 1) << lines[i].micros;
  }
  const double usec = std::stod(tracetest::durationOf(lines[1].rest));
  EXPECT_GE(usec, 5000.0);
  // Both times and the duration are rounded to tenths separately, so they may disagree by 0.1; the
  // extra 0.01 covers floating-point error.
  EXPECT_NEAR(usec, static_cast<double>(times[1] - times[0]) / 10, 0.11);
}

TEST(TraceFileLines, TagThreadsInOrderOfAppearance) {
  // Two more than the alphabet has letters, so the tags run past AZ to BA and BB.
  constexpr int kThreads = 28;
  // The child's main thread records nothing itself, which leaves AA to the first worker.
  const std::string file = traceOf([](TracingFacility* f) {
    // All alive at once (a finished thread's identifier may be reused), each
    // recording in its turn.
    std::atomic<int> turn{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([f, i, &turn] {
        while (turn.load() != i) std::this_thread::yield();
        f->tracePrintfDo(Type::Message, "t", 1, "%d", i);
        // Hands the turn to the next thread. The last one stores 28, which is kThreads and
        // releases all the threads waiting below.
        turn.store(i + 1);
        while (turn.load() != kThreads) std::this_thread::yield();
      });
    }
    // The threads use turn by reference, so they must end before it goes out of scope.
    for (std::thread& t : threads) t.join();
  });
  const std::vector<Line> lines = tracetest::recordLines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    // The first letter counts full alphabets: 25 gives AZ, 26 gives BA.
    std::string tag = {static_cast<char>('A' + i / 26), static_cast<char>('A' + i % 26)};
    EXPECT_EQ(lines[i].rest, tag + " [1] - t: " + std::to_string(i));
    EXPECT_EQ(lines[i].delta, "       0.0");  // each thread's first record
  }
  EXPECT_EQ(lines[26].rest.substr(0, 2), "BA");
}

TEST(TraceFileLines, CutAt2047Characters) {
  // Static, so the lambda needs no capture and the name keeps one address for the child's whole
  // life.
  static const std::string longName(2000, 'n');
  const std::string file = traceOf([](TracingFacility* f) {
    f->tracePrintfDo(Type::Message, "long", 1, "%s", std::string(3000, 'x').c_str());
    f->traceDo(Type::ScopeBegin, longName.c_str(), 1, nullptr, 0);
    f->traceDo(Type::ScopeEnd, longName.c_str(), 1, nullptr, 0);
    f->traceDo(Type::Message, "after", 1, nullptr, 0);
  });
  // A cut line loses its line end: the next record follows directly.
  const size_t first = file.find("- long: ");
  ASSERT_NE(first, std::string::npos);
  // The last line break before the match marks where this record's line starts.
  const size_t start = file.rfind('\n', first) + 1;
  const std::string cut = file.substr(start, 2047);
  // "- long: " has 8 characters, so from there to the cut only x's may follow.
  EXPECT_EQ(cut.find_first_not_of('x', first - start + 8), std::string::npos);
  EXPECT_EQ(file[start + 2047], '[');

  // The begin line fits whole; the end line's duration does not.
  const size_t begin = file.find("/ " + longName + "\n");
  ASSERT_NE(begin, std::string::npos);
  const size_t endStart = file.find('\n', begin) + 1;
  const std::string endLine = file.substr(endStart, 2047);
  const size_t nameEnd = endLine.find(longName) + longName.size();
  ASSERT_LT(nameEnd, 2047u);
  // This holds only if at most six characters are left after the name: with nameEnd at 2043, four
  // remain and the line stops at "  <-", before any digit of the duration.
  EXPECT_EQ(endLine.substr(nameEnd), std::string("  <-- ").substr(0, 2047 - nameEnd));
  EXPECT_EQ(file[endStart + 2047], '[');
  // A record after the cut ones is again written whole, with its line end.
  EXPECT_NE(file.find("- after\n", endStart + 2047), std::string::npos);
}

// Rows of one array have distinct, rising addresses, whereas two equal string literals might be
// merged into one.
TEST(TraceFileStatistics, SummariseMatchedScopesPerNamePointer) {
  // Equal texts at different addresses count apart, in address order.
  static const char names[3][8] = {"alpha", "alpha", "beta"};
  const std::string file = traceOf([](TracingFacility* f) {
    ZQTrace::getTraceGroupsRegistry()->statisticsEnable = true;
    for (const char* name : {names[0], names[0], names[1], names[2]}) {
      f->traceDo(Type::ScopeBegin, name, 1, nullptr, 0);
      f->traceDo(Type::ScopeEnd, name, 1, nullptr, 0);
    }
    f->traceDo(Type::ScopeEnd, names[2], 1, nullptr, 0);  // unmatched: not counted
  });
  const size_t block = file.find("\n--------------Statistics--------------\n\n");
  ASSERT_NE(block, std::string::npos);
  const size_t footer = file.find("\nFinished: ", block);
  ASSERT_NE(footer, std::string::npos);
  // The heading with its line breaks is 41 characters long: 1 + 38 + 2. What lies between it and
  // the footer is one line per name pointer.
  const std::vector<std::string> stats =
      tracetest::splitLines(file.substr(block + 41, footer - block - 41));
  ASSERT_EQ(stats.size(), 3u);

  std::vector<std::string> durations;
  // Durations come in recording order: 0 and 1 belong to the first "alpha", 2 to the second, 3 to
  // "beta". The unmatched end prints none, hence four.
  for (const Line& line : tracetest::recordLines(file))
    if (line.rest.find("<--") != std::string::npos)
      durations.push_back(tracetest::durationOf(line.rest));
  ASSERT_EQ(durations.size(), 4u);

  struct Parsed {
    std::string name;
    double min, avg, max;
    unsigned count;
  };
  std::vector<Parsed> parsed;
  for (const std::string& s : stats) {
    char name[16] = {};
    Parsed p{};
    // Five conversions mean that the name and all four numbers were read; %15s leaves room for the
    // terminator in name.
    ASSERT_EQ(sscanf(s.c_str(), "%15s = [%lf < %lf/%u < %lf] usec", name, &p.min, &p.avg, &p.count,
                     &p.max),
              5)
        << s;
    p.name = name;
    parsed.push_back(p);
  }
  EXPECT_EQ(parsed[0].name, "alpha");
  EXPECT_EQ(parsed[0].count, 2u);
  // With two scopes only the order of the three values is checked.
  EXPECT_LE(parsed[0].min, parsed[0].avg);
  EXPECT_LE(parsed[0].avg, parsed[0].max);
  EXPECT_EQ(parsed[1].name, "alpha");
  EXPECT_EQ(parsed[1].count, 1u);
  // For a single scope, minimum, average and maximum are all its own duration, in the same text as
  // on its record line.
  EXPECT_EQ(stats[1],
            "alpha = [" + durations[2] + " < " + durations[2] + "/1 < " + durations[2] + "] usec");
  EXPECT_EQ(stats[2],
            "beta = [" + durations[3] + " < " + durations[3] + "/1 < " + durations[3] + "] usec");
}

TEST(TraceFileFooter, EndsTheFileWithOrWithoutStatistics) {
  for (bool statistics : {false, true}) {
    SCOPED_TRACE(statistics);
    const std::string file = traceOf([&](TracingFacility* f) {
      ZQTrace::getTraceGroupsRegistry()->statisticsEnable = statistics;
      f->traceDo(Type::Message, "only", 1, nullptr, 0);
    });
    const std::vector<std::string> lines = tracetest::splitLines(file);
    ASSERT_GE(lines.size(), 6u);
    // The footer is checked from the end backwards, since the header's length does not matter
    // here.
    const size_t n = lines.size();
    EXPECT_EQ(lines[n - 1], "--------------end of trace--------------");
    EXPECT_EQ(lines[n - 2], "");
    EXPECT_EQ(lines[n - 3], "");
    EXPECT_EQ(lines[n - 4].substr(0, 10), "Finished: ");
    EXPECT_EQ(lines[n - 4].size(), 10u + 24u);
    EXPECT_EQ(lines[n - 5], "");
    if (statistics) {
      EXPECT_EQ(lines[n - 6], "");  // a block without scopes
      EXPECT_EQ(lines[n - 7], "--------------Statistics--------------");
    } else {
      EXPECT_EQ(file.find("Statistics"), std::string::npos);
      tracetest::Line last;
      // Without statistics, the last record stands directly before the blank line that precedes
      // the footer.
      EXPECT_TRUE(tracetest::parseLine(lines[n - 6], last));
    }
    // The split lines do not show whether the last one was terminated, so the raw text is checked.
    EXPECT_EQ(file.back(), '\n');
  }
}

TEST(TraceFileName, IsTheModuleNameWithAnEarlierFileKeptAsBackup) {
  const std::string dir = tracetest::tracesDir(home());
  const std::string earlier = dir + tracetest::moduleName() + ".zq_trace.txt";
  // Planted under the name the child will use, so that the child has an earlier file to move
  // aside.
  zqtest::writeFile(earlier, "earlier run\n");
  const int code = tracetest::runChild(home(), [] {
    TracingFacility* f = ZQTrace::getTracingFacility();
    f->traceDo(Type::Message, "named", 1, nullptr, 0);
    f->ensureThreadRuns();
    // The path is compared in the child, where the facility lives, and the result comes back as
    // the exit code.
    return f->traceFilePath() == tracetest::traceFile(home()) ? 0 : 1;
  });
  EXPECT_EQ(code, 0);
  // The same path now holds the new run, while the backup below has the planted text unchanged.
  EXPECT_NE(zqtest::readFile(earlier).find("- named\n"), std::string::npos);
  EXPECT_EQ(zqtest::readFile(dir + tracetest::moduleName() + ".zq_trace.bak"), "earlier run\n");
}

}  // namespace
