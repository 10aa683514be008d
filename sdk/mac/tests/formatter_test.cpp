// The Mac FAT formatter on an emulated unit: the images it leaves pass fsck.fat and mtools.
#include "sdk/tests/tool_run.h"
#include "sdk/mac/MacFormatter.h"
#include "sdk/mac/tests/mac_fixture.h"

#include <cstdio>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

using namespace zuzmactest;

namespace {

using Bytes = std::vector<uint8_t>;

// Assembles n bytes, lowest first: 55 AA at 0x1FE gives 0xAA55. n may be at most 4, and the caller
// must keep at + n inside the buffer, as nothing here checks it.
uint32_t le(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint32_t(b[at + size_t(i)]) << (8 * i);
  return v;
}

// Each test formats LUN 0 through the HID channel, then reads the emulated sectors directly or
// exports them to an image for the external tools. The formatter's own reads are not used to judge
// its writes.
class FormatterTest : public MacDriveTest {
 protected:
  void SetUp() override {
    MacDriveTest::SetUp();
    // The process ID keeps test processes that run at the same time out of each other's images.
    dir = std::filesystem::temp_directory_path() / ("mac-fat-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The formatter returns 2 while this byte is 0, as ErrorCodes shows, so it is set for the
    // whole fixture.
    d().luns[0].page("RD")[75] = 8;
    startChannel(hidProfile());
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    MacDriveTest::TearDown();
  }
  mvkemu::Drive& d() { return emu.state().drives[size_t(drive)]; }
  mvkemu::Lun& lun() { return d().luns[0]; }
  Bytes sector(uint64_t n) { return mvkemu::readPiece(lun(), n); }
  // Makes the unit exactly as large as the requested format and clears the command log, so that
  // clears() counts this run alone. Sectors from an earlier format stay unless the test removes
  // them.
  int format(uint32_t sectors, const char* label, bool partitionTable = true) {
    lun().blockCount = sectors;
    emu.clearLog();
    zuzmac::BuildTableParam p{};
    p.partitionTable = partitionTable;
    p.writeLabel = 1;
    return zuzmac::buildTable_Hid(channel.get(), 0, 0, sectors, label, p, nullptr, 0);
  }
  // The name contains the range, so images of different ranges stand side by side, while the same
  // range overwrites its earlier image. EXPECT is used because ASSERT cannot return from a
  // function with a result.
  std::string image(uint32_t first, uint32_t count) {
    auto path = (dir / ("volume-" + std::to_string(first) + "-" + std::to_string(count) + ".img")).string();
    EXPECT_TRUE(mvkemu::exportImage(lun(), path, first, count));
    return path;
  }
  size_t clears() {
    size_t n = 0;
    for (const auto& c : emu.log()) n += c.block[0] == 0xFF && c.block[1] == 0x07 && c.block[2] == 0x01;
    return n;
  }
  std::filesystem::path dir;
};

// The sizes sit on both sides of each limit: 32679 and 32680 sectors separate FAT12 from FAT16,
// and 4194303 and 4194304 separate FAT16 from FAT32. Only the FAT12 volume starts at sector 32
// instead of 8064.
TEST_F(FormatterTest, SizeBandsGiveTheirTypeAndImagesPassTheTools) {
  struct Case {
    uint32_t sectors;
    const char* type;
    uint32_t start;
    uint8_t partitionType;
  };
  for (const Case& c : std::vector<Case>{{32679, "FAT12   ", 32, 0x01},
                                         {32680, "FAT16   ", 8064, 0x0E},
                                         {4194303, "FAT16   ", 8064, 0x0E},
                                         {4194304, "FAT32   ", 8064, 0x0C}}) {
    // Removes the previous case's sectors, which could otherwise satisfy the checks in place of
    // ones that were not written.
    lun().sectors.clear();
    ASSERT_EQ(format(c.sectors, "data"), 0) << c.sectors;
    Bytes mbr = sector(0);
    EXPECT_EQ(mbr[0x1BE], 0x00);
    // The first partition entry begins at 0x1BE, with the type at +4, the start at +8 and the
    // length at +12. For 32679 sectors the length is 32679 - 32 = 32647.
    EXPECT_EQ(mbr[0x1BE + 4], c.partitionType) << c.sectors;
    EXPECT_EQ(le(mbr, 0x1BE + 8, 4), c.start);
    EXPECT_EQ(le(mbr, 0x1BE + 12, 4), c.sectors - c.start);
    EXPECT_EQ(le(mbr, 0x1FE, 2), 0xAA55u);
    Bytes boot = sector(c.start);
    bool fat32 = std::string(c.type) == "FAT32   ";
    EXPECT_EQ(std::string(boot.begin() + (fat32 ? 82 : 54), boot.begin() + (fat32 ? 90 : 62)), c.type) << c.sectors;
    uint32_t reserved = le(boot, 14, 2), fatSize = fat32 ? le(boot, 36, 4) : le(boot, 22, 2);
    // The FAT12 and FAT16 root directory has a fixed 32 sectors, room for 512 entries of 32 bytes.
    // On FAT32 the root lies in the data area and takes no space of its own.
    uint32_t root = fat32 ? 0 : 32;
    uint32_t data = reserved + 2 * fatSize + root;
    if (!std::string(c.type).starts_with("FAT12")) {
      EXPECT_EQ(data % (fat32 ? 8192 : 32), 0u) << c.sectors;
    }
    // The area from sector 0 to the end of the second FAT is cleared in erase units, rounded up.
    // With a unit of 8, for example, 100 sectors would need (100 + 7) / 8 = 13 commands.
    EXPECT_EQ(clears(), (c.start + reserved + 2 * fatSize + d().eraseUnit - 1) / d().eraseUnit) << c.sectors;
    Bytes fat = sector(c.start + reserved);
    // Covers the reserved first two entries: 3 bytes on FAT12 and 4 on FAT16. FAT32 takes 12
    // bytes, since its third entry marks the end of the root directory's cluster chain.
    Bytes fatHead(fat.begin(), fat.begin() + (fat32 ? 12 : std::string(c.type) == "FAT16   " ? 4 : 3));
    Bytes expectedHead = fat32 ? Bytes{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}
                         : fatHead.size() == 4 ? Bytes{0xF8, 0xFF, 0xFF, 0xFF}
                                               : Bytes{0xF8, 0xFF, 0xFF};
    EXPECT_EQ(fatHead, expectedHead);
    std::string img = image(c.start, c.sectors - c.start);
    ToolRun fsck = run("fsck.fat -n " + img);
    EXPECT_EQ(fsck.exitCode, 0) << c.sectors << "\n" << fsck.out;
    ToolRun info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + img + " ::");
    EXPECT_NE(info.out.find("DATA"), std::string::npos) << info.out;
    ToolRun label = run("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + img + " ::");
    EXPECT_NE(label.out.find("DATA"), std::string::npos) << label.out;
    if (fat32) {
      Bytes fsinfo = sector(c.start + 1);
      EXPECT_EQ(std::string(fsinfo.begin(), fsinfo.begin() + 4), "RRaA");
      EXPECT_EQ(std::string(fsinfo.begin() + 484, fsinfo.begin() + 488), "rrAa");
      // All ones means that the free cluster count is unknown. The search for a free cluster
      // starts at 2.
      EXPECT_EQ(le(fsinfo, 488, 4), 0xFFFFFFFFu);
      EXPECT_EQ(le(fsinfo, 492, 4), 2u);
      EXPECT_EQ(le(fsinfo, 508, 4), 0xAA550000u);
      // Sectors 8 to 15 of the volume must be an exact backup of sectors 0 to 7.
      for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(sector(c.start + i), sector(c.start + 8 + i)) << i;
    }
  }
}

TEST_F(FormatterTest, TheUnknownLabelStaysInTheBootSectorOnly) {
  ASSERT_EQ(format(32679, "unknow_x"), 0);
  Bytes boot = sector(32);
  EXPECT_EQ(std::string(boot.begin() + 43, boot.begin() + 54), "UNKNOW_X   ");
  uint32_t reserved = le(boot, 14, 2), fatSize = le(boot, 22, 2);
  // The root directory follows the two FATs. Byte 11 of an entry holds its attributes, and 0 here
  // shows that no label entry was written.
  EXPECT_EQ(sector(32 + reserved + 2 * fatSize)[11], 0x00);
  std::string img = image(32, 32679 - 32);
  // fsck.fat 4.2 reports a boot-sector label without a root entry, which is this label's form.
  EXPECT_NE(run("MTOOLS_SKIP_CHECK=1 minfo -i " + img + " ::").out.find("UNKNOW_X"), std::string::npos);
  EXPECT_NE(run("MTOOLS_SKIP_CHECK=1 mlabel -s -i " + img + " ::").out.find("has no label"), std::string::npos);
  ASSERT_EQ(format(32679, "data"), 0);
  Bytes entry = sector(32 + reserved + 2 * fatSize);
  EXPECT_EQ(std::string(entry.begin(), entry.begin() + 11), "DATA       ");
  // 0x28 is the volume label attribute 0x08 together with the archive attribute 0x20. The offsets
  // from the first format still hold because the size is the same.
  EXPECT_EQ(entry[11], 0x28);
}

TEST_F(FormatterTest, AFloppySizedVolumeWithoutPartitionTableGetsTheFloppyGeometry) {
  // Without a partition table the volume begins at sector 0, so its hidden sector count must be 0.
  ASSERT_EQ(format(2880, "FLOPPY", false), 0);
  Bytes boot = sector(0);
  EXPECT_EQ(boot[21], 0xF0);
  EXPECT_EQ(le(boot, 24, 2), 18u);
  EXPECT_EQ(le(boot, 26, 2), 2u);
  EXPECT_EQ(le(boot, 28, 4), 0u);
}

// 65536 is one more than 16 bits can hold, so the total moves to the 32-bit field and the 16-bit
// one is 0. The second format leaves 40000 - 8064 = 31936 sectors, which fit, and the two fields
// change roles.
TEST_F(FormatterTest, A65536SectorFat16VolumeKeepsItsLengthInThe32BitTotal) {
  ASSERT_EQ(format(65536, "BIG", false), 0);
  Bytes boot = sector(0);
  EXPECT_EQ(le(boot, 19, 2), 0u);
  EXPECT_EQ(le(boot, 32, 4), 65536u);
  EXPECT_EQ(run("fsck.fat -n " + image(0, 65536)).exitCode, 0);
  ASSERT_EQ(format(40000, "SMALL"), 0);
  boot = sector(8064);
  EXPECT_EQ(le(boot, 19, 2), 40000u - 8064u);
  EXPECT_EQ(le(boot, 32, 4), 0u);
}

TEST_F(FormatterTest, ErrorCodes) {
  zuzmac::BuildTableParam p{};
  p.partitionTable = 1;
  EXPECT_EQ(zuzmac::buildTable_Hid(nullptr, 0, 0, 4096, "X", p, nullptr, 0), 1);
  EXPECT_EQ(zuzmac::buildTable_Hid(channel.get(), 0, 0, 0, "X", p, nullptr, 0), 1);
  // With a progress bar the last argument must lie within its range: 0 gives 240 and 11, beyond
  // the bar's 10, gives 241. Without a bar, 0 is accepted.
  zuzmac::ProgressIndicator bar{0, 10};
  EXPECT_EQ(zuzmac::buildTable_Hid(channel.get(), 0, 0, 4096, "X", p, &bar, 0), 240);
  EXPECT_EQ(zuzmac::buildTable_Hid(channel.get(), 0, 0, 4096, "X", p, &bar, 11), 241);
  d().luns[0].page("RD")[75] = 0;
  EXPECT_EQ(zuzmac::buildTable_Hid(channel.get(), 0, 0, 4096, "X", p, nullptr, 0), 2);
  // Restores the byte, so that the next result of 2 comes from the erase unit alone.
  d().luns[0].page("RD")[75] = 8;
  d().eraseUnit = 0;
  EXPECT_EQ(zuzmac::buildTable_Hid(channel.get(), 0, 0, 4096, "X", p, nullptr, 0), 2);
}

}  // namespace
