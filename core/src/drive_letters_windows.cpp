/*
 * Finds the store volume as the sibling of the public volume, whose GUID name differs only in its
 * first eight digits, and gives it a drive letter when a network drive is in the way. The lookups
 * start from the public volume's path, taken from the session or else from a fresh device listing.
 * Privileged processes move the system's mount point, others define a DOS device letter that
 * deviceUnmapDriveLetter removes again. The service functions at the end of the unnamed namespace
 * adapt these operations to the table that windowsDriveLetterService returns. Session records are
 * read under the session's lock, which is released before the system is asked.
 */
#include "drive_letters_windows.h"

#include "common/system.h"
#include "session.h"
#include "winsys/volumes.h"
#include "winsys/windows.h"

#include <cstdio>
#include <cwchar>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace {

constexpr size_t kVolumeName = DEVICE_INFO_PATH_SIZE;
// The part of a volume GUID name after "\\?\Volume{" and the first eight hexadecimal digits.
constexpr size_t kSharedVolumePart = 19;

// The member pointer selects the record, so one function serves both the public and the protected
// path. The copy lets callers work without the lock.
std::wstring sessionPath(DeviceSession *session, DeviceInfo DeviceSession::*record) {
  wchar_t path[DEVICE_INFO_PATH_SIZE];
  {
    LockedSession lock(session);
    std::wmemcpy(path, (session->*record).path, DEVICE_INFO_PATH_SIZE);
  }
  path[DEVICE_INFO_PATH_SIZE - 1] = L'\0';
  return path;
}

// Only a leading '?' marks an unknown path; a GUID name such as "\\?\Volume{...}" starts with a
// backslash and passes.
bool knownPath(const std::wstring &path) { return !path.empty() && path[0] != L'?'; }

// The path of the session's public or protected volume; when the session knows none, that of the
// device's volume in a fresh device listing (empty when neither has one).
std::wstring volumePath(DeviceSession *session, bool isPublic) {
  std::wstring path = sessionPath(session, isPublic ? &DeviceSession::pub : &DeviceSession::prot);
  if (knownPath(path)) return path;
  DeviceInfo device{};
  {
    LockedSession lock(session);
    // The first record with a serial number identifies the device, in the order public, protected,
    // selection.
    for (const DeviceInfo *known : {&session->pub, &session->prot, &session->selection})
      if (known->serial[0]) {
        device = *known;
        break;
      }
  }
  device.serial[DEVICE_INFO_SERIAL_SIZE - 1] = L'\0';
  ListNode *devices = deviceListAvailableDevices(session);
  // Without a serial number the first listed device is used.
  ListNode *node = device.serial[0] ? listFind(devices, device.serial, DeviceInfo_serialComparator) : devices;
  const DeviceInfo *record = node ? static_cast<const DeviceInfo *>(node->data) : nullptr;
  const DeviceInfo *volume = !record    ? nullptr
                             : isPublic ? deviceInfoGetPublic(record, devices)
                                        : deviceInfoGetProtected(record, devices);
  // The path is copied before the list is released, because volume points into the list's data.
  // wcsnlen bounds the read should the field lack a terminator.
  path = volume ? std::wstring(volume->path, wcsnlen(volume->path, DEVICE_INFO_PATH_SIZE)) : std::wstring();
  listRelease(devices, std::free);
  return knownPath(path) ? path : std::wstring();
}

// Gives 0 for a volume known only by its GUID name, which makes both letter searches below fail.
wchar_t publicLetter(DeviceSession *session) {
  std::wstring path = volumePath(session, true);
  if (path.empty() || !std::iswalpha(static_cast<wint_t>(path[0]))) return 0;
  return wchar_t(std::towlower(static_cast<wint_t>(path[0])));
}

// A letter is taken as soon as it has a DOS device definition, whether that is a local disk, a
// network drive or a substituted folder.
bool inUse(wchar_t letter) {
  wchar_t name[3] = {letter, L':', L'\0'};
  wchar_t target[kVolumeName];
  return win::QueryDosDeviceW(name, target, kVolumeName) != 0;
}

bool remoteLetter(wchar_t letter) {
  // GetDriveTypeW expects a root with its trailing backslash, while QueryDosDeviceW above wants
  // the bare "e:".
  wchar_t root[4] = {letter, L':', L'\\', L'\0'};
  return win::GetDriveTypeW(root) == win::DRIVE_REMOTE;
}

