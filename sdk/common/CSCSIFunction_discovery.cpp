// Discovery: probes "/dev/sg0" to "/dev/sg15", keeps the controller's units that pass the filters and
// groups them into one record per drive by serial number. A unit that answers badly is skipped.
#include "sdk/common/CSCSIFunction.h"
#include "data/byte_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

[[maybe_unused]] constexpr int kProbedNodes = 16;  // SCSI generic nodes (Linux build)
// Logical units 0 to 3 of a drive are recorded; searchDevice drops a unit that reports a higher
// number.
constexpr int kUsedSlots = 4;
using Page = std::array<unsigned char, mvk::kInfoPageSize>;

bool fieldEquals(const unsigned char* field, const char* text, size_t n) { return std::memcmp(field, text, n) == 0; }
// Zero bytes and blanks both count as empty, in any mixture, so a zero-filled and a blank-padded
// field are treated alike.
bool fieldEmpty(const unsigned char* field, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (field[i] != 0 && field[i] != ' ') return false;
  return true;
}

// A prefix test: n bytes from inquiry byte 16 must equal the product text. A length of 0 switches
// the filter off, even with a null product. The limit of 28 keeps the comparison inside the
// 44-byte answer, since 16 + 28 = 44.
bool productMatches(const unsigned char* inquiry, const char* product, uint32_t n) {
  if (n == 0) return true;
  if (!product || n > 28) return false;  // the product field and what follows it in the 44 bytes
  return std::memcmp(inquiry + 16, product, n) == 0;
}

// An empty list holds nothing, so callers test the count first when a count of 0 is to mean "no
// filter".
template <class T>
bool listHas(const T* list, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i)
    if (list[i] == value) return true;
  return false;
}

}  // namespace

#ifndef MVK_SDK_WINDOWS
void mvk::aimUnit(CSCSIFunction& unit, int identifier) { unit.setTarget(identifier); }

std::vector<int> mvk::probedUnits() {
  std::vector<int> nodes(kProbedNodes);
  for (int i = 0; i < kProbedNodes; ++i) nodes[size_t(i)] = i;
  return nodes;
}
#endif

// Returns 0 for a unit of this controller, 3 for an answer that matches no known pattern, or the
// failing inquiry's own status. The patterns are tried in order, and the first that fits ends the
// test.
uint32_t CSCSIFunction::checkInquiry(int index, const char* product, uint32_t productLength) {
  CSCSIFunction unit;
  mvk::aimUnit(unit, index);
  unsigned char inquiry[44] = {};
  uint32_t status = unit.Get_Inquiry(inquiry);
  if (status != 0) return status;
  const unsigned char* vendor = inquiry + 36;
  if (!fieldEmpty(vendor, 8) && fieldEquals(vendor, "PMAP1234", 8) && productMatches(inquiry, product, productLength))
    return 0;
  // The three pieces are adjacent, so together they require "bNAND123" at byte 36. This pattern
  // and the next accept the unit without looking at the product filter.
  if (fieldEquals(vendor, "bN", 2) && fieldEquals(vendor + 2, "AND", 3) && fieldEquals(vendor + 5, "123", 3)) return 0;
  if (fieldEquals(vendor, "01.0", 4)) return 0;
  if (!fieldEmpty(vendor, 8) && fieldEquals(vendor, "FFAP1234", 8)) {
    // The unlock goes out before the product is compared, and its status is not looked at. If the
    // product then differs, control falls through to the revision test, which applies the same
    // product filter and so ends in 3.
    unit.FF02__Unlock_VendorCommand();
    if (productMatches(inquiry, product, productLength)) return 0;
  }
  const unsigned char* revision = inquiry + 32;
  if (fieldEmpty(revision, 4) || !fieldEquals(revision, "PMAP", 4)) return 3;
  return productMatches(inquiry, product, productLength) ? 0 : 3;
}

uint32_t CSCSIFunction::checkDevice(int index, unsigned char* accepted, const uint32_t* icTypes, uint32_t icCount,
                                    const uint32_t* firmwareTypes, uint32_t firmwareCount, const uint32_t* modes,
                                    uint32_t modeCount, const char* /*product*/, uint32_t /*productLength*/,
                                    const uint16_t* vids, const uint16_t* pids, uint32_t vidPidCount) {
  // The return value tells whether the test could be carried out, and accepted tells its outcome.
  // A unit that a filter rejects gives 0 with accepted at 0, while a page that cannot be read
  // gives 1. Callers must check both.
  if (!accepted) return 1;
  *accepted = 0;
  // A filter whose list is missing cannot match anything.
  if ((icCount && !icTypes) || (firmwareCount && !firmwareTypes) || (modeCount && !modes) ||
      (vidPidCount && (!vids || !pids)))
    return 0;
  CSCSIFunction unit;
  mvk::aimUnit(unit, index);
  Page page{}, info{};
  // A page is read only when a filter needs it. With all counts at 0 no command is sent and the
  // unit is accepted.
  if ((icCount || firmwareCount || vidPidCount) && unit.Get_Info_Page(nullptr, page.data()) != 0) return 1;
  if (modeCount && unit.Get_Info_Page("INFO", info.data()) != 0) return 1;

  if (icCount && !listHas(icTypes, icCount, loadBE16(&page[382]))) return 0;
  if (firmwareCount && !listHas(firmwareTypes, firmwareCount, loadBE16(&page[154]))) return 0;
  if (modeCount && !listHas(modes, modeCount, info[172])) return 0;
  if (vidPidCount) {
    // These two fields are little-endian, unlike the big-endian ones above: bytes 12 34 (hex) read
    // as 0x3412 here but as 0x1234 at offset 382. A pair matches only when both values sit at the
    // same index of the two lists.
    uint16_t vid = loadLE16(&page[8]), pid = loadLE16(&page[10]);
    bool found = false;
    for (uint32_t i = 0; i < vidPidCount && !found; ++i) found = vids[i] == vid && pids[i] == pid;
    if (!found) return 0;
  }
  *accepted = 1;
  return 0;
}

