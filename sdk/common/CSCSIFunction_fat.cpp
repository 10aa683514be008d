// FAT12/16/32 formatter: the layout is computed here and written sector by sector through the
// vendor sector commands.
#include "sdk/common/CSCSIFunction.h"
#include "data/byte_order.h"
#include "sdk/common/crypto/secure_random.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kSector = mvk::kSectorSize;
constexpr uint32_t kSectorsPerTrack = 32;
constexpr uint32_t kSmallHidden = 32;    // one track before a FAT12/16 volume
constexpr uint32_t kFat32Hidden = 8064;  // before a FAT32 volume
constexpr uint32_t kRootEntries = 512;   // FAT12/16
// A directory entry takes 32 bytes, so 512 entries fill 32 sectors of 512 bytes.
constexpr uint32_t kRootSectors = kRootEntries * 32 / kSector;
constexpr uint32_t kChunk = 64;           // sectors per FAT and directory write
constexpr uint32_t kFat32BootRegion = 8;  // boot sector, FSInfo, second boot sector, 5 zero sectors
constexpr uint32_t kFat32Backup = 8;      // volume sector of the backup boot region
// The reserved area must hold both copies of the boot region, 8 + 8 = 16 sectors, before the first
// FAT may start.
constexpr uint32_t kFat32MinReserved = kFat32Backup + kFat32BootRegion;
constexpr uint32_t kFlagMbr = 1, kFlagBoot = 2, kFlagClear = 4 | 8;
constexpr int kNoBootRegion = -32768;

// Fixed-width field without a terminator: text longer than width is cut, shorter text is padded,
// so "FAT12" in 8 bytes gets three blanks.
void putText(unsigned char* at, const char* text, size_t width) {
  std::memset(at, ' ', width);
  std::memcpy(at, text, std::min(width, std::strlen(text)));
}