// A mount path of the volume ("E:\"), empty when it has none.
std::wstring mountPathOf(const wchar_t *volume) {
  wchar_t names[kVolumeName] = {};
  win::DWORD returned = 0;
  if (!win::GetVolumePathNamesForVolumeNameW(volume, names, kVolumeName, &returned)) return {};
  // The call fills a list of zero-terminated names; the conversion stops at the first terminator
  // and so keeps the first mount path only.
  return names;
}

int serviceIsPrivileged(void *) { return deviceIsPrivileged() ? 1 : 0; }
int serviceGetShadow(void *, DeviceSession *session, wchar_t *path, size_t size) {
  return deviceGetShadow(session, path, size) ? 1 : 0;
}
uint16_t serviceRemapAsPrivileged(void *, DeviceSession *session, const wchar_t *shadow) {
  return deviceRemapAsPrivileged(session, shadow);
}
uint16_t serviceRemapAsNonPrivileged(void *, DeviceSession *session) { return deviceRemapAsNonPrivileged(session); }
// A path that does not begin with a letter, such as a GUID name, counts as not remote.
int serviceIsRemote(void *, const wchar_t *path) {
  return path && std::iswalpha(static_cast<wint_t>(path[0])) && remoteLetter(path[0]) ? 1 : 0;
}
int serviceUnmap(void *, uint16_t letter) { return deviceUnmapDriveLetter(letter) ? 1 : 0; }

}  // namespace

// The buffer belongs to the thread and is overwritten by its next call. Call this straight after
// the failure, since other system calls may replace the last error.
const char *windowsLastErrorText() {
  static thread_local char text[32];
  std::snprintf(text, sizeof text, "<%u>\n", unsigned(win::GetLastError()));
  return text;
}

bool deviceIsPrivileged() {
  if (systemVerifyVersion(2, 1)) return true;
  win::PSID administrators = nullptr;
  if (!win::AllocateAndInitializeSid(&win::SECURITY_NT_AUTHORITY, 2, win::SECURITY_BUILTIN_DOMAIN_RID,
                                     win::DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators))
    return false;
  win::BOOL member = win::FALSE;
  // A null token means the caller's own. The group must be enabled in it, so an administrator
  // running without elevation is not a member here.
  if (!win::CheckTokenMembership(nullptr, administrators, &member)) member = win::FALSE;
  win::FreeSid(administrators);
  return member != 0;
}

// Names are compared from index 19: "\\?\Volume{" has 11 characters and the digits 8.
// "\\?\Volume{11111111-aaaa...}\" thus matches "\\?\Volume{22222222-aaaa...}\", while the public
// volume itself is ruled out by the full comparison.
bool deviceFindShadowingVolume(DeviceSession *session, wchar_t *volume, size_t size) {
  if (!volume || size == 0) return false;
  std::wstring path = volumePath(session, true);
  if (path.empty()) return false;
  wchar_t publicName[kVolumeName] = {};
  if (!win::GetVolumeNameForVolumeMountPointW(path.c_str(), publicName, kVolumeName)) return false;
  std::wstring pub = publicName;
  // Guards the compare below, which needs something left after index 19.
  if (pub.size() <= kSharedVolumePart) return false;
  wchar_t name[kVolumeName] = {};
  win::HANDLE find = win::FindFirstVolumeW(name, kVolumeName);
  if (find == win::INVALID_HANDLE_VALUE) return false;
  bool found = false;
  do {
    std::wstring candidate = name;
    if (candidate.size() > kSharedVolumePart &&
        candidate.compare(kSharedVolumePart, std::wstring::npos, pub, kSharedVolumePart, std::wstring::npos) == 0 &&
        candidate != pub) {
      // Room for the terminator is required; a first match that does not fit ends the search with
      // false.
      found = candidate.size() < size;
      if (found) std::wcscpy(volume, candidate.c_str());
      break;
    }
  } while (win::FindNextVolumeW(find, name, kVolumeName));
  win::FindVolumeClose(find);
  return found;
}

uint16_t deviceFindFreeDriveLetter(DeviceSession *session) {
  wchar_t from = publicLetter(session);
  if (!from) return 0;
  // With the public volume at 'e' and 'f' taken, the result is 'g'.
  for (wchar_t letter = from; letter <= L'z'; ++letter)
    if (!inUse(letter)) return letter;
  return 0;
}