int CSCSIFunction::searchDevice(_Mvk_DL* records16, const uint32_t* icTypes, uint32_t icCount,
                                const uint32_t* firmwareTypes, uint32_t firmwareCount, const uint32_t* modes,
                                uint32_t modeCount, const char* product, uint32_t productLength, const uint16_t* vids,
                                const uint16_t* pids, uint32_t vidPidCount) {
  // Works in two passes: the first collects the identifiers that pass both checks, the second
  // reads their pages and files them by serial number. Only slots of units that are found get
  // written, so the caller must fill the records beforehand with its own mark for an empty slot.
  if (!records16) return 0;
  std::vector<int> qualifying;
  for (int index : mvk::probedUnits()) {
    unsigned char accepted = 0;
    if (checkInquiry(index, product, productLength) == 0 &&
        checkDevice(index, &accepted, icTypes, icCount, firmwareTypes, firmwareCount, modes, modeCount, product,
                    productLength, vids, pids, vidPidCount) == 0 &&
        accepted == 1)
      qualifying.push_back(index);
  }

  int drives = 0;
  char serials[kMvkMaxDrives][24] = {};
  for (int index : qualifying) {
    CSCSIFunction unit;
    mvk::aimUnit(unit, index);
    Page page{}, info{};
    if (unit.Get_Info_Page(nullptr, page.data()) != 0 || unit.Get_Info_Page("INFO", info.data()) != 0) continue;
    // Cleared first because the comparison below covers all 24 bytes, including those after a
    // shorter serial number.
    char serial[24] = {};
    GetSerialNumber(page.data(), serial);
    unsigned lun = page[385];
    if (lun >= kUsedSlots) continue;

    int found = -1;
    for (int d = 0; d < drives && found < 0; ++d)
      if (std::memcmp(serials[d], serial, sizeof serial) == 0) found = d;
    if (found < 0) {
      // With the table full, a unit of a further drive is skipped, but the loop goes on because
      // later units may still belong to drives already recorded.
      if (drives == kMvkMaxDrives) continue;
      found = drives++;
      std::memcpy(serials[found], serial, sizeof serial);
      // Mode and variant come from the first unit seen of a drive; later units add just their
      // identifier.
      records16[found].mode = info[172];
      records16[found].u3 = page[397] == 11 ? 1 : 0;
    }
    // Identifiers fit a signed char: 0 to 15 on Linux, at most 'Z' (90) for drive letters. A
    // second unit with the same serial number and logical unit replaces the first.
    records16[found].units[lun] = static_cast<signed char>(index);
  }
  return drives;
}

int CSCSIFunction::find_Device_for_DL(_Mvk_DL* records16, const uint32_t* icTypes, uint32_t icCount,
                                      const uint32_t* firmwareTypes, uint32_t firmwareCount, const uint32_t* modes,
                                      uint32_t modeCount, const char* product, uint32_t productLength,
                                      const uint16_t* vids, const uint16_t* pids, uint32_t vidPidCount) {
  // The search fills a local table, so the caller's records stay untouched when nothing is found.
  // On success the whole table is copied, so records16 must have room for kMvkMaxDrives records
  // whatever the count returned.
  if (!records16) return 0;
  _Mvk_DL found[kMvkMaxDrives];
  std::memset(found, 0, sizeof found);
  // Marks the slots as -1, because 0 is a valid SCSI generic number.
  for (auto& r : found) std::memset(r.units, 0xFF, kUsedSlots);
  int count = searchDevice(found, icTypes, icCount, firmwareTypes, firmwareCount, modes, modeCount, product,
                           productLength, vids, pids, vidPidCount);
  if (count > 0) std::memcpy(records16, found, sizeof found);
  return count;
}

#ifndef MVK_SDK_WINDOWS
int CSCSIFunction::listToken_for_DL(_Mvk_DL* records16, const uint32_t* icTypes, uint32_t icCount,
                                    const uint32_t* firmwareTypes, uint32_t firmwareCount, const uint32_t* modes,
                                    uint32_t modeCount, const char* product, uint32_t productLength,
                                    const uint16_t* vids, const uint16_t* pids, uint32_t vidPidCount) {
  return find_Device_for_DL(records16, icTypes, icCount, firmwareTypes, firmwareCount, modes, modeCount, product,
                            productLength, vids, pids, vidPidCount);
}
#endif

