// The rings: many producers, full rings, wrapped texts; every record written once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "trace_test_support.h"

namespace {

using ZQTrace::TracingFacility;
using Type = TracingFacility::TraceType;
using tracetest::Line;

std::string home() { return zqtest::workDir() + "/home"; }

std::string padFor(int thread, int n) { return std::string((thread * 7 + n) % 61, '.'); }

TEST(TraceRing, ManyThreadsWriteEveryRecordExactlyOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;  // with the scopes, over two rings' worth
  const int code = tracetest::runChild(
      home(),
      [] {
        TracingFacility* f = ZQTrace::getTracingFacility();
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([f, t, &go] {
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < kPerThread; ++n) {
              const std::string pad = padFor(t, n);
              // Every 1000th record is a level-0 one, which also wakes the worker.
              f->tracePrintfDo(Type::Message, "msg", n % 1000 == 999 ? 0 : 1, "t=%d n=%d %s", t, n,
                               pad.c_str());
              if (n % 4 == 0) {
                f->traceDo(Type::ScopeBegin, "scope", 2, nullptr, 0);
                f->traceDo(Type::ScopeEnd, "scope", 2, nullptr, 0);
              }
            }
          });
        }
        go.store(true);
        for (std::thread& thread : threads) thread.join();
        return 0;
      },
      110);
  ASSERT_EQ(code, 0);

  const std::string file = zqtest::readFile(tracetest::traceFile(home()));
  ASSERT_EQ(file.rfind("----------------------------------------\n", 0), 0u);
  ASSERT_GE(file.size(), 42u);
  EXPECT_EQ(file.substr(file.size() - 42), "\n--------------end of trace--------------\n");

  std::set<std::pair<int, int>> seen;
  std::map<std::string, int> lastN;       // per tag: messages in order
  std::map<std::string, bool> inScope;    // per tag: a scope is open
  std::map<std::string, int> scopeCount;  // per tag: matched scopes
  size_t bad = 0;
  for (const std::string& text : tracetest::splitLines(file)) {
    Line line;
    if (!tracetest::parseLine(text, line)) continue;
    const std::string tag = line.rest.substr(0, 2);
    const std::string body = line.rest.substr(3);
    int t = -1, n = -1, used = 0;
    unsigned level = 9;
    if (sscanf(body.c_str(), "[%u] - msg: t=%d n=%d %n", &level, &t, &n, &used) == 3) {
      const bool fresh = seen.insert({t, n}).second;
      const bool whole = body.substr(used) == padFor(t, n);
      const bool ordered = !lastN.count(tag) || lastN[tag] < n;
      const bool rightLevel = level == (n % 1000 == 999 ? 0u : 1u);
      if (!fresh || !whole || !ordered || !rightLevel || inScope[tag]) ++bad;
      lastN[tag] = n;
    } else if (body == "[2] / scope") {
      if (inScope[tag]) ++bad;
      inScope[tag] = true;
    } else if (tracetest::maskDuration(body) == "[2] \\ scope  <-- D usec") {
      if (!inScope[tag]) ++bad;
      inScope[tag] = false;
      ++scopeCount[tag];
    } else {
      ++bad;
    }
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_EQ(lastN.size(), static_cast<size_t>(kThreads));
  for (const auto& [tag, count] : scopeCount) EXPECT_EQ(count, kPerThread / 4) << tag;
}

TEST(TraceRing, TextsWrappingPastTheRingEndAreWhole) {
  // 1500 + 2047 bytes a round: the text ring wraps many times, also inside a
  // text; a 3000-character text is kept as its first 2047.
  constexpr int kRounds = 120;
  const int code = tracetest::runChild(home(), [] {
    TracingFacility* f = ZQTrace::getTracingFacility();
    for (int i = 0; i < kRounds; ++i) {
      std::string medium(1500, static_cast<char>('a' + i % 26));
      f->tracePrintfDo(Type::Message, "m", 1, "%04d%s", i, medium.c_str());
      f->tracePrintfDo(Type::Message, "l", 1, "%s", std::string(3000, 'L').c_str());
    }
    return 0;
  });
  ASSERT_EQ(code, 0);
  const std::string file = zqtest::readFile(tracetest::traceFile(home()));
  int found = 0;
  for (int i = 0; i < kRounds; ++i) {
    char id[8];
    snprintf(id, sizeof id, "%04d", i);
    const std::string expected =
        "- m: " + std::string(id) + std::string(1500, static_cast<char>('a' + i % 26)) + "\n";
    if (file.find(expected) != std::string::npos) ++found;
  }
  EXPECT_EQ(found, kRounds);
  // Each long line: its record prefix, then only 'L' up to the cut at 2047.
  size_t at = 0;
  int longLines = 0;
  for (int i = 0; (at = file.find("- l: ", at)) != std::string::npos; ++i) {
    const size_t start = file.rfind('\n', at) + 1;
    const std::string line = file.substr(start, 2047);
    EXPECT_EQ(line.find_first_not_of('L', at - start + 5), std::string::npos);
    const char next = file[start + 2047];  // the cut line has no line end
    EXPECT_TRUE(next == '[' || next == '*' || (next == '\n' && i + 1 == kRounds)) << next;
    ++longLines;
    at += 5;
  }
  EXPECT_EQ(longLines, kRounds);
}

