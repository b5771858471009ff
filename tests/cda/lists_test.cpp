/*
 * Checks the linked list, the option container built on it and a few operating-system helpers. A
 * walk starts with iterate and goes on with next; its place is kept in an iterator record chained
 * on the list, which is released when next runs off the end. An option container is itself an
 * slist, so tests cast it to look at the count and the nodes. Refused calls are recognised by the
 * text in g_last_error, which has to be checked before another failure replaces it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TraceOutput.h"
#include "cda/cda_list.h"
#include "cda/cda_log.h"
#include "cda/cda_result.h"

namespace {

// The list stores pointers and the tests compare addresses, so the values play no part.
int A = 1, B = 2, C = 3;

// GoogleTest builds a new fixture for each test, so each starts with an empty list. Freeing the
// list leaves the elements alone, which these globals rely on.
struct ListFixture : ::testing::Test {
  slist* list = create_list(true);
  void fill() {
    push_data(list, &A);
    push_data(list, &B);
    push_data(list, &C);
  }
  ~ListFixture() override { free_list(list); }
};

TEST_F(ListFixture, WalkVisitsInOrderThenEnds) {
  fill();
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(iterate(list), &A);
  EXPECT_EQ(next(list), &B);
  EXPECT_EQ(next(list), &C);
  EXPECT_EQ(next(list), nullptr);
  EXPECT_EQ(list->iterators, nullptr) << "the finished walk released its iterator";
  // With the iterator gone, a further next returns null and does not start over.
  EXPECT_EQ(next(list), nullptr);
}

TEST_F(ListFixture, EmptyListHasNoWalk) {
  // No iterator is created for an empty list, so there is nothing to finish or release.
  EXPECT_EQ(iterate(list), nullptr);
  EXPECT_EQ(list->iterators, nullptr);
  EXPECT_EQ(next(list), nullptr);
  EXPECT_EQ(pop_data(list), nullptr);
  EXPECT_EQ(remove_data(list, &A), nullptr);
}

TEST_F(ListFixture, RemovalDuringWalkKeepsThePlace) {
  fill();
  ASSERT_EQ(iterate(list), &A);
  // B is the very element that next would have returned. The walk stands on A and must now go on
  // to C without touching the removed node.
  EXPECT_EQ(remove_data(list, &B), &B);
  EXPECT_EQ(next(list), &C);
  EXPECT_EQ(next(list), nullptr);

  push_data(list, &B);  // A, C, B
  ASSERT_EQ(iterate(list), &A);
  EXPECT_EQ(remove_data(list, &B), &B);  // the tail, not where the walk stands
  EXPECT_EQ(next(list), &C);
  EXPECT_EQ(next(list), nullptr);
  // The tail has to move back to C, or the next push would link onto a removed node.
  EXPECT_EQ(list->tail->data, &C);
}

TEST_F(ListFixture, RemovingTheLastElementEndsEveryWalk) {
  push_data(list, &A);
  ASSERT_EQ(iterate(list), &A);
  // Pops the element on which the walk stands. The iterator goes at once, as it would otherwise
  // point at a freed node.
  EXPECT_EQ(pop_data(list), &A);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  EXPECT_EQ(list->iterators, nullptr);
  push_data(list, &B);
  EXPECT_EQ(list->head->data, &B);
}

TEST_F(ListFixture, RemoveUnknownChangesNothing) {
  fill();
  // Popping A, B, C afterwards shows that the failed search left the links intact and that the
  // list is first in, first out.
  int other = 9;
  EXPECT_EQ(remove_data(list, &other), nullptr);
  EXPECT_EQ(list->count, 3u);
  EXPECT_EQ(pop_data(list), &A);
  EXPECT_EQ(pop_data(list), &B);
  EXPECT_EQ(pop_data(list), &C);
}

TEST_F(ListFixture, IterateAgainRestartsTheSameWalker) {
  fill();
  iterate(list);
  next(list);
  // The walk stands on B here. Restarting must reuse this record; a second one would show up in
  // link.
  slist_iterator* first = list->iterators;
  EXPECT_EQ(iterate(list), &A);
  EXPECT_EQ(list->iterators, first);
  EXPECT_EQ(first->link, nullptr);
  EXPECT_EQ(next(list), &B);
}

TEST_F(ListFixture, SharedAndPerThreadWalkersAreApart) {
  fill();
  EXPECT_EQ(iterate(list, false), &A);
  EXPECT_EQ(iterate(list, false), &A) << "restarts the shared walker";
  EXPECT_EQ(list->iterators->link, nullptr);
  // Passing false selects the walker common to all threads, marked by per_thread 0; the other
  // tests use the default kind.
  EXPECT_EQ(list->iterators->per_thread, 0);
}

TEST(Lists, RefuseMissingOrCorruptRecords) {
  int data = 0;
  push_data(nullptr, &data);
  EXPECT_STREQ(g_last_error, "List pointer is NULL");
  slist fake{};
  // The size field is how a list is recognised. A wrong value must make each call return without
  // changing the record.
  fake.size = 12;  // not a list
  push_data(&fake, &data);
  EXPECT_STREQ(g_last_error, "List structure is corrupted");
  EXPECT_EQ(fake.count, 0u);
  EXPECT_EQ(fake.head, nullptr);
  EXPECT_EQ(iterate(&fake), nullptr);
  EXPECT_EQ(next(&fake), nullptr);
  EXPECT_EQ(pop_data(&fake), nullptr);
  EXPECT_EQ(remove_data(&fake, &data), nullptr);
}

TEST(Lists, FreeingWithAnUnfinishedWalk) {
  zqtest::TraceOutput trace;
  // Turns the log category on for this test; the message about the unfinished walk is expected
  // through it.
  __zq_trace_CDA_LOG_COMMON = 1;
  slist* list = create_list(true);
  slist* other = create_list(true);
  int a = 0, b = 0;
  for (slist* l : {list, other}) {
    push_data(l, &a);
    push_data(l, &b);
    ASSERT_EQ(iterate(l), &a);
  }
  // The expected text is built before free_list, because the iterator's address cannot be read
  // from the list afterwards.
  char expected[128];
  snprintf(expected, sizeof expected, "[1] List %p incomplete iterator %p", static_cast<void*>(list),
           static_cast<void*>(list->iterators));
  free_list(list);  // releases the iterator and the nodes; the data stays ours
  EXPECT_THAT(trace.messages("CDA Log"), ::testing::ElementsAre(expected));
  // Another list's walk goes on where it stood.
  EXPECT_EQ(other->count, 2u);
  // Both walks stood on their first element, so b comes next if freeing the first list left this
  // iterator alone.
  EXPECT_EQ(next(other), &b);
  EXPECT_EQ(next(other), nullptr);
  EXPECT_EQ(other->iterators, nullptr);
  free_list(other);
}

TEST(Lists, ThreadsWalkOneListEachOnItsOwn) {
  slist* list = create_list(true);
  std::vector<int> values(200);
  for (int& v : values) push_data(list, &v);
  // Creating and releasing a walker changes the chain, so those steps take
  // turns, as callers of this layer arrange; the walks themselves overlap.
  std::atomic<int> turn{0}, started{0}, walked{0}, release_turn{0};
  // Each thread appends to its own inner vector, so the results need no lock.
  std::vector<std::vector<void*>> seen(2);
  auto walker = [&](int me) {
    while (turn.load() != me) std::this_thread::yield();
    // Thread 0 creates its walker first and then passes the turn to thread 1. The started counter
    // holds both back until the two walkers exist.
    seen[me].push_back(iterate(list));
    turn.store(1 - me);
    started++;
    while (started.load() < 2) std::this_thread::yield();
    // iterate has given the first of the 200 values, so 199 calls fetch the rest and none of them
    // releases a walker.
    for (size_t i = 1; i < values.size(); ++i) seen[me].push_back(next(list));
    walked++;
    while (walked.load() < 2) std::this_thread::yield();
    while (release_turn.load() != me) std::this_thread::yield();
    // This call runs off the end and releases the walker. It waits until both threads have
    // finished walking, then they take turns again. The null it returns is entry 201.
    seen[me].push_back(next(list));
    release_turn.store(1 - me);
  };
  std::thread t0(walker, 0), t1(walker, 1);
  t0.join();
  t1.join();
  for (const auto& s : seen) {
    ASSERT_EQ(s.size(), values.size() + 1);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(s[i], &values[i]);
    EXPECT_EQ(s.back(), nullptr);
  }
  EXPECT_EQ(list->iterators, nullptr);
  free_list(list);
}

struct OptionsFixture : ::testing::Test {
  void* opts = create_opts();
  ~OptionsFixture() override { realease_opts(opts); }
};

TEST_F(OptionsFixture, FindsTheFirstOfATypeAndDrainsItsWalk) {
  // Begins with the same type and size fields as an option. The size of 20 reaches to the end of
  // payload (4 + 4 padding + 8 + 4), without the tail padding. Added first, it has to be skipped
  // by the search.
  struct {
    uint32_t type;
    uint64_t size;
    uint32_t payload;
  } other{2, 20, 7};
  bar_option bar{OPTION_BAR, sizeof(bar_option), 32, 2};
  add_opt(opts, &other);
  add_opt(opts, &bar);
  bar.bar = 9;  // the list holds its own copy
  auto* found = reinterpret_cast<bar_option*>(get_opt_by_type(opts, OPTION_BAR));
  ASSERT_NE(found, nullptr);
  EXPECT_NE(static_cast<void*>(found), static_cast<void*>(&bar));
  EXPECT_EQ(found->bar, 2);
  EXPECT_EQ(found->width, 32);
  // The search uses the list's own walk, so it has to finish it even after a match; otherwise this
  // call would continue from there.
  EXPECT_EQ(next(static_cast<slist*>(opts)), nullptr) << "the search walked to the end";
  EXPECT_EQ(get_opt_by_type(opts, OPTION_TYPE_3), nullptr);
}

TEST_F(OptionsFixture, InvalidOptionsAreRefused) {
  struct Case {
    uint32_t type;
    uint64_t size;
  };
  // Types 4 and 0 are refused despite a usable size, and size 0 is refused despite a valid type.
  for (const Case& c : {Case{4, 24}, Case{0, 24}, Case{1, 0}}) {
    option bad{c.type, c.size};
    add_opt(opts, &bad);
    EXPECT_STREQ(g_last_error, "Invalid option") << c.type << "/" << c.size;
  }
  add_opt(opts, nullptr);
  EXPECT_STREQ(g_last_error, "Invalid option");
  EXPECT_EQ(static_cast<slist*>(opts)->count, 0u);
  bar_option bar{OPTION_BAR, sizeof(bar_option), 32, 0};
  add_opt(nullptr, &bar);
  EXPECT_STREQ(g_last_error, "Wrong options pointer");
  EXPECT_EQ(get_opt_by_type(nullptr, OPTION_BAR), nullptr);
  EXPECT_STREQ(g_last_error, "Wrong options pointer");
}

TEST_F(OptionsFixture, CopyKeepsValidOptionsInOrderAndRemoveFrees) {
  bar_option first{OPTION_BAR, sizeof(bar_option), 32, 1};
  bar_option second{OPTION_BAR, sizeof(bar_option), 32, 4};
  add_opt(opts, &first);
  add_opt(opts, &second);
  // A damaged record inside the list is skipped by the copy.
  auto* list = static_cast<slist*>(opts);
  // Damages the second record in place, so the copy should hold just the first one, with bar 1.
  static_cast<option*>(list->tail->data)->type = 7;
  void* copy = copy_opts(opts);
  EXPECT_STREQ(g_last_error, "Invalid option");
  ASSERT_EQ(static_cast<slist*>(copy)->count, 1u);
  auto* kept = reinterpret_cast<bar_option*>(get_opt_by_type(copy, OPTION_BAR));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->bar, 1);
  // Takes the pointer that the search returned, which is the list's own record and not the
  // caller's original.
  remove_opt(copy, kept);
  EXPECT_EQ(static_cast<slist*>(copy)->count, 0u);
  realease_opts(copy);
  // Puts the type back so that the following calls see a valid record again.
  static_cast<option*>(list->tail->data)->type = OPTION_BAR;

  option zero{OPTION_BAR, 0};
  remove_opt(opts, &zero);
  EXPECT_STREQ(g_last_error, "Wrong option pointer");
  EXPECT_EQ(list->count, 2u);

  // Copying from null records an error but still yields an empty container, which must be released
  // like any other.
  void* empty = copy_opts(nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(g_last_error, "List pointer is NULL");
  EXPECT_EQ(static_cast<slist*>(empty)->count, 0u);
  realease_opts(empty);
}

TEST(OsHelpers, ThreadIdIsTheKernelsAndCached) {
  const int tid = osi_get_tid();
  EXPECT_GT(tid, 0);
  EXPECT_EQ(osi_get_tid(), tid);
  int other = 0;
  // A cache shared by the whole process would give this thread the first one's id, so the value
  // has to be kept per thread.
  std::thread([&] { other = osi_get_tid(); }).join();
  EXPECT_NE(other, tid);
}

TEST(OsHelpers, TimedWaitInThePastTimesOut) {
  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t cond = PTHREAD_COND_INITIALIZER;
  osi_cond_init(&cond);
  timeval past{};
  gettimeofday(&past, nullptr);
  // The deadline is an absolute time of day, not a duration, so one second ago has already expired
  // and the wait cannot block the test.
  past.tv_sec -= 1;
  // A condition wait needs the mutex held by the caller and returns with it held, also on a
  // timeout.
  pthread_mutex_lock(&mutex);
  EXPECT_EQ(osi_cond_timedwait(&cond, &mutex, &past), CDA_ERR_TIMED_OUT);
  pthread_mutex_unlock(&mutex);
}

TEST(OsHelpers, AppPathIsTheExecutablesFolder) {
  char* path = get_app_path();
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(path), std::string(ZQ_TEST_BINARY_DIR) + "/tests/cda");
  // The path is a heap string owned by the caller.
  free(path);
  EXPECT_EQ(cur_time(), 0);
}

}  // namespace
