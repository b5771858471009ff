/*
 * Checks where diagnostic files go, how a process gets a name that no other is using, and how the
 * stream, the log and whole-file reads behave when something is in the way. The naming rests on
 * flock: a file whose lock can be taken is left over from an earlier run and moves to its backup,
 * while a locked one sends the search on to the next number. HeldLock and ChildProcess play the
 * other process; chosen and lockedByOthers look at the outcome. Expected paths are built from HOME
 * and the module name, both read again on each use.
 */
#include "Utilities/FileHelper.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "Utilities/ErrorHandling.h"

namespace fs = std::filesystem;
using ZQ::FileHelper;
using ::testing::MatchesRegex;

namespace {

std::string moduleName() {
  std::string name;
  FileHelper::module_path(nullptr, &name, false);
  return name;
}

std::string tracesDir() {
  return std::string(std::getenv("HOME")) + "/.local/share/Zenquor/traces/";
}

unsigned permissionBits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Holds an exclusive flock on a file through its own open file description,
// which is what a diagnostic file of a running process carries.
class HeldLock {
 public:
  // The lock belongs to this open file description, so it blocks a later open of the same file
  // even within this process. LOCK_NB makes a lock that is already taken fail the test at once,
  // not hang it.
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT, 0644)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0) << path;
  }
  ~HeldLock() { ::close(fd_); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int fd_;
};