TEST(TraceRing, TextWithAnEmbeddedNulDoesNotShrinkTheRing) {
  // The stored text ends at its first NUL; bytes after it would never be
  // consumed, and the ring would look full for ever after some 50000 of these.
  constexpr int kRecords = 80000;
  const int code = tracetest::runChild(home(), [] {
    TracingFacility* f = ZQTrace::getTracingFacility();
    for (int i = 0; i < kRecords; ++i) f->tracePrintfDo(Type::Message, "nul", 1, "a%cbc", 0);
    return 0;
  });
  ASSERT_EQ(code, 0) << "a hang is ended by the child's alarm";
  const std::string file = zqtest::readFile(tracetest::traceFile(home()));
  size_t lines = 0;
  for (const Line& line : tracetest::recordLines(file)) {
    EXPECT_EQ(line.rest, "AA [1] - nul: a");
    if (line.rest != "AA [1] - nul: a") break;
    ++lines;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kRecords));
}

TEST(TraceRing, ProducerThatFindsTheRingFullStartsTheWorkerAndIsMarked) {
  const int code = tracetest::runChild(home(), [] {
    TracingFacility* f = ZQTrace::getTracingFacility();
    for (int i = 0; i < 9999; ++i) f->traceDo(Type::Message, "fill", 1, nullptr, 0);
    if (std::filesystem::exists(tracetest::traceFile(home()))) return 2;  // no worker yet
    f->traceDo(Type::Message, "waited", 1, nullptr, 0);
    if (!std::filesystem::exists(tracetest::traceFile(home()))) return 3;
    return 0;
  });
  ASSERT_EQ(code, 0);
  const std::vector<Line> lines =
      tracetest::recordLines(zqtest::readFile(tracetest::traceFile(home())));
  ASSERT_EQ(lines.size(), 10000u);
  size_t marked = 0;
  for (size_t i = 0; i < 9999; ++i) marked += lines[i].mark == '*';
  EXPECT_EQ(marked, 0u);
  EXPECT_EQ(lines[9999].mark, '*');
  EXPECT_EQ(lines[9999].rest, "AA [1] - waited");
}

TEST(TraceRing, TextRingIsFullWhenTheNextTextNoLongerFitsBelowTheCapacity) {
  // 96 texts of 1023 characters take 96 * 1024 = 98304 bytes. A text of L
  // bytes (its NUL included) then fits only while 98304 < 100000 - L.
  struct Case {
    size_t characters;
    bool waits;
  };
  const Case cases[] = {{1694, false}, {1695, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.characters);
    std::filesystem::remove_all(home());
    const int code = tracetest::runChild(home(), [&] {
      TracingFacility* f = ZQTrace::getTracingFacility();
      const std::string full(1023, 'f');
      for (int i = 0; i < 96; ++i) f->tracePrintfDo(Type::Message, "fill", 1, "%s", full.c_str());
      if (std::filesystem::exists(tracetest::traceFile(home()))) return 2;  // no worker yet
      f->tracePrintfDo(Type::Message, "next", 1, "%s", std::string(c.characters, 'n').c_str());
      // Only a producer that waited for space has started the worker.
      return std::filesystem::exists(tracetest::traceFile(home())) == c.waits ? 0 : 3;
    });
    ASSERT_EQ(code, 0);
    const std::vector<Line> lines =
        tracetest::recordLines(zqtest::readFile(tracetest::traceFile(home())));
    ASSERT_EQ(lines.size(), 97u);
    for (size_t i = 0; i < 96; ++i) EXPECT_EQ(lines[i].mark, '[') << i;
    EXPECT_EQ(lines[96].mark, c.waits ? '*' : '[');
    EXPECT_EQ(lines[96].rest, "AA [1] - next: " + std::string(c.characters, 'n'));
  }
}

}  // namespace
