/*
 * Formats emulated disk units with CSCSIFunction and checks the resulting sectors byte by byte,
 * then with fsck.fat, mtools and mkfs.fat. The Formatter fixture resets the unit, runs a format,
 * and reads the outcome from two places: the unit's sectors for the layout, and the command log
 * for which sectors were sent. Log counts are meaningful per format because each reset of the unit
 * clears the log. The external tools work on image files exported from the unit, which the fixture
 * removes at the end.
 */
#include "sdk/common/CSCSIFunction.h"
#include "sdk/tests/emu_drive.h"
#include "sdk/tests/tool_run.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using mvktest::EmuDrive;

namespace {

using Bytes = std::vector<uint8_t>;

uint32_t le16(const Bytes& b, size_t at) { return uint32_t(b[at] | b[at + 1] << 8); }
uint32_t le32(const Bytes& b, size_t at) {
  // Each byte is widened before its shift, so a top byte of 0x80 or more is never shifted into the
  // sign bit of an int.
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
std::string text(const Bytes& b, size_t at, size_t n) {
  // Takes exactly n raw bytes, zeros and padding included, so comparisons also check how a field
  // is padded.
  return std::string(b.begin() + ptrdiff_t(at), b.begin() + ptrdiff_t(at + n));
}

// Sectors of a sparse file that hold data (SEEK_DATA/SEEK_HOLE), in 512-byte units.
uint64_t allocatedSectors(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  uint64_t bytes = 0;
  off_t at = 0;
  while (true) {
    // SEEK_DATA fails once no data follows the offset, which is the normal way out of the loop.
    // The end of a file counts as a hole, so data running up to the end is still measured. One
    // 4096-byte extent adds 8 sectors.
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) break;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0) break;
    bytes += uint64_t(hole - data);
    at = hole;
  }
  ::close(fd);
  return bytes / 512;
}

// One drive: CD-ROM unit on sg0, the disk unit to format on sg1 (LUN 1).
class Formatter : public ::testing::Test {
 protected:
  static constexpr int kLun = 1;

  Formatter() { d.addDrive("SN-FAT-0001", 0, 1); }

  mvkemu::Drive& drive() { return d.drive(0); }
  mvkemu::Lun& lun() { return drive().luns[kLun]; }
  Bytes sector(uint64_t n) { return mvkemu::readPiece(lun(), n); }

  // A unit of total sectors; "INFO" byte 396 0 and the flash alignment in "RD" bytes 4-5.
  void unit(uint32_t total, bool u3 = false, uint16_t alignment = 8192) {
    // The order matters: the pages are built from the drive's info, so u3Capable must be set
    // first, and the RD bytes are patched only afterwards. The alignment is stored low byte first,
    // 8192 as 0x00 0x20. Clearing the log last lets a test count only the commands of its own
    // format.
    lun().blockCount = total;
    lun().sectors.clear();
    drive().info.u3Capable = u3;
    mvkemu::buildInfoPages(drive());
    auto& rd = lun().page("RD");
    rd[0] = 0;
    rd[4] = uint8_t(alignment);
    rd[5] = uint8_t(alignment >> 8);
    d.emu.clearLog();
  }
  int format(uint32_t total, const char* label, unsigned char aux = 1, bool u3 = false) {
    unit(total, u3);
    return f.buildFAT(0, total, kLun, 15, label, aux);
  }
  // Sectors written by the one-sector command, from the log.
  std::vector<uint32_t> writtenSectors() const {
    // Keeps log order and repeats, so size() is the number of write commands, while a set built
    // from it is the number of distinct sectors.
    std::vector<uint32_t> out;
    for (const auto& c : d.emu.log())
      if (c.cdb[0] == 0xF7 && c.cdb[1] == 0x01 && c.cdb[2] == 0x05)
        out.push_back(uint32_t(c.cdb[4]) | uint32_t(c.cdb[5]) << 8 | uint32_t(c.cdb[6]) << 16 |
                      uint32_t(c.cdb[7]) << 24);
    return out;
  }
  size_t writeCommands() const { return writtenSectors().size() + d.countLogged(0x2A, 0x00); }
  std::string image(const char* name, uint64_t first, uint64_t count) {
    std::string path = ::testing::TempDir() + name + std::to_string(::getpid()) + ".img";
    // EXPECT is used because ASSERT needs a function returning void. The process id keeps parallel
    // test processes apart; within one process the same name yields the same path, so a later
    // export replaces the earlier one.
    EXPECT_TRUE(mvkemu::exportImage(lun(), path, first, count));
    paths.push_back(path);
    return path;
  }
  ToolRun fsck(uint32_t total) {
    Bytes mbr = sector(0);
    // Offsets 454 and 458 are the start and length in the first partition entry, which begins at
    // 446. The partition must reach the end of the unit: for 65536 sectors, 32 + 65504.
    uint32_t first = le32(mbr, 454), count = le32(mbr, 458);
    EXPECT_EQ(total, first + count);
    return run("fsck.fat -n " + image("fat_part_", first, count));
  }
  ~Formatter() override {
    for (const auto& p : paths) ::unlink(p.c_str());
  }

