/*
 * Runs the text parsers, the parameter list helpers and the command line parser over tables of
 * inputs. A parser checks a text and, if given a list, appends one record whose type says how the
 * text was understood; on failure it leaves the list alone and puts the reason in g_last_error.
 * The table tests take each record out again, so that every row starts with an empty list.
 * parse_params builds such a list from argv and hands it to the caller, who releases it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cda/cda_params.h"
#include "cda/cda_result.h"

namespace {

// Gives each test an empty list and releases it at the end along with what it still holds. A test
// therefore frees only the records it has popped.
struct Params : ::testing::Test {
  slist* list = create_list(true);
  ~Params() override { release_params(list); }
  // gtest's ASSERT macros can't be used in a function that returns a value, so a wrong count is
  // only recorded here and an empty list yields null for the caller to assert on.
  param* only() {
    EXPECT_EQ(list->count, 1u);
    return list->head ? static_cast<param*>(list->head->data) : nullptr;
  }
};

constexpr int ANY = -1;
// The type and the numbers count only when error is null, and the numbers only for PARAM_BDF;
// elsewhere the zeros are fillers.
struct BdfCase {
  const char* text;
  const char* error;  // null: parses
  int type;
  int domain, bus, dev, func;  // ANY: the record's "any" value
};

// Numbers are decimal unless they start with 0x, so "58" is bus 58 and "3a" is a wrong symbol.
// Missing fields match anything. With two fields and no dot, a second value above 31 can't be a
// device: "1:58" is domain 1, bus 58, while "1:2" could be read two ways and is kept as text. In
// the same way 300 is too big for a bus and must be a domain, but 255 stays text. A dot fixes the
// last two fields as device and function, which is why "1:58.1" fails.
TEST_F(Params, BdfTexts) {
  const BdfCase cases[] = {
      {"0000:3a:00.0", "Wrong symbol in parameter", 0, 0, 0, 0, 0},
      {"0000:58:00.0", nullptr, PARAM_BDF, 0, 58, 0, 0},
      {"01:02.3", nullptr, PARAM_BDF, ANY, 1, 2, 3},
      {"1:2:3", nullptr, PARAM_BDF, 1, 2, 3, ANY},
      {"1:58", nullptr, PARAM_BDF, 1, 58, ANY, ANY},
      {"1:2", nullptr, PARAM_BDF_STRING, 0, 0, 0, 0},
      {"300", nullptr, PARAM_BDF, 300, ANY, ANY, ANY},
      {"255", nullptr, PARAM_BDF_STRING, 0, 0, 0, 0},
      {".3", nullptr, PARAM_BDF, ANY, ANY, ANY, 3},
      {"::3", nullptr, PARAM_BDF, ANY, ANY, 3, ANY},
      {"2.", "Wrong input parameter: no any valid numbers (func)", 0, 0, 0, 0, 0},
      {"1:58.1", "Wrong dot in parameter", 0, 0, 0, 0, 0},
      {"1:2:32", "Wrong input parameter", 0, 0, 0, 0, 0},
      {"65535:1", "Wrong value in parameter", 0, 0, 0, 0, 0},
      {"1:2:3:4", "Wrong colon in parameter", 0, 0, 0, 0, 0},
      {"0x1f:0x1f.0xf", nullptr, PARAM_BDF, ANY, 0x1F, 0x1F, 0xF},
      {"0x", "Wrong input parameter: no any valid numbers", 0, 0, 0, 0, 0},
      {"0x1234:0x3a:0x1f.0x7", nullptr, PARAM_BDF, 0x1234, 0x3A, 0, ANY},
      {"1 :2", "Wrong symbol in parameter", 0, 0, 0, 0, 0},
      {"40.1", "Wrong dev parameter", 0, 0, 0, 0, 0},
      {"1.2.", "Wrong dot in parameter", 0, 0, 0, 0, 0},
      {"", "Wrong input parameter: no any valid numbers", 0, 0, 0, 0, 0},
      {":", "Wrong input parameter: no any valid numbers (bdf)", 0, 0, 0, 0, 0},
      {"::", "Wrong input parameter: no any valid numbers (dev)", 0, 0, 0, 0, 0},
      {"1x:2", "Wrong symbol in parameter", 0, 0, 0, 0, 0},
  };
  for (const BdfCase& c : cases) {
    SCOPED_TRACE(c.text);
    const int rc = parse_bdf(c.text, list);
    if (c.error) {
      EXPECT_EQ(rc, CDA_ERR_INVALID_ARG);
      EXPECT_STREQ(g_last_error, c.error);
      EXPECT_EQ(list->count, 0u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    param* p = only();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, c.type);
    if (c.type == PARAM_BDF_STRING) {
      EXPECT_STREQ(p->bdf_str, c.text);
    } else {
      // The "any" marker is as wide as its field: 0xFFFF for the domain, 0xFF for the other three.
      EXPECT_EQ(p->bdf.domain, c.domain == ANY ? 0xFFFF : c.domain);
      EXPECT_EQ(p->bdf.bus, c.bus == ANY ? 0xFF : c.bus);
      EXPECT_EQ(p->bdf.dev, c.dev == ANY ? 0xFF : c.dev);
      EXPECT_EQ(p->bdf.func, c.func == ANY ? 0xFF : c.func);
    }
    // A popped record belongs to the test. Without this step the count checks of the next row
    // would fail.
    free(pop_data(list));
  }
}

struct IdCase {
  const char* text;
  const char* error;
  int type;
  uint32_t vid, did, cls;
};

// Digits are hexadecimal here with or without 0x. Two colons are needed for a PARAM_DIDVID record;
// with fewer, the text is kept as it is. An empty field means any: 0xFFFF for vid and did,
// 0xFFFFFFFF for cls. At least one field must narrow the match, so "ffff:ffff:" fails like "::",
// while "FFFF:FFFF:FFFFFF" passes because 0xFFFFFF is a real class value. "10000::" exceeds 16
// bits and "::1000000" exceeds 24.
TEST_F(Params, IdentifierTexts) {
  const IdCase cases[] = {
      {"10ee:8011:120000", nullptr, PARAM_DIDVID, 0x10EE, 0x8011, 0x120000},
      {"10ee::", nullptr, PARAM_DIDVID, 0x10EE, 0xFFFF, 0xFFFFFFFF},
      {"::1", nullptr, PARAM_DIDVID, 0xFFFF, 0xFFFF, 1},
      {"0x1E5C:0X0100:", nullptr, PARAM_DIDVID, 0x1E5C, 0x0100, 0xFFFFFFFF},
      {"FFFF:FFFF:FFFFFF", nullptr, PARAM_DIDVID, 0xFFFF, 0xFFFF, 0xFFFFFF},
      {"ffff:ffff:", "Wrong input parameter: no any valid numbers (cls)", 0, 0, 0, 0},
      {"::", "Wrong input parameter: no any valid numbers (cls)", 0, 0, 0, 0},
      {"10ee:8011", nullptr, PARAM_DIDVID_STRING, 0, 0, 0},
      {"8011", nullptr, PARAM_DIDVID_STRING, 0, 0, 0},
      {"", "Wrong input parameter: no any valid numbers", 0, 0, 0, 0},
      {":", "Wrong input parameter: no any valid numbers (did/vid)", 0, 0, 0, 0},
      {"10000::", "Wrong input parameter", 0, 0, 0, 0},
      {"::1000000", "Wrong input parameter", 0, 0, 0, 0},
      {"10eg::", "Wrong symbol g in parameter", 0, 0, 0, 0},
      {"1:2:3:", "Wrong colon in parameter", 0, 0, 0, 0},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.text);
    const int rc = parse_didvid(c.text, list);
    if (c.error) {
      EXPECT_EQ(rc, CDA_ERR_INVALID_ARG);
      EXPECT_STREQ(g_last_error, c.error);
      EXPECT_EQ(list->count, 0u);
      continue;
    }
    ASSERT_EQ(rc, 0);
    param* p = only();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, c.type);
    if (c.type == PARAM_DIDVID_STRING) {
      EXPECT_STREQ(p->didvid_str, c.text);
    } else {
      EXPECT_EQ(p->didvid.vid, c.vid);
      EXPECT_EQ(p->didvid.did, c.did);
      EXPECT_EQ(p->didvid.cls, c.cls);
    }
    free(pop_data(list));
  }
}

TEST(ParamParsers, WithoutAListTheTextIsOnlyChecked) {
  EXPECT_EQ(parse_bdf("0000:58:00.0", nullptr), 0);
  EXPECT_EQ(parse_bdf("1:58.1", nullptr), CDA_ERR_INVALID_ARG);
  EXPECT_EQ(parse_didvid("10ee:8011:", nullptr), 0);
}

struct RangeCase {
  const char* text;
  int rc;
  const char* error;
  uint64_t addr, end;
  uint8_t first, last;
};

// A plus sign gives a length and a colon an end address: "0x10+8" ends at 0x18, "16:0x20" at 0x20.
// Without either, the end equals the address. After the dot come one or two bit numbers; a single
// one fills both, and none leaves 0xFF. For a misplaced colon or dot, the values read before it
// are still stored, so "1+2+3" leaves 1 and 3.
TEST(ParamParsers, AddressRanges) {
  const RangeCase cases[] = {
      {"0x10+8.31:0", 0, nullptr, 0x10, 0x18, 31, 0},
      {"0x10", 0, nullptr, 0x10, 0x10, 0xFF, 0xFF},
      {"16:0x20", 0, nullptr, 16, 0x20, 0xFF, 0xFF},
      {"4.7", 0, nullptr, 4, 4, 7, 7},
      {"", 0, nullptr, 0, 0, 0xFF, 0xFF},
      {"1:2:3", -1, "Invalid colon place", 1, 2, 0xFF, 0xFF},
      {"1+2+3", -1, "Invalid colon place", 1, 3, 0xFF, 0xFF},
      {"1.2:3:4", -1, "Invalid colon place", 1, 1, 2, 3},
      {"1.2.3", -1, "Invalid dot place", 1, 1, 2, 2},
      {"12g", -1, "Invalid symbol", 0, 0, 0xFF, 0xFF},
      {"ff", -1, "Invalid symbol", 0, 0, 0xFF, 0xFF},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    // The parser has to overwrite these even for an empty text, and 99 would show up if it didn't.
    uint64_t addr = 99, end = 99;
    uint8_t first = 99, last = 99;
    // The last bit comes before the first in the argument list. For "31:0", first receives 31 and
    // last 0.
    EXPECT_EQ(parse_range_addr_with_bitfield(text.data(), &addr, &end, &last, &first), c.rc);
    if (c.error) {
      EXPECT_STREQ(g_last_error, c.error);
    }
    // The return code is tested first because a passing row has a null error, which must not be
    // compared with a std::string.
    if (c.rc == 0 || c.error != std::string("Invalid symbol")) {
      EXPECT_EQ(addr, c.addr);
      EXPECT_EQ(end, c.end);
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(last, c.last);
    }
  }
  uint64_t addr = 0;
  EXPECT_EQ(parse_range_addr_with_bitfield(nullptr, &addr, nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Empty string was provided as argument");
  char text[] = "1";
  EXPECT_EQ(parse_range_addr_with_bitfield(text, nullptr, nullptr, nullptr, nullptr), -1);
  EXPECT_STREQ(g_last_error, "Invalid address pointer");
  EXPECT_EQ(parse_range_addr_with_bitfield(text, &addr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(addr, 1u);
}

// Allocated with calloc because records are given back with free().
param* typed(int type) {
  auto* p = static_cast<param*>(calloc(1, sizeof(param)));
  p->type = type;
  return p;
}

// Follows the node links directly, so it doesn't disturb the position that next() keeps in the
// list. The pointers stay owned by the list.
std::vector<param*> contents(slist* list) {
  std::vector<param*> out;
  for (slist_node* n = list->head; n; n = n->next) out.push_back(static_cast<param*>(n->data));
  return out;
}

TEST_F(Params, LookupAndPop) {
  EXPECT_EQ(get_param_by_type(list, PARAM_DIDVID), nullptr);
  param* a = typed(PARAM_BDF);
  param* b = typed(PARAM_BDF_STRING);
  param* c = typed(PARAM_BDF);
  param* d = typed(PARAM_DIDVID);
  for (param* p : {a, b, c, d}) push_data(list, p);
  EXPECT_EQ(get_param_by_type(list, PARAM_BDF), a);
  EXPECT_EQ(next(list), nullptr) << "the lookup drained its walk";
  EXPECT_EQ(list->count, 4u);

  EXPECT_EQ(pop_param_by_type(list, PARAM_BDF_STRING), b);
  // Taking out a record from the middle rotates the list: what stood before it goes to the back,
  // so a, b, c, d without b becomes c, d, a. That makes a, though pushed first, the last PARAM_BDF
  // below.
  EXPECT_EQ(contents(list), (std::vector<param*>{c, d, a}));
  free(b);
  EXPECT_EQ(pop_param_by_type(list, PARAM_COMMON_INT), nullptr);
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(pop_last_param_by_type(list, PARAM_BDF), a);
  free(a);
  EXPECT_EQ(list->count, 2u);
  EXPECT_EQ(get_param_by_type(list, PARAM_BDF), c);

  EXPECT_EQ(get_param_by_type(nullptr, PARAM_BDF), nullptr);
  EXPECT_STREQ(g_last_error, "Wrong parameters pointer");
  EXPECT_EQ(pop_param_by_type(nullptr, PARAM_BDF), nullptr);
  EXPECT_EQ(release_params(nullptr), -1);
}

TEST_F(Params, AddedParametersOwnTheirTexts) {
  char text[] = "first";
  EXPECT_EQ(add_param(list, PARAM_COMMON_STRING, text), 0);
  // Changing the caller's buffer must not reach the stored text, which shows that it was copied.
  text[0] = 'X';
  EXPECT_EQ(add_param(list, PARAM_COMMON_INT, 42), 0);
  EXPECT_EQ(add_param(list, PARAM_SESSION_STRING, "session"), 0);
  EXPECT_EQ(add_param(list, PARAM_BDF, 1), CDA_ERR_NOT_SUPPORTED);
  auto all = contents(list);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_STREQ(all[0]->text, "first");
  EXPECT_EQ(all[1]->value, 42);
  EXPECT_STREQ(all[2]->text, "session");
  // A null list isn't an error: the value is dropped and the call succeeds.
  EXPECT_EQ(add_param(nullptr, PARAM_COMMON_STRING, "dropped"), 0);
}

TEST_F(Params, ListDevicesRequestIsTheFirstCommonString) {
  EXPECT_FALSE(req_list_devices(list));
  add_param(list, PARAM_COMMON_STRING, "please listdevices");
  EXPECT_TRUE(req_list_devices(list));
  slist* other = create_list(true);
  add_param(other, PARAM_COMMON_STRING, "something");
  add_param(other, PARAM_COMMON_STRING, "ListDevices");
  // The search stops at the first common string, so the match in the second one doesn't count.
  EXPECT_FALSE(req_list_devices(other));
  release_params(other);
  EXPECT_FALSE(req_list_devices(nullptr));
}

// parse_params over a command line.
struct CommandLine {
  std::vector<std::string> args;
  // These point into the strings of args, so args must not change once they are filled in, and a
  // copied object would still point at the original's texts.
  std::vector<char*> argv;
  explicit CommandLine(std::vector<std::string> a) : args(std::move(a)) {
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(args.size()); }
};

struct Callback {
  std::vector<std::string> seen;
  // Writes each call down as option=argument@index, for example "q=@-1" for an option without an
  // argument.
  static int call(const void* ctx, int opt, char* arg, int index, int, void*) {
    auto* self = const_cast<Callback*>(static_cast<const Callback*>(ctx));
    self->seen.push_back(std::string(1, static_cast<char>(opt)) + "=" + (arg ? arg : "") + "@" +
                         std::to_string(index));
    return 0;
  }
};

TEST(ParseParams, BuildsTheListFromTheCommandLine) {
  testing::internal::CaptureStdout();
  CommandLine cl({"app", "-s", "0000:58:00.0", "-d", "10ee:8011:", "-L", "-n", "0x10", "-S", "sess",
                  "-x", "7", "-m", "-q", "-m", "pos1", "pos2"});
  Callback cb;
  void* params = nullptr;
  ASSERT_EQ(parse_params(&cb, "app", "x:q", "usage", Callback::call, cl.argc(), cl.argv.data(),
                         &params),
            0);
  testing::internal::GetCapturedStdout();
  auto* list = static_cast<slist*>(params);
  auto all = contents(list);
  std::vector<int> types;
  for (param* p : all) types.push_back(p->type);
  // Options keep their command line order and positional texts come last. -x and -q belong to the
  // caller's own option string, so they go to the callback and leave no record.
  EXPECT_EQ(types, (std::vector<int>{PARAM_BDF, PARAM_DIDVID, PARAM_COMMON_STRING, PARAM_COMMON_INT,
                                     PARAM_SESSION_STRING, PARAM_POSITIONAL_STRING,
                                     PARAM_POSITIONAL_STRING}));
  EXPECT_EQ(all[3]->value, 16);
  EXPECT_STREQ(all[4]->text, "sess");
  // Positional texts are numbered from 0 among themselves, not by their place in argv.
  EXPECT_EQ(all[5]->positional.pos, 0);
  EXPECT_STREQ(all[5]->positional.text, "pos1");
  EXPECT_EQ(all[6]->positional.pos, 1);
  ASSERT_EQ(cb.seen.size(), 2u);
  EXPECT_EQ(cb.seen[0].substr(0, 4), "x=7@");
  EXPECT_EQ(cb.seen[1], "q=@-1");
  release_params(list);
}

TEST(ParseParams, ASecondCallParsesAgain) {
  // getopt keeps its place between calls; the parser must start afresh.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    CommandLine cl({"app", "-s", "1:2:3", "-L"});
    void* params = nullptr;
    ASSERT_EQ(parse_params(nullptr, "app", "", "", nullptr, cl.argc(), cl.argv.data(), &params), 0);
    EXPECT_EQ(static_cast<slist*>(params)->count, 2u);
    release_params(params);
  }
}

TEST(ParseParams, FailuresReleaseTheListAndReport) {
  struct Case {
    std::vector<std::string> args;
    const char* options;
    const char* error;
  };
  // -z is unknown to the parser. -y is declared by the caller, but there is no callback to handle
  // it, so it is reported as not implemented.
  const Case cases[] = {
      {{"app", "-z"}, "", "Unrecognized option: -z"},
      {{"app", "-s"}, "", "Option -s requires an operand"},
      {{"app", "-y"}, "y", "Not implemented option: -y\n"},
      {{"app", "-H", "mod"}, "", "Not implemented option: -H\n"},
      {{"app", "-s", "1:58.1"}, "", "Wrong dot in parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    CommandLine cl(c.args);
    // A marker that is never dereferenced. A failed call must leave it alone, so the caller has
    // nothing to release.
    void* params = reinterpret_cast<void*>(0x1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_params(nullptr, "app", c.options, "usage text", nullptr, cl.argc(),
                           cl.argv.data(), &params),
              -1);
    // Capturing ends before the checks, so that their failure messages aren't swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(g_last_error, c.error);
    EXPECT_EQ(params, reinterpret_cast<void*>(0x1)) << "nothing handed out";
    EXPECT_NE(out.find("usage: app [options]"), std::string::npos);
  }
}

TEST(ParseParams, HelpPrintsUsageAndGoesOn) {
  CommandLine cl({"tool", "-h", "-L"});
  testing::internal::CaptureStdout();
  void* params = nullptr;
  EXPECT_EQ(parse_params(nullptr, "tool", "", "my usage", nullptr, cl.argc(), cl.argv.data(),
                         &params),
            0);
  const std::string out = testing::internal::GetCapturedStdout();
  // rfind from position 0 tests that the output starts with this text.
  EXPECT_EQ(out.rfind("\nusage: tool [options]\nmy usage\n", 0), 0u);
  EXPECT_EQ(static_cast<slist*>(params)->count, 1u);
  release_params(params);
  // An argc of 1 hides the options, and a caller that doesn't want the list may pass null for it.
  EXPECT_EQ(parse_params(nullptr, "tool", "", "", nullptr, 1, cl.argv.data(), nullptr), 0);
}

}  // namespace
