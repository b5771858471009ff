// The module loader over small module libraries (fake_module.cpp) copied into
// a "mods" folder of the test's own working folder.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "TestEnv.h"
#include "cda/cda_mod_loader.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kStranger = 4242;  // a user the test runs as never is

// The folder comes from the CDA_FAKE_MODULE_DIR macro, so fakeFile("alpha") gives that folder plus
// "/alpha.so".
std::string fakeFile(const std::string& fake) {
  return std::string(CDA_FAKE_MODULE_DIR) + "/" + fake + ".so";
}

// What a loaded fake says through its own test entry points.
template <typename Fn>
Fn fakeEntry(const module_desc* m, const char* symbol) {
  // The lookup goes through the module's own handle, so fakes that export the same symbol names
  // each answer for themselves. It works while the module is loaded; after release_mods the
  // descriptor and its handle must not be used.
  return reinterpret_cast<Fn>(dlsym(m->handle, symbol));
}
std::string fakeName(const module_desc* m) {
  // The answer comes from the library itself and not from m->name, so a test can tell what was
  // loaded even where the loader has read no names.
  return fakeEntry<const char* (*)()>(m, "fake_name")();
}
// A fake writes one entry per call it receives, ended by a semicolon, such as "close 1;". Entries
// pile up until fakeClear, and the text is copied here so that a later clear cannot change it.
std::string fakeLog(const module_desc* m) { return fakeEntry<const char* (*)()>(m, "fake_log")(); }
void fakeClear(const module_desc* m) { fakeEntry<void (*)()>(m, "fake_clear")(); }
// Points into the fake's own register memory: tests fill it before an access and look at the bytes
// afterwards, without going through the loader.
uint8_t* fakeRegs(const module_desc* m) { return fakeEntry<uint8_t* (*)()>(m, "fake_regs")(); }

// Fixture for the loader tests. GoogleTest builds a new one for each test, so the list starts
// empty. Scanning puts module descriptors on the list, mapping picks one of them by name, and
// release_mods takes them off again, after which pointers obtained from modules() or mapped() are
// dead.
struct ModLoader : ::testing::Test {
  std::string root = zqtest::workDir() + "/app";
  // Built from root, so it has to stay declared after it: members are initialised in declaration
  // order.
  std::string mods = root + "/mods";
  slist* list = create_list(true);

  ModLoader() {
    fs::create_directories(mods);
    // The mode is set explicitly because folder creation is subject to the umask. With a umask of
    // 0002 the mods folder would come out as 0775, and the loader refuses a folder its group can
    // write to.
    chmod(root.c_str(), 0755);
    chmod(mods.c_str(), 0755);
  }
  ~ModLoader() override {
    // The modules go first, since release_mods works on the list that the next call frees.
    release_mods(list);
    free_list(list);
  }

  // Copies a built fake into the folder under the given file name.
  void install(const std::string& fake, const std::string& file, mode_t mode = 0755) {
    const std::string to = mods + "/" + file;
    // Overwriting is needed by ScanTable, which creates empty files under the final names before
    // it decides what each one holds.
    fs::copy_file(fakeFile(fake), to, fs::copy_options::overwrite_existing);
    // Sets the mode regardless of what the built fake had, because the loader also judges a file
    // by its permission bits.
    chmod(to.c_str(), mode);
  }
  int scan(char* names = nullptr, size_t size = 0) {
    // scan_mods gets a heap copy of the path and nothing here frees it afterwards, so the string
    // is handed over with the call. By default no names are asked for: a null buffer with size 0
    // is accepted, while a real buffer with size 0 is an error.
    return scan_mods(strdup(root.c_str()), list, names, size);
  }
  // Copies the descriptor pointers in list order. The list still owns them, so the result is good
  // until the next release_mods.
  std::vector<module_desc*> modules() const {
    std::vector<module_desc*> out;
    for (slist_node* n = list->head; n; n = n->next) out.push_back(static_cast<module_desc*>(n->data));
    return out;
  }
  // The fakes loaded, by what they are, sorted.
  std::vector<std::string> loaded() const {
    std::vector<std::string> out;
    for (const module_desc* m : modules()) out.push_back(fakeName(m));
    // The order in which a folder lists its files depends on the file system, so the names are
    // sorted to compare with a fixed expectation.
    std::sort(out.begin(), out.end());
    return out;
  }
  module_desc* mapped(const char* name) {
    // Starts as null, but a failed map_mod may still set it, as the "PCIE" case in
    // MapSelectsByNameIgnoringCase shows. A non-null result therefore does not prove the mapping
    // worked; the expectation below reports that.
    void* m = nullptr;
    EXPECT_EQ(map_mod(list, const_cast<char*>(name), &m), 0) << name << ": " << g_last_error;
    return static_cast<module_desc*>(m);
  }
  // The module files of a folder in the order the folder lists them.
  static std::vector<std::string> folderOrder(const std::string& folder) {
    // Tests use this to predict which file a scan reads last, since that file decides the return
    // code. It holds as long as the folder is not changed between this call and the scan. ".so"
    // may stand anywhere in the name and in any case, and links are followed, so a link to a
    // module file counts and a folder named "x.so" does not.
    std::vector<std::string> out;
    DIR* dir = opendir(folder.c_str());
    while (const dirent* e = readdir(dir)) {
      struct stat st {};
      // Relative to the folder: a name may be too long to join to its path.
      if (strcasestr(e->d_name, ".so") && fstatat(dirfd(dir), e->d_name, &st, 0) == 0 &&
          !S_ISDIR(st.st_mode))
        out.push_back(e->d_name);
    }
    closedir(dir);
    return out;
  }
  // The loader reports paths with links and ".." resolved, so expectations have to be built from
  // the same form. The folder must exist, or canonical throws.
  std::string absMods() const { return fs::canonical(mods).string(); }
};

// ---------------------------------------------------------------------------
// Loading a folder

enum class Kind { Fake, Text, Folder, Broken };
// An entry fixes which file names exist, not which fake ends up in which file: ScanTable deals the
// fakes out in the folder's own order, so "a.so" may well hold beta. The fake "?" marks one file
// more than there are good fakes, which leaves room for the failing one.
struct Entry {
  std::string file;
  Kind kind;
  std::string fake;  // Kind::Fake: which
};
// Where the one failing file lies in the folder's own order.
enum class Place { Any, Last, First };

// One folder content and what a scan of it must give. The loaded names are in sorted order. When
// names_read is false, the descriptors' names and the caller's buffer must both stay empty.
struct ScanRow {
  const char* what;
  std::vector<Entry> entries;
  std::string failing;  // a fake or "broken" that fails; placed by `place`
  Place place;
  int rc;
  std::vector<std::string> loaded;
  bool names_read;
  std::string error_start;  // "" when nothing is checked
};

