// The system's drive-letter operations behind the core's drive-letter service.
#ifndef CORE_DRIVE_LETTERS_H
#define CORE_DRIVE_LETTERS_H

#include "core/driver.h"

#include <cstddef>
#include <cstdint>

// Where volumes get drive letters, a network drive can take the letter the store volume should
// have; these operations find and resolve that. Letters are lower-case characters, 0 for none.
struct DriveLetterService {
  // Whether the process may change the system's mount points.
  int (*isPrivileged)(void *context);
  // Non-zero when the session's store volume is shadowed by a network drive; path (size
  // characters) then names that drive.
  int (*getShadow)(void *context, DeviceSession *session, wchar_t *path, size_t size);
  // Mounts the store volume at a free letter in place of the shadowing drive.
  uint16_t (*remapAsPrivileged)(void *context, DeviceSession *session, const wchar_t *shadowPath);
  // Maps a free letter to the store volume for the current user.
  uint16_t (*remapAsNonPrivileged)(void *context, DeviceSession *session);
  // Whether a volume path is on a network drive.
  int (*isRemote)(void *context, const wchar_t *path);
  // Removes a mapping made by remapAsNonPrivileged; non-zero on success.
  int (*unmap)(void *context, uint16_t letter);
  void *context;
};

// Installs a copy of service; null restores the system's. On Linux volumes are reached through
// mount points, not drive letters: nothing is shadowed, the process counts as privileged (so no
// mapping is ever made) and there is nothing to undo.
void deviceSetDriveLetterService(const DriveLetterService *service);

#endif
