// The change records of the stand-in's directory reads, in the layout the Windows records have.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commonlibs_test/temp_folder.h"
#include "winshare/winshare.h"

namespace {
// Drives the folder reads against real changes in a temporary folder. The fixture opens the folder
// and an event; ReadUntil queues a read, waits on the event and passes the bytes to Parse,
// repeating until the wanted name turns up. The tests then check actions, UTF-16 names, record
// alignment and rename order, and one cancels a pending read instead.
struct Rec {
  uint32_t next, action;
  std::u16string name;
};

// Splits a completed read: next-entry offset, action, name length in bytes, UTF-16 name.
std::vector<Rec> Parse(const uint8_t* b, uint32_t n) {
  std::vector<Rec> out;
  // Needs a whole 12-byte header; a next offset of 0 marks the last record, and an empty read
  // gives no records.
  for (uint32_t at = 0; at + 12 <= n;) {
    Rec r;
    uint32_t len = 0;
    std::memcpy(&r.next, b + at, 4);
    std::memcpy(&r.action, b + at + 4, 4);
    std::memcpy(&len, b + at + 8, 4);
    r.name.resize(len / 2);
    std::memcpy(r.name.data(), b + at + 12, len);
    out.push_back(r);
    if (r.next == 0) break;
    at += r.next;
  }
  return out;
}

class FolderReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.empty());
    folder = winsh::CreateFileA(dir.c_str(), winsh::FILE_LIST_DIRECTORY, 7, nullptr, winsh::OPEN_EXISTING,
                                winsh::FILE_FLAG_BACKUP_SEMANTICS | winsh::FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(winsh::INVALID_HANDLE_VALUE, folder);
    // Manual reset, initially unset; ReadDirectoryChangesW resets it when it queues a read.
    ov.hEvent = winsh::CreateEventA(nullptr, 1, 0, nullptr);
  }
  void TearDown() override {
    // Closed before the event, because closing a folder with a pending read still signals that
    // event.
    winsh::CloseHandle(folder);
    winsh::CloseHandle(ov.hEvent);
  }
  // Queues a read and collects records until one with the name arrives (bounded).
  std::vector<Rec> ReadUntil(const std::u16string& name) {
    std::vector<Rec> all;
    // Changes may be spread over several reads, so records accumulate; on a failed call or a
    // 2-second timeout the caller gets what has arrived, perhaps without the name.
    for (int round = 0; round < 50; ++round) {
      if (!winsh::ReadDirectoryChangesW(folder, buffer, sizeof buffer, 1, 0x5F, nullptr, &ov, nullptr)) return all;
      if (winsh::WaitForSingleObject(ov.hEvent, 2000) != winsh::WAIT_OBJECT_0) return all;
      winsh::DWORD done = 0;
      if (!winsh::GetOverlappedResult(folder, &ov, &done, 0)) return all;
      for (const Rec& r : Parse(buffer, done)) all.push_back(r);
      for (const Rec& r : all)
        if (r.name == name) return all;
    }
    return all;
  }

  commonlibs_test::TempFolder temp{"winsh-folder"};
  std::string dir = temp.path();
  winsh::HANDLE folder = nullptr;
  winsh::OVERLAPPED ov{};
  alignas(4) uint8_t buffer[10000] = {};
};

TEST_F(FolderReads, ANewFileGivesAnAddedRecordWithItsUtf16Name) {
  FILE* f = fopen((dir + "/gr\xC3\xBC\xC3\x9F \xF0\x9D\x84\x9E.txt").c_str(), "w");  // "grüß 𝄞.txt"
  ASSERT_NE(nullptr, f);
  fclose(f);
  // The last letter lies above U+FFFF, so it takes two units, D834 DD1E, in the record.
  const std::u16string name = u"gr\u00FC\u00DF \U0001D11E.txt";
  const std::vector<Rec> recs = ReadUntil(name);
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(winsh::FILE_ACTION_ADDED, recs[0].action);
  EXPECT_EQ(name, recs[0].name);
}

TEST_F(FolderReads, RecordsStartOnFourByteBoundariesAndARenameGivesOldThenNewName) {
  FILE* f = fopen((dir + "/a.txt.$$$").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  ASSERT_EQ(0, rename((dir + "/a.txt.$$$").c_str(), (dir + "/a.txt").c_str()));
  const std::vector<Rec> recs = ReadUntil(u"a.txt");
  int oldAt = -1, newAt = -1;
  for (size_t i = 0; i < recs.size(); ++i) {
    // The padding matters here: "a.txt.$$$" takes 18 bytes, and 12 + 18 = 30 is rounded up to 32.
    EXPECT_EQ(0u, recs[i].next % 4);
    if (recs[i].action == winsh::FILE_ACTION_RENAMED_OLD_NAME && recs[i].name == u"a.txt.$$$") oldAt = int(i);
    if (recs[i].action == winsh::FILE_ACTION_RENAMED_NEW_NAME && recs[i].name == u"a.txt") newAt = int(i);
  }
  ASSERT_GE(oldAt, 0);
  EXPECT_EQ(oldAt + 1, newAt);
}

TEST_F(FolderReads, NamesBelowSubfoldersAreRelativeWithBackslashes) {
  ASSERT_TRUE(std::filesystem::create_directory(dir + "/sub"));
  // Needed before the file is made: the watch on sub is in place once its record has been
  // delivered, so in.txt is not missed.
  ReadUntil(u"sub");
  FILE* f = fopen((dir + "/sub/in.txt").c_str(), "w");
  ASSERT_NE(nullptr, f);
  fclose(f);
  const std::vector<Rec> recs = ReadUntil(u"sub\\in.txt");
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(u"sub\\in.txt", recs.back().name);
}

TEST_F(FolderReads, ClosingTheFolderEndsThePendingReadAsAborted) {
  ASSERT_TRUE(winsh::ReadDirectoryChangesW(folder, buffer, sizeof buffer, 1, 0x5F, nullptr, &ov, nullptr));
  ASSERT_TRUE(winsh::CancelIo(folder));
  // A zero wait is enough because CancelIo completes the read on this thread.
  EXPECT_EQ(winsh::WAIT_OBJECT_0, winsh::WaitForSingleObject(ov.hEvent, 0));
  winsh::DWORD done = 0;
  EXPECT_FALSE(winsh::GetOverlappedResult(folder, &ov, &done, 0));
  EXPECT_EQ(winsh::ERROR_OPERATION_ABORTED, winsh::GetLastError());
}
}  // namespace