int CSCSIFunction::findDevice(signed char* identifiers, uint32_t size, uint32_t* modes, unsigned char* u3Flags,
                              const uint32_t* icTypes, uint32_t icCount, const uint32_t* firmwareTypes,
                              uint32_t firmwareCount, const uint32_t* modeList, uint32_t modeCount, const char* product,
                              uint32_t productLength, const uint16_t* vids, const uint16_t* pids,
                              uint32_t vidPidCount) {
  constexpr int kNoRoom = -32768;
  // Lists each drive as its four slots followed by -1, with one more -1 at the very end, so count
  // drives need 5 * count + 1 entries: 11 for two drives. A null or too short list gives -32768,
  // and in the latter case the part that fitted has already been written.
  if (!identifiers) return kNoRoom;
  _Mvk_DL found[kMvkMaxDrives];
  std::memset(found, 0, sizeof found);
  int count = searchDevice(found, icTypes, icCount, firmwareTypes, firmwareCount, modeList, modeCount, product,
                           productLength, vids, pids, vidPidCount);
  uint32_t at = 0;
  // Checks the room before every store, so nothing is written past size.
  auto put = [&](signed char v) {
    if (at >= size) return false;
    identifiers[at++] = v;
    return true;
  };
  for (int d = 0; d < count; ++d) {
    // The records start zeroed, and a slot holding 0 is listed as -2, which keeps -1 free as the
    // group's end mark.
    for (int slot = 0; slot < kUsedSlots; ++slot)
      if (!put(found[d].units[slot] != 0 ? found[d].units[slot] : static_cast<signed char>(-2))) return kNoRoom;
    if (!put(-1)) return kNoRoom;
    // These two arrays have no size of their own to check against; when given, they need one entry
    // per drive found, up to kMvkMaxDrives.
    if (modes) modes[d] = found[d].mode;
    if (u3Flags) u3Flags[d] = found[d].u3;
  }
  if (!put(-1)) return kNoRoom;
  return count;
}

int CSCSIFunction::listToken(signed char* identifiers, uint32_t size, uint32_t* modes, unsigned char* u3Flags,
                             const uint32_t* icTypes, uint32_t icCount, const uint32_t* firmwareTypes,
                             uint32_t firmwareCount, const uint32_t* modeList, uint32_t modeCount, const char* product,
                             uint32_t productLength, const uint16_t* vids, const uint16_t* pids, uint32_t vidPidCount) {
  return findDevice(identifiers, size, modes, u3Flags, icTypes, icCount, firmwareTypes, firmwareCount, modeList,
                    modeCount, product, productLength, vids, pids, vidPidCount);
}

namespace {

constexpr int kGroup = kUsedSlots + 1;  // a drive's slots and its -1 in the flat listing

// The units of the drive that holds the identifier: 1 no drive found, 2 none holds it.
uint32_t groupHolding(CSCSIFunction& f, signed char identifier, signed char* units) {
  // Sized for a full table and its final -1, so findDevice cannot run out of room. Each call
  // repeats the whole discovery, without filters, and sends commands to the probed units.
  signed char list[kMvkMaxDrives * kGroup + 1];
  int count = f.findDevice(list, sizeof list, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                           nullptr, 0);
  if (count <= 0) return 1;
  // Negative values are marks in the listing, not identifiers; without this test -2 would match
  // the first drive that has an empty slot.
  if (identifier < 0) return 2;
  for (int d = 0; d < count; ++d) {
    const signed char* group = list + kGroup * d;
    if (std::find(group, group + kUsedSlots, identifier) == group + kUsedSlots) continue;
    std::copy(group, group + kUsedSlots, units);
    return 0;
  }
  return 2;
}

}  // namespace

// The identifier may be that of any unit of the drive; lun then picks the sibling. A drive without
// that unit still gives 0, with -2 in entry, so the caller must test the value as well.
uint32_t CSCSIFunction::getDriveLetter_forLUN(signed char identifier, int lun, signed char* entry) {
  if (!entry) return 1;
  signed char units[kUsedSlots];
  if (uint32_t status = groupHolding(*this, identifier, units)) return status;
  // Checked after the search, so with no drive present the answer is 1 even for a lun out of
  // range.
  if (lun < 0 || lun >= kUsedSlots) return 2;
  *entry = units[lun];
  return 0;
}

// Asks the drive's units for their type in slot order and returns the first that matches. A unit
// whose type cannot be read counts as not matching. The result 2 means either that no drive holds
// the identifier or that its drive has no unit of this type.
uint32_t CSCSIFunction::getDriveLetter_forDriveType(signed char identifier, int type, signed char* entry) {
  if (!entry) return 1;
  signed char units[kUsedSlots];
  if (uint32_t status = groupHolding(*this, identifier, units)) return status;
  for (signed char unit : units) {
    int unitType = -1;
    if (unit >= 0 && getDriveType(char(unit), &unitType) == 0 && unitType == type) {
      *entry = unit;
      return 0;
    }
  }
  return 2;
}