uint16_t deviceFindNetworkDriveLetter(DeviceSession *session) {
  wchar_t from = publicLetter(session);
  if (!from) return 0;
  // With 'e' local and 'f' on the network the result is 'f'; if 'f' is unused the scan stops
  // there, even when 'g' is a network drive.
  for (wchar_t letter = from; letter <= L'z' && inUse(letter); ++letter)
    if (remoteLetter(letter)) return letter;
  return 0;
}

// The checks run from certain to inferred: a mount path of the store volume decides by its drive
// type, then a known protected path rules shadowing out, and only after that are the letters
// scanned.
bool deviceGetShadow(DeviceSession *session, wchar_t *path, size_t size) {
  wchar_t store[kVolumeName];
  if (!deviceFindShadowingVolume(session, store, kVolumeName)) return false;
  std::wstring mount = mountPathOf(store);
  if (!mount.empty()) return remoteLetter(mount[0]);
  if (!volumePath(session, false).empty()) return false;
  uint16_t letter = deviceFindNetworkDriveLetter(session);
  if (!letter) {
    CORE_INFO("The store drive is shadowed, but not by a network drive");
    return false;
  }
  if (path && size) std::swprintf(path, size, L"%lc:\\", static_cast<wint_t>(letter));
  return true;
}

uint16_t deviceRemapAsPrivileged(DeviceSession *session, const wchar_t *shadowPath) {
  wchar_t store[kVolumeName];
  if (!deviceFindShadowingVolume(session, store, kVolumeName)) return 0;
  // Looked up before the old mount point is deleted, so running out of letters changes nothing,
  // and the shadowing letter, still in use, is not chosen.
  uint16_t letter = deviceFindFreeDriveLetter(session);
  if (!letter) {
    CORE_INFO("Failed to find a free drive letter: %s", windowsLastErrorText());
    return 0;
  }
  if (!shadowPath || !win::DeleteVolumeMountPointW(shadowPath)) {
    CORE_INFO("Failed to delete old mount point: %s", windowsLastErrorText());
    return 0;
  }
  wchar_t mount[4] = {wchar_t(letter), L':', L'\\', L'\0'};
  if (!win::SetVolumeMountPointW(mount, store)) {
    CORE_INFO("Failed to set volume mount point: %s", windowsLastErrorText());
    return 0;
  }
  CORE_INFO("Mount path: %ls, volume name: %ls", mount, store);
  return letter;
}

// Needs no mount point rights: it points a new DOS device letter at the volume's native device
// path. The caller has to keep the letter, as deviceOnPrepared does, to undo this later.
uint16_t deviceRemapAsNonPrivileged(DeviceSession *session) {
  wchar_t store[kVolumeName];
  if (!deviceFindShadowingVolume(session, store, kVolumeName)) return 0;
  uint16_t letter = deviceFindFreeDriveLetter(session);
  if (!letter) return 0;
  std::wstring name = store;
  // QueryDosDeviceW knows the volume as "Volume{...}", so the trailing backslash and the leading
  // "\\?\" have to go.
  if (!name.empty() && name.back() == L'\\') name.pop_back();
  if (name.rfind(L"\\\\?\\", 0) == 0) name = name.substr(4);
  wchar_t device[kVolumeName] = {};
  if (!win::QueryDosDeviceW(name.c_str(), device, kVolumeName)) return 0;
  wchar_t drive[3] = {wchar_t(letter), L':', L'\0'};
  // The target is already a native path; the raw flag stops the system from converting it as if it
  // were a DOS path.
  if (!win::DefineDosDeviceW(win::DDD_RAW_TARGET_PATH, drive, device)) {
    CORE_INFO("Error in DefineDosDevice: %s", windowsLastErrorText());
    return 0;
  }
  return letter;
}

bool deviceUnmapDriveLetter(uint16_t letter) {
  wchar_t drive[3] = {wchar_t(letter), L':', L'\0'};
  wchar_t target[kVolumeName] = {};
  // Exact-match removal needs the definition's full target, so it is read back first. A letter
  // without a definition gives false.
  if (!win::QueryDosDeviceW(drive, target, kVolumeName)) return false;
  return win::DefineDosDeviceW(win::DDD_RAW_TARGET_PATH | win::DDD_REMOVE_DEFINITION | win::DDD_EXACT_MATCH_ON_REMOVE,
                               drive, target) != 0;
}

DriveLetterService windowsDriveLetterService() {
  return {serviceIsPrivileged, serviceGetShadow, serviceRemapAsPrivileged, serviceRemapAsNonPrivileged, serviceIsRemote,
          serviceUnmap,        nullptr};
}