  EmuDrive d;
  CSCSIFunction f{1};
  std::vector<std::string> paths;
};

}  // namespace

TEST_F(Formatter, TypeFollowsTheSize) {
  struct Case {
    uint32_t total;
    uint8_t partitionType;
    uint32_t volume;
    size_t typeField;
    const char* type;
  };
  // The totals sit on both sides of each change of type: 32679 to 32680 and 4194303 to 4194304,
  // the latter being 2 GiB. The type text is at offset 54 for FAT12 and FAT16 but at 82 for FAT32,
  // whose boot sector has more fields before it.
  const Case cases[] = {{32679, 0x01, 32, 54, "FAT12   "},
                        {32680, 0x0E, 32, 54, "FAT16   "},
                        {4194303, 0x0E, 32, 54, "FAT16   "},
                        {4194304, 0x0C, 8064, 82, "FAT32   "}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, format(c.total, "")) << c.total;
    EXPECT_EQ(c.partitionType, sector(0)[446 + 4]) << c.total;
    EXPECT_EQ(c.type, text(sector(c.volume), c.typeField, 8)) << c.total;
    // The 11-byte label lies directly before the type text. It holds the type name even though the
    // caller passed an empty label: 5 letters and 6 spaces.
    EXPECT_EQ(text(sector(c.volume), c.typeField, 5) + "      ", text(sector(c.volume), c.typeField - 11, 11));
  }
}

TEST_F(Formatter, Fat16OfSixtyFiveThousandSectors) {
  ASSERT_EQ(0, format(65536, "FAT16"));
  Bytes mbr = sector(0);
  // The entry starts at cylinder 0, head 1, sector 1, which is sector 32 with 32 sectors per
  // track. It ends at head 1, sector 32, cylinder 1023: in 0xE0 0xFF the low six bits of 0xE0 are
  // the sector and its top two bits extend the cylinder. Then come the start 0x20 and the length
  // 0xFFE0, 65504.
  EXPECT_EQ((Bytes{0x80, 0x01, 0x01, 0x00, 0x0E, 0x01, 0xE0, 0xFF, 0x20, 0x00, 0x00, 0x00, 0xE0, 0xFF, 0x00, 0x00}),
            Bytes(mbr.begin() + 446, mbr.begin() + 462));
  EXPECT_EQ(Bytes(48, 0), Bytes(mbr.begin() + 462, mbr.begin() + 510));
  EXPECT_EQ(0x55, mbr[510]);
  EXPECT_EQ(0xAA, mbr[511]);
  Bytes boot = sector(32);
  EXPECT_EQ((Bytes{0xEB, 0x3E, 0x90}), Bytes(boot.begin(), boot.begin() + 3));
  EXPECT_EQ("*5>+kIHC", text(boot, 3, 8));
  EXPECT_EQ(512u, le16(boot, 11));
  EXPECT_EQ(1, boot[13]);
  EXPECT_EQ(8u, le16(boot, 14));
  EXPECT_EQ(2, boot[16]);
  EXPECT_EQ(512u, le16(boot, 17));
  EXPECT_EQ(65504u, le16(boot, 19));
  EXPECT_EQ(0xF8, boot[21]);
  EXPECT_EQ(256u, le16(boot, 22));
  EXPECT_EQ(32u, le16(boot, 24));
  EXPECT_EQ(2u, le16(boot, 26));
  EXPECT_EQ(32u, le32(boot, 28));
  EXPECT_EQ(0u, le32(boot, 32));
  EXPECT_EQ(0x80, boot[36]);
  EXPECT_EQ(0x29, boot[38]);
  EXPECT_EQ("FAT16      ", text(boot, 43, 11));
  EXPECT_EQ(0x55, boot[510]);
  EXPECT_EQ(0xAA, boot[511]);

  ASSERT_EQ(0, format(65537, "FAT16"));
  boot = sector(32);
  EXPECT_EQ(0u, le16(boot, 19));
  // 65505 would still fit the 16-bit field at offset 19, yet the 32-bit field is expected, so the
  // switch comes with the 65537 sectors of the whole unit and not with the length of the volume.
  EXPECT_EQ(65505u, le32(boot, 32));
  EXPECT_EQ(16u, le16(boot, 26));
  EXPECT_EQ(15, sector(0)[446 + 5]);  // last head
}

