// Recovery of the interprocess mutex when its holder ends without unlocking.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "zq_m4r/InterprocessMutex.h"

namespace {

using ZQ::InterprocessMutex;

// Whether the platform releases a robust mutex whose owner thread ended: a
// user-mode emulator (qemu-user) does not pass the robust list on to the kernel.
bool platformReleasesDeadOwners() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_t probe;
  pthread_mutex_init(&probe, &attr);
  pthread_mutexattr_destroy(&attr);
  std::thread([&] { pthread_mutex_lock(&probe); }).join();
  const int rc = pthread_mutex_trylock(&probe);
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&probe);
    pthread_mutex_unlock(&probe);
    pthread_mutex_destroy(&probe);
  }
  return rc == EOWNERDEAD;
}

class InterprocessMutexRobustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platformReleasesDeadOwners()) GTEST_SKIP() << "no robust-list support here";
    name_ = "zq_test_robust_" + std::to_string(getpid());
  }
  void TearDown() override { shm_unlink(name_.c_str()); }

  // Runs body in a child and reports through a pipe once it holds the mutex;
  // returns the child's pid after that report.
  pid_t holderChild(const std::function<void(int reportFd)>& body) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
      alarm(30);
      close(fds[0]);
      body(fds[1]);
      _exit(0);
    }
    close(fds[1]);
    char c = 0;
    EXPECT_EQ(read(fds[0], &c, 1), 1);
    EXPECT_EQ(c, 'L');
    close(fds[0]);
    return pid;
  }
  static void report(int fd) {
    const char c = 'L';
    (void)!write(fd, &c, 1);
  }
  static int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
  }

  std::string name_;
};

TEST_F(InterprocessMutexRobustTest, HolderKilledLeavesItToTheNextProcess) {
  const pid_t pid = holderChild([&](int fd) {
    InterprocessMutex mutex(name_);
    if (!mutex.lock(-1)) _exit(2);
    report(fd);
    pause();
  });
  InterprocessMutex mutex(name_);
  EXPECT_FALSE(mutex.lock(0));
  kill(pid, SIGKILL);
  waitExit(pid);
  EXPECT_TRUE(mutex.lock(0));  // the owner is dead: made consistent, now ours
  mutex.unlock();
  // Consistent again: an ordinary mutex for the next process.
  const pid_t next = fork();
  if (next == 0) {
    InterprocessMutex theirs(name_);
    const bool locked = theirs.lock(0);
    if (locked) theirs.unlock();
    _exit(locked ? 0 : 2);
  }
  const int status = waitExit(next);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(InterprocessMutexRobustTest, HolderThreadThatEndsReleasesIt) {
  InterprocessMutex theirs(name_);
  std::thread([&] { EXPECT_TRUE(theirs.lock(0)); }).join();
  InterprocessMutex mine(name_);
  EXPECT_TRUE(mine.lock(0));
  mine.unlock();
}

// Destroying the object while holding the lock must not unmap the mutex the
// holder's robust list points at: then the holder's end still releases it.
TEST_F(InterprocessMutexRobustTest, DestroyedWhileHeldStaysHeldUntilTheThreadEnds) {
  InterprocessMutex mine(name_);  // mapped first, so it cannot take the freed address
  std::atomic<int> stage{0};
  std::thread holder([&] {
    {
      InterprocessMutex mutex(name_);
      EXPECT_TRUE(mutex.lock(0));
    }
    stage.store(1);
    while (stage.load() != 2) std::this_thread::yield();
  });
  while (stage.load() != 1) std::this_thread::yield();
  EXPECT_FALSE(mine.lock(0));  // not unlocked by the destruction
  stage.store(2);
  holder.join();
  EXPECT_TRUE(mine.lock(0));
  mine.unlock();
}

TEST_F(InterprocessMutexRobustTest, DestroyedWhileHeldIsReleasedWhenTheProcessEnds) {
  const pid_t pid = holderChild([&](int fd) {
    {
      InterprocessMutex mutex(name_);
      if (!mutex.lock(-1)) _exit(2);
    }
    report(fd);
    usleep(100 * 1000);
  });
  const int status = waitExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  InterprocessMutex mine(name_);
  EXPECT_TRUE(mine.lock(0));  // the kernel released it before the child was reaped
  mine.unlock();
}

}  // namespace
