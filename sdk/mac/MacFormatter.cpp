/*
 * Writes an optional partition table and a FAT12, FAT16 or FAT32 volume to a LUN through a vendor
 * command channel. buildTable_Hid turns its arguments into a Build, the state the later steps
 * share, and picks the FAT type from the sector count. The chosen builder calls prepare first,
 * since unit, start and length come from there, then computes the layout, fills the boot region
 * and passes it to writeAll. clearFat takes the layout from the boot sector it reads back from the
 * device, so that sector has to be written before the clear.
 */
#include "sdk/mac/MacFormatter.h"

#include "sdk/common/crypto/secure_random.h"
#include "data/byte_order.h"
#include "sdk/mac/DeviceRecords.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace zuzmac {
namespace {

constexpr uint32_t kSector = 512;
constexpr uint32_t kRootEntries = 512;
// Either bit of kFlagClear is enough to start the clear. buildTable_Hid passes 15 with a partition
// table and 14 without, so only the MBR bit varies there.
constexpr uint32_t kFlagMbr = 1, kFlagBoot = 2, kFlagClear = 4 | 8;
constexpr int kNoBootRegion = -0x8000;

void signature(uint8_t* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

struct Geometry {
  uint32_t sectorsPerTrack = 32;
  uint32_t heads = 2;
  uint32_t cylinders = 0;
};

// The geometry is nominal: 32 sectors per track, with 16 heads from 65537 sectors up. 64000
// sectors give 64000 / 32 / 2 = 1000 cylinders; a remainder is dropped.
Geometry sec2chs(uint32_t count) {
  Geometry g;
  g.heads = count < 65537 ? 2 : 16;
  g.cylinders = count / 32 / g.heads;
  return g;
}

// The cylinder has ten bits, the top two stored above the six sector bits. Cylinder 300 (0x12C)
// with sector 5 gives 0x45 and 0x2C; from 1024 on the cylinder wraps.
void putChs(uint8_t* p, uint32_t cylinder, uint32_t head, uint32_t sector) {
  p[0] = uint8_t(head);
  p[1] = uint8_t((sector & 0x3F) | ((cylinder >> 8) & 3) << 6);
  p[2] = uint8_t(cylinder);
}

// Gives 8 for 5, 1 for 0 or 1, and the cap for anything above it.
uint32_t powerOfTwoAtLeast(uint64_t n, uint32_t cap) {
  uint32_t v = 1;
  while (v < n && v < cap) v <<= 1;
  return std::min(v, cap);
}

// What one build writes.
struct Build {
  VendorInterface* ch = nullptr;
  uint8_t lun = 0;
  // writeSectors and clearFat add this to their positions, so start and the other sector numbers
  // count from here.
  uint32_t first = 0;
  uint32_t count = 0;
  uint32_t flags = 0;
  std::string label;  // upper case, at most 11
  uint32_t requested = 0;
  bool active = false;
  // Governs the label field of the boot sector only; the root directory entry in clearFat depends
  // on label alone.
  bool writeLabel = false;
  ProgressIndicator* progress = nullptr;
  double span = 0;
  uint32_t unit = 1;
  Geometry geometry;
  uint32_t start = 0;  // partition start, relative to first
  uint32_t length = 0;
};

int writeSectors(Build& b, uint32_t at, uint32_t n, uint8_t* data) {
  return b.ch->MCU_HidWrite_Sectors_InterPage(b.lun, b.first + at, n, data, n * kSector, b.unit);
}

// Common steps 1-3: 0 go on.
int prepare(Build& b, int fat, bool alignment) {
  if (b.count == 0) return 1;
  uint8_t page[528] = {};
  if (b.ch->MCU_ReadPage("RD", page, sizeof page)) return 1;
  if (page[75] == 0) return 2;
  b.unit = page[75] == 0xFF ? 1 : page[75];
  b.geometry = sec2chs(b.count);
  if (b.flags & kFlagMbr) b.start = fat == 12 ? 32 : alignment ? 8064 : 32;
  // The min keeps the unsigned subtraction from wrapping: 8000 sectors with a start of 8064 leave
  // length 0, which is refused with 1.
  b.length = b.count - std::min(b.start, b.count);
  return b.length ? 0 : 1;
}

// Fills all 11 bytes either way, blank-padded label or zeros, so a name from the template does not
// survive. The copy is unchecked and relies on the label's limit of 11 characters.
void putLabelField(const Build& b, uint8_t* field) {
  if (b.writeLabel) {
    std::memset(field, ' ', 11);
    std::memcpy(field, b.label.data(), b.label.size());
  } else {
    std::memset(field, 0, 11);
  }
}

void putVolumeId(uint8_t* at) { mvk::secureRandom(at, 4); }

int writeMbr(Build& b, int fat) {
  uint8_t mbr[kSector] = {};
  uint8_t* e = mbr + 0x1BE;
  e[0] = b.active ? 0x80 : 0x00;
  const Geometry& g = b.geometry;
  // Holds the sectors of a whole cylinder. With 16 heads it is 512, so a start of 8064 becomes
  // cylinder 15, head 12, sector 1; the + 1 below is there because CHS sectors count from 1.
  uint32_t track = g.heads * g.sectorsPerTrack;
  putChs(e + 1, b.start / track, (b.start / g.sectorsPerTrack) % g.heads, b.start % g.sectorsPerTrack + 1);
  e[4] = fat == 12 ? 0x01 : fat == 16 ? 0x0E : 0x0C;
  if (fat != 32) {
    putChs(e + 5, g.cylinders ? g.cylinders - 1 : 0, g.heads - 1, 32);
  } else {
    uint32_t L = b.length, H = g.heads * 32;
    if (L % H) {
      uint32_t s = (L % H) % 32;
      putChs(e + 5, L / H, (L % H) / 32, s ? s : 32);
    } else {
      putChs(e + 5, L / H - 1, g.heads - 1, 32);
    }
  }
  storeLE32(e + 8, b.start);
  storeLE32(e + 12, b.length);
  signature(mbr);
  return writeSectors(b, 0, 1, mbr);
}

// The FAT12/16 template's fields.
void smallTemplate(uint8_t* boot) {
  boot[0] = 0xEB;
  boot[1] = 0x3E;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "*5>+kIHC", 8);
  storeLE16(boot + 11, kSector);
  // Two FAT copies. clearFat has the same number built in when it locates the root directory and
  // writes the FAT heads.
  boot[16] = 2;
  storeLE16(boot + 17, kRootEntries);
  boot[21] = 0xF8;
  boot[38] = 0x29;
  std::memcpy(boot + 43, "NO NAME    ", 11);
  std::memcpy(boot + 54, "FAT12   ", 8);
  signature(boot);
}

int clearFat(Build& b, int fat);

// Write order of every build: MBR, boot region, FAT clear, MBR and boot region again.
int writeAll(Build& b, int fat, std::vector<uint8_t>& region, uint32_t backupAt) {
  auto mbr = [&] { return (b.flags & kFlagMbr) ? writeMbr(b, fat) : 0; };
  auto boot = [&]() {
    uint32_t n = uint32_t(region.size() / kSector);
    int r = writeSectors(b, b.start, n, region.data());
    if (r == 0 && backupAt) r = writeSectors(b, b.start + backupAt, n, region.data());
    return r;
  };
  if (int r = mbr()) return r;
  if (!(b.flags & kFlagBoot)) return kNoBootRegion;
  if (int r = boot()) return r;
  if (b.flags & kFlagClear)
    if (int r = clearFat(b, fat)) return r;
  // The clear runs from the first sector of the area and so takes the MBR and boot region with it.
  // They are written before it because clearFat reads the boot sector, and again here to restore
  // them.
  if (int r = mbr()) return r;
  return boot();
}

int buildFAT12(Build& b) {
  if (int r = prepare(b, 12, false)) return r;
  uint8_t boot[kSector] = {};
  smallTemplate(boot);
  uint32_t perCluster = powerOfTwoAtLeast((uint64_t(b.length) + 4084) / 4085, 128);
  uint32_t shift = 0;
  while ((1u << shift) < perCluster) ++shift;
  uint32_t R = kRootEntries / 16;
  // Counts in half bytes: an entry takes 3, a sector holds 1024, and 1029 adds the two reserved
  // entries (6) and rounds up (1023). 2880 clusters give 9669 / 1024 = 9 sectors.
  uint32_t F = (3 * (b.length >> shift) + 1029) / 1024;
  // Pads the reserved area so that the data area starts on a multiple of 8 sectors from the
  // partition start. With F = 9 the remainder is 51 % 8 = 3, reserved is 6, and 6 + 32 + 18 = 56.
  uint32_t reserved = 9 - ((R + 2 * F + 1) % 8);
  if (reserved > 8) return 241;
  boot[13] = uint8_t(perCluster);
  storeLE16(boot + 14, reserved);
  storeLE16(boot + 19, b.length);
  storeLE16(boot + 22, F);
  bool floppy = b.length == 2880 && !(b.flags & kFlagMbr);
  storeLE16(boot + 24, floppy ? 18 : b.geometry.sectorsPerTrack);
  storeLE16(boot + 26, floppy ? 2 : b.geometry.heads);
  storeLE32(boot + 28, floppy ? 0 : 32);
  if (floppy) boot[21] = 0xF0;
  putVolumeId(boot + 39);
  putLabelField(b, boot + 43);
  std::vector<uint8_t> region(size_t(reserved) * kSector, 0);
  std::memcpy(region.data(), boot, kSector);
  return writeAll(b, 12, region, 0);
}

int buildFAT16(Build& b, bool alignment) {
  if (int r = prepare(b, 16, alignment)) return r;
  uint8_t boot[kSector] = {};
  smallTemplate(boot);
  // Turns the template's "FAT12" at offset 54 into "FAT16".
  boot[58] = '6';
  uint32_t S = powerOfTwoAtLeast((uint64_t(b.length) + 65524) / 65525, 128);
  // A requested cluster size can only raise the computed one, up to 128.
  S = std::min<uint32_t>(std::max(S, b.requested), 128);
  uint32_t R = kRootEntries / 16;
  int64_t D = int64_t(b.length) - R;
  // The first guess ignores the room the FATs take and so errs high; the loop subtracts both
  // copies and stops once the result no longer falls. For a length of 4,000,000 and S = 64 it
  // stays at 245, which the rounding below lifts to 248 and, when aligned, to 256.
  int64_t F = ((D + S - 2) / S + 257) / 256;
  for (int i = 0; i < 10; ++i) {
    int64_t next = (256 + (D - 1 - 2 * F) / S + 1) / 256;
    if (next >= F) break;
    F = next;
  }
  F = (F + 3) / 4 * 4;
  if (alignment) F = F < 256 ? 256 : F < 512 ? 512 : F < 1024 ? 1024 : F;
  // Makes reserved, both FATs and root a multiple of 32 sectors together: F = 256 gives 33 - 545 %
  // 32 = 32, and 32 + 512 + 32 = 576.
  uint32_t reserved = 32 - uint32_t((R + 2 * F + 1) % 32) + 1;
  boot[13] = uint8_t(S);
  storeLE16(boot + 14, reserved);
  // The 16-bit total only while it can hold the length.
  if (b.count <= 65536 && b.length <= 65535)
    storeLE16(boot + 19, b.length);
  else
    storeLE32(boot + 32, b.length);
  storeLE16(boot + 22, uint32_t(F));
  storeLE16(boot + 24, b.geometry.sectorsPerTrack);
  storeLE16(boot + 26, b.geometry.heads);
  storeLE32(boot + 28, b.start);
  putVolumeId(boot + 39);
  putLabelField(b, boot + 43);
  std::vector<uint8_t> region(2 * kSector, 0);
  std::memcpy(region.data(), boot, kSector);
  return writeAll(b, 16, region, 0);
}

int buildFAT32(Build& b, bool alignment) {
  if (int r = prepare(b, 32, alignment)) return r;
  std::vector<uint8_t> region(8 * kSector, 0);
  uint8_t* boot = region.data();
  uint8_t* info = boot + kSector;
  uint8_t* third = boot + 2 * kSector;
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "MSWIN4.1", 8);
  storeLE16(boot + 11, kSector);
  boot[16] = 2;
  boot[21] = 0xF8;
  uint32_t L = b.length;
  uint32_t S = L < 0x20000     ? 1
               : L < 0x40000   ? 2
               : L < 0x80000   ? 4
               : L < 0x1000000 ? 8
               : L < 0x2000000 ? 16
               : L < 0x4000000 ? 32
                               : 64;
  S = std::max(S, b.requested);
  int64_t D = int64_t(L) - 16;
  int64_t F = ((int64_t(L) + S - 17) / S + 129) / 128;
  for (int i = 0; i < 10; ++i) {
    int64_t next = (128 + (D - 2 * F) / S + 1) / 128;
    if (next >= F) break;
    F = next;
  }
  // A multiple of 8 here makes 2 * F a multiple of 16, so the aligned reserved area is at least 16
  // sectors, just enough for the 8-sector region and its backup at sector 8. For L = 0x400000 and
  // S = 8, F is 4088 and reserved 8192 - 8176 = 16.
  F = (F + 7) / 8 * 8;
  uint32_t reserved = alignment ? 8192 - uint32_t((2 * F) % 8192) : 64 - uint32_t((2 * F) % 32);
  constexpr uint32_t kBackup = 8;
  if (kBackup > 12) return 241;
  boot[13] = uint8_t(S);
  storeLE16(boot + 14, reserved);
  storeLE16(boot + 24, b.geometry.sectorsPerTrack);
  storeLE16(boot + 26, b.geometry.heads);
  storeLE32(boot + 28, b.start);
  storeLE32(boot + 32, L);
  storeLE32(boot + 36, uint32_t(F));
  storeLE32(boot + 44, 2);
  storeLE16(boot + 48, 1);
  storeLE16(boot + 50, kBackup);
  boot[66] = 0x29;
  putVolumeId(boot + 67);
  std::memcpy(boot + 71, "USBDISK    ", 11);
  putLabelField(b, boot + 71);
  std::memcpy(boot + 82, "FAT32   ", 8);
  signature(boot);
  std::memcpy(info, "RRaA", 4);
  std::memcpy(info + 484, "rrAa", 4);
  // All ones marks the free cluster count as unknown; the next value is the hint where to look for
  // a free cluster.
  storeLE32(info + 488, 0xFFFFFFFFu);
  storeLE32(info + 492, 2);
  const uint8_t trail[4] = {0, 0, 0x55, 0xAA};
  std::memcpy(info + 508, trail, 4);
  signature(third);
  return writeAll(b, 32, region, kBackup);
}