TEST_F(Formatter, SmallVolumesPutTheFirstDataSectorOnAMultipleOfEight) {
  for (uint32_t total : {100u, 1000u, 2001u, 4099u, 9999u, 20000u, 32679u, 32680u, 40001u, 65536u, 65537u, 131071u,
                         300007u, 1000000u, 2097153u, 4194303u}) {
    unit(total);
    ASSERT_EQ(0, f.buildFAT(0, total, kLun, 15, "", 0)) << total;
    Bytes boot = sector(32);
    uint32_t fat = le16(boot, 22), reserved = le16(boot, 14);
    // 32 is the size of the root directory: 512 entries of 32 bytes. The volume itself starts at
    // sector 32, so a multiple of 8 within it is one on the unit too. For 65536 sectors, 2 * 256 +
    // 32 + 8 = 552 = 69 * 8. The range 2 to 9 checked below holds exactly one value for each
    // remainder, so the reserved count is fully determined by the FAT size.
    EXPECT_EQ(0u, (2 * fat + 32 + reserved) % 8) << total;
    EXPECT_GE(reserved, 2u);
    EXPECT_LE(reserved, 9u);
  }
}

TEST_F(Formatter, Fat32LayoutWithItsBackupBootRegion) {
  unit(4194304);
  // The markers must be placed after unit(), which clears the sectors; format() would call it
  // again and erase them. Both lie in the gap between the MBR track and the volume, which the
  // format has to leave alone.
  lun().sectors[100] = Bytes(512, 0x5A);
  lun().sectors[8000] = Bytes(512, 0xA5);
  ASSERT_EQ(0, f.buildFAT(0, 4194304, kLun, 15, "FAT32", 1));
  Bytes mbr = sector(0);
  // Start is cylinder 15, head 12, sector 1: 15 * 16 * 32 + 12 * 32 = 8064, which is also the
  // 0x1F80 in the start field.
  EXPECT_EQ((Bytes{0x80, 0x0C, 0x01, 0x0F, 0x0C, 0x0F, 0xE0, 0xFF, 0x80, 0x1F, 0x00, 0x00, 0x80, 0xE0, 0x3F, 0x00}),
            Bytes(mbr.begin() + 446, mbr.begin() + 462));
  Bytes boot = sector(8064);
  EXPECT_EQ((Bytes{0xEB, 0x58, 0x90}), Bytes(boot.begin(), boot.begin() + 3));
  EXPECT_EQ("MSWIN4.1", text(boot, 3, 8));
  EXPECT_EQ(8, boot[13]);
  // With two FATs of 4088 sectors the data area starts at 8064 + 136 + 8176 = 16376. The root
  // directory takes the first cluster of 8 sectors, so the next cluster begins at 16384, a
  // multiple of the alignment 8192.
  EXPECT_EQ(136u, le16(boot, 14));
  EXPECT_EQ(0u, le16(boot, 17));
  EXPECT_EQ(0u, le16(boot, 19));
  EXPECT_EQ(0u, le16(boot, 22));
  EXPECT_EQ(16u, le16(boot, 26));
  EXPECT_EQ(8064u, le32(boot, 28));
  EXPECT_EQ(4194304u - 8064, le32(boot, 32));
  EXPECT_EQ(4088u, le32(boot, 36));
  EXPECT_EQ(2u, le32(boot, 44));
  EXPECT_EQ(1u, le16(boot, 48));
  EXPECT_EQ(8u, le16(boot, 50));
  EXPECT_EQ(0, boot[64]);
  EXPECT_EQ(0x29, boot[66]);
  EXPECT_EQ("FAT32      ", text(boot, 71, 11));
  Bytes info = sector(8065);
  EXPECT_EQ(0x41615252u, le32(info, 0));
  EXPECT_EQ(0x61417272u, le32(info, 484));
  // All ones means the free cluster count is unknown; fsck.fat reports this as an uninitialized
  // summary.
  EXPECT_EQ(0xFFFFFFFFu, le32(info, 488));
  EXPECT_EQ(2u, le32(info, 492));
  EXPECT_EQ(0xAA550000u, le32(info, 508));
  EXPECT_EQ(0x55, sector(8066)[510]);
  EXPECT_EQ(0xAA, sector(8066)[511]);
  // The backup of the boot region starts 8 sectors in, as the field at offset 50 says, and must
  // match sector for sector.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(sector(8064 + i), sector(8072 + i)) << i;
  EXPECT_EQ(Bytes(512, 0x5A), sector(100));
  EXPECT_EQ(Bytes(512, 0xA5), sector(8000));
  for (uint32_t s : writtenSectors()) EXPECT_FALSE(s >= 32 && s < 8064) << s;
}