// Runs body in a child process that keeps running until release() is called.
class ChildProcess {
 public:
  // Returns once the child has finished body, so the parent can rely on what body did. Two pipes
  // do this: the child writes a byte to ready after body, then waits in a read on done until the
  // parent closes its end. A child that dies in body sends no byte, which fails the test.
  template <typename Body>
  explicit ChildProcess(Body body) {
    int ready[2], done[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(done), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(60);  // a child that hangs is ended, and the parent's waits with it
      ::close(ready[0]);
      ::close(done[1]);
      body();
      char c = 1;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(done[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(done[0]);
    done_ = done[1];
    char c = 0;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
  }
  ~ChildProcess() { release(); }
  // Closing done_ gives the child's read its end of file; the child then leaves through _exit(0),
  // and its locks go with it. Any other end, such as by the alarm, fails the test. Setting pid_ to
  // -1 makes a second call, like the one from the destructor, do nothing.
  void release() {
    if (pid_ <= 0) return;
    ::close(done_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
};

std::string errorText(const std::string& path) {
  try {
    FileHelper::file2vector<unsigned char>(path);
  } catch (const ZQException& e) {
    return e.what();
  }
  return "(no error)";
}

const char* const kTimeRe =
    "[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";

TEST(PathWithSlash, AppendsOneSlashExceptToAnEmptyPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"a", "a/"}, {"a/", "a/"}, {"/x/y", "/x/y/"}, {"/", "/"}, {"rel/dir", "rel/dir/"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(FileHelper::path_with_slash(in), out) << in;
}

TEST(AppDataFolder, BelowHomeCreatedOpenToAll) {
  const std::string home = zqtest::workDir() + "/home";
  // HOME with and without a final slash must give the same path, with no double slash. The exact
  // 0777 can't come from a plain mkdir under a usual umask: 022 would leave 0755.
  for (const std::string& value : {home, home + "/"}) {
    setenv("HOME", value.c_str(), 1);
    const std::string dir = FileHelper::appdata_zq_dir();
    EXPECT_EQ(dir, home + "/.local/share/Zenquor/");
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(permissionBits(dir), 0777u);
  }
}

TEST(AppDataFolder, EmptyHomeFallsBackToTheTemporaryFolder) {
  const std::string tmp = zqtest::workDir() + "/tmp";
  fs::create_directories(tmp);
  setenv("TMPDIR", tmp.c_str(), 1);
  setenv("HOME", "", 1);
  EXPECT_EQ(FileHelper::appdata_zq_dir(), tmp + "/Zenquor/");
  EXPECT_EQ(permissionBits(tmp + "/Zenquor"), 0777u);
}

// Permissions are opened up only on a folder that is newly made, so a user's 0700 stays.
TEST(AppDataFolder, ExistingFolderKeepsItsPermissions) {
  const std::string home = zqtest::workDir() + "/home";
  fs::create_directories(home + "/.local/share/Zenquor");
  ::chmod((home + "/.local/share/Zenquor").c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  EXPECT_EQ(FileHelper::appdata_zq_dir(), home + "/.local/share/Zenquor/");
  EXPECT_EQ(permissionBits(home + "/.local/share/Zenquor"), 0700u);
}

// TMPDIR is looked at even though HOME alone would give the path, so a TMPDIR that names a plain
// file is an error here too.
TEST(AppDataFolder, UnusableTemporaryFolderFailsEvenWithHome) {
  zqtest::writeFile("plain_file", "x");
  setenv("TMPDIR", (zqtest::workDir() + "/plain_file").c_str(), 1);
  setenv("HOME", (zqtest::workDir() + "/home").c_str(), 1);
  EXPECT_THROW(FileHelper::appdata_zq_dir(), fs::filesystem_error);
}

TEST(ModulePath, ProgramFolderIsTheExecutablesEvenWhenStartedThroughPath) {
  const fs::path exe = fs::canonical("/proc/self/exe");
  // What a shell leaves in argv[0] for a program found through PATH; the
  // current folder is somewhere else entirely.
  char bare[] = "zq_prog";
  char* saved = program_invocation_name;
  // Neither this name nor the current folder leads to the executable, so a path worked out from
  // them would be wrong. The old pointer goes back right after the call because bare is a local
  // array.
  program_invocation_name = bare;
  fs::create_directories("elsewhere");
  fs::current_path("elsewhere");

  std::string dir, name;
  FileHelper::module_path(&dir, &name, true);
  program_invocation_name = saved;
  EXPECT_EQ(dir, exe.parent_path().string() + "/");
  EXPECT_EQ(name, exe.stem().string());

  // Null outputs are skipped.
  FileHelper::module_path(nullptr, nullptr, true);
}

TEST(ModulePath, LinkedIntoAProgramTheModuleIsTheProgram) {
  const fs::path exe = fs::canonical("/proc/self/exe");
  std::string dir, name;
  FileHelper::module_path(&dir, &name, false);
  EXPECT_EQ(fs::canonical(dir), exe.parent_path());
  EXPECT_EQ(dir.back(), '/');
  EXPECT_EQ(name, exe.stem().string());
}

TEST(ModulePath, InASharedLibraryTheModuleIsTheLibraryWithoutItsExtension) {
  // The probe library carries its own copy of the helpers; they must name the
  // library they are in (as the plug-in names its diagnostic files), not the program.
  void* handle = dlopen(ZQ_TEST_MODULE_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Probe = void (*)(std::string*, std::string*);
  const auto probe = reinterpret_cast<Probe>(dlsym(handle, "zq_probe_module_path"));
  ASSERT_NE(probe, nullptr) << dlerror();
  // Both strings are owned here, so they can still be read after dlclose. Only the extension is
  // cut from the name: the "lib" prefix stays.
  std::string dir, name;
  probe(&dir, &name);
  dlclose(handle);
  EXPECT_EQ(dir, fs::path(ZQ_TEST_MODULE_PROBE).parent_path().string() + "/");
  EXPECT_EQ(name, "libutilities_module_probe");
}

// The path notUsedFileInDirBackupAndGet chooses, with its descriptor closed
// again (the lock ends with it).
std::string chosen(const std::string& dir, const std::string& fileName) {
  int fd = -1;
  const std::string path = FileHelper::notUsedFileInDirBackupAndGet(dir, fileName, &fd);
  if (fd >= 0) ::close(fd);
  // A path without a descriptor gets a prefix, so it can't pass for a file that was really opened.
  return fd >= 0 ? path : "(no file) " + path;
}

// Tries the lock through a new description, so a descriptor held elsewhere in this process counts
// as another's too. Only EWOULDBLOCK means held; a missing file gives false. If the lock is
// gained, the close gives it up again.
bool lockedByOthers(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return refused;
}

TEST(DiagnosticFileName, FreshFolderIsCreatedAndTheFirstNameTakenAndHeld) {
  const std::string dir = zqtest::workDir() + "/diag/traces";
  int fd = -1;
  const std::string path = FileHelper::notUsedFileInDirBackupAndGet(dir, "zq_log.txt", &fd);
  EXPECT_EQ(path, dir + "/" + moduleName() + ".zq_log.txt");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(permissionBits(dir), 0777u);
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_TRUE(lockedByOthers(path)) << "locked from its creation on";
  ::close(fd);
  EXPECT_FALSE(lockedByOthers(path));
}

// The move replaces the older backup: "older run" is gone, "earlier run" takes its place and the
// first name starts again empty.
TEST(DiagnosticFileName, UnlockedEarlierFileIsMovedToItsBackup) {
  const std::string dir = zqtest::workDir() + "/diag/";
  const std::string base = dir + moduleName() + ".zq_trace";
  zqtest::writeFile(base + ".txt", "earlier run");
  zqtest::writeFile(base + ".bak", "older run");
  EXPECT_EQ(chosen(dir, "zq_trace.txt"), base + ".txt");
  EXPECT_EQ(zqtest::readFile(base + ".txt"), "") << "a new file";
  EXPECT_EQ(zqtest::readFile(base + ".bak"), "earlier run");
}

TEST(DiagnosticFileName, FileOfARunningProcessGetsTheNextNumber) {
  const std::string dir = zqtest::workDir() + "/diag/";
  const std::string first = dir + moduleName() + ".zq_log.txt";
  zqtest::writeFile(first, "in use");
  // The lock object is never deleted: body returns at once, and a local one would drop the lock
  // there. This way it lasts until the child ends.
  ChildProcess holder([&] { new HeldLock(first); });
  EXPECT_EQ(chosen(dir, "zq_log.txt"), dir + moduleName() + ".1.zq_log.txt");
  EXPECT_EQ(zqtest::readFile(first), "in use");
  EXPECT_FALSE(fs::exists(dir + moduleName() + ".zq_log.bak"));
}

TEST(DiagnosticFileName, ABackupThatIsHeldIsNotReplaced) {
  const std::string dir = zqtest::workDir() + "/diag/";
  const std::string base = dir + moduleName() + ".zq_log";
  zqtest::writeFile(base + ".txt", "earlier run");
  zqtest::writeFile(base + ".bak", "still written");
  // Moving the .txt file would replace a .bak that somebody still writes, so the whole first name
  // is passed over and both files stay as they were.
  HeldLock holder(base + ".bak");
  EXPECT_EQ(chosen(dir, "zq_log.txt"), dir + moduleName() + ".1.zq_log.txt");
  EXPECT_EQ(zqtest::readFile(base + ".txt"), "earlier run");
  EXPECT_EQ(zqtest::readFile(base + ".bak"), "still written");
}

TEST(DiagnosticFileName, AllHundredNamesInUseFallsBackToTheCurrentFolder) {
  const std::string dir = zqtest::workDir() + "/diag/";
  fs::create_directories(dir);
  // HeldLock can't be copied or moved, so the vector keeps pointers. Number 0 is written without a
  // digit, so the names are the plain one and 1 to 99.
  std::vector<std::unique_ptr<HeldLock>> locks;
  for (int k = 0; k < 100; ++k) {
    const std::string number = k == 0 ? "" : std::to_string(k) + ".";
    locks.push_back(std::make_unique<HeldLock>(dir + moduleName() + "." + number + "zq_log.txt"));
  }
  const std::string fallback = "./" + moduleName() + ".zq_log.txt";
  zqtest::writeFile(fallback, "earlier");
  int fd = -1;
  EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(dir, "zq_log.txt", &fd), fallback);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(zqtest::readFile(fallback), "") << "truncated: no other process holds it";
  // A second process at the same point appends, and truncates nothing.
  ASSERT_EQ(::write(fd, "first\n", 6), 6);
  // fd still holds the lock, so this call gets the same path but must leave the content. Without
  // append mode the second write would start at offset 0 and cover "first".
  int second = -1;
  EXPECT_EQ(FileHelper::notUsedFileInDirBackupAndGet(dir, "zq_log.txt", &second), fallback);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::write(second, "second\n", 7), 7);
  ::close(second);
  ::close(fd);
  EXPECT_EQ(zqtest::readFile(fallback), "first\nsecond\n");
}

// The first three names are taken by a link to a file, a link to nothing and a FIFO, so the choice
// falls on number 3. The last checks make sure that the links were neither written through nor
// used to create their target.
TEST(DiagnosticFileName, PlantedLinksAndFifosAreNeitherFollowedNorMovedAside) {
  const std::string dir = zqtest::workDir() + "/diag/";
  const std::string victim = zqtest::workDir() + "/victim.txt";
  zqtest::writeFile(victim, "precious");
  fs::create_directories(dir);
  fs::create_symlink(victim, dir + moduleName() + ".zq_log.txt");
  fs::create_symlink(zqtest::workDir() + "/nowhere", dir + moduleName() + ".1.zq_log.txt");
  ASSERT_EQ(::mkfifo((dir + moduleName() + ".2.zq_log.txt").c_str(), 0666), 0);
  EXPECT_EQ(chosen(dir, "zq_log.txt"), dir + moduleName() + ".3.zq_log.txt");
  EXPECT_EQ(zqtest::readFile(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(dir + moduleName() + ".zq_log.txt"));
  EXPECT_FALSE(fs::exists(zqtest::workDir() + "/nowhere"));
  EXPECT_TRUE(fs::is_fifo(dir + moduleName() + ".2.zq_log.txt"));
}

TEST(DiagnosticFileName, LinkedFoldersAreFollowedOnlyWhereNobodyElseCanPlantThem) {
  // The shared folders are open to all: a link in them may be anybody's.
  const std::string work = zqtest::workDir();
  const std::string elsewhere = work + "/elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    const char* what;
    const char* link;          // made in a folder of mode `mode`, pointing to elsewhere
    mode_t mode;
    const char* dir;           // asked for
    bool followed;
  };
  // What counts is the mode of the folder that holds the link: 0777 and 01777 let others put links
  // there, the sticky bit notwithstanding, while 0755 doesn't. In the last case Zenquor/traces is
  // then made inside elsewhere.
  const Case cases[] = {
      {"traces/ in a shared folder", "shared/Zenquor/traces", 0777, "shared/Zenquor/traces", false},
      {"Zenquor/ in a temporary folder", "tmp/Zenquor", 01777, "tmp/Zenquor/traces", false},
      {"a private folder's link", "home/share", 0755, "home/share/Zenquor/traces", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path link = work + "/" + c.link;
    fs::create_directories(link.parent_path());
    ASSERT_EQ(::chmod(link.parent_path().c_str(), c.mode), 0);
    fs::create_symlink(elsewhere, link);
    const std::string dir = work + "/" + c.dir;
    int fd = -1;
    FileHelper::notUsedFileInDirBackupAndGet(dir, "zq_log.txt", &fd);
    // A refused link yields no descriptor at all, not the next number.
    EXPECT_EQ(fd >= 0, c.followed);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(!fs::is_empty(elsewhere), c.followed) << "nothing is made through a refused link";
    // The next case needs an empty target, or what this one left there would count as its own.
    fs::remove_all(elsewhere);
    fs::create_directories(elsewhere);
  }
}

TEST(DiagnosticStream, WritesThroughItsDescriptorAndFailsWhenClosed) {
  ZQ::DiagnosticStream stream;
  stream << "nothing";
  EXPECT_FALSE(stream.good()) << "no file yet";
  const int fd = ::open("out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  stream.open(fd);
  EXPECT_TRUE(stream.good());
  // The file is renamed: the descriptor still writes the same file.
  fs::rename("out.txt", "moved.txt");
  stream << std::string(20000, 'x') << "end";
  stream.flush();
  EXPECT_TRUE(stream.good());
  EXPECT_EQ(zqtest::readFile("moved.txt").size(), 20003u);
  // Eight bytes stay in the buffer until a flush, so abandon can drop them and the size remains
  // 20000 + 3. The stream has no file after that, and the next write fails.
  stream << "buffered";
  stream.abandon();
  EXPECT_EQ(zqtest::readFile("moved.txt").size(), 20003u) << "abandoned, not written";
  stream << "more";
  EXPECT_FALSE(stream.good());
}

TEST(File2Vector, ReadsRegularFilesWhole) {
  const std::vector<std::string> contents = {"", std::string("a\0b\n\xff", 5),
                                             std::string(1 << 20, 'z')};
  for (const std::string& content : contents) {
    zqtest::writeFile("data.bin", content);
    const auto bytes = FileHelper::file2vector<unsigned char>("data.bin");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), content);
  }
}

// Counts the descriptor that the listing itself uses as well; since that is so each time, two
// results can be compared.
size_t openDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(File2Vector, TheSizeIsOfferedBeforeAnythingIsRead) {
  zqtest::writeFile("data.bin", "0123456789");
  uint64_t seen = 0;
  EXPECT_EQ(FileHelper::file2vector<unsigned char>("data.bin", {[&](uint64_t size) { seen = size; }}).size(), 10u);
  EXPECT_EQ(seen, 10u);
  // A refusal passes to the caller, and the file is closed.
  const size_t before = openDescriptors();
  EXPECT_THROW(FileHelper::file2vector<unsigned char>("data.bin",
                                                      {[](uint64_t) { throw std::length_error("too big"); }}),
               std::length_error);
  EXPECT_EQ(openDescriptors(), before);
}

TEST(File2Vector, MissingFolderOrFifoIsAReadFailure) {
  fs::create_directories("a_folder");
  // Opening a FIFO for reading normally waits for a writer, and there is none, so this also shows
  // that the call doesn't hang.
  ASSERT_EQ(::mkfifo("a_fifo", 0600), 0);
  for (const std::string path : {"missing.bin", "a_folder", "a_fifo"}) {
    EXPECT_THAT(errorText(path),
                MatchesRegex("\\[ERROR\\]File reading failure\nError reading file " + path +
                             "\nFileHelper.cpp: [0-9]+ \\[ZQ::FileHelper::file2vector\\]\n"))
        << path;
  }
}

TEST(File2Vector, ShortReadIsAReadFailure) {
  // sysfs attributes claim a size of a page but hold a few bytes.
  const char* path = "/sys/kernel/mm/transparent_hugepage/enabled";
  struct stat st {};
  if (::stat(path, &st) != 0 || st.st_size <= 0 || zqtest::readFile(path).size() >= size_t(st.st_size))
    GTEST_SKIP() << "no file whose content is shorter than its size";
  EXPECT_THAT(errorText(path), ::testing::HasSubstr("Error reading file " + std::string(path)));
}

TEST(FileLogger, LongTextsAreCutAndEmptyOnesNotWritten) {
  auto& logger = ZQ::FileLogger::get_FileLogger();
  // 3000 characters are cut to 2047 and still count as written; the empty text gives false and
  // adds nothing.
  EXPECT_TRUE(logger._log("%s", std::string(3000, 'x').c_str()));
  EXPECT_FALSE(logger._log("%s", ""));
  const std::string log = zqtest::readFile(tracesDir() + moduleName() + ".zq_log.txt");
  EXPECT_THAT(log, MatchesRegex(std::string("Started: ") + kTimeRe + " -{40}\nx{2047}"));
}

TEST(FileLogger, ClearStartsANewLogAndKeepsTheOldAsBackup) {
  auto& logger = ZQ::FileLogger::get_FileLogger();
  const std::string base = tracesDir() + moduleName() + ".zq_log";
  ASSERT_TRUE(logger._log("first %d\n", 1));
  EXPECT_EQ(logger.filePath(), base + ".txt");
  // clear has to let go of its own lock first, or the file would look like one in use and the name
  // would move on to number 1.
  ASSERT_TRUE(logger.clear());
  ASSERT_TRUE(logger._log("second\n"));
  EXPECT_THAT(zqtest::readFile(base + ".bak"), MatchesRegex(std::string("Started: .*first 1\n")));
  EXPECT_THAT(zqtest::readFile(base + ".txt"), MatchesRegex(std::string("Started: [^\n]*\n -{40}\nsecond\n")));
}

TEST(FileLogger, SecondProcessTakesTheNextNameAndALaterOneTheFirstBack) {
  const std::string base = tracesDir() + moduleName() + ".";
  auto logLine = [](const char* text) { ZQ::FileLogger::get_FileLogger()._log("%s\n", text); };
  {
    // The first process is forked before this one has logged and keeps the plain name while its
    // lock lasts, so this one gets number 1. The end of the scope ends it, which frees the plain
    // name for the third.
    ChildProcess first([&] { logLine("from the first process"); });
    logLine("from the second process");
    EXPECT_EQ(ZQ::FileLogger::get_FileLogger().filePath(), base + "1.zq_log.txt");
  }
  ChildProcess third([&] {
    // The fork copied this process's logger: start it afresh as a new process would.
    ZQ::FileLogger::get_FileLogger().clear();
    logLine("from the third process");
  });
  third.release();
  EXPECT_THAT(zqtest::readFile(base + "zq_log.bak"), ::testing::HasSubstr("from the first process"));
  EXPECT_THAT(zqtest::readFile(base + "zq_log.txt"), ::testing::HasSubstr("from the third process"));
  EXPECT_THAT(zqtest::readFile(base + "1.zq_log.txt"), ::testing::HasSubstr("from the second process"));
}

TEST(FileLogger, PlantedLinkAtTheLogNameIsNotWrittenThrough) {
  const std::string victim = zqtest::workDir() + "/victim.txt";
  zqtest::writeFile(victim, "precious");
  // The link must be in place before the first log call, which chooses the name.
  fs::create_directories(tracesDir());
  fs::create_symlink(victim, tracesDir() + moduleName() + ".zq_log.txt");
  EXPECT_TRUE(ZQ::FileLogger::get_FileLogger()._log("%s", "logged"));
  EXPECT_EQ(zqtest::readFile(victim), "precious");
  EXPECT_THAT(zqtest::readFile(tracesDir() + moduleName() + ".1.zq_log.txt"),
              ::testing::EndsWith("logged"));
}

TEST(TimeHelper, CalendarFormWithItsLineEnd) {
  EXPECT_THAT(ZQ::TimeHelper::curStringTime(), MatchesRegex(kTimeRe));
}

}  // namespace