int clearFat(Build& b, int fat) {
  uint8_t page[528] = {};
  if (b.ch->MCU_ReadPage("RD", page, sizeof page)) return 1;
  if (page[75] == 0) return 2;
  uint32_t eraseUnit = 0;
  if (int r = b.ch->NTU_Get_Configuration_Boundaries(0, &eraseUnit)) return r;
  if (eraseUnit == 0) return 2;
  std::vector<uint8_t> head(8 * kSector, 0);
  if (int r =
          b.ch->MCU_HidRead_Sectors_InterPage(b.lun, b.first + b.start, 8, head.data(), uint32_t(head.size()), b.unit))
    return r;
  uint32_t fatSize, reserved, rootSectors;
  if (fat == 32) {
    TBootSector32 boot;
    BootSector_L2H(head.data(), &boot, 1);
    fatSize = boot.dwFatSize32;
    reserved = boot.common.wReservedSectors;
    rootSectors = boot.common.bSectorsPerCluster;
  } else {
    TBootSector16 boot;
    BootSector_L2H(head.data(), &boot, 0);
    fatSize = boot.common.wFatSize16;
    reserved = boot.common.wReservedSectors;
    rootSectors = boot.common.wRootEntries / 16u;
  }
  uint64_t end = uint64_t(b.start) + reserved + 2ull * fatSize;
  // Rounds up to whole erase units, so the last one may reach into the root directory. The root
  // and the FAT heads must therefore be written after the loop. An end of 8608 with units of 1024
  // takes 9 blocks.
  uint64_t blocks = (end + eraseUnit - 1) / eraseUnit;
  for (uint64_t i = 0; i < blocks; ++i) {
    if (b.progress) b.progress->value += b.span / double(blocks);
    if (int r = b.ch->MCU_HidClear_Sectors(b.lun, b.first + uint32_t(i * eraseUnit), eraseUnit)) return r;
  }
  std::vector<uint8_t> root;
  try {
    root.assign(size_t(rootSectors) * kSector, 0);
  } catch (const std::bad_alloc&) {
    return 255;
  }
  if (!b.label.empty() && b.label.compare(0, 8, "UNKNOW_X") != 0) {
    std::memset(root.data(), ' ', 11);
    std::memcpy(root.data(), b.label.data(), b.label.size());
    // Attribute 0x28 is volume label plus archive.
    root[11] = 0x28;
  }
  if (int r = writeSectors(b, uint32_t(end), rootSectors, root.data())) return r;
  uint8_t first[kSector] = {};
  static const uint8_t k12[] = {0xF8, 0xFF, 0xFF};
  static const uint8_t k16[] = {0xF8, 0xFF, 0xFF, 0xFF};
  // Entries 0 and 1 are reserved; the third marks cluster 2, the root directory, as the end of its
  // chain.
  static const uint8_t k32[] = {0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F};
  if (fat == 12) std::memcpy(first, k12, sizeof k12);
  if (fat == 16) std::memcpy(first, k16, sizeof k16);
  if (fat == 32) std::memcpy(first, k32, sizeof k32);
  for (uint32_t n = 0; n < 2; ++n)
    if (int r = writeSectors(b, b.start + reserved + n * fatSize, 1, first)) return r;
  return 0;
}

}  // namespace