// The return code follows the file read last. A failure there gives -4 and the names are not read,
// while the same failure earlier gives 0 and leaves just its text in g_last_error. Modules that
// loaded stay on the list either way. A folder with no module files at all gives -80.
TEST_F(ModLoader, ScanTable) {
  // Example for the third row: if the folder lists "n.so" before "a.so", then nocaps goes into
  // "a.so" as the last file and alpha goes into "n.so". The row expects the same result had the
  // order been the other way round.
  const ScanRow rows[] = {
      {"the extension test ignores case; text files and folders are passed over",
       {{"a.so", Kind::Fake, "alpha"},
        {"b.SO", Kind::Fake, "beta"},
        {"readme.txt", Kind::Text, ""},
        {"sub.so", Kind::Folder, ""},
        {"lib", Kind::Folder, ""}},
       "", Place::Any, 0, {"alpha", "beta"}, true, ""},
      {"a module reporting capabilities 0 is not added",
       {{"a.so", Kind::Fake, "alpha"}, {"z.so", Kind::Fake, "zero"}},
       "", Place::Any, 0, {"alpha"}, true, ""},
      {"no capability function, read last: not added, the scan fails without names",
       {{"a.so", Kind::Fake, "alpha"}, {"n.so", Kind::Fake, "?"}},
       "nocaps", Place::Last, -4, {"alpha"}, false,
       "Cannot map 'hw_get_module_capabilities': "},
      {"no capability function, read first: not added, the scan goes on",
       {{"a.so", Kind::Fake, "alpha"}, {"n.so", Kind::Fake, "?"}},
       "nocaps", Place::First, 0, {"alpha"}, true, "Cannot map 'hw_get_module_capabilities': "},
      {"an empty folder", {}, "", Place::Any, -80, {}, false, ""},
      {"a folder without module files",
       {{"readme.txt", Kind::Text, ""}, {"x.so", Kind::Folder, ""}},
       "", Place::Any, -80, {}, false, ""},
      {"the last file cannot be loaded: the modules before it stay, without names",
       {{"a.so", Kind::Fake, "alpha"}, {"b.so", Kind::Fake, "beta"}, {"c.so", Kind::Fake, "?"}},
       "broken", Place::Last, -4, {"alpha", "beta"}, false, "Cannot load library: "},
      {"a file that cannot be loaded before good ones",
       {{"a.so", Kind::Fake, "alpha"}, {"b.so", Kind::Fake, "beta"}, {"c.so", Kind::Fake, "?"}},
       "broken", Place::First, 0, {"alpha", "beta"}, true, "Cannot load library: "},
  };
  for (const ScanRow& row : rows) {
    SCOPED_TRACE(row.what);
    // All rows share one list, so the previous row's modules must leave it before its files are
    // replaced, or they would be counted again.
    release_mods(list);
    fs::remove_all(mods);
    fs::create_directories(mods);
    chmod(mods.c_str(), 0755);
    // Module files are first created empty, just to make their names exist. Their order can then
    // be read, and giving them content later does not add or remove names.
    for (const Entry& e : row.entries) {
      if (e.kind == Kind::Folder) fs::create_directory(mods + "/" + e.file);
      if (e.kind == Kind::Text) zqtest::writeFile(mods + "/" + e.file, "not a module\n");
      if (e.kind == Kind::Fake) zqtest::writeFile(mods + "/" + e.file, "");
    }
    // The failing content goes to the file the folder lists last (or
    // first); the good fakes fill the other files.
    const std::vector<std::string> order = folderOrder(mods);
    // The good fakes in the row's order, without "?". There must be as many of them as files that
    // are left after the failing one is placed.
    std::vector<std::string> good;
    for (const Entry& e : row.entries)
      if (e.kind == Kind::Fake && e.fake != "?") good.push_back(e.fake);
    // Stays empty when nothing is to fail, which matches no file name. A row that names a failing
    // fake needs at least one module file, since front() and back() are taken from the order.
    std::string failing_file;
    if (!row.failing.empty())
      failing_file = row.place == Place::Last ? order.back() : order.front();
    // The next good fake to hand out. at() throws when a row has more files than fakes instead of
    // reading past the end.
    size_t next_good = 0;
    for (const std::string& file : order) {
      if (file == failing_file && row.failing == "broken") {
        // The literal is split because E is a hex digit and would otherwise be taken into the \x7f
        // escape. The file starts like an ELF library but has no valid header behind that, so
        // loading it fails. Mode 0644 keeps the permission check from refusing it first.
        zqtest::writeFile(mods + "/" + file, "\x7f" "ELF but not really");
        chmod((mods + "/" + file).c_str(), 0644);
      } else if (file == failing_file)
        install(row.failing, file);
      else
        install(good.at(next_good++), file);
    }

    // A successful scan does not clear old text: rows with the failing file first expect 0
    // together with a message. Clearing here ties any message found below to this scan.
    g_last_error[0] = '\0';
    char names[64] = "";
    EXPECT_EQ(scan(names, sizeof(names)), row.rc) << g_last_error;
    EXPECT_EQ(loaded(), row.loaded);
    std::string joined;
    for (const module_desc* m : modules()) {
      if (row.names_read) {
        EXPECT_EQ(m->name, fakeName(m));
        // Rebuilds in list order what the scan should have written, for example "alpha, beta" or
        // "beta, alpha". If names were not read, this stays empty and so must the buffer.
        joined += (joined.empty() ? "" : ", ") + std::string(m->name);
      } else {
        EXPECT_STREQ(m->name, "");
      }
      // The file name is taken from the path under test, so what this checks is the folder part:
      // absolute, resolved and followed by a single slash.
      EXPECT_EQ(std::string(m->path), absMods() + "/" + fs::path(m->path).filename().string());
    }
    EXPECT_EQ(std::string(names), joined);
    if (!row.error_start.empty()) {
      // rfind with start position 0 can match just at the beginning, which makes this a "starts
      // with" test. The rest of the message comes from the dynamic linker and varies between
      // systems.
      EXPECT_EQ(std::string(g_last_error).rfind(row.error_start, 0), 0u) << g_last_error;
      if (row.failing == "broken") {
        EXPECT_NE(std::string(g_last_error).find(absMods() + "/" + failing_file + ": "),
                  std::string::npos)
            << "names the file, not its descriptor: " << g_last_error;
      }
    }
  }
}

TEST_F(ModLoader, FolderAndArgumentFailures) {
  char names[8] = "";
  // A missing list is refused even though the folder is fine.
  EXPECT_EQ(scan_mods(strdup(root.c_str()), nullptr, nullptr, 0), -1);
  EXPECT_STREQ(g_last_error, "Wrong input parameter");
  // A buffer with size 0 has no room for a terminator. It is refused, unlike the null buffer that
  // scan() passes by default.
  EXPECT_EQ(scan(names, 0), -1);
  EXPECT_STREQ(g_last_error, "Wrong input parameter");
  // A folder that cannot be opened gives -4, apart from the -80 of a folder that opens but holds
  // no modules.
  EXPECT_EQ(scan_mods(strdup("/no/such/folder"), list, nullptr, 0), -4);
  EXPECT_STREQ(g_last_error, "Open modules directory failed. Exit");
  EXPECT_EQ(list->count, 0u);
}

