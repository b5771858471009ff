/*
 * Checks how error reports are worded, thrown, collected, logged and traced. Many tests go through
 * thrownText, which calls errorAdd with one fixed source place and hands back the exception's
 * text, so expected strings can be written out in full; raise and raiseWrapped do the same for the
 * macros, whose place is the line they stand on. The process-wide collection and the log under
 * HOME are shared state, so tests on them either count from a starting value or expect a log with
 * nothing in it yet.
 */
#include "Utilities/ErrorHandling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"
#include "Utilities/FileHelper.h"
#include "trace_test_support.h"

using ZQ::ErrorType;
using ZQ::ZQErrorID;
using ZQ::ErrorHandling::errorAdd;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

namespace zqtest_errors {

// Reports from a known place, so the location text can be asserted.
constexpr int kRaiseLine = __LINE__ + 2;
// Keep the ZQ_ERROR call on the line right after this one: kRaiseLine counts two down from its own
// line, so an extra line here would make the expected location wrong.
[[noreturn]] void raise(int value) {
  ZQ_ERROR(ErrorType::ERROR, ZQErrorID::INCORRECT_PARAMETER, "value " + std::to_string(value));
}
// Five lines down from here is the ZQ_ERROR_CONTINUED call, whose line number the nested report
// must carry; adding or removing a line in between means changing the 5.
constexpr int kWrapLine = __LINE__ + 5;
[[noreturn]] void raiseWrapped() {
  try {
    raise(7);
  } catch (const ZQException& e) {
    ZQ_ERROR_CONTINUED(ErrorType::CRITICAL, "while wrapping", e.what());
  }
}
}  // namespace zqtest_errors