TEST_F(Formatter, BothFatsStartWithTheReservedEntriesOnBothPaths) {
  struct Case {
    uint32_t total;
    Bytes head;
  };
  // Two reserved entries take 3 bytes at 12 bits and 4 bytes at 16 bits. FAT32 has a third 4-byte
  // entry, the end-of-chain mark for cluster 2, which holds the root directory.
  const Case cases[] = {
      {32679, {0xF8, 0xFF, 0xFF}},
      {65536, {0xF8, 0xFF, 0xFF, 0xFF}},
      {4194304, {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}},
  };
  for (const Case& c : cases)
    for (bool u3 : {false, true}) {
      ASSERT_EQ(0, format(c.total, "", 1, u3));
      Bytes mbr = sector(0);
      uint32_t volume = le32(mbr, 454);
      Bytes boot = sector(volume);
      // A zero 16-bit FAT size marks FAT32, where the size is in the 32-bit field at offset 36.
      bool fat32 = le16(boot, 22) == 0;
      uint32_t fatSize = fat32 ? le32(boot, 36) : le16(boot, 22);
      uint32_t fat = volume + le16(boot, 14);
      for (uint32_t copy = 0; copy < 2; ++copy) {
        Bytes first = sector(fat + copy * fatSize);
        EXPECT_EQ(c.head, Bytes(first.begin(), first.begin() + ptrdiff_t(c.head.size())))
            << c.total << " u3 " << u3 << " copy " << copy;
        EXPECT_EQ(Bytes(512 - c.head.size(), 0), Bytes(first.begin() + ptrdiff_t(c.head.size()), first.end()));
      }
      // Clear-sectors commands: the auxiliary commands other than the one-sector writes.
      EXPECT_EQ(u3 ? 3u : 0u, d.countLogged(0xF7, 0x01) - writtenSectors().size()) << c.total;
    }
}