// alpha has 5 characters and beta 4. Because either may come first, the sizes are chosen so that
// the expectation can be worked out for both orders.
TEST_F(ModLoader, NamesJoinedAsFarAsTheyFit) {
  install("alpha", "a.so");
  install("beta", "b.so");
  struct Row {
    size_t size;
    const char* before;  // the caller's text
    bool both, first_only;
    const char* exactly;  // when neither
  };
  // Both names need 13 bytes: 5 + 4 for the names, 3 for the separator and 1 for the terminator.
  // With 12, just the first in list order is written. With 5, alpha never fits and beta does,
  // whichever comes first. In the last row 16 of 20 bytes are taken by the caller's text, and the
  // 3 left before the terminator cannot hold a separator and a name.
  const Row rows[] = {
      {20, "", true, false, nullptr},
      {13, "", true, false, nullptr},
      {12, "", false, true, nullptr},  // the separator counts 3
      {5, "", false, false, "beta"},   // only beta's 4 characters fit
      {1, "", false, false, ""},
      // The caller's text counts: nothing more fits behind it.
      {20, "0123456789012345", false, false, "0123456789012345"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    release_mods(list);
    std::vector<char> names(row.size);  // exactly the size given: no slack to hide an overrun
    // The caller's text must fit with its terminator: the longest here takes 17 bytes of a buffer
    // of 20.
    strcpy(names.data(), row.before);
    ASSERT_EQ(scan(names.data(), names.size()), 0);
    const std::vector<module_desc*> m = modules();
    ASSERT_EQ(m.size(), 2u);
    // Either the fixed text of the row or the name of the first module on the list, with the
    // second one added when both must fit.
    std::string expected = row.exactly ? row.exactly : m[0]->name;
    if (row.both) expected += std::string(", ") + m[1]->name;
    EXPECT_EQ(std::string(names.data()), expected);
  }
}

TEST_F(ModLoader, NameFillingTheFieldIsCutAndTerminated) {
  install("longname", "long.so");
  ASSERT_EQ(scan(), 0);
  ASSERT_EQ(modules().size(), 1u);
  // 31 characters are kept, so the name with its terminator takes 32 bytes.
  EXPECT_EQ(std::string(modules()[0]->name), "a_module_name_that_runs_past_th");
}

// A module without a name function stays on the list, unlike one without a capability function,
// which is not added at all. scan() passes no buffer here, so names are read into the descriptors
// even when the caller does not ask for them.
TEST_F(ModLoader, NamePassStopsAtAModuleWithoutName) {
  install("noname", "n.so");
  ASSERT_EQ(scan(), -4);
  EXPECT_EQ(std::string(g_last_error).rfind("Cannot map 'hw_get_module_name': ", 0), 0u)
      << g_last_error;
  EXPECT_EQ(loaded(), std::vector<std::string>{"noname"});
}

TEST_F(ModLoader, PathTooLongForTheFieldIsSkipped) {
  // A folder near the path limit; the file is made relative to it, since its
  // whole path is beyond what the system takes.
  std::string deep = root;
  while (deep.size() < 3800) deep += "/" + std::string(200, 'd');
  const std::string deep_mods = deep + "/mods";
  fs::create_directories(deep_mods);
  // 4 + 240 + 3 = 247 characters, within the usual limit of 255 for a single file name, so the
  // file can exist although its joined path is too long for the descriptor's field.
  const std::string long_file = "long" + std::string(240, 'x') + ".so";
  ASSERT_GE(deep_mods.size() + 1 + long_file.size(), size_t{CDA_MODULE_PATH_SIZE});
  const int dir = open(deep_mods.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  // The file stays empty: it is turned away for its path before its content matters.
  const int fd = openat(dir, long_file.c_str(), O_WRONLY | O_CREAT, 0755);
  ASSERT_GE(fd, 0);
  close(fd);
  close(dir);
  fs::copy_file(fakeFile("alpha"), deep_mods + "/a.so");
  chmod((deep_mods + "/a.so").c_str(), 0755);

  // Skipping the long file counts as a failure of that file, so the code is -4 if the folder lists
  // it last and 0 if alpha comes after it.
  const bool long_last = folderOrder(deep_mods).back() == long_file;
  EXPECT_EQ(scan_mods(strdup(deep.c_str()), list, nullptr, 0), long_last ? -4 : 0);
  // The prefix has 25 characters and the name 247, together 272. The error buffer keeps the first
  // 255 of them.
  EXPECT_EQ(std::string(g_last_error),
            std::string("Module path is too long: " + long_file).substr(0, 255));
  EXPECT_EQ(loaded(), std::vector<std::string>{"alpha"});
  // The loader tells a module which folder it was loaded from. The log shows that even a folder
  // path of more than 3800 characters arrives whole.
  EXPECT_EQ(fakeLog(modules()[0]), "path " + fs::canonical(deep_mods).string() + ";");
}

TEST_F(ModLoader, FolderIsResolvedToAnAbsolutePath) {
  // Null: "mods" of the current folder; and a relative path with a detour.
  fs::create_directories("mods");
  // As in the fixture, the mode must not depend on the umask. This folder lies in the current
  // folder, beside app, and is a different one from the fixture's mods.
  chmod("mods", 0755);
  fs::copy_file(fakeFile("alpha"), "mods/a.so");
  chmod("mods/a.so", 0755);
  install("beta", "b.so");
  const std::string here = fs::canonical("mods").string();
  struct Row {
    const char* path;
    std::string folder;
  };
  // The two folders hold one module each, alpha and beta, and the folder each module reports tells
  // which one was scanned. The relative row needs the current folder to be the one that contains
  // app.
  const Row rows[] = {{nullptr, here}, {"app/../app", absMods()}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path ? row.path : "null");
    // Without this, the second row would find the first row's module still on the list and the
    // count would be 2.
    release_mods(list);
    ASSERT_EQ(scan_mods(row.path ? strdup(row.path) : nullptr, list, nullptr, 0), 0);
    ASSERT_EQ(modules().size(), 1u);
    EXPECT_EQ(fakeLog(modules()[0]), "path " + row.folder + ";");
    EXPECT_EQ(fs::path(modules()[0]->path).parent_path().string(), row.folder);
  }
}

// A library that stays mapped after it is closed must not be handed out in
// place of a module loaded later.
TEST_F(ModLoader, ReleasedModuleThatStaysMappedIsNotTakenForTheNextOne) {
  install("sticky", "s.so");
  ASSERT_EQ(scan(), 0);
  ASSERT_EQ(loaded(), std::vector<std::string>{"sticky"});
  ASSERT_EQ(release_mods(list), 0);
  // Takes the old file away so that alpha is the one module left to find. The sticky library
  // itself may still be in memory.
  fs::remove(mods + "/s.so");
  install("alpha", "a.so");
  ASSERT_EQ(scan(), 0);
  // The fake is asked through the handle the loader obtained, so if the old library had been
  // handed out again this would read "sticky".
  EXPECT_EQ(loaded(), std::vector<std::string>{"alpha"});
  EXPECT_STREQ(modules()[0]->name, "alpha");
}

TEST_F(ModLoader, ReleaseLeavesAnEmptyReusableList) {
  install("alpha", "a.so");
  install("beta", "b.so");
  ASSERT_EQ(scan(), 0);
  ASSERT_EQ(list->count, 2u);
  EXPECT_EQ(release_mods(list), 0);
  EXPECT_EQ(list->count, 0u);
  EXPECT_EQ(list->head, nullptr);
  EXPECT_EQ(list->tail, nullptr);
  // The same list is used again: head, tail and count must have been reset together, or new nodes
  // would be joined to freed ones.
  ASSERT_EQ(scan(), 0);
  EXPECT_EQ(loaded(), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_NE(mapped("beta"), nullptr);
  EXPECT_EQ(release_mods(nullptr), -1);
  EXPECT_STREQ(g_last_error, "Wrong input parameter");
}

// ---------------------------------------------------------------------------
// Who may have written what is loaded

struct TrustRow {
  // Also becomes the test's name, with other characters than letters and digits turned into
  // underscores, so two rows must not differ in such characters alone.
  const char* what;
  mode_t folder_mode;
  uid_t folder_owner;  // 0: the test's own user
  mode_t file_mode;
  uid_t file_owner;
  bool link;  // the module file is a link to the fake, kept outside the folder
  // The folder is judged before its files, and a refusal ends the whole scan. In that case
  // file_reason holds the reason given for the folder.
  bool folder_refused;
  const char* file_reason;  // null: the file is loaded
};

// Each row runs as a test of its own with a new fixture, so changed owners and modes do not carry
// over through the fixture to the next row.
struct ModLoaderTrust : ModLoader, ::testing::WithParamInterface<TrustRow> {};

TEST_P(ModLoaderTrust, RefusesWhatOthersCanChange) {
  const TrustRow& row = GetParam();
  // Rows that give something away with chown can run as root alone; the rows about permission bits
  // run for any user.
  if ((row.folder_owner || row.file_owner) && geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  // Nothing is wrong with this file in any row. It shows whether a refusal hits just x.so or the
  // whole folder.
  install("alpha", "good.so");
  std::string target = mods + "/x.so";
  if (row.link) {
    // The target lies outside the mods folder, so a refusal in a link row must come from looking
    // at the file behind the link.
    target = root + "/elsewhere.so";
    fs::copy_file(fakeFile("beta"), target);
    fs::create_symlink(target, mods + "/x.so");
  } else {
    install("beta", "x.so");
  }
  // Applied to the target, since that is the file whose mode and owner the loader has to judge.
  ASSERT_EQ(chmod(target.c_str(), row.file_mode), 0);
  if (row.file_owner) {
    ASSERT_EQ(chown(target.c_str(), row.file_owner, row.file_owner), 0);
  }
  ASSERT_EQ(chmod(mods.c_str(), row.folder_mode), 0);
  if (row.folder_owner) {
    ASSERT_EQ(chown(mods.c_str(), row.folder_owner, row.folder_owner), 0);
  }
  g_last_error[0] = '\0';

  const int rc = scan();
  if (row.folder_refused) {
    // Even good.so is not loaded, since nothing in a folder that others can change is taken.
    EXPECT_EQ(rc, -4);
    EXPECT_EQ(std::string(g_last_error),
              "Modules directory " + absMods() + " " + row.file_reason + ". Exit");
    EXPECT_EQ(list->count, 0u);
    return;
  }
  if (!row.file_reason) {
    EXPECT_EQ(rc, 0) << g_last_error;
    EXPECT_EQ(loaded(), (std::vector<std::string>{"alpha", "beta"}));
    return;
  }
  // A refused file counts like one that fails to load: it decides the code just when the folder
  // lists it last.
  const bool bad_last = folderOrder(mods).back() == "x.so";
  EXPECT_EQ(rc, bad_last ? -4 : 0);
  EXPECT_EQ(std::string(g_last_error),
            "Module file " + absMods() + "/x.so " + row.file_reason + ". Skip it");
  EXPECT_EQ(loaded(), std::vector<std::string>{"alpha"}) << "the scan goes on past it";
}

// Rows are named by their text, not by their bytes.
void PrintTo(const TrustRow& row, std::ostream* os) { *os << row.what; }

// These texts are shared by the folder and the file messages, which put the path before them and
// ". Exit" or ". Skip it" after them. The messages are compared whole, so the wording must match
// the loader's exactly.
const char* const kGroupOrOthers = "is writable by group or others";
const char* const kOtherUser = "is owned by another user";

// The modes try the two write bits separately: 0775 opens the file or folder to the group and 0646
// to others. The sticky bit in 01777 does not make a writable folder acceptable. The second row
// stays loadable because 0700 and 0500 give group and others no write access and the link's target
// belongs to the test's user.
INSTANTIATE_TEST_SUITE_P(
    Rows, ModLoaderTrust,
    ::testing::Values(
        TrustRow{"own folder and files", 0755, 0, 0755, 0, false, false, nullptr},
        TrustRow{"a link to an own file elsewhere", 0700, 0, 0500, 0, true, false, nullptr},
        TrustRow{"folder writable by the group", 0775, 0, 0755, 0, false, true, kGroupOrOthers},
        TrustRow{"folder writable by anyone, sticky", 01777, 0, 0755, 0, false, true,
                 kGroupOrOthers},
        TrustRow{"folder of another user", 0755, kStranger, 0755, 0, false, true, kOtherUser},
        TrustRow{"file writable by the group", 0755, 0, 0775, 0, false, false, kGroupOrOthers},
        TrustRow{"file writable by anyone", 0755, 0, 0646, 0, false, false, kGroupOrOthers},
        TrustRow{"file of another user", 0755, 0, 0755, kStranger, false, false, kOtherUser},
        TrustRow{"a link to a file anyone can write", 0755, 0, 0666, 0, true, false,
                 kGroupOrOthers},
        TrustRow{"a link to a file of another user", 0755, 0, 0755, kStranger, true, false,
                 kOtherUser}),
    [](const ::testing::TestParamInfo<TrustRow>& info) {
      // Test names may hold letters, digits and underscores, so "own folder and files" becomes
      // "own_folder_and_files". The cast is needed because isalnum is undefined for negative char
      // values.
      std::string name = info.param.what;
      for (char& c : name)
        if (!isalnum(static_cast<unsigned char>(c))) c = '_';
      return name;
    });

// ---------------------------------------------------------------------------
// Mapping

TEST_F(ModLoader, MapSelectsByNameIgnoringCase) {
  // A name matches when the text given occurs anywhere in it, ignoring case: "LPH" finds alpha and
  // "PCIE" finds pcie_drv_linux.
  install("alpha", "a.so");
  install("pcie", "p.so");
  ASSERT_EQ(scan(), 0);

  void* m = nullptr;
  // Announces 32-bit registers, but its library has none.
  EXPECT_EQ(map_mod(list, const_cast<char*>("PCIE"), &m), -4);
  // The module found is returned even though mapping it failed, so its name and capabilities can
  // still be read.
  ASSERT_NE(m, nullptr);
  EXPECT_STREQ(get_mod_name(m), "pcie_drv_linux");
  EXPECT_EQ(get_mod_caps(m), 0x331Cu);
  EXPECT_EQ(std::string(g_last_error).rfind("Cannot map 'regread32': ", 0), 0u) << g_last_error;
  // One missing entry point leaves the whole module unmapped, and mod_init then refuses it with -5
  // rather than calling through a partly filled table.
  EXPECT_EQ(static_cast<module_desc*>(m)->mapped, 0);
  EXPECT_EQ(mod_init(m, nullptr), -5);
  EXPECT_STREQ(g_last_error, "Module was not mapped");
  EXPECT_EQ(map_mod(list, const_cast<char*>("pcie_drv"), &m), -4) << "tried again, still failing";

  module_desc* alpha = mapped("LPH");
  ASSERT_NE(alpha, nullptr);
  EXPECT_STREQ(alpha->name, "alpha");
  EXPECT_EQ(alpha->mapped, 1);
  EXPECT_NE(alpha->regread8, nullptr);
  EXPECT_NE(alpha->sem_release, nullptr);
  // Mapping again succeeds and gives the same descriptor, so callers may ask for a module by name
  // more than once.
  EXPECT_EQ(mapped("alpha"), alpha) << "a mapped module is handed out again";

  EXPECT_EQ(map_mod(list, const_cast<char*>("gamma"), &m), -1);
  EXPECT_STREQ(g_last_error, "Cannot find module by name");
  // One argument is left out at a time. The error text is cleared before each call, so a message
  // from the call before cannot satisfy the check.
  for (auto call : std::vector<std::function<int()>>{
           [&] { return map_mod(nullptr, const_cast<char*>("alpha"), &m); },
           [&] { return map_mod(list, nullptr, &m); },
           [&] { return map_mod(list, const_cast<char*>("alpha"), nullptr); }}) {
    g_last_error[0] = '\0';
    EXPECT_EQ(call(), -1);
    EXPECT_STREQ(g_last_error, "Wrong input parameter");
  }
  g_last_error[0] = '\0';
  // These two return no error code: null and 0 mark the failure and the reason is in g_last_error.
  EXPECT_EQ(get_mod_name(nullptr), nullptr);
  EXPECT_STREQ(g_last_error, "Wrong input parameter");
  g_last_error[0] = '\0';
  EXPECT_EQ(get_mod_caps(nullptr), 0u);
  EXPECT_STREQ(g_last_error, "Wrong input parameter");
}

// ---------------------------------------------------------------------------
// Dispatch

struct Dispatch : ModLoader {
  module_desc* alpha = nullptr;
  void* dev = nullptr;  // alpha's second device
  void* opts = create_opts();
  uint8_t buffer[32] = {};
  // Filled by the malloc row and read by the mfree row after it. The rows capture by reference, so
  // they see the value at the time they run.
  void* vaddr = nullptr;
  // Members rather than locals of a row, so the results can still be checked when the table is
  // done.
  uint64_t paddr = 0, sg_bytes = 0;

  // Leaves alpha mapped, initialised and with one device open, and the other three loaded but not
  // mapped. The steps build on each other: a module must be scanned to be mapped, mapped to be
  // initialised and initialised to open a device. EXPECT is used because the ASSERT macros do not
  // work in a constructor.
  Dispatch() {
    install("alpha", "a.so");
    install("aux", "x.so");
    install("bare", "b.so");
    install("empty", "e.so");
    EXPECT_EQ(scan(), 0);
    alpha = mapped("alpha");
    EXPECT_EQ(mod_init(alpha, nullptr), 0);
    void* opened = nullptr;
    // With no device given, the number picks one from the module's own list, counted from 0.
    // Number 1 is the second, which is why alpha's log entries below carry a 1.
    EXPECT_EQ(mod_dev_open(alpha, nullptr, 1, nullptr, &opened), 0);
    dev = opened;
    // Drops what loading and opening have logged, so tests start from an empty log.
    fakeClear(alpha);
    bar_option o{OPTION_BAR, sizeof(bar_option), 32, 0};
    add_opt(opts, &o);
  }
  ~Dispatch() override { realease_opts(opts); }
};

// A call, its return code and a text. The text is compared with the fake's log where calls must
// arrive and with g_last_error where they must be refused.
struct CallRow {
  const char* what;
  std::function<int()> call;
  int rc;
  const char* log_or_error;
};

TEST_F(Dispatch, ForwardsToTheEntryPointOfTheSameRole) {
  char arg[] = "x";
  char ctx[] = "ctx";
  // The order matters: mfree needs the address from malloc, and release comes last because it ends
  // the session. Opening by number asks the module for its list first, hence "list;open 0 ctx;".
  // With a device given, the list is not fetched and the 7 is ignored; the dash is logged for the
  // null context. The wait of 2^40 is more than an int holds and arrives as 2147483647.
  const CallRow rows[] = {
      {"parse", [&] { return mod_parse_param(alpha, 'd', arg, list); }, 0, "parse d x;"},
      {"list", [&] { slist* l = nullptr; return get_list_devices(alpha, &l); }, 0, "list;"},
      {"open the n-th", [&] { void* o; return mod_dev_open(alpha, nullptr, 0, ctx, &o); }, 0,
       "list;open 0 ctx;"},
      {"open a given device", [&] { void* o; return mod_dev_open(alpha, dev, 7, nullptr, &o); }, 0,
       "open 1 -;"},
      {"structure", [&] { void* o; return mod_dev_get_device_struct(alpha, dev, &o); }, 0,
       "structure 1;"},
      {"close", [&] { return mod_dev_close(alpha, dev); }, 0, "close 1;"},
      {"malloc", [&] { return mod_dev_malloc(alpha, dev, 64, &vaddr, &paddr, nullptr); }, 0,
       "memalloc 1 64;"},
      {"mfree", [&] { return mod_dev_mfree(alpha, dev, vaddr); }, 0, "memfree 1 1;"},
      {"mmap", [&] { return mod_dev_mmap(alpha, dev, buffer, 32, buffer, &sg_bytes, nullptr); }, 0,
       "memmap 1 32;"},
      {"munmap", [&] { return mod_dev_munmap(alpha, dev, buffer); }, 0, "memunmap 1;"},
      {"ilock", [&] { return mod_dev_ilock(alpha, dev, 2, 4, nullptr); }, 0, "ilock 1 2 4;"},
      {"irequest: its result passes through, a long wait is the longest the module takes",
       [&] { return mod_dev_irequest(alpha, dev, 3, uint64_t{1} << 40, true, nullptr); }, 2,
       "irequest 1 3 2147483647 1;"},
      {"icancel", [&] { return mod_dev_icancel(alpha, dev, 3); }, 0, "icancel 1 3;"},
      {"iunlock", [&] { return mod_dev_iunlock(alpha, dev); }, 0, "iunlock 1;"},
      {"dump", [&] { return dump_list_devices(alpha); }, 0, "list;"},
      {"release", [&] { return mod_release(alpha); }, 0, "release;"},
  };
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.what);
    fakeClear(alpha);
    EXPECT_EQ(row.call(), row.rc) << g_last_error;
    EXPECT_EQ(fakeLog(alpha), row.log_or_error);
  }
  // Both numbers come from the fake, so they show that results written through the output pointers
  // reach the caller.
  EXPECT_EQ(paddr, 0x1000u);
  EXPECT_EQ(sg_bytes, 16u);
  EXPECT_EQ(alpha->session, nullptr) << "released";
  // The missing result pointer is reported before the missing session: -1 here and -5 in the next
  // call, which differs just in having a place for the result.
  EXPECT_EQ(get_list_devices(alpha, nullptr), -1);
  slist* l = nullptr;
  EXPECT_EQ(get_list_devices(alpha, &l), -5);
  EXPECT_STREQ(g_last_error, "The module was not initialized");
}

TEST_F(Dispatch, RefusesBadArgumentsAndUnmappedModules) {
  // Any module that is loaded but not mapped will do, which leaves bare or empty. Auxiliary
  // modules are left out because they refuse most operations with messages of their own.
  void* unmapped = nullptr;
  for (module_desc* m : modules())
    if (!m->mapped && !(m->caps & CDA_CAP_AUX)) unmapped = m;
  ASSERT_NE(unmapped, nullptr);
  void* out = nullptr;
  slist* l = nullptr;
  // Each row spoils one thing and keeps the rest valid, so the error can have one cause. alpha has
  // devices 0 and 1, so number 2 is the first one out of range. The last rows pass good arguments
  // to a module that is not mapped and get -5 in place of -1.
  const CallRow rows[] = {
      {"parse: no module", [&] { return mod_parse_param(nullptr, 'd', nullptr, list); }, -1,
       "Wrong input parameter"},
      {"parse: no parameters", [&] { return mod_parse_param(alpha, 'd', nullptr, nullptr); }, -1,
       "Wrong input parameter"},
      {"init: no module", [&] { return mod_init(nullptr, nullptr); }, -1, "Wrong input parameter"},
      {"list: no result", [&] { return get_list_devices(alpha, nullptr); }, -1,
       "Wrong input parameter"},
      {"open: no result", [&] { return mod_dev_open(alpha, dev, 0, nullptr, nullptr); }, -1,
       "Wrong input parameter"},
      {"open: no n-th device", [&] { return mod_dev_open(alpha, nullptr, 2, nullptr, &out); }, -1,
       "Wrong input parameter"},
      {"open: negative n", [&] { return mod_dev_open(alpha, nullptr, -1, nullptr, &out); }, -1,
       "Wrong input parameter"},
      {"structure: no device", [&] { return mod_dev_get_device_struct(alpha, nullptr, &out); },
       -1, "Wrong input parameter"},
      {"close: no device", [&] { return mod_dev_close(alpha, nullptr); }, -1,
       "Wrong input parameter"},
      {"malloc: size 0", [&] { return mod_dev_malloc(alpha, dev, 0, &vaddr, &paddr, nullptr); },
       -1, "Wrong input parameter"},
      {"malloc: no bus address",
       [&] { return mod_dev_malloc(alpha, dev, 8, &vaddr, nullptr, nullptr); }, -1,
       "Wrong input parameter"},
      {"mfree: no address", [&] { return mod_dev_mfree(alpha, dev, nullptr); }, -1,
       "Wrong input parameter"},
      {"mmap: size 0",
       [&] { return mod_dev_mmap(alpha, dev, buffer, 0, buffer, &sg_bytes, nullptr); }, -1,
       "Wrong input parameter"},
      {"mmap: no list size",
       [&] { return mod_dev_mmap(alpha, dev, buffer, 8, buffer, nullptr, nullptr); }, -1,
       "Wrong input parameter"},
      {"munmap: no buffer", [&] { return mod_dev_munmap(alpha, dev, nullptr); }, -1,
       "Wrong input parameter"},
      {"ilock: no device", [&] { return mod_dev_ilock(alpha, nullptr, 0, 1, nullptr); }, -1,
       "Wrong input parameter"},
      {"irequest: no module", [&] { return mod_dev_irequest(nullptr, dev, 0, 1, false, nullptr); },
       -1, "Wrong input parameter"},
      {"register read: no value", [&] { return mod_dev_rr(alpha, dev, 0, opts, nullptr); }, -1,
       "Wrong input parameter"},
      {"register write: no options", [&] { return mod_dev_rw(alpha, dev, 0, nullptr, 1); }, -1,
       "Wrong input parameter"},
      {"init: not mapped", [&] { return mod_init(unmapped, nullptr); }, -5,
       "Module was not mapped"},
      {"malloc: not mapped",
       [&] { return mod_dev_malloc(unmapped, dev, 8, &vaddr, &paddr, nullptr); }, -5,
       "Module was not mapped"},
      {"list: not mapped", [&] { return get_list_devices(unmapped, &l); }, -5,
       "Module was not mapped"},
      {"register read: not mapped",
       [&] { uint64_t v; return mod_dev_rr(unmapped, dev, 0, opts, &v); }, -5,
       "Module was not mapped"},
  };
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.what);
    g_last_error[0] = '\0';
    EXPECT_EQ(row.call(), row.rc);
    EXPECT_STREQ(g_last_error, row.log_or_error);
  }
  // This message carries the module's address, which changes from run to run, so the expected text
  // is built here with the same format.
  char text[64];
  snprintf(text, sizeof(text), "Module was not mapped %p", unmapped);
  EXPECT_EQ(mod_dev_open(unmapped, nullptr, 0, nullptr, &out), -5);
  EXPECT_STREQ(g_last_error, text);
}

