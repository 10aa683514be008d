// The Windows build's identifiers over the device table and the Windows-only members of the
// device-function object.
#include "data/byte_order.h"
#include "sdk/common/CSCSIFunction.h"
#include "sdk/common/api/frame.h"
#include "sdk/windows/CSCSITransporter.h"
#include "sdk/windows/DeviceTable.h"
#include "sdk/windows/UsbDevices.h"

#include "winsys/windows.h"

#include <cctype>
#include <cstring>
#include <vector>

namespace {

void aimAtRow(CSCSIFunction& f, const DeviceTableEntry& row) {
  // strnlen keeps the length within the field even if the path fills it without a terminator.
  f.setTarget(row.devicePath, int(strnlen(row.devicePath, sizeof row.devicePath)), row.hidSubMode);
}

}  // namespace

// Prefers the HID path when the device table has one for the letter and otherwise aims at the
// letter itself. Unlike mvk::api::aim, it does not treat an unknown letter as an error.
void mvk::aimUnit(CSCSIFunction& unit, int identifier) {
  char letter = char(identifier);
  DeviceTableEntry row;
  if (deviceTable().FindByDriveLetter(letter, &row, nullptr) == 0 && row.devicePath[0])
    aimAtRow(unit, row);
  else
    unit.setTarget(letter, nullptr);
}

std::vector<int> mvk::probedUnits() {
  std::vector<int> letters;
  // Only the system's drive mask is read, so no drive is opened. Bit 2 is C; A and B are left out.
  win::DWORD present = win::GetLogicalDrives();
  for (int bit = 2; bit < 26; ++bit)
    if (present & (1u << bit)) letters.push_back('A' + bit);
  return letters;
}

// Aims f by the active route and reports failure by throwing an int: 34 for a letter the table
// does not hold, 19 for a row without a path on the HID route. The table has to be filled by an
// enumeration first.
void mvk::api::aim(CSCSIFunction& f, TokenDriveIdentifier id) {
  DeviceTableEntry row;
  if (deviceTable().FindByDriveLetter(char(id), &row, nullptr) != 0) throw 34;
  if (mvk::win32::route().hid) {
    if (!row.devicePath[0]) throw 19;
    aimAtRow(f, row);
    if (mvk::win32::route().osVersion == 0) {
      // Windows 5.0 wakes the HID channel with two configuration queries first.
      TDeviceConfiguration ignored{};
      // The answers and the status are ignored; the queries are sent only for their effect on the
      // channel.
      f.U3CFG__Get_Device_Configuration(&ignored);
      f.U3CFG__Get_Device_Configuration(&ignored);
    }
  } else {
    f.setTarget(char(id), nullptr);
  }
}

int mvk::api::onLockedVolume(CSCSIFunction& f, TokenDriveIdentifier letter, int secureLun,
                             const std::function<int()>& commands) {
  // Locking applies only to a target addressed by letter. On the HID route, or with another kind
  // of target, the commands run directly.
  if (mvk::win32::route().hid || f.getTargetType() != mvk::kTargetLetter) return commands();
  // With a LUN given, the lock goes to the letter of that LUN instead of the caller's; a negative
  // value keeps the caller's letter.
  if (secureLun >= 0) {
    signed char secure = 0;
    uint32_t found = f.getDriveLetter_forLUN(static_cast<signed char>(std::toupper(letter)), secureLun, &secure);
    if (found == 1) return 19;
    if (found != 0 || secure <= 0) return 20;
    int type = 0;
    f.getDriveType(char(secure), &type);
    // Only a removable drive may be locked and dismounted on this path; another type is refused
    // before its volume is touched.
    if (type != int(win::DRIVE_REMOVABLE)) return 34;
    letter = char(secure);
  }
  win::HANDLE volume = win::INVALID_HANDLE_VALUE;
  // A failed lock returns its own status, and the commands are not run.
  if (uint32_t locked = LockDismountVolume_for_DriveLetter(char(letter), &volume)) return int(locked);
  // Unlocked and closed however the commands end.
  struct Unlock {
    CSCSIFunction& f;
    win::HANDLE volume;
    char letter;
    uint32_t status = 0;
    // Takes effect only when commands leaves by an exception; after release the handle is already
    // marked invalid and nothing is done twice.
    ~Unlock() {
      if (volume == win::INVALID_HANDLE_VALUE) return;
      UnlockVolume_for_Handle(volume);
      CloseVolumeHandle(volume);
      f.setTarget(letter, nullptr);
    }
    uint32_t release() {
      // The unlock needs the handle and so comes before the close. The target then goes back to
      // the letter, since f would otherwise keep a closed handle.
      status = UnlockVolume_for_Handle(volume);
      CloseVolumeHandle(volume);
      volume = win::INVALID_HANDLE_VALUE;
      f.setTarget(letter, nullptr);
      return status;
    }
  } unlock{f, volume, char(letter)};
  // The commands have to travel through the handle that holds the lock, so it becomes the target
  // while they run.
  f.setTarget(0, volume);
  int status = commands();
  uint32_t unlocked = unlock.release();
  // An error of the commands outranks one from the unlock, which is reported only when they
  // succeeded.
  return status != 0 ? status : int(unlocked);
}

