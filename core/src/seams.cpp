// Services that later parts of the core complete: status derivation, reset,
// drive letters and the public volume's re-insert.
#include "session.h"

void deviceSetVirtualStatus(DeviceSession *session, int) { CORE_CHECK(session); }

DeviceError deviceResetPerform(DeviceSession *) { return DE_ERROR; }

bool deviceRemapIfShadowed(DeviceSession *) { return true; }

bool deviceOnPrepared(DeviceSession *) { return true; }

bool deviceRestoreDriveLetter(DeviceSession *session) {
  session->driveLetter = 0;
  return true;
}

bool deviceReinsertPublicVolume(DeviceSession *) { return false; }

extern "C" DeviceError deviceLogout(DeviceSession *device, uint32_t) {
  CORE_CHECK(device, DE_INVALID_ARGUMENT);
  LockedSession lock(device);
  if (!device->table) return DE_INVALID_ARGUMENT;
  DeviceError rc = device->table->ProtectedAreaLogout ? device->table->ProtectedAreaLogout(device) : DE_ERROR;
  if (rc == DE_OK) device->status = DS_LOCKED;
  return rc;
}
