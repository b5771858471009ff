// The named interprocess mutex between real processes: creation, contention
// with timeouts, the creation guard and its errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zq_m4r/InterprocessMutex.h"

namespace {

using ZQ::InterprocessMutex;
using Clock = std::chrono::steady_clock;

// Exercises a named mutex kept in a shared-memory object, from several processes and from threads
// of one process. Contention tests fork a Holder that takes the lock and is steered over two
// pipes: waitLocked has to return before the parent tries the lock, and release lets the child
// unlock and then reaps it. Other tests look at the object through /dev/shm or provoke the
// constructor's errors, some by occupying the "_lock" guard themselves. The fixture remembers the
// names it hands out and unlinks them after each test.
double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class InterprocessMutexTest : public ::testing::Test {
 protected:
  // Unique per test process; the objects outlive processes, so they are removed.
  std::string uniqueName(const std::string& tag = "") {
    // The count of names so far keeps names within one test apart: the first call ends in _0, the
    // second in _1, and the tag follows.
    std::string name =
        "zq_test_mutex_" + std::to_string(getpid()) + "_" + std::to_string(names_.size()) + tag;
    names_.push_back(name);
    return name;
  }
  void TearDown() override {
    // A test may never have created the object; unlinking such a name merely fails, and the result
    // is ignored.
    for (const std::string& name : names_) shm_unlink(name.c_str());
  }

  std::vector<std::string> names_;
};

// A child that takes the mutex, reports it through a pipe and holds it until
// told to let go; it then unlocks and exits.
class Holder {
 public:
  explicit Holder(const std::string& name) {
    // Both pipes must exist before the fork so that the two processes share them: up_ carries the
    // child's report, down_ the order to let go.
    if (pipe(up_) != 0 || pipe(down_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child keeps its own copy of down_'s write end, so it would not see end of file if the
      // parent vanished; the alarm ends it after 30 seconds instead.
      alarm(30);
      InterprocessMutex mutex(name);
      char c = mutex.lock(-1) ? 'L' : 'F';
      (void)!write(up_[1], &c, 1);
      (void)!read(down_[0], &c, 1);
      mutex.unlock();
      // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
      // test program.
      _exit(0);
    }
  }
  // Blocks until the child reports, and consumes its single byte, so it is called once per holder.
  bool waitLocked() {
    char c = 0;
    return read(up_[0], &c, 1) == 1 && c == 'L';
  }
  // Any byte ends the child's read. On return the child has unlocked and exited; -1 means a signal
  // ended it, such as its alarm.
  int release() {
    char c = 'U';
    (void)!write(down_[1], &c, 1);
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  int up_[2], down_[2];
  pid_t pid_;
};

TEST_F(InterprocessMutexTest, CreatesA48ByteObjectForEveryoneThatStays) {
  const std::string name = uniqueName();
  // This mask would cut a requested mode of 0666 down to 0600, so the 0666 expected below shows
  // that the creator's umask does not count.
  const mode_t old = umask(077);
  { InterprocessMutex mutex(name); }
  umask(old);
  struct stat info;
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 48);
  EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST_F(InterprocessMutexTest, HeldByAnotherProcessIsBusyOrTimesOut) {
  const std::string name = uniqueName();
  Holder holder(name);
  ASSERT_TRUE(holder.waitLocked());
  InterprocessMutex mutex(name);  // opens the holder's object, does not reset it

  auto start = Clock::now();
  EXPECT_FALSE(mutex.lock(0));
  EXPECT_LT(msSince(start), 50.0);

  start = Clock::now();
  EXPECT_FALSE(mutex.lock(100));
  EXPECT_GE(msSince(start), 95.0);
  EXPECT_LT(msSince(start), 2000.0);

  start = Clock::now();
  // 1250.5 ms is 1 s and 250.5 ms; losing either part would end the wait well before the 1245 ms
  // bound.
  EXPECT_FALSE(mutex.lock(1250.5));  // whole seconds and a fraction
  EXPECT_GE(msSince(start), 1245.0);

  // Runs in a second thread because this one is about to block in lock(-1), while release() itself
  // waits for the child to exit.
  std::thread release([&] { EXPECT_EQ(holder.release(), 0); });
  EXPECT_TRUE(mutex.lock(-1));  // waits for the holder's unlock
  release.join();
  mutex.unlock();
  EXPECT_TRUE(mutex.lock(0));
  mutex.unlock();
}

TEST_F(InterprocessMutexTest, SerialisesThreadsOfOneProcess) {
  const std::string name = uniqueName();
  InterprocessMutex mine(name);
  // Stage 1 means the other thread holds the mutex, 2 that it may unlock, 3 that it has unlocked,
  // so the final lock(0) needs no waiting time.
  std::atomic<int> stage{0};
  std::thread other([&] {
    InterprocessMutex theirs(name);
    EXPECT_TRUE(theirs.lock(0));
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
    theirs.unlock();
    stage.store(3);
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(mine.lock(0));
  EXPECT_FALSE(mine.lock(20));
  stage.store(2);
  while (stage.load() != 3) std::this_thread::yield();
  EXPECT_TRUE(mine.lock(0));
  mine.unlock();
  other.join();
}

TEST_F(InterprocessMutexTest, ProcessesCreatingItTogetherShareOneMutex) {
  constexpr int kProcesses = 4;
  constexpr int kRounds = 200;
  const std::string name = uniqueName();
  // Mapped shared before the forks, so the children update one counter rather than private copies;
  // volatile makes each access reach memory.
  auto* shared = static_cast<volatile int*>(
      mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  *shared = 0;
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(60);
      // End of file arrives only when no write end is left open, so each child has to drop its
      // inherited copy as well as the parent.
      close(go[1]);
      char c;
      (void)!read(go[0], &c, 1);  // all start when the pipe closes
      try {
        InterprocessMutex mutex(name);
        for (int i = 0; i < kRounds; ++i) {
          if (!mutex.lock(-1)) _exit(2);
          const int seen = *shared;  // a torn update shows as a lost count
          // Yielding between read and write widens the window for a broken lock: two processes
          // that both read 7 would both write 8, losing one count.
          sched_yield();
          *shared = seen + 1;
          mutex.unlock();
        }
      } catch (...) {
        _exit(3);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // All children are reaped by now, so the count is final: 4 * 200 = 800.
  EXPECT_EQ(*shared, kProcesses * kRounds);
  munmap(const_cast<int*>(shared), sizeof(int));
}

TEST_F(InterprocessMutexTest, ObjectLeftBeforeItWasSizedIsInitialised) {
  const std::string name = uniqueName();
  // Without a resize the new object has length zero, and closing the descriptor does not remove
  // it.
  const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0666);  // a creator that died here
  ASSERT_GE(fd, 0);
  close(fd);
  {
    InterprocessMutex mutex(name);
    EXPECT_TRUE(mutex.lock(0));
    mutex.unlock();
  }
  struct stat info;
  ASSERT_EQ(stat(("/dev/shm/" + name).c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 48);
  Holder holder(name);
  ASSERT_TRUE(holder.waitLocked());
  InterprocessMutex mutex(name);
  EXPECT_FALSE(mutex.lock(0));
  EXPECT_EQ(holder.release(), 0);
}

TEST_F(InterprocessMutexTest, ReportsSystemFailuresWithTheName) {
  struct Case {
    std::string name;
    std::string what;
  };
  const Case cases[] = {
      {"zq_test/inner", "Fail to open shared memory object 'zq_test/inner': Invalid argument"},
      {std::string(300, 'n'),
       "Fail to open shared memory object '" + std::string(300, 'n') + "': Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      InterprocessMutex mutex(c.name);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST_F(InterprocessMutexTest, CreationGuardTimesOutAfterHalfASecond) {
  const std::string name = uniqueName();
  InterprocessMutex::InterprocessSpinlock guard(name + "_lock", 0);
  const auto start = Clock::now();
  try {
    InterprocessMutex mutex(name);
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Timeout while acquiring spinlock '" + name + "_lock': Address already in use");
  }
  // Half a second less 5 ms of tolerance.
  EXPECT_GE(msSince(start), 495.0);
  struct stat info;
  EXPECT_NE(stat(("/dev/shm/" + name).c_str(), &info), 0);  // nothing created
}

TEST_F(InterprocessMutexTest, DestructionWithoutTheGuardDoesNotThrow) {
  const std::string name = uniqueName();
  auto mutex = std::make_unique<InterprocessMutex>(name);
  // Taken only after construction, because the constructor needs the same guard.
  InterprocessMutex::InterprocessSpinlock guard(name + "_lock", 0);
  EXPECT_NO_THROW(mutex.reset());
}

TEST_F(InterprocessMutexTest, GuardNameIsCutAt106Characters) {
  // Guard names agreeing in their first 106 characters are one guard; the
  // shared-memory objects keep their whole names.
  const std::string prefix = "zq_test_mutex_" + std::to_string(getpid()) + "_long_";
  // Padded to exactly 106 characters: a 25-character prefix gets 81 x's, so the two names first
  // differ at character 107.
  const std::string common = prefix + std::string(106 - prefix.size(), 'x');
  const std::string first = common + "first", second = common + "second";
  names_.push_back(first);
  names_.push_back(second);
  { InterprocessMutex mutex(first); }
  struct stat info;
  EXPECT_EQ(stat(("/dev/shm/" + first).c_str(), &info), 0);

  // Cut to the common part, this is also the guard that the second name needs.
  InterprocessMutex::InterprocessSpinlock guard(first + "_lock", 0);
  EXPECT_THROW(InterprocessMutex{second}, std::runtime_error);
  EXPECT_NO_THROW(InterprocessMutex{uniqueName()});
}

TEST_F(InterprocessMutexTest, SpinlockIsExclusiveUntilReleased) {
  const std::string name = uniqueName() + "_guard";
  {
    InterprocessMutex::InterprocessSpinlock held(name, 0);
    EXPECT_THROW(InterprocessMutex::InterprocessSpinlock(name, 0), std::runtime_error);
  }
  EXPECT_NO_THROW(InterprocessMutex::InterprocessSpinlock(name, 0));
}

}  // namespace