// Lists the drives over HID, fills the device table and, when given, the caller's records. A
// result of 0 stands for a refused filter, a failed enumeration or letters that could not be
// listed.
int CSCSIFunction::listHidRoute(_Mvk_DL* records16, const uint16_t* vids, const uint16_t* pids, uint32_t vidPidCount) {
  std::vector<uint32_t> vendors, products;
  // If either list is null both vectors stay empty, and an empty filter lets through every device
  // with a nonzero ID.
  if (vids && pids) {
    vendors.assign(vids, vids + vidPidCount);
    products.assign(pids, pids + vidPidCount);
  }
  if (vidPidFilter().Set(vendors.data(), products.data(), uint32_t(vendors.size())) != 0) return 0;
  UsbDeviceList list;
  if (list.Enumerate() != 0) return 0;
  DeviceTable& table = deviceTable();
  for (int d = 0; d < list.count; ++d) {
    const UsbDevice& device = list.devices[d];
    DeviceTableEntry& row = table.row(d);
    std::memcpy(row.name, device.name, sizeof row.name);
    std::memcpy(row.devicePath, device.path, sizeof device.path);
    row.hidSubMode = device.kind;
    // Get_Info_Page below talks to the current target, so each drive is aimed at in turn. On
    // return this object is still aimed at the last one handled.
    setTarget(device.path, int(strnlen(device.path, sizeof device.path)), device.kind);
    if (!GetDriveLettersOfDevice(device.vid, device.pid, device.name, row.letters, &row.letterCount)) {
      // One failure discards the whole table rather than leaving rows of a list that was not
      // completed.
      table.Reset();
      return 0;
    }
    if (!records16) continue;
    // The API's record: the letters at their LUNs, and the mode and flag of the drive's page.
    _Mvk_DL& record = records16[d];
    // 0xFF marks a LUN without a letter, the same mark listToken_for_DL skips. The record has room
    // for LUNs 0 to 3, while the row holds 8.
    std::memset(record.units, 0xFF, sizeof record.units);
    for (int lun = 0; lun < 4; ++lun)
      if (row.letters[lun]) record.units[lun] = static_cast<signed char>(row.letters[lun]);
    unsigned char page[mvk::kInfoPageSize] = {}, info[mvk::kInfoPageSize] = {};
    // Both pages must be read; if either fails, mode and u3 keep what the caller's record held.
    if (Get_Info_Page(nullptr, page) == 0 && Get_Info_Page("INFO", info) == 0) {
      record.mode = info[172];
      record.u3 = page[397] == 11 ? 1 : 0;
    }
  }
  table.SetCount(list.count);
  return list.count;
}