int buildTable_Hid(VendorInterface* channel, uint8_t lun, uint32_t firstSector, uint32_t sectorCount, const char* label,
                   const BuildTableParam& param, ProgressIndicator* progress, double span) {
  if (!channel) return 1;
  if (progress) {
    if (span == 0) return 240;
    // The whole span must fit below the maximum before anything is written.
    if (progress->maximum < progress->value + span) return 241;
  }
  Build b{};
  b.ch = channel;
  b.lun = lun;
  b.first = firstSector;
  b.count = sectorCount;
  b.flags = param.partitionTable ? 15u : 14u;
  b.requested = param.requestedPerCluster;
  b.active = param.active != 0;
  b.writeLabel = param.writeLabel != 0;
  b.progress = progress;
  b.span = span;
  if (label)
    for (size_t i = 0; label[i] && i < 11; ++i)
      b.label.push_back(char(std::toupper(static_cast<unsigned char>(label[i]))));
  double startValue = progress ? progress->value : 0;
  // The total count decides, not the partition length. 32680 is 8 * 4085, which keeps FAT12
  // clusters at 8 sectors or fewer; 0x400000 sectors are 2 GiB.
  int r = sectorCount < 32680 ? buildFAT12(b) : sectorCount < 0x400000 ? buildFAT16(b, true) : buildFAT32(b, true);
  // Sets the exact end value, since the per-block fractions may not add up to span. After a
  // failure the bar stays where it got to.
  if (r == 0 && progress) progress->value = startValue + span;
  return r;
}

int Def_buildTable_Hid(VendorInterface* channel, uint8_t lun, uint32_t sectorCount, const char* label) {
  BuildTableParam param{};
  param.partitionTable = 1;
  param.writeLabel = 1;
  return buildTable_Hid(channel, lun, 0, sectorCount, label, param, nullptr, 0);
}

}  // namespace zuzmac