namespace {

// Raises one report from a fixed place and returns its full text. errorAdd is expected to throw
// whatever the severity, WARNING and VALIDATION included; if it returns, the test fails and the
// result is empty.
std::string thrownText(ErrorType type, ZQErrorID code, const std::string& message,
                       const std::string& previous = {}) {
  try {
    errorAdd("/src/LCL/TaviDevicePcie.cpp", "321", "void LCL::TaviDevicePcie::checkInit()", type,
             code, message, previous);
  } catch (const ZQException& e) {
    return e.what();
  }
  ADD_FAILURE() << "errorAdd returned";
  return {};
}

// HOME is read on each call, so changing it changes the result. The name carries no number, which
// fits only while this process has the first log name.
std::string logPath() {
  std::string module;
  ZQ::FileHelper::module_path(nullptr, &module, false);
  return std::string(std::getenv("HOME")) + "/.local/share/Zenquor/traces/" + module +
         ".zq_log.txt";
}

// "Wed Jun 30 21:49:08 1993\n", the calendar form of ctime_r.
const char* const kTimeRe = "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";

TEST(ErrorCodes, EveryCodeHasItsFixedText) {
  const std::vector<const char*> texts = {
      "Success", "Success", "Functionality is not implemented", "Functionality is not supported",
      "Subsystem is not initialized", "Incorrect value of parameter", "Timeout detected",
      "Insufficient memory", "Operation failed", "Invalid address", "Incorrect value",
      "Resource access error", "Overflow is detected", "File not found", "Device not found",
      "Null pointer passed", "Inconsistent data structure", "Loading model failed",
      "File writing failure", "File reading failure", "File operation failed", "Parsing error",
      "Directory not found", "Device access error", "Device is busy", "Version is not supported",
      "Failure in compiler stage", "Failed to satisfy user-specified constraints",
      "Firmware load failed", "<continued>", "Execution failed", "OS error"};
  for (uint32_t code = 0; code < texts.size(); ++code)
    EXPECT_STREQ(ZQ::ErrorHandling::code2str(static_cast<ZQErrorID>(code)), texts[code]) << code;
  // 32 is the first code past the table. The result there has to be an empty string and not a null
  // pointer, which EXPECT_STREQ tells apart.
  for (uint32_t code : {32u, 1000u, 0xFFFFFFFFu})
    EXPECT_STREQ(ZQ::ErrorHandling::code2str(static_cast<ZQErrorID>(code)), "") << code;
}

// The file keeps what follows its last slash, so "some/folder/" leaves nothing. The function is
// cut at its parameter list and then keeps what follows the last blank, which drops the return
// type: "int A::get(int) const" becomes "A::get", and without a parenthesis "no_paren with blanks"
// becomes "blanks".
TEST(ErrorLocation, FileNameLineAndShortFunctionName) {
  struct Case {
    const char* file;
    const char* line;
    const char* func;
    const char* expected;
  };
  const Case cases[] = {
      {"/work/Utilities/src/FileHelper.cpp", "444",
       "static std::vector<T> ZQ::FileHelper::file2vector(const std::string&) [with T = unsigned "
       "char]",
       "FileHelper.cpp: 444 [ZQ::FileHelper::file2vector]"},
      {"LCL/TaviDevicePcie.cpp", "12", "void LCL::TaviDevicePcie::checkInit()",
       "TaviDevicePcie.cpp: 12 [LCL::TaviDevicePcie::checkInit]"},
      {"a.cpp", "9", "int A::get(int) const", "a.cpp: 9 [A::get]"},
      {"plain.cpp", "7", "main", "plain.cpp: 7 [main]"},
      {"some/folder/", "3", "void f()", ": 3 [f]"},
      {"x.cpp", "1", "no_paren with blanks", "x.cpp: 1 [blanks]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ZQ::ErrorHandling::location2str(c.file, c.line, c.func), c.expected) << c.func;
}

// An empty part keeps its line end: the WARNING case has a blank line before the location, and
// code 32, which has no text, leaves the severity alone on its line. Percent signs must come out
// unchanged, so a message can't serve as a format.
TEST(ErrorText, ComposedFromSeverityCodeMessageAndLocation) {
  const std::string where = "TaviDevicePcie.cpp: 321 [LCL::TaviDevicePcie::checkInit]\n";
  struct Case {
    ErrorType type;
    uint32_t code;
    const char* message;
    std::string expected;
  };
  const Case cases[] = {
      {ErrorType::ERROR, 5, "bad mask", "[ERROR]Incorrect value of parameter\nbad mask\n" + where},
      {ErrorType::CRITICAL, 8, "it broke", "[CRITICAL]Operation failed\nit broke\n" + where},
      {ErrorType::WARNING, 0, "", "[WARNING]Success\n\n" + where},
      {ErrorType::VALIDATION, 16, "x", "[VALIDATION]Inconsistent data structure\nx\n" + where},
      {ErrorType::ERROR, 32, "out of table", "[ERROR]\nout of table\n" + where},
      {ErrorType::ERROR, 3, "100% %d %s", "[ERROR]Functionality is not supported\n100% %d %s\n" + where},
  };
  for (const Case& c : cases)
    EXPECT_EQ(thrownText(c.type, static_cast<ZQErrorID>(c.code), c.message), c.expected)
        << c.message;
}

TEST(ErrorText, PreviousTextComesFirstWithAnEllipsisLine) {
  EXPECT_EQ(thrownText(ErrorType::ERROR, ZQErrorID::CONTINUED, "outer", "[ERROR]Timeout detected\ninner\nx.cpp: 1 [f]\n"),
            "[ERROR]Timeout detected\ninner\nx.cpp: 1 [f]\n...\n"
            "[ERROR]<continued>\nouter\nTaviDevicePcie.cpp: 321 [LCL::TaviDevicePcie::checkInit]\n");
}

TEST(ErrorMacros, CarryTheCallersPlaceAndChainNestedReports) {
  const std::string inner = "[ERROR]Incorrect value of parameter\nvalue 7\nerror_handling_test.cpp: " +
                            std::to_string(zqtest_errors::kRaiseLine) + " [zqtest_errors::raise]\n";
  try {
    zqtest_errors::raise(7);
  } catch (const ZQException& e) {
    EXPECT_EQ(e.what(), inner);
  }
  try {
    zqtest_errors::raiseWrapped();
  } catch (const ZQException& e) {
    EXPECT_EQ(e.what(), inner + "...\n[CRITICAL]<continued>\nwhile wrapping\nerror_handling_test.cpp: " +
                            std::to_string(zqtest_errors::kWrapLine) +
                            " [zqtest_errors::raiseWrapped]\n");
  }
}

// A VALIDATION report is thrown like the others but leaves no record. The count is relative
// because the process shares the collection, and it can grow by one only while below the limit of
// 101.
TEST(ErrorCollection, KeepsEveryRecordButValidationOnes) {
  auto& collection = ZQ::ErrorHandling::get_error_collection();
  const size_t before = collection.records().size();
  const std::string kept = thrownText(ErrorType::ERROR, ZQErrorID::TIMEOUT, "kept");
  thrownText(ErrorType::VALIDATION, ZQErrorID::TIMEOUT, "not kept");
  const auto records = collection.records();
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().message, kept);
  EXPECT_EQ(records.back().code, 6u);
  EXPECT_EQ(records.back().type, 2u);
}

// Uses a collection of its own so that the counts start at zero. Of r0 to r149 the oldest 49 are
// dropped, r0 to r48, which leaves 101 records beginning with r49.
TEST(ErrorCollection, HoldsTheLatest101AndTheWorstSeverity) {
  ZQ::ErrorHandling::ErrorCollection collection;
  for (int i = 0; i < 150; ++i)
    collection.add({"r" + std::to_string(i), 8, static_cast<uint32_t>(ErrorType::ERROR)});
  const auto records = collection.records();
  ASSERT_EQ(records.size(), 101u);
  EXPECT_EQ(records.front().message, "r49");
  EXPECT_EQ(records.back().message, "r149");
  EXPECT_EQ(collection.worstSeverity(), 2);

  // The worst severity only rises: CRITICAL lifts it from 2 to 3, and the ERROR and WARNING added
  // after it don't bring it down.
  collection.add({"c", 8, static_cast<uint32_t>(ErrorType::CRITICAL)});
  EXPECT_EQ(collection.worstSeverity(), 3);
  collection.add({"e", 8, static_cast<uint32_t>(ErrorType::ERROR)});
  collection.add({"w", 8, static_cast<uint32_t>(ErrorType::WARNING)});
  EXPECT_EQ(collection.worstSeverity(), 3);
  EXPECT_EQ(collection.records().size(), 101u);
}

// The whole file is matched from its first byte, so this needs a log with no earlier report in it.
// The VALIDATION report is expected here although the collection leaves it out.
TEST(ErrorLog, FirstErrorCreatesTheLogWithItsHeaderThenEachRecordWithItsTime) {
  const std::string first = thrownText(ErrorType::ERROR, ZQErrorID::FILE_NOT_FOUND, "50% of %s %d");
  const std::string second = thrownText(ErrorType::VALIDATION, ZQErrorID::PARSING_ERROR, "second");
  const std::string log = zqtest::readFile(logPath());
  const std::string time = kTimeRe;
  // The texts go into a regular expression, where the brackets of "[ERROR]" and the dots would
  // have a meaning of their own, so such characters get a backslash.
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (std::string("\\^$.|?*+()[]{}%").find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return out;
  };
  EXPECT_THAT(log, MatchesRegex("Started: " + time + " -{40}\n" + time + escape(first) + time +
                                escape(second)));
}

TEST(ErrorLog, UnusableHomeFolderLeavesTheErrorItself) {
  // A HOME below a regular file: no folder, so no log; the error still reads whole.
  zqtest::writeFile("not_a_folder", "x");
  setenv("HOME", (zqtest::workDir() + "/not_a_folder/home").c_str(), 1);
  EXPECT_EQ(thrownText(ErrorType::ERROR, ZQErrorID::TIMEOUT, "still here"),
            "[ERROR]Timeout detected\nstill here\nTaviDevicePcie.cpp: 321 "
            "[LCL::TaviDevicePcie::checkInit]\n");
  EXPECT_FALSE(ZQ::FileLogger::get_FileLogger()._log("%s", "more"));
}

TEST(ErrorTrace, EachReportIsOneLevelZeroMessageNamedBySeverity) {
  const std::string home = zqtest::workDir() + "/home";
  ASSERT_EQ(tracetest::runChild(home, [] {
              for (ErrorType type : {ErrorType::ERROR, ErrorType::VALIDATION}) {
                try {
                  errorAdd("/src/x.cpp", "17", "void ns::f(int)", type, ZQErrorID::TIMEOUT,
                           "100% %d %s", "[CRITICAL]earlier\n");
                } catch (const ZQException&) {
                }
              }
              return 0;
            }),
            0);
  std::vector<std::string> rests;
  for (const auto& line : tracetest::recordLines(zqtest::readFile(tracetest::traceFile(home))))
    rests.push_back(line.rest);
  // Neither the earlier text nor the code's text is traced; '%' stays as it is.
  EXPECT_EQ(rests, (std::vector<std::string>{"AA [0] - [ERROR]: 100% %d %s | x.cpp: 17 [ns::f]",
                                             "AA [0] - [VALIDATION]: 100% %d %s | x.cpp: 17 [ns::f]"}));
}

// Reported from an exit handler registered before the logger and the error
// collection exist, so it runs after any static of theirs would be destroyed.
void reportAtExit() {
  try {
    errorAdd("exit.cpp", "1", "void atExit()", ErrorType::ERROR, ZQErrorID::OPERATION_FAILED,
             "reported at exit", "");
  } catch (const ZQException&) {
  }
}

TEST(ErrorLog, ErrorsReportedAtExitAreStillKeptAndLogged) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit handlers run in reverse order of registration, so this one has to be registered before
    // the first report creates the statics. The child must also leave through std::exit, as _exit
    // would skip the handler.
    std::atexit(reportAtExit);
    thrownText(ErrorType::ERROR, ZQErrorID::TIMEOUT, "before exit");
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string log = zqtest::readFile(logPath());
  EXPECT_THAT(log, HasSubstr("before exit"));
  EXPECT_THAT(log, HasSubstr("[ERROR]Operation failed\nreported at exit\nexit.cpp: 1 [atExit]\n"));
}

// 8 threads with 10 reports each make 80 records, which fit under the limit of 101 only if at most
// 21 were there before.
TEST(ErrorLog, ConcurrentReportsAreAllKeptAndLoggedWhole) {
  auto& collection = ZQ::ErrorHandling::get_error_collection();
  const size_t before = collection.records().size();
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        thrownText(ErrorType::ERROR, ZQErrorID::DEVICE_BUSY,
                   "thread " + std::to_string(t) + " report " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(collection.records().size(), before + kThreads * kEach);
  const std::string log = zqtest::readFile(logPath());
  // The text searched for runs from the severity over the message to the start of the location, so
  // a record broken up by another thread's output would not be found.
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_THAT(log, HasSubstr("[ERROR]Device is busy\nthread " + std::to_string(t) + " report " +
                                 std::to_string(i) + "\nTaviDevicePcie.cpp"));
}

}  // namespace