TEST_F(Formatter, LabelEntryOfTheRootDirectory) {
  ASSERT_EQ(0, format(65536, "MYLABEL12345"));
  // Volume start, reserved sectors and two FATs of 256 sectors put the root directory at sector
  // 552.
  uint32_t root = 32 + 8 + 2 * 256;
  Bytes entry = sector(root);
  EXPECT_EQ("MYLABEL1234", text(entry, 0, 11));
  // 0x28 combines the volume label attribute 0x08 with the archive attribute 0x20.
  EXPECT_EQ(0x28, entry[11]);
  EXPECT_EQ(Bytes(500, 0), Bytes(entry.begin() + 12, entry.end()));
  EXPECT_EQ("FAT16      ", text(sector(32), 43, 11));

  // These labels, like an empty one, must produce no label entry at all.
  for (const char* none : {"UNKNOW_X", "UNKNOW_XYZ", ""}) {
    ASSERT_EQ(0, format(65536, none));
    EXPECT_EQ(Bytes(512, 0), sector(root)) << none;
  }
  ASSERT_EQ(0, format(65536, "SHORT", 1, true));
  EXPECT_EQ("SHORT      ", text(sector(root), 0, 11));
}

TEST_F(Formatter, VolumesPassAnIndependentCheck) {
  struct Case {
    uint32_t total;
    const char* type;
  };
  const Case cases[] = {{32679, "FAT12"}, {32680, "FAT16"},   {65536, "FAT16"},
                        {65537, "FAT16"}, {4194303, "FAT16"}, {4194304, "FAT32"}};
  for (const Case& c : cases) {
    // The type name doubles as the label because the boot sector label is the type name. Any other
    // label would differ between boot sector and root directory, and fsck.fat would exit with 1.
    ASSERT_EQ(0, format(c.total, c.type)) << c.total;
    ToolRun r = fsck(c.total);
    EXPECT_EQ(0, r.exitCode) << c.total << "\n" << r.out;
    if (std::string(c.type) == "FAT32") {
      EXPECT_NE(std::string::npos, r.out.find("Free cluster summary uninitialized (should be ")) << r.out;
    }
  }
}

TEST_F(Formatter, OnlyTheBootSectorLabelDiffersFromTheCallersLabel) {
  ASSERT_EQ(0, format(65536, "MYLABEL12345"));
  ToolRun r = fsck(65536);
  EXPECT_EQ(1, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("Volume label 'MYLABEL1234' stored in root directory and label 'FAT16' stored in boot "
                       "sector and different."))
      << r.out;

  std::string whole = image("fat_whole_", 0, 65536);
  // The number after @@ is the byte offset of the volume in the image: 32 * 512 = 16384 here, and
  // 8064 * 512 = 4128768 for FAT32 below.
  ToolRun label = run("MTOOLS_SKIP_CHECK=1 mlabel -i " + whole + "@@16384 -s ::");
  EXPECT_EQ(0, label.exitCode) << label.out;
  EXPECT_NE(std::string::npos, label.out.find("Volume label is MYLABEL1234")) << label.out;
  ToolRun info = run("MTOOLS_SKIP_CHECK=1 minfo -i " + whole + "@@16384 ::");
  EXPECT_NE(std::string::npos, info.out.find("disk label=\"FAT16      \"")) << info.out;

  ASSERT_EQ(0, format(65536, ""));
  r = fsck(65536);
  EXPECT_EQ(1, r.exitCode) << r.out;
  EXPECT_NE(std::string::npos,
            r.out.find("Label in boot sector is 'FAT16', but there is no volume label in root directory."))
      << r.out;

  ASSERT_EQ(0, format(4194304, "MYLABEL12345"));
  std::string fat32 = image("fat32_whole_", 0, 4194304);
  label = run("MTOOLS_SKIP_CHECK=1 mlabel -i " + fat32 + "@@4128768 -s ::");
  EXPECT_NE(std::string::npos, label.out.find("Volume label is MYLABEL1234")) << label.out;
}

