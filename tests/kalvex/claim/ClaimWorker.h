#pragma once
// A claim_worker process of the test, started with posix_spawn (under the
// emulator when there is one), and the lines it answers. Every read has a
// deadline; a worker still running at the end is killed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace claimtest {

class Worker {
 public:
  Worker(const std::string& root, const std::string& prefix, const std::string& page) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args;
    const std::string emulator = ZQ_TEST_EMULATOR;
    if (!emulator.empty()) args.push_back(emulator);
    args.insert(args.end(), {ZQ_CLAIM_WORKER, root, prefix, page});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start " + std::string(argv[0]));
  }
  ~Worker() {
    if (pid_ > 0) kill();
    ::close(to_);
    ::close(from_);
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Sends a command without waiting for its answer.
  void send(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      ADD_FAILURE() << "worker " << pid_ << " does not take commands";
  }
  // The next line it answers; "(no answer)" past the deadline.
  std::string answer(int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd ready{from_, POLLIN, 0};
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char bytes[256];
      const ssize_t n = ::read(from_, bytes, sizeof bytes);
      if (n <= 0) break;
      buffer_.append(bytes, static_cast<size_t>(n));
    }
    ADD_FAILURE() << "worker " << pid_ << " gave no answer";
    return "(no answer)";
  }
  std::string ask(const std::string& command) {
    send(command);
    return answer();
  }

  // Ends its input and waits for it: its exit status, -1 when it did not exit
  // (killed when still running past the deadline).
  int finish(int seconds = 60) {
    ::close(to_);
    to_ = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (ended != pid_) {
      ADD_FAILURE() << "worker " << pid_ << " did not end";
      kill();
      return -1;
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Kills it at once, as a crash would; it holds what it held until then.
  void kill() {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace claimtest