// An empty device list counts as an error with -5, the same code as a module that was not
// initialised.
TEST_F(Dispatch, ModuleListingNoDevices) {
  module_desc* empty = mapped("empty");
  void* out = nullptr;
  slist* l = nullptr;
  EXPECT_EQ(get_list_devices(empty, &l), -5);
  EXPECT_STREQ(g_last_error, "The module was not initialized");
  ASSERT_EQ(mod_init(empty, nullptr), 0);
  EXPECT_EQ(get_list_devices(empty, &l), -5);
  EXPECT_EQ(mod_dev_open(empty, nullptr, 0, nullptr, &out), -5);
  EXPECT_EQ(dump_list_devices(empty), -5);
  // Three list entries for four calls that need the list: the one made before mod_init was turned
  // down by the loader and did not reach the module.
  EXPECT_EQ(fakeLog(empty), "path " + absMods() + ";init;list;list;list;");
}

// An entry point the capability word never announced is not mapped: an
// operation that hands back a result must fail rather than report success
// with its result unset; the others have nothing to do.
TEST_F(Dispatch, EntryPointNeverMapped) {
  module_desc* bare = mapped("bare");
  ASSERT_EQ(mod_init(bare, nullptr), 0);
  void* bdev = nullptr;
  // Initialising and opening still work, so the module is fully usable apart from the operations
  // it did not announce.
  ASSERT_EQ(mod_dev_open(bare, nullptr, 0, nullptr, &bdev), 0);
  EXPECT_EQ(bare->memalloc, nullptr);
  EXPECT_EQ(bare->hw_get_device_structure, nullptr);
  fakeClear(bare);
  // A recognisable value that is never dereferenced. Finding it unchanged afterwards shows that a
  // refused operation wrote nothing to its result.
  void* const untouched = reinterpret_cast<void*>(0x5a5a);
  void* out = untouched;
  vaddr = untouched;
  // The first five fail with -70 and name the module and the operation. The last four undo or end
  // something that such a module could not have started, so they return 0 and leave no message.
  const CallRow rows[] = {
      {"structure", [&] { return mod_dev_get_device_struct(bare, bdev, &out); }, -70,
       "Module bare doesn't support 'get_dev_device_struct'"},
      {"malloc", [&] { return mod_dev_malloc(bare, bdev, 64, &vaddr, &paddr, nullptr); }, -70,
       "Module bare doesn't support 'malloc'"},
      {"mmap", [&] { return mod_dev_mmap(bare, bdev, buffer, 32, buffer, &sg_bytes, nullptr); },
       -70, "Module bare doesn't support 'mmap'"},
      {"ilock", [&] { return mod_dev_ilock(bare, bdev, 0, 1, nullptr); }, -70,
       "Module bare doesn't support 'ilock'"},
      {"irequest", [&] { return mod_dev_irequest(bare, bdev, 0, 10, false, nullptr); }, -70,
       "Module bare doesn't support 'irequest'"},
      {"mfree", [&] { return mod_dev_mfree(bare, bdev, buffer); }, 0, ""},
      {"munmap", [&] { return mod_dev_munmap(bare, bdev, buffer); }, 0, ""},
      {"iunlock", [&] { return mod_dev_iunlock(bare, bdev); }, 0, ""},
      {"icancel", [&] { return mod_dev_icancel(bare, bdev, 0); }, 0, ""},
  };
  for (const CallRow& row : rows) {
    SCOPED_TRACE(row.what);
    g_last_error[0] = '\0';
    EXPECT_EQ(row.call(), row.rc);
    EXPECT_STREQ(g_last_error, row.log_or_error);
  }
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(vaddr, untouched);
  EXPECT_EQ(fakeLog(bare), "") << "no entry point the word left out was called";
}