void putSignature(unsigned char* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// Real-mode loader at offset at of a sector loaded at 0x7C00: prints its message and halts.
void putLoader(unsigned char* sector, size_t at) {
  static const char kMessage[] = "This is not a bootable disk. Remove it and restart.\r\n";
  // Equals the length of the code, so the message follows its last instruction directly. Any
  // change to the code bytes must keep this number and the two relative jumps in step.
  constexpr size_t kMessageAt = 31;
  // The data segment is 0, so the code needs the absolute address: for at = 0x40 it is 0x7C00 +
  // 0x40 + 0x1F = 0x7C5F.
  const uint16_t message = uint16_t(0x7C00 + at + kMessageAt);
  const unsigned char code[kMessageAt] = {0xFA,
                                          0x31,
                                          0xC0,
                                          0x8E,
                                          0xD8,
                                          0x8E,
                                          0xD0,
                                          0xBC,
                                          0x00,
                                          0x7C,
                                          0xFB,  // cli; ds = ss = 0; sp = 7C00; sti
                                          0xBE,
                                          uint8_t(message),
                                          uint8_t(message >> 8),  // mov si, message
                                          0xAC,
                                          0x84,
                                          0xC0,
                                          0x74,
                                          0x09,  // lodsb; test al, al; jz halt
                                          0xB4,
                                          0x0E,
                                          0xBB,
                                          0x07,
                                          0x00,
                                          0xCD,
                                          0x10,
                                          0xEB,
                                          0xF2,  // teletype output; next
                                          0xF4,
                                          0xEB,
                                          0xFD};  // hlt, forever
  std::memcpy(sector + at, code, sizeof code);
  // The copy includes the terminating zero, on which the print loop stops. Code and message take
  // 31 + 54 = 85 bytes, which from offset 0 ends well before the partition table at 446.
  std::memcpy(sector + at + kMessageAt, kMessage, sizeof kMessage);
}

// Jump to the boot code, OEM name, 512 bytes per sector, cluster size, reserved sectors, 2 FATs.
void putBootHeader(unsigned char* boot, uint8_t jump, const char* oem, uint32_t perCluster, uint32_t reserved) {
  boot[0] = 0xEB;
  // The displacement counts from byte 2, the end of the jump instruction, so it must be the
  // loader's offset less 2: 0x3E leads to 0x40 and 0x58 to 0x5A (90).
  boot[1] = jump;
  boot[2] = 0x90;
  // Copies 8 bytes without looking for a terminator, so oem must have at least 8 characters.
  std::memcpy(boot + 3, oem, 8);
  storeLE16(boot + 11, kSector);
  boot[13] = uint8_t(perCluster);
  storeLE16(boot + 14, reserved);
  boot[16] = 2;
}

// Head, sector (with cylinder bits 8-9 on top) and cylinder bits 0-7.
void putChs(unsigned char* p, uint32_t head, uint32_t sector, uint32_t cylinder) {
  p[0] = uint8_t(head);
  // Cylinder 300 (0x12C) with sector 1 gives 0x41 here and 0x2C in the next byte. Cylinder bits
  // above bit 9 have no place in the field and are dropped.
  p[1] = uint8_t((sector & 0x3F) | ((cylinder >> 8) & 3) << 6);
  p[2] = uint8_t(cylinder);
}

// Turns a sector number into head, sector and cylinder, with sectors counted from 1. Sector 8064
// with 16 heads is track 252, hence head 12, sector 1, cylinder 15.
void putChsOf(unsigned char* p, uint32_t lba, uint32_t heads) {
  putChs(p, (lba / kSectorsPerTrack) % heads, lba % kSectorsPerTrack + 1, lba / kSectorsPerTrack / heads);
}

// The MBR track: the MBR with partition entry 1, then 31 zero sectors.
std::vector<unsigned char> mbrTrack(uint8_t type, uint32_t firstLba, uint32_t count, const unsigned char firstChs[3],
                                    const unsigned char lastChs[3]) {
  // firstLba counts from the sector this track is written to, as partition entries count from
  // their MBR. Both CHS triples must already be packed by putChs.
  std::vector<unsigned char> track(size_t(kSectorsPerTrack) * kSector, 0);
  unsigned char* mbr = track.data();
  putLoader(mbr, 0);
  // The first of four 16-byte entries; the other three stay zero and so are unused.
  unsigned char* entry = mbr + 446;
  // Marks the partition as active.
  entry[0] = 0x80;
  std::memcpy(entry + 1, firstChs, 3);
  entry[4] = type;
  std::memcpy(entry + 5, lastChs, 3);
  storeLE32(entry + 8, firstLba);
  storeLE32(entry + 12, count);
  putSignature(mbr);
  return track;
}

// The caller's label as an 11-character name; empty for none.
std::string volumeLabel(const char* label) {
  // A label that begins with "UNKNOW_X" counts as no label, just like a null or empty one.
  // Otherwise the result is exactly 11 characters, cut or padded with blanks, which withLabel in
  // Clear_FAT relies on.
  if (!label || !*label || std::strncmp(label, "UNKNOW_X", 8) == 0) return {};
  std::string name(label, strnlen(label, 11));
  name.resize(11, ' ');
  return name;
}

uint32_t writeRun(CSCSIFunction& f, int lun, uint32_t start, uint32_t count, unsigned char* data,
                  unsigned char auxWrite) {
  // An empty run succeeds without sending a command.
  if (count == 0) return 0;
  return auxWrite ? f.AUX__Write_One_Sector(start, count, data, uint8_t(lun), 1)
                  : f.Write_Sectors(start, count, data, uint8_t(lun), 1);
}

// The sum is formed in 64 bits, so a value close to 2^32 does not wrap before the division. With
// step 64, 65 becomes 128 and 0 stays 0.
uint32_t roundUp(uint64_t value, uint32_t step) { return uint32_t((value + step - 1) / step * step); }

// The boot sector's view of the volume that Clear_FAT needs.
struct FatRegions {
  uint32_t reserved = 0;
  uint32_t fatSectors = 0;
  uint32_t rootSectors = 0;
  uint32_t totalSectors = 0;
  std::vector<unsigned char> head;  // reserved entries at the start of each FAT
};

FatRegions regionsOf(const unsigned char* boot) {
  FatRegions r;
  r.reserved = loadLE16(boot + 14);
  // The 16-bit total is 0 when the volume is described by the 32-bit field instead.
  r.totalSectors = loadLE16(boot + 19) ? loadLE16(boot + 19) : loadLE32(boot + 32);
  if (loadLE16(boot + 22) == 0) {  // FAT32: 32-bit FAT size, one cluster of root directory
    r.fatSectors = loadLE32(boot + 36);
    // Assumes the root directory is cluster 2, directly after the second FAT, as fat32BootRegion
    // lays it down.
    r.rootSectors = boot[13];
    // Three 32-bit entries: the two reserved ones, and an end-of-chain mark for cluster 2, which
    // holds the root directory.
    r.head = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  } else {
    r.fatSectors = loadLE16(boot + 22);
    // A sector holds 16 directory entries, so 512 entries give 32 sectors.
    r.rootSectors = loadLE16(boot + 17) / 16;
    // The type text at 54 decides the entry width: two 12-bit entries take 3 bytes, two 16-bit
    // entries take 4. The formatter must therefore keep writing that text.
    if (std::memcmp(boot + 54, "FAT12", 5) == 0)
      r.head = {0xF8, 0xFF, 0xFF};
    else
      r.head = {0xF8, 0xFF, 0xFF, 0xFF};
  }
  return r;
}

}  // namespace

