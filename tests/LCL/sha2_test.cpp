// SHA-256 against the published examples and against coreutils' sha256sum
// around the padding boundaries, where one or two final blocks are needed.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Failure.h"
#include "FwImageBuilder.h"
#include "LCL/sha2.h"
#include "TestEnv.h"

// Checks SHA-256 digests as lowercase hex text, first against fixed strings and then against the
// output of a sha256sum process run on a file with the same bytes. The helper that runs it returns
// an error text in place of a digest when the pipe or the spawn fails, so such a failure shows up
// as a mismatch. The last case expects a changed initial value to be refused.
extern char** environ;

namespace {

std::string hex(const sha2::sha256_digest& d) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string digestOf(const std::string& text) {
  return hex(sha2::sha256_impl(sha2::sha256_initial,
                               reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The first word sha256sum prints for a file.
std::string sha256sum(const std::string& path) {
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  // argv takes writable char pointers, so the words live in local strings that last beyond the
  // spawn.
  std::string arg0 = "sha256sum", arg1 = path;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading; while it stays open, read never reports
  // end of file and the loop below would hang.
  close(out[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  // Checked only after the loop, so both pipe ends are closed on this path too. With no child
  // there is no writer, and the first read returns 0.
  if (rc != 0) return "spawn failed";
  int status = 0;
  waitpid(pid, &status, 0);
  return text.substr(0, text.find(' '));
}

TEST(Sha256, PublishedExamples) {
  const struct {
    std::string message;
    const char* digest;
  } rows[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Prints the length on failure, since one message is a million characters long.
  for (const auto& row : rows) EXPECT_EQ(digestOf(row.message), row.digest) << row.message.size();
}

TEST(Sha256, PaddingBoundariesAgreeWithSha256sum) {
  // Padding adds at least 9 bytes, the 0x80 marker and an 8-byte length: 55 + 9 = 64 fills one
  // block, while 56 needs a second. 119 and 120 repeat this one block later.
  for (size_t length : {55u, 56u, 63u, 64u, 119u, 120u}) {
    const std::vector<uint8_t> data = fwtest::pattern(length, static_cast<uint8_t>(length));
    const std::string path = zqtest::workDir() + "/data" + std::to_string(length);
    zqtest::writeFile(path, std::string(data.begin(), data.end()));
    EXPECT_EQ(hex(sha2::sha256_impl(sha2::sha256_initial, data.data(), data.size())),
              sha256sum(path))
        << length;
  }
}

TEST(Sha256, OnlyTheStandardInitialValue) {
  auto other = sha2::sha256_initial;
  // One flipped bit in the last word: a check that looked only at the leading words would miss it.
  other[7] ^= 1;
  const uint8_t byte = 0;
  EXPECT_EQ(lcltest::failureOf([&] { sha2::sha256_impl(other, &byte, 1); }),
            (lcltest::Failure{"SHA-256 initial hash value is not the standard one",
                              ZQ::ZQErrorID::INCORRECT_PARAMETER}));
}

}  // namespace
