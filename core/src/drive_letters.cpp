// Drive letters of the store volume: a shadowing network drive is resolved while a device comes
// up, and a letter mapped for the session is removed at tear-down.
#include "drive_letters.h"

#ifdef CORE_WINDOWS
#include "drive_letters_windows.h"
#endif

#include "session.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <mutex>

namespace {

#ifdef CORE_WINDOWS
const DriveLetterService kSystemService = windowsDriveLetterService();
#else
// With 0 here, deviceOnPrepared would go on to linuxRemapAsNonPrivileged for an empty or '?' path,
// get 0 and report failure.
int linuxIsPrivileged(void *) { return 1; }
int linuxGetShadow(void *, DeviceSession *, wchar_t *, size_t) { return 0; }
uint16_t linuxRemapAsPrivileged(void *, DeviceSession *, const wchar_t *) { return 0; }
uint16_t linuxRemapAsNonPrivileged(void *, DeviceSession *) { return 0; }
int linuxIsRemote(void *, const wchar_t *) { return 0; }
int linuxUnmap(void *, uint16_t) { return 1; }

// The initialiser is positional, so its order must follow the fields of DriveLetterService.
constexpr DriveLetterService kSystemService = {
    linuxIsPrivileged, linuxGetShadow, linuxRemapAsPrivileged, linuxRemapAsNonPrivileged, linuxIsRemote,
    linuxUnmap,        nullptr};
#endif

std::mutex g_serviceLock;
// Must stay below kSystemService: variables of one file are initialised in order of definition,
// and the Windows table is built by a call at start-up.
DriveLetterService g_service = kSystemService;

// Hands out a copy, so a caller keeps one consistent table while the service is replaced, and no
// operation runs under g_serviceLock.
DriveLetterService service() {
  std::lock_guard lock(g_serviceLock);
  return g_service;
}

bool deviceIsPrivileged(const DriveLetterService &letters) { return letters.isPrivileged(letters.context) != 0; }

// The system's text for the last error.
const char *lastErrorText() {
#ifdef CORE_WINDOWS
  return windowsLastErrorText();
#else
  int error = errno;
  return error ? std::strerror(error) : "<0>\n";
#endif
}

}  // namespace

void deviceSetDriveLetterService(const DriveLetterService *replacement) {
  std::lock_guard lock(g_serviceLock);
  g_service = replacement ? *replacement : kSystemService;
}

// Handles the privileged case only and counts "nothing to do" as success; just a remap that yields
// letter 0 gives false.
bool deviceRemapIfShadowed(DeviceSession *session) {
  DriveLetterService letters = service();
  if (!deviceIsPrivileged(letters)) return true;
  wchar_t shadow[DEVICE_INFO_PATH_SIZE] = {};
  if (!letters.getShadow(letters.context, session, shadow, DEVICE_INFO_PATH_SIZE)) return true;
  return letters.remapAsPrivileged(letters.context, session, shadow) != 0;
}

// The counterpart of deviceRemapIfShadowed for a process without privileges. The session lock is
// dropped around the service calls, because the Windows operations take it themselves.
bool deviceOnPrepared(DeviceSession *session) {
  CORE_INFO("Checking network drive conflicts...");
  DriveLetterService letters = service();
  if (deviceIsPrivileged(letters)) return true;
  wchar_t path[DEVICE_INFO_PATH_SIZE];
  {
    LockedSession lock(session);
    std::wmemcpy(path, session->prot.path, DEVICE_INFO_PATH_SIZE);
  }
  path[DEVICE_INFO_PATH_SIZE - 1] = L'\0';
  // An empty path or one starting with '?' means no usable path is known and is treated like a
  // shadowed one; a local "E:\" ends here.
  if (path[0] != L'\0' && path[0] != L'?' && !letters.isRemote(letters.context, path)) return true;
  CORE_INFO("Device is shadowed by a network drive");
  // Cleared so that the text logged below cannot show an error left by earlier calls.
  errno = 0;
  uint16_t letter = letters.remapAsNonPrivileged(letters.context, session);
  LockedSession lock(session);
  // Stored even when 0, so that tear-down finds nothing to unmap after a failure.
  session->driveLetter = letter;
  if (letter == 0) {
    CORE_INFO("Failed to remap the store drive: %s", lastErrorText());
    return false;
  }
  // Letter 'f' becomes "F:\", and later readers of the protected path go through the new mapping.
  std::swprintf(session->prot.path, DEVICE_INFO_PATH_SIZE, L"%lc:\\",
                static_cast<wint_t>(std::towupper(static_cast<wint_t>(letter))));
  return true;
}

// The letter is taken and cleared in one locked step, so a second call finds 0 and cannot unmap a
// letter that has since gone to something else.
bool deviceRestoreDriveLetter(DeviceSession *session) {
  uint16_t letter;
  {
    LockedSession lock(session);
    letter = session->driveLetter;
    session->driveLetter = 0;
  }
  if (letter == 0) return true;
  DriveLetterService letters = service();
  return letters.unmap(letters.context, letter) != 0;
}
