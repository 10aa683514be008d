// The device list and the device information record.
#include "sdk/common/api/frame.h"

#include <cstring>
#include <vector>

using namespace mvk::api;

namespace {

constexpr TokenDriveIdentifier kNone = MVK_NO_DRIVE;

// Get_LUN_for_Mode leaves -1 for a unit the mode does not have; this turns it into MVK_NO_DRIVE
// instead of indexing before the array.
TokenDriveIdentifier slotAt(const _Mvk_DL& record, int lun) {
  return lun < 0 ? kNone : static_cast<TokenDriveIdentifier>(record.units[lun]);
}

// On entry *count is the capacity of entries, on success the number of drives found. It is written
// only on the two successful returns, so an error leaves the caller's value in place.
int listTokens(MvkTokenListInfo* entries, uint32_t* count, const uint32_t* vidList, const uint32_t* pidList,
               uint32_t pairCount) {
  // Null entries are accepted with a capacity of 0, and null identifier lists with a pair count of
  // 0.
  if (!count || (*count > 0 && !entries) || (pairCount > 0 && (!vidList || !pidList))) return MVK_ERR_BAD_ARGUMENT;
  GlobalState& g = globals();
  // Clears the letters of the previous listing first, so that a call that fails later does not
  // leave old drives in the shared table.
  std::memset(g.driveLetters, 0xFF, sizeof g.driveLetters);

  // Discovery compares 16-bit identifiers; a pair outside that range can match no drive.
  std::vector<uint16_t> vids, pids;
  // Narrowing without this test would let 0x11234 match a drive with identifier 0x1234. Both
  // halves of a pair are dropped together, which keeps the two vectors aligned.
  for (uint32_t i = 0; i < pairCount; ++i)
    if (vidList[i] <= 0xFFFF && pidList[i] <= 0xFFFF) {
      vids.push_back(uint16_t(vidList[i]));
      pids.push_back(uint16_t(pidList[i]));
    }
  // An empty filter passed on would look the same as a call without any filter, so a request whose
  // pairs were all dropped has to end here.
  if (pairCount > 0 && vids.empty()) return MVK_ERR_NO_DEVICE;

  _Mvk_DL records[kMvkMaxDrives] = {};
  CSCSIFunction& shared = sharedFunction();
  int found = shared.listToken_for_DL(records, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, vids.data(), pids.data(),
                                      uint32_t(vids.size()));
  // Both limits keep the loops below inside records and the shared table; a negative result counts
  // as no drive.
  if (found < 0) found = 0;
  if (found > kMvkMaxDrives) found = kMvkMaxDrives;
  g.driveCount = found;
  if (!shared.getPassThroughFlag()) {
    // With the pass-through flag off and several drives present, only their number is reported.
    // The entries stay untouched and the letters table stays at 0xFF.
    if (found > 1) {
      *count = uint32_t(found);
      return 0;
    }
    std::memcpy(g.hidPath, shared.target().devicePath, sizeof g.hidPath);
  }
  if (*count < uint32_t(found)) return MVK_ERR_BAD_ARGUMENT;
  // Every entry up to the stated capacity must carry the structure size, not just those that will
  // be filled: capacity 4 with 2 drives needs four sizes. This comes before the test for no
  // device, so a wrong size is reported even when nothing is connected.
  for (uint32_t i = 0; i < *count; ++i)
    if (entries[i].dwTokenListInfoStructSize != MVK_TOKEN_LIST_INFO_SIZE) return MVK_ERR_BAD_ARGUMENT;
  if (found == 0) return MVK_ERR_NO_DEVICE;

  for (int i = 0; i < found; ++i)
    for (int k = 0; k < 4; ++k) g.driveLetters[i][k] = static_cast<TokenDriveIdentifier>(records[i].units[k]);

  for (int i = 0; i < found; ++i) {
    const _Mvk_DL& r = records[i];
    int units = 0, cd = -1, secure = -1, pub = -1;
    if (CSCSIFunction::Get_LUN_for_Mode(r.mode, r.u3, &units, &cd, &secure, &pub) != 0) return MVK_ERR_NOT_SUPPORTED;
    int present = 0;
    // Looks one slot past the expected units to notice a surplus one. With 2 units expected, three
    // used slots give 3 and a single one gives 1, and both are a mismatch. The cast makes the
    // comparison with 255 hold where the slot is a signed char.
    for (int k = 0; k <= units && k < 4; ++k)
      if (static_cast<unsigned char>(r.units[k]) != 255) ++present;
    if (present != units) return MVK_ERR_UNITS_MISMATCH;
    MvkTokenListInfo& e = entries[i];
    e.dwCountDriveIdentifier = uint32_t(units);
    // At most four slots were counted above, so units is no more than 4 here. Slots beyond units
    // are not written.
    for (int k = 0; k < units && k < 8; ++k) e.a_cDriveIdentifier[k] = slotAt(r, k);
    e.cCDROMDriveIdentifier = slotAt(r, cd);
    e.cSecureAreaDriveIdentifier = slotAt(r, secure);
    e.cPublicAreaDriveIdentifier = slotAt(r, pub);
  }
  *count = uint32_t(found);
  return 0;
}

// Password, login and attempt fields of the protected or hidden area from its parameters.
struct AreaFields {
  uint8_t hasPassword = 0, loggedIn = 0;
  uint32_t maxAttempts = 0, attempts = 0;
};

// A secure size of 0 means that the area has no password, and the fields then stay 0. An
// unreadable maximum is reported as 0 and does not fail the whole query.
AreaFields areaState(CSCSIFunction& f, const TPrivateArea& record) {
  AreaFields a;
  if (record.dwSecureSize == 0) return a;
  a.hasPassword = 1;
  a.attempts = record.dwFailCount;
  uint32_t max = 0;
  // The call takes no area number, so the private and the hidden area report the same maximum.
  a.maxAttempts = f.get_U3PrivateMAXNOA(max) == 0 ? max : 0;
  a.loggedIn = record.dwOpen != 0 ? 1 : 0;
  return a;
}

// Fills the sizes and area states from the configuration table and the area records, for drives
// with the u3 flag set.
int currentFirmware(CSCSIFunction& f, const DeviceLayout& d, MvkDeviceInfo& info) {
  TDeviceConfiguration table{};
  if (f.U3CFG__Get_Device_Configuration(&table) != 0) return MVK_ERR_DEVICE_RECORD;
  // The unit numbers in d come from the mode, the table from the drive; they can only be used as
  // indexes into media when both agree on the number of units.
  if (table.ucCount != d.unitCount || table.ucCount > kMvkMaxDomains) return MVK_ERR_NOT_SUPPORTED;
  if (d.cdromLun < 0) {
    info.dwCDROMSize = 0;
    info.bIsCDLocked = 0;
  } else {
    const TMediaConfiguration& m = table.media[d.cdromLun];
    if (m.ucType != 3) return MVK_ERR_NOT_SUPPORTED;
    info.dwCDROMSize = m.dwSize;
    // Bit 3 of the flags is the lock: 0x0A gives 1, 0x02 gives 0.
    info.bIsCDLocked = (m.wFlags & 0x08) ? 1 : 0;
  }
  // In mode 8 the secure and public sizes are not taken from the table; they come from the area
  // record further down.
  if (d.mode != 8) {
    info.dwSecureSize = 0;
    if (d.secureLun >= 0) {
      if (table.media[d.secureLun].ucType != 2) return MVK_ERR_NOT_SUPPORTED;
      info.dwSecureSize = table.media[d.secureLun].dwSize;
    }
    info.dwPublicSize = d.publicLun >= 0 ? table.media[d.publicLun].dwSize : 0;
  }
  if (d.secureLun >= 0) {
    TPrivateArea record{};
    f.U3PRA__Get_Area_Parameters(static_cast<unsigned char>(d.secureLun), &record);
    if (d.mode == 8) {
      info.dwSecureSize = record.dwSecureSize;
      // In mode 8 both parts share one area, so the public part is the remainder: an area of 1000
      // sectors with 300 secure leaves 700.
      info.dwPublicSize = record.dwAreaSize - record.dwSecureSize;
    }
    AreaFields a = areaState(f, record);
    info.bIsExistedPasswordPrivateArea = a.hasPassword;
    info.bIsLoginPrivateArea = a.loggedIn;
    info.dwMaxNOA_PrivateArea = a.maxAttempts;
    info.dwNOA_PrivateArea = a.attempts;
  }
  uint32_t protectedHidden = 0;
  if (f.get_U3HiddenSize(protectedHidden) != 0) return MVK_ERR_DEVICE_RECORD;
  info.dwProtectedHiddenSize = protectedHidden;
  uint32_t hidden = 0;
  // Unlike the protected hidden size above, a failure here is not an error: the drive is reported
  // as having no normal hidden area.
  if (f.Vendor_Read_HiddenDisk_Size_FF03(&hidden) != 0) hidden = 0;
  info.dwNormalHiddenSize = hidden;
  AreaFields hiddenArea;
  // Area 255 is queried only when it has a size; otherwise the zero defaults of hiddenArea are
  // what gets reported.
  if (hidden != 0) {
    TPrivateArea record{};
    f.U3PRA__Get_Area_Parameters(255, &record);
    hiddenArea = areaState(f, record);
  }
  info.bIsExistedPasswordNormalHidden = hiddenArea.hasPassword;
  info.bIsLoginNormalHiddenArea = hiddenArea.loggedIn;
  info.dwMaxNOA_NormalHiddenArea = hiddenArea.maxAttempts;
  info.dwNOA_NormalHiddenArea = hiddenArea.attempts;
  return 0;
}

// Has no configuration table to read, so sizes come from the total capacity and the info page, and
// the secure size is what remains after the other parts.
int olderFirmware(CSCSIFunction& f, const DeviceLayout& d, const unsigned char* page, MvkDeviceInfo& info) {
  uint32_t total = 0, hidden = 0, cd = 0, pub = 0;
  if (f.FF01_obtainTotalCapacity(&total) != 0) return MVK_ERR_DEVICE_RECORD;
  if (f.FF01_obtainHiddenSize_with_InfoPage(page, &hidden) != 0) return MVK_ERR_DEVICE_RECORD;
  info.dwNormalHiddenSize = hidden;
  info.bIsExistedPasswordNormalHidden = info.bIsLoginNormalHiddenArea = 0;
  info.dwMaxNOA_NormalHiddenArea = info.dwNOA_NormalHiddenArea = 0;
  info.bIsCDLocked = 0;
  if (d.cdromLun >= 0) f.FF01_obtainCDSize_with_InfoPage(page, &cd);
  info.dwCDROMSize = cd;
  if (d.publicLun >= 0) {
    if (f.FF01_obtainPublicSize_with_InfoPage(page, &pub) != 0) return MVK_ERR_DEVICE_RECORD;
    // In modes 3 and 15 a public size of 0 on the page stands for everything that is not hidden:
    // total 8000 and hidden 1000 give 7000.
    if (pub == 0 && (d.mode == 3 || d.mode == 15)) pub = total - hidden;
  }
  info.dwPublicSize = pub;
  // With total 8000, CD 500, hidden 1000 and public 2500 the secure area gets 4000. This must come
  // after the public size has been settled.
  info.dwSecureSize = d.secureLun >= 0 ? total - cd - hidden - pub : 0;
  info.dwProtectedHiddenSize = info.dwNOA_PrivateArea = info.dwMaxNOA_PrivateArea = 0;
  info.bIsLoginPrivateArea = 0;
  unsigned char state = 0, second = 0;
  if (f.FF01__Get_PasswordStatus(&state, &second) != 0) return MVK_ERR_DEVICE;
  // State 0xA1 gives password yes and login no, 0xA2 gives yes to both, and other states give no
  // to both.
  info.bIsExistedPasswordPrivateArea = (state == 0xA1 || state == 0xA2) ? 1 : 0;
  info.bIsLoginPrivateArea = state == 0xA2 ? 1 : 0;
  info.dwMaxNOA_PrivateArea = 6;
  // The attempt count is read only when a password exists, from byte 174 of a freshly read page;
  // otherwise it keeps the 0 set above.
  if (info.bIsExistedPasswordPrivateArea) {
    unsigned char plain[528] = {};
    if (f.Get_Info_Page(nullptr, plain) != 0) return MVK_ERR_DEVICE;
    info.dwNOA_PrivateArea = plain[174];
  }
  return 0;
}

void copyText(uint8_t* to, const char* from, size_t n) {
  // Bounded by n, so a source without a terminator in its first n bytes is not read any further.
  size_t length = strnlen(from, n);
  std::memcpy(to, from, length);
}

int deviceInfo(TokenDriveIdentifier id, MvkDeviceInfo* info) {
  // The caller must set the structure size beforehand; this guards against writing into a record
  // of another layout.
  if (!info || info->dwDeviceInfoStructSize != MVK_DEVICE_INFO_SIZE) return MVK_ERR_BAD_ARGUMENT;
  CSCSIFunction f;
  aim(f, id);
  unsigned char u3 = 0;
  f.checkU3Device(&u3);
  if (f.GetStrFromInfoPage() != 0) return MVK_ERR_DEVICE_STRINGS;
  unsigned char page[528] = {};
  f.Get_Info_Page("INFO", page);
  DeviceLayout d;
  // The mode selects the unit layout and, together with the u3 flag, decides how the sizes are
  // worked out, so it has to be known before either firmware branch runs.
  d.mode = page[172];
  d.u3 = f.getU3Flag();
  info->iMode = d.mode;
  if (CSCSIFunction::Get_LUN_for_Mode(uint32_t(d.mode), d.u3, &d.unitCount, &d.cdromLun, &d.secureLun, &d.publicLun) !=
      0)
    return MVK_ERR_NOT_SUPPORTED;
  // The identity strings below are copied only when this succeeds. After an error the record may
  // hold part of the numbers.
  int status = d.u3 ? currentFirmware(f, d, *info) : olderFirmware(f, d, page, *info);
  if (status != 0) return status;
  const CDevString& s = f.devString();
  info->iController_ID = int32_t(s.m_dwControllerID);
  copyText(info->a_bySerialNumber, s.m_szSerial, sizeof info->a_bySerialNumber - 1);
  // Fixed-length copies that do not stop at the end of the text, so each source field must be at
  // least as long as the number given.
  std::memcpy(info->a_byVendorName, s.m_szManufacturer, 24);
  std::memcpy(info->a_byProductName, s.m_szProductString, 24);
  std::memcpy(info->a_byProductInfo, s.m_szProduct, 16);
  std::memcpy(info->a_byFirmwareVersion, s.m_szFirmwareVersion, 8);
  std::memcpy(info->a_byVID, s.m_szVID, 5);
  std::memcpy(info->a_byPID, s.m_szPID, 5);
  return 0;
}

}  // namespace

extern "C" int Mvk_ListTokens(MvkTokenListInfo* entries, uint32_t* count, const uint32_t* vidList,
                              const uint32_t* pidList, uint32_t pairCount) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    return listTokens(entries, count, vidList, pidList, pairCount);
  });
}

extern "C" int Mvk_GetDeviceInfo(TokenDriveIdentifier id, MvkDeviceInfo* info) {
  return guarded([&] {
    if (!globals().initialised) return int(MVK_ERR_NOT_INITIALISED);
    return deviceInfo(id, info);
  });
}
