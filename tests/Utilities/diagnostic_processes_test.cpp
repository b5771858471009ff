// Processes started together, as a host framework starts its workers, each
// keep a log and a trace file of their own in the one shared folder: every
// record of every process is found exactly once, in a file that holds no
// other process's records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestEnv.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int kProcesses = 40;
constexpr int kRecords = 25;

// Where each tag "<kind> PPP.RRR;" occurs: the files, once per occurrence.
using Places = std::map<std::string, std::vector<std::string>>;

// Adds the tags of one file; returns the process numbers they carry.
std::set<int> collect(const std::string& file, const std::string& text, Places& places) {
  std::set<int> processes;
  for (const char* kind : {"err ", "det "}) {
    for (size_t at = text.find(kind); at != std::string::npos; at = text.find(kind, at + 1)) {
      const std::string tag = text.substr(at, 12);
      if (tag.size() < 12 || tag[7] != '.' || tag[11] != ';') continue;
      places[tag].push_back(file);
      processes.insert(std::stoi(tag.substr(4, 3)));
    }
  }
  return processes;
}

// Starts the writers, all waiting on the pipe `start`; closing it starts them
// together. Each says on `done` when it has written; closing `end` ends them.
std::vector<pid_t> startWriters(int start, int done, int end) {
  const std::string emulator = ZQ_TEST_EMULATOR;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    std::vector<std::string> args;
    if (!emulator.empty()) args.push_back(emulator);
    args.insert(args.end(), {ZQ_DIAG_WRITER, std::to_string(p), std::to_string(kRecords)});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, start, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, done, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, end, 3);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << argv[0];
    if (rc != 0) break;
    children.push_back(pid);
  }
  return children;
}

TEST(DiagnosticFiles, ProcessesStartedTogetherLoseNoRecord) {
  int start[2], done[2], end[2];
  ASSERT_EQ(pipe2(start, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(end, O_CLOEXEC), 0);
  std::vector<pid_t> running = startWriters(start[0], done[1], end[0]);
  const size_t started = running.size();
  for (int fd : {start[0], start[1], done[1], end[0]}) ::close(fd);

  // All of them run until every one has written.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  size_t written = 0;
  while (written < started && std::chrono::steady_clock::now() < deadline) {
    pollfd ready{done[0], POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    char bytes[kProcesses];
    const ssize_t n = ::read(done[0], bytes, sizeof bytes);
    if (n <= 0) break;  // all ended: some without saying so
    written += static_cast<size_t>(n);
  }
  ::close(done[0]);
  ::close(end[1]);
  EXPECT_EQ(written, started);

  int failed = 0;
  while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    std::erase(running, done);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  for (pid_t pid : running) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_EQ(started, size_t{kProcesses});
  ASSERT_TRUE(running.empty()) << running.size() << " processes still ran at the deadline";
  EXPECT_EQ(failed, 0);

  Places logs, traces;
  const std::string home = std::getenv("HOME");
  for (const std::string& dir : {home + "/.local/share/Zenquor/traces", zqtest::workDir()}) {
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("diag_writer.", 0) != 0) continue;
      const bool log = name.find("zq_log") != std::string::npos;
      const std::set<int> processes =
          collect(name, zqtest::readFile(entry.path().string()), log ? logs : traces);
      EXPECT_LE(processes.size(), 1u) << name << " holds records of several processes";
    }
  }
  int lost = 0, repeated = 0;
  std::string examples;
  auto check = [&](const Places& places, const std::string& tag, const char* where) {
    const auto found = places.find(tag);
    const size_t n = found == places.end() ? 0 : found->second.size();
    if (n == 1) return;
    ++(n == 0 ? lost : repeated);
    if (examples.size() < 400) examples += " " + tag + " " + where + " x" + std::to_string(n);
  };
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kRecords; ++i) {
      char number[16];
      std::snprintf(number, sizeof number, "%03d.%03d;", p, i);
      check(logs, std::string("err ") + number, "log");
      check(traces, std::string("err ") + number, "trace");
      check(traces, std::string("det ") + number, "trace");
    }
  }
  EXPECT_EQ(lost, 0) << examples;
  EXPECT_EQ(repeated, 0) << examples;
}

}  // namespace
