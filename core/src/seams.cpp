// Services that later parts of the core complete: reset,
// drive letters and the public volume's re-insert.
#include "session.h"

DeviceError deviceResetPerform(DeviceSession *) { return DE_ERROR; }

bool deviceRemapIfShadowed(DeviceSession *) { return true; }

bool deviceOnPrepared(DeviceSession *) { return true; }

bool deviceRestoreDriveLetter(DeviceSession *session) {
  session->driveLetter = 0;
  return true;
}

bool deviceReinsertPublicVolume(DeviceSession *) { return false; }
