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

TEST_F(Registry, WideNamesReachTheSameKeysAndValuesAsNarrowOnes) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Gr\u00FC\u00DF\\\U0001D11E", 0, nullptr, 0, KEY_WRITE,
                            nullptr, &key, nullptr),
            0);
  const char16_t text[] = u"wide";
  ASSERT_EQ(RegSetValueExW(key, u"Caf\u00E9", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text), 0);
  RegCloseKey(key);
  // The narrow calls see the names in UTF-8 and the data as written.
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "software\\gr\xC3\xBC\xC3\x9F\\\xF0\x9D\x84\x9E", 0, KEY_READ, &key), 0);
  BYTE read[16] = {};
  DWORD type = 0, size = sizeof read;
  ASSERT_EQ(RegQueryValueExA(key, "Caf\xC3\xA9", nullptr, &type, read, &size), 0);
  EXPECT_EQ(type, REG_SZ);
  ASSERT_EQ(size, sizeof text);
  EXPECT_EQ(std::memcmp(read, text, sizeof text), 0);
  size = 0;
  EXPECT_EQ(RegQueryValueExW(key, u"caf\u00E9", nullptr, &type, nullptr, &size), 0);
  EXPECT_EQ(size, sizeof text);
  // Opened for reading only: no value is set through it.
  EXPECT_EQ(RegSetValueExW(key, u"Other", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
            LONG(ERROR_ACCESS_DENIED));
  RegCloseKey(key);
}

TEST_F(Registry, TheModelRefusesOpeningsOrReadsOfAKeyWhenTold) {
  registryDenyOpen(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", ERROR_ACCESS_DENIED);
  registryPut(HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", "V", REG_DWORD, {1, 0, 0, 0});
  registryFailReads(HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", 1015);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Locked", 0, KEY_READ, &key), LONG(ERROR_ACCESS_DENIED));
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\locked", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            LONG(ERROR_ACCESS_DENIED));
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", 0, KEY_READ, &key), 0);
  DWORD type = 0, value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 1015);
  registryFailReads(HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", 0);
  EXPECT_EQ(RegQueryValueExA(key, "V", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(value, 1u);
  RegCloseKey(key);
  std::vector<BYTE> data;
  EXPECT_TRUE(registryGet(HKEY_LOCAL_MACHINE, "software\\broken", "v", type, data));
  EXPECT_EQ(data, (std::vector<BYTE>{1, 0, 0, 0}));
  EXPECT_FALSE(registryGet(HKEY_LOCAL_MACHINE, "SOFTWARE\\Broken", "W", type, data));
  EXPECT_FALSE(registryGet(HKEY_LOCAL_MACHINE, "SOFTWARE\\Absent", "V", type, data));
}

}  // namespace
