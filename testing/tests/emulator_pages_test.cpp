/*
 * Sets fields of an emulated drive and looks for them again in two places: at fixed offsets of the
 * generated pages, and in a second emulator that loads the saved state. The first test therefore
 * pins the page layout, and the second the fields that the state file must carry.
 */
#include "testing/emu/Emulator.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using mvkemu::Emulator;

TEST(EmulatedPages, LaidOutFromTheDriveState) {
  Emulator emu;
  int d = emu.addDrive("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 2);
  mvkemu::Drive& drive = emu.state().drives[size_t(d)];
  drive.info.mode = 13;
  drive.info.u3Capable = true;
  drive.luns[1].blockCount = 1000;
  drive.hiddenSize = 64;
  // Called after the fields are set, because the pages are filled from their current values.
  mvkemu::buildInfoPages(drive);
  const auto& info = drive.luns[1].page("INFO");
  EXPECT_EQ(0x12, info[0]);
  EXPECT_EQ(1, info[16]);
  // Two leading bytes plus two for each of the 26 characters give 54.
  EXPECT_EQ(2 + 2 * 26, info[96]);
  // The first 24 letters are two halves of 12 interleaved, A to L with M to X; Y and Z follow
  // unchanged.
  EXPECT_EQ(0, std::memcmp(&info[98], "AMBNCODPEQFRGSHTIUJVKWLXYZ", 26));
  EXPECT_EQ(13, info[172]);
  EXPECT_EQ(0, std::memcmp(&info[196], "MoRaVk", 6));
  EXPECT_EQ(0x74, info[382]);
  EXPECT_EQ(0x15, info[383]);
  EXPECT_EQ(1, info[385]);
  EXPECT_EQ(11, info[397]);
  EXPECT_EQ(drive.personalisation.vendorMarker[0], info[502]);
  EXPECT_EQ(64, info[507]);
  // 1000 blocks is 0x03E8, high byte first across bytes 510 and 511.
  EXPECT_EQ(0x03, info[510]);
  EXPECT_EQ(0xE8, info[511]);
  EXPECT_EQ(0, drive.luns[0].page("INFO")[385]);
  EXPECT_EQ(0xB5, drive.luns[1].page("RD")[0]);
  EXPECT_EQ(23, drive.luns[1].page("RD")[511]);
  EXPECT_EQ(1, drive.luns[1].page("IF2F")[129]);
  ASSERT_EQ(65u, drive.domainTable.size());
  EXPECT_EQ(2, drive.domainTable[0]);
  EXPECT_EQ(1, drive.domainTable[10]);
}

TEST(EmulatedPages, NewStateSurvivesSaveAndLoad) {
  Emulator emu;
  int d = emu.addDrive("SN-STATE", 2);
  mvkemu::Drive& drive = emu.state().drives[size_t(d)];
  drive.info.mode = 7;
  drive.info.passwordHint = "hint";
  // The numbers set on the drive's fields differ from one another, so two swapped fields would be
  // noticed.
  drive.areas[1] = mvkemu::Area{100, 50, 1, 2};
  drive.privateMaxAttempts = 9;
  drive.hiddenSize = 12;
  drive.hiddenMaxAttempts = 4;
  drive.luns[1].vendorUnlocked = true;
  drive.luns[1].authenticateCode.assign(512, 0x5A);
  mvkemu::buildInfoPages(drive);
  emu.mapNode(3, d, 1);
  // The process id keeps parallel test runs from sharing a file.
  const std::string path = ::testing::TempDir() + "pages" + std::to_string(::getpid()) + ".json";
  ASSERT_TRUE(emu.save(path));
  // A fresh emulator, so the values below can have come just from the file.
  Emulator back;
  ASSERT_TRUE(back.load(path));
  std::remove(path.c_str());
  const mvkemu::Drive& again = back.state().drives.at(0);
  EXPECT_EQ(7, again.info.mode);
  EXPECT_EQ("hint", again.info.passwordHint);
  EXPECT_EQ((mvkemu::Area{100, 50, 1, 2}), again.areas.at(1));
  EXPECT_EQ(9u, again.privateMaxAttempts);
  EXPECT_EQ(12u, again.hiddenSize);
  EXPECT_EQ(4u, again.hiddenMaxAttempts);
  EXPECT_EQ(drive.domainTable, again.domainTable);
  EXPECT_TRUE(again.luns[1].vendorUnlocked);
  EXPECT_EQ(drive.luns[1].authenticateCode, again.luns[1].authenticateCode);
}
