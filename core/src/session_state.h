// What the device thread, the cookie, login and reset calls share of a session: its status, its
// callback, its key specs and the wake-up of its device thread (session_state.cpp).
#ifndef CORE_SESSION_STATE_H
#define CORE_SESSION_STATE_H

#include "core/device.h"
#include "internal.h"

struct DeviceSession;

void deviceSetStatus(DeviceSession *session, DeviceStatus status);
DeviceError deviceCheckStatus(DeviceSession *session);
int deviceNotify(DeviceSession *session, DeviceEvent event, void *data);
void deviceWake(DeviceSession *session, WakeUpReason reason);
// Wipes both key specs of the protected cookies; takes no lock.
void deviceKeyspecsWipe(DeviceSession *session);

#endif