int CSCSIFunction::listToken_for_DL(_Mvk_DL* records16, const uint32_t* icTypes, uint32_t icCount,
                                    const uint32_t* firmwareTypes, uint32_t firmwareCount, const uint32_t* modes,
                                    uint32_t modeCount, const char* product, uint32_t productLength,
                                    const uint16_t* vids, const uint16_t* pids, uint32_t vidPidCount) {
  DeviceTable& table = deviceTable();
  // The reset comes before the route is chosen, so a listing that fails leaves no rows of the
  // previous one.
  table.Reset();
  // On the HID route only the VID/PID lists select drives; the type, mode and product arguments
  // are not used.
  if (mvk::win32::route().hid) return listHidRoute(records16, vids, pids, vidPidCount);
  int count = find_Device_for_DL(records16, icTypes, icCount, firmwareTypes, firmwareCount, modes, modeCount, product,
                                 productLength, vids, pids, vidPidCount);
  // The rows are built from the records, so without records16 the count is returned and the table
  // stays empty.
  if (count <= 0 || !records16) return count;
  if (count > DeviceTable::kCapacity) count = DeviceTable::kCapacity;
  for (int d = 0; d < count; ++d) {
    DeviceTableEntry& row = table.row(d);
    const _Mvk_DL& record = records16[d];
    char first = 0;
    for (int lun = 0; lun < 4; ++lun) {
      auto unit = static_cast<unsigned char>(record.units[lun]);
      if (unit == 0xFF || unit == 0) continue;
      row.letters[lun] = char(unit);
      ++row.letterCount;
      // The lowest LUN with a letter is the one used to read the drive's page.
      if (!first) first = char(unit);
    }
    row.mode = record.mode;
    row.flag = record.u3;
    // A separate object does the reading, so this object's target is left as it was.
    CSCSIFunction unit;
    unit.setTarget(first, nullptr);
    unsigned char page[mvk::kInfoPageSize] = {};
    // Without a letter or a readable page the row is still kept, with its letters but no
    // identifier or name from the page.
    if (first && unit.Get_Info_Page(nullptr, page) == 0) {
      // Stored big-endian: bytes 0x12, 0x34 give 0x1234.
      row.identifier = loadBE16(&page[382]);
      char serial[24] = {};
      GetSerialNumber(page, serial);
      std::memcpy(row.name, serial, sizeof serial);
    }
  }
  table.SetCount(count);
  return count;
}

uint32_t CSCSIFunction::GetWinVersion(int* version) {
  win::DWORD v = win::GetVersion();
  // The low byte is the major version and the next one the minor, so a low word of 0x0106 is
  // version 6.1 and gives 3. Version 5.0 gives 0, later 5.x gives 1 and 6.0 gives 2.
  unsigned major = v & 0xFF, minor = (v >> 8) & 0xFF;
  if (major == 5) {
    if (version) *version = minor == 0 ? 0 : 1;
    return 0;
  }
  if (major == 6) {
    if (version && minor == 0) *version = 2;
    if (version && minor == 1) *version = 3;
    return 0;
  }
  return 1;
}

uint32_t CSCSIFunction::checkPCIsAdmin(bool* isAdmin) {
  bool member = true;
  using OpenToken = win::BOOL (*)(win::HANDLE, win::DWORD, win::HANDLE*);
  using DuplicateToken = win::BOOL (*)(win::HANDLE, win::DWORD, void*, int, int, win::HANDLE*);
  using CheckMembership = win::BOOL (*)(win::HANDLE, win::PSID, win::BOOL*);
  // From the system folder only, never from the search path.
  win::HMODULE library = win::LoadLibraryExA("Advapi32.DLL", nullptr, win::LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!library) {
    if (isAdmin) *isAdmin = member;
    return 4;
  }
  // The three functions are looked up at run time, and all of them must be found before any is
  // called.
  auto openToken = reinterpret_cast<OpenToken>(win::GetProcAddress(library, "OpenProcessToken"));
  auto duplicateToken = reinterpret_cast<DuplicateToken>(win::GetProcAddress(library, "DuplicateTokenEx"));
  auto checkMembership = reinterpret_cast<CheckMembership>(win::GetProcAddress(library, "CheckTokenMembership"));
  uint32_t status = 0;
  win::HANDLE token = nullptr, identification = nullptr;
  win::PSID administrators = nullptr;
  if (!openToken || !duplicateToken || !checkMembership) {
    status = 5;
  } else if (!openToken(win::GetCurrentProcess(), win::TOKEN_ALL_ACCESS, &token)) {
    status = 2;
  } else if (!duplicateToken(token, win::TOKEN_QUERY, nullptr, win::SecurityIdentification, win::TokenImpersonation,
                             &identification)) {
    status = 3;
  } else {
    win::BOOL answer = win::FALSE;
    // Builds the identifier of the built-in Administrators group. The membership check needs an
    // impersonation token, which is why the process token was duplicated above.
    if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 2, win::SECURITY_BUILTIN_DOMAIN_RID,
                                       win::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators) ||
        !checkMembership(identification, administrators, &answer))
      status = 4;
    else
      member = answer != 0;
  }
  // Each handle starts as null, so whichever branch ended the work, only what was obtained is
  // released. The library goes last, after its functions are no longer needed.
  if (administrators) win::FreeSid(administrators);
  if (identification) win::CloseHandle(identification);
  if (token) win::CloseHandle(token);
  win::FreeLibrary(library);
  if (isAdmin) *isAdmin = member;
  return status;
}