TEST_F(Formatter, Fat32WritesOnlyWhatTheLayoutNeeds) {
  constexpr uint32_t kTotal = 67108864;  // 32 GiB
  ASSERT_EQ(0, format(kTotal, "FAT32"));
  Bytes boot = sector(8064);
  ASSERT_EQ(32, boot[13]);
  ASSERT_EQ(16376u, le32(boot, 36));
  ASSERT_EQ(112u, le16(boot, 14));
  std::vector<uint32_t> written = writtenSectors();
  std::set<uint32_t> expected;
  for (uint32_t s = 0; s < 32; ++s) expected.insert(s);
  for (uint32_t s = 8064; s < 8080; ++s) expected.insert(s);
  // The FATs begin at 8064 + 112 = 8176 and span 2 * 16376 sectors up to 40928; the root cluster
  // of 32 sectors ends at 40960. With 32 and 16 sectors before them this makes 32 + 16 + 32784 =
  // 32832. Since the log has as many writes as the set has members, no sector is written twice.
  for (uint32_t s = 8176; s < 40960; ++s) expected.insert(s);
  EXPECT_EQ(32832u, written.size());
  EXPECT_EQ(expected, std::set<uint32_t>(written.begin(), written.end()));
  EXPECT_EQ(0u, d.countLogged(0x2A, 0x00));

  std::string ours = image("fat32_ours_", 0, kTotal);
  std::string theirs = ::testing::TempDir() + "fat32_mkfs_" + std::to_string(::getpid()) + ".img";
  paths.push_back(theirs);
  ASSERT_EQ(0, run("truncate -s 32G " + theirs).exitCode);
  ToolRun mkfs = run("mkfs.fat -F 32 " + theirs);
  ASSERT_EQ(0, mkfs.exitCode) << mkfs.out;
  uint64_t mkfsSectors = allocatedSectors(theirs);
  std::printf("sectors written for a 32 GiB FAT32 volume: formatter %zu, mkfs.fat -F 32 %llu (allocated)\n",
              written.size(), static_cast<unsigned long long>(mkfsSectors));
  // No more than the reference tool writes for the same size, and nothing like a full fill.
  EXPECT_LE(written.size(), mkfsSectors);
  EXPECT_EQ(0, run("fsck.fat -n " + image("fat32_part_", 8064, kTotal - 8064)).exitCode);

  ASSERT_EQ(0, format(kTotal, "FAT32", 1, true));
  // On this path three clear commands replace the long runs of zero sectors, leaving 51 single
  // writes.
  EXPECT_EQ(3u, d.countLogged(0xF7, 0x01) - writtenSectors().size());
  EXPECT_EQ(32u + 16 + 2 + 1, writtenSectors().size());  // MBR track, boot regions, FAT heads, label
}

TEST_F(Formatter, FlagsFailuresAndTheMbrCheck) {
  unit(65536);
  // 13 and 1 both lack the bit of value 2 that 15 contains. The call is refused before a write is
  // sent.
  EXPECT_EQ(-32768, f.buildFAT(0, 65536, kLun, 13, "FAT16", 1));
  EXPECT_EQ(-32768, f.buildFAT(0, 4194304, kLun, 1, "FAT32", 1));
  EXPECT_EQ(0u, writeCommands());

  EXPECT_EQ(2u, f.checkMBR(kLun));
  ASSERT_EQ(0, f.buildFAT(0, 65536, kLun, 15, "FAT16", 1));
  EXPECT_EQ(0u, f.checkMBR(kLun));
  Bytes mbr = sector(0);
  // Zeroes only the partition length and leaves the 0x55 0xAA signature in place, so checkMBR
  // returns 3 rather than the 2 of an unformatted unit.
  std::fill(mbr.begin() + 458, mbr.begin() + 462, 0);
  mvkemu::writePiece(lun(), 0, mbr);
  EXPECT_EQ(3u, f.checkMBR(kLun));
  EXPECT_EQ(1u, CSCSIFunction(7).checkMBR(kLun));

  unit(65536);
  d.emu.failCommand(5, mvkemu::Failure::CheckCondition);
  EXPECT_EQ(6, f.buildFAT(0, 65536, kLun, 15, "FAT16", 1));
  // Five logged commands mean the format stops at the failing one, with no retry and no further
  // writes.
  EXPECT_EQ(5u, d.emu.log().size());
}