TEST_F(Dispatch, AuxiliaryModule) {
  module_desc* aux = mapped("aux");
  ASSERT_NE(aux, nullptr);
  EXPECT_NE(aux->aux_create, nullptr);
  EXPECT_NE(aux->aux_release, nullptr);
  // An auxiliary module gets another set of entry points: create and release in place of init, but
  // register access as in other modules.
  EXPECT_EQ(aux->hw_init, nullptr);
  EXPECT_NE(aux->regread32, nullptr);
  fakeClear(aux);
  void* out = nullptr;
  slist* l = nullptr;
  // Device operations on an auxiliary module give -1 with a message of their own, except release,
  // which gives -5. The rows near the end turn it round: the auxiliary operations refuse alpha,
  // which is not such a module.
  const CallRow refusals[] = {
      {"init", [&] { return mod_init(aux, nullptr); }, -1,
       "Aux module doesn't support operation init"},
      {"release", [&] { return mod_release(aux); }, -5,
       "The module doesn't support release function"},
      {"list", [&] { return get_list_devices(aux, &l); }, -1,
       "Aux module doesn't support operation list devices"},
      {"open", [&] { return mod_dev_open(aux, dev, 0, nullptr, &out); }, -1,
       "Aux module doesn't support operation open"},
      {"close", [&] { return mod_dev_close(aux, dev); }, -1, "The aux module doesn't support close"},
      {"malloc", [&] { return mod_dev_malloc(aux, dev, 8, &vaddr, &paddr, nullptr); }, -1,
       "The aux module doesn't support malloc"},
      {"mfree", [&] { return mod_dev_mfree(aux, dev, buffer); }, -1,
       "The aux module doesn't support mfree"},
      {"mmap", [&] { return mod_dev_mmap(aux, dev, buffer, 8, buffer, &sg_bytes, nullptr); }, -1,
       "The aux module doesn't support mmap"},
      {"munmap", [&] { return mod_dev_munmap(aux, dev, buffer); }, -1,
       "The aux module doesn't support munmap"},
      {"ilock", [&] { return mod_dev_ilock(aux, dev, 0, 1, nullptr); }, -1,
       "The aux module doesn't support ilock"},
      {"iunlock", [&] { return mod_dev_iunlock(aux, dev); }, -1,
       "The aux module doesn't support iunlock"},
      {"irequest", [&] { return mod_dev_irequest(aux, dev, 0, 1, false, nullptr); }, -1,
       "The aux module doesn't support irequest"},
      {"icancel", [&] { return mod_dev_icancel(aux, dev, 0); }, -1,
       "The aux module doesn't support icancel"},
      {"disconnect from a module that is not auxiliary",
       [&] { return mod_dev_disconnect(alpha, dev); }, -1,
       "The hw acc module doesn't support auxillary disconnect"},
      {"connect through a module that is not auxiliary",
       [&] { return connect_auxmod_to_dev(alpha, aux, dev, nullptr, &out); }, -1,
       "Hw acc module doesn't support auxilary function"},
      {"connect: no result", [&] { return connect_auxmod_to_dev(aux, alpha, dev, nullptr, nullptr); },
       -1, "Wrong input parameter"},
  };
  for (const CallRow& row : refusals) {
    SCOPED_TRACE(row.what);
    g_last_error[0] = '\0';
    EXPECT_EQ(row.call(), row.rc);
    EXPECT_STREQ(g_last_error, row.log_or_error);
  }
  // The loader turned all of these down itself; none was passed on to the library.
  EXPECT_EQ(fakeLog(aux), "");

  char arg[] = "arg";
  // The auxiliary module comes first and the module that owns the device second. aux_create
  // receives that second module's descriptor, the device and the argument, and what it hands back
  // is here the device itself.
  ASSERT_EQ(connect_auxmod_to_dev(aux, alpha, dev, arg, &out), 0);
  EXPECT_EQ(out, dev);
  char expected[80];
  // The pointers are printed with %p here as well, so both texts agree whatever form the platform
  // uses. 80 bytes are enough for the fixed words and two 64-bit addresses.
  snprintf(expected, sizeof(expected), "aux_create %p %p arg;", static_cast<void*>(alpha), dev);
  EXPECT_EQ(fakeLog(aux), expected);
  fakeClear(aux);
  EXPECT_EQ(mod_dev_disconnect(aux, dev), 0);
  snprintf(expected, sizeof(expected), "aux_release %p;", dev);
  EXPECT_EQ(fakeLog(aux), expected);

  // Both modules must be mapped to connect.
  void* unmapped = nullptr;
  for (module_desc* m : modules())
    if (!m->mapped) unmapped = m;
  ASSERT_NE(unmapped, nullptr);
  EXPECT_EQ(connect_auxmod_to_dev(aux, unmapped, dev, nullptr, &out), -5);
  EXPECT_STREQ(g_last_error, "Module(s) was not mapped");
}