void CSCSIFunction::sec2chs(uint32_t total, uint32_t* sectorsPerTrack, uint32_t* heads, uint32_t* cylinders) {
  // The switch to 16 heads keeps the cylinder count low: 65536 sectors give 1024 cylinders with 2
  // heads, 65537 give 128 with 16. Sectors beyond the last whole cylinder are not counted, and
  // null outputs are skipped.
  uint32_t h = total <= 65536 ? 2 : 16;
  if (sectorsPerTrack) *sectorsPerTrack = kSectorsPerTrack;
  if (heads) *heads = h;
  if (cylinders) *cylinders = total / kSectorsPerTrack / h;
}

uint32_t CSCSIFunction::GetAlignmentClusterSize(const unsigned char* page) {
  if (!page) return 0;
  // The low half of the byte selects a base and the high half a divisor: 0x54 gives 64 / 2 = 32.
  // The results are powers of two from 4 to 128, so they can serve as a cluster size; 0 comes back
  // only for a null page.
  uint8_t high = page[396] >> 4, low = page[396] & 15;
  uint32_t divisor = high <= 3 ? 4 : (high == 5 || high == 6) ? 2 : 1;
  uint32_t base = 16;
  switch (low) {
    case 1:
    case 3:
    case 6:
    case 9:
    case 10: base = 32; break;
    case 4:
    case 7:
    case 11:
    case 12: base = 64; break;
    case 8:
    case 13: base = 128; break;
    default: break;
  }
  return base / divisor;
}

uint32_t CSCSIFunction::checkMBR(int lun) {
  unsigned char sector[kSector] = {};
  // The auxiliary read is tried only after the ordinary one fails; 1 means that both failed.
  if (Read_Sectors(0, 1, sector, uint8_t(lun)) != 0 && AUX__Read_One_Sector(0, 1, sector, uint8_t(lun)) != 0) return 1;
  if (sector[510] != 0x55 || sector[511] != 0xAA) return 2;
  // Offset 458 is the sector count of the first partition entry, 446 + 12.
  if (loadLE32(sector + 458) == 0) return 3;
  return 0;
}