TEST_F(Formatter, SizesTooSmallForAVolumeWriteNothing) {
  for (uint32_t total : {0u, 1u, 32u, 33u, 60u, 72u}) {
    unit(64);
    EXPECT_EQ(1, f.buildFAT(0, total, kLun, 15, "", 1)) << total;
    EXPECT_EQ(0u, writeCommands()) << total;
  }
  unit(65536);
  // Past sector 8064 only 16 sectors remain, which the boot region and its backup would fill
  // completely.
  EXPECT_EQ(1, f.buildFAT32(0, 8064 + 16, kLun, 15, "", 1));
  EXPECT_EQ(0u, writeCommands());
}

TEST_F(Formatter, Fat32ReservedCountKeepsTheBackupBootRegionApart) {
  struct Case {
    uint32_t total;
    uint16_t alignment;
    uint32_t reserved;
  };
  // The backup region occupies sectors 8 to 15 of the volume, so the reserved count may not drop
  // below 16. A count of 8 would give the first size the same alignment as 8200 but would put the
  // first FAT onto the backup; one more step of 8192 avoids that. Without an alignment the minimum
  // of 16 is used.
  const Case cases[] = {{4259840, 8192, 8200}, {4272128, 8192, 8184}, {4194304, 0, 16}};
  for (const Case& c : cases) {
    unit(c.total, false, c.alignment);
    ASSERT_EQ(0, f.buildFAT(0, c.total, kLun, 15, "FAT32", 1)) << c.total;
    EXPECT_EQ(c.reserved, le16(sector(8064), 14)) << c.total;
    EXPECT_EQ(0, fsck(c.total).exitCode) << c.total;
  }

  unit(4194304);
  auto& rd = lun().page("RD");
  rd[0] = 0xB5;
  rd[264] = 0x00;
  rd[265] = 0x00;
  rd[266] = 0x02;  // 131072
  rd[267] = 0x00;
  // With FATs of 4088 sectors, an alignment of 131072 would need 131072 - 8064 - 8176 - 8 = 114824
  // reserved sectors, more than the 16-bit field at offset 14 can hold. The format must fail
  // before its first write.
  EXPECT_EQ(1, f.buildFAT(0, 4194304, kLun, 15, "FAT32", 1));
  EXPECT_EQ(0u, writeCommands());
}

TEST(FormatterParts, GeometryAndAlignmentCluster) {
  uint32_t spt = 0, heads = 0, cylinders = 0;
  CSCSIFunction::sec2chs(65536, &spt, &heads, &cylinders);
  EXPECT_EQ(32u, spt);
  EXPECT_EQ(2u, heads);
  EXPECT_EQ(1024u, cylinders);
  CSCSIFunction::sec2chs(65537, &spt, &heads, &cylinders);
  // One sector more moves from 2 heads to 16. Cylinders are rounded down: 65537 / (16 * 32) gives
  // 128.
  EXPECT_EQ(16u, heads);
  EXPECT_EQ(128u, cylinders);

  struct Case {
    uint8_t byte;
    uint32_t cluster;
  };
  // The cluster size does not grow with the byte: 0x4D gives 128 but 0x7E gives 16.
  const Case cases[] = {{0x00, 4},  {0x31, 8},  {0x54, 32}, {0x68, 64}, {0x4D, 128},
                        {0x7E, 16}, {0xF3, 32}, {0x2B, 16}, {0x67, 32}, {0x8C, 64}};
  for (const Case& c : cases) {
    unsigned char page[528] = {};
    page[396] = c.byte;
    EXPECT_EQ(c.cluster, CSCSIFunction::GetAlignmentClusterSize(page)) << std::hex << int(c.byte);
  }
}