// ---------------------------------------------------------------------------
// Register access through a module of other widths

TEST_F(ModLoader, RegisterAccessOfTheOptionsWidth) {
  install("alpha", "a.so");
  install("reg16", "r16.so");
  install("reg32", "r32.so");
  install("block", "blk.so");
  ASSERT_EQ(scan(), 0);
  void* opts = create_opts();
  bar_option o{OPTION_BAR, sizeof(bar_option), 32, 0};
  add_opt(opts, &o);
  // The width is changed through the option found in opts, so one option list serves all rows.
  auto* width = &reinterpret_cast<bar_option*>(get_opt_by_type(opts, OPTION_BAR))->width;
  int dev = 0;  // the fakes' registers stand behind any device

  // Values follow from the fill pattern with the lowest byte first: offsets 8 to 11 hold 0x18,
  // 0x19, 0x1A and 0x1B, so 32 bits at 8 read as 0x1B1A1918. An 8-bit write of 0xEE at 9 through
  // reg16 reads 0x1918 at 8, replaces the upper byte and writes 0xEE18. A 16-bit access at 11
  // needs bytes 11 and 12, which lie in two different 32-bit words, so it fails.
  struct Row {
    const char* module;
    uint8_t width;
    bool read;
    uint64_t offset;
    uint64_t value;  // written, or expected read
    int rc;
    // Shows which accesses reached the module and in what order. Split accesses do the lower half
    // first, and a refused access leaves the log empty.
    const char* log;
    // Null means the text is not compared, even for a row that fails.
    const char* error;  // the last error when it must be set
  };
  // Registers hold 0x10 + their byte offset.
  const Row rows[] = {
      {"alpha", 32, true, 8, 0x1B1A1918, 0, "regread32 8;", nullptr},
      {"alpha", 8, false, 9, 0xAB, 0, "regwrite8 9=0xab;", nullptr},
      {"reg16", 16, true, 8, 0x1918, 0, "regread16 8;", nullptr},
      {"reg16", 32, true, 8, 0x1B1A1918, 0, "regread16 8;regread16 10;", nullptr},
      {"reg16", 32, false, 8, 0xAABBCCDD, 0, "regwrite16 8=0xccdd;regwrite16 10=0xaabb;",
       nullptr},
      {"reg16", 8, true, 9, 0x19, 0, "regread16 8;", nullptr},
      {"reg16", 8, false, 9, 0xEE, 0, "regread16 8;regwrite16 8=0xee18;", nullptr},
      // Two 32-bit halves are beyond an emulation's own accesses.
      {"reg16", 64, true, 8, 0, -80, "", nullptr},
      {"reg32", 16, true, 8, 0x1918, 0, "regread32 8;", nullptr},
      {"reg32", 16, true, 10, 0x1B1A, 0, "regread32 8;", nullptr},
      {"reg32", 16, false, 10, 0xBEEF, 0, "regread32 8;regwrite32 8=0xbeef1918;", nullptr},
      {"reg32", 64, true, 8, 0x1F1E1D1C1B1A1918, 0, "regread32 8;regread32 12;", nullptr},
      {"reg32", 64, false, 16, 0x0102030405060708, 0,
       "regwrite32 16=0x5060708;regwrite32 20=0x1020304;", nullptr},
      {"reg32", 8, true, 8, 0, -80, "", "Cannot make 8-bit register read"},
      // Lies across two 32-bit words.
      {"reg32", 16, true, 11, 0, -80, "", nullptr},
      {"block", 32, true, 8, 0x1B1A1918, 0, "regread 8+4;", nullptr},
      {"block", 16, false, 8, 0x1234, 0, "regwrite 8+2;", nullptr},
      {"block", 24, true, 8, 0x1A1918, 0, "regread 8+3;", nullptr},
      {"reg32", 24, true, 8, 0, -80, "", nullptr},
      {"alpha", 0, true, 8, 0, -80, "", nullptr},
      {"alpha", 128, true, 8, 0, -80, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.module) + (row.read ? " read " : " write ") +
                 std::to_string(row.width) + " at " + std::to_string(row.offset));
    // Modules come up in several rows; mapping one again gives the same descriptor.
    module_desc* m = mapped(row.module);
    ASSERT_NE(m, nullptr);
    uint8_t* regs = fakeRegs(m);
    // Refilled for each row because earlier writes change it. The values run from 0x10 to 0x4F, so
    // no two bytes are alike and a wrong offset shows in the result.
    for (int k = 0; k < 64; ++k) regs[k] = static_cast<uint8_t>(0x10 + k);
    fakeClear(m);
    g_last_error[0] = '\0';
    *width = row.width;
    // A marker for failed reads, which must leave the caller's value as it was.
    uint64_t value = 0x5a5a;
    if (row.read) {
      EXPECT_EQ(mod_dev_rr(m, &dev, row.offset, opts, &value), row.rc);
      EXPECT_EQ(value, row.rc == 0 ? row.value : 0x5a5a);
    } else {
      EXPECT_EQ(mod_dev_rw(m, &dev, row.offset, opts, row.value), row.rc);
      const int bytes = row.width / 8;
      for (int k = 0; k < bytes; ++k) {
        // Checks the bytes in memory order, lowest first: 0xAABBCCDD at offset 8 must leave 0xDD,
        // 0xCC, 0xBB and 0xAA at 8 to 11.
        EXPECT_EQ(regs[row.offset + k], static_cast<uint8_t>(row.value >> (8 * k))) << k;
      }
      // Writes built from a wider register touch neighbouring bytes, so both neighbours are
      // checked. Row offsets must be at least 1 for the byte before to exist.
      EXPECT_EQ(regs[row.offset + bytes], 0x10 + row.offset + bytes) << "the next byte is kept";
      EXPECT_EQ(regs[row.offset - 1], 0x10 + row.offset - 1) << "the byte before is kept";
    }
    EXPECT_EQ(fakeLog(m), row.log);
    if (row.error) {
      EXPECT_STREQ(g_last_error, row.error);
    }
    EXPECT_EQ(*width, row.width) << "the option's width is restored";
    // Also checked after failed accesses: a flag left set would carry over into the next call on
    // the same module.
    EXPECT_EQ(m->in_fallback, 0);
  }

  // The options must hold a BAR option that reaches its width field.
  module_desc* alpha = mapped("alpha");
  uint64_t value = 0;
  // Holds an option, but none of the BAR type, so no width can be found.
  void* none = create_opts();
  option other{OPTION_TYPE_2, sizeof(option)};
  add_opt(none, &other);
  void* short_bar = create_opts();
  // Has the BAR type, but its stated size covers just the common head. Reading the width would go
  // past the option's end, so the loader has to compare the size as well as the type.
  option head_only{OPTION_BAR, sizeof(option)};
  add_opt(short_bar, &head_only);
  for (void* bad : {none, short_bar}) {
    g_last_error[0] = '\0';
    EXPECT_EQ(mod_dev_rr(alpha, &dev, 8, bad, &value), -1);
    EXPECT_STREQ(g_last_error, "Wrong input parameter");
    // Writes are refused on the same grounds as reads.
    EXPECT_EQ(mod_dev_rw(alpha, &dev, 8, bad, 1), -1);
  }
  realease_opts(none);
  realease_opts(short_bar);
  realease_opts(opts);
}

}  // namespace