uint32_t CSCSIFunction::CheckIsAdmin(bool* isAdmin) {
  // Every version is asked: an unelevated process of version 6 has no pass-through rights either.
  bool admin = true;
  checkPCIsAdmin(&admin);
  m_ucPassThrough = admin ? 1 : 0;
  // Without administrator rights the target is marked as a HID path. Only the type changes here;
  // the path itself comes from a later setTarget.
  if (!admin) m_target.type = mvk::kTargetHidPath;
  if (isAdmin) *isAdmin = admin;
  return 0;
}

uint32_t CSCSIFunction::getDriveType(char letter, int* type) {
  if (!type) return 1;
  // A character that is not a letter succeeds with type 0, the value Windows uses for an unknown
  // drive; only a null type is an error.
  if (!std::isalpha(static_cast<unsigned char>(letter))) {
    *type = 0;
    return 0;
  }
  char root[] = "C:\\";
  root[0] = letter;
  *type = int(win::GetDriveTypeA(root));
  return 0;
}

uint32_t CSCSIFunction::GetDriveCapacity_for_DriveLetter(char letter, uint32_t* sectors, uint32_t* blockSize) {
  // A temporary object is aimed at the letter, so the target of the caller's object does not
  // change.
  CSCSIFunction unit;
  if (unit.setTarget(letter, nullptr) != 0) return 1;
  return unit.GetDriveCapacity(sectors, blockSize);
}

uint32_t CSCSIFunction::LockVolume() {
  // Without a volume target there is nothing to lock and the result is 0, the same as success. The
  // leading :: selects the free function; without it the name would mean this member.
  return m_target.type == mvk::kTargetVolume ? uint32_t(::LockVolume(m_target.volume)) : 0;
}
uint32_t CSCSIFunction::UnlockVolume() {
  return m_target.type == mvk::kTargetVolume ? uint32_t(::UnlockVolume(m_target.volume)) : 0;
}
uint32_t CSCSIFunction::DismountVolume() {
  return m_target.type == mvk::kTargetVolume ? uint32_t(::DismountVolume(m_target.volume)) : 0;
}

namespace {

bool sameLetter(char a, char b) {
  // An empty slot is 0 and must not match, even when the letter asked for is 0 as well.
  return a && std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
}

// The only drive of a full enumeration made the target; null when there is none or several.
const UsbDevice* onlyDevice(CSCSIFunction& f, UsbDeviceList& list) {
  // The returned pointer refers into list, which therefore has to outlive it. Enumerate also
  // switches the drive into HID mode.
  if (list.Enumerate() != 0 || list.count != 1) return nullptr;
  const UsbDevice& d = list.devices[0];
  f.setTarget(d.path, int(strnlen(d.path, sizeof d.path)), d.kind);
  return &d;
}

}  // namespace

