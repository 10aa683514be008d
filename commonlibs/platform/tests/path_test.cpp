/*
 * Tests path building, folder listing, file access, library loading and program start through
 * their wide-character functions. Tests that need files derive from the TempFolder fixture, write
 * through the standard library, and compare what the functions under test report. The helpers take
 * and names copy a result and free it, so a returned path or list can be checked in one
 * expression. The working folder belongs to the whole process, so a test that changes it has to
 * put it back.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commonlibs_test/build_paths.h"
#include "commonlibs_test/temp_folder.h"
#include "platform/library.h"
#include "platform/path.h"
#include "platform/process.h"

namespace fs = std::filesystem;

namespace {

// Takes ownership of path. A null result becomes a readable text, so a failed call shows up as a
// mismatch instead of a crash.
std::wstring take(wchar_t *path) {
  std::wstring text = path ? path : L"<null>";
  pathFree(path);
  return text;
}

// Consumes the list, whose elements must be wide strings that pathFree can release.
std::vector<std::wstring> names(ListNode *list) {
  std::vector<std::wstring> out;
  for (ListNode *node = list; node; node = node->next) out.push_back(static_cast<wchar_t *>(node->data));
  listRelease(list, pathFree);
  return out;
}

class TempFolder : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running with an empty folder name, where touch
  // would write to the root.
  void SetUp() override { ASSERT_FALSE(dir.empty()); }
  void touch(const std::string &name) { std::ofstream(dir + "/" + name) << "x"; }
  // Widens byte by byte, which is right only while the folder's path is plain ASCII.
  std::wstring wdir() const { return std::wstring(dir.begin(), dir.end()); }
  commonlibs_test::TempFolder folder{"platform-test"};
  // Must stay below folder, because members are initialised in the order of declaration.
  std::string dir = folder.path();
};

TEST(Path, CreateJoinsFolderNameAndExtension) {
  EXPECT_EQ(take(pathCreate(L"drivers", L"x.so", nullptr)), L"drivers/x.so");
  // A slash or dot is added only where it is missing, so a folder ending in a slash gives no
  // double one. An empty or null folder leaves the bare name, while a null name is refused.
  EXPECT_EQ(take(pathCreate(L"drivers/", L"x", L"so")), L"drivers/x.so");
  EXPECT_EQ(take(pathCreate(L"d", L"x", L".lang")), L"d/x.lang");
  EXPECT_EQ(take(pathCreate(L"", L"x", L"")), L"x");
  EXPECT_EQ(take(pathCreate(nullptr, L"x", nullptr)), L"x");
  EXPECT_EQ(pathCreate(L"d", nullptr, nullptr), nullptr);
}

TEST(Path, MakeAbsolute) {
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(take(pathMakeAbsolute(L"drivers")), std::wstring(cwd.begin(), cwd.end()) + L"/drivers");
  // The single dot goes, the double dot takes b with it, and the doubled and trailing slashes
  // vanish, leaving /a/c/d.
  EXPECT_EQ(take(pathMakeAbsolute(L"/a/./b/../c//d/")), L"/a/c/d");
  // Going up from the root stays at the root.
  EXPECT_EQ(take(pathMakeAbsolute(L"/../..")), L"/");
  EXPECT_EQ(pathMakeAbsolute(nullptr), nullptr);
}

TEST_F(TempFolder, ListFilesGivesSortedNamesOnly) {
  // Created out of order, so the sorted result cannot come from the order of creation.
  touch("b.so");
  touch("a.so");
  touch(".hidden");
  touch("x.lang");
  fs::create_directory(dir + "/sub");
  // A star matches neither the hidden file nor the folder; the pattern that itself starts with a
  // dot, further down, finds the hidden one.
  EXPECT_EQ(names(pathListFilesEx(wdir().c_str(), L"*", PATH_LIST_FILES, listFilesFileNameGenerator, nullptr)),
            (std::vector<std::wstring>{L"a.so", L"b.so", L"x.lang"}));
  // With a null generator the elements are plain file names too.
  EXPECT_EQ(names(pathListFilesEx(wdir().c_str(), L"*.lang", PATH_LIST_FILES, nullptr, nullptr)),
            (std::vector<std::wstring>{L"x.lang"}));
  EXPECT_EQ(names(pathListFilesEx(wdir().c_str(), L"*", PATH_LIST_FOLDERS, nullptr, nullptr)),
            (std::vector<std::wstring>{L"sub"}));
  EXPECT_EQ(names(pathListFilesEx(wdir().c_str(), L".*", PATH_LIST_FILES, nullptr, nullptr)),
            (std::vector<std::wstring>{L".hidden"}));
  EXPECT_EQ(pathListFilesEx(L"/nonexistent-folder-x", L"*", PATH_LIST_FILES, nullptr, nullptr), nullptr);
  EXPECT_EQ(pathListFilesEx(nullptr, L"*", PATH_LIST_FILES, nullptr, nullptr), nullptr);
}

TEST_F(TempFolder, GeneratorMakesTheElements) {
  touch("keep.lang");
  touch("drop.lang");
  struct Seen {
    std::wstring folder;
    int calls = 0;
  } seen;
  ListNode *list = pathListFilesEx(
      wdir().c_str(), L"*.lang", PATH_LIST_FILES,
      [](const wchar_t *folder, const wchar_t *name, void *context) -> void * {
        auto *s = static_cast<Seen *>(context);
        s->folder = folder;
        ++s->calls;
        // Returning null leaves the entry out of the list, so two calls produce one element.
        return std::wstring(name) == L"keep.lang" ? pathCreate(folder, name, nullptr) : nullptr;
      },
      &seen);
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.folder, wdir());
  EXPECT_EQ(names(list), (std::vector<std::wstring>{wdir() + L"/keep.lang"}));
}

TEST_F(TempFolder, FilesOpenAndStat) {
  std::wstring path = wdir() + L"/f\u00e9.txt";
  FILE *file = pfopen(path.c_str(), "wb");
  ASSERT_TRUE(file);
  std::fputs("12345", file);
  std::fclose(file);
  struct stat info {};
  ASSERT_EQ(pstat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 5);
  // The wide letter U+00E9 must reach the file system as the two UTF-8 bytes C3 A9.
  EXPECT_TRUE(fs::exists(dir + "/f\xc3\xa9.txt"));
  EXPECT_EQ(pstat((wdir() + L"/missing").c_str(), &info), -1);
  EXPECT_EQ(pfopen(nullptr, "rb"), nullptr);
  EXPECT_EQ(pfopen(path.c_str(), nullptr), nullptr);
  // A lone surrogate has no UTF-8 form, so the path cannot be converted and the open is refused.
  const wchar_t bad[] = {L'/', static_cast<wchar_t>(0xD800), 0};
  EXPECT_EQ(pfopen(bad, "rb"), nullptr);
}

TEST_F(TempFolder, RegularFilesAreToldApartAndReadWholeWithinALimit) {
  touch("file");
  fs::create_directory(dir + "/folder");
  fs::create_symlink(dir + "/file", dir + "/link");
  EXPECT_TRUE(pathIsFile((wdir() + L"/file").c_str()));
  // The link counts as a file because its target is one.
  EXPECT_TRUE(pathIsFile((wdir() + L"/link").c_str()));
  EXPECT_FALSE(pathIsFile((wdir() + L"/folder").c_str()));
  EXPECT_FALSE(pathIsFile((wdir() + L"/missing").c_str()));

  std::string bytes(200000, '\0');
  // Steps of 7 run through all 256 byte values, zero included, so the content can be compared only
  // by length and not up to a terminator.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7);
  std::ofstream(dir + "/big", std::ios::binary) << bytes;
  FILE *file = std::fopen((dir + "/big").c_str(), "rb");
  ASSERT_TRUE(file);
  size_t length = 0;
  void *read = fileRead(file, bytes.size(), &length);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(length, bytes.size());
  EXPECT_EQ(std::string(static_cast<char *>(read), length), bytes);
  std::free(read);
  // The first read left the position at the end; without this the limit would not be tested.
  std::rewind(file);
  EXPECT_EQ(fileRead(file, bytes.size() - 1, &length), nullptr);  // one byte over the limit
  std::fclose(file);
  FILE *folder = std::fopen(dir.c_str(), "rb");
  // Linux lets a folder be opened for reading and fails on the read; where the open itself fails
  // there is nothing to check.
  if (folder) {
    EXPECT_EQ(fileRead(folder, 1000, &length), nullptr);
    std::fclose(folder);
  }
  EXPECT_EQ(fileRead(nullptr, 1000, &length), nullptr);
}

TEST_F(TempFolder, ChangingTheWorkingFolder) {
  std::string previous = fs::current_path().string();
  EXPECT_EQ(pchdir(wdir().c_str()), 0);
  // The system reports the folder with symbolic links resolved, so the expected path is resolved
  // as well.
  EXPECT_EQ(fs::current_path(), fs::canonical(dir));
  EXPECT_EQ(pchdir((wdir() + L"/missing").c_str()), -1);
  // Later tests in this process rely on the former working folder.
  fs::current_path(previous);
}

TEST(Library, LoadsAndResolves) {
  std::string plugin = TEST_PLUGIN;
  void *library = pdlopen(std::wstring(plugin.begin(), plugin.end()).c_str());
  ASSERT_TRUE(library);
  // dlsym gives the address of the variable, which is itself a pointer, so the text is one
  // dereference further.
  auto *name = static_cast<const wchar_t *const *>(dlsym(library, "GenericName"));
  ASSERT_TRUE(name);
  EXPECT_STREQ(*name, L"Test plug-in");
  auto answer = reinterpret_cast<int (*)()>(dlsym(library, "pluginAnswer"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer(), 42);
  // The plug-in exports no such symbol, and a lookup must say so with null.
  EXPECT_EQ(dlsym(library, "Load"), nullptr);
  dlclose(library);
}

TEST(Library, FailureLeavesAnErrorText) {
  EXPECT_EQ(pdlopen(L"/nonexistent/notalib.so"), nullptr);
  // Reading the error also clears it, so the text checked after the next load can only come from
  // that load.
  const char *error = dlerror();
  ASSERT_TRUE(error);
  EXPECT_NE(std::string(error).find("/nonexistent/notalib.so"), std::string::npos);
  // A bare name is a file in the working folder, not a system library.
  EXPECT_EQ(pdlopen(L"libc.so.6"), nullptr);
  EXPECT_TRUE(dlerror());
  // Cleared first, so that EINVAL must stem from the call with null.
  errno = 0;
  EXPECT_EQ(pdlopen(nullptr), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Process, OwnPath) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  // Process id 0 stands for the caller, so it gives the same path as the caller's real id.
  EXPECT_EQ(take(pidToPath(0)), std::wstring(self.begin(), self.end()));
  EXPECT_EQ(take(pidToPath(getpid())), std::wstring(self.begin(), self.end()));
  EXPECT_EQ(pidToPath(-1), nullptr);
}

}  // namespace

namespace {

TEST_F(TempFolder, SystemRunsAProgramWithoutAShell) {
  // The second argument would run a command if a shell saw it.
  std::wstring marker = wdir() + L"/marker";
  std::wstring injected = wdir() + L"/injected";
  // In a shell the quote and semicolon would end the argument and run touch, and the $( ) form
  // would do so even inside quotes.
  std::wstring tricky = L"\"; touch " + injected + L"; $(touch " + injected + L")";
  std::wstring script = wdir() + L"/prog.sh";
  {
    // The inner block closes the script before it is started; a file still open for writing cannot
    // be executed.
    std::ofstream out(dir + "/prog.sh");
    // Writes its second argument to the file named by the first, with no newline added, so the
    // sizes can be compared exactly.
    out << "#!/bin/sh\nprintf '%s' \"$2\" > \"$1\"\n";
  }
  fs::permissions(dir + "/prog.sh", fs::perms::owner_all);
  const wchar_t *arguments[] = {script.c_str(), marker.c_str(), tricky.c_str(), nullptr};
  ASSERT_TRUE(psystem(arguments));
  // Wait for the program's output without a time bound.
  for (;;) {
    std::ifstream in(dir + "/marker");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The marker exists, still empty, before its text arrives, so its mere presence is not enough
    // to stop on.
    if (text.size() == tricky.size()) {
      EXPECT_EQ(std::wstring(text.begin(), text.end()), tricky);
      break;
    }
    usleep(1000);
  }
  EXPECT_FALSE(fs::exists(dir + "/injected"));
  // A program that cannot be started is reported by the call itself.
  const wchar_t *missing[] = {L"/nonexistent/program", nullptr};
  EXPECT_FALSE(psystem(missing));
  EXPECT_FALSE(psystem(nullptr));
}

}  // namespace