int CSCSIFunction::Clear_FAT(uint32_t volumeStart, int lun, const char* label, const unsigned char* boot512,
                             unsigned char auxWrite) {
  if (!boot512) return 1;
  // The layout comes from the boot sector in memory, not from the device, so this can run before
  // the boot sector is written.
  const FatRegions r = regionsOf(boot512);
  const uint32_t fatStart = volumeStart + r.reserved;
  // The regions lie back to back: reserved sectors, two FATs of equal size, then the root
  // directory.
  const uint32_t rootStart = fatStart + 2 * r.fatSectors;
  const uint64_t volumeEnd = uint64_t(volumeStart) + r.totalSectors;
  const std::string name = volumeLabel(label);

  std::vector<unsigned char> chunk(size_t(kChunk) * kSector, 0);
  auto withHead = [&] { std::copy(r.head.begin(), r.head.end(), chunk.begin()); };
  // Must be called only with a label present, since it copies 11 bytes from name.
  auto withLabel = [&] {
    std::memcpy(chunk.data(), name.data(), 11);
    chunk[11] = 0x28;  // volume ID and archive
  };

  unsigned char u3 = 0;
  checkU3Device(&u3);
  if (getU3Flag()) {
    // Whole regions in one command each (counts in steps of 64, never past the volume), then the
    // sectors that are not zero.
    const uint32_t starts[3] = {fatStart, fatStart + r.fatSectors, rootStart};
    const uint32_t counts[3] = {r.fatSectors, r.fatSectors, r.rootSectors};
    for (int i = 0; i < 3; ++i) {
      // The rounding can run past a region: 100 FAT sectors are cleared as 128, 28 of them in the
      // next region. That is why the FAT heads and the label are written after all three clears.
      uint32_t n = uint32_t(std::min<uint64_t>(roundUp(counts[i], kChunk), volumeEnd - starts[i]));
      if (uint32_t status = Vendor_Clear_Multipe_Sectors(starts[i], n, uint8_t(lun))) return int(status);
    }
    withHead();
    for (uint32_t copy = 0; copy < 2; ++copy)
      if (uint32_t status = writeRun(*this, lun, fatStart + copy * r.fatSectors, 1, chunk.data(), auxWrite))
        return int(status);
    if (name.empty()) return 0;
    // Removes the FAT head that the chunk still carries before it becomes the root directory's
    // first sector.
    std::fill(chunk.begin(), chunk.end(), 0);
    withLabel();
    return int(writeRun(*this, lun, rootStart, 1, chunk.data(), auxWrite));
  }

  // Each region in chunks of 64 sectors; only the first chunk carries anything but zeros.
  auto writeRegion = [&](uint32_t start, uint32_t count, bool fat) -> uint32_t {
    // The last chunk is cut to what is left, so 100 sectors go out as 64 and 36, and nothing
    // beyond the region is touched.
    for (uint32_t done = 0; done < count; done += kChunk) {
      // Zeroed on each turn, so the head or label of the first chunk does not repeat in the
      // following ones.
      std::fill(chunk.begin(), chunk.end(), 0);
      if (done == 0 && fat) withHead();
      if (done == 0 && !fat && !name.empty()) withLabel();
      if (uint32_t status = writeRun(*this, lun, start + done, std::min(kChunk, count - done), chunk.data(), auxWrite))
        return status;
    }
    return 0;
  };
  if (uint32_t status = writeRegion(fatStart, r.fatSectors, true)) return int(status);
  if (uint32_t status = writeRegion(fatStart + r.fatSectors, r.fatSectors, true)) return int(status);
  return int(writeRegion(rootStart, r.rootSectors, false));
}

int CSCSIFunction::buildFAT(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label,
                            unsigned char auxWrite) {
  // Both limits apply to the whole area, including the sectors that an MBR will take from it. The
  // upper one, 4194304 sectors of 512 bytes, is 2 GiB.
  if (total < 32680) return buildFAT12(first, total, lun, flags, label, auxWrite);
  if (total < 4194304) return buildFAT16(first, total, lun, flags, label, auxWrite);
  return buildFAT32(first, total, lun, flags, label, auxWrite);
}

