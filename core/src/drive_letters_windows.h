// The Windows build's drive-letter service: the store volume found beside the public volume, a
// shadowing network drive detected and the store volume remapped, over the system's volume, mount
// point and DOS device calls.
#ifndef CORE_DRIVE_LETTERS_WINDOWS_H
#define CORE_DRIVE_LETTERS_WINDOWS_H

#include "drive_letters.h"

#include <cstddef>
#include <cstdint>

// Membership of the built-in Administrators group (or a system version that counts as privileged).
bool deviceIsPrivileged();
// The other volume of the public volume's device: true with its GUID name (size characters).
bool deviceFindShadowingVolume(DeviceSession *session, wchar_t *volume, size_t size);
// From the public volume's letter to 'z': the first letter not in use (lower case); 0 for none.
uint16_t deviceFindFreeDriveLetter(DeviceSession *session);
// From the public volume's letter over letters in use: the first on a network drive; 0 when an
// unused letter or the end comes first.
uint16_t deviceFindNetworkDriveLetter(DeviceSession *session);
// True when the store volume is shadowed by a network drive, whose root then goes to path.
bool deviceGetShadow(DeviceSession *session, wchar_t *path, size_t size);
uint16_t deviceRemapAsPrivileged(DeviceSession *session, const wchar_t *shadowPath);
uint16_t deviceRemapAsNonPrivileged(DeviceSession *session);
// Removes exactly the letter's current definition.
bool deviceUnmapDriveLetter(uint16_t letter);
// The system's text of the last error ("<n>\n" with its number).
const char *windowsLastErrorText();

// The service the Windows build installs as the system's.
DriveLetterService windowsDriveLetterService();

#endif