// Switches the single connected drive that passes the lists into HID mode and delivers its
// letters. Returns 1 only when letters were stored and 0 otherwise.
uint32_t CSCSIFunction::changeToHIDMode(char* letters, uint32_t size, uint32_t* count, const uint32_t* vids,
                                        const uint32_t* pids, uint32_t listLength) {
  if (vidPidFilter().Set(vids, pids, listLength) != 0) return 0;
  UsbDeviceList list;
  const UsbDevice* d = onlyDevice(*this, list);
  char found[8] = {};
  uint32_t n = 0;
  if (!d || !GetDriveLettersOfDevice(d->vid, d->pid, d->name, found, &n) || n == 0) return 0;
  // Set before the size test, so a caller whose array is too small learns how many are needed: 3
  // letters for a size of 2 gives a count of 3 and a result of 0.
  if (count) *count = n;
  // Letters that do not fit are not delivered.
  if (!letters || n > size) return 0;
  uint32_t at = 0;
  // Letters are packed in LUN order without gaps: E at LUN 0 and G at LUN 2 are stored as E, G.
  for (char letter : found)
    if (letter) letters[at++] = letter;
  return 1;
}

uint32_t CSCSIFunction::isFinished_HIDmode(DeviceTableEntry* rows16, int* count) {
  // Applies only to an object without pass-through rights, as CheckIsAdmin sets them. rows16 needs
  // room for 16 rows, the capacity of the list.
  if (m_ucPassThrough || !rows16) return 0;
  UsbDeviceList list;
  if (list.Scan(true) != 0 || list.count == 0) return 0;
  for (int i = 0; i < list.count; ++i) {
    const UsbDevice& d = list.devices[i];
    DeviceTableEntry& row = rows16[i];
    std::memset(&row, 0, sizeof row);
    std::memcpy(row.name, d.name, sizeof row.name);
    std::memcpy(row.devicePath, d.path, sizeof d.path);
    row.hidSubMode = d.kind;
    setTarget(d.path, int(strnlen(d.path, sizeof d.path)), d.kind);
    char letters[8] = {};
    uint32_t n = 0;
    // If the interfaces cannot be listed, the row keeps its name and path but no letters, and the
    // check goes on with the next drive.
    if (!GetDriveLettersOfDevice(d.vid, d.pid, d.name, letters, &n)) continue;
    // A drive with no letter on LUNs 0 to 3, or one that does not answer the configuration query
    // below, makes the whole call report not finished.
    if (!letters[0] && !letters[1] && !letters[2] && !letters[3]) return 0;
    TDeviceConfiguration configuration{};
    if (U3CFG__Get_Device_Configuration(&configuration) != 0) return 0;
    std::memcpy(row.letters, letters, sizeof letters);
    row.letterCount = n;
  }
  if (count) *count = list.count;
  return 1;
}

uint32_t CSCSIFunction::getFlagDiskOfDevice(char letter, int* lunNumber) {
  CSCSIFunction unit;
  if (unit.setTarget(letter, nullptr) != 0) return 1;
  return unit.getFlagDiskOfDevice(lunNumber);
}

// Works only with exactly one matching drive connected, and leaves this object aimed at it. Gives
// 0 with the LUN when the letter is found, and 3 when the drive or the letter is not.
uint32_t CSCSIFunction::getLUN_by_DriveLetter_HID(char letter, int* lun) {
  UsbDeviceList list;
  const UsbDevice* d = onlyDevice(*this, list);
  char letters[8] = {};
  uint32_t n = 0;
  if (!d || !GetDriveLettersOfDevice(d->vid, d->pid, d->name, letters, &n)) return 3;
  if (n > 26) return 1;
  // Letters are stored at the index of their LUN, so the position found is the answer: F in slot 1
  // gives LUN 1 for 'F' or 'f'.
  for (int k = 0; k < 8; ++k)
    if (sameLetter(letters[k], letter)) {
      if (lun) *lun = k;
      return 0;
    }
  return 3;
}

// Follows the same rule as the CSCSIFunction members: the call reaches the volume only when the
// target is a volume handle, and gives 0 otherwise.
uint32_t CSCSICommander::LockVolume() {
  return target().type == mvk::kTargetVolume ? uint32_t(::LockVolume(target().volume)) : 0;
}
uint32_t CSCSICommander::UnlockVolume() {
  return target().type == mvk::kTargetVolume ? uint32_t(::UnlockVolume(target().volume)) : 0;
}
uint32_t CSCSICommander::DismountVolume() {
  return target().type == mvk::kTargetVolume ? uint32_t(::DismountVolume(target().volume)) : 0;
}