namespace {

// FAT12 and FAT16: the layout, then FATs and root, MBR track and boot region.
int buildSmallFat(CSCSIFunction& f, int bits, uint32_t first, uint32_t total, int lun, uint32_t flags,
                  const char* label, unsigned char auxWrite) {
  if (!(flags & kFlagBoot)) return kNoBootRegion;
  const bool withMbr = (flags & kFlagMbr) != 0;
  const uint32_t hidden = withMbr ? kSmallHidden : 0;
  // Must precede the subtraction below, which is unsigned and would wrap.
  if (total <= hidden) return 1;
  const uint32_t partition = total - hidden;

  uint32_t sectorsPerTrack = 0, heads = 0, cylinders = 0;
  CSCSIFunction::sec2chs(total, &sectorsPerTrack, &heads, &cylinders);
  uint8_t media = 0xF8;
  // 2880 sectors are a 1.44 MB diskette, which has 18 sectors per track, 2 heads and media byte
  // 0xF0.
  if (!withMbr && bits == 12 && total == 2880) {  // floppy values
    sectorsPerTrack = 18;
    heads = 2;
    media = 0xF0;
  }

  // The cluster counts at which FAT12 and FAT16 end; a driver tells the FAT type from the number
  // of clusters.
  const uint32_t maxClusters = bits == 12 ? 4085 : 65525;
  // Rounded up, then raised to the next power of two, with 128 as the limit. A FAT16 partition of
  // 1000000 sectors needs 16 sectors per cluster, so shift becomes 4.
  const uint32_t needed = (partition + maxClusters - 1) / maxClusters;
  uint32_t perCluster = 1, shift = 0;
  while (perCluster < needed && perCluster < 128) {
    perCluster <<= 1;
    ++shift;
  }
  const uint32_t x = partition >> shift;
  // Entries for x clusters plus the 2 reserved ones, rounded up to whole sectors: 256 entries per
  // sector for FAT16, and 1.5 bytes per entry for FAT12. With 1000000 sectors, x is 62500 and the
  // FAT takes 62757 / 256 = 245 sectors.
  const uint32_t fatSectors = bits == 16 ? (x + 257) >> 8 : (3 * x + 1029) >> 10;
  // The first data sector lands on a multiple of 8 from the volume start.
  const uint32_t reserved = 9 - ((2 * fatSectors + kRootSectors + 1) % 8);
  // Boot region, both FATs, the root and one cluster must fit.
  if (uint64_t(reserved) + 2 * fatSectors + kRootSectors + perCluster > partition) return 1;

  std::vector<unsigned char> region(size_t(reserved) * kSector, 0);
  unsigned char* boot = region.data();
  const char* type = bits == 12 ? "FAT12" : "FAT16";
  putBootHeader(boot, 0x3E, "*5>+kIHC", perCluster, reserved);
  storeLE16(boot + 17, kRootEntries);
  const bool small = bits == 12 ? partition <= 0xFFFF : total <= 65536;
  storeLE16(boot + 19, small ? partition : 0);
  boot[21] = media;
  storeLE16(boot + 22, fatSectors);
  storeLE16(boot + 24, sectorsPerTrack);
  storeLE16(boot + 26, heads);
  storeLE32(boot + 28, hidden);
  storeLE32(boot + 32, small ? 0 : partition);
  boot[36] = 0x80;
  boot[38] = 0x29;
  // The volume serial number, new for each format.
  mvk::secureRandom(boot + 39, 4);
  // This label field gets the type name. The caller's label goes only into the root directory,
  // through Clear_FAT, so it has no effect without a clear flag.
  putText(boot + 43, type, 11);
  putText(boot + 54, type, 8);
  putLoader(boot, 0x40);
  putSignature(boot);

  // The boot region is written last, so a failure in the clear or the MBR write returns before the
  // new boot sector is on the device.
  if (flags & kFlagClear)
    if (int status = f.Clear_FAT(first + hidden, lun, label, boot, auxWrite)) return status;
  if (withMbr) {
    unsigned char firstChs[3], lastChs[3];
    // Head 1, sector 1, cylinder 0 is sector 32, matching the 32 hidden sectors.
    putChs(firstChs, 1, 1, 0);
    putChs(lastChs, heads - 1, kSectorsPerTrack, cylinders - 1);
    // Partition types: 0x01 is FAT12, 0x0E is FAT16 with LBA addressing.
    auto track = mbrTrack(bits == 12 ? 0x01 : 0x0E, hidden, partition, firstChs, lastChs);
    if (uint32_t status = writeRun(f, lun, first, kSectorsPerTrack, track.data(), auxWrite)) return int(status);
  }
  return int(writeRun(f, lun, first + hidden, reserved, region.data(), auxWrite));
}

}  // namespace

int CSCSIFunction::buildFAT12(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label,
                              unsigned char auxWrite) {
  return buildSmallFat(*this, 12, first, total, lun, flags, label, auxWrite);
}

int CSCSIFunction::buildFAT16(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label,
                              unsigned char auxWrite) {
  return buildSmallFat(*this, 16, first, total, lun, flags, label, auxWrite);
}

