#include "winsys/registry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using namespace win;

class Registry : public ::testing::Test {
 protected:
  Registry() { registryClear(); }
  ~Registry() override {
    registryClear();
    for (const std::string& f : files) std::remove(f.c_str());
  }
  std::string file(const char* name) {
    files.push_back(::testing::TempDir() + name + std::to_string(getpid()));
    std::remove(files.back().c_str());
    return files.back();
  }
  std::vector<std::string> files;
};

TEST_F(Registry, CreatedKeysKeepTheirValuesAndOpenInAnyCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Moravik\\Ziro", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            &disposition),
            0);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  DWORD number = 0x01020304;
  ASSERT_EQ(RegSetValueExA(key, "Count", 0, REG_DWORD, reinterpret_cast<BYTE*>(&number), 4), 0);
  ASSERT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("drive"), 6), 0);
  EXPECT_EQ(RegCloseKey(key), 0);

  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\MORAVIK\\ziro", 0, KEY_READ, &key), 0);
  DWORD type = 0, size = 4, read = 0;
  ASSERT_EQ(RegQueryValueExA(key, "count", nullptr, &type, reinterpret_cast<BYTE*>(&read), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(read, 0x01020304u);
  char text[3] = {};
  size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), LONG(ERROR_MORE_DATA));
  EXPECT_EQ(size, 6u);
  // Read access only.
  EXPECT_EQ(RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegCloseKey(key), 0);

  // The other root has no such key.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Moravik\\Ziro", 0, KEY_READ, &key),
            LONG(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, KeysWithSubkeysAreNotDeleted) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr), 0);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A"), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A\\B"), 0);
  EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "A"), 0);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "A", 0, KEY_READ, &key), LONG(ERROR_FILE_NOT_FOUND));
}

TEST_F(Registry, SavedKeyIsRestoredAndLoadedWithItsSubkeys) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Saved\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  const BYTE blob[] = {0, ' ', 0xFF, '\n'};
  ASSERT_EQ(RegSetValueExA(key, "with space", 0, REG_BINARY, blob, sizeof blob), 0);
  RegCloseKey(key);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Saved", 0, KEY_ALL_ACCESS, &key), 0);
  const std::string saved = file("saved");
  ASSERT_EQ(RegSaveKeyA(key, saved.c_str(), nullptr), 0);
  EXPECT_EQ(RegSaveKeyA(key, saved.c_str(), nullptr), LONG(ERROR_ALREADY_EXISTS));
  ASSERT_EQ(RegDeleteKeyA(key, "Inner"), 0);
  ASSERT_EQ(RegRestoreKeyA(key, saved.c_str(), REG_FORCE_RESTORE), 0);
  RegCloseKey(key);

  ASSERT_EQ(RegLoadKeyA(HKEY_USERS, "Copy", saved.c_str()), 0);
  for (const char* path : {"Saved\\Inner", "Copy\\Inner"}) {
    HKEY root = path[0] == 'S' ? HKEY_LOCAL_MACHINE : HKEY_USERS;
    ASSERT_EQ(RegOpenKeyExA(root, path, 0, KEY_READ, &key), 0) << path;
    BYTE read[8] = {};
    DWORD type = 0, size = sizeof read;
    ASSERT_EQ(RegQueryValueExA(key, "With Space", nullptr, &type, read, &size), 0) << path;
    EXPECT_EQ(type, REG_BINARY);
    ASSERT_EQ(size, sizeof blob);
    EXPECT_EQ(std::memcmp(read, blob, sizeof blob), 0);
    RegCloseKey(key);
  }
  EXPECT_EQ(RegLoadKeyA(HKEY_CURRENT_USER, "Copy", saved.c_str()), LONG(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RegLoadKeyA(HKEY_USERS, "Other", file("absent").c_str()), LONG(ERROR_FILE_NOT_FOUND));
}

}  // namespace