namespace {

// Sectors per cluster by partition size, from 1 below 64 MiB to 128 from 128 GiB on.
uint32_t fat32ClusterSize(uint32_t partition) {
  struct Row {
    uint32_t below, perCluster;
  };
  static const Row kClusters[] = {{131072, 1},    {262144, 2},    {524288, 4},     {16777216, 8},
                                  {33554432, 16}, {67108864, 32}, {134217728, 64}, {268435456, 128}};
  // The rows must stay in ascending order, as the first limit above the size wins. The limits are
  // exclusive: 16777216 sectors (8 GiB) already get 16 sectors per cluster.
  for (const Row& row : kClusters)
    if (partition < row.below) return row.perCluster;
  return 128;
}

// Sectors of one FAT: enough entries for the clusters left once both FATs are taken out.
uint64_t fat32FatSectors(uint32_t partition, uint32_t perCluster) {
  // The caller must ensure a partition of more than 16 sectors, or this wraps.
  const uint64_t v = partition - 16;
  // Starts too high by ignoring the space of the FATs, then shrinks. A sector holds 128 entries,
  // and 129 stands for the 2 reserved entries plus rounding up. For 1000000 sectors and clusters
  // of 8 the first value is 977, the next 975, which then repeats; rounding to 8 gives 976.
  uint64_t fatSectors = ((v + perCluster - 1) / perCluster + 129) / 128;
  for (int round = 0; round < 10; ++round) {
    if (2 * fatSectors > v) break;
    uint64_t next = ((v - 2 * fatSectors) / perCluster + 129) / 128;
    if (next >= fatSectors) break;
    fatSectors = next;
  }
  return roundUp(fatSectors, 8);
}

// Flash alignment: "RD" byte 0 0xB5 gives a 32-bit value at 264, else a 16-bit value at 4.
uint32_t fat32Alignment(CSCSIFunction& f, uint32_t alignmentCluster) {
  unsigned char rd[mvk::kInfoPageSize] = {};
  uint32_t alignment = 0;
  // The value counts sectors, and it stays 0 when the page cannot be read. The fallback is at
  // least 4, so fat32Reserved never divides by 0.
  if (f.Get_Info_Page("RD", rd) == 0) alignment = rd[0] == 0xB5 ? loadLE32(rd + 264) : loadLE16(rd + 4);
  if (alignment == 0) alignment = alignmentCluster;  // unreadable or empty: the alignment cluster
  return alignment;
}

// The first cluster after the root lands on an alignment boundary; the backup boot region and
// the 16-bit field bound the reserved count.
int64_t fat32Reserved(uint32_t hidden, uint64_t fatSectors, uint32_t perCluster, uint32_t alignment) {
  const uint64_t gap = uint64_t(hidden) + 2 * fatSectors;
  // With 8064 hidden sectors, FATs of 976, clusters of 8 and alignment 1024, gap is 10016, rounded
  // up to 10240, so 216 sectors are reserved. The value can be negative at first, hence the signed
  // type; adding whole alignments afterwards raises it to 16 or more without losing the boundary.
  int64_t reserved = int64_t((gap + alignment - 1) / alignment * alignment) - int64_t(gap) - perCluster;
  while (reserved < int64_t(kFat32MinReserved)) reserved += alignment;
  return reserved;
}

// Sizes and positions in sectors, filled in by buildFAT32 before the boot region is built from
// them.
struct Fat32Layout {
  uint32_t hidden = 0, partition = 0, sectorsPerTrack = 0;
  uint32_t perCluster = 0, reserved = 0, fatSectors = 0;
};

// Boot sector, FSInfo and the second boot sector, then zero sectors.
std::vector<unsigned char> fat32BootRegion(const Fat32Layout& l) {
  std::vector<unsigned char> region(size_t(kFat32BootRegion) * kSector, 0);
  unsigned char* boot = region.data();
  putBootHeader(boot, 0x58, "MSWIN4.1", l.perCluster, l.reserved);
  boot[21] = 0xF8;
  storeLE16(boot + 24, l.sectorsPerTrack);
  // Fixed at 16 heads, the same number buildFAT32 uses for the partition entry's CHS values.
  storeLE16(boot + 26, 16);
  storeLE32(boot + 28, l.hidden);
  storeLE32(boot + 32, l.partition);
  storeLE32(boot + 36, l.fatSectors);
  // Clear_FAT depends on this choice when it marks cluster 2 as in use and clears it as the root.
  storeLE32(boot + 44, 2);  // root cluster
  storeLE16(boot + 48, 1);  // FSInfo sector
  storeLE16(boot + 50, kFat32Backup);
  boot[66] = 0x29;
  unsigned char id[4];
  mvk::secureRandom(id, sizeof id);
  storeLE32(boot + 67, loadBE32(id));
  putText(boot + 71, "FAT32", 11);
  putText(boot + 82, "FAT32", 8);
  putLoader(boot, 90);
  putSignature(boot);
  unsigned char* info = boot + kSector;
  // This and the next value are the fixed signatures of an FSInfo sector.
  storeLE32(info, 0x41615252);
  storeLE32(info + 484, 0x61417272);
  storeLE32(info + 488, 0xFFFFFFFF);  // free clusters unknown
  storeLE32(info + 492, 2);           // next free cluster
  // Stored little-endian, this leaves the bytes 55 AA at 510, the usual sector signature.
  storeLE32(info + 508, 0xAA550000);
  putSignature(boot + 2 * kSector);
  return region;
}

}  // namespace

int CSCSIFunction::buildFAT32(uint32_t first, uint32_t total, int lun, uint32_t flags, const char* label,
                              unsigned char auxWrite) {
  if (!(flags & kFlagBoot)) return kNoBootRegion;
  if (total == 0) return 1;
  const bool withMbr = (flags & kFlagMbr) != 0;
  Fat32Layout l;
  l.hidden = withMbr ? kFat32Hidden : 0;
  // Leaves a partition of more than 16 sectors, which fat32FatSectors needs for its subtraction.
  if (total <= l.hidden + kFat32MinReserved) return 1;
  l.partition = total - l.hidden;
  uint32_t heads = 0, cylinders = 0;
  // Only the sectors per track are used; the FAT32 layout takes its own head count.
  sec2chs(total, &l.sectorsPerTrack, &heads, &cylinders);

  unsigned char page[mvk::kInfoPageSize] = {};
  // A failed read does not stop the format: if the page stays zero, byte 396 gives an alignment
  // cluster of 4 sectors.
  Get_Info_Page(nullptr, page);
  const uint32_t alignmentCluster = GetAlignmentClusterSize(page);
  // The larger of two powers of two, so the cluster size remains one and does not exceed 128.
  l.perCluster = std::max(fat32ClusterSize(l.partition), alignmentCluster);
  const uint64_t fatSectors = fat32FatSectors(l.partition, l.perCluster);
  const int64_t reserved = fat32Reserved(l.hidden, fatSectors, l.perCluster, fat32Alignment(*this, alignmentCluster));
  // The boot sector stores the reserved count in 16 bits; a large alignment can push it beyond
  // that.
  if (reserved > 0xFFFF) return 1;
  // Reserved area, both FATs and the root cluster must fit before anything is written.
  if (uint64_t(reserved) + 2 * fatSectors + l.perCluster > l.partition) return 1;
  l.reserved = uint32_t(reserved);
  l.fatSectors = uint32_t(fatSectors);
  std::vector<unsigned char> region = fat32BootRegion(l);

  const uint32_t volume = first + l.hidden;
  if (flags & kFlagClear)
    if (int status = Clear_FAT(volume, lun, label, region.data(), auxWrite)) return status;
  if (withMbr) {
    unsigned char firstChs[3], lastChs[3];
    putChsOf(firstChs, kFat32Hidden, 16);
    // The last sector of the whole area, counted from the MBR.
    putChsOf(lastChs, total - 1, 16);
    // Type 0x0C is FAT32 with LBA addressing. Just 32 of the 8064 hidden sectors are written; the
    // rest keep their content.
    auto track = mbrTrack(0x0C, l.hidden, l.partition, firstChs, lastChs);
    if (uint32_t status = writeRun(*this, lun, first, kSectorsPerTrack, track.data(), auxWrite)) return int(status);
  }
  if (uint32_t status = writeRun(*this, lun, volume, kFat32BootRegion, region.data(), auxWrite)) return int(status);
  // The same 8 sectors again as the backup, at the volume sector that the boot sector names in
  // offset 50. It is not attempted if the first copy fails.
  return int(writeRun(*this, lun, volume + kFat32Backup, kFat32BootRegion, region.data(), auxWrite));
}
